// Faults that real files do not produce on demand, injected under the real
// program by its test build (see tests/fault/faulty_layer.cpp). That build
// also fails the run if a file is left open at exit.
#include "support.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace fileeq_test;

namespace {

const std::size_t block = 16384;

struct DosReadLog {
    int file;
    unsigned long asked, delivered, rc;
};

class Faults : public ::testing::Test {
protected:
    // Runs the test build on files "a" and "b" with the given fault plan.
    RunResult compare(const std::string &plan)
    {
        RunOptions options;
        options.cwd = dir.path();
        options.env = {{"FILEEQ_FAULTS", plan}, {"FILEEQ_FAULT_LOG", dir / "log"}};
        return run(FILEEQ_FAULTY_BINARY, {"a", "b"}, options);
    }

    void identical(std::size_t size)
    {
        writeFile(dir / "a", pattern(size));
        writeFile(dir / "b", pattern(size));
    }

    std::vector<DosReadLog> reads() const
    {
        std::vector<DosReadLog> entries;
        std::istringstream in(readFile(dir / "log"));
        DosReadLog e;
        while (in >> e.file >> e.asked >> e.delivered >> e.rc)
            entries.push_back(e);
        return entries;
    }

    int readsOf(int file) const
    {
        int n = 0;
        for (const auto &e : reads())
            n += e.file == file;
        return n;
    }

    TempDir dir;
};

TEST_F(Faults, NoFaultsComparesCleanly)
{
    identical(2 * block + 100);
    RunResult r = compare("");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Three blocks of each file, each read asking for a full block.
    ASSERT_EQ(reads().size(), 6u);
    for (const auto &e : reads())
        EXPECT_EQ(e.asked, block);
    EXPECT_EQ(reads().back().delivered, 100u);
}

TEST_F(Faults, SizesThatDifferAreDecidedWithoutReading)
{
    writeFile(dir / "a", pattern(3 * block));
    writeFile(dir / "b", pattern(3 * block + 1));
    RunResult r = compare("");
    EXPECT_EQ(r.out, "Files are of different size:\na is of length 49152\nb is of length 49153\n");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(reads().size(), 0u);
}

TEST_F(Faults, FirstBlockDifferenceEndsTheRun)
{
    std::string bytes = pattern(4 * block);
    writeFile(dir / "a", bytes);
    bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
    writeFile(dir / "b", bytes);
    RunResult r = compare("");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(readsOf(1), 1);
    EXPECT_EQ(readsOf(2), 1);
}

TEST_F(Faults, ReadErrorInThirdBlockOfFirstFile)
{
    identical(4 * block);
    RunResult r = compare("1:dosread 3:error=5");
    EXPECT_EQ(r.out, "DosRead() returned 5 at offset 32768 on a\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(readsOf(1), 3);
    EXPECT_EQ(readsOf(2), 2); // the second file is not read for that block
}

TEST_F(Faults, ReadErrorOnSecondFile)
{
    identical(4 * block);
    RunResult r = compare("2:dosread 2:error=28");
    EXPECT_EQ(r.out, "DosRead() returned 28 at offset 16384 on b\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(readsOf(1), 2);
    EXPECT_EQ(readsOf(2), 2);
}

TEST_F(Faults, ShortReadInOneFile)
{
    identical(3 * block);
    RunResult r = compare("2:dosread 2:count=100");
    EXPECT_EQ(r.out, "Short read 100 bytes at offset 16384 on b\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(readsOf(1), 2);
}

TEST_F(Faults, ShortReadsInBothFilesOfOneBlock)
{
    identical(2 * block + 100);
    RunResult r = compare("1:dosread 3:count=99;2:dosread 3:count=0");
    EXPECT_EQ(r.out, "Short read 99 bytes at offset 32768 on a\n"
                     "Short read 0 bytes at offset 32768 on b\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

// A file that grew after its size was taken: a full block arrives where
// fewer bytes remained. The block is refused, not compared with stale bytes.
TEST_F(Faults, FullReadWhereFewerBytesRemained)
{
    writeFile(dir / "a", pattern(20000));
    writeFile(dir / "b", pattern(10000));
    RunResult r = compare("1:size=10000");
    EXPECT_EQ(r.out, "Short read 16384 bytes at offset 0 on a\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

// The same when the growth shows up past the first block.
TEST_F(Faults, FullReadWhereFewerBytesRemainedInLaterBlock)
{
    writeFile(dir / "a", pattern(block + 100));
    writeFile(dir / "b", pattern(block + 100));
    RunResult r = compare("1:dosread 2:count=16384;2:dosread 2:count=16384");
    EXPECT_EQ(r.out, "Short read 16384 bytes at offset 16384 on a\n"
                     "Short read 16384 bytes at offset 16384 on b\n");
    EXPECT_EQ(r.status, 5);
}

// Faults below the file services: the kernel's read(2) misbehaves.
struct KernelCase {
    const char *name;
    std::string plan;
    std::size_t size;
    std::string out;
    int status;
};

void PrintTo(const KernelCase &c, std::ostream *os)
{
    *os << c.name << " [" << c.plan << "]";
}

class KernelFaults : public Faults, public ::testing::WithParamInterface<KernelCase> {};

TEST_P(KernelFaults, SurfaceAsTheFileServicesPromise)
{
    const KernelCase &c = GetParam();
    identical(c.size);
    RunResult r = compare(c.plan);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelFaults,
    ::testing::Values(
        // Partial reads and interrupted reads are retried until a block is full.
        KernelCase{"PartialReads", "1:read:max=1000;2:read:max=4097", 3 * block + 5, "", 0},
        KernelCase{"OneByteReads", "1:read:max=1", 2 * block + 3, "", 0},
        KernelCase{"InterruptedReads", "1:read:eintr;2:read:eintr", 2 * block + 7, "", 0},
        // An error reported by the kernel in the middle of a block belongs to
        // the block that holds the bad spot.
        KernelCase{"ErrorInsideSecondBlock", "1:read@20000:error=5", 3 * block,
                   "DosRead() returned 5 at offset 16384 on a\n", 3},
        KernelCase{"ErrorAtBlockStart", "2:read@32768:error=74", 3 * block,
                   "DosRead() returned 74 at offset 32768 on b\n", 3},
        KernelCase{"ErrorAtFirstByte", "1:read@0:error=5", 10,
                   "DosRead() returned 5 at offset 0 on a\n", 3}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
