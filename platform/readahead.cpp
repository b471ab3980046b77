// SPDX-License-Identifier: MIT
// DosRead over each system's systemRead, with the read-ahead described in
// readahead.h. Partial reads are completed here, for every system.
#include "readahead.h"

#include <cstring>

namespace {

const int streamCount = 2; // files with read-ahead open at once; more read plainly

struct Stream {
    bool used = false;
    HFILE file = 0;
    bool started = false; // the first request has been served
    ULONG start = 0;      // unread bytes are chunk[start, end)
    ULONG end = 0;
};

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

// The same through the stream's chunk buffer. An error or the end of file
// met while refilling ends the request with the bytes delivered so far.
APIRET readAhead(Stream &s, unsigned char *buffer, ULONG length, ULONG *got)
{
    unsigned char *chunk = chunks[&s - streams];
    ULONG total = 0;
    while (total < length) {
        if (s.start == s.end) {
            ULONG n = 0;
            APIRET rc = systemRead(s.file, chunk, readAheadChunk, &n);
            if (rc != 0) {
                *got = total;
                return rc;
            }
            if (n == 0)
                break;
            s.start = 0;
            s.end = n;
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
        return readFully(file, bytes, length, bytesRead);
    }
    return readAhead(*s, bytes, length, bytesRead);
}
