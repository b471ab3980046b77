// The file services on POSIX systems. Error numbers are errno values. Each
// system call is made in exactly one place; EINTR and partial reads are
// handled in readFully.
#include "doscalls.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// Reads until `length` bytes have arrived, the file ends, or an error occurs.
APIRET readFully(int fd, unsigned char *buffer, ULONG length, ULONG *got)
{
    ULONG total = 0;
    while (total < length) {
        ssize_t n = read(fd, buffer + total, length - total);
        if (n > 0) {
            total += static_cast<ULONG>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            *got = total;
            return lastError();
        }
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

    int fd;
    do {
        fd = open(fileName, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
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
    return readFully(file, static_cast<unsigned char *>(buffer), length,
                     bytesRead);
}

APIRET DosClose(HFILE file)
{
    // The descriptor is gone even when close reports EINTR; never retry.
    return close(file) == 0 ? 0 : lastError();
}
