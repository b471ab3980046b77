// SPDX-License-Identifier: MIT
// Slow storage: fileeq keeps reads in flight for both files at once, counted
// by the file system that serves them (bench/slowfs, a FUSE passthrough),
// not by time. slowfs holds reads from 1 MiB on until enough are in flight
// at once; a reader that keeps fewer going is let through by its watchdog,
// and the counts show it. Needs FUSE and slowfs (built where libfuse3 is
// installed); elsewhere the cases skip and say why.
#include "slowfs_posix.h"
#include "trace_posix.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace fileeq_test;

namespace {

constexpr std::size_t size = 48u << 20;

struct SlowCase {
    const char *name;
    std::size_t differAt; // npos: identical
    int status;
};

void PrintTo(const SlowCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowStorage : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowStorage, KeepsReadsInFlightForBothFiles)
{
    const SlowCase &c = GetParam();
    TempDir dir;
    ::mkdir((dir / "src").c_str(), 0755);
    std::string b = pattern(size);
    if (c.differAt != std::string::npos)
        b[c.differAt] = static_cast<char>(b[c.differAt] ^ 1);
    writeFile(dir / "src/a", pattern(size));
    writeFile(dir / "src/b", b);
    // Requests of 128 KiB, as on a share with the usual read-ahead window
    // that lets 64 requests be in flight; reads from 1 MiB on wait until 16,
    // of both files, are in flight.
    SlowMount slow(dir / "src", dir / "slow", "max_background=64,gate=16,hold=1048576,max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    RunResult r = run(FILEEQ_BINARY, {slow / "a", slow / "b"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_GE(slow.count("in_flight_max"), 16);
    EXPECT_EQ(slow.count("files_in_flight_max"), 2);
    // What is read past the difference: the depth and a chunk, per file,
    // and the kernel's own read-ahead window.
    const std::size_t bound =
        c.differAt == std::string::npos ? 2 * size : 2 * (c.differAt + (8u << 20) + 2 * chunk + (128u << 10));
    EXPECT_LE(slow.count("bytes"), static_cast<long long>(bound));
}

// Reads are asked for by the helper process, never by the thread that
// reads and compares, which would wait in each request; and neither writes.
TEST(SlowStorageTraced, ReadsAreAskedForByTheHelper)
{
    const std::string unavailable = straceUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    TempDir dir;
    ::mkdir((dir / "src").c_str(), 0755);
    writeFile(dir / "src/a", pattern(size));
    writeFile(dir / "src/b", pattern(size));
    SlowMount slow(dir / "src", dir / "slow", "max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    RunResult r;
    Trace t = traced(dir, "slow/a", "slow/b", r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    EXPECT_EQ(t.threads, 2);
    EXPECT_GT(t.willneedOf["slow/a"], 0);
    EXPECT_GT(t.willneedOf["slow/b"], 0);
    EXPECT_EQ(t.willneedOnMainThreadOf["slow/a"], 0);
    EXPECT_EQ(t.willneedOnMainThreadOf["slow/b"], 0);
}

// Storage whose daemon serves reads one at a time, so that a read asked for
// ahead waits for its data, and whose reads from 16 MiB on stall until the
// test lets them go. fileeq answers 6 at 15 MiB and has exited while a read
// asked for ahead is still stalled: nothing it asked for ahead delays its
// answer. slowfs lets fileeq's own reads from 14 MiB on go only once a read
// is stalled, so that the stall is surely reached first; a fileeq that
// waited for the stalled read would be stopped by the run's watchdog (a
// hang guard, not a measure) and fail.
TEST(SlowStorageStalled, AnswerDoesNotWaitForReadsAskedForAhead)
{
    constexpr std::size_t pairSize = 64u << 20, differAt = 15u << 20;
    TempDir dir;
    ::mkdir((dir / "src").c_str(), 0755);
    std::string b = pattern(pairSize);
    b[differAt] = static_cast<char>(b[differAt] ^ 1);
    writeFile(dir / "src/a", pattern(pairSize));
    writeFile(dir / "src/b", b);
    SlowMount slow(dir / "src", dir / "slow",
                   "async_read=0,stall=" + std::to_string(16u << 20) + ",lead=" + std::to_string(14u << 20) +
                       ",max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    RunOptions options;
    options.watchdogSeconds = 120;
    RunResult r = run(FILEEQ_BINARY, {slow / "a", slow / "b"}, options);
    const long long stalled = slow.count("stalled"), served = slow.count("bytes");
    slow.letGo();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 6);
    EXPECT_GE(stalled, 1);
    // The answer needed nothing past the stall: at most the bytes before
    // it, of both files, were served.
    EXPECT_GT(served, static_cast<long long>(2 * differAt));
    EXPECT_LE(served, static_cast<long long>(2 * (16u << 20)));
}

// The look opens with O_NONBLOCK, so that a FIFO without a writer cannot
// hold the open; the reads must not carry it, since FUSE passes it to the
// daemon with each read, and a daemon may answer EAGAIN.
TEST(SlowStorageFlags, ReadsAreBlocking)
{
    TempDir dir;
    ::mkdir((dir / "src").c_str(), 0755);
    writeFile(dir / "src/a", pattern(3 * chunk));
    writeFile(dir / "src/b", pattern(3 * chunk));
    SlowMount slow(dir / "src", dir / "slow", "max_threads=16");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    RunResult r = run(FILEEQ_BINARY, {slow / "a", slow / "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(slow.count("reads"), 0);
    EXPECT_EQ(slow.count("nonblocking_reads"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowStorage,
                         ::testing::Values(SlowCase{"IdenticalPair", std::string::npos, 0},
                                           SlowCase{"DifferenceAt16MiB", 16u << 20, 6}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
