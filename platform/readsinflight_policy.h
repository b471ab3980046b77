// SPDX-License-Identifier: MIT
// When reads are kept in flight, and how far: decided from what the
// comparison's own reads show of the storage, by pure functions that are
// handed the facts (how long each read was held, which pages came into
// memory) and keep no clock, make no system call and hold no state of
// their own. The file layer (openfile.cpp) gathers the facts and carries
// out what these decide; tests replay recorded runs through them. Its
// words (the first block, a refill, the kernel's window, reads in flight)
// are those of openfile.h.
//
// Reads are kept in flight for a file only once
//   1. its refills are seen to wait for the storage (noteRead),
//   2. its storage is seen to read ahead on its own, after the reader has
//      returned (ReadAhead): only then does asking never wait for the
//      data, and
//   3. asking is seen to pay: the refills made while asking are held
//      clearly less than those made just before without it (Payoff).
//      Daemons that serve a file as one stream (rclone) reopen it at each
//      request out of its order and make every read wait longer.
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
// processor (its run-queue delay) is not counted. The measurements are in
// doc/performance.md.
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
    bool seen = false;       // refills wait for the storage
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

extern "C" {
// Takes note of a read of a file (its first block, then each refill) held
// `held` ns by the storage.
void noteRead(StorageWaits &storage, FileWaits &file, ULONGLONG held);
}

// Where the kernel's window is known and smaller than largeWindow: with a
// larger window the kernel keeps enough going by itself, and reads asked
// for on top of it cost more than they gain.
const ULONGLONG largeWindow = 2 * 1024 * 1024;

inline bool windowWantsReadsInFlight(ULONGLONG window)
{
    return window != 0 && window < largeWindow;
}

// Whether the storage reads a file ahead on its own. The kernel asks the
// storage for the data past what a read needs; storage that answers those
// asks while the reader goes on (FUSE's asynchronous reads, NFS, a disk)
// has pages on their way into memory once the read has returned. A daemon
// that reads synchronously has brought them before, and there an ask
// would wait for its data, as a read does: on a share that stalls, for
// ever. So the pages up to aheadSpan past the position are counted right
// after a read of the file: more of them present (cachestat counts pages
// being read) than read and up to date (mincore does not) is the proof;
// and where cachestat does not answer, more up to date just before the
// file's next read, while only the other file was read. Where the system
// cannot tell, there is no proof. A file whose reads leave nothing in
// memory (FUSE's direct_io) never proves it, and gets no reads in flight,
// which would be read twice. A file not seen to do so within aheadTries
// of its refills is not asked about again, so that a file in memory costs
// a few questions.
const ULONGLONG aheadSpan = 4 * 1024 * 1024;
const int aheadTries = 32;

struct ReadAhead {
    bool proven = false;
    int tries = 0;            // counts taken before a read
    ULONGLONG from = 0;       // the span counted after the last read starts here
    long long counted = -1;   // pages up to date there then; -1: not counted
};

// Whether the pages past a file's position are still to be counted.
inline bool stillToProve(const ReadAhead &r)
{
    return !r.proven && r.tries < aheadTries;
}

// After a read of the file that left it at `position`, with `upToDate`
// pages of [position, position + aheadSpan) read and up to date, and
// `present` in memory or on their way (each -1: unknown).
inline void noteAfterRead(ReadAhead &r, ULONGLONG position, long long upToDate, long long present)
{
    r.from = position;
    r.counted = upToDate;
    if (upToDate >= 0 && present > upToDate)
        r.proven = true;
}

// Just before the next read of the file, with `upToDate` pages of the
// same span read and up to date now (-1: unknown).
inline void noteBeforeRead(ReadAhead &r, long long upToDate)
{
    if (r.counted >= 0 && upToDate > r.counted)
        r.proven = true;
    r.counted = -1;
    ++r.tries;
}

// Whether asking pays, told by the refills of both files, each held `held`
// ns by the storage, once refills are seen to wait: first a baseline
// without asking, then a trial, asking as when it pays; each counted past
// its first refills (the kernel's window is still growing when the
// baseline starts, and what is asked takes a few round trips to fill the
// storage's slots; a trial settled over 32 refills made a 256 MiB pair on
// rclone mount 1.3 to 1.4 times as slow as 1.2, over 16 as fast). The
// trial's first half is held under
// firstHalfBelow of the baseline's mean, or asking stops there: it does
// not pay. Asking pays where the second half is held under paysBelow of
// it: then each run of watchRefills refills is watched, and one held as
// long as the baseline on average stops it. Once stopped, reads are not
// kept in flight again. A daemon that serves each file as one stream
// (rclone mount) reopens it for a request out of its order, and its
// trials came to 0.78 to 1.10 of the baseline in either half, and to less
// now and then, where the watch stops asking; storage that gains came to
// 0.02 to 0.56 in the second half (sshfs at 1 ms round trips the most),
// and up to 0.59 in the first. The measurements are in
// doc/performance.md.
const int baselineSettling = 16;
const int baselineRefills = 48;
const int trialSettling = 16;
const int trialRefills = 32;
const int watchRefills = 128;
const double firstHalfBelow = 1.0;
const double paysBelow = 0.6;

// How far ahead of a file's position reads are kept in flight: as far as
// storage 5 ms away with 64 requests of 128 KiB in flight needs to stay
// busy (at 8 MiB, a 256 MiB pair took twice as long as at 16 MiB there).
// At most this much of each file is read past the point where the
// comparison stops.
const ULONGLONG fullDepth = 16 * 1024 * 1024;

struct Payoff {
    enum Phase { waiting, baseline, trial, paying, stopped } phase = waiting;
    int refills = 0;          // counted in this phase
    ULONGLONG held = 0;       // ns, over the refills counted in this phase since its start or its half
    double baselineMean = 0;  // ns a refill
};

extern "C" {
// Storage seen to wait: the baseline starts with the next refill.
void startTrial(Payoff &p);

// Takes note of a refill held `held` ns. Returns whether the phase
// changed.
bool noteRefill(Payoff &p, ULONGLONG held);
}

// No reads are to be kept in flight (no file can have them): nothing more
// is timed or asked.
inline void giveUp(Payoff &p)
{
    p.phase = Payoff::stopped;
}

// Whether reads are kept in flight now, and how far ahead.
inline bool asking(const Payoff &p)
{
    return p.phase == Payoff::trial || p.phase == Payoff::paying;
}

inline ULONGLONG depthOf(const Payoff &p)
{
    return asking(p) ? fullDepth : 0;
}

// Where reads are kept in flight up to, for a file at `position` of
// `size` bytes whose data known to lie ahead ends at `dataEnd` (~0: not
// known to end; never into a hole): `depth` ahead, or none (the position)
// where no more than a refill of `chunk` bytes is left.
inline ULONGLONG askedUpTo(ULONGLONG position, ULONGLONG size, ULONGLONG dataEnd, ULONGLONG depth,
                           ULONGLONG chunk)
{
    if (position >= size || size - position <= chunk)
        return position;
    ULONGLONG to = position + depth;
    if (to > size)
        to = size;
    return dataEnd < to ? (dataEnd > position ? dataEnd : position) : to;
}

#endif
