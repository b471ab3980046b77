// SPDX-License-Identifier: MIT
// Reads in flight, decided here and nowhere else.
//
// Storage that makes each read wait (a network share, a FUSE daemon, a
// disk) sits idle while fileeq reads one file and then the other. There a
// helper process asks the system to read both files ahead of the
// comparison: in order along each file, up to depthAhead past its position,
// never past its end or into a hole, the file read least far first. Asking
// costs the processor time of the system's read path where storage is
// quick, a request slot where it is congested, and a reopen of its stream
// where a daemon serves a file as one stream (rclone mount). So reads are
// kept in flight only where every one of these holds, checked in this
// order before each refill (ReadsInFlight::beforeRead), for files larger
// than a chunk (a smaller one has nothing to keep in flight, and nothing
// of it is looked at):
//   0. no seccomp filter is in force, looked at once before the first read
//      is timed: a filter's contents cannot be read, and one that does not
//      know a call may kill the process that makes it (systemd's
//      SystemCallFilter=, whose service set has no mincore). Where one may
//      be, nothing is timed, counted or asked: fileeq makes only the calls
//      of the plain comparison;
//   1. refills are seen to wait for the storage: first blocks or refills
//      held long, the time the thread waited for a processor taken off
//      (noteRead);
//   2. the file's storage reads ahead on its own: pages past a read still
//      on their way into memory once it returned, or come between two of
//      its reads where that cannot be told; elsewhere an ask would wait for
//      its data as a read does, on a share that stalls for ever (ReadAhead);
//   3. the file can have them: a regular file whose kernel window is known
//      and under largeWindow, whose storage the helper can gauge (through
//      FUSE: it tells that an ask was cut short, or how busy the connection
//      is), not in a hole and with more than a refill left (askedUpTo);
//   4. a helper can run: room under the process and cgroup limits, then
//      the system's own start (a place on the device, a fork);
//   5. asking pays: a baseline of refills without it, a trial with it, then
//      a watch; once it stops paying it stops for good (Payoff).
// A fact that cannot be read means no. The facts and the helper are the
// system's (InFlightSystem); the helper takes each request and asks a
// piece at a time as nextStep says. The rules of each step, and their
// numbers beside their reasons, are in readsinflight_rules.cpp; the
// measurements behind every number are in doc/performance.md.
#include "readsinflight.h"

// The decision, at each event.

ReadsInFlight readsInFlight;

void installReadsInFlight(const InFlightSystem *system)
{
    readsInFlight.install(system);
}

// 0. Whether the system may be asked anything: no filter is in force.
bool ReadsInFlight::noFilter()
{
    if (filterFree < 0)
        filterFree = sys->noFilter() ? 1 : 0;
    return filterFree != 0;
}

// Whether cachestat tells what came into memory for the file.
bool ReadsInFlight::canTellWhatCame(HFILE file)
{
    return sys->pagesPresent(file, 0, 1) >= 0;
}

// Looks up the file's facts, once.
const FileFacts *ReadsInFlight::factsOf(const ReadingFile &f, Watched &w)
{
    if (!w.judged) {
        w.judged = true;
        w.told = sys->fileFacts(f.file, &w.facts);
    }
    return w.told ? &w.facts : nullptr;
}

// Whether the file can have reads in flight at all (3), decided once.
bool ReadsInFlight::canHaveThem(const ReadingFile &f, Watched &w)
{
    if (w.can < 0) {
        const FileFacts *facts = factsOf(f, w);
        w.can = facts != nullptr && facts->regular && windowWantsReadsInFlight(facts->window) &&
                (!facts->throughFuse || canTellWhatCame(f.file) || sys->connectionCounted(facts->device));
    }
    return w.can != 0;
}

bool ReadsInFlight::sameStorage(const ReadingFiles &files)
{
    if (oneStorage < 0) {
        const FileFacts *a = factsOf(files[0], watched[0]), *b = factsOf(files[1], watched[1]);
        oneStorage = a != nullptr && b != nullptr && a->device == b->device;
    }
    return oneStorage != 0;
}

void ReadsInFlight::endHelper()
{
    if (helper != Helper::running)
        return;
    helper = Helper::ended;
    sys->endHelper();
    for (Watched &w : watched)
        w.inHelper = false;
}

// 2. Counted after each read of the file, until it is proven.
void ReadsInFlight::countAheadAfterRead(const ReadingFile &f, Watched &w)
{
    if (!storage.seen || !stillToProve(w.ahead) || w.off)
        return;
    const long long upToDate = sys->pagesUpToDate(f.file, f.position, aheadSpan);
    noteAfterRead(w.ahead, f.position, upToDate, sys->pagesPresent(f.file, f.position, aheadSpan));
}

// And just before its next read; one file proves it for every file on
// the same storage.
void ReadsInFlight::countAheadBeforeRead(const ReadingFiles &files, int slot)
{
    Watched &w = watched[slot];
    if (w.ahead.proven)
        return;
    const int other = 1 - slot;
    if (files[other].open && watched[other].ahead.proven && sameStorage(files)) {
        w.ahead.proven = true;
        return;
    }
    if (w.ahead.counted >= 0)
        noteBeforeRead(w.ahead, sys->pagesUpToDate(files[slot].file, w.ahead.from, aheadSpan));
}

// 1, 2 and 3 hold: the baseline starts, where any file can have reads in
// flight; where none can, nothing more is timed or asked.
void ReadsInFlight::startTrialWhenProven(const ReadingFiles &files, int slot)
{
    if (!storage.seen || !watched[slot].ahead.proven || payoff.phase != Payoff::waiting)
        return;
    bool any = false;
    for (int s = 0; s < openFileSlots; ++s) {
        Watched &w = watched[s];
        if (files[s].open && !w.off && !canHaveThem(files[s], w))
            w.off = true;
        any = any || (files[s].open && !w.off);
    }
    if (any)
        startTrial(payoff);
    else
        payoff.phase = Payoff::stopped;
}

// 4. The helper, with copies of the files open now.
bool ReadsInFlight::helperStarted(const ReadingFiles &files)
{
    if (helper == Helper::none) {
        helper = Helper::ended;
        ULONGLONG devices[openFileSlots] = {};
        for (int s = 0; s < openFileSlots; ++s) {
            const FileFacts *facts = files[s].open ? factsOf(files[s], watched[s]) : nullptr;
            devices[s] = facts != nullptr ? facts->device : 0;
        }
        if (sys->roomUnderProcessLimit() && sys->roomUnderCgroupLimits() &&
            sys->startHelper(files, devices, files[0].open && canTellWhatCame(files[0].file))) {
            helper = Helper::running;
            for (int s = 0; s < openFileSlots; ++s)
                watched[s].inHelper = files[s].open;
        }
    }
    return helper == Helper::running;
}

// Keeps reads in flight ahead of the file, as 1 to 5 say; a file that
// cannot have them is off, and with every file off nothing more is asked.
void ReadsInFlight::keepReadsInFlight(const ReadingFiles &files, int slot)
{
    const ReadingFile &f = files[slot];
    Watched &w = watched[slot];
    if (!f.open || !w.started || w.off || !asking(payoff) || !w.ahead.proven || f.inHole)
        return;
    if (canHaveThem(f, w) && helperStarted(files) && w.inHelper) {
        sys->ask(slot, f.position, askedUpTo(f.position, w.facts.size, f.dataEnd), 2 * w.facts.window);
        return;
    }
    w.off = true;
    for (int s = 0; s < openFileSlots; ++s)
        if (files[s].open && !watched[s].off)
            return;
    payoff.phase = Payoff::stopped;
}

// How long a read was held by the storage, as the policy is told, while
// it may still tell whether reads wait or whether asking pays.
void ReadsInFlight::noteHeld(int slot, ULONGLONG held, bool refill)
{
    if (!storage.seen)
        noteRead(storage, watched[slot].waits, held);
    else if (refill && noteRefill(payoff, held) && payoff.phase == Payoff::stopped)
        endHelper();
}

void ReadsInFlight::beforeRead(const ReadingFiles &files, int slot, bool refill)
{
    watching = sys != nullptr && sizeWantsReadsInFlight(files[slot].size) && noFilter();
    if (!watching)
        return;
    if (refill) {
        countAheadBeforeRead(files, slot);
        startTrialWhenProven(files, slot);
        for (int s = 0; s < openFileSlots; ++s)
            keepReadsInFlight(files, s);
    }
    timing = payoff.phase != Payoff::stopped;
    if (timing && !queueRead) {
        lastQueued = sys->queueDelay();
        queueRead = true;
    }
    readStart = timing ? sys->now() : 0;
}

void ReadsInFlight::afterRead(const ReadingFiles &files, int slot, bool refill)
{
    if (!watching) // as beforeRead found for this read
        return;
    if (timing) {
        const ULONGLONG took = sys->now() - readStart;
        noteHeld(slot, queueDelayMatters(took) ? heldByStorage(took, lastQueued, sys->queueDelay()) : took, refill);
    }
    watched[slot].started = true;
    countAheadAfterRead(files[slot], watched[slot]);
}

void ReadsInFlight::closing(int slot)
{
    if (sys == nullptr)
        return;
    if (watched[slot].inHelper)
        endHelper();
    watched[slot] = Watched{};
}
