// SPDX-License-Identifier: MIT
// DosRead over each system's systemRead, with the read-ahead and the holes
// described in readahead.h. Partial reads are completed here, for every
// system.
#include "readahead.h"
#include "readsinflight_policy.h"

#include <chrono>
#include <cstring>

namespace {

const int streamCount = 2; // files with read-ahead open at once; more read plainly

struct Stream {
    bool used = false;
    HFILE file = 0;
    bool started = false;      // the first request has been served
    ULONG start = 0;           // unread bytes are chunk[start, end)
    ULONG end = 0;
    ULONGLONG position = 0;    // file offset just past what was read or served
    bool plain = false;        // no hole information: read, never ask again
    bool inHole = false;       // [position, regionEnd) is a hole
    ULONGLONG regionEnd = 0;   // where the current answer stops holding
    bool seekNeeded = false;   // a question moved the system's position
    ULONGLONG inFlightTo = 0;  // reading was asked for (or found done) up to here
    bool noDepth = false;      // no reads are kept in flight for this file
    FileWaits waits;           // what its timed reads have shown
};

// What the reads of both files have shown, and the thread's run-queue
// delay when last read.
StorageWaits storage;
ULONGLONG queueDelay = 0;
bool queueDelayRead = false;

Stream streams[streamCount];
alignas(4096) unsigned char chunks[streamCount][readAheadChunk];

Stream *streamOf(HFILE file)
{
    for (Stream &s : streams)
        if (s.used && s.file == file)
            return &s;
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

// Asks what lies at the stream's position once the last answer is used up.
// A data answer holds until its end; a hole answer for one chunk at most.
void askWhatLiesAhead(Stream &s)
{
    if (s.plain || s.position < s.regionEnd)
        return;
    ULONGLONG end = 0;
    Region region = systemRegion(s.file, s.position, &end);
    s.seekNeeded = true;
    if (region != Region::unknown && end > s.position) {
        s.inHole = region == Region::hole;
        s.regionEnd = s.inHole && end - s.position > readAheadChunk ? s.position + readAheadChunk : end;
        return;
    }
    s.plain = true;
    s.inHole = false;
    s.regionEnd = regionToEnd;
}

ULONGLONG nowNs()
{
    using namespace std::chrono;
    return static_cast<ULONGLONG>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// Reads as `read` does, timing the read while it may still tell that the
// storage makes reads wait.
template <typename Read>
APIRET timedRead(Stream &s, unsigned char *buffer, ULONG length, ULONG *got, Read read)
{
    const bool timed = !storage.seen && !s.noDepth;
    if (timed && !queueDelayRead) {
        queueDelay = systemQueueDelay();
        queueDelayRead = true;
    }
    const ULONGLONG start = timed ? nowNs() : 0;
    const APIRET rc = read(s.file, buffer, length, got);
    if (timed) {
        const ULONGLONG took = nowNs() - start;
        noteRead(storage, s.waits, queueDelayMatters(took) ? heldByStorage(took, queueDelay, systemQueueDelay()) : took);
    }
    return rc;
}

// Keeps reads in flight ahead of the stream's position, the stretches the
// policy names (readsinflight_policy.h), once its first block is read:
// where a stretch is not in memory, the system is asked to read it. A hole
// answer holds for a chunk at most, less than a stretch, so the data known
// to lie ahead bounds them. (The system clamps a stretch to the end of the
// file.)
void keepReadsInFlight(Stream &s)
{
    if (!s.used || !s.started || s.noDepth || !storage.seen || s.inHole)
        return;
    const ULONGLONG limit = inFlightLimit(s.position, s.regionEnd);
    for (Stretch next; (next = nextStretch(s.inFlightTo, s.position, limit)).end != 0;) {
        if (!systemReadAhead(s.file, next.from, next.end - next.from)) {
            s.noDepth = true;
            return;
        }
    }
}

// Fills the chunk buffer with one system read from the stream's position,
// no further than the data known to lie there. Every file's reads in flight
// are topped up first, so that the storage works on both while this one
// waits.
APIRET refill(Stream &s, ULONG *got)
{
    *got = 0;
    for (Stream &any : streams)
        keepReadsInFlight(any);
    if (s.seekNeeded) {
        APIRET rc = systemSeek(s.file, s.position);
        if (rc != 0)
            return rc;
        s.seekNeeded = false;
    }
    ULONG length = readAheadChunk;
    if (s.regionEnd != regionToEnd && s.regionEnd - s.position < length)
        length = static_cast<ULONG>(s.regionEnd - s.position);
    APIRET rc = timedRead(s, chunks[&s - streams], length, got, systemRead);
    s.position += *got;
    s.start = 0;
    s.end = *got;
    return rc;
}

// The same through the stream's chunk buffer, serving holes as zeros. An
// error or the end of file met while refilling ends the request with the
// bytes delivered so far.
APIRET readAhead(Stream &s, unsigned char *buffer, ULONG length, ULONG *got)
{
    const unsigned char *chunk = chunks[&s - streams];
    ULONG total = 0;
    while (total < length) {
        if (s.start == s.end) {
            askWhatLiesAhead(s);
            if (s.inHole && s.position < s.regionEnd) {
                ULONGLONG zeros = s.regionEnd - s.position;
                ULONG take = zeros < length - total ? static_cast<ULONG>(zeros) : length - total;
                std::memset(buffer + total, 0, take);
                s.position += take;
                total += take;
                continue;
            }
            ULONG n = 0;
            APIRET rc = refill(s, &n);
            if (rc != 0) {
                *got = total;
                return rc;
            }
            if (n == 0)
                break;
        }
        ULONG take = s.end - s.start;
        if (take > length - total)
            take = length - total;
        std::memcpy(buffer + total, chunk + s.start, take);
        s.start += take;
        total += take;
    }
    *got = total;
    return 0;
}

} // namespace

void attachStream(HFILE file)
{
    for (Stream &s : streams) {
        if (!s.used) {
            s = Stream{};
            s.used = true;
            s.file = file;
            return;
        }
    }
}

void detachStream(HFILE file)
{
    if (Stream *s = streamOf(file))
        *s = Stream{};
}

APIRET DosRead(HFILE file, void *buffer, ULONG length, ULONG *bytesRead)
{
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    Stream *s = streamOf(file);
    if (s == nullptr)
        return readFully(file, bytes, length, bytesRead);
    if (!s->started) {
        s->started = true;
        APIRET rc = timedRead(*s, bytes, length, bytesRead, readFully);
        s->position = *bytesRead;
        s->inFlightTo = *bytesRead;
        return rc;
    }
    return readAhead(*s, bytes, length, bytesRead);
}
