// SPDX-License-Identifier: MIT
// The yardstick for fileeq's benchmark: the plainest fast comparison, two
// files read 256 KiB at a time (read(2); ReadFile on Windows) and compared
// with memcmp. Exit status 0 when identical, 1 when not, 2 on trouble. Not
// part of fileeq.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>

namespace {

const size_t chunk = 256 * 1024;
unsigned char buf1[chunk];
unsigned char buf2[chunk];

#ifdef _WIN32
typedef HANDLE File;

bool openRead(const char *name, File *file)
{
    *file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return *file != INVALID_HANDLE_VALUE;
}

// One read; -1 on error, 0 at the end.
long readSome(File file, unsigned char *buf, size_t length)
{
    DWORD n = 0;
    return ReadFile(file, buf, static_cast<DWORD>(length), &n, nullptr) ? static_cast<long>(n) : -1;
}
#else
typedef int File;

bool openRead(const char *name, File *file)
{
    *file = open(name, O_RDONLY | O_CLOEXEC);
    return *file >= 0;
}

long readSome(File file, unsigned char *buf, size_t length)
{
    return static_cast<long>(read(file, buf, length));
}
#endif

// Fills `buf` as far as the file allows; -1 on error.
long fill(File file, unsigned char *buf)
{
    size_t got = 0;
    while (got < chunk) {
        long n = readSome(file, buf + got, chunk - got);
        if (n == 0)
            break;
        if (n < 0)
            return -1;
        got += static_cast<size_t>(n);
    }
    return static_cast<long>(got);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fputs("usage: yardstick FILE1 FILE2\n", stderr);
        return 2;
    }
    File f1, f2;
    if (!openRead(argv[1], &f1) || !openRead(argv[2], &f2))
        return 2;
    for (;;) {
        long n1 = fill(f1, buf1);
        long n2 = fill(f2, buf2);
        if (n1 < 0 || n2 < 0)
            return 2;
        if (n1 != n2 || memcmp(buf1, buf2, static_cast<size_t>(n1)) != 0)
            return 1;
        if (n1 == 0)
            return 0;
    }
}
