// SPDX-License-Identifier: MIT
// Reads in flight: reads asked for ahead of the comparison, decided in one
// place (readsinflight.cpp, whose head tells the design). Each open file's
// record in the file layer holds its read-ahead state (ReadAhead), and the
// layer tells the decision three events of each file. The system's facts
// and the helper that carries out asks come through one table of calls
// (InFlightSystem), which a system that can keep reads in flight provides
// (readsinflight_linux.cpp) and the test build may swap entries of.
#ifndef FILEEQ_READSINFLIGHT_H
#define FILEEQ_READSINFLIGHT_H

#include "filelayer.h"

// What is known of a file, for reads in flight.
struct FileFacts {
    bool regular = false; // a regular file
    ULONGLONG size = 0;
    ULONGLONG device = 0;
    ULONGLONG window = 0; // the kernel's read-ahead window for it; 0: unknown
};

// An ask: the system is to read [offset, offset + length) of the file into
// memory, in pieces of `piece` bytes, without anyone waiting for it.
struct Ask {
    ULONGLONG offset = 0, length = 0, piece = 0;
};

// An open file's read-ahead state, inside the file layer's record of it.
struct ReadAhead {
    HFILE file = 0;
    enum class Judged { no, keeps, off } judged = Judged::no; // off: no asks for it, for good
    bool factsTold = false;
    FileFacts facts;
    bool inHelper = false;   // the helper holds a copy of it
    ULONGLONG askedTo = 0;   // what was asked of it ends here
};

// The file as the layer reads it, at an event.
struct Reading {
    HFILE file = 0;
    ULONGLONG position = 0;          // just past what was read or served
    ULONGLONG got = 0;               // after a read: what it delivered
    ULONGLONG size = regionToEnd;    // as the program was told it; regionToEnd: not told
    ULONGLONG dataEnd = regionToEnd; // where the data known to lie ahead ends
    bool inHole = false;             // [position, dataEnd) is a hole
};

// The trial of both files' refills that says whether asking pays, and how
// far ahead: a baseline without asks, then asks at growing depths.
struct Trial {
    enum Phase { baseline, growing, settled, stopped } phase = baseline;
    int refills = 0;         // counted in this stage
    ULONGLONG held = 0;      // ns over the counted refills past the stage's settling
    ULONGLONG depth = 0;     // bytes asked ahead of each file now
    double baselineMean = 0; // ns a refill without asks
    double bestMean = 0;     // ns a refill at the best depth so far
    ULONGLONG bestDepth = 0;
};

// The rules, pure functions; their numbers are in readsinflight.cpp, each
// beside its reason.
extern const int baselineSettling, baselineRefills, stageRefills, watchRefills;
extern const double paysBelow, growsBelow;
extern const ULONGLONG firstDepth, mostDepth, largeWindow, aheadSpan, baselineReach;
extern const long long tasksToSpare;
bool sizeWantsReadsInFlight(ULONGLONG size);
int stageSettling(ULONGLONG depth);
bool noteRefill(Trial &t, ULONGLONG held);
Ask nextAsk(ULONGLONG askedTo, const Reading &r, const FileFacts &facts, ULONGLONG depth);
ULONGLONG firstDepthFor(ULONGLONG window);
bool roomFor(long long tasksFree);

// The system's calls for reads in flight, each one system call or one file
// of /proc or sysfs read whole; where a fact cannot be read, it answers as
// the comment says, which means no.
struct InFlightSystem {
    ULONGLONG (*now)(); // a monotonic clock, ns
    bool (*noFilter)(); // no seccomp filter is in force (false: one may be); asked first
    bool (*fileFacts)(HFILE file, FileFacts *facts); // false: not told
    // Pages of [offset, offset + length) in memory, or on their way there
    // (cachestat; -1: not told, as before Linux 6.5); and in memory and up
    // to date (mincore; -1: not told).
    long long (*pagesCached)(HFILE file, ULONGLONG offset, ULONGLONG length);
    long long (*pagesUpToDate)(HFILE file, ULONGLONG offset, ULONGLONG length);
    // Tasks that stay free under the process limit and under the pids limit
    // of every cgroup above fileeq (LLONG_MAX: no limit; -1: not told).
    long long (*tasksFreeUnderProcessLimit)();
    long long (*tasksFreeUnderCgroupLimits)();
    // The helper: started with copies of the files (false where it cannot
    // be, or where another holds a device's place), told each ask, and
    // ended (it is waited for).
    bool (*startHelper)(const HFILE files[openFileSlots], const ULONGLONG devices[openFileSlots]);
    void (*ask)(int slot, const Ask &ask);
    void (*endHelper)();
};

// The table of the system's calls: the system's own, or none. The test
// build swaps entries at run time.
InFlightSystem *inFlightSystem();

// The decision, at each event: the program's (readsInFlight), or one of a
// test's own, on a table of its own.
class ReadsInFlight {
public:
    constexpr explicit ReadsInFlight(const InFlightSystem *system = nullptr) : sys(system) {}

    // The events, from the file layer: just before a read of the file in
    // `slot` (its first block, or a refill), just after it, and as it is
    // closed (once this returns, nothing asked for it holds the file).
    void beforeRead(int slot, ReadAhead &ra, const Reading &r, bool refill);
    void afterRead(int slot, ReadAhead &ra, const Reading &r, bool refill);
    void closing(int slot, ReadAhead &ra);

    const Trial &trial() const { return tried; }

private:
    bool watched(const Reading &r);
    bool judge(ReadAhead &ra, const Reading &r);
    bool missesAhead(const ReadAhead &ra, const Reading &r);
    bool helperStarted();
    void endHelper();

    const InFlightSystem *sys;
    int filterFree = -1; // no seccomp filter is in force; -1: not asked
    bool watching = false, timing = false;
    ULONGLONG readStart = 0;
    Trial tried;
    enum class Helper { none, running, ended } helper = Helper::none;
    ReadAhead *records[openFileSlots] = {}; // of the files open now
};

extern ReadsInFlight readsInFlight;

#endif
