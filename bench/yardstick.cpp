// SPDX-License-Identifier: MIT
// The yardstick for fileeq's benchmark: the plainest fast comparison, two
// files read 256 KiB at a time and compared with memcmp. Exit status 0 when
// identical, 1 when not, 2 on trouble. Not part of fileeq.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const size_t chunk = 256 * 1024;
unsigned char buf1[chunk];
unsigned char buf2[chunk];

// Fills `buf` as far as the file allows; -1 on error.
ssize_t fill(int fd, unsigned char *buf)
{
    size_t got = 0;
    while (got < chunk) {
        ssize_t n = read(fd, buf + got, chunk - got);
        if (n == 0)
            break;
        if (n < 0)
            return -1;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fputs("usage: yardstick FILE1 FILE2\n", stderr);
        return 2;
    }
    int fd1 = open(argv[1], O_RDONLY | O_CLOEXEC);
    int fd2 = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd1 < 0 || fd2 < 0)
        return 2;
    for (;;) {
        ssize_t n1 = fill(fd1, buf1);
        ssize_t n2 = fill(fd2, buf2);
        if (n1 < 0 || n2 < 0)
            return 2;
        if (n1 != n2 || memcmp(buf1, buf2, static_cast<size_t>(n1)) != 0)
            return 1;
        if (n1 == 0)
            return 0;
    }
}
