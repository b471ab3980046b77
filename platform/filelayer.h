// SPDX-License-Identifier: MIT
// The file layer: the Dos calls (doscalls.h) for every system, in one place
// (doscalls.cpp), over the few primitives that each system supplies
// (system_posix.cpp, system_win32.cpp), declared here. A primitive wraps
// the system's own calls and maps their errors to the system's numbers;
// none calls back into the file layer.
//
// Its words:
// - the chunk: the program reads 16 KiB blocks, which cost more in system
//   calls than in comparing; each open file gets a chunk buffer that one
//   system read (a refill) fills, and DosRead serves blocks from it. The
//   first request of a file (its first block) goes straight into the
//   caller's buffer, so a file that fits in it costs no more than without
//   the chunk. Errors and the end of file surface at the block they affect.
// - holes: where the system proves that a stretch of a file is a hole,
//   DosRead serves it as the zeros a read would deliver, a chunk at a time,
//   asking again before each chunk, so that a file that shrinks or gets new
//   data there is seen within a chunk of where a read would see it.
// - reads in flight: reads asked for ahead of the comparison, where the
//   storage makes each one wait (readsinflight.h); DosRead itself reads as
//   before, so what it delivers, its errors and its offsets are unchanged.
#ifndef FILEEQ_FILELAYER_H
#define FILEEQ_FILELAYER_H

#include "doscalls.h"

// 256 KiB measured best on a warm 1 GiB pair: 64 KiB chunks took 25% longer,
// 1 MiB chunks 13% longer.
const ULONG chunkSize = 256 * 1024;

// Two files are compared at once; a third open file is read plainly.
const int openFileSlots = 2;

// What the system knows of a file from an offset on.
enum class Region {
    unknown, // no hole information: read
    data,    // data up to the end given (regionToEnd: to the end of the file)
    hole,    // a hole up to the end given, which lies within the file's size
};
const ULONGLONG regionToEnd = ~0ULL;

// The primitives have C names, which the test build's linker can wrap.
extern "C" {

// The error number for calls the file layer does not support (flags that
// would create or write, an unknown information level).
extern const APIRET systemInvalidArgument;

// Opens an existing file for reading as DosOpen describes it: `denyWrite`
// keeps writers out until systemClose, `sequential` tells the system it is
// read front to back. Returns 0 or the system's error number.
APIRET systemOpen(const char *name, bool denyWrite, bool sequential, HFILE *file);

// The size of an open file (a block device's capacity, the null device's 0).
APIRET systemSize(HFILE file, ULONGLONG *size);

// Whether two open files of equal size are known to hold the same bytes
// without reading them (DosQuerySameData).
APIRET systemSameData(HFILE file1, HFILE file2, ULONG *same);

// One read of up to `length` bytes from the current position, retried where
// the system asks for that. *got is 0 at end of file.
APIRET systemRead(HFILE file, unsigned char *buffer, ULONG length, ULONG *got);

// Sets the position of the next systemRead.
APIRET systemSeek(HFILE file, ULONGLONG offset);

// What lies at `offset`, and up to where (*end). Answers only from the
// system's positive proof; anything else is Region::unknown. May move the
// file's position: the caller seeks before reading again.
Region systemRegion(HFILE file, ULONGLONG offset, ULONGLONG *end);

// Closes the file and drops its lock or sharing restriction.
APIRET systemClose(HFILE file);

} // extern "C"

#endif
