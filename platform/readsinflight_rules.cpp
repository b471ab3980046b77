// SPDX-License-Identifier: MIT
// The rules that the decision (readsinflight.cpp) applies, pure functions
// of the facts, numbered as its head numbers them, and their numbers, each
// beside its reason. They are apart from the decision so that the test
// build can hold them where a case is not about timing.
#include "readsinflight.h"

// 1. Refills seen to wait. Asking costs the processor time that local
// storage behind FUSE needs itself (reads in flight made a cold pair there
// 10 to 30% slower), so reads wait where the first blocks of both files
// were each held firstBlockWait or more, or a file's first block or first
// refill firstRefillWait or more, or longWaitsToStart of the last 16
// refills of a file, past its first two, longWait or more.
const ULONGLONG firstBlockWait = 1000000; // ns
const ULONGLONG firstRefillWait = 3000000;
const ULONGLONG longWait = 750000;
const int longWaitsToStart = 3;

// 2. The pages up to aheadSpan past the position are counted after a read
// of the file (and just before its next read, where cachestat cannot tell
// what is on its way); a file not seen to read ahead within aheadTries of
// its refills is not asked about again, so that a file in memory costs a
// few questions.
const ULONGLONG aheadSpan = 4 * 1024 * 1024;
const int aheadTries = 32;

// 3. With a window of largeWindow or more the kernel keeps enough going by
// itself, and reads asked for on top of it cost more than they gain.
const ULONGLONG largeWindow = 2 * 1024 * 1024;

// How far ahead: as far as storage 5 ms away with 64 requests of 128 KiB
// in flight needs to stay busy (at 8 MiB, a 256 MiB pair took twice as
// long as at 16 MiB there). At most this much of each file is read past
// where the comparison stops.
const ULONGLONG depthAhead = 16 * 1024 * 1024;

// 5. Whether asking pays, told by the refills of both files: a baseline of
// baselineRefills without asking, then a trial of trialRefills asking as
// when it pays, each past its first refills (the kernel's window is still
// growing when the baseline starts, and what is asked takes a few round
// trips to fill the storage's slots; a trial settled over 32 refills made
// a pair on rclone mount 1.3 to 1.4 times as slow as 1.2, over 16 as
// fast). The trial's first half must be held under firstHalfBelow of the
// baseline's mean, and its second under paysBelow; then each run of
// watchRefills refills held as long as the baseline on average stops it.
// rclone's trials came to 0.78 to 1.10 of its baseline in either half;
// storage that gains came to 0.02 to 0.56 in the second half (sshfs at
// 1 ms round trips the most), and up to 0.59 in the first.
const int baselineSettling = 16;
const int baselineRefills = 48;
const int trialSettling = 16;
const int trialRefills = 32;
const int watchRefills = 128;
const double firstHalfBelow = 1.0;
const double paysBelow = 0.6;

// The rules.

void noteRead(StorageWaits &storage, FileWaits &file, ULONGLONG held)
{
    if (file.reads == 0 && held >= firstBlockWait && ++storage.slowFirstBlocks >= 2)
        storage.seen = true;
    if (file.reads <= 1 && held >= firstRefillWait)
        storage.seen = true;
    if (file.reads >= 3) {
        file.longWaits = (file.longWaits << 1) | std::bitset<16>(held >= longWait ? 1 : 0);
        if (static_cast<int>(file.longWaits.count()) >= longWaitsToStart)
            storage.seen = true;
    }
    ++file.reads;
}

// Below longWait a read counts as held by the storage throughout: only a
// longer one is worth the question of how long the thread waited for a
// processor.
bool queueDelayMatters(ULONGLONG took)
{
    return took >= longWait;
}

// How long a read that took `took` ns was held by the storage, where the
// thread's wait for a processor was `lastQueued` ns when last read and is
// `queuedNow` now (lastQueued becomes queuedNow). A wait met between reads
// is taken off too, which errs towards no reads in flight on busy cores.
ULONGLONG heldByStorage(ULONGLONG took, ULONGLONG &lastQueued, ULONGLONG queuedNow)
{
    const ULONGLONG delay = queuedNow > lastQueued ? queuedNow - lastQueued : 0;
    lastQueued = queuedNow;
    return took > delay ? took - delay : 0;
}

bool stillToProve(const ReadAhead &r)
{
    return !r.proven && r.tries < aheadTries;
}

// After a read that left the file at `position`: `upToDate` pages of
// [position, position + aheadSpan) read and up to date, `present` in memory
// or on their way (each -1: not told). More present than up to date is the
// proof.
void noteAfterRead(ReadAhead &r, ULONGLONG position, long long upToDate, long long present)
{
    r.from = position;
    r.counted = upToDate;
    if (upToDate >= 0 && present > upToDate)
        r.proven = true;
}

// Just before the file's next read: more up to date now than after the
// last one is the proof too.
void noteBeforeRead(ReadAhead &r, long long upToDate)
{
    if (r.counted >= 0 && upToDate > r.counted)
        r.proven = true;
    r.counted = -1;
    ++r.tries;
}

namespace {

void enter(Payoff &p, Payoff::Phase phase)
{
    p.phase = phase;
    p.refills = 0;
    p.held = 0;
}

// Counts a refill held `held` ns, of a phase whose first `settling`
// refills are not counted.
void count(Payoff &p, ULONGLONG held, int settling)
{
    if (++p.refills > settling)
        p.held += held;
}

// Whether `refills` refills held `held` ns came to `share` of the
// baseline's mean.
bool cameTo(const Payoff &p, int refills, double share)
{
    return static_cast<double>(p.held) >= share * p.baselineMean * refills;
}

} // namespace

// Storage seen to wait: the baseline starts with the next refill.
void startTrial(Payoff &p)
{
    if (p.phase == Payoff::waiting)
        enter(p, Payoff::baseline);
}

// A refill held `held` ns; true where the phase changed.
bool noteRefill(Payoff &p, ULONGLONG held)
{
    switch (p.phase) {
    case Payoff::waiting:
    case Payoff::stopped:
        return false;
    case Payoff::baseline:
        count(p, held, baselineSettling);
        if (p.refills < baselineSettling + baselineRefills)
            return false;
        p.baselineMean = static_cast<double>(p.held) / baselineRefills;
        enter(p, Payoff::trial);
        return true;
    case Payoff::trial: {
        const int half = trialRefills / 2;
        count(p, held, trialSettling);
        if (p.refills != trialSettling + half && p.refills != trialSettling + trialRefills)
            return false;
        const bool firstHalf = p.refills == trialSettling + half;
        if (cameTo(p, half, firstHalf ? firstHalfBelow : paysBelow)) {
            enter(p, Payoff::stopped);
            return true;
        }
        if (firstHalf) {
            p.held = 0; // the second half on its own
            return false;
        }
        enter(p, Payoff::paying);
        return true;
    }
    case Payoff::paying:
        count(p, held, 0);
        if (p.refills < watchRefills)
            return false;
        if (cameTo(p, watchRefills, 1.0)) {
            enter(p, Payoff::stopped);
            return true;
        }
        enter(p, Payoff::paying);
        return false;
    }
    return false;
}

bool asking(const Payoff &p)
{
    return p.phase == Payoff::trial || p.phase == Payoff::paying;
}

// A file that its first block and one refill read whole has nothing to
// keep in flight: nothing of it is timed or looked at (a pair of small
// files costs no more than without reads in flight).
bool sizeWantsReadsInFlight(ULONGLONG size)
{
    return size > chunkSize;
}

bool windowWantsReadsInFlight(ULONGLONG window)
{
    return window != 0 && window < largeWindow;
}

// Where a file at `position` of `size` bytes is asked for up to: depthAhead
// ahead, never past its end nor past `dataEnd`, the data known to lie ahead
// (regionToEnd: not known to end); and nowhere (the position) where no more
// than a refill is left.
ULONGLONG askedUpTo(ULONGLONG position, ULONGLONG size, ULONGLONG dataEnd)
{
    if (position >= size || size - position <= chunkSize)
        return position;
    ULONGLONG to = position + depthAhead;
    if (to > size)
        to = size;
    return dataEnd < to ? (dataEnd > position ? dataEnd : position) : to;
}

// The helper's asking. A request from fileeq stands on its own: asked up to
// `to` from `position`, in pieces of `piece` bytes; what the helper had not
// reached before the position is no longer wanted.
void takeRequest(Asking &a, ULONGLONG position, ULONGLONG to, ULONGLONG piece)
{
    if (piece == 0)
        return;
    a.position = position;
    a.to = to;
    a.piece = piece;
    if (a.sent < position)
        a.sent = position;
}

// The next piece, in order, the file read least far first. While FUSE's
// connection is congested it cuts an ask short and sends nothing of it;
// Linux 7.3 (its reads through iomap) also leaves the ask's first page in
// memory unread, which no ask fills again: only a read does. So after an
// ask that was cut short, nothing is asked until the comparison has read
// past where it was cut, which lets what was asked before drain: asking
// again at once filled the slots with single pages (a 256 MiB pair at
// 5 ms, limit 12, took 26 s). And wherever the connection's counts can be
// read, no piece is asked without room for it: the page a cut ask leaves
// is read by the comparison out of the order of what was asked, which a
// daemon that serves a file as one stream answers by reopening it.
Step nextStep(const Askings &files, bool (*roomOnConnection)(int slot))
{
    Step step;
    for (const Asking &a : files)
        if (a.open && a.cut && a.position <= a.cutAt)
            return step; // rest
    for (int slot = 0; slot < openFileSlots; ++slot) {
        const Asking &a = files[slot];
        if (a.open && a.sent < a.to && (step.slot < 0 || a.sent < files[step.slot].sent))
            step.slot = slot;
    }
    if (step.slot < 0)
        return step;
    const Asking &a = files[step.slot];
    if (!roomOnConnection(step.slot)) {
        step.next = Step::tick;
        return step;
    }
    step.next = Step::ask;
    step.offset = a.sent;
    step.length = a.to - a.sent < a.piece ? a.to - a.sent : a.piece;
    return step;
}

// A gap (a page neither in memory nor on its way: read-ahead of the
// kernel's own that FUSE cut, or memory reclaimed) behind what was asked
// is asked again first.
void gapFound(Asking &a, ULONGLONG gap)
{
    if (gap < a.sent)
        a.sent = gap;
}

// What an ask of `length` bytes at a.sent brought: `present` bytes there
// in memory or on their way (-1: not told). False where the helper is to
// ask again only a tick later (nothing came).
bool afterAsk(Asking &a, ULONGLONG length, long long present)
{
    a.cut = false;
    if (present < 0) {
        a.sent += length;
        return true;
    }
    if (present == 0)
        return false;
    if (static_cast<ULONGLONG>(present) < length) {
        a.cut = true;
        a.cutAt = a.sent;
        a.sent += static_cast<ULONGLONG>(present);
        return true;
    }
    a.sent += length;
    return true;
}
