// SPDX-License-Identifier: MIT
// The file layer's primitives on POSIX systems (filelayer.h). Error
// numbers are errno values, taken in lastError. EINTR is retried in
// openWith and systemRead.
#include "filelayer.h"
#include "filesystems.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h> // BLKGETSIZE64

#include "sharedstorage.h"
#endif

namespace {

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

// Opens for reading the very file that `look` holds, and closes the look.
// Through /proc/self/fd where /proc is mounted and a descriptor is to be
// had for it beside the look; otherwise by name, with the look closed
// first (so that comparing needs no more descriptors than the two files),
// and only if the name still leads to the device and inode looked at.
int openLooked(int look, const char *name, const struct stat &seen, APIRET *rc)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", look);
    int fd = openWith(path, 0);
    const bool byName = fd < 0 && (errno == ENOENT || errno == EMFILE); // no /proc, no descriptor
    *rc = fd < 0 ? lastError() : 0;
    close(look);
    if (byName) {
        fd = openWith(name, 0);
        *rc = fd < 0 ? lastError() : 0;
    }
    if (fd < 0)
        return -1;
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


const APIRET systemInvalidArgument = EINVAL;

APIRET systemOpen(const char *name, bool denyWrite, bool sequential, HFILE *file)
{
    *file = -1;
    // Refused kinds are refused from the look; only what will be compared
    // is opened for reading.
    const int look = openWith(name, lookOnly);
    if (look < 0)
        return openError(name);
    struct stat st;
    APIRET rc = fstat(look, &st) != 0 ? lastError() : checkKind(st);
    int fd = -1;
    if (rc == 0)
        fd = openLooked(look, name, st, &rc);
    else
        close(look);
    if (rc == 0 && fcntl(fd, F_SETFL, 0) != 0) // blocking reads again
        rc = lastError();
    ULONGLONG size = 0;
    if (rc == 0 && S_ISBLK(st.st_mode)) // what cannot be sized is refused here
        rc = deviceSize(fd, &size);
    if (rc == 0 && denyWrite)
        rc = lockShared(fd);
    if (rc != 0) {
        if (fd >= 0)
            close(fd);
        return rc;
    }
    if (sequential)
        adviseSequential(fd);
    *file = fd;
    return 0;
}

APIRET systemSize(HFILE file, ULONGLONG *size)
{
    struct stat st;
    if (fstat(file, &st) != 0)
        return lastError();
    if (S_ISBLK(st.st_mode))
        return deviceSize(file, size);
    *size = static_cast<ULONGLONG>(st.st_size);
    return 0;
}

APIRET systemSameData(HFILE file1, HFILE file2, ULONG *same)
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

APIRET systemClose(HFILE file)
{
    // The lock goes with this descriptor, even where the helper that asks
    // for reads ahead still holds a copy of it.
    (void)flock(file, LOCK_UN);
    // The descriptor is gone even when close reports EINTR; never retry.
    return close(file) == 0 ? 0 : lastError();
}
