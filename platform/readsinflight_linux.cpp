// SPDX-License-Identifier: MIT
// Reads in flight on Linux: the table of calls that readsinflight.cpp
// decides through, each fact from one system call or one file of /proc or
// sysfs read whole, and the helper process that carries out its asks.
//
// The helper is a child process with copies of fileeq's descriptors. It
// asks with POSIX_FADV_WILLNEED only, through fileeq's own open file
// descriptions: never through an open of its own, by any name, which a
// daemon that opens files by path (sshfs, bindfs) would take to a file
// that replaced the one fileeq holds. An ask starts reads and returns, or
// waits for a request slot of the storage; every wait it can meet ends
// when it is killed. So fileeq ends it and waits for it (endHelper), and
// nothing of it holds the files once fileeq has gone, however stalled the
// storage. It is a process, not a thread, for that: a thread waiting in
// an ask on a stalled share cannot be ended while fileeq goes on, and its
// file stays open, locked, after fileeq has closed it.
#include "procfiles.h"
#include "readsinflight.h"

#include <cerrno>
#include <climits>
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

// A regular file's size and device, and the kernel's window for its
// device.
bool fileFacts(HFILE file, FileFacts *facts)
{
    struct stat st;
    if (fstat(file, &st) != 0 || st.st_size < 0)
        return false;
    facts->regular = S_ISREG(st.st_mode);
    facts->size = static_cast<ULONGLONG>(st.st_size);
    facts->device = st.st_dev;
    facts->window = kernelWindow(st.st_dev);
    return true;
}

// mincore(2) on a mapping of the stretch, which counts pages read and up
// to date (not those still being read), and tells truly only for files the
// caller owns or may write (for others it answers "in memory"): root or the
// file's owner.
long long pagesUpToDate(int file, ULONGLONG offset, ULONGLONG length)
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
    unsigned char resident[2048]; // 8 MiB of 4 KiB pages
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
// does not answer (an older kernel).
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

long long pagesCached(HFILE file, ULONGLONG offset, ULONGLONG length)
{
    const long long bytes = bytesPresent(file, offset, length);
    return bytes >= 0 ? bytes / static_cast<long long>(pageSize) : -1;
}

// Whether no seccomp filter is in force (/proc/self/status), read before
// any other fact, with the calls the comparison makes itself (open,
// read, close). Container runtimes and service managers install filters,
// and one that does not know a call answers it with its default action: an
// error for most runtimes, but for some (systemd's SystemCallFilter=) it
// kills the process, and an answer with it. Where the status cannot be
// read whole (no /proc), a filter may be there.
bool noSeccompFilter()
{
    char text[1024];
    return readStatus("/proc/self/status", text, sizeof text) && statusField(text, "Seccomp:") == 0;
}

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

// Tasks free under the process limit: the whole system's count bounds the
// user's, so that /proc is walked only where the limit is near.
long long tasksFreeUnderProcessLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NPROC, &limit) != 0)
        return -1;
    if (limit.rlim_cur == RLIM_INFINITY)
        return LLONG_MAX;
    const long long cap = static_cast<long long>(limit.rlim_cur);
    const long long all = systemTasks();
    if (all >= 0 && cap - all - 1 >= tasksToSpare)
        return cap - all - 1;
    const long long mine = userTasks();
    return mine >= 0 ? cap - mine - 1 : -1;
}

// The tasks that a cgroup at `dir` leaves free under its pids limit:
// LLONG_MAX where it has none, -1 where what it has cannot be read. A v2
// cgroup has a limit only where its controllers list pids; the root of a
// hierarchy has none (`root`), unless it is the root of a cgroup
// namespace, where the file is there to read.
long long tasksFreeInCgroup(const char *dir, bool v1, bool root)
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
            return -1;
        if (!listHolds(text, "pids"))
            return LLONG_MAX;
    }
    if (!read("pids.max"))
        return root && errno == ENOENT ? LLONG_MAX : -1;
    bool unlimited = false;
    const long long most = pidsMax(text, &unlimited);
    if (unlimited)
        return LLONG_MAX;
    char *end = nullptr;
    const long long now = most >= 0 && read("pids.current") ? std::strtoll(text, &end, 10) : -1;
    return now >= 0 && end != text ? most - now - 1 : -1;
}

// The fewest tasks free under the pids limit of fileeq's cgroup and of
// each one above it (the v1 pids hierarchy, or v2), as /proc/self/cgroup
// names them.
long long tasksFreeUnderCgroupLimits()
{
    char text[4096], where[400];
    bool v1 = false, found = false;
    if (!readWhole("/proc/self/cgroup", text, sizeof text) || !pidsCgroup(text, where, sizeof where, &v1, &found))
        return -1;
    if (!found)
        return LLONG_MAX; // no pids controller: no limit
    const char *const root = v1 ? "/sys/fs/cgroup/pids" : "/sys/fs/cgroup";
    char dir[600];
    const int n = std::snprintf(dir, sizeof dir, "%s%s", root, std::strcmp(where, "/") == 0 ? "" : where);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir)
        return -1;
    // Up from fileeq's own cgroup to the hierarchy's root.
    long long fewest = LLONG_MAX;
    for (;;) {
        const bool atRoot = std::strcmp(dir, root) == 0;
        const long long free = tasksFreeInCgroup(dir, v1, atRoot);
        if (free < 0)
            return -1;
        fewest = free < fewest ? free : fewest;
        if (atRoot)
            return fewest;
        char *up = std::strrchr(dir, '/');
        if (up == nullptr || static_cast<size_t>(up - dir) < std::strlen(root))
            return -1;
        *up = '\0';
    }
}

// The helper.

// What fileeq sends the helper for a file: an ask. Each stands on its own:
// one lost to a full socket costs nothing but the reads it would have
// started.
struct Request {
    int slot;
    Ask ask;
};

int fds[openFileSlots] = {-1, -1}; // the helper's copies

// Carries out an ask, a piece at a time, in order; false where the system
// takes no asks for the file.
bool carryOut(int fd, const Ask &ask)
{
    const ULONGLONG piece = ask.piece != 0 ? ask.piece : ask.length;
    for (ULONGLONG at = ask.offset; at < ask.offset + ask.length; at += piece) {
        const ULONGLONG left = ask.offset + ask.length - at;
        if (posix_fadvise(fd, static_cast<off_t>(at), static_cast<off_t>(left < piece ? left : piece),
                          POSIX_FADV_WILLNEED) != 0)
            return false;
    }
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
    for (;;) {
        Request r;
        const ssize_t n = recv(socket, &r, sizeof r, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof r))
            _exit(0); // fileeq closed its end, or something is wrong
        if (r.slot >= 0 && r.slot < openFileSlots && fds[r.slot] >= 0 && !carryOut(fds[r.slot], r.ask))
            fds[r.slot] = -1;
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

// Forks the helper with copies of the files (-1: none), where the place on
// each of their devices is free.
bool startHelper(const HFILE files[openFileSlots], const ULONGLONG devices[openFileSlots])
{
    int places[openFileSlots], placeCount = 0;
    auto release = [&] {
        for (int i = 0; i < placeCount; ++i)
            close(places[i]);
    };
    for (int slot = 0; slot < openFileSlots; ++slot) {
        if (files[slot] < 0 || (slot > 0 && files[0] >= 0 && devices[0] == devices[slot]))
            continue;
        const int place = claimHelperPlace(devices[slot]);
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
    for (int slot = 0; slot < openFileSlots; ++slot) {
        fds[slot] = files[slot];
        if (files[slot] >= 0)
            keep[keepCount++] = files[slot];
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

void ask(int slot, const Ask &ask)
{
    const Request r{slot, ask};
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

InFlightSystem linuxCalls = {now,
                             noSeccompFilter,
                             fileFacts,
                             pagesCached,
                             pagesUpToDate,
                             tasksFreeUnderProcessLimit,
                             tasksFreeUnderCgroupLimits,
                             startHelper,
                             ask,
                             endHelper};

} // namespace

InFlightSystem *inFlightSystem()
{
    return &linuxCalls;
}
