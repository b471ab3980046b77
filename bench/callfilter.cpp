// SPDX-License-Identifier: MIT
// callfilter: runs a command under a seccomp filter whose default action
// kills, as systemd's SystemCallFilter= does: with --allow, every call but
// those named kills the process that makes it; with --kill, only those
// named do. For the tests and the benchmark; not part of fileeq.
//
//   callfilter --allow CALLS COMMAND [ARG...]
//   callfilter --kill CALLS COMMAND [ARG...]
//
// CALLS is a comma-separated list of names or numbers, or @FILE, a file of
// them, one a line ('#' starts a comment). A name this architecture does
// not have is left out, as systemd leaves out those of its groups.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <seccomp.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> callsOf(const std::string &spec)
{
    std::vector<std::string> calls;
    std::string text = spec;
    if (!spec.empty() && spec[0] == '@') {
        std::ifstream in(spec.substr(1));
        if (!in) {
            std::fprintf(stderr, "callfilter: cannot read %s\n", spec.c_str() + 1);
            std::exit(2);
        }
        std::ostringstream all;
        for (std::string line; std::getline(in, line);)
            all << line.substr(0, line.find('#')) << ',';
        text = all.str();
    }
    std::string call;
    for (const char c : text + ",") {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!call.empty())
                calls.push_back(call);
            call.clear();
        } else {
            call += c;
        }
    }
    return calls;
}

// The call's number here, or -1 where this architecture has none.
int numberOf(const std::string &call)
{
    if (std::isdigit(static_cast<unsigned char>(call[0])))
        return std::atoi(call.c_str());
    const int number = seccomp_syscall_resolve_name(call.c_str());
    return number == __NR_SCMP_ERROR ? -1 : number;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 4 || (std::strcmp(argv[1], "--allow") != 0 && std::strcmp(argv[1], "--kill") != 0)) {
        std::fprintf(stderr, "usage: callfilter --allow|--kill CALLS COMMAND [ARG...]\n");
        return 2;
    }
    const bool allow = std::strcmp(argv[1], "--allow") == 0;
    scmp_filter_ctx filter = seccomp_init(allow ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_ALLOW);
    if (filter == nullptr) {
        std::fprintf(stderr, "callfilter: no filter\n");
        return 125;
    }
    for (const std::string &call : callsOf(argv[2])) {
        const int number = numberOf(call);
        if (number < 0)
            continue;
        const int rc = seccomp_rule_add(filter, allow ? SCMP_ACT_ALLOW : SCMP_ACT_KILL_PROCESS, number, 0);
        if (rc != 0 && rc != -EEXIST) {
            std::fprintf(stderr, "callfilter: %s: %s\n", call.c_str(), std::strerror(-rc));
            return 125;
        }
    }
    // The filter is installed just before the command is started, so
    // that it allows execve too.
    if (allow && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(execve), 0) != 0) {
        std::fprintf(stderr, "callfilter: execve\n");
        return 125;
    }
    const int rc = seccomp_load(filter);
    seccomp_release(filter);
    if (rc != 0) {
        std::fprintf(stderr, "callfilter: cannot install the filter: %s\n", std::strerror(-rc));
        return 125;
    }
    execvp(argv[3], argv + 3);
    std::fprintf(stderr, "callfilter: %s: %s\n", argv[3], std::strerror(errno));
    return 127;
}
