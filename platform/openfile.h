// SPDX-License-Identifier: MIT
// The state of each file open for comparing, and DosRead over it, which
// every system's file layer shares (openfile.cpp). One record holds all that
// is kept of a file: its chunk, what the system said of its holes, and its
// reads in flight.
//
// Glossary:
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
// - the kernel's window: how far the system reads ahead of a sequential
//   reader by itself.
// - reads in flight: on storage where each request waits (a network share,
//   a cloud volume, a disk), reading one file and then the other leaves the
//   storage idle most of the time. Where the policy finds that refills wait,
//   that the storage reads ahead on its own and that asking pays
//   (readsinflight_policy.h), the system is asked before each refill to
//   keep reading ahead of every open file, in order along it, up to a depth
//   past its position and never into a hole. DosRead itself still reads as
//   before, so what it delivers, its errors and its offsets are unchanged.
#ifndef FILEEQ_OPENFILE_H
#define FILEEQ_OPENFILE_H

#include "doscalls.h"
#include "readsinflight_policy.h"

// 256 KiB measured best on a warm 1 GiB pair: 64 KiB chunks took 25% longer,
// 1 MiB chunks 13% longer.
const ULONG chunkSize = 256 * 1024;

// What the system knows of a file from an offset on.
enum class Region {
    unknown, // no hole information: read
    data,    // data up to the end given (regionToEnd: to the end of the file)
    hole,    // a hole up to the end given, which lies within the file's size
};
const ULONGLONG regionToEnd = ~0ULL;

struct ChunkState {
    bool started = false;    // the first block has been served
    ULONG start = 0;         // unread bytes are the chunk's [start, end)
    ULONG end = 0;
    ULONGLONG position = 0;  // file offset just past what was read or served
    bool seekNeeded = false; // a question about holes moved the system's position
};

struct HoleState {
    bool plain = false;      // no hole information: read, never ask again
    bool inHole = false;     // [position, regionEnd) is a hole
    ULONGLONG regionEnd = 0; // where the current answer stops holding
};

struct InFlightState {
    // Kept by the file layer.
    bool off = false;      // no reads are kept in flight for this file
    FileWaits waits;       // what its timed reads have shown
    ReadAhead ahead;       // whether its storage reads ahead on its own
    // Kept by the system's part (on Linux, readsinflight_linux.cpp).
    bool judged = false;    // the window below has been looked up
    ULONGLONG window = 0;   // the kernel's window; 0: unknown
    bool gauged = false;    // the helper can tell how busy its storage is, where that matters
    ULONGLONG device = 0;   // the file's device
    bool inHelper = false;  // the process that asks holds a copy of the file
};

struct FileState {
    bool used = false;
    HFILE file = 0;
    ChunkState chunk;
    HoleState holes;
    InFlightState inFlight;
};

// Two files are compared at once; a third open file is read plainly.
const int openFileSlots = 2;
extern FileState openFiles[openFileSlots];

// DosOpen gives each file it opens a record; DosClose takes it back.
void fileOpened(HFILE file);
void fileClosed(HFILE file);

// Provided by each system's file layer.
extern "C" {
// One read of up to `length` bytes from the current position, retried where
// the system asks for that. *got is 0 at end of file. Returns 0 or the
// system's error number.
APIRET systemRead(HFILE file, unsigned char *buffer, ULONG length, ULONG *got);
// Sets the position of the next systemRead.
APIRET systemSeek(HFILE file, ULONGLONG offset);
// How long the calling thread has waited for a processor so far, in
// nanoseconds (its run-queue delay); 0 where the system does not tell.
ULONGLONG systemQueueDelay();
}
// What lies at `offset`, and up to where (*end). Answers only from the
// system's positive proof; anything else is Region::unknown. May move the
// file's position: the caller seeks before reading again.
Region systemRegion(HFILE file, ULONGLONG offset, ULONGLONG *end);

extern "C" {
// How many pages of [offset, offset + length) of the file are in memory and
// up to date, or -1 where the system cannot tell.
long long systemPagesInMemory(HFILE file, ULONGLONG offset, ULONGLONG length);

// How many are in memory or on their way into it (being read), or -1.
long long systemPagesComing(HFILE file, ULONGLONG offset, ULONGLONG length);

// Whether two open files are on the same storage (one device).
bool systemSameStorage(HFILE file1, HFILE file2);

// Whether reads can be kept in flight for the file at all: its kind, and
// the kernel's window for it.
bool systemMayKeepInFlight(FileState &f);

// Keeps reads in flight for the file from `position` up to `depth` ahead,
// in order along it, never past `dataEnd` (the data known to lie ahead;
// regionToEnd: not known to end), without waiting for them and without
// moving the file's position. False when no reads are to be kept in
// flight for this file (its kind, its window, no helper); then nothing is
// asked.
bool systemKeepInFlight(FileState &f, ULONGLONG position, ULONGLONG dataEnd, ULONGLONG depth);

// Ends every read in flight that is kept: nothing asked for them holds the
// files any longer once it returns, and it never waits for the storage.
void systemEndReadsInFlight();
}

#endif
