// SPDX-License-Identifier: MIT
#include "slowfs_posix.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fileeq_test {

namespace {

// Once for the test process, as root: a mount namespace of its own, whose
// mounts are its own, with FUSE's control file system where it is not
// mounted already. In a chroot, whose root is no mount point, only the
// mounts under /sys are made its own, for the control file system.
void ownMountsWithFuseControl()
{
    static bool done = false;
    if (done || ::geteuid() != 0)
        return;
    done = true;
    if (::unshare(CLONE_NEWNS) != 0)
        return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
        ::mount(nullptr, "/sys", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return;
    const char *const control = "/sys/fs/fuse/connections";
    struct stat st;
    if (::stat(control, &st) == 0 && sh(std::string("mountpoint -q ") + control).status != 0)
        (void)::mount("fusectl", control, "fusectl", 0, nullptr);
}

} // namespace

SlowMount::SlowMount(const std::string &source, const std::string &at, const std::string &options) : at_(at)
{
    if (std::string(SLOWFS_BINARY).empty()) {
        skip_ = "slowfs is not built here (it needs libfuse3's headers)";
        return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        skip_ = "no FUSE here (/dev/fuse)";
        return;
    }
    ownMountsWithFuseControl();
    ::mkdir(at_.c_str(), 0755);
    RunResult r = sh(std::string(SLOWFS_BINARY) + " " + quote(source) + " " + quote(at_) + " -o " + options + " 2>&1");
    if (r.status != 0)
        skip_ = "cannot mount slowfs: " + r.out;
    else
        mounted_ = true;
}

SlowMount::~SlowMount()
{
    if (mounted_) {
        // Reads still stalled could keep the mount busy, so they are released before unmounting;
        // the lazy umount -l runs only when both plain ways fail.
        letGo();
        sh("fusermount3 -u " + quote(at_) + " 2>/dev/null || umount " + quote(at_) + " || umount -l " + quote(at_));
    }
}

bool SlowMount::unmount()
{
    if (mounted_ && sh("fusermount3 -u " + quote(at_) + " 2>/dev/null || umount " + quote(at_) + " 2>/dev/null").status == 0)
        mounted_ = false;
    return !mounted_;
}

void SlowMount::letGo() const
{
    (void)readFile(at_ + "/.slowfs-go");
}

bool SlowMount::setWindow(std::size_t bytes) const
{
    struct stat st;
    if (::stat(at_.c_str(), &st) != 0)
        return false;
    std::ofstream window("/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                         std::to_string(minor(st.st_dev)) + "/read_ahead_kb");
    // Whole KiB only: 131072 is written as 128, 1023 as 0. The flush forces the write now, so that
    // good() sees a refusal.
    window << bytes / 1024 << std::flush;
    return window.good();
}

long long SlowMount::count(const std::string &name) const
{
    std::istringstream in(readFile(at_ + "/.slowfs"));
    std::string key;
    long long value = 0;
    while (in >> key >> value)
        if (key == name)
            return value;
    return -1;
}

} // namespace fileeq_test
