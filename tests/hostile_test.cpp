// SPDX-License-Identifier: MIT
// Inputs that are not plain files, names that are not plain names, and an
// output that cannot be written: each still gets a clear message and status.
#include "support.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <cstring>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace fileeq_test;

namespace {

// What one case runs and expects. A case that depends on the kernel sets
// `skip` when this kernel does not behave as the case assumes.
struct Expect {
    std::vector<std::string> args;
    std::string out;
    int status = 0;
    std::string skip;
    std::vector<int> closeAfter;   // descriptors the case made for the run
    std::function<void()> cleanup; // undoes what the case made outside its directory
    unsigned descriptorLimit = 0;   // the run's limit on open descriptors, if any
};

Expect expect(std::vector<std::string> args, std::string out, int status)
{
    Expect e;
    e.args = std::move(args);
    e.out = std::move(out);
    e.status = status;
    return e;
}

struct HostileCase {
    const char *name;
    std::function<Expect(const TempDir &)> setup;
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

// A pipe already holding `bytes`, its writer closed, named as the shell's
// process substitution names it.
std::string pipeWith(const std::string &bytes, std::vector<int> &keep)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    if (::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("write to pipe");
    ::close(fds[1]);
    keep.push_back(fds[0]);
    return "/dev/fd/" + std::to_string(fds[0]);
}

// Files of 1 and 2 bytes under the given names: the size report prints the
// names as they were given.
std::function<Expect(const TempDir &)> namesPrintedUnchanged(std::string a, std::string b)
{
    return [=](const TempDir &d) {
        writeFile(d / a, "1");
        writeFile(d / b, "22");
        return expect({a, b}, sizeReport(a, 1, b, 2), 4);
    };
}

// A loop block device over `image`, read-only; empty when this machine does
// not let the tests make one.
std::string loopDeviceOver(const std::string &image)
{
    RunResult r = run("/sbin/losetup", {"--find", "--show", "--read-only", image});
    if (r.status != 0 || r.out.empty())
        return "";
    return r.out.substr(0, r.out.find('\n'));
}

// A loop block device over a 1 MiB image, against a copy of the image with
// the byte at `changedAt` flipped (none when 0).
std::function<Expect(const TempDir &)> loopDeviceAgainst(std::size_t changedAt)
{
    return [=](const TempDir &d) {
        std::string bytes = pattern(1 << 20);
        writeFile(d / "image", bytes);
        if (changedAt != 0)
            bytes[changedAt] = static_cast<char>(bytes[changedAt] ^ 1);
        writeFile(d / "copy", bytes);
        Expect e = expect({loopDeviceOver(d / "image"), "copy"}, "", changedAt != 0 ? 6 : 0);
        if (e.args[0].empty())
            e.skip = "losetup is not permitted here: no loop device to compare";
        else
            e.cleanup = [dev = e.args[0]] { run("/sbin/losetup", {"-d", dev}); };
        return e;
    };
}

const std::vector<HostileCase> &cases()
{
    static const std::vector<HostileCase> table = {
        {"DevNullAgainstEmptyFile",
         [](const TempDir &d) {
             writeFile(d / "empty", "");
             return expect({"/dev/null", "empty"}, "", 0);
         }},
        {"DevNullAgainstOneByteFile",
         [](const TempDir &d) {
             writeFile(d / "one", "1");
             return expect({"/dev/null", "one"}, sizeReport("/dev/null", 0, "one", 1), 4);
         }},
        // Inputs without a size are refused at the open, whatever they hold.
        {"ProcessSubstitutionAgainstFile",
         [](const TempDir &d) {
             Expect e;
             writeFile(d / "a", "abc");
             std::string p = pipeWith("abc", e.closeAfter);
             e.args = {"a", p};
             e.out = openFailure(ESPIPE, p);
             e.status = 2;
             return e;
         }},
        {"TwoPipes",
         [](const TempDir &) {
             Expect e;
             std::string a = pipeWith("abc", e.closeAfter);
             std::string b = pipeWith("abc", e.closeAfter);
             e.args = {a, b};
             e.out = openFailure(ESPIPE, a) + "Error " + std::to_string(ESPIPE) + " opening " + b + "\n";
             e.status = 2;
             return e;
         }},
        {"FifoWithoutWriter",
         [](const TempDir &d) {
             writeFile(d / "a", "abc");
             if (::mkfifo((d / "fifo").c_str(), 0600) != 0)
                 throw std::runtime_error("mkfifo");
             return expect({"fifo", "a"}, openFailure(ESPIPE, "fifo"), 2);
         }},
        {"DevZero",
         [](const TempDir &d) {
             writeFile(d / "a", std::string(100, '\0'));
             return expect({"a", "/dev/zero"}, openFailure(ESPIPE, "/dev/zero"), 2);
         }},
        {"UnixSocket",
         [](const TempDir &d) {
             Expect e = expect({"sock", "a"}, openFailure(ESPIPE, "sock"), 2);
             writeFile(d / "a", "abc");
             int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             const std::string path = d / "sock";
             if (fd < 0 || path.size() >= sizeof addr.sun_path)
                 throw std::runtime_error("socket");
             std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
             if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
                 throw std::runtime_error("bind");
             e.closeAfter.push_back(fd);
             return e;
         }},
        // A block device has the size of what it holds.
        {"LoopDeviceAgainstItsImage", loopDeviceAgainst(0)},
        {"LoopDeviceAgainstChangedCopy", loopDeviceAgainst(700000)},
        // A /proc file reports size 0 but has bytes: against an empty file,
        // its first read delivers more than the 0 expected.
        {"ProcFileReportingSizeZero",
         [](const TempDir &d) {
             Expect e;
             writeFile(d / "empty", "");
             std::string text = readFile("/proc/version");
             struct stat st;
             if (text.empty() || text.size() >= 16384 || ::stat("/proc/version", &st) != 0 ||
                 st.st_size != 0)
                 e.skip = "this kernel's /proc/version does not report size 0 with text in it";
             e.args = {"/proc/version", "empty"};
             e.out = "Short read " + std::to_string(text.size()) + " bytes at offset 0 on /proc/version\n";
             e.status = 5;
             return e;
         }},
        // /proc/self/cmdline reports size 0, holds fileeq's own arguments,
        // and answers SEEK_HOLE with ENXIO: it is still read, and short.
        {"ProcSelfCmdline",
         [](const TempDir &d) {
             writeFile(d / "empty", "");
             const std::string name = "/proc/self/cmdline";
             const std::size_t bytes = std::string(FILEEQ_BINARY).size() + name.size() + 5 + 3;
             return expect({name, "empty"},
                           "Short read " + std::to_string(bytes) + " bytes at offset 0 on " + name + "\n", 5);
         }},
        // Named twice, it is still read: procfs does not keep inode numbers
        // unique, so its files' identity is not believed.
        {"ProcFileNamedTwice",
         [](const TempDir &) {
             const std::string line =
                 "Short read " + std::to_string(readFile("/proc/version").size()) + " bytes at offset 0 on /proc/version\n";
             return expect({"/proc/version", "/proc/version"}, line + line, 5);
         }},
        {"HardLink",
         [](const TempDir &d) {
             writeFile(d / "a", pattern(70000));
             if (::link((d / "a").c_str(), (d / "linked").c_str()) != 0)
                 throw std::runtime_error("link");
             return expect({"a", "linked"}, "", 0);
         }},
        {"FileWhoseReadFails",
         [](const TempDir &) {
             Expect e;
             int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
             char byte;
             errno = 0;
             if (fd < 0 || ::pread(fd, &byte, 1, 0) != -1 || errno != EIO)
                 e.skip = "reading /proc/self/mem at offset 0 does not fail with EIO here";
             if (fd >= 0)
                 ::close(fd);
             e.args = {"/proc/self/mem", "/dev/null"};
             e.out = "DosRead() returned " + std::to_string(EIO) + " at offset 0 on /proc/self/mem\n";
             e.status = 3;
             return e;
         }},
        {"SymbolicLinkIsFollowed",
         [](const TempDir &d) {
             writeFile(d / "a", pattern(40000));
             writeFile(d / "b", pattern(40000));
             ::symlink("a", (d / "link").c_str());
             return expect({"link", "b"}, "", 0);
         }},
        {"SymbolicLinkToTheOtherFile",
         [](const TempDir &d) {
             writeFile(d / "a", pattern(40000));
             ::symlink("a", (d / "link").c_str());
             return expect({"a", "link"}, "", 0);
         }},
        {"DanglingSymbolicLink",
         [](const TempDir &d) {
             writeFile(d / "b", "x");
             ::symlink("nowhere", (d / "dangling").c_str());
             return expect({"dangling", "b"}, openFailure(ENOENT, "dangling"), 2);
         }},
        {"NameTooLong",
         [](const TempDir &d) {
             writeFile(d / "b", "x");
             std::string name(300, 'n');
             return expect({name, "b"},
                           openFailure(ENAMETOOLONG, name), 2);
         }},
        {"NameWithNewline", namesPrintedUnchanged("two\nlines", "b")},
        {"NameNotUtf8", namesPrintedUnchanged("bad\xff\xfe\x80name", "b")},
        {"NamesBeginningWithDash", namesPrintedUnchanged("-n", "--help")},
        // As few descriptors as comparing needs: the three standard
        // streams and the two files, as with cmp.
        {"FiveDescriptors",
         [](const TempDir &d) {
             writeFile(d / "a", pattern(3 * chunk));
             writeFile(d / "b", pattern(3 * chunk));
             Expect e = expect({"a", "b"}, "", 0);
             e.descriptorLimit = 5;
             return e;
         }},
        {"SameFileNamedTwice",
         [](const TempDir &d) {
             writeFile(d / "a", pattern(300000));
             return expect({"a", "./a"}, "", 0);
         }},
    };
    return table;
}

class HostileInputs : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputs, GetAClearAnswer)
{
    TempDir dir;
    Expect e = GetParam().setup(dir);
    auto release = [&] {
        for (int fd : e.closeAfter)
            ::close(fd);
        if (e.cleanup)
            e.cleanup();
    };
    if (!e.skip.empty()) {
        release();
        GTEST_SKIP() << e.skip;
    }
    RunOptions options;
    options.cwd = dir.path();
    options.watchdogSeconds = 60;
    options.descriptorLimit = e.descriptorLimit;
    RunResult r = run(FILEEQ_BINARY, e.args, options);
    release();
    EXPECT_EQ(r.out, e.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, e.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileInputs, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Output that cannot be written does not change the verdict, and nothing
// goes to standard error instead.
struct OutputCase {
    const char *name;
    bool closeStdout;
    const char *stdoutPath;
};

void PrintTo(const OutputCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnwritableOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(UnwritableOutput, ExitStatusStillTellsTheVerdict)
{
    TempDir dir;
    writeFile(dir / "a", pattern(70000));
    writeFile(dir / "b", pattern(70000));
    writeFile(dir / "short", pattern(10));
    std::string differ = pattern(70000);
    differ[69999] = static_cast<char>(differ[69999] ^ 1);
    writeFile(dir / "c", differ);

    RunOptions options;
    options.cwd = dir.path();
    options.closeStdout = GetParam().closeStdout;
    options.stdoutPath = GetParam().stdoutPath;
    const std::vector<std::pair<std::vector<std::string>, int>> runs = {
        {{"a", "b"}, 0}, {{"a", "short"}, 4}, {{"a", "c"}, 6}, {{"a"}, 1}, {{"a", "missing"}, 2}};
    for (const auto &[args, status] : runs) {
        RunResult r = run(FILEEQ_BINARY, args, options);
        EXPECT_EQ(r.status, status) << args.back();
        EXPECT_EQ(r.err, "") << args.back();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableOutput,
                         ::testing::Values(OutputCase{"StdoutClosed", true, ""},
                                           OutputCase{"StdoutDevFull", false, "/dev/full"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Another process holds the file exclusively: the open fails with
// EWOULDBLOCK and nothing is compared.
TEST(Locking, FileHeldExclusivelyCannotBeOpened)
{
    TempDir dir;
    writeFile(dir / "locked", pattern(100));
    writeFile(dir / "other", pattern(100));
    int fd = ::open((dir / "locked").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    RunOptions options;
    options.cwd = dir.path();
    RunResult r = run(FILEEQ_BINARY, {"locked", "other"}, options);
    EXPECT_EQ(r.out, openFailure(EWOULDBLOCK, "locked"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 2);

    // A shared lock held elsewhere does not stand in the way.
    ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
    r = run(FILEEQ_BINARY, {"locked", "other"}, options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    ::close(fd);
}

} // namespace
