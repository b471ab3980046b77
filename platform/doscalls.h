// SPDX-License-Identifier: MIT
// The file services fileeq needs from the operating system: open, size,
// read, sameness and close, in the shape the program calls them. Every call returns an
// APIRET: 0 for success, otherwise the system's error number: an errno value
// on POSIX, a GetLastError() value on Windows.
#ifndef FILEEQ_DOSCALLS_H
#define FILEEQ_DOSCALLS_H

#include <cstdint>

// The names that <windows.h> declares too (ULONG, ULONGLONG, HFILE) are
// declared here as it declares them, so that the two can meet in one file.
#ifdef _WIN32
typedef unsigned long ULONG;     // 32 bits on Windows
#else
typedef std::uint32_t ULONG;     // byte counts of one read, flags, actions
#endif
typedef std::uint64_t ULONGLONG; // file sizes and offsets
typedef ULONG APIRET;            // 0, or an error number
// An open file: a descriptor on POSIX; on Windows a HANDLE, which always
// fits in 32 bits (HandleToLong and LongToHandle convert).
typedef int HFILE;

struct FILESTATUS3 {
    ULONGLONG cbFile; // size in bytes
};

extern "C" {

// DosOpen: attribute of a created file (none ever is).
const ULONG FILE_NORMAL = 0x0000;

// DosOpen: what to do when the file exists / does not exist.
const ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
const ULONG OPEN_ACTION_FAIL_IF_NEW = 0x0000;

// DosOpen: open mode.
const ULONG OPEN_ACCESS_READONLY = 0x0000;
const ULONG OPEN_SHARE_DENYWRITE = 0x0020;
const ULONG OPEN_FLAGS_SEQUENTIAL = 0x0100;

// DosOpen: the action it reports.
const ULONG FILE_EXISTED = 0x0001;

// DosQueryFileInfo: the information level that fills a FILESTATUS3.
const ULONG FIL_STANDARD = 1;

// Opens an existing file for reading. Only OPEN_ACTION_OPEN_IF_EXISTS with
// OPEN_ACTION_FAIL_IF_NEW and read-only access are supported; anything that
// would create, replace or write a file fails with EINVAL (Windows:
// ERROR_INVALID_PARAMETER). Only inputs whose size is known when they are
// opened open (a failed size query refuses the file with its error): regular
// files, block devices (POSIX) and the null device (an empty file). A
// directory fails with EISDIR (Windows: ERROR_ACCESS_DENIED); a pipe, FIFO,
// socket or other character device with ESPIPE (Windows:
// ERROR_SEEK_ON_DEVICE), without waiting for a writer.
// OPEN_SHARE_DENYWRITE keeps writers out until DosClose. On POSIX it takes a
// shared advisory lock: the open fails while another process holds the file
// exclusively. On Windows it denies write sharing: the open fails with
// ERROR_SHARING_VIOLATION while another process has the file open for
// writing, and nobody can open it for writing until DosClose.
APIRET DosOpen(const char *fileName, HFILE *file, ULONG *action,
               ULONG initialSize, ULONG attribute, ULONG openFlags,
               ULONG openMode, void *extendedAttributes);

// Fills a FILESTATUS3 (level FIL_STANDARD); a block device gives its
// capacity. On failure cbFile is 0, which the caller must not take for a
// size: DosOpen refuses what it cannot size, so a failure here is a fault.
APIRET DosQueryFileInfo(HFILE file, ULONG infoLevel, void *info,
                        ULONG infoLength);

// Reads up to `length` bytes from the current position. Fewer bytes arrive
// only at end of file (0 there) or when an error ends the read.
APIRET DosRead(HFILE file, void *buffer, ULONG length, ULONG *bytesRead);

// Tells whether two open files of equal size are known to hold the same
// bytes without reading them: *same is 1 when they are one file under two
// names (POSIX: device and inode; Windows: volume serial number and 128-bit
// file id) or, on Linux, when they share all their storage (a reflinked
// copy on btrfs or XFS). When it cannot tell, *same is 0, and the return is
// the error if there was one: never "same" on a guess.
APIRET DosQuerySameData(HFILE file1, HFILE file2, ULONG *same);

// Closes the file and drops its lock or sharing restriction.
APIRET DosClose(HFILE file);

} // extern "C"

#endif
