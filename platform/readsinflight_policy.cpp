// SPDX-License-Identifier: MIT
// When reads are kept in flight (readsinflight_policy.h).
#include "readsinflight_policy.h"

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

namespace {

void enter(Payoff &p, Payoff::Phase phase)
{
    p.phase = phase;
    p.refills = 0;
    p.held = 0;
}

// Counts a refill of a phase that counts `count` refills past `settling`;
// true once the last is counted.
bool counted(Payoff &p, ULONGLONG held, int settling, int count)
{
    if (++p.refills <= settling)
        return false;
    p.held += held;
    return p.refills == settling + count;
}

// Whether `held` ns over `refills` refills is under `share` of the
// control's mean.
bool underControl(const Payoff &p, ULONGLONG held, int refills, double share)
{
    return static_cast<double>(held) * controlRefills < share * static_cast<double>(p.controlHeld) * refills;
}

} // namespace

void startTrial(Payoff &p)
{
    if (p.phase == Payoff::waiting)
        enter(p, Payoff::trial);
}

bool noteRefill(Payoff &p, ULONGLONG held)
{
    switch (p.phase) {
    case Payoff::waiting:
    case Payoff::stopped:
        return false;
    case Payoff::trial:
        if (!counted(p, held, trialSettling, trialRefills))
            return false;
        p.trialHeld = p.held;
        enter(p, Payoff::control);
        return true;
    case Payoff::control: {
        const bool last = counted(p, held, controlSettling, controlRefills);
        const int soFar = p.refills - controlSettling;
        // Where the trial was clearly quicker, a quarter of the control tells.
        const bool clear = soFar > 0 && soFar % (controlRefills / 4) == 0 &&
                           static_cast<double>(p.trialHeld) * soFar < clearlyBelow * static_cast<double>(p.held) * trialRefills;
        if (!last && !clear)
            return false;
        p.controlHeld = p.held * controlRefills / static_cast<ULONGLONG>(soFar);
        enter(p, underControl(p, p.trialHeld, trialRefills, paysBelow) ? Payoff::paying : Payoff::stopped);
        return true;
    }
    case Payoff::paying:
        if (!counted(p, held, 0, watchRefills))
            return false;
        if (!underControl(p, p.held, watchRefills, watchStopsAt)) {
            enter(p, Payoff::stopped);
            return true;
        }
        enter(p, Payoff::paying);
        return false;
    }
    return false;
}
