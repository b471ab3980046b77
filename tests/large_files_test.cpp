// SPDX-License-Identifier: MIT
// Files beyond 4 GiB, made sparse so that they cost no disk space: sizes and
// offsets are 64-bit, so a difference of exactly 4 GiB is still a difference
// and the bytes past 4 GiB are still compared.
#include "support.h"

#include <gtest/gtest.h>

using namespace fileeq_test;

namespace {

const std::uint64_t fourGiB = 1ULL << 32;

TEST(LargeFiles, SizesDifferingByFourGiBAreReportedInFull)
{
    TempDir dir;
    writeFile(dir / "small", pattern(10));
    writeSparse(dir / "big", fourGiB + 10, 'x');
    RunOptions options;
    options.cwd = dir.path();
    RunResult r = run(FILEEQ_BINARY, {"small", "big"}, options);
    EXPECT_EQ(r.out, "Files are of different size:\n"
                     "small is of length 10\n"
                     "big is of length 4294967306\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 4);
}

TEST(LargeFiles, DifferenceInLastByteBeyondFourGiBIsFound)
{
    TempDir dir;
    writeSparse(dir / "a", fourGiB + 10, 'a');
    writeSparse(dir / "b", fourGiB + 10, 'b');
    RunResult r = run(FILEEQ_BINARY, {dir / "a", dir / "b"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 6);
}

} // namespace
