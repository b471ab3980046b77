// The file layer reads ahead in chunks of 256 KiB while the program asks for
// 16 KiB blocks; the first block of a file is read on its own. These cases
// sit on the edges of that: sizes around a chunk, errors and differences
// inside a chunk, and a kernel that returns less than was asked.
#include "support.h"

#include <gtest/gtest.h>

using namespace fileeq_test;

namespace {

const std::size_t block = 16384;
const std::size_t chunk = 256 * 1024;

struct Sized {
    const char *name;
    std::size_t size;
};

void PrintTo(const Sized &c, std::ostream *os)
{
    *os << c.name << " (" << c.size << " bytes)";
}

class ChunkEdges : public ::testing::TestWithParam<Sized> {
protected:
    RunResult compareWith(std::string second)
    {
        writeFile(dir / "a", first);
        writeFile(dir / "b", second);
        return run(FILEEQ_BINARY, {dir / "a", dir / "b"});
    }

    TempDir dir;
    std::string first = pattern(GetParam().size);
};

TEST_P(ChunkEdges, IdenticalFilesAreIdentical)
{
    RunResult r = compareWith(first);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_P(ChunkEdges, DifferenceInLastByteIsFound)
{
    std::string second = first;
    second.back() = static_cast<char>(second.back() ^ 0x80);
    RunResult r = compareWith(second);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 6);
}

// The byte just past the first chunk: a stale or shifted chunk would hide it.
TEST_P(ChunkEdges, DifferenceAtChunkBoundaryIsFound)
{
    std::size_t at = block + chunk;
    if (at >= first.size())
        at = first.size() - 1;
    std::string second = first;
    second[at] = static_cast<char>(second[at] ^ 0x01);
    RunResult r = compareWith(second);
    EXPECT_EQ(r.status, 6);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ChunkEdges,
    ::testing::Values(Sized{"ChunkMinusOne", chunk - 1}, Sized{"Chunk", chunk},
                      Sized{"ChunkPlusOne", chunk + 1},
                      Sized{"BlockAndChunkMinusOne", block + chunk - 1},
                      Sized{"BlockAndChunk", block + chunk},
                      Sized{"BlockAndChunkPlusOne", block + chunk + 1},
                      Sized{"SeveralChunks", 5 * chunk + 3 * block + 17}),
    [](const auto &info) { return std::string(info.param.name); });

// Faults under the read-ahead, through the fault-injecting test build.
struct ChunkFault {
    const char *name;
    std::string plan;
    std::size_t size;
    std::size_t differAt; // npos: identical files
    std::string out;
    int status;
};

void PrintTo(const ChunkFault &c, std::ostream *os)
{
    *os << c.name << " [" << c.plan << "]";
}

class ChunkFaults : public ::testing::TestWithParam<ChunkFault> {};

TEST_P(ChunkFaults, SurfaceAtTheBlockTheyAffect)
{
    const ChunkFault &c = GetParam();
    TempDir dir;
    std::string bytes = pattern(c.size);
    writeFile(dir / "a", bytes);
    if (c.differAt != std::string::npos)
        bytes[c.differAt] = static_cast<char>(bytes[c.differAt] ^ 0x01);
    writeFile(dir / "b", bytes);
    RunOptions options;
    options.cwd = dir.path();
    options.env = {{"FILEEQ_FAULTS", c.plan}};
    RunResult r = run(FILEEQ_FAULTY_BINARY, {"a", "b"}, options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
}

const std::size_t npos = std::string::npos;

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkFaults,
    ::testing::Values(
        // 100000 bytes into the second chunk of the first file: the bytes
        // before it are delivered and compared, the block holding it fails.
        ChunkFault{"ErrorInsideChunk", "1:read@" + std::to_string(block + chunk + 100000) + ":error=5",
                   3 * chunk, npos,
                   "DosRead() returned 5 at offset " +
                       std::to_string((block + chunk + 100000) / block * block) + " on a\n",
                   3},
        ChunkFault{"ErrorAtChunkStart", "2:read@" + std::to_string(block + chunk) + ":error=74",
                   3 * chunk, npos,
                   "DosRead() returned 74 at offset " + std::to_string(block + chunk) + " on b\n", 3},
        // A difference before the bad spot is found first: delivered bytes count.
        ChunkFault{"DifferenceBeforeError", "1:read@" + std::to_string(block + chunk + 100000) + ":error=5",
                   3 * chunk, block + chunk + 5, "", 6},
        // The kernel hands out odd amounts in the middle of the file.
        ChunkFault{"PartialReadsMidFile", "1:read:max=100000;2:read:max=12345", 3 * chunk + 77, npos, "", 0},
        ChunkFault{"PartialReadsStillFindDifference", "1:read:max=100000;2:read:max=12345",
                   3 * chunk + 77, 2 * chunk + 1, "", 6},
        ChunkFault{"PartialReadThenError", "1:read:max=5000;1:read@" + std::to_string(chunk) + ":error=5",
                   2 * chunk, npos, "DosRead() returned 5 at offset " + std::to_string(chunk) + " on a\n", 3},
        ChunkFault{"InterruptedChunkReads", "1:read:eintr;2:read:eintr", 2 * chunk + 1, npos, "", 0}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
