// SPDX-License-Identifier: MIT
// The file layer reads in chunks of 256 KiB while the program asks for
// 16 KiB blocks; the first block of a file is read on its own. These cases
// sit on the edges of that with real files: sizes around a chunk and
// differences at its edge. Faults inside a chunk are in fault_test.cpp.
#include "support.h"

#include <gtest/gtest.h>

using namespace fileeq_test;

namespace {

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

} // namespace
