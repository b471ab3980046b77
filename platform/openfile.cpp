// SPDX-License-Identifier: MIT
// DosRead over each system's systemRead, through each open file's chunk,
// serving its holes and keeping its reads in flight (openfile.h). Partial
// reads are completed here, for every system.
#include "openfile.h"

#include <chrono>
#include <cstring>

FileState openFiles[openFileSlots];

namespace {

// What the reads of both files have shown, and the thread's run-queue
// delay when last read.
StorageWaits storage;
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

// Reads as `read` does, timing the read while it may still tell that the
// storage makes reads wait.
template <typename Read>
APIRET timedRead(FileState &f, unsigned char *buffer, ULONG length, ULONG *got, Read read)
{
    const bool timed = !storage.seen && !f.inFlight.off;
    if (timed && !queueDelayRead) {
        queueDelay = systemQueueDelay();
        queueDelayRead = true;
    }
    const ULONGLONG start = timed ? nowNs() : 0;
    const APIRET rc = read(f.file, buffer, length, got);
    if (timed) {
        const ULONGLONG took = nowNs() - start;
        noteRead(storage, f.inFlight.waits,
                 queueDelayMatters(took) ? heldByStorage(took, queueDelay, systemQueueDelay()) : took);
    }
    return rc;
}

// Keeps reads in flight ahead of the file's position, the stretches the
// policy names, once its first block is read: where a stretch is not in
// memory, the system is asked to read it. A hole answer holds for a chunk
// at most, less than a stretch, so the data known to lie ahead bounds them.
// (The system clamps a stretch to the end of the file.)
void keepReadsInFlight(FileState &f)
{
    InFlightState &r = f.inFlight;
    if (!f.used || !f.chunk.started || r.off || !storage.seen || f.holes.inHole)
        return;
    const ULONGLONG limit = inFlightLimit(f.chunk.position, f.holes.regionEnd);
    for (Stretch next; (next = nextStretch(r.askedTo, f.chunk.position, limit)).end != 0;) {
        if (!systemKeepInFlight(f, next.from, next.end - next.from)) {
            r.off = true;
            return;
        }
    }
}

// Fills the chunk with one system read from the file's position, no
// further than the data known to lie there. Every file's reads in flight
// are topped up first, so that the storage works on both while this one
// waits.
APIRET refill(FileState &f, ULONG *got)
{
    *got = 0;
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
    APIRET rc = timedRead(f, chunkOf(f), length, got, systemRead);
    c.position += *got;
    c.start = 0;
    c.end = *got;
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
    if (FileState *f = openFileOf(file))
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
        APIRET rc = timedRead(*f, bytes, length, bytesRead, readFully);
        f->chunk.position = *bytesRead;
        f->inFlight.askedTo = *bytesRead;
        return rc;
    }
    return readThroughChunk(*f, bytes, length, bytesRead);
}
