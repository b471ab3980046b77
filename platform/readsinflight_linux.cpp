// SPDX-License-Identifier: MIT
// Reads in flight on Linux, asked for by a helper process.
//
// POSIX_FADV_WILLNEED starts reads and returns, but not everywhere: where a
// FUSE daemon does not read asynchronously, it waits for the data, and on a
// share that stalls it waits as long as the share. A thread that waits
// there holds up the process's exit, since a process has not exited until
// every thread has. So the asking is done by a child process with copies
// of the descriptors: DosClose never waits for it, exit never waits for
// it, and it is killed as soon as fileeq ends (PR_SET_PDEATHSIG); a read it
// is waiting in ends when the storage answers. It is started only when
// reads are first asked for, so warm and small files never start it.
// Asking costs time even where it does not wait (through FUSE about 40 us
// for each 128 KiB), which the comparison no longer pays.
//
// FUSE sends the reads that WILLNEED asks for as background requests, of
// which it keeps at most a limit in flight (12 unless the mount raises
// it); a request past the limit waits for a slot, with its pages locked,
// and a read of those pages waits with it. So the helper asks one piece
// at a time, the one nearest to where the files are read, each piece once:
// while the limit is full it waits in its ask, the slots are kept full, and
// every piece that the comparison needs before the one it waits with has
// been sent already. A share that stalls holds the farthest pieces, never
// one before them.
//
// The helper asks only through fileeq's own open file descriptions, the
// copies it inherits: never through an open of its own, by any name
// (/proc/self/fd included). A daemon that opens files by path (sshfs,
// bindfs) turns a new open into an open of whatever file has that path
// now; data asked for through it fills the one page cache of the file
// that fileeq holds, and the comparison would read a replaced file's
// bytes as its own. Through fileeq's descriptions, FUSE skips what is
// asked for while the connection is congested (3/4 of its limit in
// flight), since the kernel's record of their reading shows a sequential
// reader: the helper sees that the piece did not reach memory, and reads
// its first page itself (askOnePiece).
//
// One helper at a time works on a device, across every fileeq
// (claimHelperPlace); none is started where the caller's process budget
// has little room (roomUnderProcessLimit, roomUnderCgroupLimits).
#include "openfile.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace {

// Reads a small file of /proc or sysfs into `text` (size bytes with the
// terminating null); false where it cannot be read.
bool readSmallFile(const char *path, char *text, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    return true;
}

// The number in a small file of sysfs, or -1 where it cannot be read.
long long numberIn(const char *path)
{
    char text[24];
    if (!readSmallFile(path, text, sizeof text))
        return -1;
    return static_cast<long long>(std::strtoull(text, nullptr, 10));
}

// The kernel's window for files of a device, in bytes, from
// sysfs: the block device's queue (its disk's, for a partition), or the
// backing device of a file system without one (FUSE, NFS). 0 when unknown
// (btrfs, tmpfs).
ULONGLONG kernelWindow(dev_t dev)
{
    const unsigned high = major(dev), low = minor(dev);
    for (int place = 0; place < 3; ++place) {
        char path[80];
        if (place == 0)
            std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/queue/read_ahead_kb", high, low);
        else if (place == 1)
            std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../queue/read_ahead_kb", high, low);
        else
            std::snprintf(path, sizeof path, "/sys/class/bdi/%u:%u/read_ahead_kb", high, low);
        const long long kib = numberIn(path);
        if (kib >= 0)
            return static_cast<ULONGLONG>(kib) * 1024;
    }
    return 0;
}

// Whether a seccomp filter is in force (/proc/self/status), read once.
// Container runtimes and service managers install them, and a filter that
// does not know a call answers it with its default action: an error for
// most runtimes, but for some (systemd's SystemCallFilter=) it kills the
// process, and an answer with it.
bool seccompFiltered()
{
    static int filtered = -1;
    if (filtered >= 0)
        return filtered != 0;
    filtered = 0;
    char text[4096];
    if (!readSmallFile("/proc/self/status", text, sizeof text))
        return false;
    const char *line = std::strstr(text, "\nSeccomp:");
    filtered = line != nullptr && std::strtol(line + 9, nullptr, 10) == 2;
    return filtered != 0;
}

// The bytes of [offset, offset + length) in memory or being read into it,
// from cachestat(2) (Linux 6.5), which tells for any file; -1 where it does
// not answer. It is not called under a seccomp filter, which may not know
// it.
long long bytesCached(int fd, ULONGLONG offset, ULONGLONG length)
{
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    struct Range {
        std::uint64_t offset, length;
    } range = {offset, length};
    struct Counts {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } counts = {};
    const long cachestat = 451; // the same number on every architecture
    if (seccompFiltered() || syscall(cachestat, fd, &range, &counts, 0) != 0)
        return -1;
    return static_cast<long long>(counts.cached * page);
}

// How many bytes of [offset, offset + length) are in memory or being read
// into it, or -1 when the system cannot tell: cachestat, and where it does
// not answer, for any reason, mincore(2) on a mapping of the stretch, which
// tells truly only for files the caller owns or may write (for others it
// answers "in memory"): root or the file's owner.
long long bytesInMemory(int fd, ULONGLONG offset, ULONGLONG length)
{
    const long long cached = bytesCached(fd, offset, length);
    if (cached >= 0)
        return cached;
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    struct stat st;
    if (fstat(fd, &st) != 0 || (geteuid() != 0 && st.st_uid != geteuid()))
        return -1;
    const ULONGLONG from = offset / page * page;
    const size_t span = static_cast<size_t>(offset + length - from);
    const size_t pages = (span + page - 1) / page;
    unsigned char resident[512]; // 2 MiB of 4 KiB pages
    if (pages > sizeof resident)
        return -1;
    void *map = mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
    if (map == MAP_FAILED)
        return -1;
    long long bytes = -1;
    if (mincore(map, span, resident) == 0) {
        bytes = 0;
        for (size_t i = 0; i < pages; ++i)
            bytes += (resident[i] & 1) ? static_cast<long long>(page) : 0;
    }
    munmap(map, span);
    return bytes;
}

// What the helper is asked: reads wanted over [offset, offset + length) of
// the file, asked for a piece at a time: the kernel's window, the most it
// reads for one ask.
struct Request {
    int fd;
    ULONGLONG offset, length, piece;
};

// The helper keeps, in its copy of each file's record, the stretch
// [helperAt, helperTo) that it has still to ask for. A request that follows
// on from the stretch, or overlaps it, makes it longer; one that starts past
// it replaces it, since the file's reader has gone past what the helper did
// not reach.
void take(const Request &r)
{
    for (FileState &f : openFiles) {
        InFlightState &w = f.inFlight;
        if (!f.used || !w.inHelper || f.file != r.fd || r.piece == 0)
            continue;
        w.piece = r.piece;
        if (r.offset > w.helperTo)
            w.helperAt = r.offset;
        if (w.helperTo < r.offset + r.length)
            w.helperTo = r.offset + r.length;
    }
}

// Asks for the next piece nearest to where the files are read (the two are
// read in step); false with nothing to ask. A piece the system skipped
// (pieceSkipped: told by cachestat only, since mincore does not count pages
// still being read, and without cachestat a skipped piece is read by the
// comparison as it would be without reads in flight) gets its first page
// read, which waits for a slot and sends the piece whatever the congestion
// (a read the reader waits for is never skipped), and leaves the
// description's record as that of a reader that has just begun, so that
// the next asks are sent.
bool askOnePiece()
{
    InFlightState *next = nullptr;
    int fd = -1;
    for (FileState &f : openFiles) {
        InFlightState &w = f.inFlight;
        if (f.used && w.inHelper && w.helperAt < w.helperTo && (next == nullptr || w.helperAt < next->helperAt)) {
            next = &w;
            fd = f.file;
        }
    }
    if (next == nullptr)
        return false;
    const ULONGLONG left = next->helperTo - next->helperAt;
    const ULONGLONG piece = next->piece < left ? next->piece : left;
    const off_t at = static_cast<off_t>(next->helperAt);
    (void)posix_fadvise(fd, at, static_cast<off_t>(piece), POSIX_FADV_WILLNEED);
    if (pieceSkipped(bytesCached(fd, next->helperAt + piece - 1, 1))) {
        alignas(64) static unsigned char page[4096];
        (void)pread(fd, page, sizeof page, at);
    }
    next->helperAt += piece;
    return true;
}

// The highest descriptor number that may be open, bounded.
int descriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > 65536)
        return 65536;
    return static_cast<int>(limit.rlim_cur);
}

// Closes [from, to): to < 0 means every descriptor from `from` on.
void closeRange(int from, int to)
{
#ifdef SYS_close_range
    if (to < 0 && syscall(SYS_close_range, from, ~0U, 0) == 0)
        return;
#endif
    const int last = to >= 0 ? to : descriptorLimit();
    for (int fd = from; fd < last; ++fd)
        close(fd);
}

// Closes every descriptor of the helper but those in `keep` (sorted): it
// must hold no pipe of its caller open (standard output, which a script
// reads to its end), nor anything else it does not need.
void closeAllBut(const int *keep, int keepCount)
{
    int from = 0;
    for (int k = 0; k < keepCount; ++k) {
        closeRange(from, keep[k]);
        from = keep[k] + 1;
    }
    closeRange(from, -1);
}

[[noreturn]] void helperMain(int socket, pid_t parent, const int *keep, int keepCount)
{
    // Killed when fileeq ends; if it has ended already, nothing to do.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
    closeAllBut(keep, keepCount);
    bool more = false;
    for (;;) {
        // Waits only with nothing to ask; takes everything that has come.
        int flags = more ? MSG_DONTWAIT : 0;
        Request r;
        ssize_t n;
        while ((n = recv(socket, &r, sizeof r, flags)) == static_cast<ssize_t>(sizeof r)) {
            take(r);
            flags = MSG_DONTWAIT;
        }
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            _exit(0); // fileeq closed its end, or something is wrong
        more = askOnePiece();
    }
}

// The helper is a process of the caller's: it counts against the user's
// process limit (RLIMIT_NPROC) and the pids limit of every cgroup above
// fileeq, and a caller that runs close to either would see its next fork
// fail. So none is started unless at least tasksToSpare tasks stay free
// under each limit once it runs: room for a caller running as many
// comparisons at once as `make -j` or `xargs -P` usually do (32 and
// under), and as many other tasks of its own. Where a count cannot be
// read, no helper is started.
const long long tasksToSpare = 64;

// Every task of the system, from /proc/loadavg ("... running/total ...").
long long systemTasks()
{
    char text[128];
    if (!readSmallFile("/proc/loadavg", text, sizeof text))
        return -1;
    const char *slash = std::strchr(text, '/');
    return slash != nullptr ? std::strtoll(slash + 1, nullptr, 10) : -1;
}

// The tasks (threads) whose real user is the caller's, counted over /proc.
long long userTasks()
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    const uid_t me = getuid();
    long long tasks = 0;
    while (const dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%.20s/status", entry->d_name);
        char text[4096];
        if (!readSmallFile(path, text, sizeof text))
            continue; // gone meanwhile, or hidden: not the caller's
        const char *uid = std::strstr(text, "\nUid:");
        const char *threads = std::strstr(text, "\nThreads:");
        if (uid != nullptr && threads != nullptr && std::strtoul(uid + 5, nullptr, 10) == me)
            tasks += std::strtoll(threads + 9, nullptr, 10);
    }
    closedir(proc);
    return tasks;
}

// Room under the process limit: the whole system's count bounds the
// user's, so that /proc is walked only where the limit is near.
bool roomUnderProcessLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NPROC, &limit) != 0)
        return false;
    if (limit.rlim_cur == RLIM_INFINITY)
        return true;
    const long long cap = static_cast<long long>(limit.rlim_cur);
    const long long all = systemTasks();
    if (all >= 0 && cap - all - 1 >= tasksToSpare)
        return true;
    const long long mine = userTasks();
    return mine >= 0 && cap - mine - 1 >= tasksToSpare;
}

// Room under the pids limit of fileeq's cgroup and of each one above it
// (cgroup v2, or the v1 pids hierarchy), as /proc/self/cgroup names them.
bool roomUnderCgroupLimits()
{
    char text[4096];
    if (!readSmallFile("/proc/self/cgroup", text, sizeof text))
        return true; // no cgroups to limit it
    char dir[512] = "";
    for (char *line = text; line != nullptr && *line != '\0';) {
        char *next = std::strchr(line, '\n');
        if (next != nullptr)
            *next++ = '\0';
        if (std::strncmp(line, "0::", 3) == 0 && dir[0] == '\0')
            std::snprintf(dir, sizeof dir, "/sys/fs/cgroup%s", line + 3);
        else if (const char *pids = std::strstr(line, ":pids:"))
            std::snprintf(dir, sizeof dir, "/sys/fs/cgroup/pids%s", pids + 6);
        line = next;
    }
    // Up from fileeq's own cgroup to the hierarchy's root, which has no
    // pids limit.
    while (dir[0] != '\0') {
        char path[600];
        std::snprintf(path, sizeof path, "%s/pids.max", dir);
        const long long most = numberIn(path); // "max": 0, no limit
        std::snprintf(path, sizeof path, "%s/pids.current", dir);
        const long long now = most > 0 ? numberIn(path) : 0;
        if (most > 0 && (now < 0 || most - now - 1 < tasksToSpare))
            return false;
        char *up = std::strrchr(dir, '/');
        if (up == nullptr || std::strcmp(dir, "/sys/fs/cgroup") == 0 || std::strcmp(dir, "/sys/fs/cgroup/pids") == 0)
            break;
        *up = '\0';
    }
    return true;
}

// One helper at a time for each device, across every fileeq of the
// system (of its network namespace): where several comparisons share
// storage, their own reads keep it busy already, and reads asked for ahead
// by a helper each would only take the slots their reads need (FUSE keeps
// at most its background limit of them in flight for the whole share), and
// a process each. 300 pairs of 4 MiB through FUSE at 5 ms under xargs -P
// 32 took 1.6 times as long as without reads in flight, with a helper each;
// with one for the share, 1.02 times, at 35 tasks against 34; with two,
// 1.05. Storage that others than fileeq keep busy still gains: reads asked
// for ahead there take their turn among the others' reads.
//
// The helper's place is a name in the abstract socket namespace, claimed
// by binding a socket to it: no file is made anywhere, and the kernel
// frees the name when the last process holding the socket ends, however
// it ends. fileeq claims it before the fork and the helper holds it. A
// name taken by anything else means no helper, as where one is running.
int claimHelperPlace(dev_t dev)
{
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int n = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "fileeq/helper/%u:%u",
                                major(dev), minor(dev));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
    if (bind(s, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        close(s);
        return -1;
    }
    return s;
}

enum class Helper { notStarted, running, failed } helper = Helper::notStarted;
int helperSocket = -1;

// Forks the helper with copies of the files open now.
bool startHelper()
{
    if (!roomUnderProcessLimit() || !roomUnderCgroupLimits())
        return false;
    // A place on each device of the open files (the first file's, if
    // claimed, is the first place).
    int places[openFileSlots], placeCount = 0;
    auto release = [&] {
        for (int i = 0; i < placeCount; ++i)
            close(places[i]);
    };
    for (const FileState &f : openFiles) {
        if (!f.used || (placeCount > 0 && openFiles[0].inFlight.device == f.inFlight.device))
            continue;
        const int place = claimHelperPlace(static_cast<dev_t>(f.inFlight.device));
        if (place < 0) {
            release();
            return false;
        }
        places[placeCount++] = place;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        release();
        return false;
    }
    int keep[2 * openFileSlots + 1], keepCount = 0;
    for (FileState &f : openFiles) {
        f.inFlight.inHelper = f.used; // in the helper's copy too
        if (f.used)
            keep[keepCount++] = f.file;
    }
    for (int i = 0; i < placeCount; ++i)
        keep[keepCount++] = places[i];
    keep[keepCount++] = ends[1];
    // Sorted for closeAllBut (a few at most: an insertion sort, where
    // std::sort's inlined code trips g++'s bounds warning).
    for (int i = 1; i < keepCount; ++i)
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j)
            std::swap(keep[j - 1], keep[j]);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        helperMain(ends[1], parent, keep, keepCount);
    }
    close(ends[1]);
    release();
    if (child < 0) {
        for (FileState &f : openFiles)
            f.inFlight.inHelper = false;
        close(ends[0]);
        return false;
    }
    helperSocket = ends[0];
    return true;
}

// Looks up the file's window and device, once, and whether its reads leave
// anything in memory (windowFor), told by the last page the comparison
// read, the one before the file's position (its reads move it; the
// helper's do not).
void judge(FileState &f)
{
    InFlightState &r = f.inFlight;
    if (r.judged)
        return;
    r.judged = true;
    struct stat st;
    if (fstat(f.file, &st) != 0)
        return;
    r.device = st.st_dev;
    const off_t position = lseek(f.file, 0, SEEK_CUR);
    const ULONGLONG lastRead = position > 0 ? static_cast<ULONGLONG>(position) - 1 : 0;
    r.window = windowFor(kernelWindow(st.st_dev), bytesInMemory(f.file, lastRead, 1));
}

// Hands the request to the helper, never waiting: a helper that has
// fallen so far behind that its socket is full, or that is gone, misses it.
// False when no helper can ask about the file.
bool askHelper(const FileState &f, const Request &r)
{
    if (helper == Helper::notStarted) {
        for (FileState &each : openFiles)
            if (each.used)
                judge(each);
        helper = startHelper() ? Helper::running : Helper::failed;
    }
    if (helper != Helper::running || !f.inFlight.inHelper)
        return false;
    (void)send(helperSocket, &r, sizeof r, MSG_DONTWAIT | MSG_NOSIGNAL);
    return true;
}

} // namespace

// The second figure of the thread's schedstat: nanoseconds spent waiting on
// a run queue. The file is kept open; it is per thread, and only the
// comparison's thread asks.
ULONGLONG systemQueueDelay()
{
    static int fd = -2;
    if (fd == -2)
        fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    char text[96];
    const ssize_t n = fd >= 0 ? pread(fd, text, sizeof text - 1, 0) : -1;
    if (n <= 0)
        return 0;
    text[n] = '\0';
    char *end = nullptr;
    (void)std::strtoull(text, &end, 10); // time on a processor
    return std::strtoull(end, nullptr, 10);
}

// Asks for a stretch where the policy says (readsinflight_policy.h): past
// a refill of the end, not in memory, a window under largeWindow. Only
// regular files are asked about. The helper asks for the stretch a window
// at a time. Where no helper can be started, no reads are kept in flight:
// the comparison never asks itself, since the asking may wait.
bool systemKeepInFlight(FileState &f, ULONGLONG offset, ULONGLONG length)
{
#ifdef POSIX_FADV_WILLNEED
    InFlightState &r = f.inFlight;
    if (quietAt(r.quiet, offset))
        return true;
    struct stat st;
    if (fstat(f.file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return false;
    const ULONGLONG size = static_cast<ULONGLONG>(st.st_size);
    if (!worthAsking(offset, size, chunkSize))
        return true;
    if (length > size - offset)
        length = size - offset;
    const ULONGLONG sample = sampleOf(length);
    const long long inMemory = bytesInMemory(f.file, offset + length - sample, sample);
    if (inMemory < 0)
        return false;
    if (static_cast<ULONGLONG>(inMemory) >= sample) {
        foundInMemory(r.quiet, offset, length);
        return true;
    }
    foundNotInMemory(r.quiet);
    judge(f);
    if (!windowWantsReadsInFlight(r.window))
        return false;
    return askHelper(f, Request{f.file, offset, length, r.window});
#else
    (void)f;
    (void)offset;
    (void)length;
    return false;
#endif
}
