// SPDX-License-Identifier: MIT
// Which file systems fileeq believes when it answers without reading. Each
// answer rests on a proof that only some file systems give truly; stacked
// and FUSE file systems (overlayfs, bindfs, fuse-overlayfs) and network
// file systems pass on, or make up, answers of file systems beneath them,
// so they, and every file system not named here, are read.
//
//   Linux (by fstatfs)     identity  holes  shared storage
//   ext2, ext3, ext4          yes     yes       no
//   XFS                       yes     yes       yes
//   btrfs                     yes     yes       yes
//   tmpfs                     yes     yes       no
//   Windows (by volume)
//   NTFS, ReFS                yes     no        no
#ifndef FILEEQ_FILESYSTEMS_H
#define FILEEQ_FILESYSTEMS_H

#include "doscalls.h"

enum class Proof {
    identity,      // one file number names one file on its device (volume)
    holes,         // SEEK_HOLE and SEEK_DATA say truly where data lies
    sharedStorage, // the extent map says truly which extents are shared
};

// True only when the file system that holds the open file is known to give
// `proof` truly. Anything it cannot tell is false.
bool fileSystemProves(HFILE file, Proof proof);

#endif
