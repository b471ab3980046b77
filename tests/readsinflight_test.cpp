// SPDX-License-Identifier: MIT
// When reads are kept in flight: the rules at their edges, on facts made up
// for them; the decision itself, through its events, on the facts of made-
// up runs and of real ones, recorded by the test build (FILEEQ_READ_TRACE,
// tests/traces), which it must be told again call for call and answer with
// the same asks; the helper's steps; and what fileeq reads in /proc and
// sysfs.
#include "procfiles.h"
#include "readsinflight.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads made up for the rules, in microseconds held, no processor waited
// for; files alternate as the comparison reads them unless a case gives
// one file's reads alone.
struct RuleCase {
    const char *name;
    std::vector<std::pair<int, unsigned>> held; // file, microseconds
    int seenAfter;
};

// How many reads were fed when the policy decided that reads wait (-1:
// never).
int readsUntilSeen(const std::vector<std::pair<int, unsigned>> &held)
{
    StorageWaits storage;
    FileWaits files[3];
    for (std::size_t i = 0; i < held.size(); ++i) {
        noteRead(storage, files[held[i].first], ULONGLONG{held[i].second} * 1000);
        if (storage.seen)
            return static_cast<int>(i) + 1;
    }
    return -1;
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
        EXPECT_EQ(readsUntilSeen(c.held), c.seenAfter);
    }
}

// Time spent waiting for a processor is not the storage's: a read of 5 ms
// of which the thread waited 4.5 ms to run counts as 0.5 ms, and so does
// one after which the delay met between reads is taken off; short reads
// are counted whole, and the delay is not read for them.
TEST(ReadsInFlightPolicy, RunQueueDelayIsNotCounted)
{
    EXPECT_FALSE(queueDelayMatters(longWait - 1));
    EXPECT_TRUE(queueDelayMatters(longWait));
    ULONGLONG last = 0;
    EXPECT_EQ(heldByStorage(5000000, last, 4500000), 500000u);
    EXPECT_EQ(last, 4500000u);
    EXPECT_EQ(heldByStorage(5000000, last, 9000000), 500000u); // met between reads too
    last = 10;
    EXPECT_EQ(heldByStorage(100, last, 200), 0u);
    EXPECT_EQ(last, 200u);
    EXPECT_EQ(heldByStorage(100, last, 150), 100u); // a count that went back
}

TEST(ReadsInFlightPolicy, OnlyWindowsUnder2MiBWantReadsInFlight)
{
    EXPECT_FALSE(windowWantsReadsInFlight(0)); // unknown
    EXPECT_TRUE(windowWantsReadsInFlight(128u << 10));
    EXPECT_TRUE(windowWantsReadsInFlight((2u << 20) - 4096));
    EXPECT_FALSE(windowWantsReadsInFlight(2u << 20));
}

// Storage is seen to read ahead on its own where, just after a read, more
// pages are present than up to date (on their way), or where more pages
// were up to date before the next read than just after the last: a count
// that stayed, went back, or is unknown proves nothing; a count before the
// next read is taken against the one after the last read only, once.
TEST(ReadsInFlightPolicy, ReadAheadIsProvenByPagesThatCameMeanwhile)
{
    struct {
        long long upToDate, present;
        bool proven;
    } after[] = {{10, 11, true}, {10, 10, false}, {10, 9, false}, {-1, 5, false}, {10, -1, false}, {0, 1, true}};
    for (const auto &c : after) {
        ReadAhead r;
        noteAfterRead(r, 4096, c.upToDate, c.present);
        EXPECT_EQ(r.proven, c.proven) << c.upToDate << " up to date, " << c.present << " present";
    }
    struct {
        long long after, before;
        bool proven;
    } cases[] = {{10, 11, true}, {10, 10, false}, {10, 9, false}, {-1, 5, false}, {10, -1, false}, {0, 1, true}};
    for (const auto &c : cases) {
        ReadAhead r;
        noteAfterRead(r, 4096, c.after, -1);
        EXPECT_EQ(r.from, 4096u);
        noteBeforeRead(r, c.before);
        EXPECT_EQ(r.proven, c.proven) << c.after << " then " << c.before;
        EXPECT_EQ(r.counted, -1);
    }
    ReadAhead r;
    noteBeforeRead(r, 100); // no count after a read
    EXPECT_FALSE(r.proven);
    noteAfterRead(r, 0, 10, -1);
    noteBeforeRead(r, 10);
    noteBeforeRead(r, 20); // the count after the read was used up
    EXPECT_FALSE(r.proven);
}

// A file not seen to read ahead on its own within aheadTries counts is
// not counted again; proven, it is not counted either.
TEST(ReadsInFlightPolicy, ReadAheadIsAskedAboutAFewTimes)
{
    ReadAhead r;
    for (int i = 0; i < aheadTries; ++i) {
        EXPECT_TRUE(stillToProve(r)) << i;
        noteAfterRead(r, 0, 10, 10);
        noteBeforeRead(r, 10);
    }
    EXPECT_FALSE(stillToProve(r));
    ReadAhead proven;
    noteAfterRead(proven, 0, 10, -1);
    noteBeforeRead(proven, 11);
    EXPECT_FALSE(stillToProve(proven));
}

// The phases of a made-up run: refills held `baselineUs` each in the
// baseline, `trialUs` (or, in its second half, `secondHalfUs`) on trial,
// then `watchUs` while paying; returns the phase after each refill.
std::vector<Payoff::Phase> phases(unsigned baselineUs, unsigned trialUs, unsigned secondHalfUs, unsigned watchUs,
                                  int refills)
{
    Payoff p;
    startTrial(p);
    std::vector<Payoff::Phase> out;
    int onTrial = 0;
    for (int i = 0; i < refills; ++i) {
        unsigned us = watchUs;
        if (p.phase == Payoff::baseline)
            us = baselineUs;
        else if (p.phase == Payoff::trial)
            us = ++onTrial > trialSettling + trialRefills / 2 ? secondHalfUs : trialUs;
        noteRefill(p, ULONGLONG{us} * 1000);
        out.push_back(p.phase);
    }
    return out;
}

// Where the phase first is `phase` (-1: never).
int firstAt(const std::vector<Payoff::Phase> &all, Payoff::Phase phase)
{
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == phase)
            return static_cast<int>(i);
    return -1;
}

TEST(ReadsInFlightPolicy, AskingIsTriedAgainstABaselineThenWatched)
{
    const int baselineEnd = baselineSettling + baselineRefills - 1; // the refill that ends the baseline
    const int half = baselineEnd + trialSettling + trialRefills / 2;
    const int trialEnd = baselineEnd + trialSettling + trialRefills;

    // Asking pays: the trial's first half under firstHalfBelow of the
    // baseline, its second under paysBelow.
    const auto pays = static_cast<unsigned>(paysBelow * 1000 + 0.5);
    const auto first = static_cast<unsigned>(firstHalfBelow * 1000 + 0.5);
    std::vector<Payoff::Phase> all = phases(1000, first - 1, pays - 1, 100, trialEnd + 1);
    EXPECT_EQ(firstAt(all, Payoff::trial), baselineEnd);
    EXPECT_EQ(firstAt(all, Payoff::paying), trialEnd);
    // Just at firstHalfBelow in its first half: stopped there.
    all = phases(1000, first, 100, 100, trialEnd + 1);
    EXPECT_EQ(firstAt(all, Payoff::stopped), half);
    // Quick at first, just at paysBelow in its second half: stopped at its end.
    all = phases(1000, 100, pays, 100, trialEnd + 1);
    EXPECT_EQ(firstAt(all, Payoff::stopped), trialEnd);
    EXPECT_EQ(firstAt(all, Payoff::paying), -1);

    // Paying, a run of watchRefills held as long as the baseline on average
    // stops it; just under, it goes on.
    all = phases(1000, 100, 100, 1000, trialEnd + watchRefills + 1);
    EXPECT_EQ(firstAt(all, Payoff::stopped), trialEnd + watchRefills);
    all = phases(1000, 100, 100, 999, trialEnd + 3 * watchRefills);
    EXPECT_EQ(firstAt(all, Payoff::stopped), -1);
    EXPECT_EQ(all.back(), Payoff::paying);
}

// The first refills of the baseline and of the trial do not count: held
// long or short there, they change nothing; one more counted refill does.
TEST(ReadsInFlightPolicy, SettlingRefillsDoNotCount)
{
    auto run = [](int shortBaselineRefills, int longTrialRefills) {
        Payoff p;
        startTrial(p);
        for (int i = 0; i < baselineSettling + baselineRefills; ++i)
            noteRefill(p, i < shortBaselineRefills ? 1u : 1000000u);
        EXPECT_EQ(p.phase, Payoff::trial);
        for (int i = 0; i < trialSettling + trialRefills && p.phase == Payoff::trial; ++i)
            noteRefill(p, i < longTrialRefills ? 1000000000u : 400000u);
        return p.phase;
    };
    EXPECT_EQ(run(baselineSettling, 0), Payoff::paying);
    EXPECT_EQ(run(baselineSettling + baselineRefills, 0), Payoff::stopped);
    EXPECT_EQ(run(0, trialSettling), Payoff::paying);
    EXPECT_EQ(run(0, trialSettling + 1), Payoff::stopped);
}

// Once stopped, asking never starts again; the baseline starts once only.
TEST(ReadsInFlightPolicy, StoppedStaysStopped)
{
    Payoff p;
    EXPECT_FALSE(asking(p));
    startTrial(p);
    EXPECT_FALSE(asking(p));
    for (int i = 0; i < baselineSettling + baselineRefills; ++i)
        noteRefill(p, 1000000);
    EXPECT_TRUE(asking(p));
    for (int i = 0; i < trialSettling + trialRefills; ++i)
        noteRefill(p, 1000000);
    EXPECT_EQ(p.phase, Payoff::stopped);
    EXPECT_FALSE(asking(p));
    startTrial(p);
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(noteRefill(p, 1));
    EXPECT_EQ(p.phase, Payoff::stopped);
    Payoff paying;
    startTrial(paying);
    for (int i = 0; i < baselineSettling + baselineRefills; ++i)
        noteRefill(paying, 1000000);
    for (int i = 0; i < trialSettling + trialRefills; ++i)
        noteRefill(paying, 1000);
    EXPECT_TRUE(asking(paying));
}

// Reads in flight are kept depthAhead ahead, within the file and the data
// known to lie ahead, and not where no more than a refill is left.
TEST(ReadsInFlightPolicy, AskedUpToStaysWithinTheFileAndItsData)
{
    const ULONGLONG chunk = chunkSize, mib = 1u << 20, none = regionToEnd;
    struct {
        ULONGLONG position, size, dataEnd, to;
    } cases[] = {
        {mib, 64 * mib, none, mib + depthAhead},
        {mib, mib + depthAhead / 2, none, mib + depthAhead / 2}, // the end of the file
        {mib, 64 * mib, 3 * mib, 3 * mib},                      // a hole from 3 MiB
        {mib, 64 * mib, mib, mib},                              // a hole from the position
        {mib, mib + chunk, none, mib},                          // only a refill left
        {mib, mib + chunk + 1, none, mib + chunk + 1},
        {2 * mib, mib, none, 2 * mib},                          // past the end
    };
    for (const auto &c : cases)
        EXPECT_EQ(askedUpTo(c.position, c.size, c.dataEnd), c.to)
            << c.position << " of " << c.size << ", data to " << c.dataEnd;
}

} // namespace

namespace {

// What fileeq reads in /proc and sysfs: a field whose line is not there,
// or whose value is no number, is unknown (-1), never 0.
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

TEST(ProcFiles, SchedstatLoadavgAndPids)
{
    EXPECT_EQ(schedstatWaiting("123456 789 10\n"), 789);
    EXPECT_EQ(schedstatWaiting("123456\n"), -1);
    EXPECT_EQ(schedstatWaiting(""), -1);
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

// The helper's steps: in order along each file, the file read least far
// first, in pieces, up to where fileeq said; a piece that the storage cut
// short stops the asking until the comparison has read past where it was
// cut; and a piece is asked only with room on the connection, wherever
// its counts can be read.
bool roomy(int)
{
    return true;
}

bool full(int)
{
    return false;
}

TEST(ReadsInFlightHelper, AsksInOrderTheFileReadLeastFarFirst)
{
    Askings files;
    files[0].open = files[1].open = true;
    takeRequest(files[0], 1u << 20, 2u << 20, 256u << 10);
    takeRequest(files[1], 512u << 10, 2u << 20, 256u << 10);
    Step step = nextStep(files, roomy);
    EXPECT_EQ(step.next, Step::ask);
    EXPECT_EQ(step.slot, 1);
    EXPECT_EQ(step.offset, 512u << 10);
    EXPECT_EQ(step.length, 256u << 10);
    EXPECT_TRUE(afterAsk(files[1], step.length, 256 << 10));
    EXPECT_EQ(files[1].sent, 768u << 10);
    // The last piece up to where fileeq said, no further.
    files[1].sent = (2u << 20) - 4096;
    step = nextStep(files, roomy);
    EXPECT_EQ(step.slot, 0);
    files[0].sent = 2u << 20;
    step = nextStep(files, roomy);
    EXPECT_EQ(step.slot, 1);
    EXPECT_EQ(step.length, 4096u);
    files[1].sent = 2u << 20;
    EXPECT_EQ(nextStep(files, roomy).next, Step::rest);
    // A request past what was asked starts there; one behind it keeps it.
    takeRequest(files[0], 3u << 20, 4u << 20, 256u << 10);
    EXPECT_EQ(files[0].sent, 3u << 20);
    takeRequest(files[0], 1u << 20, 4u << 20, 256u << 10);
    EXPECT_EQ(files[0].sent, 3u << 20);
    gapFound(files[0], 2u << 20);
    EXPECT_EQ(files[0].sent, 2u << 20);
    gapFound(files[0], 5u << 20);
    EXPECT_EQ(files[0].sent, 2u << 20);
}

TEST(ReadsInFlightHelper, RestsAfterACutUntilTheComparisonHasReadPastIt)
{
    Askings files;
    files[0].open = files[1].open = true;
    takeRequest(files[0], 0, 8u << 20, 256u << 10);
    takeRequest(files[1], 0, 8u << 20, 256u << 10);
    files[0].sent = 1u << 20;
    // Cut short: a page came (left in memory), the rest did not.
    EXPECT_TRUE(afterAsk(files[0], 256u << 10, 4096));
    EXPECT_TRUE(files[0].cut);
    EXPECT_EQ(files[0].sent, (1u << 20) + 4096);
    EXPECT_EQ(nextStep(files, roomy).next, Step::rest);
    takeRequest(files[0], 1u << 20, 9u << 20, 256u << 10);
    EXPECT_EQ(nextStep(files, roomy).next, Step::rest); // at the cut, not past it
    takeRequest(files[0], (1u << 20) + 4096, 9u << 20, 256u << 10);
    const Step step = nextStep(files, roomy);
    EXPECT_EQ(step.next, Step::ask);
    EXPECT_EQ(step.slot, 1);
    // Nothing came: a tick later.
    EXPECT_FALSE(afterAsk(files[1], 256u << 10, 0));
    EXPECT_EQ(files[1].sent, 0u);
    // Without cachestat, every ask counts as sent; either way a piece is
    // asked only with room on the connection.
    EXPECT_TRUE(afterAsk(files[1], 256u << 10, -1));
    EXPECT_EQ(files[1].sent, 256u << 10);
    EXPECT_EQ(nextStep(files, full).next, Step::tick);
    EXPECT_EQ(nextStep(files, roomy).next, Step::ask);
}

// A system of made-up facts, answered to the decision through the
// program's own table: every read takes `took` on its clock, the thread
// waits `queuedEachRead` of it for a processor, and what the helper is
// asked is kept.
struct MadeUp {
    ULONGLONG clock = 1000000000, queued = 0;
    ULONGLONG took = 5000000, queuedEachRead = 0;
    ULONGLONG tookOnceAsked = 0; // each read once anything was asked (0: took)
    FileFacts facts{true, 64u << 20, 7, 128u << 10, true};
    long long upToDate = 0, present = 1; // after each read: a page on its way, the proof
    bool upToDateGrows = false;          // or, counted again, more up to date each time
    bool noFilter = true, counted = true, processRoom = true, cgroupRoom = true, starts = true;
    int presentAsked = 0, started = 0, ended = 0;
    int clockReads = 0, clockReadsAtStart = -1; // in all, and when the helper was started
    int calls = 0;                               // of the system, but for the filter's
    int filterAsked = 0, callsBeforeFilter = -1; // and how many came before its first
    struct Ask {
        int slot;
        ULONGLONG position, to, piece;
    };
    std::vector<Ask> asks;
};
MadeUp *madeUp = nullptr;

const InFlightSystem madeUpSystem = {
    [] { return ++madeUp->calls, ++madeUp->clockReads, madeUp->clock; },
    [] { return ++madeUp->calls, madeUp->queued; },
    [](HFILE, FileFacts *facts) { return ++madeUp->calls, *facts = madeUp->facts, true; },
    [](HFILE, ULONGLONG, ULONGLONG) {
        return ++madeUp->calls, madeUp->upToDateGrows ? madeUp->upToDate++ : madeUp->upToDate;
    },
    [](HFILE, ULONGLONG, ULONGLONG) { return ++madeUp->calls, ++madeUp->presentAsked, madeUp->present; },
    [] {
        if (madeUp->filterAsked++ == 0)
            madeUp->callsBeforeFilter = madeUp->calls;
        return madeUp->noFilter;
    },
    [](ULONGLONG) { return ++madeUp->calls, madeUp->counted; },
    [] { return ++madeUp->calls, madeUp->processRoom; },
    [] { return ++madeUp->calls, madeUp->cgroupRoom; },
    [](const ReadingFiles &, const ULONGLONG *, bool) {
        ++madeUp->calls;
        madeUp->clockReadsAtStart = madeUp->clockReads;
        return ++madeUp->started, madeUp->starts;
    },
    [](int slot, ULONGLONG position, ULONGLONG to, ULONGLONG piece) {
        ++madeUp->calls;
        madeUp->asks.push_back({slot, position, to, piece});
    },
    [] { ++madeUp->calls, ++madeUp->ended; },
};

// Compares a pair of `size` bytes through a decision of its own on
// `facts`: the first blocks, then a chunk at a time, both files in turn;
// the first file in a hole from `holeAt` on. Closes both at the end.
void compare(MadeUp &facts, ULONGLONG size, ULONGLONG holeAt = regionToEnd)
{
    madeUp = &facts;
    ReadsInFlight decision(&madeUpSystem);
    ReadingFiles files;
    for (int slot = 0; slot < openFileSlots; ++slot)
        files[slot] = ReadingFile{true, slot + 1, 0, false, regionToEnd};
    for (ULONGLONG at = 0; at < size;) {
        const ULONG length = at == 0 ? 16384 : chunkSize;
        for (int slot = 0; slot < openFileSlots; ++slot) {
            ReadingFile &f = files[slot];
            f.dataEnd = slot == 0 ? holeAt : regionToEnd;
            decision.beforeRead(files, slot, at != 0);
            facts.clock += facts.asks.empty() || facts.tookOnceAsked == 0 ? facts.took : facts.tookOnceAsked;
            facts.queued += facts.queuedEachRead;
            f.position += length;
            f.inHole = slot == 0 && f.position >= holeAt;
            decision.afterRead(files, slot, at != 0);
        }
        at += length;
    }
    decision.closing(0);
    decision.closing(1);
}

bool askedFor(const MadeUp &facts, int slot)
{
    return std::any_of(facts.asks.begin(), facts.asks.end(), [&](const MadeUp::Ask &a) { return a.slot == slot; });
}

// Reads held 5 ms each, of a pair whose storage reads ahead on its own,
// through FUSE with its connection counted, a helper started: reads are
// kept in flight for both files, from their position up to depthAhead
// ahead, in pieces of twice the window, past a baseline of refills, to the
// end, where refills came quicker once asked for; the helper is ended
// once, at the first close.
TEST(ReadsInFlightDecision, KeptWhereEveryGateHolds)
{
    MadeUp facts;
    facts.tookOnceAsked = 100000;
    compare(facts, 64u << 20);
    ASSERT_FALSE(facts.asks.empty());
    EXPECT_TRUE(askedFor(facts, 0));
    EXPECT_TRUE(askedFor(facts, 1));
    const ULONGLONG baselineEnd = 16384 + static_cast<ULONGLONG>(baselineSettling + baselineRefills) / 2 * chunkSize;
    EXPECT_GE(facts.asks.front().position, baselineEnd);
    for (const MadeUp::Ask &a : facts.asks) {
        // Within a refill of the end, nothing is left to ask.
        const bool nearTheEnd = a.position + chunkSize >= facts.facts.size;
        EXPECT_EQ(a.to, nearTheEnd ? a.position : std::min<ULONGLONG>(a.position + depthAhead, facts.facts.size));
        EXPECT_EQ(a.piece, 2 * facts.facts.window);
    }
    EXPECT_GE(facts.asks.back().position, 60u << 20); // to the end
    EXPECT_EQ(facts.started, 1);
    EXPECT_EQ(facts.ended, 1);
}

// Each gate, failing alone, means no reads in flight.
TEST(ReadsInFlightDecision, NoneWhereAGateFails)
{
    struct Gate {
        const char *name;
        void (*fail)(MadeUp &);
        bool started; // the helper is started all the same
    };
    const Gate gates[] = {
        {"CoresTooBusyToRun", [](MadeUp &f) { f.queuedEachRead = f.took; }, false},
        {"QuickStorage", [](MadeUp &f) { f.took = longWait - 1; }, false},
        {"NoReadAheadOfItsOwn", [](MadeUp &f) { f.present = 0; }, false},
        {"PagesUpToDateUnknown", [](MadeUp &f) { f.upToDate = -1; }, false},
        {"NotARegularFile", [](MadeUp &f) { f.facts.regular = false; }, false},
        {"WindowOf2MiB", [](MadeUp &f) { f.facts.window = largeWindow; }, false},
        {"WindowUnknown", [](MadeUp &f) { f.facts.window = 0; }, false},
        {"FuseUngauged", [](MadeUp &f) { f.present = -1, f.upToDateGrows = true, f.counted = false; }, false},
        {"NoProcessRoom", [](MadeUp &f) { f.processRoom = false; }, false},
        {"NoCgroupRoom", [](MadeUp &f) { f.cgroupRoom = false; }, false},
        {"HelperNotStarted", [](MadeUp &f) { f.starts = false; }, true},
    };
    for (const Gate &g : gates) {
        SCOPED_TRACE(g.name);
        MadeUp facts;
        g.fail(facts);
        compare(facts, 64u << 20);
        EXPECT_EQ(facts.asks.size(), 0u);
        EXPECT_EQ(facts.started, g.started ? 1 : 0);
        EXPECT_EQ(facts.ended, 0);
    }
}

// Once no file can have reads in flight (here: no helper starts), nothing
// more is timed: the clock is not read again.
TEST(ReadsInFlightDecision, NothingMoreIsTimedOnceNoFileCanHaveThem)
{
    MadeUp facts;
    facts.starts = false;
    compare(facts, 64u << 20);
    EXPECT_EQ(facts.started, 1);
    EXPECT_GT(facts.clockReadsAtStart, 0);
    EXPECT_EQ(facts.clockReads, facts.clockReadsAtStart);
}

// The filter is the first question, asked once: where one may be in
// force, the system is asked nothing else, however slow the storage (no
// clock, no pages counted, no helper); where none is, the rest follows.
TEST(ReadsInFlightDecision, NothingButTheFilterWhereOneMayBe)
{
    for (const bool filtered : {true, false}) {
        SCOPED_TRACE(filtered ? "a filter" : "none");
        MadeUp facts;
        facts.noFilter = !filtered;
        compare(facts, 64u << 20);
        EXPECT_EQ(facts.filterAsked, 1);
        EXPECT_EQ(facts.callsBeforeFilter, 0);
        EXPECT_EQ(facts.calls == 0, filtered);
        EXPECT_EQ(facts.asks.empty(), filtered);
    }
}

// Where cachestat cannot tell (before Linux 6.5), the proof is the pages
// come between two reads; off FUSE, no gauge of the connection is needed.
TEST(ReadsInFlightDecision, OffFuseNoGaugeIsNeeded)
{
    MadeUp offFuse;
    offFuse.present = -1;
    offFuse.upToDateGrows = true;
    offFuse.counted = false;
    offFuse.facts.throughFuse = false;
    compare(offFuse, 64u << 20);
    EXPECT_FALSE(offFuse.asks.empty());
}

// A file in a hole is not asked for there, nor past the data known to lie
// ahead; the other file is asked for all the same.
TEST(ReadsInFlightDecision, NotIntoAHole)
{
    MadeUp facts;
    facts.tookOnceAsked = 100000;
    const ULONGLONG holeAt = 32u << 20;
    compare(facts, 64u << 20, holeAt);
    bool pastTheHole = false;
    for (const MadeUp::Ask &a : facts.asks) {
        if (a.slot != 0)
            continue;
        EXPECT_LT(a.position, holeAt);
        EXPECT_LE(a.to, holeAt);
        pastTheHole = pastTheHole || a.position >= holeAt;
    }
    EXPECT_FALSE(pastTheHole);
    EXPECT_TRUE(askedFor(facts, 1));
    EXPECT_GT(std::count_if(facts.asks.begin(), facts.asks.end(),
                            [&](const MadeUp::Ask &a) { return a.slot == 1 && a.position >= holeAt; }),
              0);
}

// The thread's wait for a processor is taken off only as it is met during
// the comparison: a second of it before the first read (a process started
// on busy cores) is not, and the first blocks, held 5 ms, tell.
TEST(ReadsInFlightDecision, AWaitMetBeforeTheComparisonIsNotTakenOff)
{
    MadeUp facts;
    facts.queued = 1000000000;
    compare(facts, 64u << 20);
    EXPECT_FALSE(facts.asks.empty());
}

// Asking that stops paying stops for good: refills held as long as the
// baseline once asking has started end it, and nothing is asked again.
TEST(ReadsInFlightDecision, StopsForGoodWhereAskingDoesNotPay)
{
    MadeUp facts;
    compare(facts, 64u << 20); // every refill held alike: the trial fails
    ASSERT_FALSE(facts.asks.empty());
    const ULONGLONG trialEnd = 16384 + static_cast<ULONGLONG>(baselineSettling + baselineRefills + trialSettling +
                                                              trialRefills) / 2 * chunkSize;
    for (const MadeUp::Ask &a : facts.asks)
        EXPECT_LE(a.position, trialEnd);
    EXPECT_EQ(facts.ended, 1);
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

    // The next line of the run but the test build's own ("held"), which
    // must be `call`; its words after the call.
    std::istringstream next(const std::string &call)
    {
        while (at < lines.size() && lines[at].rfind("held ", 0) == 0)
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

const InFlightSystem replaySystem = {
    [] { return answer<ULONGLONG>(replay->next("now"), 0); },
    [] { return answer<ULONGLONG>(replay->next("queue"), 0); },
    [](HFILE file, FileFacts *facts) {
        std::istringstream words = replay->next("file " + std::to_string(file));
        int regular = 0, fuse = 0;
        const bool told = static_cast<bool>(words >> regular >> facts->size >> facts->device >> facts->window >> fuse);
        facts->regular = regular != 0;
        facts->throughFuse = fuse != 0;
        return told;
    },
    [](HFILE file, ULONGLONG offset, ULONGLONG length) {
        return answer<long long>(replay->next(call("ahead", file, offset, length)), -1);
    },
    [](HFILE file, ULONGLONG offset, ULONGLONG length) {
        return answer<long long>(replay->next(call("coming", file, offset, length)), -1);
    },
    [] { return answer<int>(replay->next("filter"), 1) == 0; },
    [](ULONGLONG device) { return answer<int>(replay->next("counted " + std::to_string(device)), 0) != 0; },
    [] { return answer<int>(replay->next("room process"), 0) != 0; },
    [] { return answer<int>(replay->next("room cgroup"), 0) != 0; },
    [](const ReadingFiles &, const ULONGLONG *, bool canTellWhatCame) {
        return answer<int>(replay->next("start " + std::to_string(canTellWhatCame ? 1 : 0)), 0) != 0;
    },
    [](int slot, ULONGLONG position, ULONGLONG to, ULONGLONG piece) {
        (void)replay->next(call("ask", slot + 1, position, to) + " " + std::to_string(piece));
    },
    [] { (void)replay->next("end"); },
};

// What a run decided: whether it asked, and whether it ended asking before
// its trace was cut.
struct Outcome {
    bool asked = false, ended = false;
};

// Replays the run: its reads, the first block of each file and then
// refills, told to a decision of its own as the file layer tells them.
Outcome replayed(const Trace &t, Replay &r)
{
    std::istringstream in(t.text);
    for (std::string line; std::getline(in, line);)
        r.lines.push_back(line);
    replay = &r;
    ReadsInFlight decision(&replaySystem);
    ReadingFiles files;
    for (int slot = 0; slot < openFileSlots; ++slot)
        files[slot] = ReadingFile{true, slot + 1, 0, false, regionToEnd};
    bool started[openFileSlots] = {false, false};
    Outcome outcome;
    for (std::size_t i = 0; i < r.lines.size() && r.failure.empty(); ++i) {
        std::istringstream words(r.lines[i]);
        std::string word;
        int file = 0;
        long long bytes = 0;
        if (!(words >> word >> file >> bytes) || word != "read")
            continue;
        const int slot = file - 1;
        decision.beforeRead(files, slot, started[slot]);
        std::istringstream read = r.next("read " + std::to_string(file));
        if (r.at != i + 1 && r.failure.empty())
            r.failure = "line " + std::to_string(i + 1) + ": a read, past calls the decision did not make";
        files[slot].position += bytes > 0 ? static_cast<ULONGLONG>(bytes) : 0;
        decision.afterRead(files, slot, started[slot]);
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
