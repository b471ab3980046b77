// SPDX-License-Identifier: MIT
// Two files that share all their storage hold the same bytes: a copy made by
// reflink (cp on btrfs and XFS) is identical to its original without a read.
#ifndef FILEEQ_SHAREDSTORAGE_H
#define FILEEQ_SHAREDSTORAGE_H

#include <sys/stat.h>

// True only on the file system's positive proof that the two open files,
// whose fstat records are given, have the same bytes because every byte of
// each lies in the same shared storage at the same offset. Anything unusual
// or unknown is false: the files are then read.
bool shareAllStorage(int fd1, int fd2, const struct stat &st1, const struct stat &st2);

#endif
