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
#include "readahead.h"
#include "readsinflight.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The kernel's read-ahead window for files of a device, in bytes, from
// sysfs: the block device's queue (its disk's, for a partition), or the
// backing device of a file system without one (FUSE, NFS). 0 when unknown
// (btrfs, tmpfs).
ULONGLONG readAheadWindow(dev_t dev)
{
    const unsigned high = major(dev), low = minor(dev);
    for (int place = 0; place < 3; ++place) {
        char path[80], text[24];
        if (place == 0)
            std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/queue/read_ahead_kb", high, low);
        else if (place == 1)
            std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../queue/read_ahead_kb", high, low);
        else
            std::snprintf(path, sizeof path, "/sys/class/bdi/%u:%u/read_ahead_kb", high, low);
        const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            continue;
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0)
            continue;
        text[n] = '\0';
        return std::strtoull(text, nullptr, 10) * 1024;
    }
    return 0;
}

// The files open for comparing. Each one's window is looked up once, when
// it is first needed; `inHelper` says that the helper holds a copy of it.
struct OpenFile {
    int fd = -1;
    bool windowKnown = false;
    ULONGLONG window = 0;
    bool inHelper = false;
};
const int fileSlots = 2;
OpenFile files[fileSlots];

OpenFile *fileOf(int fd)
{
    for (OpenFile &f : files)
        if (f.fd == fd)
            return &f;
    return nullptr;
}

// What the helper is asked: start reading [offset, offset + length) of the
// file, a piece at a time.
struct Request {
    int fd;
    ULONGLONG offset, length, piece;
};

// The helper's own queue. A request that follows on from the file's last
// one is joined to it. What the helper has not reached when it falls
// behind is dropped from the front, nearest to what is being read: a
// request keeps the last readDepth bytes, and with every slot taken the
// oldest request goes.
const int requestSlots = 16;

struct Queue {
    Request slot[requestSlots];
    int count = 0;

    void dropOldest()
    {
        for (int i = 1; i < count; ++i)
            slot[i - 1] = slot[i];
        --count;
    }

    void take(const Request &r)
    {
        for (int i = count - 1; i >= 0; --i) {
            Request &last = slot[i];
            if (last.fd != r.fd)
                continue;
            if (last.offset + last.length == r.offset && last.piece == r.piece) {
                last.length += r.length;
                if (last.length > readDepth) {
                    last.offset += last.length - readDepth;
                    last.length = readDepth;
                }
                return;
            }
            break;
        }
        if (count == requestSlots)
            dropOldest();
        slot[count++] = r;
    }

    // Asks for the first piece of the oldest request, which then goes to
    // the back, so that each file's reads go on while the other's request
    // keeps growing. The kernel reads no more than its read-ahead window
    // for one call.
    void askOnePiece()
    {
        Request r = slot[0];
        dropOldest();
        const ULONGLONG piece = r.piece < r.length ? r.piece : r.length;
        (void)posix_fadvise(r.fd, static_cast<off_t>(r.offset), static_cast<off_t>(piece), POSIX_FADV_WILLNEED);
        r.offset += piece;
        r.length -= piece;
        if (r.length > 0)
            slot[count++] = r;
    }
};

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
    Queue queue;
    for (;;) {
        // Waits only with nothing to ask; takes everything that has come.
        int flags = queue.count == 0 ? 0 : MSG_DONTWAIT;
        Request r;
        ssize_t n;
        while ((n = recv(socket, &r, sizeof r, flags)) == static_cast<ssize_t>(sizeof r)) {
            queue.take(r);
            flags = MSG_DONTWAIT;
        }
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            _exit(0); // fileeq closed its end, or something is wrong
        if (queue.count > 0)
            queue.askOnePiece();
    }
}

enum class Helper { notStarted, running, failed } helper = Helper::notStarted;
int helperSocket = -1;

// Forks the helper with copies of the files open now.
bool startHelper()
{
    int keep[fileSlots + 1], keepCount = 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    for (const OpenFile &f : files)
        if (f.fd >= 0)
            keep[keepCount++] = f.fd;
    keep[keepCount++] = ends[1];
    std::sort(keep, keep + keepCount); // for closeAllBut
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        helperMain(ends[1], parent, keep, keepCount);
    }
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return false;
    }
    helperSocket = ends[0];
    for (OpenFile &f : files)
        f.inHelper = f.fd >= 0;
    return true;
}

// Hands the request to the helper, never waiting: a helper that has
// fallen so far behind that its socket is full, or that is gone, misses it.
// False when no helper can ask about the file.
bool askHelper(OpenFile &f, const Request &r)
{
    if (helper == Helper::notStarted)
        helper = startHelper() ? Helper::running : Helper::failed;
    if (helper != Helper::running || !f.inHelper)
        return false;
    (void)send(helperSocket, &r, sizeof r, MSG_DONTWAIT | MSG_NOSIGNAL);
    return true;
}

} // namespace

void readsInFlightOpened(int fd)
{
    for (OpenFile &f : files) {
        if (f.fd < 0) {
            f = OpenFile{};
            f.fd = fd;
            return;
        }
    }
}

void readsInFlightClosed(int fd)
{
    if (OpenFile *f = fileOf(fd))
        *f = OpenFile{};
}

// A stretch is judged in memory from its last 64 KiB, by cachestat(2)
// (Linux 6.5): asking about all of it costs 10 ms per GiB in the page
// cache, 8% of comparing a warm pair. A stretch judged in memory that is
// not is read as it would be without reads in flight. Only regular files
// are asked about. Reads are kept in flight only where the kernel's own
// read-ahead window is known and smaller than 2 MiB: with a larger window
// the kernel's read-ahead already keeps enough going, and reads asked for
// on top of it cost more than they gain (measured cold: a pair three
// times slower on this machine's disk, whose window is 8 MiB; a 256 MiB
// pair through FUSE at 1 ms with a 1 MiB window gained an eighth). The
// helper asks for the stretch a window at a time. Where no helper can be
// started, no reads are kept in flight: the comparison never asks itself,
// since the asking may wait.
bool systemReadAhead(HFILE file, ULONGLONG offset, ULONGLONG length)
{
#ifdef POSIX_FADV_WILLNEED
    OpenFile *f = fileOf(file);
    struct stat st;
    if (f == nullptr || fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return false;
    const ULONGLONG size = static_cast<ULONGLONG>(st.st_size);
    if (offset >= size)
        return true;
    if (length > size - offset)
        length = size - offset;
    const ULONGLONG sampleLength = length < 64 * 1024 ? length : 64 * 1024;
    struct Range {
        std::uint64_t offset, length;
    } sample = {offset + length - sampleLength, sampleLength};
    struct Counts {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } counts = {};
    const long cachestat = 451; // the same number on every architecture
    if (syscall(cachestat, file, &sample, &counts, 0) != 0)
        return false;
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    if (counts.cached * page >= sampleLength)
        return true;
    if (!f->windowKnown) {
        f->window = readAheadWindow(st.st_dev);
        f->windowKnown = true;
    }
    const ULONGLONG largeWindow = 2 * 1024 * 1024;
    if (f->window == 0 || f->window >= largeWindow)
        return false;
    return askHelper(*f, Request{file, offset, length, f->window});
#else
    (void)file;
    (void)offset;
    (void)length;
    return false;
#endif
}
