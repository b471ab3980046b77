// SPDX-License-Identifier: MIT
// fileeq under strace: what it reads, and anything it does that could change
// a file.
#ifndef FILEEQ_TESTS_TRACE_POSIX_H
#define FILEEQ_TESTS_TRACE_POSIX_H

#include "support.h"

#include <map>
#include <string>
#include <vector>

namespace fileeq_test {

struct Trace {
    std::vector<std::string> problems; // calls that write, or open for writing
    // file name, as opened -> the length that each read(2) on it asked for
    std::map<std::string, std::vector<std::size_t>> readsOf;
    std::map<std::string, int> seeksOf; // file name -> lseek(2) calls on it
    // file name -> the flags of each open(2) of it, or of its descriptor
    // reopened through /proc/self/fd
    std::map<std::string, std::vector<std::string>> opensOf;
    // file name -> posix_fadvise(2) calls with POSIX_FADV_WILLNEED on it, by
    // any thread, and by the thread that reads and compares
    std::map<std::string, int> willneedOf, willneedOnMainThreadOf;
    // file name -> the offset of each of those calls, and where each ends
    std::map<std::string, std::vector<std::uint64_t>> willneedOffsetsOf, willneedEndsOf;
    // file name (a or b as given) -> each ask that the thread that reads
    // and compares sent the helper for it: where it starts and ends
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> requestsOf;
    // the same by the file's place among those fileeq opened (0: a)
    std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> requestsOfSlot;
    std::map<std::string, int> fstatsOf; // file name -> fstat(2) calls on it, by any thread
    int threads = 0; // threads that were traced
    // file name -> for each FS_IOC_FIEMAP on it, whether FIEMAP_FLAG_SYNC was set
    std::map<std::string, std::vector<bool>> fiemapSyncOf;
};

// Why strace cannot be used here, or "" when it can.
std::string straceUnavailable();

// Runs fileeq on `a` and `b` in `dir` under strace (as `user` when given,
// which needs root, from a copy of fileeq in `dir`, which that user must be
// able to reach; started by `launcher` when given, which runs its
// arguments; the test build with the fault plan `faults` when given) and
// checks every call; the log is kept in `dir`.
Trace traced(const TempDir &dir, const std::string &a, const std::string &b, RunResult &result,
             const std::string &user = "", const std::vector<std::string> &launcher = {},
             const std::string &faults = "");

} // namespace fileeq_test

#endif
