// SPDX-License-Identifier: MIT
// The file services on POSIX systems. Error numbers are errno values, taken
// in lastError. EINTR is retried in openWith and systemRead; DosRead and
// its read-ahead are in readahead.cpp, over systemRead, systemSeek and
// systemRegion here.
#include "doscalls.h"
#include "filesystems.h"
#include "readahead.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h> // BLKGETSIZE64
#include <pthread.h>

#include "sharedstorage.h"
#endif

namespace {

const ULONG supportedOpenFlags =
    OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
const ULONG supportedOpenMode =
    OPEN_FLAGS_SEQUENTIAL | OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY;

APIRET lastError()
{
    return errno != 0 ? static_cast<APIRET>(errno) : EIO;
}

// The error for an input that has no size: a pipe, FIFO, socket or character
// device. ESPIPE ("Illegal seek") is what such a stream answers to a seek.
const APIRET noSize = ESPIPE;

// A shared lock keeps cooperating writers out while the file is compared.
// Only a lock held by someone else stops the open; a file system without
// lock support is read without one.
APIRET lockShared(int fd)
{
    if (flock(fd, LOCK_SH | LOCK_NB) == 0)
        return 0;
    return errno == EWOULDBLOCK ? static_cast<APIRET>(EWOULDBLOCK) : 0;
}

void adviseSequential(int fd)
{
#ifdef POSIX_FADV_SEQUENTIAL
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
    (void)fd;
#endif
}

// open(2), retried when a signal interrupts it. The descriptor is not
// passed on to programs that this process might run. O_NONBLOCK keeps a FIFO
// without a writer from stopping the open; it is cleared again once the file
// is known to be one fileeq compares.
int openWith(const char *name, int flags)
{
    int fd;
    do {
        fd = open(name, flags | O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A look at what a name leads to, without opening it: O_PATH reaches the
// file but not its driver, so a tape does not rewind, a serial port keeps
// its lines down and a watchdog stays unarmed. Where the system has no
// O_PATH, the look is a read-only open.
#ifdef O_PATH
const int lookOnly = O_PATH;
#else
const int lookOnly = 0;
#endif

// Opens for reading the very file that `look` holds: through /proc/self/fd
// where /proc is mounted, otherwise by name, and only if the name still
// leads to the device and inode that were looked at.
int openLooked(int look, const char *name, const struct stat &seen, APIRET *rc)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", look);
    int fd = openWith(path, 0);
    if (fd < 0 && errno == ENOENT) // no /proc
        fd = openWith(name, 0);
    if (fd < 0) {
        *rc = lastError();
        return -1;
    }
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) {
        *rc = ESTALE; // replaced since the look
        close(fd);
        return -1;
    }
    *rc = 0;
    return fd;
}

bool isNullDevice(const struct stat &st)
{
    struct stat null;
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 &&
           S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

// Only inputs whose size the system knows can be compared, since the sizes
// decide first: regular files, block devices, and the null device (an empty
// file). Pipes, FIFOs, sockets and other character devices have none.
APIRET checkKind(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || isNullDevice(st))
        return 0;
    return noSize;
}

// A socket cannot be opened at all (ENXIO); it is refused like any other
// input without a size.
APIRET openError(const char *name)
{
    APIRET rc = lastError();
    struct stat st;
    if (rc == ENXIO && stat(name, &st) == 0 && S_ISSOCK(st.st_mode))
        return noSize;
    return rc;
}

// The size of a block device is not in its stat record.
APIRET deviceSize(int fd, ULONGLONG *size)
{
#ifdef BLKGETSIZE64
    std::uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
        return lastError();
    *size = bytes;
    return 0;
#else
    (void)fd;
    (void)size;
    return ENOTSUP;
#endif
}

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Two open files are one file when they have one device and inode number on
// a file system that keeps those unique, and their records agree: one inode
// gives one record, and a stacked file system that hands two files one
// number shows the rest of each file as it is.
bool oneFile(int fd1, int fd2, const struct stat &st1, const struct stat &st2)
{
    return st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino && st1.st_mode == st2.st_mode &&
           st1.st_nlink == st2.st_nlink && st1.st_uid == st2.st_uid && st1.st_gid == st2.st_gid &&
           st1.st_size == st2.st_size && sameTime(st1.st_mtim, st2.st_mtim) &&
           sameTime(st1.st_ctim, st2.st_ctim) && fileSystemProves(fd1, Proof::identity) &&
           fileSystemProves(fd2, Proof::identity);
}

} // namespace

// One read(2), retried when a signal interrupts it.
APIRET systemRead(HFILE file, unsigned char *buffer, ULONG length, ULONG *got)
{
    ssize_t n;
    do {
        n = read(file, buffer, length);
    } while (n < 0 && errno == EINTR);
    *got = n > 0 ? static_cast<ULONG>(n) : 0;
    return n < 0 ? lastError() : 0;
}

APIRET systemSeek(HFILE file, ULONGLONG offset)
{
    return lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0 ? lastError() : 0;
}

// SEEK_HOLE and SEEK_DATA, on regular files of file systems that answer them
// from their own block map (a FUSE daemon answers as it likes), and only
// within the size that fstat gives now: /proc files report size 0 and hold
// bytes, and the null device answers both questions with 0. An answer that
// contradicts itself or lies past the size, and any error but ENXIO from
// SEEK_DATA (no data from there to the end), mean: read.
Region systemRegion(HFILE file, ULONGLONG offset, ULONGLONG *end)
{
    *end = offset;
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    struct stat st;
    if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        !fileSystemProves(file, Proof::holes))
        return Region::unknown;
    const ULONGLONG size = static_cast<ULONGLONG>(st.st_size);
    if (offset >= size)
        return Region::unknown;
    const off_t hole = lseek(file, static_cast<off_t>(offset), SEEK_HOLE);
    if (hole < 0 || static_cast<ULONGLONG>(hole) < offset)
        return Region::unknown;
    if (static_cast<ULONGLONG>(hole) > offset) {
        *end = static_cast<ULONGLONG>(hole) >= size ? regionToEnd : static_cast<ULONGLONG>(hole);
        return Region::data;
    }
    const off_t data = lseek(file, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
        *end = size;
        return Region::hole;
    }
    if (data < 0 || static_cast<ULONGLONG>(data) <= offset || static_cast<ULONGLONG>(data) > size)
        return Region::unknown;
    *end = static_cast<ULONGLONG>(data);
    return Region::hole;
#else
    (void)file;
    return Region::unknown;
#endif
}

#ifdef __linux__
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
        const int fd = openWith(path, 0);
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

// The window of each open file, looked up once, when it is first needed.
struct Window {
    int fd = -1;
    ULONGLONG bytes = 0;
};
Window windows[2];

ULONGLONG windowOf(int fd, dev_t dev)
{
    for (const Window &w : windows)
        if (w.fd == fd)
            return w.bytes;
    for (Window &w : windows) {
        if (w.fd < 0) {
            w.fd = fd;
            w.bytes = readAheadWindow(dev);
            return w.bytes;
        }
    }
    return readAheadWindow(dev);
}

void forgetWindow(int fd)
{
    for (Window &w : windows)
        if (w.fd == fd)
            w = Window{};
}

// Reads are asked for by a helper thread. Asking costs the caller time even
// though it does not wait for the data: through FUSE about 40 us for each
// 128 KiB, which made a pair served at once a sixth slower than reading
// it plainly; from the helper the comparison goes on meanwhile. The
// helper is started when reads are first asked for, so warm and small
// files never start it. The synchronisation objects are plain pthread ones
// with static initialisers: nothing is torn down at exit while the helper
// waits.
struct Advice {
    int fd;
    ULONGLONG offset, length, piece;
};
const int adviceSlots = 16;
const std::size_t helperStack = 256 * 1024; // it only makes system calls
Advice pending[adviceSlots]; // in the order asked
int pendingCount = 0;
int adviceBusyFd = -1;       // the file the helper is asking about now
enum class Helper { notStarted, running, failed } helper = Helper::notStarted;
pthread_mutex_t adviceLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t adviceReady = PTHREAD_COND_INITIALIZER;
pthread_cond_t adviceDone = PTHREAD_COND_INITIALIZER;

void dropOldestAdvice()
{
    for (int i = 1; i < pendingCount; ++i)
        pending[i - 1] = pending[i];
    --pendingCount;
}

// POSIX_FADV_WILLNEED starts the reads and returns; the kernel reads no
// more than the read-ahead window for one call, so a stretch is asked for a
// piece at a time.
void adviseNow(const Advice &a)
{
    for (ULONGLONG at = a.offset; at < a.offset + a.length; at += a.piece)
        (void)posix_fadvise(a.fd, static_cast<off_t>(at), static_cast<off_t>(a.piece), POSIX_FADV_WILLNEED);
}

void *adviceHelper(void *)
{
    pthread_mutex_lock(&adviceLock);
    for (;;) {
        while (pendingCount == 0)
            pthread_cond_wait(&adviceReady, &adviceLock);
        const Advice a = pending[0];
        dropOldestAdvice();
        adviceBusyFd = a.fd;
        pthread_mutex_unlock(&adviceLock);
        adviseNow(a);
        pthread_mutex_lock(&adviceLock);
        adviceBusyFd = -1;
        pthread_cond_broadcast(&adviceDone);
    }
    return nullptr;
}

// Queues the advice: joined to the file's last request where it follows
// on from it. What the helper has not reached when it falls behind is
// dropped from the front, nearest to what is being read: a request keeps
// the last readDepth bytes, and with every slot taken the oldest request
// goes. Reads are only asked for ahead; the reading itself is unchanged.
void queueAdvice(const Advice &a)
{
    for (int i = pendingCount - 1; i >= 0; --i) {
        Advice &last = pending[i];
        if (last.fd != a.fd)
            continue;
        if (last.offset + last.length == a.offset && last.piece == a.piece) {
            last.length += a.length;
            if (last.length > readDepth) {
                last.offset += last.length - readDepth;
                last.length = readDepth;
            }
            return;
        }
        break;
    }
    if (pendingCount == adviceSlots)
        dropOldestAdvice();
    pending[pendingCount++] = a;
}

// Hands the advice to the helper; only where the helper cannot start does
// the caller give the advice itself.
void adviseInBackground(const Advice &a)
{
    pthread_mutex_lock(&adviceLock);
    if (helper == Helper::notStarted) {
        pthread_t thread;
        pthread_attr_t attributes;
        bool started = pthread_attr_init(&attributes) == 0;
        if (started) {
            (void)pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
            (void)pthread_attr_setstacksize(&attributes, helperStack);
            started = pthread_create(&thread, &attributes, adviceHelper, nullptr) == 0;
            pthread_attr_destroy(&attributes);
        }
        helper = started ? Helper::running : Helper::failed;
    }
    const bool queued = helper == Helper::running;
    if (queued) {
        queueAdvice(a);
        pthread_cond_signal(&adviceReady);
    }
    pthread_mutex_unlock(&adviceLock);
    if (!queued)
        adviseNow(a);
}

// Before a file is closed: nothing more is asked about it, and the helper
// is not asking about it, so that it never touches a descriptor that has
// been closed or reused.
void forgetAdvice(int fd)
{
    pthread_mutex_lock(&adviceLock);
    int kept = 0;
    for (int i = 0; i < pendingCount; ++i)
        if (pending[i].fd != fd)
            pending[kept++] = pending[i];
    pendingCount = kept;
    while (adviceBusyFd == fd)
        pthread_cond_wait(&adviceDone, &adviceLock);
    pthread_mutex_unlock(&adviceLock);
}

} // namespace
#endif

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
// helper thread asks for the stretch a window at a time.
bool systemReadAhead(HFILE file, ULONGLONG offset, ULONGLONG length)
{
#if defined(__linux__) && defined(POSIX_FADV_WILLNEED)
    struct stat st;
    if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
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
    const ULONGLONG window = windowOf(file, st.st_dev);
    const ULONGLONG largeWindow = 2 * 1024 * 1024;
    if (window == 0 || window >= largeWindow)
        return false;
    adviseInBackground(Advice{file, offset, length, window});
    return true;
#else
    (void)file;
    (void)offset;
    (void)length;
    return false;
#endif
}

APIRET DosOpen(const char *fileName, HFILE *file, ULONG *action,
               ULONG /*initialSize*/, ULONG /*attribute*/, ULONG openFlags,
               ULONG openMode, void * /*extendedAttributes*/)
{
    *file = -1;
    *action = 0;
    if (openFlags != supportedOpenFlags || (openMode & ~supportedOpenMode) != 0)
        return EINVAL;

    // Refused kinds are refused from the look; only what will be compared
    // is opened for reading.
    const int look = openWith(fileName, lookOnly);
    if (look < 0)
        return openError(fileName);
    struct stat st;
    APIRET rc = fstat(look, &st) != 0 ? lastError() : checkKind(st);
    int fd = -1;
    if (rc == 0)
        fd = openLooked(look, fileName, st, &rc);
    close(look);
    if (rc == 0 && fcntl(fd, F_SETFL, 0) != 0) // blocking reads again
        rc = lastError();
    if (rc == 0 && (openMode & OPEN_SHARE_DENYWRITE))
        rc = lockShared(fd);
    if (rc != 0) {
        if (fd >= 0)
            close(fd);
        return rc;
    }
    if (openMode & OPEN_FLAGS_SEQUENTIAL)
        adviseSequential(fd);

    attachStream(fd);
    *file = fd;
    *action = FILE_EXISTED;
    return 0;
}

APIRET DosQueryFileInfo(HFILE file, ULONG infoLevel, void *info,
                        ULONG infoLength)
{
    if (infoLevel != FIL_STANDARD || infoLength < sizeof(FILESTATUS3))
        return EINVAL;
    FILESTATUS3 *status = static_cast<FILESTATUS3 *>(info);
    status->cbFile = 0;
    struct stat st;
    if (fstat(file, &st) != 0)
        return lastError();
    if (S_ISBLK(st.st_mode))
        return deviceSize(file, &status->cbFile);
    status->cbFile = static_cast<ULONGLONG>(st.st_size);
    return 0;
}

APIRET DosQuerySameData(HFILE file1, HFILE file2, ULONG *same)
{
    *same = 0;
    struct stat st1, st2;
    if (fstat(file1, &st1) != 0 || fstat(file2, &st2) != 0)
        return lastError();
    if (oneFile(file1, file2, st1, st2))
        *same = 1;
#ifdef __linux__
    else
        *same = shareAllStorage(file1, file2, st1, st2);
#endif
    return 0;
}

APIRET DosClose(HFILE file)
{
    detachStream(file);
#ifdef __linux__
    forgetAdvice(file);
    forgetWindow(file);
#endif
    // The descriptor is gone even when close reports EINTR; never retry.
    return close(file) == 0 ? 0 : lastError();
}
