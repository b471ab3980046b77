// SPDX-License-Identifier: MIT
// The yardstick for fileeq's benchmark on Windows: two files read 256 KiB at
// a time with ReadFile and compared with memcmp. Exit status 0 when
// identical, 1 when not, 2 on trouble. Not part of fileeq.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

const DWORD chunk = 256 * 1024;
unsigned char buf1[chunk];
unsigned char buf2[chunk];

// Fills `buf` as far as the file allows; -1 on error.
long fill(HANDLE h, unsigned char *buf)
{
    DWORD got = 0;
    while (got < chunk) {
        DWORD n = 0;
        if (!ReadFile(h, buf + got, chunk - got, &n, nullptr))
            return -1;
        if (n == 0)
            break;
        got += n;
    }
    return static_cast<long>(got);
}

HANDLE openRead(const char *name)
{
    return CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fputs("usage: yardstick FILE1 FILE2\n", stderr);
        return 2;
    }
    HANDLE h1 = openRead(argv[1]);
    HANDLE h2 = openRead(argv[2]);
    if (h1 == INVALID_HANDLE_VALUE || h2 == INVALID_HANDLE_VALUE)
        return 2;
    for (;;) {
        long n1 = fill(h1, buf1);
        long n2 = fill(h2, buf2);
        if (n1 < 0 || n2 < 0)
            return 2;
        if (n1 != n2 || memcmp(buf1, buf2, static_cast<size_t>(n1)) != 0)
            return 1;
        if (n1 == 0)
            return 0;
    }
}
