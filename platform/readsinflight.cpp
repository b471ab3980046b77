// SPDX-License-Identifier: MIT
// Reads in flight, decided here and nowhere else.
//
// Storage that makes each read wait (a network share, a FUSE daemon) sits
// idle while fileeq reads one file and then the other. There a helper asks
// the system to read ahead of the comparison, as the kernel's own
// read-ahead does for one reader, only further: each file's record
// (ReadAhead, in the file layer's record of the open file) keeps where
// what was asked of it ends, and at each refill one rule (nextAsk) turns
// the position, the file's facts and the depth into the next ask, an
// offset and a length: up to `depth` past the position, once a piece of
// that has been read (the kernel's marker), never past the file's end or
// into a hole. The helper only carries out asks, in order.
//
// How deep is the one question, and the comparison's own refills answer
// it, relative to themselves, with no clock threshold (Trial, noteRefill):
// a baseline of refills without asks, then stages at depths from
// firstDepth, doubling while each stage's refills take under growsBelow of
// the best so far; the best depth is kept where it took under paysBelow of
// the baseline, and watched, and asking stops for good once a watch is as
// slow as the baseline. Too deep an ask costs more than none: a FUSE
// connection past its congestion threshold drops what is asked, and its
// pages are then read one at a time; a daemon that serves a file as one
// stream (rclone mount) reopens it for asks out of its order. Each costs
// the stage it is met in, which then ends the growth.
//
// Asks are made only where all of these hold, and what cannot be read
// means no:
//   0. no seccomp filter is in force, looked at once, before any other
//      fact and before the first read is timed: a filter's contents cannot
//      be read, and one that does not know a call may kill the process that
//      makes it. Under one nothing is timed or asked: fileeq makes only the
//      calls of the plain comparison;
//   1. the file is larger than a chunk (a smaller one has nothing to keep in
//      flight, and nothing of it is looked at);
//   2. the file keeps what is read of it in memory, a regular file whose
//      first refill left pages there (not FUSE's direct_io, where an ask
//      would have every byte served twice), with a known kernel window
//      under largeWindow (a larger one keeps enough going by itself);
//   3. what lies ahead of the file is not all in memory, looked at as the
//      baseline starts counting (a pair in memory is looked at again a
//      baseline later), so that the baseline times the storage;
//   4. a helper can run: tasksToSpare tasks stay free under the process
//      and cgroup limits, no other fileeq's helper holds the place of
//      either file's device, and the system starts it;
//   5. the trial says asking pays.
// The measurements behind every number are in doc/performance.md.
#include "readsinflight.h"

// Whether to ask, and how deep. The baseline settles over its first
// refills, while the kernel's window is still growing; a stage, until the
// comparison reads what its depth first asked for (stageSettling). No one
// depth suits every storage: on slowfs at 5 ms, a 256 MiB pair asked 1, 4
// and 16 MiB ahead of each file took 0.40, 1.04 and 1.26 of its time
// without asks at FUSE's default limit of 12 requests, and 0.40, 0.13 and
// 1.00 at a limit of 64.
const int baselineSettling = 16;
const int baselineRefills = 32;
const int stageRefills = 16;
const int watchRefills = 128;
const double paysBelow = 0.6;
const double growsBelow = 0.85;
const ULONGLONG firstDepth = 1024 * 1024;
const ULONGLONG mostDepth = 16 * 1024 * 1024; // at most this much is read past where the comparison stops

// With a window of largeWindow or more the kernel keeps enough going by
// itself. What the baseline counts (baselineReach of each file), or what
// lies aheadSpan ahead (past any window it keeps), is looked at as it
// starts counting.
const ULONGLONG largeWindow = 2 * 1024 * 1024;
const ULONGLONG aheadSpan = 4 * largeWindow;
const ULONGLONG baselineReach = static_cast<ULONGLONG>(baselineRefills) / openFileSlots * chunkSize;

// The helper counts against the user's process limit and the pids limit of
// every cgroup above fileeq, and a caller that runs close to either would
// see its next fork fail. So none is started unless tasksToSpare tasks stay
// free under each: room for a caller running as many comparisons at once
// as `make -j` or `xargs -P` usually do (32 and under), and as many other
// tasks of its own.
const long long tasksToSpare = 64;

ReadsInFlight readsInFlight(inFlightSystem());

// The rules.

bool sizeWantsReadsInFlight(ULONGLONG size)
{
    return size > chunkSize;
}

// The first depth asks past what the kernel's own read-ahead keeps going
// (its window, doubled for a file read in order, and the next one).
ULONGLONG firstDepthFor(ULONGLONG window)
{
    return 4 * window > firstDepth ? 4 * window : firstDepth;
}

bool roomFor(long long tasksFree)
{
    return tasksFree >= tasksToSpare;
}

namespace {

void enter(Trial &t, Trial::Phase phase, ULONGLONG depth)
{
    t.phase = phase;
    t.depth = depth;
    t.refills = 0;
    t.held = 0;
}

// Counts a refill; true once the stage's `counted` refills past its first
// `settling` are in.
bool count(Trial &t, ULONGLONG held, int settling, int counted)
{
    if (++t.refills > settling)
        t.held += held;
    return t.refills == settling + counted;
}

} // namespace

// A stage at `depth` settles until the comparison has read as far as its
// first asks reach, in refills of both files.
int stageSettling(ULONGLONG depth)
{
    return static_cast<int>(openFileSlots * depth / chunkSize);
}

// A refill of either file held `held` ns; true where the depth changed.
bool noteRefill(Trial &t, ULONGLONG held)
{
    switch (t.phase) {
    case Trial::baseline:
        if (!count(t, held, baselineSettling, baselineRefills))
            return false;
        t.baselineMean = t.bestMean = static_cast<double>(t.held) / baselineRefills;
        enter(t, Trial::growing, firstDepth);
        return true;
    case Trial::growing: {
        if (!count(t, held, stageSettling(t.depth), stageRefills))
            return false;
        const double mean = static_cast<double>(t.held) / stageRefills;
        const bool better = mean < growsBelow * t.bestMean;
        if (better) {
            t.bestMean = mean;
            t.bestDepth = t.depth;
        }
        if (better && t.depth < mostDepth)
            enter(t, Trial::growing, 2 * t.depth);
        else if (t.bestDepth != 0 && t.bestMean < paysBelow * t.baselineMean)
            enter(t, Trial::settled, t.bestDepth);
        else
            enter(t, Trial::stopped, 0);
        return true;
    }
    case Trial::settled:
        if (!count(t, held, 0, watchRefills))
            return false;
        if (static_cast<double>(t.held) >= t.baselineMean * watchRefills) {
            enter(t, Trial::stopped, 0);
            return true;
        }
        enter(t, Trial::settled, t.depth);
        return false;
    case Trial::stopped:
        return false;
    }
    return false;
}

// The ask due at a refill of a file read up to `r.position`, of which what
// was asked ends at `askedTo`: from there (or the position, past it) up to
// `depth` ahead, once that is a piece (twice the kernel's window) or
// reaches the end; nothing in a hole, past the data known to lie ahead,
// or where no more than a refill is left.
Ask nextAsk(ULONGLONG askedTo, const Reading &r, const FileFacts &facts, ULONGLONG depth)
{
    Ask ask;
    ULONGLONG end = facts.size < r.dataEnd ? facts.size : r.dataEnd;
    if (r.inHole || r.position >= end || facts.size - r.position <= chunkSize || depth == 0)
        return ask;
    const ULONGLONG to = end - r.position > depth ? r.position + depth : end;
    const ULONGLONG from = askedTo > r.position ? askedTo : r.position;
    ask.piece = 2 * facts.window;
    if (to <= from || (to - from < ask.piece && to != end))
        return ask;
    ask.offset = from;
    ask.length = to - from;
    return ask;
}

// The decision, at each event.

// 0 and 1: whether the read is told to the rules at all.
bool ReadsInFlight::watched(const Reading &r)
{
    if (sys == nullptr || !sizeWantsReadsInFlight(r.size))
        return false;
    if (filterFree < 0)
        filterFree = sys->noFilter() ? 1 : 0;
    return filterFree != 0;
}

// 2, after the file's first refill.
bool ReadsInFlight::judge(ReadAhead &ra, const Reading &r)
{
    ra.factsTold = sys->fileFacts(r.file, &ra.facts);
    const FileFacts &f = ra.facts;
    if (!ra.factsTold || !f.regular || f.window == 0 || f.window >= largeWindow || r.got == 0)
        return false;
    const long long cached = sys->pagesCached(r.file, r.position - r.got, r.got);
    return (cached >= 0 ? cached : sys->pagesUpToDate(r.file, r.position - r.got, r.got)) > 0;
}

// The pages of 4 KiB that `bytes` spans.
static ULONGLONG pagesOf(ULONGLONG bytes)
{
    return (bytes + 4095) / 4096;
}

// 3. Whether what lies ahead of the file is not in memory, so that its
// reads will wait for the storage: as the kernel reads ahead only on a
// miss, a pair in memory is not asked for (and is looked at again a
// baseline later). Where mincore tells, under half of what the baseline
// will count is up to date (a page on its way is not); elsewhere
// cachestat, which counts pages on their way too, finds what lies past any
// window the kernel keeps not all there. Unknown means no.
bool ReadsInFlight::missesAhead(const ReadAhead &ra, const Reading &r)
{
    if (ra.judged != ReadAhead::Judged::keeps || r.position >= ra.facts.size)
        return false;
    const ULONGLONG left = ra.facts.size - r.position;
    const ULONGLONG reach = left < baselineReach ? left : baselineReach;
    const long long upToDate = sys->pagesUpToDate(r.file, r.position, reach);
    if (upToDate >= 0)
        return static_cast<ULONGLONG>(upToDate) < pagesOf(reach) / 2;
    const ULONGLONG span = left < aheadSpan ? left : aheadSpan;
    const long long cached = sys->pagesCached(r.file, r.position, span);
    return cached >= 0 && static_cast<ULONGLONG>(cached) < pagesOf(span);
}

// 4, once: the helper, with copies of the files open now.
bool ReadsInFlight::helperStarted()
{
    if (helper == Helper::none) {
        helper = Helper::ended;
        ULONGLONG devices[openFileSlots] = {};
        HFILE copies[openFileSlots] = {};
        for (int s = 0; s < openFileSlots; ++s) {
            const bool keeps = records[s] != nullptr && records[s]->judged == ReadAhead::Judged::keeps;
            copies[s] = keeps ? records[s]->file : -1;
            devices[s] = keeps ? records[s]->facts.device : 0;
        }
        if (roomFor(sys->tasksFreeUnderProcessLimit()) && roomFor(sys->tasksFreeUnderCgroupLimits()) &&
            sys->startHelper(copies, devices)) {
            helper = Helper::running;
            for (int s = 0; s < openFileSlots; ++s)
                if (copies[s] >= 0)
                    records[s]->inHelper = true;
        }
    }
    return helper == Helper::running;
}

void ReadsInFlight::endHelper()
{
    if (helper != Helper::running)
        return;
    helper = Helper::ended;
    sys->endHelper();
    for (ReadAhead *ra : records)
        if (ra != nullptr)
            ra->inHelper = false;
}

void ReadsInFlight::beforeRead(int slot, ReadAhead &ra, const Reading &r, bool refill)
{
    watching = watched(r);
    if (!watching)
        return;
    records[slot] = &ra;
    ra.file = r.file;
    const bool asking = tried.phase == Trial::growing || tried.phase == Trial::settled;
    if (refill && asking && ra.judged == ReadAhead::Judged::keeps) {
        const Ask ask = nextAsk(ra.askedTo, r, ra.facts, tried.depth);
        if (ask.length != 0 && helperStarted() && ra.inHelper) {
            sys->ask(slot, ask);
            ra.askedTo = ask.offset + ask.length;
        } else if (helper == Helper::ended) {
            tried.phase = Trial::stopped;
        }
    }
    timing = refill && tried.phase != Trial::stopped;
    readStart = timing ? sys->now() : 0;
}

void ReadsInFlight::afterRead(int /*slot*/, ReadAhead &ra, const Reading &r, bool refill)
{
    if (!watching) // as beforeRead found for this read
        return;
    if (timing && noteRefill(tried, sys->now() - readStart)) {
        if (tried.phase == Trial::stopped)
            endHelper();
        else if (tried.phase == Trial::growing && tried.bestDepth == 0 && ra.factsTold)
            tried.depth = firstDepthFor(ra.facts.window);
    }
    // The baseline counts only refills of what is not in memory: looked at
    // as it starts counting, and again a baseline later where it is.
    if (timing && tried.phase == Trial::baseline && tried.refills == baselineSettling && !missesAhead(ra, r))
        tried = Trial{};
    if (refill && ra.judged == ReadAhead::Judged::no) {
        ra.judged = judge(ra, r) ? ReadAhead::Judged::keeps : ReadAhead::Judged::off;
        bool any = false;
        for (int s = 0; s < openFileSlots; ++s)
            any = any || (records[s] != nullptr && records[s]->judged != ReadAhead::Judged::off);
        if (!any)
            tried.phase = Trial::stopped; // nothing to ask: nothing more is timed
    }
}

void ReadsInFlight::closing(int slot, ReadAhead &ra)
{
    if (ra.inHelper)
        endHelper();
    records[slot] = nullptr;
}
