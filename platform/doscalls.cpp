// SPDX-License-Identifier: MIT
// The Dos calls for every system (filelayer.h says the words): each open
// file's record, its chunk and its holes, over the system's primitives;
// partial reads are completed here. Reads in flight are told of each read
// and each close (readsinflight.h).
#include "doscalls.h"
#include "filelayer.h"
#include "readsinflight.h"

#include <cstring>

namespace {

const ULONG supportedOpenFlags = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
const ULONG supportedOpenMode = OPEN_FLAGS_SEQUENTIAL | OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY;

struct Chunk {
    bool started = false;    // the first block has been served
    ULONG start = 0;         // unread bytes are the chunk's [start, end)
    ULONG end = 0;
    ULONGLONG position = 0;  // file offset just past what was read or served
    bool seekNeeded = false; // a question about holes moved the system's position
};

struct Holes {
    bool plain = false;      // no hole information: read, never ask again
    bool inHole = false;     // [position, regionEnd) is a hole
    ULONGLONG regionEnd = 0; // where the current answer stops holding
};

struct OpenFile {
    bool used = false;
    HFILE file = 0;
    ULONGLONG size = regionToEnd; // as DosQueryFileInfo told it; regionToEnd: not asked
    Chunk chunk;
    Holes holes;
    ReadAhead readAhead;
};

OpenFile openFiles[openFileSlots];
alignas(4096) unsigned char chunks[openFileSlots][chunkSize];

int slotOf(HFILE file)
{
    for (int slot = 0; slot < openFileSlots; ++slot)
        if (openFiles[slot].used && openFiles[slot].file == file)
            return slot;
    return -1;
}

// The file as reads in flight see it; `got` is what the read delivered.
Reading reading(const OpenFile &f, ULONG got)
{
    return Reading{f.file, f.chunk.position, got, f.size, f.holes.plain ? regionToEnd : f.holes.regionEnd,
                   f.holes.inHole};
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
void askWhatLiesAhead(OpenFile &f)
{
    Holes &h = f.holes;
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

// One read of the file in `slot` from its position, told to reads in
// flight just before and just after: its first block (`refill` false,
// read fully) or a refill of its chunk (one system read).
APIRET toldRead(int slot, bool refill, unsigned char *buffer, ULONG length, ULONG *got)
{
    OpenFile &f = openFiles[slot];
    readsInFlight.beforeRead(slot, f.readAhead, reading(f, 0), refill);
    const APIRET rc = refill ? systemRead(f.file, buffer, length, got) : readFully(f.file, buffer, length, got);
    f.chunk.position += *got;
    readsInFlight.afterRead(slot, f.readAhead, reading(f, *got), refill);
    return rc;
}

// The first block of the file, straight into the caller's buffer.
APIRET readFirstBlock(int slot, unsigned char *buffer, ULONG length, ULONG *got)
{
    openFiles[slot].chunk.started = true;
    return toldRead(slot, false, buffer, length, got);
}

// Fills the chunk with one system read from the file's position, no
// further than the data known to lie there.
APIRET refill(int slot, ULONG *got)
{
    OpenFile &f = openFiles[slot];
    Chunk &c = f.chunk;
    *got = 0;
    if (c.seekNeeded) {
        APIRET rc = systemSeek(f.file, c.position);
        if (rc != 0)
            return rc;
        c.seekNeeded = false;
    }
    ULONG length = chunkSize;
    if (f.holes.regionEnd != regionToEnd && f.holes.regionEnd - c.position < length)
        length = static_cast<ULONG>(f.holes.regionEnd - c.position);
    const APIRET rc = toldRead(slot, true, chunks[slot], length, got);
    c.start = 0;
    c.end = *got;
    return rc;
}

// Reads through the file's chunk, serving holes as zeros. An error or the
// end of file met while refilling ends the request with the bytes
// delivered so far.
APIRET readThroughChunk(int slot, unsigned char *buffer, ULONG length, ULONG *got)
{
    OpenFile &f = openFiles[slot];
    Chunk &c = f.chunk;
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
            APIRET rc = refill(slot, &n);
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
        std::memcpy(buffer + total, chunks[slot] + c.start, take);
        c.start += take;
        total += take;
    }
    *got = total;
    return 0;
}

} // namespace

APIRET DosOpen(const char *fileName, HFILE *file, ULONG *action, ULONG /*initialSize*/, ULONG /*attribute*/,
               ULONG openFlags, ULONG openMode, void * /*extendedAttributes*/)
{
    *file = 0;
    *action = 0;
    if (openFlags != supportedOpenFlags || (openMode & ~supportedOpenMode) != 0)
        return systemInvalidArgument;
    HFILE opened = 0;
    const APIRET rc =
        systemOpen(fileName, (openMode & OPEN_SHARE_DENYWRITE) != 0, (openMode & OPEN_FLAGS_SEQUENTIAL) != 0, &opened);
    if (rc != 0)
        return rc;
    for (OpenFile &f : openFiles) {
        if (!f.used) {
            f = OpenFile{};
            f.used = true;
            f.file = opened;
            break;
        }
    }
    *file = opened;
    *action = FILE_EXISTED;
    return 0;
}

APIRET DosQueryFileInfo(HFILE file, ULONG infoLevel, void *info, ULONG infoLength)
{
    if (infoLevel != FIL_STANDARD || infoLength < sizeof(FILESTATUS3))
        return systemInvalidArgument;
    FILESTATUS3 *status = static_cast<FILESTATUS3 *>(info);
    status->cbFile = 0;
    const APIRET rc = systemSize(file, &status->cbFile);
    const int slot = slotOf(file);
    if (rc == 0 && slot >= 0)
        openFiles[slot].size = status->cbFile;
    return rc;
}

APIRET DosRead(HFILE file, void *buffer, ULONG length, ULONG *bytesRead)
{
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    const int slot = slotOf(file);
    if (slot < 0)
        return readFully(file, bytes, length, bytesRead);
    if (!openFiles[slot].chunk.started)
        return readFirstBlock(slot, bytes, length, bytesRead);
    return readThroughChunk(slot, bytes, length, bytesRead);
}

APIRET DosQuerySameData(HFILE file1, HFILE file2, ULONG *same)
{
    *same = 0;
    return systemSameData(file1, file2, same);
}

APIRET DosClose(HFILE file)
{
    const int slot = slotOf(file);
    if (slot >= 0) {
        readsInFlight.closing(slot, openFiles[slot].readAhead);
        openFiles[slot] = OpenFile{};
    }
    return systemClose(file);
}
