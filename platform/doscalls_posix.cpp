// SPDX-License-Identifier: MIT
// The file services on POSIX systems. Error numbers are errno values, taken
// in lastError. EINTR is retried in openReadOnly and readOnce; partial reads
// are completed in readFully and readAhead.
//
// Read-ahead: the program reads 16 KiB at a time, which costs more in system
// calls than in comparing. Each open file gets a chunk buffer that one read(2)
// fills, and DosRead serves blocks from it. The first request of a file goes
// straight into the caller's buffer, so a file that fits in it costs no more
// than without read-ahead.
#include "doscalls.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h> // BLKGETSIZE64
#endif

namespace {

// 256 KiB measured best on a warm 1 GiB pair: 64 KiB chunks took 25% longer,
// 1 MiB chunks 13% longer.
const ULONG chunkSize = 256 * 1024;
const int streamCount = 2; // files with read-ahead open at once; more read plainly

struct Stream {
    int fd = -1;          // -1: the slot is free
    bool started = false; // the first request has been served
    ULONG start = 0;      // unread bytes are chunk[start, end)
    ULONG end = 0;
};

Stream streams[streamCount];
alignas(4096) unsigned char chunks[streamCount][chunkSize];

Stream *streamOf(int fd)
{
    for (Stream &s : streams)
        if (s.fd == fd && fd >= 0)
            return &s;
    return nullptr;
}

void attachStream(int fd)
{
    for (Stream &s : streams) {
        if (s.fd < 0) {
            s = Stream{};
            s.fd = fd;
            return;
        }
    }
}

void detachStream(int fd)
{
    if (Stream *s = streamOf(fd))
        *s = Stream{};
}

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

// open(2) for reading only, retried when a signal interrupts it. The
// descriptor is not passed on to programs that this process might run.
// O_NONBLOCK keeps a FIFO without a writer from stopping the open; it is
// cleared again once the file is known to be one fileeq compares.
int openReadOnly(const char *name)
{
    int fd;
    do {
        fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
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

// One read(2), retried when a signal interrupts it.
ssize_t readOnce(int fd, unsigned char *buffer, ULONG length)
{
    ssize_t n;
    do {
        n = read(fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads until `length` bytes have arrived, the file ends, or an error occurs.
APIRET readFully(int fd, unsigned char *buffer, ULONG length, ULONG *got)
{
    ULONG total = 0;
    while (total < length) {
        ssize_t n = readOnce(fd, buffer + total, length - total);
        if (n < 0) {
            *got = total;
            return lastError();
        }
        if (n == 0)
            break;
        total += static_cast<ULONG>(n);
    }
    *got = total;
    return 0;
}

// The same through the stream's chunk buffer. An error or the end of file
// met while refilling ends the request with the bytes delivered so far.
APIRET readAhead(Stream &s, unsigned char *buffer, ULONG length, ULONG *got)
{
    unsigned char *chunk = chunks[&s - streams];
    ULONG total = 0;
    while (total < length) {
        if (s.start == s.end) {
            ssize_t n = readOnce(s.fd, chunk, chunkSize);
            if (n < 0) {
                *got = total;
                return lastError();
            }
            if (n == 0)
                break;
            s.start = 0;
            s.end = static_cast<ULONG>(n);
        }
        ULONG take = s.end - s.start;
        if (take > length - total)
            take = length - total;
        memcpy(buffer + total, chunk + s.start, take);
        s.start += take;
        total += take;
    }
    *got = total;
    return 0;
}

} // namespace

APIRET DosOpen(const char *fileName, HFILE *file, ULONG *action,
               ULONG /*initialSize*/, ULONG /*attribute*/, ULONG openFlags,
               ULONG openMode, void * /*extendedAttributes*/)
{
    *file = -1;
    *action = 0;
    if (openFlags != supportedOpenFlags || (openMode & ~supportedOpenMode) != 0)
        return EINVAL;

    int fd = openReadOnly(fileName);
    if (fd < 0)
        return openError(fileName);

    struct stat st;
    APIRET rc = 0;
    if (fstat(fd, &st) != 0)
        rc = lastError();
    else
        rc = checkKind(st);
    if (rc == 0 && fcntl(fd, F_SETFL, 0) != 0) // blocking reads again
        rc = lastError();
    if (rc == 0 && (openMode & OPEN_SHARE_DENYWRITE))
        rc = lockShared(fd);
    if (rc != 0) {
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

APIRET DosRead(HFILE file, void *buffer, ULONG length, ULONG *bytesRead)
{
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    Stream *s = streamOf(file);
    if (s == nullptr)
        return readFully(file, bytes, length, bytesRead);
    if (!s->started) {
        s->started = true;
        return readFully(file, bytes, length, bytesRead);
    }
    return readAhead(*s, bytes, length, bytesRead);
}

APIRET DosClose(HFILE file)
{
    detachStream(file);
    // The descriptor is gone even when close reports EINTR; never retry.
    return close(file) == 0 ? 0 : lastError();
}
