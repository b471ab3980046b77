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
#include <sys/stat.h>
#include <unistd.h>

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
int openReadOnly(const char *name)
{
    int fd;
    do {
        fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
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
        return lastError();

    struct stat st;
    APIRET rc = 0;
    if (fstat(fd, &st) != 0)
        rc = lastError();
    else if (S_ISDIR(st.st_mode))
        rc = EISDIR;
    else if (openMode & OPEN_SHARE_DENYWRITE)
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
