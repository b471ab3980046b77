// SPDX-License-Identifier: MIT
// Slow storage for the tests: bench/slowfs mounted over a directory.
#ifndef FILEEQ_TESTS_SLOWFS_POSIX_H
#define FILEEQ_TESTS_SLOWFS_POSIX_H

#include "support.h"

#include <string>

namespace fileeq_test {

// slowfs over `source` at `at` with its options, unmounted when it goes.
// Its read-ahead window is FUSE's, 128 KiB. As root, the test process
// first moves to a mount namespace of its own, with FUSE's control file
// system mounted there as systemd mounts it (fileeq reads a connection's
// counts in it): nothing the test mounts outlives it.
class SlowMount {
public:
    SlowMount(const std::string &source, const std::string &at, const std::string &options);
    ~SlowMount();
    SlowMount(const SlowMount &) = delete;
    SlowMount &operator=(const SlowMount &) = delete;

    // Why it could not be mounted, or "".
    const std::string &skip() const { return skip_; }
    std::string operator/(const std::string &name) const { return at_ + "/" + name; }

    // A count from slowfs's own tally (/.slowfs), or -1.
    long long count(const std::string &name) const;
    // Stalled reads go on (stall=), and later ones are not stalled.
    void letGo() const;
    // Unmounts it as `umount` does, never lazily: false where the mount is
    // busy (a process holds one of its files).
    bool unmount();
    // Sets the kernel's read-ahead window for the mount's files (as root,
    // through sysfs: FUSE only ever narrows it from 128 KiB); false when it
    // cannot.
    bool setWindow(std::size_t bytes) const;

private:
    std::string at_, skip_;
    bool mounted_ = false;
};

} // namespace fileeq_test

#endif
