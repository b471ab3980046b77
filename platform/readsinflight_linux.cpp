// SPDX-License-Identifier: MIT
// Reads in flight on Linux, asked for by a helper process.
//
// The helper is a child process with copies of fileeq's descriptors, which
// asks with POSIX_FADV_WILLNEED only, through fileeq's own open file
// descriptions: never through an open of its own, by any name, which a
// daemon that opens files by path (sshfs, bindfs) would take to a file
// that replaced the one fileeq holds. It asks only for files whose storage
// reads ahead on its own (the policy's proof), where an ask starts reads
// and returns: it never waits for data, and every wait it can meet (a
// free request slot, its socket, its timer) ends when it is killed. So
// fileeq ends it and waits for it whenever it closes a file, or when
// asking does not pay (systemEndReadsInFlight), and nothing of it holds
// the files once fileeq has gone, however stalled the storage.
//
// It asks in order along each file, a piece at a time, the file read
// least far first (the two are read in step), up to where fileeq says:
// every piece before the one a read waits for has been asked already, and
// a daemon that serves a file as one stream sees its requests in order.
// FUSE cuts what is asked short while its connection is congested (from
// 3/4 of its background limit on). Where the FUSE control file system's
// counts can be read, the helper asks only below that threshold; where
// cachestat shows that an ask was cut short all the same, it rests until
// the comparison has read past where it was cut (askInOrder). Through
// FUSE, where it can tell neither, no reads are kept in flight
// (gaugedWhereFuse).
//
// One helper at a time works on a device, across every fileeq
// (claimHelperPlace); none is started where the caller's process budget
// has little room, or where it cannot be read (roomUnderProcessLimit,
// roomUnderCgroupLimits).
#include "openfile.h"
#include "procfiles.h"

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

// Whether no seccomp filter is in force (/proc/self/status), read once.
// Container runtimes and service managers install them, and a filter that
// does not know a call answers it with its default action: an error for
// most runtimes, but for some (systemd's SystemCallFilter=) it kills the
// process, and an answer with it. Where the status cannot be read whole
// (no /proc), a filter may be there.
bool noSeccompFilter()
{
    static int none = -1;
    if (none < 0) {
        char text[1024];
        none = readStatus("/proc/self/status", text, sizeof text) && statusField(text, "Seccomp:") == 0;
    }
    return none != 0;
}

// The bytes of [offset, offset + length) in memory or being read into it,
// from cachestat(2) (Linux 6.5), which tells for any file; -1 where it is
// not asked (a filter may be in force) or does not answer.
long long bytesPresent(int fd, ULONGLONG offset, ULONGLONG length)
{
    struct Range {
        std::uint64_t offset, length;
    } range = {offset, length};
    struct Counts {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } counts = {};
    const long cachestat = 451; // the same number on every architecture
    if (!noSeccompFilter() || syscall(cachestat, fd, &range, &counts, 0) != 0)
        return -1;
    return static_cast<long long>(counts.cached * pageSize);
}

// FUSE cuts what is asked short while its connection is congested, and
// where the helper can tell neither that (cachestat) nor how busy the
// connection is (the FUSE control file system), asks made blindly filled
// the connection with single pages and left pages in memory unread, which
// the comparison then read one at a time (slowfs at 5 ms, limit 12: 4.6 s
// where 1.2 took 3.7 s). There, no reads are kept in flight.
bool gaugedWhereFuse(int fd, dev_t dev)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    const unsigned long fuse = 0x65735546; // FUSE_SUPER_MAGIC
    return static_cast<unsigned long>(fs.f_type) != fuse || bytesPresent(fd, 0, 1) >= 0 ||
           connectionCount(dev, "congestion_threshold") >= 0;
}

} // namespace

// mincore(2) on a mapping of the stretch, which counts pages read and up
// to date (not those still being read), and tells truly only for files the
// caller owns or may write (for others it answers "in memory"): root or the
// file's owner.
long long systemPagesInMemory(HFILE file, ULONGLONG offset, ULONGLONG length)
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

long long systemPagesComing(HFILE file, ULONGLONG offset, ULONGLONG length)
{
    const long long bytes = bytesPresent(file, offset, length);
    return bytes >= 0 ? bytes / static_cast<long long>(pageSize) : -1;
}

bool systemSameStorage(HFILE file1, HFILE file2)
{
    struct stat st1, st2;
    return fstat(file1, &st1) == 0 && fstat(file2, &st2) == 0 && st1.st_dev == st2.st_dev;
}

namespace {

// What fileeq sends the helper for a file, before each refill: keep reads
// in flight from `position` to `to`, in pieces of `piece` bytes. Each
// request stands on its own: one lost to a full socket costs nothing but
// the asking it would have started.
struct Request {
    int slot;
    ULONGLONG position, to, piece;
};

// The helper's own record of each file: asked for (and, where it can tell,
// come into memory or on its way) up to `sent`; where an ask was cut short,
// the page it was cut at (`cut`, `cutAt`).
struct Wanted {
    int fd = -1;
    ULONGLONG position = 0, to = 0, sent = 0, piece = 0;
    bool cut = false;
    ULONGLONG cutAt = 0;
    dev_t device = 0;
    long long threshold = -1; // the FUSE connection's congestion threshold, where it can be read
};

Wanted wanted[openFileSlots];

void take(const Request &r)
{
    if (r.slot < 0 || r.slot >= openFileSlots || r.piece == 0)
        return;
    Wanted &w = wanted[r.slot];
    w.position = r.position;
    w.to = r.to;
    w.piece = r.piece;
    if (w.sent < r.position)
        w.sent = r.position;
}

// Whether the connection has room for a request below the threshold from
// which FUSE cuts what is asked short; true where it cannot be told (off
// FUSE, or without the FUSE control file system).
bool roomOnConnection(const Wanted &w)
{
    if (w.threshold < 0)
        return true;
    const long long waiting = connectionCount(w.device, "waiting");
    return waiting < 0 || waiting < w.threshold;
}

// Whether cachestat tells what came into memory, asked once.
bool canTellWhatCame(int fd)
{
    static int can = -1;
    if (can < 0)
        can = bytesPresent(fd, 0, 1) >= 0;
    return can != 0;
}

enum class Asked { all, congested };

// Where the file has a gap in [from, to) (a page neither in memory nor on
// its way), from where it starts, a piece at a time; `to` where it has
// none. Gaps come where FUSE skipped the kernel's own read-ahead, or
// memory was reclaimed.
ULONGLONG firstGap(const Wanted &w, ULONGLONG from, ULONGLONG to)
{
    from = from / pageSize * pageSize;
    if (from >= to || bytesPresent(w.fd, from, to - from) >= static_cast<long long>((to - from) / pageSize * pageSize))
        return to;
    for (ULONGLONG at = from; at < to; at += w.piece) {
        const ULONGLONG length = to - at < w.piece ? to - at : w.piece;
        if (bytesPresent(w.fd, at, length) < static_cast<long long>(length / pageSize * pageSize))
            return at;
    }
    return to;
}

// Asks for pieces in order, the file read least far first, until every
// file has been asked up to where fileeq said, or the storage has no room.
// While FUSE's connection is congested it cuts an ask short and sends
// nothing of it; Linux 7.3 (its reads through iomap) also leaves the ask's
// first page in memory unread, which no ask fills again: only a read does.
// So where the connection's counts can be read, no piece is asked without
// room for it: the page an ask cut short leaves is read by the comparison
// out of the order of what was asked, which a daemon that serves a file as
// one stream answers by reopening it. After an ask that was cut short
// all the same (cachestat tells), nothing is asked until the comparison
// has read past where it was cut, which lets what was asked before drain:
// asking again at once filled the slots with single pages (a 256 MiB pair
// at 5 ms, limit 12, took 26 s).
Asked askInOrder()
{
    for (Wanted &w : wanted) {
        if (w.fd < 0 || !w.cut)
            continue;
        if (w.position <= w.cutAt)
            return Asked::all; // until fileeq's next request
        w.cut = false;
    }
    for (Wanted &w : wanted)
        if (w.fd >= 0 && canTellWhatCame(w.fd))
            w.sent = firstGap(w, w.position, w.sent);
    for (;;) {
        Wanted *next = nullptr;
        for (Wanted &w : wanted)
            if (w.fd >= 0 && w.sent < w.to && (next == nullptr || w.sent < next->sent))
                next = &w;
        if (next == nullptr)
            return Asked::all;
        if (!roomOnConnection(*next))
            return Asked::congested;
        const ULONGLONG length = next->to - next->sent < next->piece ? next->to - next->sent : next->piece;
        if (posix_fadvise(next->fd, static_cast<off_t>(next->sent), static_cast<off_t>(length),
                          POSIX_FADV_WILLNEED) != 0) {
            next->fd = -1; // the system does not take asks for it
            continue;
        }
        if (!canTellWhatCame(next->fd)) {
            next->sent += length;
            continue;
        }
        // What came into memory or is on its way: all of the piece, unless
        // FUSE cut the ask short.
        const long long present = bytesPresent(next->fd, next->sent, length);
        if (present <= 0)
            return Asked::congested;
        if (static_cast<ULONGLONG>(present) < length) {
            next->cut = true;
            next->cutAt = next->sent;
            next->sent += static_cast<ULONGLONG>(present);
            return Asked::all;
        }
        next->sent += length;
    }
}

// How long the helper waits before asking again where the storage had no
// room: at 5 ms a request and 12 in flight, one comes back every 0.4 ms.
const long retryNs = 250000;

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

[[noreturn]] void helperMain(int socket, pid_t parent, const int *keep, int keepCount, const dev_t *devices)
{
    // Killed when fileeq ends; if it has ended already, nothing to do.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
    closeAllBut(keep, keepCount);
    for (int i = 0; i < openFileSlots; ++i) {
        wanted[i].device = devices[i];
        if (wanted[i].fd >= 0)
            wanted[i].threshold = connectionCount(devices[i], "congestion_threshold");
    }
    Asked asked = Asked::all;
    for (;;) {
        // Waits for fileeq, or a tick where the storage had no room.
        pollfd p{socket, POLLIN, 0};
        const timespec tick{0, retryNs};
        (void)ppoll(&p, 1, asked == Asked::all ? nullptr : &tick, nullptr);
        Request r;
        ssize_t n;
        while ((n = recv(socket, &r, sizeof r, MSG_DONTWAIT)) == static_cast<ssize_t>(sizeof r))
            take(r);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            _exit(0); // fileeq closed its end, or something is wrong
        asked = askInOrder();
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

enum class Helper { notStarted, running, ended } helper = Helper::notStarted;
int helperSocket = -1;
pid_t helperPid = -1;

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
    dev_t devices[openFileSlots] = {};
    for (int i = 0; i < openFileSlots; ++i) {
        FileState &f = openFiles[i];
        f.inFlight.inHelper = f.used;
        wanted[i] = Wanted{};
        if (f.used) {
            keep[keepCount++] = f.file;
            wanted[i].fd = f.file; // in the helper's copy
            devices[i] = static_cast<dev_t>(f.inFlight.device);
        }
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
        helperMain(ends[1], parent, keep, keepCount, devices);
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
    helperPid = child;
    return true;
}

// Looks up the file's window and device, once, and whether the helper can
// gauge its storage (a question that FUSE may send to the share).
void judge(FileState &f, const struct stat &st)
{
    InFlightState &r = f.inFlight;
    if (r.judged)
        return;
    r.judged = true;
    r.device = st.st_dev;
    r.window = kernelWindow(st.st_dev);
    r.gauged = gaugedWhereFuse(f.file, st.st_dev);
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
    const long long waiting = schedstatWaiting(text);
    return waiting > 0 ? static_cast<ULONGLONG>(waiting) : 0;
}

// Reads in flight only for regular files whose kernel window is under
// largeWindow. Keeps them through the helper; where none can be started,
// none are kept: the comparison never asks itself. A piece is twice the
// window, what one ask reads with POSIX_FADV_SEQUENTIAL.
bool systemMayKeepInFlight(FileState &f)
{
#ifdef POSIX_FADV_WILLNEED
    struct stat st;
    if (fstat(f.file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return false;
    judge(f, st);
    return windowWantsReadsInFlight(f.inFlight.window) && f.inFlight.gauged;
#else
    (void)f;
    return false;
#endif
}

bool systemKeepInFlight(FileState &f, ULONGLONG position, ULONGLONG dataEnd, ULONGLONG depth)
{
#ifdef POSIX_FADV_WILLNEED
    struct stat st;
    if (!systemMayKeepInFlight(f) || fstat(f.file, &st) != 0)
        return false;
    const ULONGLONG to = askedUpTo(position, static_cast<ULONGLONG>(st.st_size), dataEnd, depth, chunkSize);
    if (helper == Helper::notStarted) {
        for (FileState &each : openFiles) {
            struct stat other;
            if (each.used && fstat(each.file, &other) == 0)
                judge(each, other);
        }
        helper = startHelper() ? Helper::running : Helper::ended;
    }
    if (helper != Helper::running || !f.inFlight.inHelper)
        return false;
    const ULONGLONG window = f.inFlight.window;
    const Request r{static_cast<int>(&f - openFiles), position, to, 2 * window};
    (void)send(helperSocket, &r, sizeof r, MSG_DONTWAIT | MSG_NOSIGNAL);
    return true;
#else
    (void)f;
    (void)position;
    (void)dataEnd;
    (void)depth;
    return false;
#endif
}

// Kills the helper and waits for it: it waits only where a kill ends the
// wait, so this takes as long as its exit.
void systemEndReadsInFlight()
{
    if (helper != Helper::running)
        return;
    helper = Helper::ended;
    close(helperSocket);
    helperSocket = -1;
    (void)kill(helperPid, SIGKILL);
    while (waitpid(helperPid, nullptr, 0) < 0 && errno == EINTR) {
    }
    for (FileState &f : openFiles)
        f.inFlight.inHelper = false;
}
