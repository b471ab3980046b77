// SPDX-License-Identifier: MIT
// Helpers for the tests: a temporary directory, fixture files, and running
// a fileeq binary the way a script would.
#ifndef FILEEQ_TESTS_SUPPORT_H
#define FILEEQ_TESTS_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fileeq_test {

// The program's block, and the file layer's chunk.
constexpr std::size_t block = 16384;
constexpr std::size_t chunk = 256 * 1024;

// The error numbers that the system gives for a missing file and for a
// directory named as a file.
#ifdef _WIN32
constexpr int errorNotFound = 2;    // ERROR_FILE_NOT_FOUND
constexpr int errorIsDirectory = 5; // ERROR_ACCESS_DENIED
#else
constexpr int errorNotFound = 2;     // ENOENT
constexpr int errorIsDirectory = 21; // EISDIR
#endif

// Whether the programs under test carry the sanitizers' runtime, which
// reads /proc as a program starts: such a build cannot run without it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// The program's messages, as the tests expect them on standard output.
extern const std::string headline; // the first line when an open fails
std::string openFailure(long error, const std::string &name); // headline and one error line
std::string sizeReport(const std::string &a, std::uint64_t sizeA, const std::string &b,
                       std::uint64_t sizeB);

// A fresh directory under the system's temporary directory, or under
// `base`, removed with its contents. Paths use '/', which Windows accepts
// as well.
class TempDir {
public:
    explicit TempDir(const std::string &base = "");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Deterministic bytes: the same seed and size give the same content.
std::string pattern(std::size_t size, unsigned seed = 1);

void writeFile(const std::string &path, const std::string &bytes);
// A file of `size` bytes, zero but for the islands of bytes given at their
// offsets, made sparse where the system can: the rest is holes.
using Islands = std::vector<std::pair<std::uint64_t, std::string>>;
void writeIslands(const std::string &path, std::uint64_t size, const Islands &islands);
// Written back and dropped from the page cache, so that the next run reads
// it from storage (POSIX; elsewhere nothing happens).
void evictFromCache(const std::string &path);
// A second name for the file at `existing`: a hard link.
void linkFile(const std::string &existing, const std::string &path);
// The same with one island: the last byte.
void writeSparse(const std::string &path, std::uint64_t size, char lastByte);

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string cwd;                                         // default: inherited
    std::vector<std::pair<std::string, std::string>> env;   // added variables
    std::string stdoutPath;                                  // default: captured
    bool closeStdout = false;                                // POSIX only
    // POSIX only: the run's limit on open descriptors (0: inherited), with
    // nothing open but the three standard streams.
    unsigned descriptorLimit = 0;
    // A run still going after this long is killed (POSIX: SIGALRM, status
    // 142; Windows: status 142 too), so that a hang fails its test instead
    // of stopping the suite.
    unsigned watchdogSeconds = 300;
    // Called once the program has started, before waiting for it.
    std::function<void()> whileRunning;
};

// Runs `program` with `args` (argv[1]...), waits, and collects its output.
// Names and arguments are UTF-8.
RunResult run(const std::string &program, const std::vector<std::string> &args,
              const RunOptions &options = {});

std::string readFile(const std::string &path);

#ifndef _WIN32
// A shell command line that a test builds from its own paths, and a path
// quoted for it.
RunResult sh(const std::string &command);
std::string quote(const std::string &path);

// The test build's pause ("F:pause N" in FILEEQ_FAULTS): FIFOs in a
// directory through which the program says that it is held, and is told
// to go on. Used from RunOptions::whileRunning.
class Pause {
public:
    explicit Pause(const TempDir &dir);
    ~Pause();
    Pause(const Pause &) = delete;
    Pause &operator=(const Pause &) = delete;

    // The variables of a run with `plan`, which holds the pause clause.
    std::vector<std::pair<std::string, std::string>> env(const std::string &plan) const;
    // Waits until the program is held; false if it never is (the run's
    // watchdog ends it, and this wait with it).
    bool held() const;
    // Lets the program go on; false if it cannot be told.
    bool goOn();

private:
    std::string paused_, resume_;
    int answer_ = -1;
};
#endif

#ifdef _WIN32
std::wstring wide(const std::string &utf8);
#endif

} // namespace fileeq_test

#endif
