// SPDX-License-Identifier: MIT
// When reads are kept in flight: the rules at their edges, on facts made up
// for them; the decision itself, through its events, on the facts of made-
// up runs and of real ones, recorded by the test build (FILEEQ_READ_TRACE,
// tests/traces), which it must be told again call for call and answer with
// the same asks; and what fileeq reads in /proc and sysfs.
#include "procfiles.h"
#include "readsinflight.h"

#include <algorithm>
#include <climits>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

const ULONGLONG MiB = 1u << 20;

// The trial, fed made-up refills: `stages` gives each stage's refill, in
// microseconds, from the baseline on; the depth it settles at, or 0 where
// asking stopped. A depth is kept only where it took under growsBelow of
// the best before it, and settled at only where under paysBelow of the
// baseline.
struct TrialCase {
    const char *name;
    std::vector<unsigned> stages; // the baseline's refill, then each depth's, from firstDepth
    Trial::Phase phase;
    ULONGLONG depth;
};

Trial tried(const std::vector<unsigned> &stages)
{
    Trial t;
    for (unsigned us : stages) {
        const Trial::Phase phase = t.phase;
        const ULONGLONG depth = t.depth;
        for (int n = 0; n < 10000 && t.phase == phase && t.depth == depth; ++n)
            (void)noteRefill(t, ULONGLONG{us} * 1000);
        if (t.phase == Trial::settled || t.phase == Trial::stopped)
            break;
    }
    return t;
}

TEST(ReadsInFlightTrial, GrowsWhileEachDepthPaysAndKeepsTheBest)
{
    const TrialCase cases[] = {
        {"NoGain", {5000, 5000}, Trial::stopped, 0},
        {"JustUnderPaying", {5000, 3001, 3001}, Trial::stopped, 0},
        {"SmallGainsAddUp", {5000, 4000, 3200, 2600, 2600}, Trial::settled, 4 * firstDepth},
        {"PaysAtTheFirstDepthOnly", {5000, 2999, 2999}, Trial::settled, firstDepth},
        {"GrowsTwiceThenWorse", {5000, 2000, 1000, 500, 2000}, Trial::settled, 4 * firstDepth},
        {"GrowthJustShortOfPaying", {5000, 2000, 1701}, Trial::settled, firstDepth},
        {"GrowthJustPaying", {5000, 2000, 1699, 1699}, Trial::settled, 2 * firstDepth},
        {"GrowsToTheMost", {5000, 2000, 1000, 500, 250, 125, 60}, Trial::settled, mostDepth},
    };
    for (const TrialCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Trial t = tried(c.stages);
        EXPECT_EQ(t.phase, c.phase);
        EXPECT_EQ(t.depth, c.depth);
    }
}

// Each stage counts only its refills past its settling: the baseline's
// first baselineSettling, a depth's until the comparison reads what it
// first asked for; refills held long while settling change nothing.
TEST(ReadsInFlightTrial, SettlingRefillsDoNotCount)
{
    EXPECT_EQ(stageSettling(MiB), static_cast<int>(2 * MiB / chunkSize));
    EXPECT_EQ(stageSettling(16 * MiB), static_cast<int>(32 * MiB / chunkSize));
    Trial t;
    for (int n = 0; n < baselineSettling; ++n)
        EXPECT_FALSE(noteRefill(t, 1000000000));
    for (int n = 0; n < baselineRefills - 1; ++n)
        EXPECT_FALSE(noteRefill(t, 5000000));
    EXPECT_TRUE(noteRefill(t, 5000000));
    EXPECT_EQ(t.phase, Trial::growing);
    EXPECT_EQ(t.depth, firstDepth);
    EXPECT_DOUBLE_EQ(t.baselineMean, 5000000.0);
    for (int n = 0; n < stageSettling(firstDepth); ++n)
        EXPECT_FALSE(noteRefill(t, 1000000000)); // settling: however long
    for (int n = 0; n < stageRefills - 1; ++n)
        EXPECT_FALSE(noteRefill(t, 1000000));
    EXPECT_TRUE(noteRefill(t, 1000000));
    EXPECT_EQ(t.depth, 2 * firstDepth);
}

// Once settled, each run of watchRefills refills is held against the
// baseline: one as slow ends asking for good, one just quicker does not.
TEST(ReadsInFlightTrial, WatchedOnceSettledAndStoppedForGood)
{
    for (const bool asSlow : {false, true}) {
        SCOPED_TRACE(asSlow ? "as slow as the baseline" : "just quicker");
        Trial t = tried({5000, 2000, 3000});
        ASSERT_EQ(t.phase, Trial::settled);
        for (int n = 0; n < watchRefills; ++n)
            (void)noteRefill(t, asSlow ? 5000000 : 4999000);
        EXPECT_EQ(t.phase, asSlow ? Trial::stopped : Trial::settled);
        EXPECT_EQ(t.depth, asSlow ? 0 : firstDepth);
        for (int n = 0; n < 1000; ++n)
            EXPECT_FALSE(noteRefill(t, 1000));
        EXPECT_EQ(t.phase, asSlow ? Trial::stopped : Trial::settled);
    }
}

// The ask due at a refill: from where the last ended (or the position) up
// to the depth ahead, once that is a piece or reaches the data's end;
// never past the file's end or the data known to lie ahead, nothing in a
// hole, within a refill of the end, or at no depth.
TEST(ReadsInFlightRules, NextAskAsTheKernelsMarker)
{
    const FileFacts facts{true, 64 * MiB, 7, 128u << 10};
    const ULONGLONG piece = 256u << 10;
    struct {
        const char *name;
        ULONGLONG askedTo;
        Reading r;
        ULONGLONG depth;
        ULONGLONG offset, length; // length 0: none
    } cases[] = {
        {"First", 0, {1, 4 * MiB}, MiB, 4 * MiB, MiB},
        {"ThePieceReadSinceThen", 5 * MiB, {1, 4 * MiB + piece}, MiB, 5 * MiB, piece},
        {"LessThanAPieceRead", 5 * MiB, {1, 4 * MiB + piece - 4096}, MiB, 0, 0},
        {"ThePositionPastWhatWasAsked", 5 * MiB, {1, 8 * MiB}, MiB, 8 * MiB, MiB},
        {"DeeperAtOnce", 5 * MiB, {1, 4 * MiB}, 2 * MiB, 5 * MiB, MiB},
        {"UpToTheEnd", 63 * MiB, {1, 62 * MiB + 4096}, 2 * MiB, 63 * MiB, MiB},
        {"WithinARefillOfTheEnd", 63 * MiB, {1, 64 * MiB - chunkSize}, 2 * MiB, 0, 0},
        {"AtTheEnd", 0, {1, 64 * MiB}, 2 * MiB, 0, 0},
        {"UpToTheData", 0, {1, 4 * MiB, 0, regionToEnd, 4 * MiB + piece}, MiB, 4 * MiB, piece},
        {"PastTheData", 0, {1, 4 * MiB, 0, regionToEnd, 4 * MiB}, MiB, 0, 0},
        {"InAHole", 0, {1, 4 * MiB, 0, regionToEnd, 8 * MiB, true}, MiB, 0, 0},
        {"NoDepth", 0, {1, 4 * MiB}, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Ask a = nextAsk(c.askedTo, c.r, facts, c.depth);
        EXPECT_EQ(a.length, c.length);
        if (c.length != 0) {
            EXPECT_EQ(a.offset, c.offset);
            EXPECT_EQ(a.piece, piece);
        }
    }
}

TEST(ReadsInFlightRules, SizeAndRoomAtTheirEdges)
{
    EXPECT_FALSE(sizeWantsReadsInFlight(chunkSize));
    EXPECT_TRUE(sizeWantsReadsInFlight(chunkSize + 1));
    EXPECT_FALSE(roomFor(-1));
    EXPECT_FALSE(roomFor(tasksToSpare - 1));
    EXPECT_TRUE(roomFor(tasksToSpare));
    EXPECT_TRUE(roomFor(LLONG_MAX));
    EXPECT_EQ(firstDepthFor(128u << 10), firstDepth);
    EXPECT_EQ(firstDepthFor(firstDepth / 4 + 4096), firstDepth + 4 * 4096);
}

TEST(ProcFiles, StatusFields)
{
    const char status[] = "Name:\tfileeq\nUid:\t1000\t1000\t1000\t1000\nThreads:\t3\nSeccomp:\t2\nGroups:\t1 2\n";
    EXPECT_EQ(statusField(status, "Uid:"), 1000);
    EXPECT_EQ(statusField(status, "Threads:"), 3);
    EXPECT_EQ(statusField(status, "Seccomp:"), 2);
    EXPECT_EQ(statusField("Name:\tx\n", "Threads:"), -1);
    EXPECT_EQ(statusField("Name:\tThreads: 5\n", "Threads:"), -1); // not at a line's start
    EXPECT_EQ(statusField("Threads:\tmany\n", "Threads:"), -1);
    EXPECT_EQ(statusField("Seccomp:\t0\n", "Seccomp:"), 0);
    EXPECT_EQ(statusField("", "Seccomp:"), -1);
}

TEST(ProcFiles, LoadavgAndPids)
{
    EXPECT_EQ(loadavgTasks("0.00 0.01 0.05 2/345 6789\n"), 345);
    EXPECT_EQ(loadavgTasks("0.00 0.01 0.05\n"), -1);
    bool unlimited = false;
    EXPECT_EQ(pidsMax("max\n", &unlimited), 0);
    EXPECT_TRUE(unlimited);
    EXPECT_EQ(pidsMax("20\n", &unlimited), 20);
    EXPECT_FALSE(unlimited);
    EXPECT_EQ(pidsMax("", &unlimited), -1);
    EXPECT_EQ(pidsMax("maximum\n", &unlimited), -1);
    EXPECT_FALSE(unlimited);
    EXPECT_EQ(pidsMax("20 tasks\n", &unlimited), -1);
    EXPECT_TRUE(listHolds("cpuset cpu io memory pids\n", "pids"));
    EXPECT_TRUE(listHolds("pids memory", "pids"));
    EXPECT_FALSE(listHolds("cpu mypids\n", "pids"));
    EXPECT_FALSE(listHolds("cpu pidsx\n", "pids"));
    EXPECT_FALSE(listHolds("", "pids"));
}

TEST(ProcFiles, CgroupOfThePidsLimits)
{
    char path[64];
    bool v1 = false, found = false;
    EXPECT_TRUE(pidsCgroup("12:memory:/a\n8:pids:/user.slice/x\n0::/user.slice/y\n", path, sizeof path, &v1, &found));
    EXPECT_TRUE(found);
    EXPECT_TRUE(v1);
    EXPECT_STREQ(path, "/user.slice/x");
    EXPECT_TRUE(pidsCgroup("0::/user.slice/y\n8:pids:/x\n", path, sizeof path, &v1, &found));
    EXPECT_TRUE(v1);
    EXPECT_STREQ(path, "/x");
    EXPECT_TRUE(pidsCgroup("0::/system.slice/z.service\n", path, sizeof path, &v1, &found));
    EXPECT_TRUE(found);
    EXPECT_FALSE(v1);
    EXPECT_STREQ(path, "/system.slice/z.service");
    EXPECT_TRUE(pidsCgroup("4:memory:/a\n", path, sizeof path, &v1, &found));
    EXPECT_FALSE(found);
    EXPECT_FALSE(pidsCgroup(("0::/" + std::string(100, 'x') + "\n").c_str(), path, sizeof path, &v1, &found));
}

} // namespace

namespace {

// A made-up run: each refill takes `took` ns on the clock, or as
// `tookAt(depth)` says once asked for, and what the helper is asked is
// kept.
struct MadeUp {
    ULONGLONG clock = 1000000000;
    ULONGLONG took = 5000000;
    ULONGLONG (*tookAt)(ULONGLONG depth) = nullptr; // once anything was asked
    FileFacts facts{true, 128u << 20, 7, 128u << 10};
    long long cached = 64, upToDate = 64; // pages of a read left in memory
    bool noFilter = true, starts = true;
    long long processFree = LLONG_MAX, cgroupFree = LLONG_MAX;
    int started = 0, ended = 0, clockReads = 0, clockReadsAtEnd = -1;
    int calls = 0;                               // of the system, but for the filter's
    int filterAsked = 0, callsBeforeFilter = -1; // and how many came before its first
    HFILE startedWith[openFileSlots] = {-2, -2};
    struct Asked {
        int slot;
        Ask ask;
        ULONGLONG position, depth;
    };
    std::vector<Asked> asks;
    ULONGLONG position = 0, depth = 0; // of the refill being told
};
MadeUp *madeUp = nullptr;

InFlightSystem madeUpSystem = {
    [] { return ++madeUp->calls, ++madeUp->clockReads, madeUp->clock; },
    [] {
        if (madeUp->filterAsked++ == 0)
            madeUp->callsBeforeFilter = madeUp->calls;
        return madeUp->noFilter;
    },
    [](HFILE, FileFacts *facts) { return ++madeUp->calls, *facts = madeUp->facts, true; },
    [](HFILE, ULONGLONG, ULONGLONG) { return ++madeUp->calls, madeUp->cached; },
    [](HFILE, ULONGLONG, ULONGLONG) { return ++madeUp->calls, madeUp->upToDate; },
    [] { return ++madeUp->calls, madeUp->processFree; },
    [] { return ++madeUp->calls, madeUp->cgroupFree; },
    [](const HFILE files[openFileSlots], const ULONGLONG *) {
        ++madeUp->calls;
        std::copy(files, files + openFileSlots, madeUp->startedWith);
        return ++madeUp->started, madeUp->starts;
    },
    [](int slot, const Ask &ask) {
        ++madeUp->calls;
        madeUp->asks.push_back({slot, ask, madeUp->position, madeUp->depth});
    },
    [] {
        ++madeUp->calls, ++madeUp->ended;
        madeUp->clockReadsAtEnd = madeUp->clockReads;
    },
};

// Compares a pair of `size` bytes through a decision of its own on the
// made-up facts: the first blocks, then a chunk at a time, both files in
// turn; the first file in a hole from `holeAt` on. Closes both at the end.
Trial compare(MadeUp &facts, ULONGLONG size, ULONGLONG holeAt = regionToEnd)
{
    madeUp = &facts;
    ReadsInFlight decision(&madeUpSystem);
    ReadAhead records[openFileSlots];
    ULONGLONG positions[openFileSlots] = {};
    for (ULONGLONG at = 0; at < size;) {
        const ULONG length = at == 0 ? 16384 : chunkSize;
        for (int slot = 0; slot < openFileSlots; ++slot) {
            Reading r{slot + 3, positions[slot], 0, size, slot == 0 ? holeAt : regionToEnd, false};
            r.inHole = slot == 0 && r.position >= holeAt;
            facts.position = r.position;
            facts.depth = decision.trial().depth;
            decision.beforeRead(slot, records[slot], r, at != 0);
            facts.clock += facts.asks.empty() || facts.tookAt == nullptr ? facts.took : facts.tookAt(facts.depth);
            positions[slot] += length;
            r.position = positions[slot];
            r.got = length;
            decision.afterRead(slot, records[slot], r, at != 0);
        }
        at += length;
    }
    const Trial t = decision.trial();
    decision.closing(0, records[0]);
    decision.closing(1, records[1]);
    return t;
}

bool askedFor(const MadeUp &facts, int slot)
{
    return std::any_of(facts.asks.begin(), facts.asks.end(), [&](const MadeUp::Asked &a) { return a.slot == slot; });
}

// Storage where asking 2 MiB ahead is best: deeper costs (a connection
// past its congestion threshold).
ULONGLONG bestAt2MiB(ULONGLONG depth)
{
    return depth == 2 * MiB ? 500000 : depth == MiB ? 1500000 : 4000000;
}

// Where every gate holds, both files are asked for, past the baseline, in
// pieces of twice the window, each ask up to the depth ahead of where the
// comparison was, to the end, at the depth that paid best; the helper is
// started once with both files and ended once, at the first close.
TEST(ReadsInFlightDecision, KeptWhereEveryGateHoldsAtTheBestDepth)
{
    MadeUp facts;
    facts.tookAt = bestAt2MiB;
    const Trial t = compare(facts, 128 * MiB);
    EXPECT_EQ(t.phase, Trial::settled);
    EXPECT_EQ(t.depth, 2 * MiB);
    ASSERT_FALSE(facts.asks.empty());
    EXPECT_TRUE(askedFor(facts, 0));
    EXPECT_TRUE(askedFor(facts, 1));
    const ULONGLONG baselineEnd = 16384 + static_cast<ULONGLONG>(baselineSettling + baselineRefills) / 2 * chunkSize;
    EXPECT_GE(facts.asks.front().position, baselineEnd);
    ULONGLONG askedTo[openFileSlots] = {};
    for (const MadeUp::Asked &a : facts.asks) {
        EXPECT_EQ(a.ask.piece, 2 * facts.facts.window);
        EXPECT_LE(a.ask.offset + a.ask.length, std::min(a.position + a.depth, 128 * MiB));
        EXPECT_GE(a.ask.offset, std::max(askedTo[a.slot], a.position)); // each stretch once, in order
        askedTo[a.slot] = a.ask.offset + a.ask.length;
    }
    EXPECT_EQ(askedTo[0], 128 * MiB);
    EXPECT_EQ(askedTo[1], 128 * MiB);
    EXPECT_EQ(facts.started, 1);
    EXPECT_EQ(facts.startedWith[0], 3);
    EXPECT_EQ(facts.startedWith[1], 4);
    EXPECT_EQ(facts.ended, 1);
}

// Each gate, failing alone, means no reads in flight, and no helper unless
// the gate is the helper's own start.
TEST(ReadsInFlightDecision, NoneWhereAGateFails)
{
    struct Gate {
        const char *name;
        void (*fail)(MadeUp &);
        bool started;
    };
    const Gate gates[] = {
        {"AFilterMayBeInForce", [](MadeUp &f) { f.noFilter = false; }, false},
        {"NoGain", [](MadeUp &f) { f.tookAt = nullptr; }, true},
        {"NotARegularFile", [](MadeUp &f) { f.facts.regular = false; }, false},
        {"WindowOf2MiB", [](MadeUp &f) { f.facts.window = largeWindow; }, false},
        {"WindowUnknown", [](MadeUp &f) { f.facts.window = 0; }, false},
        {"NothingLeftInMemory", [](MadeUp &f) { f.cached = 0; }, false},
        {"InMemoryAhead", [](MadeUp &f) { f.cached = f.upToDate = static_cast<long long>(aheadSpan / 4096); }, false},
        {"HalfOfWhatTheBaselineCountsUpToDate",
         [](MadeUp &f) { f.upToDate = static_cast<long long>(baselineReach / 4096 / 2); }, false},
        {"AllOfItOnItsWayWithoutMincore",
         [](MadeUp &f) { f.upToDate = -1, f.cached = static_cast<long long>(aheadSpan / 4096); }, false},
        {"NoCachestatNorMincore", [](MadeUp &f) { f.cached = f.upToDate = -1; }, false},
        {"NoCachestatNothingUpToDate", [](MadeUp &f) { f.cached = -1, f.upToDate = 0; }, false},
        {"NoProcessRoom", [](MadeUp &f) { f.processFree = tasksToSpare - 1; }, false},
        {"ProcessRoomUnknown", [](MadeUp &f) { f.processFree = -1; }, false},
        {"NoCgroupRoom", [](MadeUp &f) { f.cgroupFree = tasksToSpare - 1; }, false},
        {"CgroupRoomUnknown", [](MadeUp &f) { f.cgroupFree = -1; }, false},
        {"HelperNotStarted", [](MadeUp &f) { f.starts = false; }, true},
    };
    for (const Gate &g : gates) {
        SCOPED_TRACE(g.name);
        MadeUp facts;
        facts.tookAt = bestAt2MiB;
        g.fail(facts);
        (void)compare(facts, 128 * MiB);
        // Where no helper starts, what it would have been asked is kept
        // by no one; where asking did not pay, it was asked in the trial.
        if (std::string(g.name) == "NoGain") {
            EXPECT_FALSE(facts.asks.empty());
            EXPECT_EQ(facts.ended, 1);
        } else {
            EXPECT_EQ(facts.asks.size(), 0u);
            EXPECT_EQ(facts.ended, 0);
        }
        EXPECT_EQ(facts.started, g.started ? 1 : 0);
    }
}

// The first depth asks past what the kernel keeps going itself: four of
// its windows, where that is more than firstDepth.
TEST(ReadsInFlightDecision, TheFirstDepthIsFourWindowsWhereThatIsMore)
{
    MadeUp facts;
    facts.tookAt = bestAt2MiB;
    facts.facts.window = 512u << 10;
    (void)compare(facts, 128 * MiB);
    ASSERT_FALSE(facts.asks.empty());
    EXPECT_EQ(facts.asks.front().depth, 2 * MiB);
    EXPECT_EQ(facts.asks.front().ask.length, 2 * MiB);
}

// Just under half of what the baseline counts up to date is a miss; so is
// less than all of the span ahead in memory or on its way, where mincore
// does not tell.
TEST(ReadsInFlightDecision, AMissIsMostlyNotUpToDateOrNotAllThere)
{
    MadeUp mostlyNot;
    mostlyNot.tookAt = bestAt2MiB;
    mostlyNot.upToDate = static_cast<long long>(baselineReach / 4096 / 2) - 1;
    (void)compare(mostlyNot, 128 * MiB);
    EXPECT_FALSE(mostlyNot.asks.empty());
    MadeUp notAll;
    notAll.tookAt = bestAt2MiB;
    notAll.upToDate = -1;
    notAll.cached = static_cast<long long>(aheadSpan / 4096) - 1;
    (void)compare(notAll, 128 * MiB);
    EXPECT_FALSE(notAll.asks.empty());
}

// Without cachestat (before Linux 6.5), mincore tells what a read left.
TEST(ReadsInFlightDecision, WithoutCachestatMincoreTells)
{
    MadeUp facts;
    facts.tookAt = bestAt2MiB;
    facts.cached = -1;
    (void)compare(facts, 128 * MiB);
    EXPECT_TRUE(askedFor(facts, 0));
    EXPECT_TRUE(askedFor(facts, 1));
}

// Once asking stops, or no file can have reads in flight, nothing more is
// timed: the clock is not read again.
TEST(ReadsInFlightDecision, NothingMoreIsTimedOnceStopped)
{
    MadeUp noGain;
    (void)compare(noGain, 128 * MiB);
    EXPECT_EQ(noGain.ended, 1);
    EXPECT_EQ(noGain.clockReads, noGain.clockReadsAtEnd);
    MadeUp noneCan;
    noneCan.cached = 0;
    (void)compare(noneCan, 128 * MiB);
    EXPECT_LE(noneCan.clockReads, 2 * 2); // the first refill of each file
}

// The filter is the first question, asked once: where one may be in
// force, the system is asked nothing else, however slow the storage (no
// clock, no pages counted, no helper); where none is, the rest follows.
TEST(ReadsInFlightDecision, NothingButTheFilterWhereOneMayBe)
{
    for (const bool filtered : {true, false}) {
        SCOPED_TRACE(filtered ? "a filter" : "none");
        MadeUp facts;
        facts.tookAt = bestAt2MiB;
        facts.noFilter = !filtered;
        (void)compare(facts, 64 * MiB);
        EXPECT_EQ(facts.filterAsked, 1);
        EXPECT_EQ(facts.callsBeforeFilter, 0);
        EXPECT_EQ(facts.calls == 0, filtered);
        EXPECT_EQ(facts.asks.empty(), filtered);
    }
}

// A pair that one chunk holds is not looked at: not even the filter.
TEST(ReadsInFlightDecision, ASmallPairIsNotLookedAt)
{
    MadeUp facts;
    (void)compare(facts, chunkSize);
    EXPECT_EQ(facts.filterAsked, 0);
    EXPECT_EQ(facts.calls, 0);
}

// A file in a hole is not asked for there, nor past the data known to lie
// ahead; the other file is asked for all the same.
TEST(ReadsInFlightDecision, NotIntoAHole)
{
    MadeUp facts;
    facts.tookAt = bestAt2MiB;
    const ULONGLONG holeAt = 64 * MiB;
    (void)compare(facts, 128 * MiB, holeAt);
    for (const MadeUp::Asked &a : facts.asks) {
        if (a.slot == 0) {
            EXPECT_LE(a.ask.offset + a.ask.length, holeAt);
        }
    }
    EXPECT_GT(std::count_if(facts.asks.begin(), facts.asks.end(),
                            [&](const MadeUp::Asked &a) { return a.slot == 1 && a.ask.offset >= holeAt; }),
              0);
}

} // namespace

namespace {

// The recorded traces, embedded by the build: {name, text}.
struct Trace {
    const char *name;
    const char *text;
};
const Trace traces[] = {
#include "traces.inc"
};

// A run's trace told back to a decision of its own, as its system: each
// fact it asks for, and each call of its helper, must be the one the run
// made next, and gets the run's answer. The first that is not is kept.
struct Replay {
    std::vector<std::string> lines;
    std::size_t at = 0;
    std::string failure;

    // The next line of the run but the file layer's sizes ("size"), which
    // must be `call`; its words after the call.
    std::istringstream next(const std::string &call)
    {
        while (at < lines.size() && lines[at].rfind("size ", 0) == 0)
            ++at;
        if (at < lines.size() && lines[at].compare(0, call.size(), call) == 0 &&
            (lines[at].size() == call.size() || lines[at][call.size()] == ' '))
            return std::istringstream(lines[at++].substr(call.size()));
        if (failure.empty())
            failure = "line " + std::to_string(at + 1) + ": " + (at < lines.size() ? lines[at] : "the end") +
                      ", where the decision made: " + call;
        return std::istringstream();
    }
};
Replay *replay = nullptr;

std::string call(const char *kind, HFILE file, ULONGLONG offset, ULONGLONG length)
{
    return std::string(kind) + " " + std::to_string(file) + " " + std::to_string(offset) + " " + std::to_string(length);
}

template <typename T> T answer(std::istringstream words, T otherwise)
{
    T value = otherwise;
    words >> value;
    return value;
}

// Files are numbered in the trace as opened, 1 and 2; the decision is told
// them as those handles.
InFlightSystem replaySystem = {
    [] { return answer<ULONGLONG>(replay->next("now"), 0); },
    [] { return answer<int>(replay->next("filter"), 1) == 0; },
    [](HFILE file, FileFacts *facts) {
        std::istringstream words = replay->next("file " + std::to_string(file));
        int regular = 0;
        const bool told = static_cast<bool>(words >> regular >> facts->size >> facts->device >> facts->window);
        facts->regular = regular != 0;
        return told;
    },
    [](HFILE file, ULONGLONG offset, ULONGLONG length) {
        return answer<long long>(replay->next(call("cached", file, offset, length)), -1);
    },
    [](HFILE file, ULONGLONG offset, ULONGLONG length) {
        return answer<long long>(replay->next(call("uptodate", file, offset, length)), -1);
    },
    [] { return answer<long long>(replay->next("tasks process"), -1); },
    [] { return answer<long long>(replay->next("tasks cgroup"), -1); },
    [](const HFILE files[openFileSlots], const ULONGLONG *) {
        return answer<int>(replay->next("start " + std::to_string(files[0] >= 0 ? 1 : 0) + " " +
                                        std::to_string(files[1] >= 0 ? 1 : 0)),
                           0) != 0;
    },
    [](int slot, const Ask &a) {
        (void)replay->next(call("ask", slot + 1, a.offset, a.length) + " " + std::to_string(a.piece));
    },
    [] { (void)replay->next("end"); },
};

// What a run decided: whether it asked, and whether it ended asking before
// its trace was cut.
struct Outcome {
    bool asked = false, ended = false;
};

// Replays the run: its reads, the first block of each file and then
// refills, told to a decision of its own as the file layer tells them,
// with the sizes the program was told.
Outcome replayed(const Trace &t, Replay &r)
{
    std::istringstream in(t.text);
    for (std::string line; std::getline(in, line);)
        r.lines.push_back(line);
    replay = &r;
    ReadsInFlight decision(&replaySystem);
    ReadAhead records[openFileSlots];
    ULONGLONG positions[openFileSlots] = {};
    ULONGLONG sizes[openFileSlots] = {regionToEnd, regionToEnd};
    bool started[openFileSlots] = {false, false};
    Outcome outcome;
    for (std::size_t i = 0; i < r.lines.size() && r.failure.empty(); ++i) {
        std::istringstream words(r.lines[i]);
        std::string word;
        int file = 0;
        long long bytes = 0;
        if (!(words >> word >> file >> bytes) || (word != "read" && word != "size") || file < 1 || file > 2)
            continue;
        const int slot = file - 1;
        if (word == "size") {
            sizes[slot] = static_cast<ULONGLONG>(bytes);
            continue;
        }
        Reading reading{file, positions[slot], 0, sizes[slot], regionToEnd, false};
        decision.beforeRead(slot, records[slot], reading, started[slot]);
        (void)r.next("read " + std::to_string(file));
        if (r.at != i + 1 && r.failure.empty())
            r.failure = "line " + std::to_string(i + 1) + ": a read, past calls the decision did not make";
        positions[slot] += bytes > 0 ? static_cast<ULONGLONG>(bytes) : 0;
        reading.position = positions[slot];
        reading.got = bytes > 0 ? static_cast<ULONGLONG>(bytes) : 0;
        decision.afterRead(slot, records[slot], reading, started[slot]);
        started[slot] = true;
    }
    for (const std::string &line : r.lines) {
        outcome.asked = outcome.asked || line.rfind("ask ", 0) == 0;
        outcome.ended = outcome.ended || line == "end";
    }
    return outcome;
}

TEST(ReadsInFlightRecorded, EveryRunIsDecidedAsItWas)
{
    ASSERT_GT(sizeof traces / sizeof traces[0], 0u);
    for (const Trace &t : traces) {
        SCOPED_TRACE(t.name);
        Replay r;
        (void)replayed(t, r);
        EXPECT_EQ(r.failure, "");
        EXPECT_GT(r.at, r.lines.size() / 2); // most of it told again
    }
}

// The recordings cover each kind of storage and what asking did there
// (tests/traces/README.md): asking kept, ended where it did not pay, and
// never tried.
TEST(ReadsInFlightRecorded, RecordingsCoverEachOutcome)
{
    int kept = 0, ended = 0, never = 0;
    for (const Trace &t : traces) {
        Replay r;
        const Outcome o = replayed(t, r);
        kept += o.asked && !o.ended;
        ended += o.asked && o.ended;
        never += !o.asked;
    }
    EXPECT_GT(kept, 0);
    EXPECT_GT(ended, 0);
    EXPECT_GT(never, 0);
}

} // namespace
