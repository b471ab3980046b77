// SPDX-License-Identifier: MIT
// Sparse files: where the system knows a stretch to be a hole, the file
// layer serves it as zeros without reading it. The verdicts must be the
// ones that reading every byte gives (cmp -s, where it exists), on the
// temporary directory's file system and, on Linux, on tmpfs; on Windows
// holes are read.
#include "support.h"

#include <gtest/gtest.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

using namespace fileeq_test;

namespace {

// Eight chunks, three blocks and a tail, so that neither end is aligned.
const std::uint64_t size = 8 * chunk + 3 * block + 100;

struct SparseCase {
    const char *name;
    Islands a, b;
    int status;
};

void PrintTo(const SparseCase &c, std::ostream *os)
{
    *os << c.name;
}

// The same bytes as `islands`, written densely: one island that is the file.
Islands dense(const Islands &islands)
{
    std::string bytes(size, '\0');
    for (const auto &[offset, island] : islands)
        bytes.replace(offset, island.size(), island);
    return {{0, bytes}};
}

Islands changedAt(Islands islands, std::uint64_t at)
{
    for (auto &[offset, bytes] : islands)
        if (at >= offset && at < offset + bytes.size())
            bytes[at - offset] = static_cast<char>(bytes[at - offset] ^ 1);
    return islands;
}

const Islands leading = {{size - 100000, pattern(100000, 2)}};
const Islands trailing = {{0, pattern(100000, 3)}};
// 4 KiB in the middle of the sixth block.
const Islands inBlock = {{5 * block + 4096, pattern(4096, 4)}};
// 16 KiB across the end of the first chunk (read after the first block).
const Islands acrossChunk = {{block + chunk - 8192, pattern(block, 5)}};
const Islands three = {{3 * block, pattern(70000, 6)}, {3 * chunk + 5, pattern(5000, 7)},
                       {size - 1, "z"}};
const std::uint64_t inHoleOfThree = 5 * chunk + 17;

const std::vector<SparseCase> cases = {
    {"LeadingHole", leading, leading, 0},
    {"TrailingHole", trailing, trailing, 0},
    {"AllHole", {}, {}, 0},
    {"AllHoleAgainstLastByte", {}, {{size - 1, "1"}}, 6},
    {"IslandInsideOneBlock", inBlock, inBlock, 0},
    {"IslandInsideOneBlockChanged", inBlock, changedAt(inBlock, 5 * block + 8191), 6},
    {"IslandAcrossChunkBoundary", acrossChunk, acrossChunk, 0},
    {"IslandAcrossChunkBoundaryChanged", acrossChunk, changedAt(acrossChunk, block + chunk), 6},
    {"SparseAgainstDense", three, dense(three), 0},
    {"DenseAgainstSparse", dense(three), three, 0},
    {"SparseAgainstDenseDifferingInHole", three, changedAt(dense(three), inHoleOfThree), 6},
    {"DenseDifferingInHoleAgainstSparse", changedAt(dense(three), inHoleOfThree), three, 6},
    {"IslandsAtDifferentPlaces", {{chunk, pattern(5000, 8)}}, {{2 * chunk, pattern(5000, 8)}}, 6},
    {"LastIslandChanged", three, changedAt(three, size - 1), 6},
};

// Where the files are made: the temporary directory and, on Linux, tmpfs.
std::vector<std::string> places()
{
    std::vector<std::string> where = {""};
#ifdef __linux__
    struct statfs fs;
    if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC)
        where.push_back("/dev/shm");
#endif
    return where;
}

class Sparse : public ::testing::TestWithParam<SparseCase> {};

TEST_P(Sparse, VerdictIsTheOneThatReadingGives)
{
    const SparseCase &c = GetParam();
    for (const std::string &place : places()) {
        SCOPED_TRACE(place.empty() ? "temporary directory" : place);
        TempDir dir(place);
        writeIslands(dir / "a", size, c.a);
        writeIslands(dir / "b", size, c.b);
        RunResult r = run(FILEEQ_BINARY, {dir / "a", dir / "b"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        if (!std::string(CMP_BINARY).empty()) {
            RunResult peer = run(CMP_BINARY, {"-s", dir / "a", dir / "b"});
            EXPECT_EQ(peer.status == 0 ? 0 : 6, r.status) << "cmp -s says " << peer.status;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Sparse, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
