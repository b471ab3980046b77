// SPDX-License-Identifier: MIT
// Reads in flight: reads asked for ahead of the comparison, decided in one
// place (readsinflight.cpp, whose head tells the design). The file layer
// tells it three events of each open file; a system that can keep reads in
// flight installs the facts it reports and the helper that asks
// (readsinflight_linux.cpp). Where none is installed, nothing is asked.
#ifndef FILEEQ_READSINFLIGHT_H
#define FILEEQ_READSINFLIGHT_H

#include "filelayer.h"

#include <bitset>

// An open file as the file layer reads it, at each event.
struct ReadingFile {
    bool open = false;
    HFILE file = 0;
    ULONGLONG position = 0;         // just past what was read or served
    bool inHole = false;            // [position, dataEnd) is a hole
    ULONGLONG dataEnd = regionToEnd; // where what is known to lie ahead ends
    ULONGLONG size = regionToEnd;   // as the program was told it; regionToEnd: not told
};
typedef ReadingFile ReadingFiles[openFileSlots];

// What is known of a file, for reads in flight.
struct FileFacts {
    bool regular = false;     // a regular file
    ULONGLONG size = 0;
    ULONGLONG device = 0;
    ULONGLONG window = 0;     // the kernel's window for it (how far it reads ahead); 0: unknown
    bool throughFuse = false; // on a FUSE file system
};

// The facts a system reports, each a system call or a file of /proc or
// sysfs read whole, and the helper that carries out asks. Where a fact
// cannot be read, it answers as the comment says, which means no.
struct InFlightSystem {
    ULONGLONG (*now)();        // a monotonic clock, ns
    ULONGLONG (*queueDelay)(); // how long the calling thread has waited for a processor, ns; 0: not told
    bool (*fileFacts)(HFILE file, FileFacts *facts); // false: not told
    // Pages of [offset, offset + length) in memory and up to date (-1: not
    // told); and in memory or on their way there (-1: not told).
    long long (*pagesUpToDate)(HFILE file, ULONGLONG offset, ULONGLONG length);
    long long (*pagesPresent)(HFILE file, ULONGLONG offset, ULONGLONG length);
    bool (*noFilter)();        // no seccomp filter is in force (false: one may be); asked first
    bool (*connectionCounted)(ULONGLONG device); // a FUSE connection's counts can be read
    bool (*roomUnderProcessLimit)();
    bool (*roomUnderCgroupLimits)();
    // The helper: started with copies of the open files (false where it
    // cannot be), told what to ask, and ended (it is waited for).
    bool (*startHelper)(const ReadingFiles &files, const ULONGLONG devices[openFileSlots], bool canTellWhatCame);
    void (*ask)(int slot, ULONGLONG position, ULONGLONG to, ULONGLONG piece);
    void (*endHelper)();
};

// The rules, pure functions of the facts, which the decision below applies
// at each event and the helper at each ask; their numbers are in
// readsinflight_rules.cpp, each beside its reason.

// Refills seen to wait.
extern const ULONGLONG firstBlockWait, firstRefillWait, longWait;
extern const int longWaitsToStart;
struct FileWaits {
    unsigned reads = 0;        // reads timed: the first block's, then refills
    std::bitset<16> longWaits; // which of the last 16 timed refills were held long
};
struct StorageWaits {
    bool seen = false;       // refills wait for the storage
    int slowFirstBlocks = 0; // first blocks held firstBlockWait or more
};
extern "C" void noteRead(StorageWaits &storage, FileWaits &file, ULONGLONG held);
bool queueDelayMatters(ULONGLONG took);
ULONGLONG heldByStorage(ULONGLONG took, ULONGLONG &lastQueued, ULONGLONG queuedNow);

// The storage reads a file ahead on its own.
struct ReadAhead {
    bool proven = false;
    int tries = 0;          // counts taken before a read
    ULONGLONG from = 0;     // the span counted after the last read starts here
    long long counted = -1; // pages up to date there then; -1: not counted
};
extern const ULONGLONG aheadSpan;
extern const int aheadTries;
bool stillToProve(const ReadAhead &r);
void noteAfterRead(ReadAhead &r, ULONGLONG position, long long upToDate, long long present);
void noteBeforeRead(ReadAhead &r, long long upToDate);

// Whether asking pays.
struct Payoff {
    enum Phase { waiting, baseline, trial, paying, stopped } phase = waiting;
    int refills = 0;         // counted in this phase
    ULONGLONG held = 0;      // ns, over the refills counted in this phase since its start or its half
    double baselineMean = 0; // ns a refill
};
extern const int baselineSettling, baselineRefills, trialSettling, trialRefills, watchRefills;
extern const double firstHalfBelow, paysBelow;
extern "C" void startTrial(Payoff &p);
extern "C" bool noteRefill(Payoff &p, ULONGLONG held);
bool asking(const Payoff &p);

// Where a file is asked for.
extern const ULONGLONG largeWindow, depthAhead;
bool sizeWantsReadsInFlight(ULONGLONG size);
bool windowWantsReadsInFlight(ULONGLONG window);
ULONGLONG askedUpTo(ULONGLONG position, ULONGLONG size, ULONGLONG dataEnd);

// The helper's asking, a piece at a time: what it keeps of each file, the
// next step, and what an ask brought.
struct Asking {
    bool open = false;
    ULONGLONG position = 0, to = 0, sent = 0, piece = 0;
    bool cut = false;   // an ask was cut short at cutAt
    ULONGLONG cutAt = 0;
};
typedef Asking Askings[openFileSlots];
struct Step {
    enum Next { ask, tick, rest } next = rest; // ask; ask again a tick later; rest until fileeq's next request
    int slot = -1;
    ULONGLONG offset = 0, length = 0;
};
void takeRequest(Asking &a, ULONGLONG position, ULONGLONG to, ULONGLONG piece);
Step nextStep(const Askings &files, bool (*roomOnConnection)(int slot));
void gapFound(Asking &a, ULONGLONG gap);
bool afterAsk(Asking &a, ULONGLONG length, long long present);

// The decision, at each event: the program's (readsInFlight), or one of a
// test's own, on facts of its own.
class ReadsInFlight {
public:
    constexpr explicit ReadsInFlight(const InFlightSystem *system = nullptr) : sys(system) {}
    void install(const InFlightSystem *system) { sys = system; }

    // The events, from the file layer: just before a read of the file in
    // `slot` (its first block, or a refill), just after it, and as it is
    // closed (once this returns, nothing asked for it holds the file).
    void beforeRead(const ReadingFiles &files, int slot, bool refill);
    void afterRead(const ReadingFiles &files, int slot, bool refill);
    void closing(int slot);

private:
    // What is kept of each open file.
    struct Watched {
        bool started = false;  // its first read is done
        bool judged = false;   // its facts have been looked up
        bool told = false;     // and the system told them
        FileFacts facts;
        int can = -1;          // it can have reads in flight (3, but for its position); -1: not decided
        FileWaits waits;
        ReadAhead ahead;
        bool off = false;      // no reads are kept in flight for it
        bool inHelper = false; // the helper holds a copy of it
    };
    enum class Helper { none, running, ended };

    bool noFilter();
    bool canTellWhatCame(HFILE file);
    const FileFacts *factsOf(const ReadingFile &f, Watched &w);
    bool canHaveThem(const ReadingFile &f, Watched &w);
    bool sameStorage(const ReadingFiles &files);
    void endHelper();
    void countAheadAfterRead(const ReadingFile &f, Watched &w);
    void countAheadBeforeRead(const ReadingFiles &files, int slot);
    void startTrialWhenProven(const ReadingFiles &files, int slot);
    bool helperStarted(const ReadingFiles &files);
    void keepReadsInFlight(const ReadingFiles &files, int slot);
    void noteHeld(int slot, ULONGLONG held, bool refill);

    const InFlightSystem *sys;
    Watched watched[openFileSlots];
    StorageWaits storage;
    Payoff payoff;
    Helper helper = Helper::none;
    int oneStorage = -1; // both files on one device; -1: not asked
    int filterFree = -1; // no seccomp filter is in force; -1: not asked
    ULONGLONG readStart = 0, lastQueued = 0;
    bool watching = false; // the read under way is told to the rules
    bool timing = false, queueRead = false;
};

// The program's, which the file layer tells; inert until a system installs
// its facts and helper as the program starts. It is constant-initialized
// (its constructor is constexpr), so that it is ready before any install.
extern ReadsInFlight readsInFlight;
extern "C" void installReadsInFlight(const InFlightSystem *system);

#endif
