// SPDX-License-Identifier: MIT
// Reads in flight on Linux: the facts that readsinflight.cpp decides on,
// each from one system call or one file of /proc or sysfs read whole, and
// the helper process that carries out its asks; installed at start-up.
//
// The helper is a child process with copies of fileeq's descriptors. It
// asks with POSIX_FADV_WILLNEED only, through fileeq's own open file
// descriptions: never through an open of its own, by any name, which a
// daemon that opens files by path (sshfs, bindfs) would take to a file
// that replaced the one fileeq holds. An ask starts reads and returns: it
// never waits for data (readsinflight.cpp asks only where the storage reads
// ahead on its own), and every wait the helper can meet (a free request
// slot, its socket, its timer) ends when it is killed. So fileeq ends it
// and waits for it (endHelper), and nothing of it holds the files once
// fileeq has gone, however stalled the storage.
#include "procfiles.h"
#include "readsinflight.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace {

const std::uint64_t pageSize = 4096;

// The facts.

ULONGLONG now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<ULONGLONG>(t.tv_sec) * 1000000000u + static_cast<ULONGLONG>(t.tv_nsec);
}

// The second figure of the thread's schedstat: nanoseconds spent waiting on
// a run queue. The file is kept open; it is per thread, and only the
// comparison's thread asks.
ULONGLONG queueDelay()
{
    static int fd = -2;
    if (fd == -2)
        fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    char text[96];
    const ssize_t n = fd >= 0 ? pread(fd, text, sizeof text - 1, 0) : -1;
    if (n <= 0)
        return 0;
    text[n] = '\0';
    const long long waiting = schedstatWaiting(text);
    return waiting > 0 ? static_cast<ULONGLONG>(waiting) : 0;
}

// Reads a small file of /proc or sysfs whole into `text` (size bytes with
// the terminating null): false where it cannot be opened, read to its end,
// or held whole.
bool readWhole(const char *path, char *text, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    size_t used = 0;
    bool whole = false;
    for (;;) {
        const ssize_t n = read(fd, text + used, size - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        used += static_cast<size_t>(n);
        if (used == size - 1) {
            char more;
            whole = read(fd, &more, 1) == 0;
            break;
        }
    }
    close(fd);
    text[used] = '\0';
    return whole;
}

// A status file of /proc (one line a field), whose groups may make it
// longer than a page: the lines that fileeq looks at, each held whole
// (up to lineSize), the others skipped. False where it cannot be read to
// its end.
bool readStatus(const char *path, char *text, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    char block[4096];
    size_t used = 0;
    bool keep = true, lineStart = true, whole = false;
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (lineStart) // a line whose field is one of those looked at
                keep = block[i] == 'U' || block[i] == 'T' || block[i] == 'S';
            lineStart = block[i] == '\n';
            if (keep && used < size - 1)
                text[used++] = block[i];
        }
    }
    close(fd);
    text[used] = '\0';
    return whole && used < size - 1;
}

// The kernel's window for files of a device, in bytes, from sysfs: the
// block device's queue (its disk's, for a partition), or the backing
// device of a file system without one (FUSE, NFS). 0 when unknown (btrfs,
// tmpfs).
ULONGLONG kernelWindow(dev_t dev)
{
    const unsigned high = major(dev), low = minor(dev);
    for (int place = 0; place < 3; ++place) {
        char path[80], text[32];
        if (place == 0)
            std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/queue/read_ahead_kb", high, low);
        else if (place == 1)
            std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../queue/read_ahead_kb", high, low);
        else
            std::snprintf(path, sizeof path, "/sys/class/bdi/%u:%u/read_ahead_kb", high, low);
        char *end = nullptr;
        const long long kib = readWhole(path, text, sizeof text) ? std::strtoll(text, &end, 10) : -1;
        if (kib >= 0 && end != text)
            return static_cast<ULONGLONG>(kib) * 1024;
    }
    return 0;
}

// A regular file's size and device, whether it is on FUSE, and the
// kernel's window for its device.
bool fileFacts(HFILE file, FileFacts *facts)
{
    struct stat st;
    struct statfs fs;
    if (fstat(file, &st) != 0 || st.st_size < 0 || fstatfs(file, &fs) != 0)
        return false;
    const unsigned long fuse = 0x65735546; // FUSE_SUPER_MAGIC
    facts->regular = S_ISREG(st.st_mode);
    facts->size = static_cast<ULONGLONG>(st.st_size);
    facts->device = st.st_dev;
    facts->throughFuse = static_cast<unsigned long>(fs.f_type) == fuse;
    facts->window = kernelWindow(st.st_dev);
    return true;
}

// mincore(2) on a mapping of the stretch, which counts pages read and up
// to date (not those still being read), and tells truly only for files the
// caller owns or may write (for others it answers "in memory"): root or the
// file's owner.
long long pagesUpToDate(HFILE file, ULONGLONG offset, ULONGLONG length)
{
    struct stat st;
    if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || (geteuid() != 0 && st.st_uid != geteuid()))
        return -1;
    const ULONGLONG size = static_cast<ULONGLONG>(st.st_size);
    const ULONGLONG from = offset / pageSize * pageSize;
    if (from >= size)
        return 0;
    if (length > size - offset)
        length = size - offset;
    const size_t span = static_cast<size_t>(offset + length - from);
    unsigned char resident[1024]; // 4 MiB of 4 KiB pages
    const size_t pages = (span + pageSize - 1) / pageSize;
    if (span == 0 || pages > sizeof resident)
        return span == 0 ? 0 : -1;
    void *map = mmap(nullptr, span, PROT_READ, MAP_SHARED, file, static_cast<off_t>(from));
    if (map == MAP_FAILED)
        return -1;
    long long count = -1;
    if (mincore(map, span, resident) == 0) {
        count = 0;
        for (size_t i = 0; i < pages; ++i)
            count += resident[i] & 1;
    }
    munmap(map, span);
    return count;
}

// The bytes of [offset, offset + length) in memory or being read into it,
// from cachestat(2) (Linux 6.5), which tells for any file; -1 where it
// does not answer. Asked only where no filter may be in force.
long long bytesPresent(int fd, ULONGLONG offset, ULONGLONG length)
{
    struct Range {
        std::uint64_t offset, length;
    } range = {offset, length};
    struct Counts {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } counts = {};
    const long cachestat = 451; // the same number on every architecture
    if (syscall(cachestat, fd, &range, &counts, 0) != 0)
        return -1;
    return static_cast<long long>(counts.cached * pageSize);
}

// Whether no seccomp filter is in force (/proc/self/status), read once,
// before any other fact, with the calls the comparison makes itself (open,
// read, close). Container runtimes and service managers install filters,
// and one that does not know a call answers it with its default action: an
// error for most runtimes, but for some (systemd's SystemCallFilter=) it
// kills the process, and an answer with it. Where the status cannot be
// read whole (no /proc), a filter may be there.
bool noSeccompFilter()
{
    static int none = -1;
    if (none < 0) {
        char text[1024];
        none = readStatus("/proc/self/status", text, sizeof text) && statusField(text, "Seccomp:") == 0;
    }
    return none != 0;
}

// A count of the FUSE connection of `dev` from the FUSE control file
// system, where it is mounted, or -1. Its files are read by a new open
// each time: they take neither pread nor lseek.
long long connectionCount(dev_t dev, const char *name)
{
    char path[96], text[32];
    std::snprintf(path, sizeof path, "/sys/fs/fuse/connections/%llu/%s", static_cast<unsigned long long>(dev), name);
    if (!readWhole(path, text, sizeof text))
        return -1;
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return end != text && value >= 0 ? value : -1;
}

long long pagesPresent(HFILE file, ULONGLONG offset, ULONGLONG length)
{
    const long long bytes = bytesPresent(file, offset, length);
    return bytes >= 0 ? bytes / static_cast<long long>(pageSize) : -1;
}

bool connectionCounted(ULONGLONG device)
{
    return connectionCount(static_cast<dev_t>(device), "congestion_threshold") >= 0;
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

// Every task of the system, from /proc/loadavg, or -1.
long long systemTasks()
{
    char text[128];
    return readWhole("/proc/loadavg", text, sizeof text) ? loadavgTasks(text) : -1;
}

// The tasks (threads) whose real user is the caller's, counted over /proc,
// or -1.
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
        char path[64], text[512];
        std::snprintf(path, sizeof path, "/proc/%.20s/status", entry->d_name);
        if (!readStatus(path, text, sizeof text))
            continue; // gone meanwhile, or hidden: not the caller's
        const long long uid = statusField(text, "Uid:"), threads = statusField(text, "Threads:");
        if (uid < 0 || threads < 0) {
            tasks = -1;
            break;
        }
        if (static_cast<uid_t>(uid) == me)
            tasks += threads;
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

// Whether a cgroup at `dir` leaves room under its pids limit: true where
// it has none; false where it has too little, or where what it has cannot
// be read. A v2 cgroup has a limit only where its controllers list pids;
// the root of a hierarchy has none (`root`), unless it is the root of a
// cgroup namespace, where the file is there to read.
bool roomInCgroup(const char *dir, bool v1, bool root)
{
    char text[256];
    auto read = [&](const char *name) {
        char path[700];
        const int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
        errno = EOVERFLOW;
        return n > 0 && static_cast<size_t>(n) < sizeof path && readWhole(path, text, sizeof text);
    };
    if (!v1 && !root) {
        if (!read("cgroup.controllers"))
            return false;
        if (!listHolds(text, "pids"))
            return true;
    }
    if (!read("pids.max"))
        return root && errno == ENOENT;
    bool unlimited = false;
    const long long most = pidsMax(text, &unlimited);
    if (unlimited)
        return true;
    char *end = nullptr;
    const long long now = most >= 0 && read("pids.current") ? std::strtoll(text, &end, 10) : -1;
    return now >= 0 && end != text && most - now - 1 >= tasksToSpare;
}

// Room under the pids limit of fileeq's cgroup and of each one above it
// (the v1 pids hierarchy, or v2), as /proc/self/cgroup names them.
bool roomUnderCgroupLimits()
{
    char text[4096], where[400];
    bool v1 = false, found = false;
    if (!readWhole("/proc/self/cgroup", text, sizeof text) || !pidsCgroup(text, where, sizeof where, &v1, &found))
        return false;
    if (!found)
        return true; // no pids controller: no limit
    const char *const root = v1 ? "/sys/fs/cgroup/pids" : "/sys/fs/cgroup";
    char dir[600];
    const int n = std::snprintf(dir, sizeof dir, "%s%s", root, std::strcmp(where, "/") == 0 ? "" : where);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir)
        return false;
    // Up from fileeq's own cgroup to the hierarchy's root.
    for (;;) {
        const bool atRoot = std::strcmp(dir, root) == 0;
        if (!roomInCgroup(dir, v1, atRoot))
            return false;
        if (atRoot)
            return true;
        char *up = std::strrchr(dir, '/');
        if (up == nullptr || static_cast<size_t>(up - dir) < std::strlen(root))
            return false;
        *up = '\0';
    }
}

// The helper.

// What fileeq sends the helper for a file, before each refill: keep reads
// in flight from `position` to `to`, in pieces of `piece` bytes. Each
// request stands on its own: one lost to a full socket costs nothing but
// the asking it would have started.
struct Request {
    int slot;
    ULONGLONG position, to, piece;
};

// The helper's files: what it asks of each, its descriptor, and its FUSE
// connection's device and congestion threshold, where that can be read.
Askings files;
int fds[openFileSlots] = {-1, -1};
dev_t devices[openFileSlots];
long long thresholds[openFileSlots] = {-1, -1};
bool canTell = false; // cachestat tells what came into memory

// Whether the connection has room for a request below the threshold from
// which FUSE cuts what is asked short; true where it cannot be told (off
// FUSE, where its counts are not there).
bool roomOnConnection(int slot)
{
    if (thresholds[slot] < 0)
        return true;
    const long long waiting = connectionCount(devices[slot], "waiting");
    return waiting < 0 || waiting < thresholds[slot];
}

// Where the file has a gap in [from, to) (a page neither in memory nor on
// its way), from where it starts, a piece at a time; `to` where it has
// none.
ULONGLONG firstGap(int slot, ULONGLONG from, ULONGLONG to)
{
    const ULONGLONG piece = files[slot].piece;
    from = from / pageSize * pageSize;
    if (from >= to || bytesPresent(fds[slot], from, to - from) >= static_cast<long long>((to - from) / pageSize * pageSize))
        return to;
    for (ULONGLONG at = from; at < to; at += piece) {
        const ULONGLONG length = to - at < piece ? to - at : piece;
        if (bytesPresent(fds[slot], at, length) < static_cast<long long>(length / pageSize * pageSize))
            return at;
    }
    return to;
}

// Asks for pieces as nextStep says, until it says to wait: how long.
Step::Next askAll()
{
    if (canTell)
        for (int slot = 0; slot < openFileSlots; ++slot)
            if (files[slot].open)
                gapFound(files[slot], firstGap(slot, files[slot].position, files[slot].sent));
    for (;;) {
        const Step step = nextStep(files, roomOnConnection);
        if (step.next != Step::ask)
            return step.next;
        Asking &a = files[step.slot];
        if (posix_fadvise(fds[step.slot], static_cast<off_t>(step.offset), static_cast<off_t>(step.length),
                          POSIX_FADV_WILLNEED) != 0) {
            a.open = false; // the system takes no asks for it
            continue;
        }
        if (!afterAsk(a, step.length, canTell ? bytesPresent(fds[step.slot], step.offset, step.length) : -1))
            return Step::tick;
    }
}

// How long the helper waits before asking again where the storage had no
// room: at 5 ms a request and 12 in flight, one comes back every 0.4 ms.
const long tickNs = 250000;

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
    for (int slot = 0; slot < openFileSlots; ++slot)
        if (files[slot].open)
            thresholds[slot] = connectionCount(devices[slot], "congestion_threshold");
    Step::Next next = Step::rest;
    for (;;) {
        // Waits for fileeq, or a tick where the storage had no room.
        pollfd p{socket, POLLIN, 0};
        const timespec tick{0, tickNs};
        (void)ppoll(&p, 1, next == Step::tick ? &tick : nullptr, nullptr);
        Request r;
        ssize_t n;
        while ((n = recv(socket, &r, sizeof r, MSG_DONTWAIT)) == static_cast<ssize_t>(sizeof r))
            if (r.slot >= 0 && r.slot < openFileSlots && files[r.slot].open)
                takeRequest(files[r.slot], r.position, r.to, r.piece);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            _exit(0); // fileeq closed its end, or something is wrong
        next = askAll();
    }
}

// One helper at a time for each device, across every fileeq of the
// system (of its network namespace): where several comparisons share
// storage, their own reads keep it busy already, and reads asked for ahead
// by a helper each would only take the slots their reads need, and a
// process each. Storage that others than fileeq keep busy still gains:
// reads asked for ahead there take their turn among the others' reads.
//
// The helper's place is a name in the abstract socket namespace, claimed
// by binding a socket to it: no file is made anywhere, and the kernel
// frees the name when the last process holding the socket ends, however
// it ends. fileeq claims it before the fork and the helper holds it. A
// name taken by anything else means no helper, as where one is running.
int claimHelperPlace(ULONGLONG dev)
{
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int n = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "fileeq/helper/%u:%u",
                                major(static_cast<dev_t>(dev)), minor(static_cast<dev_t>(dev)));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
    if (bind(s, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int helperSocket = -1;
pid_t helperPid = -1;

// Forks the helper with copies of the open files, where the place on each
// of their devices is free (the first file's device, if claimed, is the
// first place).
bool startHelper(const ReadingFiles &open, const ULONGLONG openDevices[openFileSlots], bool canTellWhatCame)
{
    int places[openFileSlots], placeCount = 0;
    auto release = [&] {
        for (int i = 0; i < placeCount; ++i)
            close(places[i]);
    };
    for (int slot = 0; slot < openFileSlots; ++slot) {
        if (!open[slot].open || (placeCount > 0 && openDevices[0] == openDevices[slot]))
            continue;
        const int place = claimHelperPlace(openDevices[slot]);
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
    canTell = canTellWhatCame;
    for (int slot = 0; slot < openFileSlots; ++slot) {
        files[slot] = Asking{};
        files[slot].open = open[slot].open;
        fds[slot] = open[slot].open ? open[slot].file : -1; // the helper's copies
        devices[slot] = static_cast<dev_t>(openDevices[slot]);
        if (open[slot].open)
            keep[keepCount++] = open[slot].file;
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
        close(ends[0]);
        return false;
    }
    helperSocket = ends[0];
    helperPid = child;
    return true;
}

void ask(int slot, ULONGLONG position, ULONGLONG to, ULONGLONG piece)
{
    const Request r{slot, position, to, piece};
    (void)send(helperSocket, &r, sizeof r, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Kills the helper and waits for it: it waits only where a kill ends the
// wait, so this takes as long as its exit.
void endHelper()
{
    close(helperSocket);
    helperSocket = -1;
    (void)kill(helperPid, SIGKILL);
    while (waitpid(helperPid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

const InFlightSystem linuxSystem = {now, queueDelay, fileFacts, pagesUpToDate, pagesPresent, noSeccompFilter,
                                    connectionCounted, roomUnderProcessLimit, roomUnderCgroupLimits, startHelper, ask,
                                    endHelper};
[[maybe_unused]] const bool installed = (installReadsInFlight(&linuxSystem), true);

} // namespace
