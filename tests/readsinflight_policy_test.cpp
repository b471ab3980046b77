// SPDX-License-Identifier: MIT
// When reads are kept in flight, replayed without a clock: the facts of
// real runs, recorded by the test build (FILEEQ_READ_TRACE, tests/traces),
// fed to the policy, which must ask where the run asked and nowhere else,
// and end asking where the run ended it; each rule at its edges, on facts
// made up for it; and what fileeq reads in /proc and sysfs.
#include "procfiles.h"
#include "readsinflight_policy.h"

#include <algorithm>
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

// What was decided before each read of a run (for a refill: which files
// reads in flight were asked for, a bit each), and after which read
// asking was ended (-1: never).
struct Decisions {
    std::vector<int> askedBefore;
    int endedAfter = -1;
};

// The policy's state over a run, fed as the file layer feeds it (both
// files on one storage, as in every recording).
struct Policy {
    StorageWaits storage;
    Payoff payoff;
    FileWaits waits[3];
    ReadAhead ahead[3];
    bool started[3] = {false, false, false};
    bool off[3] = {false, false, false};

    // Before a refill of `file`, with `before` pages counted ahead (or
    // none); returns which files are asked for.
    int beforeRefill(int file, const long long *before)
    {
        ReadAhead &a = ahead[file];
        if (!a.proven) {
            if (ahead[3 - file].proven)
                a.proven = true;
            else if (a.counted >= 0 && before != nullptr)
                noteBeforeRead(a, *before);
        }
        if (storage.seen && a.proven)
            startTrial(payoff);
        int asked = 0;
        for (int f = 1; f <= 2; ++f)
            if (started[f] && !off[f] && asking(payoff) && ahead[f].proven)
                asked |= 1 << f;
        return asked;
    }

    // A read of `file` that the file layer found held `held` ns; true
    // where asking ends after it.
    bool held(int file, ULONGLONG held)
    {
        if (!storage.seen) {
            noteRead(storage, waits[file], held);
            return false;
        }
        return noteRefill(payoff, held) && payoff.phase == Payoff::stopped;
    }

    bool countsAfter(int file) const { return storage.seen && stillToProve(ahead[file]) && !off[file]; }
};

// The run's own decisions, and the policy's on the run's facts.
void replay(const char *text, Decisions &run, Decisions &policy)
{
    Policy p;
    std::istringstream in(text);
    std::string line;
    int lastRead = 0, asked = 0, ended = -1;
    long long upToDate = -1;
    bool countedAfter = true;
    bool haveBefore[3] = {false, false, false};
    long long before[3] = {0, 0, 0};
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "read") {
            int file = 0;
            words >> file;
            const int predicted = p.started[file] ? p.beforeRefill(file, haveBefore[file] ? &before[file] : nullptr) : 0;
            p.started[file] = true;
            haveBefore[file] = false;
            run.askedBefore.push_back(asked);
            policy.askedBefore.push_back(predicted);
            asked = 0;
            lastRead = file;
            countedAfter = false;
        } else if (word == "held") {
            ULONGLONG held = 0;
            words >> held;
            if (p.held(lastRead, held))
                policy.endedAfter = static_cast<int>(policy.askedBefore.size()) - 1;
        } else if (word == "ahead") {
            int file = 0;
            ULONGLONG offset = 0, length = 0;
            long long pages = 0;
            words >> file >> offset >> length >> pages;
            EXPECT_EQ(length, aheadSpan) << line;
            if (file == lastRead && !countedAfter) {
                EXPECT_TRUE(p.countsAfter(file)) << line;
                upToDate = pages;
                countedAfter = true;
            } else {
                haveBefore[file] = true;
                before[file] = pages;
            }
        } else if (word == "coming") {
            int file = 0;
            ULONGLONG offset = 0, length = 0;
            long long pages = 0;
            words >> file >> offset >> length >> pages;
            noteAfterRead(p.ahead[file], offset, upToDate, pages);
        } else if (word == "ask") {
            int file = 0, kept = 0;
            ULONGLONG position = 0, to = 0;
            words >> file >> position >> to >> kept;
            asked |= 1 << file;
            p.off[file] = p.off[file] || kept == 0;
        } else if (word == "end") {
            ended = static_cast<int>(run.askedBefore.size()) - 1;
        }
    }
    // An end after the last read is the close's.
    if (ended >= 0 && ended < static_cast<int>(run.askedBefore.size()) - 1)
        run.endedAfter = ended;
}

TEST(ReadsInFlightPolicy, RecordedRunsAskWhereThePolicySays)
{
    ASSERT_GT(sizeof traces / sizeof traces[0], 0u);
    for (const Trace &t : traces) {
        SCOPED_TRACE(t.name);
        Decisions run, policy;
        replay(t.text, run, policy);
        ASSERT_GT(run.askedBefore.size(), 2u);
        EXPECT_EQ(policy.askedBefore, run.askedBefore);
        EXPECT_EQ(policy.endedAfter, run.endedAfter);
    }
}

// The recordings cover each kind of storage and what asking did there
// (tests/traces/README.md): asking kept, or ended where it did not pay.
TEST(ReadsInFlightPolicy, RecordingsCoverEachOutcome)
{
    int kept = 0, ended = 0, never = 0;
    for (const Trace &t : traces) {
        Decisions run, policy;
        replay(t.text, run, policy);
        const bool asked = std::any_of(run.askedBefore.begin(), run.askedBefore.end(), [](int a) { return a != 0; });
        kept += asked && run.endedAfter < 0;
        ended += asked && run.endedAfter >= 0;
        never += !asked;
    }
    EXPECT_GT(kept, 0);
    EXPECT_GT(ended, 0);
    EXPECT_GT(never, 0);
}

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
    EXPECT_EQ(depthOf(p), fullDepth);
    for (int i = 0; i < trialSettling + trialRefills; ++i)
        noteRefill(p, 1000000);
    EXPECT_EQ(p.phase, Payoff::stopped);
    EXPECT_FALSE(asking(p));
    EXPECT_EQ(depthOf(p), 0u);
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
    EXPECT_EQ(depthOf(paying), fullDepth);
}

// Reads in flight are kept `depth` ahead, within the file and the data
// known to lie ahead, and not where no more than a refill is left.
TEST(ReadsInFlightPolicy, AskedUpToStaysWithinTheFileAndItsData)
{
    const ULONGLONG chunk = 256u << 10, mib = 1u << 20, none = ~0ULL;
    struct {
        ULONGLONG position, size, dataEnd, to;
    } cases[] = {
        {mib, 64 * mib, none, mib + fullDepth},
        {mib, mib + fullDepth / 2, none, mib + fullDepth / 2},  // the end of the file
        {mib, 64 * mib, 3 * mib, 3 * mib},                      // a hole from 3 MiB
        {mib, 64 * mib, mib, mib},                              // a hole from the position
        {mib, mib + chunk, none, mib},                          // only a refill left
        {mib, mib + chunk + 1, none, mib + chunk + 1},
        {2 * mib, mib, none, 2 * mib},                          // past the end
    };
    for (const auto &c : cases)
        EXPECT_EQ(askedUpTo(c.position, c.size, c.dataEnd, fullDepth, chunk), c.to)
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
