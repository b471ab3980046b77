// SPDX-License-Identifier: MIT
// fileeq: tells whether two files are identical. The exit status says how
// they differ or why it could not tell:
//   0 identical, 1 usage, 2 cannot open, 3 read error, 4 sizes differ,
//   5 short read, 6 contents differ.
#include <cstdio>
#include <cstring>

#include "doscalls.h"

// Page-aligned, like the file layer's chunks: copies between
// buffers at the same offset within a page run at full speed.
alignas(4096) static unsigned char buf1[16384];
alignas(4096) static unsigned char buf2[16384];

static const char msgUsage[] = "Two input file names must be specified";
static const char msgOpenFailed[] =
    "At least one of the specified files could not be opened";
static const char msgOpenError[] = "Error %lu opening %s\n";
static const char msgReadError[] = "DosRead() returned %ld at offset %llu on %s\n";
static const char msgShortRead[] = "Short read %ld bytes at offset %llu on %s\n";
static const char msgSizes[] = "Files are of different size:\n"
                               "%s is of length %llu\n"
                               "%s is of length %llu\n";

int main(int argc, char *argv[])
{
    HFILE h1, h2;
    APIRET rc1, rc2;
    ULONG action;
    FILESTATUS3 fileInfo;
    ULONGLONG s1, s2; // s1: bytes still to compare; s2 - s1: current offset
    ULONG r1, r2;
    ULONG expected;
    ULONG same = 0;
    int result = 0;

    if (argc < 3) {
        puts(msgUsage);
        return 1;
    }

    const ULONG openFlags = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
    const ULONG openMode =
        OPEN_FLAGS_SEQUENTIAL | OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY;
    rc1 = DosOpen(argv[1], &h1, &action, 0, FILE_NORMAL, openFlags, openMode,
                  nullptr);
    rc2 = DosOpen(argv[2], &h2, &action, 0, FILE_NORMAL, openFlags, openMode,
                  nullptr);
    if (rc1 != 0 || rc2 != 0) {
        puts(msgOpenFailed);
        if (rc1 != 0)
            printf(msgOpenError, (unsigned long)rc1, argv[1]);
        else
            DosClose(h1);
        if (rc2 != 0)
            printf(msgOpenError, (unsigned long)rc2, argv[2]);
        else
            DosClose(h2);
        return 2;
    }

    // A file whose size cannot be known cannot be compared: it is reported
    // as one that could not be opened, never compared as size 0.
    rc1 = DosQueryFileInfo(h1, FIL_STANDARD, &fileInfo, sizeof fileInfo);
    s1 = fileInfo.cbFile;
    rc2 = DosQueryFileInfo(h2, FIL_STANDARD, &fileInfo, sizeof fileInfo);
    s2 = fileInfo.cbFile;
    if (rc1 != 0 || rc2 != 0) {
        puts(msgOpenFailed);
        if (rc1 != 0)
            printf(msgOpenError, (unsigned long)rc1, argv[1]);
        if (rc2 != 0)
            printf(msgOpenError, (unsigned long)rc2, argv[2]);
        result = 2;
    } else if (s1 != s2) {
        printf(msgSizes, argv[1], (unsigned long long)s1, argv[2],
               (unsigned long long)s2);
        result = 4;
    } else if (DosQuerySameData(h1, h2, &same) == 0 && same) {
        // Two names of one file, or two files that share all their
        // storage: identical, without reading them.
        result = 0;
    } else {
        do {
            // A block is accepted only when each read delivered exactly
            // what remains of it: a full buffer, or the tail of the file.
            expected = s1 < sizeof buf1 ? (ULONG)s1 : (ULONG)sizeof buf1;

            rc1 = DosRead(h1, buf1, sizeof buf1, &r1);
            if (rc1 != 0) {
                printf(msgReadError, (long)(int)rc1,
                       (unsigned long long)(s2 - s1), argv[1]);
                result = 3;
                break;
            }
            rc2 = DosRead(h2, buf2, sizeof buf2, &r2);
            if (rc2 != 0) {
                printf(msgReadError, (long)(int)rc2,
                       (unsigned long long)(s2 - s1), argv[2]);
                result = 3;
                break;
            }
            if (r1 != expected) {
                printf(msgShortRead, (long)(int)r1,
                       (unsigned long long)(s2 - s1), argv[1]);
                result = 5;
            }
            if (r2 != expected) {
                printf(msgShortRead, (long)(int)r2,
                       (unsigned long long)(s2 - s1), argv[2]);
                result = 5;
            }
            if (result != 0)
                break;

            s1 -= r1;
            if (memcmp(buf1, buf2, r1) != 0) {
                result = 6;
                break;
            }
        } while (s1 != 0);
    }

    DosClose(h1);
    DosClose(h2);
    return result;
}
