// SPDX-License-Identifier: MIT
// Shared storage on Linux, from the extent maps that FS_IOC_FIEMAP gives.
// Two files hold the same bytes when, on one device, their maps are the same
// list of shared extents: the same logical offset, physical offset and
// length each. Only file systems whose maps report sharing faithfully are
// asked (filesystems.h); only extents that hold plain data on disk are accepted
// (compressed extents, for one, report the same start for every part of
// them). The maps are read twice: first as they stand, which turns away an
// ordinary pair without forcing its writeback, then after syncing each
// file's data, so that bytes changed in the page cache are mapped where
// they will lie. The files must not change while they are mapped.
#include "sharedstorage.h"

#include "filesystems.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

namespace {

// Mapping an extent (twice, for both looks) costs about as much as reading
// 10 KiB from the page cache: 20,000 extents of 4 KiB took 36 ms to map in
// both files, 28 ms to read. Up to one extent per 64 KiB on average,
// mapping costs at most a sixth of reading; past that the file is read.
const std::uint64_t bytesPerExtent = 64 * 1024;
const std::uint64_t extentAllowance = 64;

const std::uint32_t allowedFlags =
    FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_MERGED;

const unsigned batch = 64; // extents asked for per ioctl

struct Extent {
    std::uint64_t logical = 0, physical = 0, length = 0;
};

// One file's map, read a batch at a time, with neighbours that are
// contiguous both logically and physically merged.
class MapCursor {
public:
    MapCursor(int fd, bool sync, std::uint64_t limit) : fd_(fd), sync_(sync), limit_(limit) {}

    // The next merged extent; false at the end of the map or on a refusal
    // (then complete() is false).
    bool next(Extent &out)
    {
        Extent e;
        if (!pending_) {
            if (!raw(pending_extent_))
                return false;
            pending_ = true;
        }
        out = pending_extent_;
        pending_ = false;
        while (raw(e)) {
            if (e.logical == out.logical + out.length && e.physical == out.physical + out.length) {
                out.length += e.length;
                continue;
            }
            pending_extent_ = e;
            pending_ = true;
            break;
        }
        return !refused_;
    }

    bool complete() const { return last_ && !refused_; }
    std::uint64_t end() const { return end_; } // end of the last extent

private:
    // The next extent as the ioctl gave it, checked.
    bool raw(Extent &out)
    {
        if (refused_ || (index_ == count_ && !fetch()))
            return false;
        const fiemap_extent &fe = map()->fm_extents[index_++];
        if ((fe.fe_flags & ~allowedFlags) != 0 || !(fe.fe_flags & FIEMAP_EXTENT_SHARED) ||
            fe.fe_physical == 0 || fe.fe_length == 0 || fe.fe_logical < end_ ||
            fe.fe_logical + fe.fe_length < fe.fe_logical || ++seen_ > limit_)
            return refuse();
        out.logical = fe.fe_logical;
        out.physical = fe.fe_physical;
        out.length = fe.fe_length;
        end_ = fe.fe_logical + fe.fe_length;
        last_ = (fe.fe_flags & FIEMAP_EXTENT_LAST) != 0;
        return true;
    }

    // The next batch, from the end of the last extent. An empty reply
    // before the last extent, or an error, is a refusal.
    bool fetch()
    {
        if (last_)
            return false;
        struct fiemap *request = map();
        std::memset(reply_, 0, sizeof reply_);
        request->fm_start = end_;
        request->fm_length = FIEMAP_MAX_OFFSET - end_;
        request->fm_flags = sync_ ? FIEMAP_FLAG_SYNC : 0;
        request->fm_extent_count = batch;
        if (ioctl(fd_, FS_IOC_FIEMAP, request) != 0 || request->fm_mapped_extents == 0 ||
            request->fm_mapped_extents > batch)
            return refuse();
        index_ = 0;
        count_ = request->fm_mapped_extents;
        return true;
    }

    bool refuse()
    {
        refused_ = true;
        return false;
    }

    int fd_;
    bool sync_;
    std::uint64_t limit_;
    struct fiemap *map() { return reinterpret_cast<struct fiemap *>(reply_); }
    alignas(struct fiemap) unsigned char reply_[sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)];
    unsigned index_ = 0, count_ = 0;
    std::uint64_t end_ = 0, seen_ = 0;
    bool last_ = false, refused_ = false, pending_ = false;
    Extent pending_extent_;
};

bool sameMaps(int fd1, int fd2, bool sync, std::uint64_t size)
{
    const std::uint64_t limit = extentAllowance + size / bytesPerExtent;
    MapCursor m1(fd1, sync, limit), m2(fd2, sync, limit);
    Extent e1, e2;
    for (;;) {
        const bool more1 = m1.next(e1), more2 = m2.next(e2);
        if (!more1 || !more2)
            return !more1 && !more2 && m1.complete() && m2.complete() && m1.end() >= size &&
                   m2.end() >= size;
        if (e1.logical != e2.logical || e1.physical != e2.physical || e1.length != e2.length)
            return false;
    }
}

bool reportsSharing(int fd1, int fd2)
{
    if (!fileSystemProves(fd1, Proof::sharedStorage) || !fileSystemProves(fd2, Proof::sharedStorage))
        return false;
    // XFS realtime files live on another device, which the map does not name.
    for (const int fd : {fd1, fd2}) {
        struct statfs fs;
        if (fstatfs(fd, &fs) != 0)
            return false;
        struct fsxattr attr;
        if (fs.f_type == static_cast<decltype(fs.f_type)>(XFS_SUPER_MAGIC) &&
            (ioctl(fd, FS_IOC_FSGETXATTR, &attr) != 0 || (attr.fsx_xflags & FS_XFLAG_REALTIME)))
            return false;
    }
    return true;
}

bool unchanged(int fd, const struct stat &before)
{
    struct stat now;
    return fstat(fd, &now) == 0 && now.st_size == before.st_size &&
           now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

} // namespace

bool shareAllStorage(int fd1, int fd2, const struct stat &st1, const struct stat &st2)
{
    if (st1.st_dev != st2.st_dev || !S_ISREG(st1.st_mode) || !S_ISREG(st2.st_mode) ||
        st1.st_size != st2.st_size || st1.st_size <= 0 || !reportsSharing(fd1, fd2))
        return false;
    const std::uint64_t size = static_cast<std::uint64_t>(st1.st_size);
    return sameMaps(fd1, fd2, false, size) && sameMaps(fd1, fd2, true, size) &&
           unchanged(fd1, st1) && unchanged(fd2, st2);
}
