// SPDX-License-Identifier: MIT
// Under strace: fileeq opens what it compares read-only, writes only to
// standard output, changes no file, and reads no more than it must.
#include "trace_posix.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <map>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fileeq_test;

namespace {

struct TraceCase {
    const char *name;
    std::size_t sizeA, sizeB;
    int status;
    std::vector<std::size_t> reads; // what each read(2) on each file asks for
    int seeks;                      // lseek(2) calls on each file; -1: not checked
    std::size_t differAt = std::string::npos; // b differs from a in this byte
    bool hardLink = false; // b is a hard link to a, which is sparse
    Islands islands = {};  // a and b are sparse, with these islands of data
};

void PrintTo(const TraceCase &c, std::ostream *os)
{
    *os << c.name;
}

class NeverWrites : public ::testing::TestWithParam<TraceCase> {
protected:
    void SetUp() override
    {
        const std::string unavailable = straceUnavailable();
        if (!unavailable.empty())
            GTEST_SKIP() << unavailable;
    }
    TempDir dir;
};

TEST_P(NeverWrites, OnlyReadsWhatItCompares)
{
    const TraceCase &c = GetParam();
    if (!c.islands.empty()) {
        writeIslands(dir / "a", c.sizeA, c.islands);
        writeIslands(dir / "b", c.sizeB, c.islands);
        int fd = ::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC);
        off_t data = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_DATA);
        if (fd >= 0)
            ::close(fd);
        if (data != static_cast<off_t>(c.islands.front().first))
            GTEST_SKIP() << "the temporary directory's file system does not report holes";
    } else if (c.hardLink) {
        writeSparse(dir / "a", c.sizeA, 'x');
        ASSERT_EQ(::link((dir / "a").c_str(), (dir / "b").c_str()), 0);
    } else {
        std::string b = pattern(c.sizeB);
        if (c.differAt != std::string::npos)
            b[c.differAt] = static_cast<char>(b[c.differAt] ^ 0x01);
        writeFile(dir / "a", pattern(c.sizeA));
        writeFile(dir / "b", b);
    }
    RunResult r;
    Trace t = traced(dir, "a", "b", r);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    EXPECT_EQ(t.readsOf["a"], c.reads);
    EXPECT_EQ(t.readsOf["b"], c.reads);
    if (c.seeks >= 0) {
        EXPECT_EQ(t.seeksOf["a"], c.seeks);
        EXPECT_EQ(t.seeksOf["b"], c.seeks);
    }
    // Reads are kept in flight only where the data is not in memory: never
    // for these files, just written.
    EXPECT_EQ(t.willneedOf["a"], 0);
    EXPECT_EQ(t.willneedOf["b"], 0);
}


INSTANTIATE_TEST_SUITE_P(
    Cases, NeverWrites,
    ::testing::Values(
        // One read that delivers the file and one, for the rest of the
        // block, that finds its end.
        TraceCase{"IdenticalSmallPair", 100, 100, 0, {block, block - 100}, 0},
        // The first block on its own, then three chunks (the last one
        // partial), then the read that finds the end. Where the data lies
        // is asked once: the answer "data to the end" costs two lseek calls
        // (SEEK_HOLE, and the seek back).
        TraceCase{"IdenticalPairOfSeveralChunks", 3 * chunk + 5, 3 * chunk + 5, 0,
                  {block, chunk, chunk, chunk, chunk}, 2},
        // The first block goes straight into the program's buffer: a
        // difference there costs one block-sized read of each file.
        TraceCase{"FirstByteDiffers", 1 << 20, 1 << 20, 6, {block}, 0, 0},
        // Refills ask for a whole chunk; the file ends with the chunk.
        TraceCase{"BlockAndChunk", block + chunk, block + chunk, 0, {block, chunk}, 2},
        // Two names of one file: decided from its identity, nothing read.
        TraceCase{"HardLinkedGiB", 1u << 30, 1u << 30, 0, {}, 0, std::string::npos, true},
        // Decided from the sizes: the report is the one write.
        TraceCase{"SizeMismatch", 100, 101, 4, {}, 0},
        // 64 MiB, holes but for 100 KiB at 32 MiB: the first block, then
        // the island, nothing of the holes.
        TraceCase{"SparsePair", 64u << 20, 64u << 20, 0, {block, 100 * 1024}, -1, std::string::npos,
                  false, Islands{{32u << 20, pattern(100 * 1024)}}}),
    [](const auto &info) { return std::string(info.param.name); });

// tmpfs is believed for holes: a sparse pair there leaves its holes unread,
// as on the temporary directory's file system.
TEST(NeverWritesOnTmpfs, SparsePairLeavesItsHolesUnread)
{
    const std::string unavailable = straceUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting tmpfs needs root";
    TempDir dir;
    const std::string at = dir / "t";
    ::mkdir(at.c_str(), 0755);
    if (sh("mount -t tmpfs -o size=200m tmpfs " + quote(at) + " 2>&1").status != 0)
        GTEST_SKIP() << "cannot mount tmpfs here";
    struct Unmount {
        std::string at;
        ~Unmount() { sh("umount " + quote(at) + " || umount -l " + quote(at)); }
    } unmount{at};
    const Islands islands = {{32u << 20, pattern(100 * 1024)}};
    writeIslands(at + "/a", 64u << 20, islands);
    writeIslands(at + "/b", 64u << 20, islands);

    RunResult r;
    Trace t = traced(dir, "t/a", "t/b", r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    const std::vector<std::size_t> reads = {block, 100 * 1024};
    EXPECT_EQ(t.readsOf["t/a"], reads);
    EXPECT_EQ(t.readsOf["t/b"], reads);
}

// What fileeq refuses it only looks at (O_PATH): opening a device is not
// harmless (a tape rewinds, a serial port raises its lines), and a FIFO
// would wait for a writer. The messages are those of the refusal.
TEST(LookedAt, RefusedInputsAreNeverOpened)
{
    const std::string unavailable = straceUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    TempDir dir;
    writeFile(dir / "a", "x");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    const std::vector<std::pair<std::string, int>> refused = {
        {"/dev/zero", ESPIPE}, {"/dev/tty", ESPIPE}, {"fifo", ESPIPE}, {"sub", EISDIR}};
    for (const auto &[name, error] : refused) {
        SCOPED_TRACE(name);
        RunResult r;
        Trace t = traced(dir, name, "a", r);
        EXPECT_EQ(r.out, openFailure(error, name));
        EXPECT_EQ(r.status, 2);
        ASSERT_FALSE(t.opensOf[name].empty());
        for (const std::string &flags : t.opensOf[name])
            EXPECT_NE(flags.find("O_PATH"), std::string::npos) << flags;
        // The file that is compared is opened for reading once, after its look.
        ASSERT_EQ(t.opensOf["a"].size(), 2u);
        EXPECT_NE(t.opensOf["a"][0].find("O_PATH"), std::string::npos);
        EXPECT_EQ(t.opensOf["a"][1].find("O_PATH"), std::string::npos);
    }
}

// What of /proc and sysfs a run of fileeq on `a` and `b` in `dir` opens:
// path -> how many times.
std::map<std::string, std::size_t> lookedAt(const TempDir &dir, const std::string &a, const std::string &b)
{
    RunResult r;
    Trace t = traced(dir, a, b, r);
    std::map<std::string, std::size_t> looked;
    for (const auto &[path, flags] : t.opensOf)
        if (path.rfind("/proc/", 0) == 0 || path.rfind("/sys/", 0) == 0)
            looked[path] = flags.size();
    return looked;
}

// A pair that its first blocks and one refill read whole has nothing to
// keep in flight: fileeq looks at nothing of /proc or sysfs for it, as for
// a pair decided from its sizes (a sanitizer's runtime reads its own). For
// a pair a byte larger, the first thing looked at is whether a seccomp
// filter is in force, once.
TEST(LookedAt, ASmallPairLooksAtNothingElse)
{
    const std::string unavailable = straceUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    TempDir dir;
    writeFile(dir / "short", pattern(100));
    writeFile(dir / "long", pattern(101));
    const std::map<std::string, std::size_t> unread = lookedAt(dir, "short", "long");
    for (const std::size_t bytes : {std::size_t{100}, chunk, chunk + 1}) {
        SCOPED_TRACE(bytes);
        writeFile(dir / "a", pattern(bytes));
        writeFile(dir / "b", pattern(bytes));
        std::map<std::string, std::size_t> looked = lookedAt(dir, "a", "b");
        if (bytes > chunk) {
            EXPECT_EQ(looked["/proc/self/status"], unread.count("/proc/self/status") + 1);
            continue;
        }
        EXPECT_EQ(looked, unread);
    }
}

// A file that may be looked at but not read still fails its open with the
// permission error (as root, the run is made as user nobody).
TEST(LookedAt, UnreadableFileCannotBeOpened)
{
    const std::string unavailable = straceUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    writeFile(dir / "a", "x");
    writeFile(dir / "secret", "x");
    ASSERT_EQ(::chmod((dir / "secret").c_str(), 0), 0);
    RunResult r;
    traced(dir, "secret", "a", r, ::geteuid() == 0 ? "nobody" : "");
    EXPECT_EQ(r.out, openFailure(EACCES, "secret"));
    EXPECT_EQ(r.status, 2);
}

} // namespace
