// SPDX-License-Identifier: MIT
// When reads are kept in flight (readsinflight_policy.h).
#include "readsinflight_policy.h"

// Turns the held times of reads into two decisions, keeping all state in the structs passed in.
// noteRead sets storage.seen and nothing here clears it. startTrial moves a Payoff out of waiting,
// and noteRefill then takes it through baseline and trial to paying or stopped, which it never
// leaves.
void noteRead(StorageWaits &storage, FileWaits &file, ULONGLONG held)
{
    if (file.reads == 0 && held >= firstBlockWait && ++storage.slowFirstBlocks >= 2)
        storage.seen = true;
    if (file.reads <= 1 && held >= firstRefillWait)
        storage.seen = true;
    // Reads 0 to 2 are the first block and first two refills, so the history starts with the third
    // refill.
    if (file.reads >= 3) {
        file.longWaits = (file.longWaits << 1) | std::bitset<16>(held >= longWait ? 1 : 0);
        if (static_cast<int>(file.longWaits.count()) >= longWaitsToStart)
            storage.seen = true;
    }
    ++file.reads;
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

void startTrial(Payoff &p)
{
    // Calling again later does not restart a measurement.
    if (p.phase == Payoff::waiting)
        enter(p, Payoff::baseline);
}

bool noteRefill(Payoff &p, ULONGLONG held)
{
    switch (p.phase) {
    case Payoff::waiting:
    case Payoff::stopped:
        return false;
    case Payoff::baseline:
        count(p, held, baselineSettling);
        // The 64th refill ends the baseline; the first 16 add no time.
        if (p.refills < baselineSettling + baselineRefills)
            return false;
        p.baselineMean = static_cast<double>(p.held) / baselineRefills;
        enter(p, Payoff::trial);
        return true;
    case Payoff::trial: {
        const int half = trialRefills / 2;
        count(p, held, trialSettling);
        // Judged only at refills 32 and 48.
        if (p.refills != trialSettling + half && p.refills != trialSettling + trialRefills)
            return false;
        // With a baseline mean of 1000000 ns, the second half stops at 9600000 ns or more over 16
        // refills. A mean of 0 always stops.
        if (cameTo(p, half, p.refills == trialSettling + half ? firstHalfBelow : paysBelow)) {
            enter(p, Payoff::stopped);
            return true;
        }
        if (p.refills == trialSettling + half) {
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
        // Clears the counts for the next 128 refills; the phase stays, hence false.
        enter(p, Payoff::paying);
        return false;
    }
    return false;
}
