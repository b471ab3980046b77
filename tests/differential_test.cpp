// SPDX-License-Identifier: MIT
// fileeq on a few hundred generated pairs, each made from a file by a known
// change: its verdict must be the one that the change calls for, and, where
// cmp (GNU diffutils) is at hand, agree with cmp -s on identical versus
// different. The pairs come from a fixed seed; FILEEQ_DIFF_SEED picks another.
#include "support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

using namespace fileeq_test;

namespace {

// One random generator, started from the seed, drives the file sizes, their contents and the
// changes, so a seed replays a whole run. For each size the test writes an original, applies each
// kind of change to a fresh copy, skips those that do not fit the size, and runs fileeq on the two
// files. The expected verdict is worked out from the bytes themselves, not from the name of the
// change.
enum class Change { None, FirstByte, LastByte, BlockEnd, BlockStart, ChunkEdge, Random, Longer, Shorter };
// Indexed by the value of Change, so both lists must keep the same order.
const char *const changeNames[] = {"identical", "first byte", "last byte",  "end of first block",
                                   "start of second block", "chunk edge", "random byte", "one byte longer",
                                   "one byte shorter"};

std::vector<std::size_t> sizes(std::mt19937_64 &rng)
{
    std::vector<std::size_t> list = {0, 1, 2, 100};
    for (std::size_t k = 1; k <= 3; ++k)
        for (std::size_t at : {k * block - 1, k * block, k * block + 1})
            list.push_back(at);
    // The first block is read on its own, so later chunks end at block + k * chunk; each such edge
    // is tried one byte below, on and above it.
    for (std::size_t base : {chunk, block + chunk, block + 2 * chunk})
        for (std::size_t at : {base - 1, base, base + 1})
            list.push_back(at);
    // The standard leaves the distribution's algorithm open, so a seed may give other sizes with
    // another standard library.
    std::uniform_int_distribution<std::size_t> any(2, 3 * 1024 * 1024);
    for (int i = 0; i < 12; ++i)
        list.push_back(any(rng));
    return list;
}

// Applies `change` to `bytes`; false when it does not apply to this size.
bool apply(Change change, std::string &bytes, std::mt19937_64 &rng)
{
    auto flip = [&](std::size_t at) {
        if (at >= bytes.size())
            return false;
        // The mask is a single bit, 0x01 to 0x80, and so not zero: the byte is sure to change, as
        // 0x41 with bit 5 flipped becomes 0x61.
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
        return true;
    };
    switch (change) {
    case Change::None:
        return true;
    case Change::FirstByte:
        return flip(0);
    case Change::LastByte:
        return !bytes.empty() && flip(bytes.size() - 1);
    case Change::BlockEnd:
        return flip(block - 1);
    case Change::BlockStart:
        return flip(block);
    case Change::ChunkEdge:
        return flip(block + chunk);
    case Change::Random:
        // The test for empty must come first: rng() % 0 is undefined.
        return !bytes.empty() && flip(rng() % bytes.size());
    case Change::Longer:
        bytes.push_back(static_cast<char>(rng()));
        return true;
    case Change::Shorter:
        if (bytes.empty())
            return false;
        bytes.pop_back();
        return true;
    }
    return false;
}

std::uint64_t seed()
{
    const char *text = std::getenv("FILEEQ_DIFF_SEED");
    // Text that does not start with a number gives seed 0.
    return text ? std::strtoull(text, nullptr, 10) : 20261216;
}

TEST(Differential, VerdictFollowsTheChange)
{
    const std::uint64_t s = seed();
    std::mt19937_64 rng(s);
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b";
    int pairs = 0;
    for (std::size_t size : sizes(rng)) {
        std::string original = pattern(size, static_cast<unsigned>(rng()));
        writeFile(a, original);
        // Shorter must remain the last enumerator, or those after it are not tried.
        for (int c = 0; c <= static_cast<int>(Change::Shorter); ++c) {
            std::string changed = original;
            if (!apply(static_cast<Change>(c), changed, rng))
                continue;
            writeFile(b, changed);
            ++pairs;
            SCOPED_TRACE("seed " + std::to_string(s) + " (FILEEQ_DIFF_SEED), size " +
                         std::to_string(size) + ", " + changeNames[c]);

            RunResult r = run(FILEEQ_BINARY, {a, b});
            EXPECT_EQ(r.err, "");
            if (changed.size() != original.size()) {
                EXPECT_EQ(r.status, 4);
                EXPECT_EQ(r.out, "Files are of different size:\n" + a + " is of length " +
                                     std::to_string(original.size()) + "\n" + b + " is of length " +
                                     std::to_string(changed.size()) + "\n");
            } else {
                // A changed byte calls for 6, an untouched copy for 0.
                EXPECT_EQ(r.status, changed == original ? 0 : 6);
                EXPECT_EQ(r.out, "");
            }
            if (!std::string(CMP_BINARY).empty()) {
                RunResult cmp = run(CMP_BINARY, {"-s", a, b});
                // cmp answers 1 for any difference, where fileeq tells sizes (4) from bytes (6).
                EXPECT_EQ(cmp.status, changed == original ? 0 : 1) << "cmp: " << cmp.err;
            }
            // Stops at the first bad pair, before the next one overwrites its files.
            if (HasFailure())
                return;
        }
    }
    // Guards against apply() turning down too much. With blocks of 16 KiB and chunks of 256 KiB,
    // the 22 fixed sizes give 165 pairs and the 12 random ones at least 6 each, so 237 or more.
    EXPECT_GT(pairs, 200);
}

} // namespace
