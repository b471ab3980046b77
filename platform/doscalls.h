// SPDX-License-Identifier: MIT
// The file services fileeq needs from the operating system: open, size,
// read and close, in the shape the program calls them. Every call returns an
// APIRET: 0 for success, otherwise the system's error number.
#ifndef FILEEQ_DOSCALLS_H
#define FILEEQ_DOSCALLS_H

#include <cstdint>

typedef std::uint32_t ULONG;     // byte counts of one read, flags, actions
typedef std::uint64_t ULONGLONG; // file sizes and offsets
typedef ULONG APIRET;            // 0, or an error number
typedef int HFILE;               // an open file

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
// would create, replace or write a file fails with EINVAL. Only inputs with a
// known size open: regular files, block devices and the null device (an
// empty file). A directory fails with EISDIR; a pipe, FIFO, socket or other
// character device with ESPIPE, without waiting for a writer.
// OPEN_SHARE_DENYWRITE takes a shared lock held until DosClose: the open
// fails while another process holds the file exclusively.
APIRET DosOpen(const char *fileName, HFILE *file, ULONG *action,
               ULONG initialSize, ULONG attribute, ULONG openFlags,
               ULONG openMode, void *extendedAttributes);

// Fills a FILESTATUS3 (level FIL_STANDARD); a block device gives its
// capacity. On failure cbFile is 0.
APIRET DosQueryFileInfo(HFILE file, ULONG infoLevel, void *info,
                        ULONG infoLength);

// Reads up to `length` bytes from the current position. Fewer bytes arrive
// only at end of file (0 there) or when an error ends the read.
APIRET DosRead(HFILE file, void *buffer, ULONG length, ULONG *bytesRead);

// Closes the file and drops its lock.
APIRET DosClose(HFILE file);

} // extern "C"

#endif
