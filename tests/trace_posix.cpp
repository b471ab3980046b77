// SPDX-License-Identifier: MIT
// fileeq under strace: every system call it makes, checked and counted.
#include "trace_posix.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <set>
#include <sstream>

namespace fileeq_test {

std::string straceUnavailable()
{
    if (std::string(STRACE_BINARY).empty())
        return "strace is not installed";
    RunResult probe = run(STRACE_BINARY, {"-qq", "-o", "/dev/null", "--", "/bin/true"});
    if (probe.status != 0)
        return "strace cannot trace here: " + probe.err;
    return "";
}

namespace {

using Names = std::map<std::string, std::string>; // descriptor -> file name, as opened

// The bytes of a string as strace prints it, from just after its opening
// quote to its closing one: C escapes, octal ones among them.
std::string unescaped(const std::string &quoted)
{
    std::string bytes;
    for (std::size_t i = 0; i < quoted.size() && quoted[i] != '"'; ++i) {
        if (quoted[i] != '\\' || i + 1 == quoted.size()) {
            bytes += quoted[i];
            continue;
        }
        const char c = quoted[++i];
        if (c >= '0' && c <= '7') {
            int value = 0;
            for (int digits = 0; digits < 3 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7'; ++digits)
                value = value * 8 + (quoted[i++] - '0');
            --i;
            bytes += static_cast<char>(value);
        } else {
            static const std::string from = "ntrvfab", to = "\n\t\r\v\f\a\b";
            const std::size_t at = from.find(c);
            bytes += at == std::string::npos ? c : to[at];
        }
    }
    return bytes;
}

std::uint64_t littleEndian(const std::string &bytes, std::size_t at)
{
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// One thread's log. `nameOfFd` holds the descriptors open when the thread
// started; `everNamed` collects every name a descriptor was given.
void scanLog(const std::string &log, bool mainThread, Names nameOfFd, Names &everNamed, Trace &trace)
{
    static const std::set<std::string> changesFiles = {
        "creat", "truncate", "ftruncate", "fallocate", "unlink", "unlinkat", "rename", "renameat",
        "renameat2", "mkdir", "mkdirat", "rmdir", "link", "linkat", "symlink", "symlinkat", "chmod",
        "fchmod", "fchmodat", "chown", "fchown", "lchown", "fchownat", "utime", "utimes", "utimensat",
        "futimesat", "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr",
        "fremovexattr", "mknod", "mknodat", "copy_file_range", "sendfile", "splice", "pwrite64",
        "pwritev", "pwritev2", "msync"};

    std::istringstream lines(log);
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
            if (q1 != std::string::npos && q2 != std::string::npos) {
                std::string opened = args.substr(q1 + 1, q2 - q1 - 1);
                // A descriptor reopened through /proc is the file it held.
                const std::string proc = "/proc/self/fd/";
                if (opened.compare(0, proc.size(), proc) == 0 && nameOfFd.count(opened.substr(proc.size())))
                    opened = nameOfFd[opened.substr(proc.size())];
                trace.opensOf[opened].push_back(args.substr(q2 + 3));
                if (ret != "-1")
                    nameOfFd[ret] = everNamed[ret] = opened;
            }
        }
        if ((name == "write" || name == "writev") && firstArg != "1")
            trace.problems.push_back(line);
        if (name == "mmap" && args.find("MAP_SHARED") != std::string::npos &&
            args.find("PROT_WRITE") != std::string::npos)
            trace.problems.push_back(line);
        if (name == "read" && nameOfFd.count(firstArg)) {
            const std::size_t asked = std::stoul(args.substr(args.rfind(", ") + 2));
            trace.readsOf[nameOfFd[firstArg]].push_back(asked);
        }
        // sendto(3, "\1\0\0\0...", ...): an ask, whose first bytes are
        // the file's place among those fileeq opened (0: the first), then
        // (at 8 and 16) the offset and the length asked for.
        const std::size_t escape = args.find(", \"\\");
        if (mainThread && name == "sendto" && escape != std::string::npos) {
            const std::string bytes = unescaped(args.substr(escape + 3));
            if (bytes.size() >= 24)
                trace.requestsOfSlot[littleEndian(bytes, 0) & 0xffffffffu].push_back(
                    {littleEndian(bytes, 8), littleEndian(bytes, 8) + littleEndian(bytes, 16)});
        }
        if (name == "lseek" && nameOfFd.count(firstArg))
            ++trace.seeksOf[nameOfFd[firstArg]];
        if ((name == "fstat" || (name == "newfstatat" && args.find("AT_EMPTY_PATH") != std::string::npos)) &&
            nameOfFd.count(firstArg))
            ++trace.fstatsOf[nameOfFd[firstArg]];
        if (name == "fadvise64" && nameOfFd.count(firstArg) && args.find("POSIX_FADV_WILLNEED") != std::string::npos) {
            ++trace.willneedOf[nameOfFd[firstArg]];
            const std::size_t comma = args.find(", ");
            char *end = nullptr;
            const std::uint64_t offset = std::strtoull(args.c_str() + comma + 2, &end, 10);
            trace.willneedOffsetsOf[nameOfFd[firstArg]].push_back(offset);
            trace.willneedEndsOf[nameOfFd[firstArg]].push_back(offset + std::strtoull(end + 2, nullptr, 10));
            if (mainThread)
                ++trace.willneedOnMainThreadOf[nameOfFd[firstArg]];
        }
        if (name == "ioctl" && nameOfFd.count(firstArg) && args.find("FS_IOC_FIEMAP") != std::string::npos)
            trace.fiemapSyncOf[nameOfFd[firstArg]].push_back(args.find("FIEMAP_FLAG_SYNC") != std::string::npos);
        if (name == "close")
            nameOfFd.erase(firstArg);
    }
}

// The logs that strace -ff wrote in `dir`, one per thread.
std::vector<std::filesystem::path> threadLogs(const TempDir &dir)
{
    std::vector<std::filesystem::path> logs;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().compare(0, 11, "strace.log.") == 0)
            logs.push_back(entry.path());
    return logs;
}

} // namespace

Trace traced(const TempDir &dir, const std::string &a, const std::string &b, RunResult &result,
             const std::string &user, const std::vector<std::string> &launcher, const std::string &faults)
{
    // One log per thread (strace.log.TID): what every thread does is checked.
    const std::string log = dir / "strace.log";
    for (const std::filesystem::path &earlier : threadLogs(dir))
        std::filesystem::remove(earlier);
    RunOptions options;
    options.cwd = dir.path();
    // LeakSanitizer cannot run under a tracer; the other checks can.
    options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    std::string program = FILEEQ_BINARY;
    if (!faults.empty()) {
        options.env.emplace_back("FILEEQ_FAULTS", faults);
        program = FILEEQ_FAULTY_BINARY;
    }
    std::vector<std::string> args = {"-qq", "-ff", "-s", "64", "-o", log};
    if (!user.empty()) {
        // The build tree may be closed to that user: it runs a copy in `dir`.
        const std::string built = program;
        program = dir / "fileeq";
        writeFile(program, readFile(built));
        ::chmod(program.c_str(), 0755);
        args.insert(args.end(), {"-u", user});
    }
    args.push_back("--");
    args.insert(args.end(), launcher.begin(), launcher.end());
    args.insert(args.end(), {program, a, b});
    result = run(STRACE_BINARY, args, options);

    // The program's own thread first: it opens and names the files, which
    // a helper thread then uses by their descriptors.
    std::vector<std::string> logs;
    for (const std::filesystem::path &path : threadLogs(dir)) {
        const std::string text = readFile(path.string());
        if (text.find("execve(") != std::string::npos)
            logs.insert(logs.begin(), text);
        else
            logs.push_back(text);
    }
    Trace trace;
    trace.threads = static_cast<int>(logs.size());
    Names everNamed;
    for (std::size_t thread = 0; thread < logs.size(); ++thread)
        scanLog(logs[thread], thread == 0, thread == 0 ? Names{} : everNamed, everNamed, trace);
    trace.requestsOf[a] = trace.requestsOfSlot[0];
    trace.requestsOf[b] = trace.requestsOfSlot[1];
    return trace;
}

} // namespace fileeq_test
