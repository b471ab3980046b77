// SPDX-License-Identifier: MIT
// Helpers for the tests: a temporary directory, fixture files, and running
// a fileeq binary the way a script would.
#ifndef FILEEQ_TESTS_SUPPORT_H
#define FILEEQ_TESTS_SUPPORT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fileeq_test {

// The program's block, and the file layer's read-ahead chunk.
constexpr std::size_t block = 16384;
constexpr std::size_t chunk = 256 * 1024;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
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
// A file of `size` bytes, all zero but the last byte, made sparse.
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
    bool closeStdout = false;
    // A run still going after this long is killed (SIGALRM, status 142),
    // so that a hang fails its test instead of stopping the suite.
    unsigned watchdogSeconds = 300;
};

// Runs `program` with `args` (argv[1]...), waits, and collects its output.
RunResult run(const std::string &program, const std::vector<std::string> &args,
              const RunOptions &options = {});

std::string readFile(const std::string &path);

} // namespace fileeq_test

#endif
