// SPDX-License-Identifier: MIT
// The file systems believed on Linux, told apart by the type that fstatfs
// reports for the open file. A stacked file system reports its own type
// (overlayfs, FUSE), never the type of the layer that answers beneath it.
// Other POSIX systems believe none: every answer there is read.
#include "filesystems.h"

#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace {

#ifdef __linux__
struct Believed {
    unsigned long type;
    bool identity, holes, sharedStorage;
};

// identity: inode numbers are unique among the live files of one device
// (btrfs: of one subvolume, which has a device number of its own).
// holes: SEEK_HOLE and SEEK_DATA come from the file system's own block map.
// shared storage: FIEMAP flags shared extents; ext4 and tmpfs never share.
const Believed believed[] = {
    {EXT4_SUPER_MAGIC, true, true, false}, // also ext2 and ext3
    {XFS_SUPER_MAGIC, true, true, true},
    {BTRFS_SUPER_MAGIC, true, true, true},
    {TMPFS_MAGIC, true, true, false},
};
#endif

} // namespace

bool fileSystemProves(HFILE file, Proof proof)
{
#ifdef __linux__
    struct statfs fs;
    if (fstatfs(file, &fs) != 0)
        return false;
    for (const Believed &b : believed) {
        if (static_cast<unsigned long>(fs.f_type) != b.type)
            continue;
        switch (proof) {
        case Proof::identity:
            return b.identity;
        case Proof::holes:
            return b.holes;
        case Proof::sharedStorage:
            return b.sharedStorage;
        }
    }
#else
    (void)file;
    (void)proof;
#endif
    return false;
}
