// Under strace: fileeq opens what it compares read-only, writes only to
// standard output, changes no file, and reads no more than it must.
#include "support.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>

using namespace fileeq_test;

namespace {

struct Trace {
    std::vector<std::string> problems;
    std::map<std::string, int> readsOf; // file name -> read(2) calls on it
};

// Runs fileeq on `a` and `b` in `dir` under strace and checks every call.
Trace traced(const TempDir &dir, const std::string &a, const std::string &b, RunResult &result)
{
    const std::string log = dir / "strace.log";
    RunOptions options;
    options.cwd = dir.path();
    // LeakSanitizer cannot run under a tracer; the other checks can.
    options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    result = run(STRACE_BINARY, {"-qq", "-o", log, "--", FILEEQ_BINARY, a, b}, options);

    static const std::set<std::string> changesFiles = {
        "creat", "truncate", "ftruncate", "fallocate", "unlink", "unlinkat", "rename", "renameat",
        "renameat2", "mkdir", "mkdirat", "rmdir", "link", "linkat", "symlink", "symlinkat", "chmod",
        "fchmod", "fchmodat", "chown", "fchown", "lchown", "fchownat", "utime", "utimes", "utimensat",
        "futimesat", "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr",
        "fremovexattr", "mknod", "mknodat", "copy_file_range", "sendfile", "splice", "pwrite64",
        "pwritev", "pwritev2", "msync"};

    Trace trace;
    std::map<std::string, std::string> nameOfFd;
    std::istringstream lines(readFile(log));
    std::string line;
    while (std::getline(lines, line)) {
        // name(args)   = result
        const std::size_t open = line.find('('), equals = line.rfind(" = ");
        const std::size_t close = line.rfind(')', equals);
        if (open == std::string::npos || equals == std::string::npos || close == std::string::npos ||
            close < open)
            continue;
        const std::string name = line.substr(0, open), args = line.substr(open + 1, close - open - 1);
        const std::string ret = line.substr(equals + 3, line.find(' ', equals + 3) - equals - 3);
        const std::string firstArg = args.substr(0, args.find(','));
        if (changesFiles.count(name))
            trace.problems.push_back(line);
        if (name == "open" || name == "openat" || name == "openat2") {
            for (const char *flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"})
                if (args.find(flag) != std::string::npos)
                    trace.problems.push_back(line);
            const std::size_t q1 = args.find('"'), q2 = args.find('"', q1 + 1);
            if (q1 != std::string::npos && q2 != std::string::npos && ret != "-1")
                nameOfFd[ret] = args.substr(q1 + 1, q2 - q1 - 1);
        }
        if ((name == "write" || name == "writev") && firstArg != "1")
            trace.problems.push_back(line);
        if (name == "mmap" && args.find("MAP_SHARED") != std::string::npos &&
            args.find("PROT_WRITE") != std::string::npos)
            trace.problems.push_back(line);
        if (name == "read" && nameOfFd.count(firstArg))
            ++trace.readsOf[nameOfFd[firstArg]];
        if (name == "close")
            nameOfFd.erase(firstArg);
    }
    return trace;
}

class NeverWrites : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(STRACE_BINARY).empty())
            GTEST_SKIP() << "strace is not installed";
        RunResult probe = run(STRACE_BINARY, {"-qq", "-o", "/dev/null", "--", "/bin/true"});
        if (probe.status != 0)
            GTEST_SKIP() << "strace cannot trace here: " << probe.err;
    }
    TempDir dir;
};

TEST_F(NeverWrites, IdenticalSmallPair)
{
    writeFile(dir / "a", pattern(100));
    writeFile(dir / "b", pattern(100));
    RunResult r;
    Trace t = traced(dir, "a", "b", r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    // One read that delivers the file and one that finds its end.
    EXPECT_EQ(t.readsOf["a"], 2);
    EXPECT_EQ(t.readsOf["b"], 2);
}

TEST_F(NeverWrites, IdenticalPairOfSeveralChunks)
{
    writeFile(dir / "a", pattern(3 * 256 * 1024 + 5));
    writeFile(dir / "b", pattern(3 * 256 * 1024 + 5));
    RunResult r;
    Trace t = traced(dir, "a", "b", r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    // The first block on its own, then three chunks (the last one partial),
    // then the read that finds the end.
    EXPECT_EQ(t.readsOf["a"], 5);
    EXPECT_EQ(t.readsOf["b"], 5);
}

TEST_F(NeverWrites, SizeMismatchReadsNothing)
{
    writeFile(dir / "a", pattern(100));
    writeFile(dir / "b", pattern(101));
    RunResult r;
    Trace t = traced(dir, "a", "b", r);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    EXPECT_EQ(t.readsOf["a"], 0);
    EXPECT_EQ(t.readsOf["b"], 0);
    // The report itself is the one write, to standard output.
    EXPECT_EQ(r.out, "Files are of different size:\na is of length 100\nb is of length 101\n");
}

} // namespace
