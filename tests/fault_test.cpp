// SPDX-License-Identifier: MIT
// Faults that real files do not produce on demand, injected under the real
// program by its test build (see tests/fault/faulty_layer.cpp). That build
// also fails the run if a file is left open at exit.
#include "support.h"
#ifdef __linux__
#include "slowfs_posix.h"
#endif

#include <cerrno>
#include <gtest/gtest.h>
#include <functional>
#include <sstream>
#ifdef __linux__
#include <linux/magic.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace fileeq_test;

namespace {

struct DosReadLog {
    int file;
    unsigned long asked, delivered, rc;
};

// Runs the test build on files "a" and "b" in a temporary directory with a
// fault plan, and reads back the log of DosRead calls it made.
class FaultRun {
public:
    void files(const std::string &a, const std::string &b)
    {
        writeFile(dir / "a", a);
        writeFile(dir / "b", b);
    }

    // Runs from here instead: a mount of the files' directory.
    void runIn(const std::string &mounted) { cwd = mounted; }
    const std::string &directory() const { return dir.path(); }

    // "b" is a second name of "a".
    void linked(const std::string &bytes)
    {
        writeFile(dir / "a", bytes);
        linkFile(dir / "a", dir / "b");
    }

    RunResult compare(const std::string &plan, const std::vector<std::string> &names = {"a", "b"})
    {
        std::vector<std::string> command = {FILEEQ_FAULTY_BINARY};
        command.insert(command.end(), names.begin(), names.end());
        return compareIn(command, plan);
    }

    // The same, with the test build started by `command` (program first).
    RunResult compareIn(const std::vector<std::string> &command, const std::string &plan)
    {
        RunOptions options;
        options.cwd = cwd.empty() ? dir.path() : cwd;
        options.env = {{"FILEEQ_FAULTS", plan}, {"FILEEQ_FAULT_LOG", dir / "log"}};
        return run(command.front(), {command.begin() + 1, command.end()}, options);
    }

    void extra(const std::string &name, const std::string &bytes) { writeFile(dir / name, bytes); }

    std::vector<DosReadLog> reads() const
    {
        std::vector<DosReadLog> entries;
        std::istringstream in(readFile(dir / "log"));
        DosReadLog e;
        while (in >> e.file >> e.asked >> e.delivered >> e.rc)
            entries.push_back(e);
        return entries;
    }

    void clearLog() { writeFile(dir / "log", ""); }

    int readsOf(int file) const
    {
        int n = 0;
        for (const auto &e : reads())
            n += e.file == file;
        return n;
    }

private:
    TempDir dir;
    std::string cwd;
};

TEST(Faults, NoFaultsReadsEachBlockOnce)
{
    FaultRun f;
    f.files(pattern(2 * block + 100), pattern(2 * block + 100));
    RunResult r = f.compare("");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Three blocks of each file, each read asking for a full block.
    ASSERT_EQ(f.reads().size(), 6u);
    for (const auto &e : f.reads())
        EXPECT_EQ(e.asked, block);
    EXPECT_EQ(f.reads().back().delivered, 100u);
}

TEST(Faults, SizesThatDifferAreDecidedWithoutReading)
{
    FaultRun f;
    f.files(pattern(3 * block), pattern(3 * block + 1));
    RunResult r = f.compare("");
    EXPECT_EQ(r.out, "Files are of different size:\na is of length 49152\nb is of length 49153\n");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(f.reads().size(), 0u);
}

TEST(Faults, FirstBlockDifferenceEndsTheRun)
{
    std::string bytes = pattern(4 * block);
    std::string other = bytes;
    other[0] = static_cast<char>(other[0] ^ 0x01);
    FaultRun f;
    f.files(bytes, other);
    RunResult r = f.compare("");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(f.readsOf(1), 1);
    EXPECT_EQ(f.readsOf(2), 1);
}

// Two names of one file are identical without a read, but only once their
// sizes agree: a false "same file" from the file layer cannot hide a
// difference in size.
TEST(Faults, SameFileIsTrustedOnlyAfterEqualSizes)
{
    FaultRun sizes;
    sizes.files(pattern(3 * block), pattern(3 * block + 1));
    RunResult r = sizes.compare("1:same");
    EXPECT_EQ(r.out, "Files are of different size:\na is of length 49152\nb is of length 49153\n");
    EXPECT_EQ(r.status, 4);

    std::string other = pattern(3 * block);
    other[0] = static_cast<char>(other[0] ^ 1);
    FaultRun equal;
    equal.files(pattern(3 * block), other);
    r = equal.compare("2:same");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0); // trusted: nothing was read
    EXPECT_EQ(equal.reads().size(), 0u);
}

// Two names of one file (a hard link) are identical without a read, on the
// system's whole proof alone; each plan takes part of it away, and the file
// is then read under both names.
struct IdentityCase {
    std::string plan;
    bool reads;
};

TEST(Faults, OneFileIsBelievedOnlyOnWholeProof)
{
    const std::vector<IdentityCase> cases = {
#ifdef _WIN32
        // Under wine, whose volumes say nothing of where their ids come
        // from, every pair is read: a hard link too.
        {"", true},
        // Told it runs on Windows itself, on a local disk: believed.
        {"1:native", false},
        // The same local disk, but wine says that it is wine: read.
        {"1:localdisk", true},
        // The 128-bit file id and the volume serial number.
        {"1:native;1:fileid:zero", true},
        {"1:native;2:fileid:zero", true},
        {"1:native;1:fileid:error=5", true},
        {"1:native;2:fileid:serial=7", true},
        {"1:native;1:fileid:flip=0", true},
        {"1:native;2:fileid:flip=12", true}, // ReFS tells files apart by the upper half
        {"1:native;1:fileid:serial=0;2:fileid:serial=0", true},
        // Only NTFS and ReFS keep file ids unique, named exactly, in any case.
        {"1:native;1:fsname=ReFS;2:fsname=ReFS", false},
        {"1:native;1:fsname=ntfs;2:fsname=refs", false},
        {"1:native;2:fsname=FAT32", true},
        {"1:native;1:fsname=FAT32;2:fsname=FAT32", true},
        {"1:native;1:fsname=NTFS-3G;2:fsname=NTFS-3G", true},
        {"1:native;1:fsname=ReFSx;2:fsname=ReFSx", true},
        {"1:native;1:fsname=NTF;2:fsname=NTF", true},
        // Only a local disk: never a redirector's volume.
        {"1:native;2:remote:device", true},
        {"1:native;1:device=20", true}, // FILE_DEVICE_NETWORK_FILE_SYSTEM
        {"1:native;2:device=8", true},  // FILE_DEVICE_DISK_FILE_SYSTEM
        {"1:native;1:remote:protocol", true},
#elif defined(__linux__)
        {"", false},
        // Only file systems that keep inode numbers unique: not overlayfs,
        // FUSE, NFS.
        {"1:fstype=" + std::to_string(OVERLAYFS_SUPER_MAGIC), true},
        {"2:fstype=" + std::to_string(FUSE_SUPER_MAGIC), true},
        {"1:fstype=" + std::to_string(NFS_SUPER_MAGIC) + ";2:fstype=" + std::to_string(NFS_SUPER_MAGIC), true},
        {"1:fstype=" + std::to_string(XFS_SUPER_MAGIC) + ";2:fstype=" + std::to_string(XFS_SUPER_MAGIC), false},
        // One inode gives one record.
        {"1:record=mode", true},
        {"1:record=nlink", true},
        {"2:record=uid", true},
        {"1:record=gid", true},
        {"1:record=size", true},
        {"2:record=mtime", true},
        {"1:record=ctime", true},
        {"1:record=mtime_sec", true},
        {"2:record=ctime_sec", true},
        // A file system that does not say what it is proves nothing.
        {"1:fstatfs:error=" + std::to_string(EIO), true},
        {"2:fstatfs:error=" + std::to_string(ENOSYS), true},
#endif
    };
    FaultRun f;
    f.linked(pattern(70000));
    for (const IdentityCase &c : cases) {
        SCOPED_TRACE(c.plan);
        RunResult r = f.compare(c.plan);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(f.readsOf(1) > 0, c.reads);
        EXPECT_EQ(f.readsOf(2) > 0, c.reads);
        f.clearLog();
    }
}

#ifdef __linux__
// What is read is the file that was looked at. Through /proc/self/fd it is
// that file whatever happens to its name; where /proc is not mounted (here:
// unmounted in a mount namespace of the run's own, as root), it is opened
// by name and refused if another file took the name in between. A file
// that may be looked at but not read (run as nobody) fails with its own
// error, whichever way it is opened.
struct LookCase {
    bool proc;
    std::string plan, out;
    int status;
    bool unreadable = false;
};

void PrintTo(const LookCase &c, std::ostream *os)
{
    *os << (c.proc ? "with" : "without") << " /proc, plan " << c.plan << (c.unreadable ? ", unreadable" : "");
}

class Reopened : public ::testing::TestWithParam<LookCase> {};

TEST_P(Reopened, WhatIsReadIsWhatWasLookedAt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "unmounting /proc in a mount namespace needs root";
    const LookCase &c = GetParam();
    if (!c.proc && sanitized)
        GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc";
    {
        FaultRun f;
        f.files(pattern(70000), pattern(70000));
        f.extra("c", pattern(70000, 2));
        const std::string unmount = c.proc ? "" : "umount -l /proc && ";
        std::string binary = FILEEQ_FAULTY_BINARY, asNobody;
        if (c.unreadable) {
            // A copy of the binary where nobody can reach it.
            binary = f.directory() + "/fileeq";
            ASSERT_EQ(sh("cp " + quote(FILEEQ_FAULTY_BINARY) + " " + quote(binary)).status, 0);
            ASSERT_EQ(::chmod(f.directory().c_str(), 0755), 0);
            ASSERT_EQ(::chmod((f.directory() + "/a").c_str(), 0), 0);
            asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        }
        RunResult r = f.compareIn({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                                   unmount + "exec " + asNobody + "\"$0\" a b", binary},
                                  c.plan);
        if (r.status == 127 || r.err.find("unshare") != std::string::npos)
            GTEST_SKIP() << "no mount namespace here: " << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Reopened,
                         ::testing::Values(LookCase{true, "1:open:swap=c", "", 0}, LookCase{false, "", "", 0},
                                           LookCase{false, "1:open:swap=c", openFailure(ESTALE, "a"), 2},
                                           LookCase{true, "", openFailure(EACCES, "a"), 2, true},
                                           LookCase{false, "", openFailure(EACCES, "a"), 2, true}),
                         [](const auto &info) {
                             return std::string(info.param.proc ? "WithProc" : "WithoutProc") +
                                    (info.param.plan.empty() ? "" : "NameSwapped") +
                                    (info.param.unreadable ? "Unreadable" : "");
                         });
#endif

// The file that did open is closed when the other one fails (the test
// build fails the run with status 70 if it is left open).
TEST(Faults, FileThatOpenedIsClosedWhenTheOtherIsMissing)
{
    FaultRun f;
    f.files("abc", "abc");
    for (const std::vector<std::string> &names : {std::vector<std::string>{"missing", "b"},
                                                 std::vector<std::string>{"a", "missing"}}) {
        RunResult r = f.compare("", names);
        EXPECT_EQ(r.out, "At least one of the specified files could not be opened\n"
                         "Error " + std::to_string(errorNotFound) + " opening missing\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 2);
    }
}

// A DosRead or a read(2) that misbehaves, and what the run must then show.
struct FaultCase {
    const char *name;
    std::string plan;
    std::size_t sizeA, sizeB;
    std::string out;
    int status;
    int readsA = -1, readsB = -1; // DosRead calls per file; -1: not checked
    std::size_t differAt = std::string::npos; // b differs from a in this byte
    std::size_t zeroFrom = 0, zeroTo = 0;     // both files hold zeros here
};

FaultCase differingAt(FaultCase c, std::size_t at)
{
    c.differAt = at;
    return c;
}


void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name << " [" << c.plan << "]";
}

class Faulty : public ::testing::TestWithParam<FaultCase> {};

void filesOf(const FaultCase &c, FaultRun &f)
{
    std::string a = pattern(c.sizeA), b = pattern(c.sizeB);
    a.replace(c.zeroFrom, c.zeroTo - c.zeroFrom, c.zeroTo - c.zeroFrom, '\0');
    b.replace(c.zeroFrom, c.zeroTo - c.zeroFrom, c.zeroTo - c.zeroFrom, '\0');
    if (c.differAt != std::string::npos)
        b[c.differAt] = static_cast<char>(b[c.differAt] ^ 0x01);
    f.files(a, b);
}

TEST_P(Faulty, ReportsAsTheProgramPromises)
{
    const FaultCase &c = GetParam();
    FaultRun f;
    filesOf(c, f);
    RunResult r = f.compare(c.plan);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    if (c.readsA >= 0) {
        EXPECT_EQ(f.readsOf(1), c.readsA);
    }
    if (c.readsB >= 0) {
        EXPECT_EQ(f.readsOf(2), c.readsB);
    }
}

INSTANTIATE_TEST_SUITE_P(
    DosRead, Faulty,
    ::testing::Values(
        // The second file is not read for the block in which the first failed.
        FaultCase{"ErrorInThirdBlockOfFirstFile", "1:dosread 3:error=5", 4 * block, 4 * block,
                  "DosRead() returned 5 at offset 32768 on a\n", 3, 3, 2},
        FaultCase{"ErrorOnSecondFile", "2:dosread 2:error=28", 4 * block, 4 * block,
                  "DosRead() returned 28 at offset 16384 on b\n", 3, 2, 2},
        FaultCase{"ShortReadInOneFile", "2:dosread 2:count=100", 3 * block, 3 * block,
                  "Short read 100 bytes at offset 16384 on b\n", 5, 2, 2},
        FaultCase{"ShortReadsInBothFilesOfOneBlock", "1:dosread 3:count=99;2:dosread 3:count=0",
                  2 * block + 100, 2 * block + 100,
                  "Short read 99 bytes at offset 32768 on a\n"
                  "Short read 0 bytes at offset 32768 on b\n",
                  5},
        // A file that grew after its size was taken: a full block arrives
        // where fewer bytes remained. The block is refused, not compared
        // with stale bytes.
        FaultCase{"FullReadWhereFewerBytesRemained", "1:size=10000", 20000, 10000,
                  "Short read 16384 bytes at offset 0 on a\n", 5},
        FaultCase{"FullReadsWhereFewerRemainedInLaterBlock",
                  "1:dosread 2:count=16384;2:dosread 2:count=16384", block + 100, block + 100,
                  "Short read 16384 bytes at offset 16384 on a\n"
                  "Short read 16384 bytes at offset 16384 on b\n",
                  5}),
    [](const auto &info) { return std::string(info.param.name); });

// A size that cannot be queried: the file is reported as one that could
// not be opened, and nothing is read. Two files whose first reads would
// deliver nothing are never "identical" for a size taken as 0.
INSTANTIATE_TEST_SUITE_P(
    Size, Faulty,
    ::testing::Values(
        FaultCase{"NeitherSizeKnown", "1:query:error=5;2:query:error=5", 0, 0,
                  openFailure(5, "a") + "Error 5 opening b\n", 2, 0, 0},
        FaultCase{"SecondSizeUnknown", "2:query:error=13", 3 * block, 3 * block, openFailure(13, "b"), 2, 0, 0},
        FaultCase{"FirstSizeUnknownOfUnequalFiles", "1:query:error=5", 10, 11, openFailure(5, "a"), 2, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

#ifndef _WIN32
// Faults of the open: a signal interrupts open(2), and flock(2) fails. Only
// a lock held elsewhere stops the comparison; a file system without lock
// support is read without one.
INSTANTIATE_TEST_SUITE_P(
    Open, Faulty,
    ::testing::Values(
        FaultCase{"InterruptedOpens", "1:open:eintr;2:open:eintr", 100, 100, "", 0},
        FaultCase{"NoLockSupport",
                  "1:flock:error=" + std::to_string(ENOLCK) + ";2:flock:error=" + std::to_string(EOPNOTSUPP),
                  3 * block, 3 * block, "", 0},
        FaultCase{"LockHeldElsewhere", "2:flock:error=" + std::to_string(EWOULDBLOCK), 100, 100,
                  "At least one of the specified files could not be opened\nError " +
                      std::to_string(EWOULDBLOCK) + " opening b\n",
                  2, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });
#endif

#ifdef __linux__
// Shared storage: the test build fakes btrfs and a map of shared extents,
// the same for both files, whose bytes differ. The faked map is trusted
// (status 0, nothing read); anything wrong with it means reading (6).
const std::string fake = "1:fiemap:fake;2:fiemap:fake;";

FaultCase sharedCase(const char *name, const std::string &faults, int status)
{
    return differingAt(FaultCase{name, fake + faults, 3 * chunk + 5, 3 * chunk + 5, "", status,
                                 status == 0 ? 0 : -1, status == 0 ? 0 : -1},
                       2 * chunk);
}

const std::string xfs =
    "1:fstype=" + std::to_string(XFS_SUPER_MAGIC) + ";2:fstype=" + std::to_string(XFS_SUPER_MAGIC) + ";";

FaultCase flagged(const char *name, unsigned flag)
{
    const std::string f = std::to_string(flag);
    return sharedCase(name, "1:fiemap:flag=" + f + ";2:fiemap:flag=" + f, 6);
}

INSTANTIATE_TEST_SUITE_P(
    SharedStorage, Faulty,
    ::testing::Values(
        sharedCase("SharedMapIsTrusted", "", 0),
        sharedCase("MapInPieces", "1:fiemap:pieces=1;2:fiemap:pieces=2", 0),
        sharedCase("MapFails", "2:fiemap:error=" + std::to_string(EIO), 6),
        sharedCase("MapNotSupported", "1:fiemap:error=" + std::to_string(EOPNOTSUPP), 6),
        sharedCase("MapChangesWhenSynced", "2:fiemap:changes", 6),
        sharedCase("RepliesOverlap", "1:fiemap:pieces=2;2:fiemap:pieces=2;1:fiemap:overlap;2:fiemap:overlap", 6),
        // Each file of the pair is checked, the second as the first.
        sharedCase("FileChangesWhileMapped", "1:fiemap:touched", 6),
        sharedCase("SecondFileChangesWhileMapped", "2:fiemap:touched", 6),
        differingAt(FaultCase{"OnlyOneFileOnBtrfs", "1:fiemap:fake", 3 * chunk, 3 * chunk, "", 6}, 2 * chunk),
        differingAt(FaultCase{"OnlySecondFileOnBtrfs", "2:fiemap:fake", 3 * chunk, 3 * chunk, "", 6}, 2 * chunk),
        flagged("Unknown", 0x2), flagged("Delalloc", 0x4), flagged("Encoded", 0x8),
        flagged("Encrypted", 0x80), flagged("NotAligned", 0x100), flagged("Inline", 0x200),
        flagged("Tail", 0x400), flagged("Unwritten", 0x800), flagged("FlagAddedLater", 0x4000),
        sharedCase("ExtentNotShared", "1:fiemap:unshared;2:fiemap:unshared", 6),
        sharedCase("SharedExtentAtPhysicalZero", "1:fiemap:physical0;2:fiemap:physical0", 6),
        sharedCase("NoLastExtentThenEmptyReply", "1:fiemap:nolast;2:fiemap:nolast", 6),
        sharedCase("NoLastExtentThenFailure",
                   "1:fiemap:nolast=" + std::to_string(EIO) + ";2:fiemap:nolast=" + std::to_string(EIO), 6),
        // On XFS, a realtime file's map names offsets on another device.
        sharedCase("XfsMapIsTrusted", xfs, 0),
        sharedCase("XfsRealtimeFile", xfs + "2:realtime", 6),
        sharedCase("XfsRealtimeFirstFile", xfs + "1:realtime", 6),
        // ext4 never shares; tmpfs has no map.
        sharedCase("OnExt4", "1:fstype=" + std::to_string(EXT4_SUPER_MAGIC) + ";2:fstype=" +
                                 std::to_string(EXT4_SUPER_MAGIC), 6)),
    [](const auto &info) { return std::string(info.param.name); });
#endif

#ifndef _WIN32
// Where the data lies: SEEK_HOLE and SEEK_DATA fail, or answer with a hole.
// Only ENXIO from SEEK_DATA means "no more data"; any other failure means
// the file is read. A hole that ends inside a chunk is served as zeros up to
// its end and the file read again from there.
FaultCase zeroedBetween(FaultCase c, std::size_t from, std::size_t to)
{
    c.zeroFrom = from;
    c.zeroTo = to;
    return c;
}

const std::size_t holeFrom = 100000, holeTo = 300000; // ends inside the second chunk
const std::string hole = std::to_string(holeFrom) + "-" + std::to_string(holeTo);

INSTANTIATE_TEST_SUITE_P(
    Holes, Faulty,
    ::testing::Values(
        FaultCase{"NoHoleSupport", "1:seek:error=" + std::to_string(EINVAL), 3 * chunk, 3 * chunk, "", 0},
        differingAt(FaultCase{"NoHoleSupportStillFindsDifference",
                              "1:seek:error=" + std::to_string(EINVAL) + ";2:seek:error=" + std::to_string(EINVAL),
                              3 * chunk, 3 * chunk, "", 6},
                    2 * chunk + 9),
        // ENXIO from SEEK_HOLE, as /proc/self/cmdline answers: not the end.
        differingAt(FaultCase{"EnxioFromSeekHoleIsNotTheEnd",
                              "1:seek:error=" + std::to_string(ENXIO) + ";2:seek:error=" + std::to_string(ENXIO),
                              3 * chunk, 3 * chunk, "", 6},
                    2 * chunk + 9),
        zeroedBetween(FaultCase{"HoleEndingInsideChunk", "1:hole=" + hole, 3 * chunk, 3 * chunk, "", 0},
                      holeFrom, holeTo),
        zeroedBetween(differingAt(FaultCase{"ByteAfterHoleEndingInsideChunk", "1:hole=" + hole, 3 * chunk,
                                            3 * chunk, "", 6},
                                  holeTo),
                      holeFrom, holeTo),
        zeroedBetween(differingAt(FaultCase{"OtherFileDiffersInsideTheHole", "1:hole=" + hole, 3 * chunk,
                                            3 * chunk, "", 6},
                                  holeTo - 1),
                      holeFrom, holeTo),
        zeroedBetween(FaultCase{"HolesInBothFilesEndingInsideChunk", "1:hole=" + hole + ";2:hole=" + hole,
                                3 * chunk + 5, 3 * chunk + 5, "", 0},
                      holeFrom, holeTo),
        // SEEK_DATA fails inside a hole (as after an I/O error in the file's
        // map): not the end of the data, and the file, whose bytes there
        // are not zeros, is read.
        FaultCase{"SeekDataFailsInAHole", "1:hole=" + hole + ";1:seekdata:error=" + std::to_string(EIO), 3 * chunk,
                  3 * chunk, "", 0},
        // Data said to lie past the file's size: the answer is not believed,
        // and the file, whose bytes there are not zeros, is read.
        FaultCase{"DataPastTheSize", "1:hole=" + std::to_string(holeFrom) + "-" + std::to_string(4 * chunk),
                  3 * chunk, 3 * chunk, "", 0},
        // Holes are asked for only where the file system answers from its
        // own block map: not on FUSE, whose daemon answers as it likes.
        FaultCase{"HoleOnFuse", "1:hole=" + hole + ";1:fstype=" + std::to_string(FUSE_SUPER_MAGIC), 3 * chunk,
                  3 * chunk, "", 0},
        // Both questions answered with the offset asked, as the null device
        // does: the answer contradicts itself, and the file is read.
        differingAt(FaultCase{"ContradictoryAnswer", "1:hole=16384-16384;2:hole=16384-16384", 3 * chunk,
                              3 * chunk, "", 6},
                    block + 1)),
    [](const auto &info) { return std::string(info.param.name); });

// A signal interrupts read(2): it is retried.
INSTANTIATE_TEST_SUITE_P(
    Signals, Faulty,
    ::testing::Values(
        FaultCase{"InterruptedReads", "1:read:eintr;2:read:eintr", 2 * block + 7, 2 * block + 7, "", 0},
        FaultCase{"InterruptedChunkReads", "1:read:eintr;2:read:eintr", 2 * chunk + 1, 2 * chunk + 1, "", 0}),
    [](const auto &info) { return std::string(info.param.name); });
#endif

// Faults below the file services: the system's read misbehaves.
const std::vector<FaultCase> kernelCases = {
        // Partial reads are completed until a block is full.
        FaultCase{"PartialReads", "1:read:max=1000;2:read:max=4097", 3 * block + 5, 3 * block + 5, "", 0},
        FaultCase{"OneByteReads", "1:read:max=1", 2 * block + 3, 2 * block + 3, "", 0},
        // An error in the middle of a block belongs to the block that holds
        // the bad spot.
        FaultCase{"ErrorInsideSecondBlock", "1:read@20000:error=5", 3 * block, 3 * block,
                  "DosRead() returned 5 at offset 16384 on a\n", 3},
        FaultCase{"ErrorAtBlockStart", "2:read@32768:error=74", 3 * block, 3 * block,
                  "DosRead() returned 74 at offset 32768 on b\n", 3},
        FaultCase{"ErrorAtFirstByte", "1:read@0:error=5", 10, 10,
                  "DosRead() returned 5 at offset 0 on a\n", 3}};

INSTANTIATE_TEST_SUITE_P(Kernel, Faulty, ::testing::ValuesIn(kernelCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Faults inside the file layer's chunks: they surface at the block they
// affect.
const std::string badSpot = std::to_string(block + chunk + 100000); // inside the second chunk

const std::vector<FaultCase> chunkCases = {
        // The bytes before the bad spot are delivered and compared; the
        // block holding it fails.
        FaultCase{"ErrorInsideChunk", "1:read@" + badSpot + ":error=5", 3 * chunk, 3 * chunk,
                  "DosRead() returned 5 at offset " +
                      std::to_string((block + chunk + 100000) / block * block) + " on a\n",
                  3},
        FaultCase{"ErrorAtChunkStart", "2:read@" + std::to_string(block + chunk) + ":error=74", 3 * chunk,
                  3 * chunk, "DosRead() returned 74 at offset " + std::to_string(block + chunk) + " on b\n", 3},
        // A difference before the bad spot is found first.
        differingAt(FaultCase{"DifferenceBeforeError", "1:read@" + badSpot + ":error=5", 3 * chunk,
                              3 * chunk, "", 6},
                    block + chunk + 5),
        // The kernel hands out odd amounts in the middle of the file.
        FaultCase{"PartialReadsMidFile", "1:read:max=100000;2:read:max=12345", 3 * chunk + 77,
                  3 * chunk + 77, "", 0},
        differingAt(FaultCase{"PartialReadsStillFindDifference", "1:read:max=100000;2:read:max=12345",
                              3 * chunk + 77, 3 * chunk + 77, "", 6},
                    2 * chunk + 1),
        FaultCase{"PartialReadThenError", "1:read:max=5000;1:read@" + std::to_string(chunk) + ":error=5",
                  2 * chunk, 2 * chunk, "DosRead() returned 5 at offset " + std::to_string(chunk) + " on a\n",
                  3}};

INSTANTIATE_TEST_SUITE_P(Chunk, Faulty, ::testing::ValuesIn(chunkCases),
                         [](const auto &info) { return std::string(info.param.name); });

#ifdef __linux__
// The same faults on slow storage (slowfs, whose read-ahead window is 128
// KiB), where reads are kept in flight ahead of the program: they surface
// at the same blocks. The files are read through a fresh mount, so none of
// them is in memory.
class FaultyOnSlowStorage : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultyOnSlowStorage, ReportsAsTheProgramPromises)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting slowfs needs root";
    const FaultCase &c = GetParam();
    FaultRun f;
    filesOf(c, f);
    TempDir at;
    SlowMount slow(f.directory(), at / "slow", "max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();
    f.runIn(at / "slow");
    RunResult r = f.compare(c.plan);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Kernel, FaultyOnSlowStorage, ::testing::ValuesIn(kernelCases),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Chunk, FaultyOnSlowStorage, ::testing::ValuesIn(chunkCases),
                         [](const auto &info) { return std::string(info.param.name); });
#endif

#ifndef _WIN32
// A file changes while it is compared: a sparse one while the program is
// inside one of its holes, a dense one read from storage while reads are in
// flight ahead of the program. The test build pauses at a DosRead of the
// first file, the change is made, and the run goes on. What a read would
// have found is found.
struct ChangeWhileCompared {
    const char *name;
    std::function<void(const std::string &)> change; // applied to the first file
    std::string out;
    int status;
    bool dense = false; // the files are data throughout, out of the page cache
};

void PrintTo(const ChangeWhileCompared &c, std::ostream *os)
{
    *os << c.name;
}

void writeAt(const std::string &path, off_t offset, const std::string &bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

const std::uint64_t sparseSize = (4u << 20) + 100;

class ChangesWhileCompared : public ::testing::TestWithParam<ChangeWhileCompared> {};

TEST_P(ChangesWhileCompared, AreSeenAsReadingWouldSeeThem)
{
    TempDir dir;
    if (GetParam().dense) {
        // Read from storage, with reads in flight ahead of the program.
        writeFile(dir / "a", std::string(sparseSize, '\0'));
        writeFile(dir / "b", std::string(sparseSize, '\0'));
        evictFromCache(dir / "a");
        evictFromCache(dir / "b");
    } else {
        // One block of data, then a hole to the end.
        const Islands islands = {{0, pattern(block)}};
        writeIslands(dir / "a", sparseSize, islands);
        writeIslands(dir / "b", sparseSize, islands);
    }
    Pause pause(dir);
    bool changed = false;
    RunOptions options;
    options.cwd = dir.path();
    options.watchdogSeconds = 60;
    // Paused at the third DosRead of "a", at offset 32768, inside the hole.
    options.env = pause.env("1:pause 3");
    options.whileRunning = [&] {
        if (!pause.held())
            return;
        GetParam().change(dir / "a");
        changed = pause.goOn();
    };
    RunResult r = run(FILEEQ_FAULTY_BINARY, {"a", "b"}, options);
    EXPECT_TRUE(changed);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangesWhileCompared,
    ::testing::Values(
        // Cut inside the hole: the block that holds the new end is short.
        ChangeWhileCompared{"ShrinksInsideTheHole",
                     [](const std::string &a) { ASSERT_EQ(::truncate(a.c_str(), (1 << 20) + 100), 0); },
                     "Short read 100 bytes at offset 1048576 on a\n", 5},
        ChangeWhileCompared{"ShrinksToABlockEdge",
                     [](const std::string &a) { ASSERT_EQ(::truncate(a.c_str(), 2 << 20), 0); },
                     "Short read 0 bytes at offset 2097152 on a\n", 5},
        // New data where the hole was, ahead of the program: it is read.
        ChangeWhileCompared{"GetsDataInsideTheHole",
                     [](const std::string &a) { writeAt(a, (2 << 20) + 5, "x"); }, "", 6},
        // Grows past its end: the last block delivers more than expected.
        ChangeWhileCompared{"GrowsAtItsEnd",
                     [](const std::string &a) { writeAt(a, sparseSize, "x"); },
                     "Short read 101 bytes at offset 4194304 on a\n", 5},
        // The same with files that are read from storage, where reads in
        // flight run ahead of the change.
        ChangeWhileCompared{"ColdFileShrinks",
                     [](const std::string &a) { ASSERT_EQ(::truncate(a.c_str(), (1 << 20) + 100), 0); },
                     "Short read 100 bytes at offset 1048576 on a\n", 5, true},
        ChangeWhileCompared{"ColdFileChangesAhead", [](const std::string &a) { writeAt(a, (2 << 20) + 5, "x"); }, "",
                     6, true},
        ChangeWhileCompared{"ColdFileGrows", [](const std::string &a) { writeAt(a, sparseSize, "x"); },
                     "Short read 101 bytes at offset 4194304 on a\n", 5, true}),
    [](const auto &info) { return std::string(info.param.name); });
#endif

} // namespace
