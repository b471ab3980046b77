// SPDX-License-Identifier: MIT
// The helpers on POSIX: fork and exec, mkdtemp, nftw.
#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Makes temporary directories and fixture files, and runs a program in a forked child whose output
// goes to files that are read back afterwards. run() builds the argument and environment arrays
// before the fork; the child redirects its streams, applies the options and execs, while the
// parent calls whileRunning, waits and collects the output. To hold a program midway, Pause::env()
// goes into the run's options, then held() and goOn() are called in that order from whileRunning.
// A child that cannot be set up exits with 126, and one that cannot exec with 127.
extern char **environ;

namespace fileeq_test {

namespace {

// Reads errno, so it has to come right after the call that failed, before another one overwrites
// it.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Called by nftw for each entry. A nonzero result stops the walk, so the first entry that cannot
// be removed leaves the rest in place.
int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

void writeAll(int fd, const char *data, std::size_t size)
{
    // write may take fewer bytes than asked, so the loop goes on from where it stopped: 10 bytes
    // with 4 taken leaves 6 at data + 4. A result of 0 counts as a failure, or the loop could spin
    // without progress.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("write");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

TempDir::TempDir(const std::string &base)
{
    const char *tmp = std::getenv("TMPDIR");
    // `base` wins, then a TMPDIR that is set and not empty, then /tmp.
    std::string tmpl = (!base.empty() ? base : tmp && *tmp ? tmp : "/tmp") + "/fileeq-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        fail("mkdtemp");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // Directories made unreadable by a test are made readable again first.
    ::chmod(path_.c_str(), 0700);
    ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void writeFile(const std::string &path, const std::string &bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("open " + path);
    writeAll(fd, bytes.data(), bytes.size());
    ::close(fd);
}

void writeIslands(const std::string &path, std::uint64_t size, const Islands &islands)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("open " + path);
    // Setting the length first leaves the whole file a hole; the islands then fill in only their
    // own ranges. An island that ends beyond `size` makes the file longer.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        fail("ftruncate " + path);
    for (const auto &[offset, bytes] : islands)
        if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(bytes.size()))
            fail("pwrite " + path);
    ::close(fd);
}

void evictFromCache(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("open " + path);
    // The sync comes first because dirty pages are not dropped by the advice. Offset 0 with length
    // 0 means the whole file.
    if (::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
        fail("evict " + path);
    ::close(fd);
}

void linkFile(const std::string &existing, const std::string &path)
{
    if (::link(existing.c_str(), path.c_str()) != 0)
        fail("link " + path);
}

std::string readFile(const std::string &path)
{
    std::string bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened reads as empty rather than throwing, and run() relies on this
    // when stdoutPath leaves no captured file.
    if (fd < 0)
        return bytes;
    char buf[65536];
    ssize_t n;
    // An interrupted read goes round again without appending; end of file or another error ends
    // the loop with what was read so far.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

RunResult run(const std::string &program, const std::vector<std::string> &args,
              const RunOptions &options)
{
    TempDir capture;
    const std::string outPath = capture / "stdout";
    const std::string errPath = capture / "stderr";

    // The inherited environment, with the options' variables set over it.
    std::vector<std::string> envStrings;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        // The comparison takes in the '=', so setting HOME replaces "HOME=/root" but keeps
        // "HOMEDIR=/x".
        for (const auto &kv : options.env)
            replaced = replaced || entry.compare(0, kv.first.size() + 1, kv.first + "=") == 0;
        if (!replaced)
            envStrings.push_back(entry);
    }
    for (const auto &kv : options.env)
        envStrings.push_back(kv.first + "=" + kv.second);

    // These arrays only point into `program`, `args` and envStrings, so envStrings must be
    // complete before its pointers are taken: growing it could move the strings.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &e : envStrings)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    // With stdoutPath set, nothing is written to outPath, and result.out stays empty.
    const std::string &stdoutTarget = options.stdoutPath.empty() ? outPath : options.stdoutPath;
    pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        int in = ::open("/dev/null", O_RDONLY);
        // The files are opened before chdir, so a relative stdoutPath is resolved against the
        // parent's directory, not options.cwd.
        int out = ::open(stdoutTarget.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // If the parent had a standard stream closed, one of these may itself be 0, 1 or 2, and
        // must stay open.
        for (int fd : {in, out, err})
            if (fd > 2)
                ::close(fd);
        if (options.closeStdout)
            ::close(1);
        // Lowering the limit does not close what is already open, so inherited descriptors are
        // closed first.
        if (options.descriptorLimit != 0) {
            ::closefrom(3);
            const struct rlimit limit = {options.descriptorLimit, options.descriptorLimit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(126);
        }
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
            ::_exit(126);
        struct sigaction dfl {};
        // An ignored signal stays ignored across execve, which would disarm the watchdog; the
        // default action kills. Zero seconds sets no alarm.
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGALRM, &dfl, nullptr);
        ::alarm(options.watchdogSeconds); // survives execve
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (options.whileRunning)
        options.whileRunning();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");

    RunResult result;
    // Death by SIGALRM, signal 14, gives 128 + 14 = 142.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

RunResult sh(const std::string &command)
{
    return run("/bin/sh", {"-c", command});
}

std::string quote(const std::string &path)
{
    return "'" + path + "'";
}

Pause::Pause(const TempDir &dir) : paused_(dir / "paused"), resume_(dir / "resume")
{
    // mkfifo fails on a name that exists, so a directory can serve one Pause only.
    if (::mkfifo(paused_.c_str(), 0600) != 0 || ::mkfifo(resume_.c_str(), 0600) != 0)
        fail("mkfifo");
}

Pause::~Pause()
{
    // Closing the last descriptor of a FIFO discards its unread bytes, so the Pause must outlive
    // the run it answers.
    if (answer_ >= 0)
        ::close(answer_);
}

std::vector<std::pair<std::string, std::string>> Pause::env(const std::string &plan) const
{
    return {{"FILEEQ_FAULTS", plan}, {"FILEEQ_PAUSED", paused_}, {"FILEEQ_RESUME", resume_}};
}

bool Pause::held() const
{
    // Without O_NONBLOCK the open would wait for a writer, and a program that never pauses would
    // hang the test here.
    const int in = ::open(paused_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    pollfd p{in, POLLIN, 0};
    char byte;
    // Waits at most 70 seconds. A writer that closes without sending a byte wakes poll too, but
    // then read returns 0 and the result is false.
    const bool ok = in >= 0 && ::poll(&p, 1, 70 * 1000) == 1 && ::read(in, &byte, 1) == 1;
    if (in >= 0)
        ::close(in);
    return ok;
}

bool Pause::goOn()
{
    // Opened for reading and writing, so that it does not wait for the
    // program; kept open until the run is over, so that the program reads
    // the answer whenever it comes to it.
    answer_ = ::open(resume_.c_str(), O_RDWR | O_CLOEXEC);
    return answer_ >= 0 && ::write(answer_, "r", 1) == 1;
}

} // namespace fileeq_test
