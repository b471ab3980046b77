// SPDX-License-Identifier: MIT
// Slow storage: fileeq keeps reads in flight for both files at once, counted
// by the file system that serves them (bench/slowfs, a FUSE passthrough),
// not by time. slowfs holds reads from 1 MiB on until enough are in flight
// at once; a reader that keeps fewer going is let through by its watchdog,
// and the counts show it. Needs FUSE and slowfs (built where libfuse3 is
// installed); elsewhere the cases skip and say why.
#include "readsinflight.h"
#include "slowfs_posix.h"
#include "trace_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <memory>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace fileeq_test;

namespace {

constexpr std::size_t size = 48u << 20;

// Where storage holds every read, asking pays, and the trial finds so for
// real: no case of this file tells the program how long a read took.
// Which depth a run settles at is the trial's, which its tests replay from
// recorded runs (readsinflight_test.cpp).
//
// By 20 MiB of each file, the baseline and the first stages are over.
constexpr std::size_t paying = 20u << 20;
// The DosRead of file 1 by which its helper has started and been asked: it
// is read a chunk at a time, 16 blocks a refill, half the baseline's
// refills its own, and then two more.
const std::string onTrial =
    "1:pause " + std::to_string(1 + 16 * ((baselineSettling + baselineRefills) / 2 + 2));

// Reads held 20 ms each: asking pays there by far, even for a comparison
// slowed down by a sanitizer (under ThreadSanitizer, one at 5 ms gained too
// little over the kernel's own read-ahead to keep asking).
const std::string slowEnough = "latency=20000";
const std::string slowEnoughAtLimit64 = slowEnough + ",max_background=64";

// A kernel before Linux 6.5, as the test build stands in for one: its
// cachestat answers ENOSYS, and no filter is in force.
const std::string noCachestat = "1:cachestat:error=38";

// Where no helper can be started: the test build's socketpair fails.
const std::string noHelper = "1:socketpair:error=24";

RunOptions whereAskingPays(const std::string &trace = "", const std::string &faults = "")
{
    RunOptions options;
    options.env = {{"FILEEQ_FAULTS", faults}};
    if (!trace.empty())
        options.env.emplace_back("FILEEQ_READ_TRACE", trace);
    return options;
}

// Whether a run's read trace shows reads in flight asked for some file.
bool keptForSome(const std::string &trace)
{
    std::istringstream lines(readFile(trace));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("ask ", 0) == 0)
            return true;
    return false;
}

// Whether a run's read trace shows reads in flight to be asked for and none
// asked: the storage made reads wait and asking would have paid, and what
// stopped it was that no helper could be started (no room under a limit,
// or the system's start failed).
bool askedButRefused(const std::string &trace)
{
    std::istringstream lines(readFile(trace));
    bool refused = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ask ", 0) == 0)
            return false;
        long long free = 0;
        if (std::sscanf(line.c_str(), "tasks %*s %lld", &free) == 1 && free < tasksToSpare)
            refused = true;
        refused = refused || (line.rfind("start ", 0) == 0 && line.back() == '0');
    }
    return refused;
}

// Writes src/a and src/b of `bytes` bytes each in `dir`, b differing from a
// in the byte at `differAt` (npos: identical).
void writePair(const TempDir &dir, std::size_t bytes, std::size_t differAt = std::string::npos)
{
    ::mkdir((dir / "src").c_str(), 0755);
    std::string b = pattern(bytes);
    if (differAt != std::string::npos)
        b[differAt] = static_cast<char>(b[differAt] ^ 1);
    writeFile(dir / "src/a", pattern(bytes));
    writeFile(dir / "src/b", b);
}

// The most a cold file has had read when a comparison without reads in
// flight stops at `differAt`: up to it, the chunk being compared and the
// next, and the kernel's own read-ahead window.
long long servedWithoutDepth(std::size_t differAt)
{
    return static_cast<long long>(differAt + 2 * chunk + (128u << 10));
}

// Whether the helper kept reads in flight: 8 or more at once, where the
// kernel's own read-ahead alone keeps at most 4.
void expectReadsInFlight(const SlowMount &slow, bool kept)
{
    if (kept)
        EXPECT_GE(slow.count("in_flight_max"), 8);
    else
        EXPECT_LE(slow.count("in_flight_max"), 4);
}

// The place of a device's helper, a name in the abstract socket namespace
// that every fileeq knows: the one helper at a time for the device holds
// it.
std::string helperPlace(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "";
    return "fileeq/helper/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

// Whether some process holds the place (/proc/net/unix lists it).
bool placeHeld(const std::string &place)
{
    return readFile("/proc/net/unix").find(" @" + place + "\n") != std::string::npos;
}

// Holds the place as another fileeq's helper would; -1 where it cannot.
int holdPlace(const std::string &place)
{
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, place.data(), place.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + place.size());
    if (s >= 0 && ::bind(s, reinterpret_cast<const sockaddr *>(&address), length) == 0)
        return s;
    if (s >= 0)
        ::close(s);
    return -1;
}

// How many of the first `length` bytes' pages of `fd` are in memory
// (mincore, which tells the file's owner truly), or -1.
long long pagesInMemory(int fd, std::size_t length)
{
    void *map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return -1;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((length + page - 1) / page);
    long long in = -1;
    if (::mincore(map, length, resident.data()) == 0)
        in = std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
    ::munmap(map, length);
    return in;
}

// Why a case cannot run fileeq in a mount namespace of its own, where it
// unmounts what it must not see, or "".
std::string mountNamespaceUnavailable()
{
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
        return "a mount namespace needs root and unshare (util-linux)";
    if (sh("unshare -m --propagation private true").status != 0)
        return "a mount namespace cannot be made here (a chroot, whose root is no mount point)";
    return "";
}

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
    writePair(dir, size, c.differAt);
    // Requests of 128 KiB, as on a share with the usual read-ahead window
    // that lets 64 requests be in flight, each held 20 ms, so that asking
    // pays: once it is seen to (by 20 MiB, where the trial and the control
    // are over), reads wait until 16, of both files, are in flight.
    SlowMount slow(dir / "src", dir / "slow", slowEnough + ",max_background=64,gate=16,hold=" +
                                                  std::to_string(paying) + ",max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    RunResult r = run(FILEEQ_FAULTY_BINARY, {slow / "a", slow / "b"}, whereAskingPays());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_GE(slow.count("in_flight_max"), 16);
    EXPECT_EQ(slow.count("files_in_flight_max"), 2);
    // What is read past the difference: the depth and a chunk, per file,
    // and the kernel's own read-ahead window.
    const std::size_t bound =
        c.differAt == std::string::npos ? 2 * size : 2 * (c.differAt + mostDepth + 2 * chunk + (128u << 10));
    EXPECT_LE(slow.count("bytes"), static_cast<long long>(bound)) << slow.count("pages_again") << " pages served again";
}

// FUSE holds at most 12 background requests in flight unless the mount
// raises it (slowfs keeps the kernel's default), and read-ahead is sent as
// those; from 9 on (its congestion threshold) it cuts short read-ahead
// asked for through a description that reads sequentially, as fileeq's
// do, and a page it leaves is read alone. With reads held 20 ms, the
// trial keeps the connection near that threshold, with neither cachestat
// nor the connection's counts: at least one read in ten begins while 7 or
// more are in flight (with no helper, at most 3 are), and reads of a page
// alone stay rare. fileeq runs with cachestat and without it, as on
// kernels before Linux 6.5 (the test build's cachestat answers ENOSYS; no
// filter is in force, under which nothing is asked:
// SlowStorageUnderAFilter).
struct LimitCase {
    const char *name;
    std::string faults; // the test build's
};

void PrintTo(const LimitCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowStorageAtDefaultLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SlowStorageAtDefaultLimit, KeepsTheBackgroundLimitFull)
{
    const LimitCase &c = GetParam();
    TempDir dir;
    writePair(dir, size);
    SlowMount slow(dir / "src", dir / "slow", "latency=20000,busy=7,max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    RunResult r = run(FILEEQ_FAULTY_BINARY, {slow / "a", slow / "b"}, whereAskingPays("", c.faults));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slow.count("files_in_flight_max"), 2);
    EXPECT_GE(10 * slow.count("busy_reads"), slow.count("reads"))
        << "reads " << slow.count("reads") << ", begun with 7 in flight " << slow.count("busy_reads");
    // Asks that FUSE cut short, each of which leaves a page for the
    // comparison to read alone: rare at the depth the trial keeps. Made
    // 16 MiB ahead, one read in six was a single page.
    EXPECT_LE(10 * slow.count("page_reads"), slow.count("reads"))
        << "reads " << slow.count("reads") << ", of a page alone " << slow.count("page_reads");
}

INSTANTIATE_TEST_SUITE_P(Kernels, SlowStorageAtDefaultLimit,
                         ::testing::Values(LimitCase{"WithCachestat", ""},
                                           LimitCase{"WithoutCachestat", noCachestat}),
                         [](const auto &info) { return std::string(info.param.name); });

// Who asks for reads ahead, seen under strace: the helper process, never
// the thread that reads and compares, which would wait in each request;
// and only where the file keeps what is read in memory, the kernel's window
// is known and under 2 MiB, the file is larger than what the next read
// brings, what lies ahead is not in memory, and a helper can start. The
// helper asks in order along each file, from past the first block, never
// past the file's end, in pieces of at most twice the window, and up to
// the end of the file (every read 20 ms away, FUSE's limit raised to 64, so
// that asking pays by far and the trial keeps it; 2 ms where a rule keeps
// it from asking). Where part of the file
// is in memory, asking goes on past it. (Which depth the trial keeps is
// replayed from recorded runs.) An unknown window (0: btrfs, tmpfs) gets
// none, and so does a pair in memory. Without cachestat, mincore tells
// root of a file it does not own too. Where the kernel drops a file's data
// at each open (sshfs), it still keeps what is read.
struct AskCase {
    const char *name;
    std::size_t window; // the kernel's read-ahead window
    std::size_t size;
    enum { cold, warm, ranges } cache;
    std::string faults;                // the test build's, besides its plan (noCachestat, noHelper)
    enum { none, kept } asked;         // reads asked for by the helper, to the end
    std::string storage = "";          // slowfs's options; "": slow enough where kept, 2 ms where not
    uid_t owner = 0;                      // of the files, when not 0 (needs root)
    std::vector<std::pair<unsigned, unsigned>> warmMiB = {}; // ranges: [from, to) in memory
};

void PrintTo(const AskCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowStorageTraced : public ::testing::TestWithParam<AskCase> {};

TEST_P(SlowStorageTraced, ReadsAreAskedForByTheHelperOnlyWhereNeeded)
{
    const AskCase &c = GetParam();
    const std::string unavailable = straceUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    TempDir dir;
    writePair(dir, c.size);
    const std::string storage =
        !c.storage.empty() ? c.storage : c.asked == AskCase::kept ? slowEnough + ",max_background=64" : "latency=2000";
    SlowMount slow(dir / "src", dir / "slow",
                   storage + ",readahead=" + std::to_string(c.window) +
                       (storage.find("max_threads") == std::string::npos ? ",max_threads=64" : ""));
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();
    if (c.window != 128u << 10 && !slow.setWindow(c.window))
        GTEST_SKIP() << "setting the read-ahead window needs root";
    if (c.owner != 0 && ::geteuid() != 0)
        GTEST_SKIP() << "files of another user need root";
    for (const char *name : {"a", "b"}) {
        if (c.owner != 0) {
            ASSERT_EQ(::chown((dir / ("src/" + std::string(name))).c_str(), c.owner, c.owner), 0);
        }
        for (const auto &[from, to] : c.warmMiB) {
            ASSERT_EQ(sh("dd if=" + quote(slow / name) + " of=/dev/null bs=1M count=" + std::to_string(to - from) +
                         " skip=" + std::to_string(from) + " status=none").status, 0);
        }
        if (c.cache == AskCase::warm) {
            // Read until every page is in memory: on busy cores one read
            // through FUSE has left a few pages out (12282 of 12288), and a
            // pair that is not warm rightly gets reads in flight.
            const long long pages = static_cast<long long>(c.size / 4096);
            const int fd = ::open((slow / name).c_str(), O_RDONLY | O_CLOEXEC);
            long long warm = -1;
            for (int tries = 0; tries < 10 && warm != pages; ++tries) {
                (void)readFile(slow / name);
                warm = pagesInMemory(fd, c.size);
            }
            ::close(fd);
            ASSERT_EQ(warm, pages) << name << " warmed";
        }
    }

    // Where no reads are to be asked for, the test build holds each file's
    // first read as slow storage would, so that refills are seen to wait
    // at once: each case holds by its own rule (in memory, the window, the
    // size, no helper), never by reads that happen to come quickly, and
    // the tracer's own stops decide nothing.
    RunResult r;
    const std::string plan = c.faults;
    Trace t = traced(dir, "slow/a", "slow/b", r, "", {}, plan);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    EXPECT_EQ(t.willneedOnMainThreadOf["slow/a"], 0);
    EXPECT_EQ(t.willneedOnMainThreadOf["slow/b"], 0);
    if (c.asked != AskCase::none) {
        EXPECT_GE(t.threads, 2);
        for (const char *name : {"slow/a", "slow/b"}) {
            EXPECT_GT(t.willneedOf[name], 0) << name;
            const std::vector<std::uint64_t> &offsets = t.willneedOffsetsOf[name];
            const std::vector<std::uint64_t> &ends = t.willneedEndsOf[name];
            EXPECT_GE(offsets.empty() ? 0 : *std::min_element(offsets.begin(), offsets.end()), block) << name;
            EXPECT_LE(ends.empty() ? 0 : *std::max_element(ends.begin(), ends.end()), c.size) << name;
            for (std::size_t i = 0; i < offsets.size(); ++i)
                EXPECT_LE(ends[i] - offsets[i], 2 * c.window) << name << " at " << offsets[i];
            // The helper begins where the comparison was when it asked for
            // the file, and leaves no piece out from there to its last but
            // those the comparison had read past (where the file was in
            // memory, the comparison may go faster than the helper): what
            // lies ahead of the comparison is asked, reached or not.
            auto aPosition = [&](std::uint64_t offset) {
                return std::any_of(t.requestsOf[name].begin(), t.requestsOf[name].end(),
                                   [&](const auto &request) { return request.first == offset; });
            };
            std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
            for (std::size_t i = 0; i < offsets.size(); ++i)
                asked.push_back({offsets[i], ends[i]});
            std::sort(asked.begin(), asked.end());
            std::uint64_t reached = 0;
            for (const auto &[from, to] : asked) {
                EXPECT_TRUE(from <= reached || aPosition(from))
                    << name << ": nothing asked in [" << reached << ", " << from << ")";
                reached = std::max(reached, to);
            }
            // What the comparison asked the helper for: up to the end of the
            // file.
            std::uint64_t lastTo = 0;
            for (const auto &[position, to] : t.requestsOf[name])
                lastTo = std::max(lastTo, to);
            EXPECT_EQ(lastTo, c.size) << name;
        }
    } else {
        EXPECT_EQ(t.threads, 1);
        for (const char *name : {"slow/a", "slow/b"}) {
            std::string asked;
            for (const std::uint64_t offset : t.willneedOffsetsOf[name])
                asked += " " + std::to_string(offset);
            EXPECT_EQ(t.willneedOf[name], 0) << name << " asked at" << asked;
            // Opening and sizing a file takes 7, its facts one more, and
            // a look at what lies ahead without cachestat one each time
            // the baseline would start counting: one for each refill
            // would be 192.
            const std::size_t lookEvery = chunk * static_cast<std::size_t>(baselineSettling) / 2;
            EXPECT_LE(t.fstatsOf[name], 7 + 1 + static_cast<int>(c.size / lookEvery)) << name;
        }
    }
    int windowLookups = 0;
    for (const auto &[path, flags] : t.opensOf)
        windowLookups += path.find("read_ahead_kb") != std::string::npos ? static_cast<int>(flags.size()) : 0;
    EXPECT_LE(windowLookups, 2 * 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowStorageTraced,
    ::testing::Values(
        AskCase{"ColdPair", 128u << 10, size, AskCase::cold, {}, AskCase::kept},
        AskCase{"ColdPairWithoutCachestat", 128u << 10, size, AskCase::cold, noCachestat, AskCase::kept},
        AskCase{"ColdPairWindowOf2MiB", 2u << 20, size, AskCase::cold, {}, AskCase::none},
        AskCase{"WarmPair", 128u << 10, size, AskCase::warm, {}, AskCase::none},
        AskCase{"WarmPairWithoutCachestat", 128u << 10, size, AskCase::warm, noCachestat, AskCase::none},
        // What the first block and one chunk leave of each file.
        AskCase{"SmallColdPair", 128u << 10, block + chunk, AskCase::cold, {}, AskCase::none},
        // Where no helper can be started, the comparison does not ask itself.
        AskCase{"ColdPairNoHelper", 128u << 10, size, AskCase::cold, noHelper, AskCase::none},
        AskCase{"ColdPairWarmInTheMiddle", 128u << 10, size, AskCase::ranges, {}, AskCase::kept,
                slowEnough + ",max_background=64", 0, {{4, 28}}},
        // In memory for its first half: the baseline waits until what it
        // counts is not (then not mixed with refills from memory).
        AskCase{"WarmForItsFirstHalf", 128u << 10, size, AskCase::ranges, {}, AskCase::kept,
                slowEnough + ",max_background=64", 0, {{0, 24}}},
        AskCase{"ColdPairWarmFor192MiB", 128u << 10, 256u << 20, AskCase::ranges, {}, AskCase::kept,
                slowEnough + ",max_background=64", 0, {{4, 196}}},
        AskCase{"ColdPairWindowUnknown", 0, size, AskCase::cold, {}, AskCase::none},
        AskCase{"OddSizedPairWithoutCachestat", 128u << 10, size + 1000, AskCase::cold, noCachestat, AskCase::kept},
        AskCase{"ColdPairOfAnotherUserWithoutCachestat", 128u << 10, size, AskCase::cold, noCachestat, AskCase::kept,
                slowEnough + ",max_background=64", 65534},
        AskCase{"ColdPairDroppedFromMemoryAtEachOpen", 128u << 10, size, AskCase::cold, {}, AskCase::kept,
                slowEnough + ",max_background=64,keep_cache=0"}),
    [](const auto &info) { return std::string(info.param.name); });

// A file whose data ends at 4 MiB, followed by a hole to its end (the test
// build answers SEEK_HOLE so, on a file system believed about holes), read
// through slowfs beside a dense copy of itself on local storage: no read
// is asked for past the data known to lie ahead, nor into the hole while
// the other file's reads go on. slowfs counts the reads from 4.5 MiB on
// (past the kernel's own read-ahead), held 1 ms each, so that reads asked
// for there would begin before fileeq ends.
TEST(SlowStorageHoles, NoReadsAreAskedForIntoAHole)
{
    constexpr std::size_t pairSize = 24u << 20, data = 4u << 20;
    TempDir dir;
    ::mkdir((dir / "src").c_str(), 0755);
    std::string bytes = pattern(data) + std::string(pairSize - data, '\0');
    writeFile(dir / "src/a", bytes);
    writeFile(dir / "b", bytes);
    SlowMount slow(dir / "src", dir / "slow",
                   "latency=1000,mark=" + std::to_string(data + (512u << 10)) + ",max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    RunOptions options;
    options.env = {{"FILEEQ_FAULTS", "1:fstype=" + std::to_string(EXT4_SUPER_MAGIC) + ";1:hole=" +
                                         std::to_string(data) + "-" + std::to_string(pairSize)}};
    RunResult r = run(FILEEQ_FAULTY_BINARY, {slow / "a", dir / "b"}, options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(slow.count("bytes"), static_cast<long long>(data));
    EXPECT_EQ(slow.count("reads_past_mark"), 0);
}

// Whether `fd` reads to its end, and what it held; a hang guard of a
// minute, not a measure, ends the wait.
bool readsToItsEnd(int fd, std::string &bytes)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60 * 1000) != 1)
            return false;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// The error of an exclusive lock on the file, not waited for; 0 once taken.
int exclusiveLockError(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Storage whose reads from 16 MiB on stall until the test lets them go: a
// share that stops answering. fileeq answers 6 and has exited, and nothing
// of it holds the files, whatever the storage:
//   - FUSE's background limit at its default of 12 and at 64: the pair
//     differs in the last refill that ends before the stall (refills start
//     a block past each chunk: the next one reaches past the stall), which
//     fileeq reads while reads asked for ahead are stalled past it. Had they taken every slot,
//     the reads the answer needs would wait behind them (1.4 waited so).
//     The helper waits in none of them, so that fileeq ends it at once;
//   - a daemon that serves reads one at a time (FUSE sends no read-ahead
//     in the background), so that an ask waits for its data in the
//     helper: the helper waits there, never fileeq, which ends it at once
//     (the pair differs at 15 MiB, where the asks may or may not have
//     reached the stall).
// Standard output is a pipe, as in $(fileeq a b): it reaches its end once
// fileeq has exited, held by nothing fileeq started; the shared lock is
// gone with fileeq, so that an exclusive one is taken at once; and the
// mount can be unmounted at once, which fails while any process holds a
// file of it. A fileeq that waits is let go after a minute (a hang guard,
// not a measure) and fails.
struct StallCase {
    const char *name;
    const char *options;
    std::size_t differAt;
    bool reachesTheStall; // reads asked for ahead reach it
};

void PrintTo(const StallCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowStorageThatStalls : public ::testing::TestWithParam<StallCase> {};

TEST_P(SlowStorageThatStalls, AnswerDoesNotWaitForReadsAskedForAhead)
{
    constexpr std::size_t pairSize = 64u << 20, stallAt = 16u << 20;
    const StallCase &c = GetParam();
    TempDir dir;
    writePair(dir, pairSize, c.differAt);
    SlowMount slow(dir / "src", dir / "slow",
                   std::string(c.options) + ",stall=" + std::to_string(stallAt) + ",max_threads=128");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();
    const std::string out = dir / "out";
    ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);

    RunOptions options;
    options.watchdogSeconds = 120;
    options.stdoutPath = out;
    options.env = {{"FILEEQ_READ_TRACE", dir / "trace"}};
    bool ended = false, unmounted = false;
    std::string printed;
    long long stalledAtTheEnd = -1;
    int lockError = -1;
    options.whileRunning = [&] {
        const int pipe = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        ended = pipe >= 0 && readsToItsEnd(pipe, printed);
        stalledAtTheEnd = slow.count("stalled");
        lockError = exclusiveLockError(slow / "a");
        unmounted = ended && slow.unmount();
        if (!ended)
            slow.letGo(); // so that a fileeq that waits can end, and fail
        if (pipe >= 0)
            ::close(pipe);
    };
    RunResult r = run(FILEEQ_FAULTY_BINARY, {slow / "a", slow / "b"}, options);
    const long long served = unmounted ? -1 : slow.count("bytes");
    slow.letGo();
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(ended);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(lockError, 0) << std::strerror(lockError);
    EXPECT_TRUE(unmounted) << "the mount was busy once fileeq had ended";
    const std::string trace = readFile(dir / "trace");
    EXPECT_NE(trace.find("\nask "), std::string::npos);
    if (c.reachesTheStall) {
        EXPECT_GE(stalledAtTheEnd, 1);
    }
    (void)served;
}

INSTANTIATE_TEST_SUITE_P(Storage, SlowStorageThatStalls,
                         ::testing::Values(StallCase{"OneReadAtATime", "async_read=0,latency=5000", 15u << 20, false},
                                           StallCase{"DefaultLimitAt20ms", slowEnough.c_str(), (16u << 20) - chunk, true},
                                           StallCase{"Limit64At20ms", slowEnoughAtLimit64.c_str(),
                                                     (16u << 20) - chunk, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The helper that asks for reads ahead may fail fileeq in two ways: stuck
// in storage, so that it takes no more requests (the test build keeps it
// from taking any, and gives its socket room for a few), or gone (killed
// here while the test build holds fileeq at its third read). Either way the
// cold pair is compared to its end and found identical: fileeq neither
// waits for a full socket nor dies of a send to a helper that has gone.
struct HelperCase {
    const char *name;
    const char *plan;
    bool kill;
};

void PrintTo(const HelperCase &c, std::ostream *os)
{
    *os << c.name;
}

// What /proc says of process `pid` after its name: "state ppid pgrp ...",
// or "" once it is gone. The name may hold anything but ')'.
std::string statusOf(const std::string &pid)
{
    const std::string stat = readFile("/proc/" + pid + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos ? "" : stat.substr(close + 2);
}

// The children of process `pid`, or none where /proc does not list them.
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::istringstream list(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> children;
    for (pid_t child; list >> child;)
        children.push_back(child);
    return children;
}

// The helpers of the fileeq this process runs: its one child's children.
std::vector<pid_t> helpersOfTheRun()
{
    const std::vector<pid_t> run = childrenOf(::getpid());
    return run.size() == 1 ? childrenOf(run[0]) : std::vector<pid_t>{};
}

// The run's one helper, or 0 where it has none or more than one.
pid_t theHelperOfTheRun()
{
    const std::vector<pid_t> found = helpersOfTheRun();
    return found.size() == 1 ? found[0] : 0;
}

// A pair on slowfs whose reads all wait, and a pause to hold the test
// build once its helper has started.
struct PairWithAHelper {
    TempDir dir;
    bool written = (writePair(dir, size), true);
    SlowMount slow{dir / "src", dir / "slow", slowEnough + ",max_threads=64"};
    Pause pause{dir};
};

// Kills process `pid` and waits until it has exited (a zombie, whose
// descriptors are closed); a hang guard of a minute, not a measure.
bool killAndWait(pid_t pid)
{
    if (::kill(pid, SIGKILL) != 0)
        return false;
    for (int tries = 0; tries < 6000; ++tries) {
        const std::string status = statusOf(std::to_string(pid));
        if (status.empty() || status[0] == 'Z')
            return true;
        ::usleep(10000);
    }
    return false;
}

class SlowStorageHelper : public ::testing::TestWithParam<HelperCase> {};

TEST_P(SlowStorageHelper, FailingHelperDoesNotFailTheComparison)
{
    const HelperCase &c = GetParam();
    PairWithAHelper pair;
    if (!pair.slow.skip().empty())
        GTEST_SKIP() << pair.slow.skip();

    Pause &pause = pair.pause;
    RunOptions options;
    options.watchdogSeconds = 60;
    bool killed = false;
    pid_t helper = 0;
    if (c.kill) {
        options.env = pause.env(std::string(c.plan));
        options.whileRunning = [&] {
            if (!pause.held())
                return;
            // fileeq is this process's one child; its helper, its one
            // child, started at the second refill, once the first waited.
            helper = theHelperOfTheRun();
            killed = helper > 0 && killAndWait(helper);
            (void)pause.goOn();
        };
    } else {
        options.env = {{"FILEEQ_FAULTS", c.plan}};
    }
    RunResult r = run(FILEEQ_FAULTY_BINARY, {pair.slow / "a", pair.slow / "b"}, options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    if (c.kill) {
        EXPECT_TRUE(killed) << "helper " << helper;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowStorageHelper,
                         ::testing::Values(HelperCase{"Stuck", "1:helper:stuck", false},
                                           HelperCase{"Killed", onTrial.c_str(), true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The helper holds copies of fileeq's files, and nothing else of its
// caller's: held while it asks, it has none of the standard streams, so
// that a pipe fileeq writes to reaches its end with fileeq. And fileeq
// ends it and waits for it as it closes the files: held once fileeq has
// closed file a, fileeq has no child left, not even one that has ended
// and is still to be waited for (under a reaper that waits only for its
// own children, as a container's first process may, it would stay a
// zombie), and an exclusive lock on a is taken at once.
TEST(SlowStorageHelperCopies, HoldNoStandardStreamAndEndWithTheFiles)
{
    for (const std::string &at : {onTrial, std::string("1:pause:closed")}) {
        SCOPED_TRACE(at);
        PairWithAHelper pair;
        if (!pair.slow.skip().empty())
            GTEST_SKIP() << pair.slow.skip();
        Pause &pause = pair.pause;
        RunOptions options;
        options.watchdogSeconds = 60;
        options.env = pause.env(at);
        bool held = false;
        std::vector<pid_t> helpers;
        int lockError = -1;
        std::vector<std::string> streamsKept;
        options.whileRunning = [&] {
            held = pause.held();
            if (!held)
                return;
            helpers = helpersOfTheRun();
            lockError = exclusiveLockError(pair.slow / "a");
            for (const pid_t helper : helpers)
                for (const char *stream : {"0", "1", "2"})
                    if (::access(("/proc/" + std::to_string(helper) + "/fd/" + stream).c_str(), F_OK) == 0)
                        streamsKept.push_back(stream);
            (void)pause.goOn();
        };
        RunResult r = run(FILEEQ_FAULTY_BINARY, {pair.slow / "a", pair.slow / "b"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(held);
        if (at == onTrial) {
            EXPECT_EQ(helpers.size(), 1u);
            EXPECT_EQ(streamsKept, std::vector<std::string>{});
        } else {
            EXPECT_EQ(helpers, std::vector<pid_t>{});
            EXPECT_EQ(lockError, 0) << std::strerror(lockError);
        }
    }
}

// The helper waits for requests without taking a core: held while asking
// pays, once the helper has asked for what it was given, it comes to rest, neither running nor waiting to run (its scheduler statistics stay
// the same across 100 ms). One that polled its socket would never rest.
// A hang guard of 30 s, not a measure, ends the wait.
TEST(SlowStorageHelperIdle, WaitsForRequestsWithoutTakingACore)
{
    PairWithAHelper pair;
    if (!pair.slow.skip().empty())
        GTEST_SKIP() << pair.slow.skip();

    Pause &pause = pair.pause;
    RunOptions options;
    options.watchdogSeconds = 90;
    options.env = pause.env(onTrial);
    pid_t helper = 0;
    bool rested = false;
    options.whileRunning = [&] {
        if (!pause.held())
            return;
        helper = theHelperOfTheRun();
        const std::string stats = "/proc/" + std::to_string(helper) + "/schedstat";
        std::string before = helper > 0 ? readFile(stats) : "";
        for (int tries = 0; tries < 300 && !before.empty() && !rested; ++tries) {
            ::usleep(100000);
            const std::string now = readFile(stats);
            rested = now == before;
            before = now;
        }
        (void)pause.goOn();
    };
    RunResult r = run(FILEEQ_FAULTY_BINARY, {pair.slow / "a", pair.slow / "b"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_GT(helper, 0);
    EXPECT_TRUE(rested) << "helper " << helper;
}

// A file whose first page has left memory by the time it is judged
// (memory pressure, reclaim; here dropped by the test while fileeq is held
// before its second block, once both first blocks are read) is not taken
// for one whose reads leave nothing in memory: it is judged by what its
// first refill left. (Judged from the first page, it got none: at most 3
// in flight.)
TEST(SlowStorageJudged, FirstPageDroppedBeforeAskingStillGetsReadsInFlight)
{
    TempDir dir;
    writePair(dir, size);
    SlowMount slow(dir / "src", dir / "slow", slowEnough + ",max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    Pause pause(dir);
    RunOptions options;
    options.watchdogSeconds = 60;
    options.env = pause.env("1:pause 2");
    std::vector<long long> firstPagesLeft;
    options.whileRunning = [&] {
        if (!pause.held())
            return;
        for (const std::string &name : {slow / "a", slow / "b"}) {
            const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            (void)::posix_fadvise(fd, 0, 4096, POSIX_FADV_DONTNEED);
            firstPagesLeft.push_back(pagesInMemory(fd, 4096));
            ::close(fd);
        }
        (void)pause.goOn();
    };
    RunResult r = run(FILEEQ_FAULTY_BINARY, {slow / "a", slow / "b"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(firstPagesLeft, (std::vector<long long>{0, 0}));
    expectReadsInFlight(slow, true);
}

// The processes of process group `group`, but for zombies, which hold
// nothing.
std::vector<pid_t> liveMembersOf(pid_t group)
{
    std::vector<pid_t> members;
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr)
        return members;
    while (dirent *entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::istringstream rest(statusOf(entry->d_name));
        char state = 0;
        long parent = 0, pgrp = 0;
        if (rest >> state >> parent >> pgrp && pgrp == group && state != 'Z')
            members.push_back(pid);
    }
    ::closedir(proc);
    return members;
}

// fileeq killed while reads it asked for ahead are stalled: nothing of it
// stays behind, holding the files. The storage reads asynchronously, as
// FUSE does by default, so that a process waiting for a read there can be
// killed (a read that a daemon serving one at a time has taken cannot be
// given up by anyone until it answers). fileeq runs in a process group of
// its own, which every process it starts joins.
TEST(SlowStorageStalled, KilledWhileReadsAreInFlightLeavesNothingBehind)
{
    if (::access("/proc/self/stat", R_OK) != 0)
        GTEST_SKIP() << "no /proc here";
    constexpr std::size_t pairSize = 64u << 20;
    TempDir dir;
    writePair(dir, pairSize);
    SlowMount slow(dir / "src", dir / "slow",
                   slowEnough + ",stall=" + std::to_string(16u << 20) + ",max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    const std::string a = slow / "a", b = slow / "b";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(FILEEQ_FAULTY_BINARY, FILEEQ_FAULTY_BINARY, a.c_str(), b.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::setpgid(child, child); // whichever runs first
    // Waits (a hang guard of a minute, not a measure) until a read is stalled.
    for (int tries = 0; tries < 6000 && slow.count("stalled") < 1; ++tries)
        ::usleep(10000);
    const long long stalled = slow.count("stalled");
    const std::string place = helperPlace(a);
    const bool heldWhileStalled = placeHeld(place);
    ::kill(child, SIGKILL);
    // Hang guards of half a minute each, not measures.
    int status = 0;
    bool ended = false;
    for (int tries = 0; tries < 3000 && !ended; ++tries) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended)
            ::usleep(10000);
    }
    std::vector<pid_t> left = liveMembersOf(child);
    for (int tries = 0; tries < 3000 && !left.empty(); ++tries) {
        ::usleep(10000);
        left = liveMembersOf(child);
    }
    const long long stalledAfter = slow.count("stalled");
    for (pid_t pid : left)
        ::kill(pid, SIGKILL);
    slow.letGo();
    if (!ended)
        ::waitpid(child, &status, 0);
    EXPECT_GE(stalled, 1);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(left, std::vector<pid_t>{}) << "still there while " << stalledAfter << " reads are stalled";
    // The helper held its device's place, and ending freed it.
    EXPECT_TRUE(heldWhileStalled);
    EXPECT_FALSE(placeHeld(place));
}

// Files opened with FUSE's direct_io, as network file systems often open
// them, keep nothing in memory: what a helper read ahead would be read
// again by the comparison (1.4 had slowfs serve every byte twice). Each
// byte is served once, and a little of what the kernel reads ahead.
TEST(SlowStorageDirectIo, EveryByteIsServedOnce)
{
    TempDir dir;
    writePair(dir, size);
    SlowMount slow(dir / "src", dir / "slow", "direct_io=1,latency=5000,max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    RunResult r = run(FILEEQ_FAULTY_BINARY, {slow / "a", slow / "b"}, whereAskingPays());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(slow.count("bytes"), static_cast<long long>(2 * size));
    EXPECT_LE(slow.count("bytes"), static_cast<long long>(2 * size + 2 * (size / 50)));
}

// The look opens with O_NONBLOCK, so that a FIFO without a writer cannot
// hold the open; the reads must not carry it, since FUSE passes it to the
// daemon with each read, and a daemon may answer EAGAIN.
TEST(SlowStorageFlags, ReadsAreBlocking)
{
    TempDir dir;
    writePair(dir, 3 * chunk);
    SlowMount slow(dir / "src", dir / "slow", "max_threads=16");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    RunResult r = run(FILEEQ_BINARY, {slow / "a", slow / "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(slow.count("reads"), 0);
    EXPECT_EQ(slow.count("nonblocking_reads"), 0);
}

// Whatever the trial finds, what is read past a difference stays within
// the depth: a pair that differs at 16 MiB has had at most 16 MiB more of
// each cold file read than up to the difference, the chunk being compared
// and the kernel's own read-ahead, where slowfs answers at once (as local
// storage behind FUSE does), where it holds one file's first block a
// millisecond but the other file is in memory already, and where only the
// first refills wait.
struct QuickCase {
    const char *name;
    std::string storage; // slowfs's options
    bool secondWarm;
};

void PrintTo(const QuickCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowStorageQuick : public ::testing::TestWithParam<QuickCase> {};

TEST_P(SlowStorageQuick, ReadsPastTheDifferenceStayWithinTheDepth)
{
    const QuickCase &c = GetParam();
    constexpr std::size_t differAt = 16u << 20;
    TempDir dir;
    writePair(dir, size, differAt);
    SlowMount slow(dir / "src", dir / "slow", c.storage + "max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();
    if (c.secondWarm) {
        ASSERT_EQ(readFile(slow / "b").size(), size);
    }
    const long long before = slow.count("bytes");

    RunResult r = run(FILEEQ_FAULTY_BINARY, {slow / "a", slow / "b"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "");
    const long long cold = c.secondWarm ? 1 : 2;
    EXPECT_LE(slow.count("bytes") - before, cold * (servedWithoutDepth(differAt) + static_cast<long long>(mostDepth)));
}

const std::string firstBlocksOnly = "slow_to=" + std::to_string(block) + ",";
// The read from 128 KiB on, which the first refill waits for.
const std::string firstRefillsOnly =
    "slow_from=" + std::to_string(block) + ",slow_to=" + std::to_string((128u << 10) + 1) + ",";

INSTANTIATE_TEST_SUITE_P(Cases, SlowStorageQuick,
                         ::testing::Values(QuickCase{"AnswersAtOnce", "", false},
                                           QuickCase{"OneFirstBlockHeldTheOtherInMemory",
                                                     "latency=1000," + firstBlocksOnly, true},
                                           QuickCase{"FirstRefillsHeldAsOnLocalDisks",
                                                     "latency=1000," + firstRefillsOnly, false},
                                           QuickCase{"EveryReadHeld", "latency=2000,", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// One helper at a time for each device, across every fileeq: comparisons
// that share storage keep it busy with their own reads, and a helper each
// would take the slots their reads need (300 pairs through FUSE at 5 ms
// under xargs -P 32 took 1.6 times as long, with twice the tasks). a is on
// one share, b on another; with the place of either held (as by another
// fileeq's helper), no helper: neither share sees more in flight than the
// kernel's own read-ahead; with both free, reads are kept in flight on
// both.
struct PlaceCase {
    const char *name;
    bool holdA, holdB;
};

void PrintTo(const PlaceCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowStorageHelperPlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(SlowStorageHelperPlace, OneHelperAtATimeForEachDevice)
{
    const PlaceCase &c = GetParam();
    TempDir dir;
    std::string b = pattern(size);
    b[16u << 20] ^= 1;
    ::mkdir((dir / "one").c_str(), 0755);
    ::mkdir((dir / "two").c_str(), 0755);
    writeFile(dir / "one/a", pattern(size));
    writeFile(dir / "two/b", b);
    SlowMount one(dir / "one", dir / "slow-one", slowEnough + ",max_threads=64");
    SlowMount two(dir / "two", dir / "slow-two", slowEnough + ",max_threads=64");
    if (!one.skip().empty() || !two.skip().empty())
        GTEST_SKIP() << one.skip() << two.skip();
    std::vector<int> held;
    for (const auto &[hold, file] : {std::pair{c.holdA, one / "a"}, std::pair{c.holdB, two / "b"}}) {
        if (hold) {
            held.push_back(holdPlace(helperPlace(file)));
            ASSERT_GE(held.back(), 0) << std::strerror(errno);
        }
    }

    RunResult r = run(FILEEQ_FAULTY_BINARY, {one / "a", two / "b"}, whereAskingPays());
    for (int s : held)
        ::close(s);
    EXPECT_EQ(r.status, 6);
    const bool helper = !c.holdA && !c.holdB;
    expectReadsInFlight(one, helper);
    expectReadsInFlight(two, helper);
}

INSTANTIATE_TEST_SUITE_P(Places, SlowStorageHelperPlace,
                         ::testing::Values(PlaceCase{"BothFree", false, false},
                                           PlaceCase{"FirstFilesHeld", true, false},
                                           PlaceCase{"SecondFilesHeld", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Reads in flight with cachestat, and with it refused with an error other
// than ENOSYS, with no filter in sight (/proc shows none, as inside some
// containers): what is in memory is asked of mincore, which tells the
// files' owner truly, and reads are kept in flight as with cachestat.
// Counted by slowfs: the most reads in flight at once, 8 or more with
// reads asked for ahead, at most 4 with only the comparison's own and the
// kernel's.
struct AsToldCase {
    const char *name;
    const char *faults;
    bool inFlight;
};

void PrintTo(const AsToldCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowStorageAsTold : public ::testing::TestWithParam<AsToldCase> {};

TEST_P(SlowStorageAsTold, KeepsReadsInFlightOnlyWhereTheStorageWaits)
{
    constexpr std::size_t pairSize = 32u << 20, differAt = 16u << 20;
    TempDir dir;
    writePair(dir, pairSize, differAt);
    SlowMount slow(dir / "src", dir / "slow", slowEnough + ",readahead=131072,max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    RunOptions options;
    options.env = {{"FILEEQ_FAULTS", GetParam().faults}};
    RunResult r = run(FILEEQ_FAULTY_BINARY, {slow / "a", slow / "b"}, options);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "");
    expectReadsInFlight(slow, GetParam().inFlight);
}

// A file replaced on the share's own side while fileeq has it open, as
// sshfs or bindfs see a file replaced on their server: slowfs renames
// a.new over a just after fileeq opens a. The old a differs from b at
// 20 MiB, the new a at 100 bytes, in the first block, which fileeq has read
// before any read is kept in flight: a read of the new file asked for
// through another open of a's name would fill the page cache of the a that
// fileeq holds with bytes that match b there, and the pair would compare
// identical. fileeq opens each file once, and only through those opens are
// reads asked for, with reads in flight kept (the helper at work): 6 in
// every run, whatever the timing. Read-only and read-write mounts, the new
// file given the old one's mtime (as cp -p and rsync -a keep it), and a
// mount that drops a file's data at each open (sshfs).
struct ReplacedCase {
    const char *name;
    std::string storage; // slowfs's options
    bool mtimeKept;
};

void PrintTo(const ReplacedCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowStorageReplaced : public ::testing::TestWithParam<ReplacedCase> {};

TEST_P(SlowStorageReplaced, ReadsOnlyTheFileItOpened)
{
    const ReplacedCase &c = GetParam();
    constexpr std::size_t bytes = 48u << 20, oldAt = 20u << 20, newAt = 100;
    TempDir dir;
    ::mkdir((dir / "src").c_str(), 0755);
    const std::string b = pattern(bytes);
    std::string a = b;
    a[oldAt] = static_cast<char>(a[oldAt] ^ 1);
    writeFile(dir / "src/a", a);
    a = b;
    a[newAt] = static_cast<char>(a[newAt] ^ 1);
    writeFile(dir / "src/a.new", a);
    writeFile(dir / "src/b", b);
    if (c.mtimeKept) {
        struct stat old;
        ASSERT_EQ(::stat((dir / "src/a").c_str(), &old), 0);
        const struct timespec times[2] = {old.st_atim, old.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src/a.new").c_str(), times, 0), 0);
    }
    SlowMount slow(dir / "src", dir / "slow", c.storage + slowEnough + ",swap=a,max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    RunResult r = run(FILEEQ_FAULTY_BINARY, {slow / "a", slow / "b"}, whereAskingPays());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(slow.count("opens"), 2);
    EXPECT_GE(slow.count("in_flight_max"), 8);
    // The share's a is the new file now.
    EXPECT_EQ(readFile(dir / "src/a"), a);
}

INSTANTIATE_TEST_SUITE_P(Mounts, SlowStorageReplaced,
                         ::testing::Values(ReplacedCase{"ReadOnly", "ro,", false},
                                           ReplacedCase{"ReadWrite", "", false},
                                           ReplacedCase{"ReadWriteMtimeKept", "", true},
                                           ReplacedCase{"DataDroppedAtEachOpen", "keep_cache=0,", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The helper is a process of the caller's, started only where it leaves
// room under the caller's process limit and its cgroup's pids limit (64
// tasks). Under a limit just above the tasks running now (root's limit is
// one fileeq obeys, though the kernel does not hold root to it), no
// helper: slowfs never sees more than the kernel's own read-ahead in
// flight; under one with room, the helper keeps reads in flight.
long long tasksNow()
{
    std::string text = readFile("/proc/loadavg");
    const std::size_t slash = text.find('/');
    return slash == std::string::npos ? -1 : std::atoll(text.c_str() + slash + 1);
}

struct BudgetCase {
    const char *name;
    long long room; // tasks the limit leaves over those running now; -1: no limit
    bool helper;
};

void PrintTo(const BudgetCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowStorageProcessLimit : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(SlowStorageProcessLimit, StartsAHelperOnlyWithRoomToSpare)
{
    const BudgetCase &c = GetParam();
    if (::access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    TempDir dir;
    writePair(dir, size, 16u << 20);
    SlowMount slow(dir / "src", dir / "slow", slowEnough + ",max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();
    const long long tasks = tasksNow();
    ASSERT_GT(tasks, 0);

    // No limit at all cannot be set without CAP_SYS_RESOURCE, which a
    // container may withhold even from root: the test build reports one.
    RunOptions options = whereAskingPays(dir / "trace");
    if (c.room < 0)
        options.env[0].second += ";1:nproc:unlimited";
    const std::string limit = "--nproc=" + std::to_string(tasks + (c.room < 0 ? 20 : c.room));
    RunResult r = run("/usr/bin/prlimit", {limit, FILEEQ_FAULTY_BINARY, slow / "a", slow / "b"}, options);
    EXPECT_EQ(r.status, 6);
    expectReadsInFlight(slow, c.helper);
    EXPECT_EQ(askedButRefused(dir / "trace"), !c.helper);
}

INSTANTIATE_TEST_SUITE_P(Limits, SlowStorageProcessLimit,
                         ::testing::Values(BudgetCase{"LittleRoom", 20, false},
                                           BudgetCase{"RoomToSpare", 400, true}, BudgetCase{"Unlimited", -1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The same under a cgroup's pids limit (as root, where the pids controller
// is there to use): fileeq runs in a cgroup of its own whose limit leaves
// 20 tasks over those in it, or 400.
TEST_P(SlowStorageProcessLimit, StartsAHelperOnlyWithRoomUnderTheCgroupsPidsLimit)
{
    const BudgetCase &c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a cgroup needs root";
    std::string base;
    if (::access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0)
        base = "/sys/fs/cgroup/pids"; // cgroup v1
    else if (readFile("/sys/fs/cgroup/cgroup.subtree_control").find("pids") != std::string::npos)
        base = "/sys/fs/cgroup";
    else
        GTEST_SKIP() << "no pids controller to use in /sys/fs/cgroup";
    TempDir dir;
    writePair(dir, size, 16u << 20);
    SlowMount slow(dir / "src", dir / "slow", slowEnough + ",max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();
    const std::string group = base + "/fileeq-test-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(group.c_str(), 0755), 0) << std::strerror(errno);
    // The shell and fileeq after it: one task.
    writeFile(group + "/pids.max", c.room < 0 ? "max\n" : std::to_string(1 + c.room) + "\n");
    RunResult r = run("/bin/sh", {"-c", "echo $$ > " + group + "/cgroup.procs && exec \"$0\" \"$1\" \"$2\"",
                                  FILEEQ_FAULTY_BINARY, slow / "a", slow / "b"},
                       whereAskingPays(dir / "trace"));
    EXPECT_EQ(askedButRefused(dir / "trace"), !c.helper);
    // The helper, killed as fileeq ends, may take a moment to leave the
    // group; a hang guard of a minute, not a measure.
    for (int tries = 0; tries < 6000 && !readFile(group + "/cgroup.procs").empty(); ++tries)
        ::usleep(10000);
    EXPECT_EQ(::rmdir(group.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(r.status, 6);
    expectReadsInFlight(slow, c.helper);
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowStorageAsTold,
                         ::testing::Values(AsToldCase{"WithCachestat", "", true},
                                           AsToldCase{"CachestatRefusedEperm", "1:cachestat:error=1", true},
                                           AsToldCase{"CachestatRefusedEinval", "1:cachestat:error=22", true}),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, SlowStorage,
                         ::testing::Values(SlowCase{"IdenticalPair", std::string::npos, 0},
                                           SlowCase{"DifferenceAt32MiB", 32u << 20, 6}),
                         [](const auto &info) { return std::string(info.param.name); });

// The pids controller's directory in /sys/fs/cgroup where fileeq's test
// can make cgroups of its own (as root), or "".
std::string pidsHierarchy()
{
    if (::geteuid() != 0)
        return "";
    if (::access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0)
        return "/sys/fs/cgroup/pids"; // cgroup v1
    if (readFile("/sys/fs/cgroup/cgroup.subtree_control").find("pids") != std::string::npos)
        return "/sys/fs/cgroup";
    return "";
}

// A cgroup of the pids hierarchy, removed with what it holds once its
// processes are gone; a hang guard of a minute, not a measure, waits for
// them.
struct Cgroup {
    std::string path;
    explicit Cgroup(const std::string &at) : path(at) { made = ::mkdir(path.c_str(), 0755) == 0; }
    ~Cgroup()
    {
        for (int tries = 0; tries < 6000 && !readFile(path + "/cgroup.procs").empty(); ++tries)
            ::usleep(10000);
        ::rmdir(path.c_str());
    }
    bool made = false;
};

// The limit of every cgroup above fileeq counts, and one that cannot be
// read means no helper. fileeq runs in a cgroup without a limit of its own
// inside one whose limit leaves 20 tasks over those in it: no helper (a
// check of its own cgroup alone would start one); and in a cgroup whose
// limit leaves as little room, but with the cgroup files hidden under an
// empty file system in a mount namespace of its own: no helper either.
TEST(SlowStorageCgroups, EveryLimitAboveCountsAndAnUnreadableOneMeansNone)
{
    const std::string base = pidsHierarchy();
    if (base.empty())
        GTEST_SKIP() << "making a cgroup needs root and the pids controller in /sys/fs/cgroup";
    const std::string unavailable = mountNamespaceUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    TempDir dir;
    writePair(dir, size, 16u << 20);
    SlowMount slow(dir / "src", dir / "slow", "latency=5000,max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "cgroup files hidden" : "limit of the cgroup above");
        evictFromCache(slow / "a");
        evictFromCache(slow / "b");
        Cgroup outer(base + "/fileeq-test-" + std::to_string(::getpid()) + (hidden ? "-hidden" : ""));
        ASSERT_TRUE(outer.made) << std::strerror(errno);
        if (base == "/sys/fs/cgroup")
            writeFile(outer.path + "/cgroup.subtree_control", "+pids\n");
        // The shell and fileeq after it: one task.
        writeFile(outer.path + "/pids.max", "21\n");
        Cgroup inner(outer.path + "/inner");
        ASSERT_TRUE(inner.made) << std::strerror(errno);
        const std::string group = hidden ? outer.path : inner.path;
        const std::string hide = hidden ? "mount -t tmpfs fileeq-test /sys/fs/cgroup && " : "";
        RunResult r = run("/usr/bin/unshare",
                          {"-m", "--propagation", "private", "sh", "-c",
                           "echo $$ > " + group + "/cgroup.procs && " + hide + "exec \"$0\" \"$1\" \"$2\"",
                           FILEEQ_FAULTY_BINARY, slow / "a", slow / "b"},
                          whereAskingPays(dir / "trace"));
        EXPECT_EQ(r.status, 6) << r.err;
        expectReadsInFlight(slow, false);
        EXPECT_TRUE(askedButRefused(dir / "trace"));
    }
}

// Runs `command` (as root), the supplementary groups given; 600 of them
// make a process's /proc status longer than a page (7.5 KB).
std::vector<std::string> withManyGroups(const std::vector<std::string> &command, bool asNobody)
{
    std::string groups;
    for (int g = 100000; g < 100600; ++g)
        groups += (groups.empty() ? "" : ",") + std::to_string(g);
    std::vector<std::string> args = {"/usr/bin/setpriv", "--groups=" + groups};
    if (asNobody)
        args.insert(args.end(), {"--reuid=65534", "--regid=65534"});
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// Every task of the caller counts against its process limit, however long
// the status files that /proc gives for it. As nobody, with 600 groups,
// under a limit of 80: with 50 other processes of nobody's running (each
// with 600 groups too), no helper (a count that stopped at a status's
// first page would find none of them); with none, a helper.
TEST(SlowStorageProcessLimit, CountsEveryTaskOfTheCallerWhateverItsGroups)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running as nobody with many groups needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "setpriv or prlimit (util-linux) is not installed";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    writePair(dir, size, 16u << 20);
    // nobody's own files: mincore tells it what of them is in memory; and
    // its trace.
    for (const char *name : {"src/a", "src/b"})
        ASSERT_EQ(::chown((dir / name).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::mkdir((dir / "nobody").c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir / "nobody").c_str(), 65534, 65534), 0);
    // A copy of the binary where nobody can reach it, wherever the build is.
    const std::string binary = dir / "fileeq";
    ASSERT_EQ(sh("cp " + quote(FILEEQ_FAULTY_BINARY) + " " + quote(binary)).status, 0);
    SlowMount slow(dir / "src", dir / "slow", slowEnough + ",max_threads=64,allow_other");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();
    ASSERT_GT(tasksNow(), 16); // so that the system's count alone leaves no room

    for (const int others : {50, 0}) {
        SCOPED_TRACE(std::to_string(others) + " other processes of nobody's");
        evictFromCache(slow / "a");
        evictFromCache(slow / "b");
        std::vector<pid_t> sleepers;
        for (int i = 0; i < others; ++i) {
            const std::vector<std::string> command = withManyGroups({"/bin/sleep", "600"}, true);
            const pid_t pid = ::fork();
            if (pid == 0) {
                std::vector<char *> argv;
                for (const std::string &arg : command)
                    argv.push_back(const_cast<char *>(arg.c_str()));
                argv.push_back(nullptr);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            sleepers.push_back(pid);
        }
        const std::vector<std::string> command =
            withManyGroups({"/usr/bin/prlimit", "--nproc=80", binary, slow / "a", slow / "b"}, true);
        RunResult r = run(command.front(), {command.begin() + 1, command.end()}, whereAskingPays(dir / "nobody/trace"));
        for (const pid_t pid : sleepers) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        EXPECT_EQ(r.status, 6) << r.err;
        expectReadsInFlight(slow, others == 0);
        EXPECT_EQ(askedButRefused(dir / "nobody/trace"), others != 0);
    }
}

// The filter is seen however long the status that shows it (600 groups),
// and one is taken to be there where /proc is not there to tell (in a
// mount namespace without it; the sanitizers' runtime cannot start there):
// under a filter that kills at cachestat, which filters written before
// Linux 6.5 do not know, the comparison is answered either way.
TEST(SlowStorageSeccomp, NeverAsksCachestatWhereAFilterMayBe)
{
    if (std::string(NOCACHESTAT_BINARY).empty())
        GTEST_SKIP() << "nocachestat is not built here";
    if (::geteuid() != 0)
        GTEST_SKIP() << "many groups and a mount namespace need root";
    TempDir dir;
    writePair(dir, size, 16u << 20);
    SlowMount slow(dir / "src", dir / "slow", "latency=5000,max_threads=64");
    if (!slow.skip().empty())
        GTEST_SKIP() << slow.skip();

    const std::vector<std::string> killing = {NOCACHESTAT_BINARY, "--kill", FILEEQ_FAULTY_BINARY, slow / "a",
                                              slow / "b"};
    const std::vector<std::string> manyGroups = withManyGroups(killing, false);
    RunResult r = run(manyGroups.front(), {manyGroups.begin() + 1, manyGroups.end()}, whereAskingPays());
    EXPECT_EQ(r.status, 6) << "with 600 groups: " << r.err;

    const std::string unavailable = mountNamespaceUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << "without /proc: " << unavailable;
    if (!sanitized) {
        evictFromCache(slow / "a");
        evictFromCache(slow / "b");
        std::string command = "umount -l /proc && exec";
        for (const std::string &arg : killing)
            command += " " + quote(arg);
        r = run("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", command}, whereAskingPays());
        EXPECT_EQ(r.status, 6) << "without /proc: " << r.err;
    }
}

// Under a seccomp filter, whose contents cannot be read, fileeq makes only
// the calls of the plain comparison: a filter that kills at any other
// (systemd's SystemCallFilter=, whose service set has no mincore) still
// gets its verdict. The filters kill by default: they allow exactly the
// calls that the plain comparison makes on the same pair (under strace,
// cold), or systemd's @system-service. fileeq runs on slowfs at 5 ms, and
// on the local disk as the test build; the plain comparison is the program
// without reads in flight (fileeq_plain), or the test build told that a
// filter may be in force without looking (1:plain).
const std::string filteredPlan = "";

// A run under a filter: the plan above, and no LeakSanitizer, whose check
// at exit traces the process from a thread of its own (ptrace), which no
// filter here allows (it spun for ever, its tracer killed).
RunOptions underAFilter()
{
    RunOptions options;
    options.env = {{"FILEEQ_FAULTS", filteredPlan}, {"ASAN_OPTIONS", "detect_leaks=0:halt_on_error=1"}};
    return options;
}

// The calls a run of `command` makes under strace, one a line in `list`;
// false where strace could not run it.
bool callsOf(const std::vector<std::string> &command, const RunOptions &options, const std::string &list)
{
    const std::string log = list + ".strace";
    std::vector<std::string> args = {"-f", "-qq", "-o", log, "--"};
    args.insert(args.end(), command.begin(), command.end());
    if (run(STRACE_BINARY, args, options).status < 0)
        return false;
    std::istringstream lines(readFile(log));
    std::set<std::string> calls;
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = line.find_first_not_of("0123456789 ");
        if (at == std::string::npos || line.compare(at, 4, "<...") == 0 || line.compare(at, 3, "---") == 0 ||
            line.compare(at, 3, "+++") == 0)
            continue;
        const std::size_t open = line.find('(', at);
        if (open != std::string::npos)
            calls.insert(line.substr(at, open - at));
    }
    std::string text;
    for (const std::string &call : calls)
        text += call + "\n";
    writeFile(list, text);
    return calls.count("read") != 0;
}

struct FilterCase {
    const char *name;
    bool slow;          // fileeq on slowfs at 5 ms; else the test build on the local disk
    bool systemService; // under @system-service; else the plain comparison's calls
};

void PrintTo(const FilterCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowStorageUnderAFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(SlowStorageUnderAFilter, AnswersWithThePlainComparisonsCallsAlone)
{
    const FilterCase &c = GetParam();
    if (std::string(CALLFILTER_BINARY).empty())
        GTEST_SKIP() << "callfilter is not built here (libseccomp-dev)";
    const std::string unavailable = straceUnavailable();
    if (!c.systemService && !unavailable.empty())
        GTEST_SKIP() << unavailable;
    const std::string binary = c.slow ? FILEEQ_BINARY : FILEEQ_FAULTY_BINARY;
    TempDir dir;
    writePair(dir, size, 16u << 20);
    writeFile(dir / "src/c", pattern(size));
    std::unique_ptr<SlowMount> slow;
    if (c.slow) {
        slow = std::make_unique<SlowMount>(dir / "src", dir / "slow", "latency=5000,max_threads=64");
        if (!slow->skip().empty())
            GTEST_SKIP() << slow->skip();
    }
    const std::string at = c.slow ? dir / "slow" : dir / "src";
    const RunOptions options = underAFilter();
    for (const auto &[second, status] : {std::pair<const char *, int>{"c", 0}, {"b", 6}}) {
        SCOPED_TRACE(second);
        const std::vector<std::string> pair = {at + "/a", at + "/" + second};
        std::string calls = SYSTEM_SERVICE_CALLS;
        if (!c.systemService) {
            calls = dir / "plain.calls";
            for (const std::string &file : pair)
                evictFromCache(file);
            RunOptions plain = options;
            plain.env[0].second = "1:plain";
            std::vector<std::string> command = {c.slow ? FILEEQ_PLAIN_BINARY : FILEEQ_FAULTY_BINARY};
            command.insert(command.end(), pair.begin(), pair.end());
            ASSERT_TRUE(callsOf(command, plain, calls));
        }
        for (const std::string &file : pair)
            evictFromCache(file);
        std::vector<std::string> args = {"--allow", "@" + calls, binary};
        args.insert(args.end(), pair.begin(), pair.end());
        RunResult r = run(CALLFILTER_BINARY, args, options);
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, SlowStorageUnderAFilter,
                         ::testing::Values(FilterCase{"SlowfsPlainCalls", true, false},
                                           FilterCase{"SlowfsSystemService", true, true},
                                           FilterCase{"LocalDiskPlainCalls", false, false},
                                           FilterCase{"LocalDiskSystemService", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs `command` in a mount namespace of its own, FUSE's control file system
// left mounted there or unmounted.
RunResult inMountNamespace(bool controlMounted, const std::vector<std::string> &command, const RunOptions &options)
{
    std::string line = controlMounted ? "exec" : "umount /sys/fs/fuse/connections && exec";
    for (const std::string &arg : command)
        line += " " + quote(arg);
    return run("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", line}, options);
}

// A 20 ms share of a pair that differs at 16 MiB, for cases that run fileeq
// in a mount namespace of its own, with FUSE's control file system there
// (the connection's counts gauge the storage) or without it.
class SlowStorageGauges : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string unavailable = mountNamespaceUnavailable();
        if (!unavailable.empty())
            GTEST_SKIP() << unavailable;
        writePair(dir, size, 16u << 20);
        slow = std::make_unique<SlowMount>(dir / "src", dir / "slow", slowEnough + ",max_threads=64");
        if (!slow->skip().empty())
            GTEST_SKIP() << slow->skip();
        if (sh("mountpoint -q /sys/fs/fuse/connections").status != 0)
            GTEST_SKIP() << "FUSE's control file system cannot be mounted here";
    }

    TempDir dir;
    std::unique_ptr<SlowMount> slow;
};

// Nor, under a filter, any call that reads in flight would need: a filter
// that kills at any one of them (fork, socket, socketpair, sendto, mincore,
// cachestat) gets its verdict, with FUSE's control file system mounted and
// without it.
TEST_F(SlowStorageGauges, NoneUnderAFilterThatKillsAtACallReadsInFlightNeed)
{
    if (std::string(CALLFILTER_BINARY).empty())
        GTEST_SKIP() << "callfilter is not built here (libseccomp-dev)";
    const SlowMount &slow = *this->slow;
    const RunOptions options = underAFilter();
    const std::string forks = "clone,clone3,fork,vfork";
    for (const char *call : {forks.c_str(), "socket", "socketpair", "sendto", "mincore", "451"}) {
        // A sanitizer's runtime starts threads of its own (LeakSanitizer's
        // check at exit, ThreadSanitizer's at start).
        if (sanitized && call == forks)
            continue;
        for (const bool connection : {true, false}) {
            SCOPED_TRACE(std::string(call) + (connection ? ", connections counted" : ", no control file system"));
            evictFromCache(slow / "a");
            evictFromCache(slow / "b");
            RunResult r = inMountNamespace(
                connection, {CALLFILTER_BINARY, "--kill", call, FILEEQ_FAULTY_BINARY, slow / "a", slow / "b"}, options);
            EXPECT_EQ(r.status, 6) << r.err;
            EXPECT_EQ(r.out, "");
            expectReadsInFlight(slow, false);
        }
    }
}

// Reads in flight need neither cachestat nor FUSE's control file system:
// the depth is the trial's, told by the comparison's own refills. With
// each, with neither (cachestat hidden as on a kernel before Linux 6.5, the
// control file system unmounted in a mount namespace of fileeq's own, as
// in a container), they are kept, and no file of the control file system
// is opened.
TEST_F(SlowStorageGauges, KeptWithOrWithoutCachestatAndTheControlFileSystem)
{
    const SlowMount &slow = *this->slow;
    for (const bool cachestat : {true, false}) {
        for (const bool connection : {true, false}) {
            SCOPED_TRACE(std::string(cachestat ? "cachestat" : "no cachestat") +
                         (connection ? ", control file system" : ", none"));
            evictFromCache(slow / "a");
            evictFromCache(slow / "b");
            RunResult r = inMountNamespace(connection, {FILEEQ_FAULTY_BINARY, slow / "a", slow / "b"},
                                           whereAskingPays(dir / "trace", cachestat ? "" : noCachestat));
            EXPECT_EQ(r.status, 6) << r.err;
            expectReadsInFlight(slow, true);
            EXPECT_TRUE(keptForSome(dir / "trace"));
        }
    }
}

// fileeq ends its helper and waits for it before it exits: nothing of it
// is left, neither running nor ended and still to be waited for (the
// reaper above fileeq, here this test, may wait only for its own
// children, as a container's first process may), and the share can be
// unmounted at once.
TEST(SlowStorageHelperEnds, NothingOfItIsLeftOnceFileeqHasExited)
{
    PairWithAHelper pair;
    if (!pair.slow.skip().empty())
        GTEST_SKIP() << pair.slow.skip();

    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    RunResult r = run(FILEEQ_FAULTY_BINARY, {pair.slow / "a", pair.slow / "b"}, whereAskingPays());
    std::vector<pid_t> left;
    siginfo_t info{};
    while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
        left.push_back(info.si_pid);
        info = siginfo_t{};
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    const std::vector<pid_t> running = childrenOf(::getpid());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(left, std::vector<pid_t>{}) << "ended, left for the reaper";
    EXPECT_EQ(running, std::vector<pid_t>{}) << "still running";
    EXPECT_TRUE(pair.slow.unmount()) << "the mount was busy once fileeq had ended";
    for (const pid_t pid : running)
        ::kill(pid, SIGKILL);
}


} // namespace
