// SPDX-License-Identifier: MIT
// When reads are kept in flight, replayed without a clock: the reads of
// real runs, recorded by the test build (FILEEQ_READ_TRACE, tests/traces),
// fed to the policy, which must start asking where the run did and nowhere
// else; and each rule at its edges, on reads made up for it.
#include "readsinflight_policy.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The recorded traces, embedded by the build: {name, text}.
struct Trace {
    const char *name;
    const char *text;
};
const Trace traces[] = {
#include "traces.inc"
};

// One read as recorded: file 1 or 2, how long it took, and the thread's
// run-queue delay before and after it (ns).
struct Read {
    int file;
    ULONGLONG took, queuedBefore, queuedAfter;
};

// Feeds `reads` to the policy as the file layer does, and returns how many
// were fed when it decided that reads wait (-1: never).
int readsUntilSeen(const std::vector<Read> &reads)
{
    StorageWaits storage;
    FileWaits files[3];
    ULONGLONG lastQueued = reads.empty() ? 0 : reads.front().queuedBefore;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const Read &r = reads[i];
        const ULONGLONG held = queueDelayMatters(r.took) ? heldByStorage(r.took, lastQueued, r.queuedAfter) : r.took;
        noteRead(storage, files[r.file], held);
        if (storage.seen)
            return static_cast<int>(i) + 1;
    }
    return -1;
}

struct Recorded {
    std::vector<Read> reads;
    int firstAsk = -1; // reads made before the first ask (-1: none)
    // What the first question about the last page read found in memory
    // (bytes; -1: never asked): it tells whether reads leave anything there.
    long long lastPageInMemory = -1;
};

Recorded parse(const char *text)
{
    Recorded r;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (word == "ask") {
            if (r.firstAsk < 0)
                r.firstAsk = static_cast<int>(r.reads.size());
            continue;
        }
        if (word == "cached") {
            int file = 0;
            ULONGLONG offset = 0, length = 0;
            long long bytes = 0;
            in >> file >> offset >> length >> bytes;
            if (length == 1 && r.lastPageInMemory < 0)
                r.lastPageInMemory = bytes;
            continue;
        }
        Read read{};
        long long bytes = 0;
        in >> read.file >> bytes >> read.took >> read.queuedBefore >> read.queuedAfter;
        r.reads.push_back(read);
    }
    return r;
}

// Where the file layer asks once reads are seen to wait: at the next refill
// of either file, before it is read (a first block is no refill).
int nextRefillFrom(const std::vector<Read> &reads, int from)
{
    bool started[3] = {false, false, false};
    for (int i = 0; i < static_cast<int>(reads.size()); ++i) {
        const bool refill = started[reads[i].file];
        started[reads[i].file] = true;
        if (i >= from && refill)
            return i;
    }
    return static_cast<int>(reads.size());
}

TEST(ReadsInFlightPolicy, RecordedRunsAskWhereThePolicySays)
{
    ASSERT_GT(sizeof traces / sizeof traces[0], 0u);
    for (const Trace &t : traces) {
        SCOPED_TRACE(t.name);
        const Recorded r = parse(t.text);
        ASSERT_FALSE(r.reads.empty());
        const int seen = readsUntilSeen(r.reads);
        // A file whose reads leave nothing in memory counts as having no
        // window, and gets no reads in flight.
        const bool noWindow = r.lastPageInMemory >= 0 && !windowWantsReadsInFlight(windowFor(128u << 10, r.lastPageInMemory));
        if (seen < 0 || noWindow) {
            EXPECT_EQ(r.firstAsk, -1);
        } else {
            EXPECT_GE(r.firstAsk, seen);
            EXPECT_LE(r.firstAsk, nextRefillFrom(r.reads, seen));
        }
    }
}

// Reads made up for the rules, in microseconds held, no processor waited
// for; files alternate as the comparison reads them unless a case gives
// one file's reads alone.
struct RuleCase {
    const char *name;
    std::vector<std::pair<int, unsigned>> held; // file, microseconds
    int seenAfter;
};

std::vector<Read> madeUp(const RuleCase &c)
{
    std::vector<Read> reads;
    for (const auto &[file, us] : c.held)
        reads.push_back({file, ULONGLONG{us} * 1000, 0, 0});
    return reads;
}

// n reads of file 1 held `us` each.
std::vector<std::pair<int, unsigned>> times(int n, unsigned us)
{
    return std::vector<std::pair<int, unsigned>>(static_cast<std::size_t>(n), {1, us});
}

std::vector<std::pair<int, unsigned>> operator+(std::vector<std::pair<int, unsigned>> a,
                                                const std::vector<std::pair<int, unsigned>> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ReadsInFlightPolicy, RulesAtTheirEdges)
{
    const RuleCase cases[] = {
        {"BothFirstBlocksHeld1ms", {{1, 1000}, {2, 1000}}, 2},
        {"BothFirstBlocksJustUnder1ms", {{1, 999}, {2, 1000}, {1, 100}, {2, 100}}, -1},
        {"OneFirstBlockHeld2ms", {{1, 2000}, {2, 100}, {1, 100}, {2, 100}}, -1},
        {"FirstBlockHeld3ms", {{1, 100}, {2, 3000}}, 2},
        {"FirstBlockJustUnder3ms", {{1, 2999}, {2, 100}, {1, 100}, {2, 100}}, -1},
        {"FirstRefillHeld3ms", {{1, 100}, {2, 100}, {1, 3000}}, 3},
        {"SecondRefillHeld3msTellsNothing", {{1, 100}, {2, 100}, {1, 100}, {2, 100}, {1, 3000}, {2, 100}}, -1},
        // From the third refill on: 3 of the last 16 held 0.75 ms.
        {"ThreeLongRefills", times(3, 100) + times(3, 750), 6},
        {"ThreeJustUnderLong", times(3, 100) + times(3, 749), -1},
        {"TwoLongRefills", times(3, 100) + times(2, 750) + times(20, 100), -1},
        {"FirstTwoRefillsLongCountForNothing", {{1, 100}, {1, 2000}, {1, 2000}, {1, 750}, {1, 750}, {1, 100}}, -1},
        {"LongRefillsMoreThan16Apart", times(3, 100) + times(1, 750) + times(15, 100) + times(1, 750) +
                                           times(15, 100) + times(1, 750) + times(15, 100),
         -1},
        {"LongRefillsWithin16", times(3, 100) + times(1, 750) + times(13, 100) + times(1, 750) + times(1, 750), 19},
        // Each file's refills count apart.
        {"LongRefillsOfTwoFiles",
         {{1, 100}, {2, 100}, {1, 100}, {2, 100}, {1, 100}, {2, 100}, {1, 750}, {2, 750}, {1, 750}, {2, 100}},
         -1},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readsUntilSeen(madeUp(c)), c.seenAfter);
    }
}

// Time spent waiting for a processor is not the storage's: a read of 5 ms
// of which the thread waited 4.5 ms to run counts as 0.5 ms, and so does
// one after which the delay met between reads is taken off; short reads
// are counted whole, and the delay is not read for them.
TEST(ReadsInFlightPolicy, RunQueueDelayIsNotCounted)
{
    EXPECT_EQ(readsUntilSeen({{1, 5000000, 0, 4500000}, {2, 5000000, 4500000, 9000000}, {1, 100000, 0, 0}}), -1);
    EXPECT_EQ(readsUntilSeen({{1, 5000000, 0, 1000000}}), 1);
    // Delay met since it was last read, not only during the read.
    EXPECT_EQ(readsUntilSeen({{1, 100000, 0, 0}, {2, 3500000, 0, 1000000}}), -1);
    EXPECT_FALSE(queueDelayMatters(longWait - 1));
    EXPECT_TRUE(queueDelayMatters(longWait));
    ULONGLONG last = 10;
    EXPECT_EQ(heldByStorage(100, last, 200), 0u);
    EXPECT_EQ(last, 200u);
    EXPECT_EQ(heldByStorage(100, last, 150), 100u); // a count that went back
}

} // namespace

namespace {

TEST(ReadsInFlightPolicy, OnlyWindowsUnder2MiBWantReadsInFlight)
{
    EXPECT_FALSE(windowWantsReadsInFlight(0)); // unknown, or reads leave nothing in memory
    EXPECT_TRUE(windowWantsReadsInFlight(128u << 10));
    EXPECT_TRUE(windowWantsReadsInFlight((2u << 20) - 4096));
    EXPECT_FALSE(windowWantsReadsInFlight(2u << 20));
    EXPECT_EQ(sampleOf(2u << 20), 64u << 10);
    EXPECT_EQ(sampleOf(10000), 10000u);
}

// A file counts as having no window only where the last page read is known
// not to be in memory (its reads leave nothing there); where the system
// cannot tell, the kernel's window stands. A piece asked for is taken as
// skipped on the same proof only, so that an unknown never makes the
// helper read a page. A stretch within a refill of the end is not asked for.
TEST(ReadsInFlightPolicy, OnlyAKnownAbsenceCounts)
{
    EXPECT_EQ(windowFor(128u << 10, 0), 0u);
    EXPECT_EQ(windowFor(128u << 10, 4096), 128u << 10);
    EXPECT_EQ(windowFor(128u << 10, -1), 128u << 10);
    EXPECT_TRUE(pieceSkipped(0));
    EXPECT_FALSE(pieceSkipped(4096));
    EXPECT_FALSE(pieceSkipped(-1));
    const ULONGLONG chunk = 256u << 10;
    struct {
        ULONGLONG offset, size;
        bool worth;
    } asks[] = {
        {0, chunk + 1, true},     {0, chunk, false},       {1u << 20, (1u << 20) + chunk, false},
        {1u << 20, 1u << 20, false}, {(1u << 20) + 1, 1u << 20, false}, {1u << 20, (1u << 20) + chunk + 1, true},
    };
    for (const auto &a : asks)
        EXPECT_EQ(worthAsking(a.offset, a.size, chunk), a.worth) << a.offset << " of " << a.size;
}

// How many of the 2 MiB stretches of a file of `size` bytes, all found in
// memory, are asked about; each one at `notInMemoryAt` is found not.
int questions(ULONGLONG size, ULONGLONG notInMemoryAt = ~0ULL)
{
    Quiet q;
    int asked = 0;
    for (ULONGLONG at = 0; at < size; at += 2u << 20) {
        if (quietAt(q, at))
            continue;
        ++asked;
        if (at == notInMemoryAt)
            foundNotInMemory(q);
        else
            foundInMemory(q, at, 2u << 20);
    }
    return asked;
}

// Asked at 0, 2, 6, 12, 22, 40 and 74 MiB as the distance doubles, then
// every 66 MiB once it reaches 64 MiB: 21 questions for 1 GiB, not 512.
// A stretch not in memory sets the distance back: asked at 140 MiB, not
// in memory; then at 142, 144, 148, ...
TEST(ReadsInFlightPolicy, AFileInMemoryCostsAFewQuestions)
{
    EXPECT_EQ(questions(1ull << 30), 21);
    EXPECT_EQ(questions(76u << 20), 7);
    EXPECT_EQ(questions(140u << 20), 7);
    EXPECT_EQ(questions(142u << 20), 8);
    EXPECT_EQ(questions(154u << 20, 140u << 20), 11);
}

} // namespace

namespace {

// The stretches a file is asked for as it is read a chunk at a time from
// the end of its first block, asking before each refill, where its data
// ends at `dataEnd` (~0: not known to end) and the file at `size`.
std::vector<Stretch> stretchesAsked(ULONGLONG size, ULONGLONG dataEnd)
{
    const ULONGLONG firstBlock = 16384, chunk = 256 * 1024;
    std::vector<Stretch> asked;
    ULONGLONG inFlightTo = firstBlock;
    for (ULONGLONG position = firstBlock; position < size; position += chunk) {
        const ULONGLONG limit = inFlightLimit(position, dataEnd);
        for (Stretch next; (next = nextStretch(inFlightTo, position, limit)).end != 0;) {
            EXPECT_LE(next.end, limit) << "at " << position;
            EXPECT_LE(next.end, position + readDepth) << "at " << position;
            asked.push_back(next);
        }
    }
    return asked;
}

// Stretches of 2 MiB from the end of the first block, each asked once,
// end to end, none past 8 MiB ahead of the position nor past the data.
TEST(ReadsInFlightPolicy, StretchesKeepTheirPlacesWithinTheLimit)
{
    const std::vector<Stretch> all = stretchesAsked(64u << 20, ~0ULL);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().from, 16384u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].end - 16384, (i + 1) * depthStretch);
        if (i > 0) {
            EXPECT_EQ(all[i].from, all[i - 1].end);
        }
    }
    // Asked up to 8 MiB ahead of the last position read from (64 MiB less
    // a chunk), in whole stretches.
    EXPECT_EQ(all.back().end, 16384 + 35 * depthStretch);

    // Data that ends off a stretch's end, then a hole: no stretch past it.
    const ULONGLONG dataEnd = (4u << 20) + 100000;
    const std::vector<Stretch> data = stretchesAsked(24u << 20, dataEnd);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data.back().end, 16384 + 2 * depthStretch);
    // Data that ends just where a stretch does: that stretch is asked.
    EXPECT_EQ(stretchesAsked(24u << 20, 16384 + 2 * depthStretch).size(), 2u);
}

// Where asking starts late, the stretch under way is asked from the
// position, and the next ones keep their places.
TEST(ReadsInFlightPolicy, AskingThatStartsLateBeginsAtThePosition)
{
    ULONGLONG inFlightTo = 16384;
    const ULONGLONG position = (5u << 20) + 12345;
    const Stretch first = nextStretch(inFlightTo, position, inFlightLimit(position, ~0ULL));
    EXPECT_EQ(first.from, position);
    EXPECT_EQ(first.end, 16384 + 3 * depthStretch);
    const Stretch second = nextStretch(inFlightTo, position, inFlightLimit(position, ~0ULL));
    EXPECT_EQ(second.from, first.end);
}

} // namespace
