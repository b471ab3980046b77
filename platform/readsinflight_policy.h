// SPDX-License-Identifier: MIT
// When reads are kept in flight: decided from what the comparison's own
// reads show of the storage, by pure functions that are handed the facts
// (how long each read was held) and keep no state of their own, no clock
// and no system call. The file layer (openfile.cpp) times its reads and
// carries out what these decide; tests replay recorded reads through them.
// Its words (the first block, a refill, the kernel's window, reads in
// flight) are those of openfile.h.
#ifndef FILEEQ_READSINFLIGHT_POLICY_H
#define FILEEQ_READSINFLIGHT_POLICY_H

#include "doscalls.h"

#include <bitset>

// Asking for reads ahead costs the processor time (the system's read path,
// run for the helper) that local storage behind FUSE needs itself: there,
// refills are quick once the first is done, and reads in flight made a
// cold pair 10 to 30% slower. So reads are kept in flight only after the
// first blocks of both files have each been held firstBlockWait or more,
// or the first read of a file (its first block) or its first refill has
// been held firstRefillWait or more, or longWaitsToStart of the last 16
// refills of a file, past its first two, have been held longWait or more.
// Held means by the storage: the time the thread spent waiting for a
// processor (its run-queue delay) is not counted. Measured here over cold
// pairs: through bindfs, fuse-overlayfs and ntfs-3g the first block took
// 0.2 to 0.9 ms (both files' at most 0.6 ms) and the first refill 0.1 to
// 1.8 ms (ntfs-3g's second file 4 to 5 ms); later refills took 0.75 ms
// three times in 16 only in a rare pause, mostly past the file's middle.
// Storage 5 ms away took 5 ms for the first block and 10 ms for the first
// refill; storage 1 ms away with a 1 MiB window 1.2 to 1.9 ms for the
// first block and, later, up to 2 ms once a MiB, as local storage behind
// FUSE does too.
const ULONGLONG firstBlockWait = 1000000; // nanoseconds
const ULONGLONG firstRefillWait = 3000000;
const ULONGLONG longWait = 750000;
const int longWaitsToStart = 3;

// What one file's timed reads have shown.
struct FileWaits {
    unsigned reads = 0;        // reads timed: the first block's, then refills
    std::bitset<16> longWaits; // which of the last 16 timed refills were held long
};

// What the comparison's reads have shown, over both files.
struct StorageWaits {
    bool seen = false;       // refills wait for the storage: keep reads in flight
    int slowFirstBlocks = 0; // first blocks held firstBlockWait or more
};

// Whether a read that took `took` ns took long enough for the thread's
// run-queue delay to matter; below that it counts as held throughout.
inline bool queueDelayMatters(ULONGLONG took)
{
    return took >= longWait;
}

// How long a read that took `took` ns was held by the storage, where the
// thread's run-queue delay was `lastQueued` ns when last read (before the
// first timed read, then only where queueDelayMatters) and is `queuedNow`
// ns now; `lastQueued` becomes `queuedNow`. A delay met between reads is
// taken off too, which errs towards no reads in flight where processors
// are busy.
inline ULONGLONG heldByStorage(ULONGLONG took, ULONGLONG &lastQueued, ULONGLONG queuedNow)
{
    const ULONGLONG delay = queuedNow > lastQueued ? queuedNow - lastQueued : 0;
    lastQueued = queuedNow;
    return took > delay ? took - delay : 0;
}

// Takes note of a read of a file (its first block, then each refill) held
// `held` ns by the storage.
void noteRead(StorageWaits &storage, FileWaits &file, ULONGLONG held);

// Which stretches are asked for: up to readDepth ahead of each file's
// position, and never past the data known to lie ahead (so never into a
// hole), a depthStretch at a time: at most readDepth of each file is read
// past the point where the comparison stops. Stretches keep their places,
// counted from the end of the first block, and end there, so that each is
// judged from its own end (one judged from an end out of place may look in
// memory where only its start is); the one under way when asking starts is
// asked from the position.
const ULONGLONG readDepth = 8 * 1024 * 1024;
const ULONGLONG depthStretch = 2 * 1024 * 1024;

struct Stretch {
    ULONGLONG from = 0, end = 0; // none: end 0
};

// How far reads may be kept in flight from `position`, where the data
// known to lie ahead ends at `dataEnd` (~0: not known to end).
inline ULONGLONG inFlightLimit(ULONGLONG position, ULONGLONG dataEnd)
{
    const ULONGLONG limit = position + readDepth;
    return dataEnd < limit ? dataEnd : limit;
}

// The next stretch to ask for, where asking has got to `inFlightTo` (the
// end of the first block at first), which it moves on; none once a whole
// stretch would pass `limit`.
inline Stretch nextStretch(ULONGLONG &inFlightTo, ULONGLONG position, ULONGLONG limit)
{
    if (inFlightTo < position)
        inFlightTo += (position - inFlightTo) / depthStretch * depthStretch;
    if (inFlightTo + depthStretch > limit)
        return Stretch{};
    const Stretch next{inFlightTo > position ? inFlightTo : position, inFlightTo + depthStretch};
    inFlightTo = next.end;
    return next;
}

// Where reads are kept in flight. Only where the kernel's window is known
// and smaller than largeWindow: with a larger window the kernel keeps
// enough going by itself, and reads asked for on
// top of it cost more than they gain (measured cold: a pair three times
// slower on this machine's disk, whose window is 8 MiB; a 256 MiB pair
// through FUSE at 1 ms with a 1 MiB window gained an eighth).
const ULONGLONG largeWindow = 2 * 1024 * 1024;

inline bool windowWantsReadsInFlight(ULONGLONG window)
{
    return window != 0 && window < largeWindow;
}

// The window a file counts as having, where the kernel's is `kernel` bytes
// and `lastReadInMemory` bytes of the last page the comparison read are in
// memory (-1: the system cannot tell). A file whose reads leave nothing in
// memory (opened with FUSE's direct_io, as network file systems often do)
// would be read twice, by the helper into memory that no read then looks
// at, and by the comparison: it counts as having none. Only the last page
// read tells: just read, it is in memory unless reads leave nothing there.
// The first page would not do: it may have left memory since (memory
// pressure, reclaim) where asking starts late.
inline ULONGLONG windowFor(ULONGLONG kernel, long long lastReadInMemory)
{
    return lastReadInMemory == 0 ? 0 : kernel;
}

// Whether a stretch from `offset` of a file of `size` bytes is worth
// asking for: not where no more than a refill of `chunk` bytes is left.
inline bool worthAsking(ULONGLONG offset, ULONGLONG size, ULONGLONG chunk)
{
    return offset < size && size - offset > chunk;
}

// Whether the system skipped a piece asked for (FUSE does while the
// connection is congested), where `lastPageCached` bytes of its last page
// are in memory or being read into it after the ask (-1: the system cannot
// tell; then the comparison reads the piece as it would without reads in
// flight).
inline bool pieceSkipped(long long lastPageCached)
{
    return lastPageCached == 0;
}

// A stretch is judged in memory from its last stretchSample bytes: asking
// about all of it costs 10 ms per GiB in the page cache, 8% of comparing a
// warm pair. A stretch judged in memory that is not is read as it would be
// without reads in flight.
const ULONGLONG stretchSample = 64 * 1024;

inline ULONGLONG sampleOf(ULONGLONG length)
{
    return length < stretchSample ? length : stretchSample;
}

// Each stretch found in memory doubles the distance to the next one asked
// about, up to longestQuiet, so that a file in memory costs a few
// questions (about 20 for a 1 GiB file), not one for every stretch; a
// stretch found not in memory sets it back.
const ULONGLONG longestQuiet = 64 * 1024 * 1024;

struct Quiet {
    ULONGLONG until = 0;    // stretches before this are not asked about
    ULONGLONG distance = 0; // how far the next stretch found in memory quiets
};

inline bool quietAt(const Quiet &q, ULONGLONG offset)
{
    return offset < q.until;
}

inline void foundInMemory(Quiet &q, ULONGLONG offset, ULONGLONG length)
{
    q.until = offset + length + q.distance;
    if (q.distance < longestQuiet)
        q.distance = q.distance == 0 ? length : q.distance * 2;
}

inline void foundNotInMemory(Quiet &q)
{
    q.distance = 0;
}

#endif
