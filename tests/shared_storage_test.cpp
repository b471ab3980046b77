// SPDX-License-Identifier: MIT
// Answers found without reading, on real file systems that the tests make
// and mount (as root; elsewhere the cases skip): a reflinked copy on btrfs
// and XFS, and a hard link on ext4, XFS, btrfs and tmpfs, are identical
// without a read, and every trap in which two files look shared or look
// like one file but may differ is read: stacked and FUSE file systems that
// give two files one identity among them. Every verdict is checked against
// cmp -s.
#include "trace_posix.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fileeq_test;

namespace {

// A mounted file system, unmounted (and its loop device detached) when it
// goes, also when a test fails.
class Mount {
public:
    ~Mount()
    {
        if (!at_.empty())
            sh("umount " + quote(at_) + " 2>/dev/null || umount -l " + quote(at_));
        if (!device_.empty())
            sh("losetup -d " + device_);
    }

    // Mounts `source` (an image, through a loop device, when `loop`) at
    // `at`; returns "" or why it could not.
    std::string mount(const std::string &source, const std::string &type, const std::string &at,
                      const std::string &options, bool loop = true)
    {
        sh("mkdir -p " + quote(at));
        std::string from = source;
        if (loop) {
            RunResult r = sh("losetup --find --show " + quote(source));
            if (r.status != 0 || r.out.empty())
                return "no loop device: losetup is not permitted here";
            device_ = r.out.substr(0, r.out.find('\n'));
            from = device_;
        }
        RunResult r = sh("mount -t " + type + (options.empty() ? "" : " -o " + options) + " " +
                         quote(from) + " " + quote(at) + " 2>&1");
        if (r.status != 0)
            return "cannot mount " + type + ": " + r.out;
        at_ = at;
        return "";
    }

    // Mounts at `at` with a command of its own (a FUSE daemon): "" or why not.
    std::string mountWith(const std::string &command, const std::string &at)
    {
        sh("mkdir -p " + quote(at));
        RunResult r = sh(command + " 2>&1");
        if (r.status != 0)
            return "cannot mount: " + command + ": " + r.out;
        at_ = at;
        return "";
    }

    void unmount()
    {
        if (!at_.empty())
            sh("umount " + quote(at_));
        if (!device_.empty())
            sh("losetup -d " + device_);
        at_.clear();
        device_.clear();
    }

private:
    std::string device_, at_;
};

// One case's place: a temporary directory, file system images in it, and
// what is mounted, in the order it was mounted.
struct Scratch {
    TempDir dir;
    std::vector<std::unique_ptr<Mount>> mounts;

    ~Scratch()
    {
        while (!mounts.empty())
            mounts.pop_back(); // the last mounted goes first
    }

    // A fresh 512 MiB file system image of `type`: "" or why not.
    std::string makeImage(const std::string &image, const std::string &type)
    {
        if (sh("command -v mkfs." + type).status != 0)
            return "mkfs." + type + " is not installed";
        const std::string force = type == "ext4" ? " -F" : " -f";
        RunResult r = sh("truncate -s 512M " + quote(image) + " && mkfs." + type + " -q" + force + " " +
                         quote(image) + " 2>&1");
        return r.status == 0 ? "" : "mkfs." + type + " failed: " + r.out;
    }

    std::string mount(const std::string &source, const std::string &type, const std::string &at,
                      const std::string &options, bool loop = true)
    {
        mounts.push_back(std::make_unique<Mount>());
        return mounts.back()->mount(source, type, at, options, loop);
    }

    std::string mountWith(const std::string &command, const std::string &at)
    {
        mounts.push_back(std::make_unique<Mount>());
        return mounts.back()->mountWith(command, at);
    }
};

// Makes the files of one case; returns "" or why the case cannot run, and
// the names to compare.
struct Pair {
    std::string skip, a, b;
};

struct SharedCase {
    std::string name;
    std::function<Pair(Scratch &)> setup;
    int status;
    int reads;        // read(2) calls on the pair: 0 none, 1 some, -1 not checked
    const char *user; // run as this user, or as root
};

void PrintTo(const SharedCase &c, std::ostream *os)
{
    *os << c.name;
}

// A fresh file system of `type` with `options`, mounted at dir/m, on which
// `commands` run (with $m its mount point; they sync what must be written
// back); the pair is m/a and m/b.
std::function<Pair(Scratch &)> on(const std::string &type, const std::string &options,
                                  const std::string &commands)
{
    return [=](Scratch &s) {
        Pair p;
        const std::string m = s.dir / "m";
        if (type == "tmpfs") {
            p.skip = s.mount("tmpfs", "tmpfs", m, "size=64m", false);
        } else {
            p.skip = s.makeImage(s.dir / "image", type);
            if (p.skip.empty())
                p.skip = s.mount(s.dir / "image", type, m, options);
        }
        if (!p.skip.empty())
            return p;
        RunResult r = sh("m=" + quote(m) + "; " + commands);
        if (r.status != 0)
            p.skip = "setting up failed: " + r.err;
        p.a = m + "/a";
        p.b = m + "/b";
        return p;
    };
}

// Flips the first byte of `marker` in the file at `path`.
bool flipMarker(const std::string &path, const std::string &marker)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return false;
    void *map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return false;
    char *at = static_cast<char *>(::memmem(map, static_cast<std::size_t>(st.st_size), marker.data(), marker.size()));
    if (at != nullptr)
        *at = static_cast<char>(*at ^ 1);
    ::munmap(map, static_cast<std::size_t>(st.st_size));
    return at != nullptr;
}

// An XFS file system whose file a (with a reflinked copy, so that its
// extents are shared) is cloned: the image copied, the copy's data bytes
// changed underneath, and both mounted (the copy with nouuid). In the clone
// a is renamed b. Same extents, same size, different bytes, two devices.
Pair clonedXfs(Scratch &s)
{
    const std::string m1 = s.dir / "m1", m2 = s.dir / "m2", image = s.dir / "image";
    const std::string marker = "fileeq-marker-";
    Pair p;
    p.skip = s.makeImage(image, "xfs");
    if (p.skip.empty())
        p.skip = s.mount(image, "xfs", m1, "");
    if (!p.skip.empty())
        return p;
    std::string text;
    while (text.size() < (1u << 20))
        text += marker;
    writeFile(m1 + "/a", text);
    if (sh("cp --reflink=always " + quote(m1 + "/a") + " " + quote(m1 + "/a2") + " && sync").status != 0) {
        p.skip = "no reflink on this XFS";
        return p;
    }
    s.mounts.back()->unmount();
    if (sh("cp --sparse=always " + quote(image) + " " + quote(image + "2")).status != 0 ||
        !flipMarker(image + "2", marker)) {
        p.skip = "cannot change the cloned image";
        return p;
    }
    p.skip = s.mount(image, "xfs", m1, "");
    if (p.skip.empty())
        p.skip = s.mount(image + "2", "xfs", m2, "nouuid");
    if (p.skip.empty() && sh("mv " + quote(m2 + "/a") + " " + quote(m2 + "/b")).status != 0)
        p.skip = "cannot rename in the clone";
    p.a = m1 + "/a";
    p.b = m2 + "/b";
    return p;
}

// The two layers of the cloned XFS under one overlayfs (xino=on): one
// device number for both files, and FIEMAP passed through to the layers.
Pair overlayOfClones(Scratch &s)
{
    Pair p = clonedXfs(s);
    if (!p.skip.empty())
        return p;
    const std::string o = s.dir / "o";
    p.skip = s.mount("overlay", "overlay", o,
                     "lowerdir=" + (s.dir / "m1") + ":" + (s.dir / "m2") + ",xino=on", false);
    p.a = o + "/a";
    p.b = o + "/b";
    return p;
}

// What an ordinary user can do: map a file it may only read.
Pair reflinkedForEveryone(Scratch &s)
{
    Pair p = on("btrfs", "", "head -c 4M /dev/urandom > $m/a && sync && cp --reflink=always $m/a $m/b && "
                             "sync && chmod 0644 $m/a $m/b && chmod 0755 $m")(s);
    if (::chmod(s.dir.path().c_str(), 0755) != 0)
        p.skip = "cannot open the temporary directory to other users";
    return p;
}

// The pair as one identity: the trap of a stacked or FUSE file system is
// set only when both files show the same device and inode number.
Pair oneIdentity(Pair p)
{
    struct stat sa, sb;
    if (p.skip.empty() && (::stat(p.a.c_str(), &sa) != 0 || ::stat(p.b.c_str(), &sb) != 0 ||
                           sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino))
        p.skip = "the two files do not show one device and inode number here";
    return p;
}

// An overlay whose lower and upper layers are two subvolumes of one btrfs,
// as container storage builds them: a file of each layer, with one inode
// number (the directories made first see to that), shown under the
// overlay's one device. With `hardLink`, the pair is instead a hard link
// inside the lower layer.
std::function<Pair(Scratch &)> overlayOfSubvolumes(bool hardLink)
{
    return [=](Scratch &s) {
        const std::string files = hardLink ? "echo AAAA > $m/lower/x && ln $m/lower/x $m/lower/y"
                                           : "echo AAAA > $m/lower/x && echo BBBB > $m/upper/u/y";
        Pair p = on("btrfs", "",
                    "btrfs -q subvolume create $m/lower && btrfs -q subvolume create $m/upper && "
                    "mkdir $m/upper/u $m/upper/w $m/lower/d1 $m/lower/d2 && " + files)(s);
        const std::string m = s.dir / "m", o = s.dir / "o";
        if (p.skip.empty())
            p.skip = s.mount("overlay", "overlay", o,
                             "lowerdir=" + m + "/lower,upperdir=" + m + "/upper/u,workdir=" + m + "/upper/w", false);
        p.a = o + "/x";
        p.b = o + "/y";
        return oneIdentity(p);
    };
}

// A FUSE file system over a tree that crosses two fresh tmpfs mounts, whose
// first files have one inode number: `daemon` mounts $t at $v.
std::function<Pair(Scratch &)> fuseOverTwoTmpfs(const std::string &tool, const std::string &daemon)
{
    return [=](Scratch &s) {
        Pair p;
        if (sh("command -v " + tool).status != 0) {
            p.skip = tool + " is not installed";
            return p;
        }
        const std::string t = s.dir / "t", v = s.dir / "v";
        for (const char *sub : {"/t1", "/t2"})
            if (p.skip.empty())
                p.skip = s.mount("tmpfs", "tmpfs", t + sub, "size=1m", false);
        if (!p.skip.empty())
            return p;
        writeFile(t + "/t1/f", pattern(70000, 1));
        writeFile(t + "/t2/f", pattern(70000, 2));
        p.skip = s.mountWith("t=" + quote(t) + "; v=" + quote(v) + "; mkdir -p $v && " + daemon, v);
        p.a = v + "/t1/f";
        p.b = v + "/t2/f";
        return oneIdentity(p);
    };
}

// What a case does on a fresh file system, before it is compared.
struct Steps {
    const char *name;
    std::string commands;
    int status;
    int reads;
};

const std::vector<SharedCase> &cases()
{
    static const std::vector<SharedCase> table = [] {
        const std::string copy = "head -c 4M /dev/urandom > $m/a && sync && ";
        // Each on btrfs and on XFS.
        const std::vector<Steps> onBoth = {
            {"HardLink", "ln $m/a $m/b", 0, 0},
            {"ReflinkedCopy", "cp --reflink=always $m/a $m/b && sync", 0, 0},
            {"OrdinaryCopy", "cp --reflink=never $m/a $m/b && sync", 0, 1},
            // The shared extents end before the size: the rest is a hole.
            {"ReflinkedWithTrailingHole",
             "truncate -s 5M $m/a && cp --reflink=always $m/a $m/b && sync", 0, 1},
            // a is two extents, 2 MiB each, apart on disk; b has a hole
            // punched in the second half of the first: one extent of b is
            // shorter than a's, at the same place.
            {"HolePunchedUpToAnExtentEnd",
             "head -c 2M /dev/urandom > $m/x && sync && head -c 1M /dev/urandom > $m/spacer && sync && "
             "head -c 2M /dev/urandom > $m/y && sync && "
             "xfs_io -f -c 'reflink '$m'/x 0 0 2M' -c 'reflink '$m'/y 0 2M 2M' $m/a >/dev/null && "
             "cp --reflink=always $m/a $m/b && sync && fallocate -p -o 1M -l 1M $m/b && sync",
             6, 1},
            // 64 KiB in the middle of b reflinked from a third file: the
            // extents around it are contiguous in the file, not on disk.
            {"ThirdFileInTheMiddle",
             "head -c 64K /dev/urandom > $m/c && sync && cp --reflink=always $m/a $m/b && sync && "
             "xfs_io -c 'reflink '$m'/c 0 1M 64K' $m/b >/dev/null && sync",
             6, 1},
            // Changed in the page cache and not written back: without
            // FIEMAP_FLAG_SYNC its map still shows the shared extent. The
            // byte written is the complement of the one there, so that it
            // always differs.
            {"ReflinkedThenChangedInCache",
             "cp --reflink=always $m/a $m/b && sync && v=$(od -An -tu1 -j100 -N1 $m/a) && "
             "printf \"\\\\$(printf %o $((255 - $v)))\" | dd of=$m/b bs=1 seek=100 conv=notrunc status=none",
             6, 1},
            {"PartlyShared",
             "cp --reflink=always $m/a $m/b && sync && "
             "head -c 64K /dev/urandom | dd of=$m/b bs=64K seek=16 conv=notrunc status=none && sync",
             6, 1},
            // Partly shared with the same bytes: read, and identical.
            {"PartlySharedSameBytes",
             "cp --reflink=always $m/a $m/b && sync && "
             "dd if=$m/a of=$m/b bs=64K skip=16 seek=16 count=1 conv=notrunc status=none && sync",
             0, 1},
            // A hole, then shared extents: identical, as cmp says.
            {"HoleBeforeShared",
             "rm $m/a && truncate -s 1M $m/a && head -c 1M /dev/urandom >> $m/a && sync && "
             "cp --reflink=always $m/a $m/b && sync",
             0, 0},
        };
        std::vector<SharedCase> cases;
        for (const Steps &step : onBoth) {
            const std::string commands =
                std::string(step.name) == "HolePunchedUpToAnExtentEnd" ? step.commands : copy + step.commands;
            cases.push_back({std::string("Btrfs") + step.name, on("btrfs", "", commands), step.status,
                             step.reads, nullptr});
            cases.push_back({std::string("Xfs") + step.name, on("xfs", "", commands), step.status,
                             step.reads, nullptr});
        }
        cases.push_back({"Ext4HardLink", on("ext4", "", copy + "ln $m/a $m/b"), 0, 0, nullptr});
        cases.push_back({"TmpfsHardLink", on("tmpfs", "", copy + "ln $m/a $m/b"), 0, 0, nullptr});
        // Stacked and FUSE file systems: one identity for two files.
        cases.push_back({"OverlayOverTwoBtrfsSubvolumes", overlayOfSubvolumes(false), 6, 1, nullptr});
        cases.push_back({"HardLinkInsideOverlay", overlayOfSubvolumes(true), 0, 1, nullptr});
        cases.push_back({"BindfsOverTwoTmpfs", fuseOverTwoTmpfs("bindfs", "bindfs $t $v"), 6, 1, nullptr});
        cases.push_back({"FuseOverlayfsOverTwoTmpfs",
                         fuseOverTwoTmpfs("fuse-overlayfs", "fuse-overlayfs -o lowerdir=$t $v"), 6, 1, nullptr});
        // The halves of one compressed extent, referenced in swapped order:
        // btrfs gives both files the same map, the start of that extent.
        cases.push_back(
            {"BtrfsCompressedHalvesSwapped",
             on("btrfs", "compress-force=zstd",
                "{ head -c 65536 /dev/zero | tr '\\0' A; head -c 65536 /dev/zero | tr '\\0' B; } > $m/x && sync && "
                "xfs_io -f -c 'reflink '$m'/x 0 0 65536' -c 'reflink '$m'/x 65536 65536 65536' $m/a >/dev/null && "
                "xfs_io -f -c 'reflink '$m'/x 65536 0 65536' -c 'reflink '$m'/x 0 65536 65536' $m/b >/dev/null && sync"),
             6, 1, nullptr});
        cases.push_back({"ClonedXfsChangedUnderneath", clonedXfs, 6, 1, nullptr});
        cases.push_back({"OverlayOverClonedXfs", overlayOfClones, 6, 1, nullptr});
        cases.push_back({"UnprivilegedUser", reflinkedForEveryone, 0, 0, "nobody"});
        return cases;
    }();
    return table;
}

class SharedStorage : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedStorage, IsTrustedOnlyOnProof)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making and mounting file systems needs root";
    const std::string unavailable = straceUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    const SharedCase &c = GetParam();
    Scratch s;
    Pair p = c.setup(s);
    if (!p.skip.empty())
        GTEST_SKIP() << p.skip;

    RunResult r;
    Trace t = traced(s.dir, p.a, p.b, r, c.user ? c.user : "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    if (c.reads >= 0) {
        EXPECT_EQ(t.readsOf[p.a].empty(), c.reads == 0);
        EXPECT_EQ(t.readsOf[p.b].empty(), c.reads == 0);
    }
    // Each file's map is first taken as it stands: an ordinary pair is
    // turned away without forcing its writeback.
    for (const std::string &file : {p.a, p.b}) {
        const std::vector<bool> &synced = t.fiemapSyncOf[file];
        if (!synced.empty()) {
            EXPECT_FALSE(synced.front()) << file;
        }
    }
    // cmp too takes one device and inode number for one file: it reads the
    // first file from a pipe.
    if (!std::string(CMP_BINARY).empty()) {
        RunResult peer = sh("cat " + quote(p.a) + " | " + CMP_BINARY + " -s - " + quote(p.b));
        EXPECT_EQ(peer.status == 0 ? 0 : 6, r.status) << "cmp -s says " << peer.status;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedStorage, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

// Two fresh tmpfs mounts number their first files alike: equal inode
// numbers, equal sizes, different bytes, on two devices.
TEST(Identity, EqualInodeNumbersOnTwoFileSystemsAreTwoFiles)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting tmpfs needs root";
    Scratch s;
    for (const char *m : {"t1", "t2"}) {
        const std::string why = s.mount("tmpfs", "tmpfs", s.dir / m, "size=1m", false);
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    const std::string a = s.dir / "t1/f", b = s.dir / "t2/f";
    writeFile(a, pattern(70000, 1));
    writeFile(b, pattern(70000, 2));
    struct stat sa, sb;
    ASSERT_EQ(::stat(a.c_str(), &sa), 0);
    ASSERT_EQ(::stat(b.c_str(), &sb), 0);
    if (sa.st_ino != sb.st_ino)
        GTEST_SKIP() << "the two tmpfs mounts numbered their files differently";
    ASSERT_NE(sa.st_dev, sb.st_dev);
    RunResult r = run(FILEEQ_BINARY, {a, b});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 6);
}

} // namespace
