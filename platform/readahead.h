// SPDX-License-Identifier: MIT
// The read-ahead that every system's file layer shares. The program reads
// 16 KiB at a time, which costs more in system calls than in comparing. Each
// open file gets a chunk buffer that one system read fills, and DosRead
// serves blocks from it. The first request of a file goes straight into the
// caller's buffer, so a file that fits in it costs no more than without
// read-ahead. Errors and the end of file surface at the block they affect.
//
// Holes are not read: where the system proves that a stretch of a file is a
// hole, DosRead serves it as the zeros that a read would deliver, a chunk at
// a time, asking again before each chunk, so that a file that shrinks or
// gets new data there is seen within a chunk of where a read would see it.
//
// Reads in flight: on storage where each request waits (a network share, a
// cloud volume, a disk), reading one file and then the other leaves the
// storage idle most of the time. Once refills are seen to wait for the
// storage, before each refill the system is asked to start reading up to
// readDepth ahead of every open file, where that data is not in memory
// already, not in a hole, and the system's own read-ahead is too short to
// keep the storage busy; DosRead itself still reads as before, so what it
// delivers, its errors and its offsets are unchanged.
#ifndef FILEEQ_READAHEAD_H
#define FILEEQ_READAHEAD_H

#include "doscalls.h"

// 256 KiB measured best on a warm 1 GiB pair: 64 KiB chunks took 25% longer,
// 1 MiB chunks 13% longer.
const ULONG readAheadChunk = 256 * 1024;


// DosOpen gives each file it opens a read-ahead slot; DosClose takes it back.
// With no slot free, a file is read plainly.
void attachStream(HFILE file);
void detachStream(HFILE file);

// What the system knows of a file from an offset on.
enum class Region {
    unknown, // no hole information: read
    data,    // data up to the end given (regionToEnd: to the end of the file)
    hole,    // a hole up to the end given, which lies within the file's size
};
const ULONGLONG regionToEnd = ~0ULL;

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

// Asks the system to start reading [offset, offset + length) of the file
// into memory, without waiting for it and without moving the file's
// position, unless that stretch is in memory already (judged from its last
// 64 KiB) or lies past the end of the file, or within a refill of it.
// False when no reads are to be kept in flight for this file (the system
// cannot tell what is in memory, or its own read-ahead keeps enough going);
// then nothing is asked.
bool systemReadAhead(HFILE file, ULONGLONG offset, ULONGLONG length);

#endif
