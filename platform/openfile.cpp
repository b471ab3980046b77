// SPDX-License-Identifier: MIT
// DosRead over each system's systemRead, through each open file's chunk,
// serving its holes and keeping its reads in flight (openfile.h). Partial
// reads are completed here, for every system.
#include "openfile.h"

#include <chrono>
#include <cstring>

FileState openFiles[openFileSlots];

namespace {

// What the reads of both files have shown, whether asking pays, and the
// thread's run-queue delay when last read.
StorageWaits storage;
Payoff payoff;
ULONGLONG queueDelay = 0;
bool queueDelayRead = false;

alignas(4096) unsigned char chunks[openFileSlots][chunkSize];

unsigned char *chunkOf(const FileState &f)
{
    return chunks[&f - openFiles];
}

FileState *openFileOf(HFILE file)
{
    for (FileState &f : openFiles)
        if (f.used && f.file == file)
            return &f;
    return nullptr;
}

// Reads until `length` bytes have arrived, the file ends, or an error occurs.
APIRET readFully(HFILE file, unsigned char *buffer, ULONG length, ULONG *got)
{
    ULONG total = 0;
    while (total < length) {
        ULONG n = 0;
        APIRET rc = systemRead(file, buffer + total, length - total, &n);
        if (rc != 0) {
            *got = total;
            return rc;
        }
        if (n == 0)
            break;
        total += n;
    }
    *got = total;
    return 0;
}

// Asks what lies at the file's position once the last answer is used up.
// A data answer holds until its end; a hole answer for one chunk at most.
void askWhatLiesAhead(FileState &f)
{
    HoleState &h = f.holes;
    const ULONGLONG position = f.chunk.position;
    if (h.plain || position < h.regionEnd)
        return;
    ULONGLONG end = 0;
    Region region = systemRegion(f.file, position, &end);
    f.chunk.seekNeeded = true;
    if (region != Region::unknown && end > position) {
        h.inHole = region == Region::hole;
        h.regionEnd = h.inHole && end - position > chunkSize ? position + chunkSize : end;
        return;
    }
    h.plain = true;
    h.inHole = false;
    h.regionEnd = regionToEnd;
}

ULONGLONG nowNs()
{
    using namespace std::chrono;
    return static_cast<ULONGLONG>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// Whether the two files are on one storage, asked of the system once.
bool sameStorage(const FileState &a, const FileState &b)
{
    static int same = -1;
    if (same < 0)
        same = systemSameStorage(a.file, b.file) ? 1 : 0;
    return same != 0;
}

// Counts the pages past the file's position that are in memory, after
// each of its reads until its storage is seen to read ahead on its own.
void countAheadAfterRead(FileState &f)
{
    ReadAhead &a = f.inFlight.ahead;
    if (!storage.seen || !stillToProve(a) || f.inFlight.off)
        return;
    const long long upToDate = systemPagesInMemory(f.file, f.chunk.position, aheadSpan);
    noteAfterRead(a, f.chunk.position, upToDate, systemPagesComing(f.file, f.chunk.position, aheadSpan));
}

// And again just before its next read. One file proves it for every file
// on the same storage.
void countAheadBeforeRead(FileState &f)
{
    ReadAhead &a = f.inFlight.ahead;
    if (a.proven)
        return;
    for (const FileState &other : openFiles) {
        if (&other != &f && other.used && other.inFlight.ahead.proven && sameStorage(other, f)) {
            a.proven = true;
            return;
        }
    }
    if (a.counted >= 0)
        noteBeforeRead(a, systemPagesInMemory(f.file, a.from, aheadSpan));
}

// Takes note of a read of the file held `held` ns by the storage (a first
// block, or a refill): whether refills wait, then whether asking pays.
void noteHeld(FileState &f, ULONGLONG held, bool isRefill)
{
    if (!storage.seen)
        noteRead(storage, f.inFlight.waits, held);
    else if (isRefill && noteRefill(payoff, held) && payoff.phase == Payoff::stopped)
        systemEndReadsInFlight();
}

// Reads as `read` does, timing the read while it may still tell whether
// the storage makes reads wait, or whether asking pays.
template <typename Read>
APIRET timedRead(FileState &f, unsigned char *buffer, ULONG length, ULONG *got, bool isRefill, Read read)
{
    const bool timed = payoff.phase != Payoff::stopped;
    if (timed && !queueDelayRead) {
        queueDelay = systemQueueDelay();
        queueDelayRead = true;
    }
    const ULONGLONG start = timed ? nowNs() : 0;
    const APIRET rc = read(f.file, buffer, length, got);
    if (timed) {
        const ULONGLONG took = nowNs() - start;
        noteHeld(f, queueDelayMatters(took) ? heldByStorage(took, queueDelay, systemQueueDelay()) : took, isRefill);
    }
    return rc;
}

// Whether asking pays is tried once refills are seen to wait and a file's
// storage is seen to read ahead on its own, where any file can have reads
// in flight at all.
void startTrialWhenProven(const FileState &f)
{
    if (!storage.seen || !f.inFlight.ahead.proven || payoff.phase != Payoff::waiting)
        return;
    bool any = false;
    for (FileState &each : openFiles) {
        if (each.used && !each.inFlight.off && !systemMayKeepInFlight(each))
            each.inFlight.off = true;
        any = any || (each.used && !each.inFlight.off);
    }
    if (any)
        startTrial(payoff);
    else
        giveUp(payoff);
}

// Keeps reads in flight ahead of the file's position while asking is on
// trial or pays, for a file whose storage reads ahead on its own, once its
// first block is read, never into a hole.
void keepReadsInFlight(FileState &f)
{
    InFlightState &r = f.inFlight;
    if (!f.used || !f.chunk.started || r.off || !asking(payoff) || !r.ahead.proven || f.holes.inHole)
        return;
    if (systemKeepInFlight(f, f.chunk.position, f.holes.regionEnd, depthOf(payoff)))
        return;
    r.off = true;
    for (const FileState &any : openFiles)
        if (any.used && !any.inFlight.off)
            return;
    giveUp(payoff);
}

// Fills the chunk with one system read from the file's position, no
// further than the data known to lie there. Every file's reads in flight
// are topped up first, so that the storage works on both while this one
// waits.
APIRET refill(FileState &f, ULONG *got)
{
    *got = 0;
    countAheadBeforeRead(f);
    startTrialWhenProven(f);
    for (FileState &any : openFiles)
        keepReadsInFlight(any);
    ChunkState &c = f.chunk;
    if (c.seekNeeded) {
        APIRET rc = systemSeek(f.file, c.position);
        if (rc != 0)
            return rc;
        c.seekNeeded = false;
    }
    ULONG length = chunkSize;
    if (f.holes.regionEnd != regionToEnd && f.holes.regionEnd - c.position < length)
        length = static_cast<ULONG>(f.holes.regionEnd - c.position);
    APIRET rc = timedRead(f, chunkOf(f), length, got, true, systemRead);
    c.position += *got;
    c.start = 0;
    c.end = *got;
    countAheadAfterRead(f);
    return rc;
}

// Reads through the file's chunk, serving holes as zeros. An error or the
// end of file met while refilling ends the request with the bytes
// delivered so far.
APIRET readThroughChunk(FileState &f, unsigned char *buffer, ULONG length, ULONG *got)
{
    ChunkState &c = f.chunk;
    const unsigned char *chunk = chunkOf(f);
    ULONG total = 0;
    while (total < length) {
        if (c.start == c.end) {
            askWhatLiesAhead(f);
            if (f.holes.inHole && c.position < f.holes.regionEnd) {
                ULONGLONG zeros = f.holes.regionEnd - c.position;
                ULONG take = zeros < length - total ? static_cast<ULONG>(zeros) : length - total;
                std::memset(buffer + total, 0, take);
                c.position += take;
                total += take;
                continue;
            }
            ULONG n = 0;
            APIRET rc = refill(f, &n);
            if (rc != 0) {
                *got = total;
                return rc;
            }
            if (n == 0)
                break;
        }
        ULONG take = c.end - c.start;
        if (take > length - total)
            take = length - total;
        std::memcpy(buffer + total, chunk + c.start, take);
        c.start += take;
        total += take;
    }
    *got = total;
    return 0;
}

} // namespace

void fileOpened(HFILE file)
{
    for (FileState &f : openFiles) {
        if (!f.used) {
            f = FileState{};
            f.used = true;
            f.file = file;
            return;
        }
    }
}

void fileClosed(HFILE file)
{
    FileState *f = openFileOf(file);
    if (f == nullptr)
        return;
    if (f->inFlight.inHelper)
        systemEndReadsInFlight();
    *f = FileState{};
}

APIRET DosRead(HFILE file, void *buffer, ULONG length, ULONG *bytesRead)
{
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    FileState *f = openFileOf(file);
    if (f == nullptr)
        return readFully(file, bytes, length, bytesRead);
    if (!f->chunk.started) {
        f->chunk.started = true;
        APIRET rc = timedRead(*f, bytes, length, bytesRead, false, readFully);
        f->chunk.position = *bytesRead;
        countAheadAfterRead(*f);
        return rc;
    }
    return readThroughChunk(*f, bytes, length, bytesRead);
}
