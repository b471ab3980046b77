// SPDX-License-Identifier: MIT
// nocachestat: runs a command under a seccomp filter that answers ENOSYS to
// cachestat, as a filter written before Linux 6.5 may, for the command and
// everything it starts. (It is a filter, and fileeq keeps no reads in
// flight under one: it does not stand in for an old kernel without one.) With --no-fork, the
// command cannot start processes or threads either (EAGAIN, as at the
// process limit). With --eperm, cachestat is refused with EPERM instead, as
// container runtimes refuse calls their profile does not know; with --kill,
// the process that makes it is killed (SIGSYS), as a filter whose default
// action kills does. Every other call goes through. For the benchmark and
// the tests; not part of fileeq.
//
//   nocachestat [--no-fork] [--eperm | --kill] COMMAND [ARG...]
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    int first = 1;
    bool noFork = false;
    unsigned answer = SECCOMP_RET_ERRNO | ENOSYS;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        if (std::strcmp(argv[first], "--no-fork") == 0)
            noFork = true;
        else if (std::strcmp(argv[first], "--eperm") == 0)
            answer = SECCOMP_RET_ERRNO | EPERM;
        else if (std::strcmp(argv[first], "--kill") == 0)
            answer = SECCOMP_RET_KILL_PROCESS;
        else
            break;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: nocachestat [--no-fork] [--eperm | --kill] COMMAND [ARG...]\n");
        return 2;
    }
#if defined(__x86_64__)
    const unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const unsigned arch = AUDIT_ARCH_AARCH64;
#else
#error "nocachestat: no audit architecture for this target"
#endif
    const unsigned cachestat = 451; // the same number on every architecture
    // With --no-fork, each of these answers EAGAIN; without it, none
    // matches (-1 is no call).
    const unsigned creates[] = {
        noFork ? static_cast<unsigned>(SYS_clone) : ~0U,
        noFork ? 435U : ~0U, // clone3
#ifdef SYS_fork
        noFork ? static_cast<unsigned>(SYS_fork) : ~0U,
        noFork ? static_cast<unsigned>(SYS_vfork) : ~0U,
#else
        ~0U, ~0U,
#endif
    };
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, cachestat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, answer),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, creates[0], 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, creates[1], 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, creates[2], 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, creates[3], 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::fprintf(stderr, "nocachestat: cannot install the filter: %s\n", std::strerror(errno));
        return 125;
    }
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "nocachestat: %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
