// SPDX-License-Identifier: MIT
// slowfs: slow storage for the benchmark and the tests. A read-only FUSE
// passthrough of a directory that holds every read for a set latency before
// it serves it, as a network share or a cloud volume makes a reader wait.
// The kernel's page cache and read-ahead stay on; readahead=BYTES sets the
// read-ahead window, and max_background=N the most background requests
// (the kernel sends read-ahead as those) that the kernel keeps in flight:
// 12 by default, as the kernel's own default, which a mount keeps unless its
// daemon raises it; it skips read-ahead from 3/4 of that on. Not part of
// fileeq.
//
//   slowfs SOURCE MOUNTPOINT [-o latency=USEC,readahead=BYTES,max_background=N]
//          [-o slow_from=BYTES,slow_to=BYTES]
//          [-o gate=N,hold=BYTES]
//          [-o async_read=0] [-o direct_io=1] [-o keep_cache=0]
//          [-o stall=BYTES,stall_for=USEC,lead=BYTES]
//          [-o busy=N,mark=BYTES] [-o swap=NAME,swap_at=BYTES] [FUSE options]
//
// The file /.slowfs in the mount counts the reads: how many, how many bytes,
// the most that were in flight at once, the most files that had reads in
// flight at once, the reads whose file was in non-blocking mode, the reads
// stalled now, the reads begun while at least busy=N were in flight (this
// one included), the reads begun at offsets from mark=BYTES on, and the
// 4 KiB pages of a file served more than once ("pages_again"), and the
// reads of a single page or less ("page_reads": the kernel reads so a page
// that read-ahead left unread).
//
// The latency holds reads at offsets in [slow_from, slow_to) only: all of
// them unless either is given. A file whose first reads are quick and the
// rest slow, or the other way round, shows when a reader finds out that
// reads wait.
//
// With gate=N, reads at offsets from `hold` on are held until N reads of at
// least two files are in flight at once, so that a test can see whether a
// reader keeps that many going for both, whatever the timing; a reader that does not is let through after 20 seconds (a
// watchdog, not a measure), and the counts show it.
//
// Storage that stops answering: async_read=0 serves reads as a simple
// daemon does, one at a time for each reader, so that the kernel waits for
// each read it starts ahead (FUSE_CAP_ASYNC_READ off). With stall=BYTES,
// reads at offsets from there on are held for stall_for microseconds, or
// until the file /.slowfs-go is read (a watchdog lets them go after ten
// minutes), or the file system is unmounted. With lead=BYTES, the reads
// that the process which first opened a file makes itself from that
// offset on wait until some read is stalled
// (20 seconds at most, a watchdog), so that reads asked for ahead by anyone
// else surely reach the stall first.
//
// direct_io=1 opens every file as a network file system often does: the
// kernel keeps none of its data in the page cache, and every read of it
// comes here. keep_cache=0 opens every file as sshfs does: the kernel
// drops what it holds of a file's data whenever the file is opened.
//
// A file replaced on the share's own side while a reader has it open:
// with swap=NAME, the source's NAME.new is renamed over NAME once NAME has
// been opened, as a daemon that opens files by path (sshfs, bindfs) sees
// a file replaced on its server. With swap_at=BYTES, only at the first
// read of NAME at or past that offset. Opens of NAME after it reach the
// new file; opens made before it keep the old one. The tally counts the
// opens of files ("opens").
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
    char *source = nullptr;
    unsigned latency = 0; // microseconds
    unsigned long slowFrom = 0, slowTo = ULONG_MAX;
    unsigned gate = 0;
    unsigned long hold = 0;
    unsigned readahead = 0; // the kernel's read-ahead window, bytes; 0: FUSE's default
    unsigned maxBackground = 12;
    unsigned asyncRead = 1;
    unsigned directIo = 0;
    unsigned keepCache = 1;
    unsigned long stall = ~0UL, lead = ~0UL;
    unsigned long stallFor = 0; // microseconds; 0: until /.slowfs-go is read
    unsigned busy = ~0U;
    unsigned long mark = ~0UL;
    char *swap = nullptr;
    unsigned long swapAt = 0;
};

Options options;
std::string source;
const char *const statsName = "/.slowfs";
const char *const goName = "/.slowfs-go";
const std::uint64_t statsFile = ~0ULL, goFile = ~0ULL - 1;

struct Counts {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, int> inFlightOf; // path -> reads in flight, through any open of it
    std::map<std::uint64_t, std::string> pathOf; // open file -> its path
    std::map<std::string, pid_t> openerOf;       // path -> the process that opened it first
    int inFlight = 0, inFlightMax = 0, filesMax = 0;
    long reads = 0, nonblockingReads = 0, busyReads = 0, readsPastMark = 0;
    long long bytes = 0;
    bool gateOpen = false;
    int stalled = 0;
    bool go = false;
    long opens = 0;
    bool swapped = false;
    std::map<std::string, std::vector<bool>> servedOf; // path -> which 4 KiB pages were served
    long pagesAgain = 0; // pages served more than once, through any open
    long pageReads = 0;  // reads of a page or less
};

Counts counts;

std::string real(const char *path)
{
    return source + path;
}

std::string stats()
{
    std::lock_guard<std::mutex> hold(counts.lock);
    return "reads " + std::to_string(counts.reads) + "\nbytes " + std::to_string(counts.bytes) +
           "\nin_flight_max " + std::to_string(counts.inFlightMax) +
           "\nfiles_in_flight_max " + std::to_string(counts.filesMax) +
           "\nnonblocking_reads " + std::to_string(counts.nonblockingReads) +
           "\nstalled " + std::to_string(counts.stalled) +
           "\nbusy_reads " + std::to_string(counts.busyReads) +
           "\nreads_past_mark " + std::to_string(counts.readsPastMark) +
           "\nopens " + std::to_string(counts.opens) +
           "\npages_again " + std::to_string(counts.pagesAgain) +
           "\npage_reads " + std::to_string(counts.pageReads) + "\n";
}

// Files with reads in flight; counts.lock is held.
int filesInFlight()
{
    int files = 0;
    for (const auto &entry : counts.inFlightOf)
        files += entry.second > 0;
    return files;
}

// A read begins: counted, and held at the gate until enough are in flight.
void begin(std::uint64_t file, off_t offset, int flags, pid_t reader)
{
    std::unique_lock<std::mutex> hold(counts.lock);
    ++counts.reads;
    if (flags & O_NONBLOCK)
        ++counts.nonblockingReads;
    ++counts.inFlight;
    ++counts.inFlightOf[counts.pathOf[file]];
    if (counts.inFlight > counts.inFlightMax)
        counts.inFlightMax = counts.inFlight;
    if (static_cast<unsigned>(counts.inFlight) >= options.busy)
        ++counts.busyReads;
    if (static_cast<unsigned long>(offset) >= options.mark)
        ++counts.readsPastMark;
    if (filesInFlight() > counts.filesMax)
        counts.filesMax = filesInFlight();
    counts.changed.notify_all(); // held reads look again
    if (options.gate > 0 && !counts.gateOpen && static_cast<unsigned long>(offset) >= options.hold) {
        counts.changed.wait_for(hold, std::chrono::seconds(20), [] {
            return counts.gateOpen ||
                   (static_cast<unsigned>(counts.inFlight) >= options.gate && filesInFlight() >= 2);
        });
        counts.gateOpen = true;
        counts.changed.notify_all();
    }
    const unsigned long at = static_cast<unsigned long>(offset);
    if (at >= options.lead && at < options.stall && reader == counts.openerOf[counts.pathOf[file]])
        counts.changed.wait_for(hold, std::chrono::seconds(20), [] { return counts.stalled > 0; });
    if (at >= options.stall && !counts.go) {
        ++counts.stalled;
        counts.changed.notify_all();
        // Until let go, or unmounted (a tenth of a second to see it).
        const auto until = std::chrono::steady_clock::now() +
                           (options.stallFor > 0 ? std::chrono::microseconds(options.stallFor)
                                                 : std::chrono::microseconds(600000000));
        fuse_session *session = fuse_get_session(fuse_get_context()->fuse);
        while (!counts.go && !fuse_session_exited(session) && std::chrono::steady_clock::now() < until)
            counts.changed.wait_for(hold, std::chrono::milliseconds(100));
        --counts.stalled;
    }
}

// Renames NAME.new over NAME in the source, once, when `path` is NAME
// (swap=) and the offset reached is swap_at or past it.
void swapIfDue(const char *path, unsigned long offset)
{
    if (options.swap == nullptr || offset < options.swapAt)
        return;
    const std::string name = std::string("/") + options.swap;
    if (name != path)
        return;
    std::lock_guard<std::mutex> hold(counts.lock);
    if (counts.swapped)
        return;
    counts.swapped = true;
    if (rename(real((name + ".new").c_str()).c_str(), real(name.c_str()).c_str()) != 0)
        std::perror("slowfs: swap");
}

// Stalled reads go on, and later ones are not stalled.
void letGo()
{
    std::lock_guard<std::mutex> hold(counts.lock);
    counts.go = true;
    counts.changed.notify_all();
}

void end(std::uint64_t file, off_t offset, ssize_t bytes)
{
    std::lock_guard<std::mutex> hold(counts.lock);
    if (bytes > 0) {
        counts.bytes += bytes;
        std::vector<bool> &served = counts.servedOf[counts.pathOf[file]];
        const std::size_t last = static_cast<std::size_t>((offset + bytes - 1) / 4096);
        if (served.size() <= last)
            served.resize(last + 1);
        for (std::size_t page = static_cast<std::size_t>(offset / 4096); page <= last; ++page) {
            counts.pagesAgain += served[page];
            served[page] = true;
        }
    }
    --counts.inFlight;
    const std::string &path = counts.pathOf[file];
    if (--counts.inFlightOf[path] == 0)
        counts.inFlightOf.erase(path);
}

void *init(fuse_conn_info *conn, fuse_config *config)
{
    conn->max_background = options.maxBackground > 0 ? options.maxBackground : 1;
    conn->congestion_threshold = conn->max_background * 3 / 4 > 0 ? conn->max_background * 3 / 4 : 1;
    if (options.readahead > 0)
        conn->max_readahead = options.readahead;
    if (!options.asyncRead)
        conn->want &= ~FUSE_CAP_ASYNC_READ;
    config->kernel_cache = options.keepCache ? 1 : 0; // the page cache survives an open, unless keep_cache=0
    config->use_ino = 1;
    return nullptr;
}

int getattr(const char *path, struct stat *st, fuse_file_info *)
{
    if (std::strcmp(path, statsName) == 0 || std::strcmp(path, goName) == 0) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        return 0;
    }
    return lstat(real(path).c_str(), st) == 0 ? 0 : -errno;
}

int readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    DIR *dir = opendir(real(path).c_str());
    if (dir == nullptr)
        return -errno;
    while (dirent *entry = ::readdir(dir))
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(dir);
    return 0;
}

int open(const char *path, fuse_file_info *fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    if (std::strcmp(path, statsName) == 0 || std::strcmp(path, goName) == 0) {
        fi->direct_io = 1; // no size: read to the end
        fi->fh = std::strcmp(path, statsName) == 0 ? statsFile : goFile;
        return 0;
    }
    int fd = ::open(real(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    {
        std::lock_guard<std::mutex> hold(counts.lock);
        counts.pathOf[fi->fh] = path;
        counts.openerOf.emplace(path, fuse_get_context()->pid);
        ++counts.opens;
    }
    fi->keep_cache = options.keepCache ? 1 : 0;
    fi->direct_io = options.directIo ? 1 : 0;
    if (options.swapAt == 0)
        swapIfDue(path, 0);
    return 0;
}

int read(const char *path, char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    if (fi->fh == goFile) {
        letGo();
        return 0;
    }
    if (fi->fh == statsFile) {
        const std::string text = stats();
        if (offset >= static_cast<off_t>(text.size()))
            return 0;
        const size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
        std::memcpy(buffer, text.data() + offset, n);
        return static_cast<int>(n);
    }
    if (options.swapAt > 0)
        swapIfDue(path, static_cast<unsigned long>(offset));
    begin(fi->fh, offset, fi->flags, fuse_get_context()->pid);
    if (size <= 4096) {
        std::lock_guard<std::mutex> hold(counts.lock);
        ++counts.pageReads;
    }
    if (options.latency > 0 && static_cast<unsigned long>(offset) >= options.slowFrom &&
        static_cast<unsigned long>(offset) < options.slowTo)
        std::this_thread::sleep_for(std::chrono::microseconds(options.latency));
    ssize_t n = pread(static_cast<int>(fi->fh), buffer, size, offset);
    const int error = errno;
    end(fi->fh, offset, n);
    return n < 0 ? -error : static_cast<int>(n);
}

int release(const char *, fuse_file_info *fi)
{
    if (fi->fh != statsFile && fi->fh != goFile)
        close(static_cast<int>(fi->fh));
    return 0;
}

const fuse_opt optionSpecs[] = {
    {"latency=%u", offsetof(Options, latency), 0},
    {"slow_from=%lu", offsetof(Options, slowFrom), 0},
    {"slow_to=%lu", offsetof(Options, slowTo), 0},
    {"gate=%u", offsetof(Options, gate), 0},
    {"hold=%lu", offsetof(Options, hold), 0},
    {"readahead=%u", offsetof(Options, readahead), 0},
    {"max_background=%u", offsetof(Options, maxBackground), 0},
    {"async_read=%u", offsetof(Options, asyncRead), 0},
    {"direct_io=%u", offsetof(Options, directIo), 0},
    {"keep_cache=%u", offsetof(Options, keepCache), 0},
    {"stall=%lu", offsetof(Options, stall), 0},
    {"stall_for=%lu", offsetof(Options, stallFor), 0},
    {"lead=%lu", offsetof(Options, lead), 0},
    {"busy=%u", offsetof(Options, busy), 0},
    {"mark=%lu", offsetof(Options, mark), 0},
    {"swap=%s", offsetof(Options, swap), 0},
    {"swap_at=%lu", offsetof(Options, swapAt), 0},
    FUSE_OPT_END,
};

// The first argument that is not an option is the source directory.
int takeSource(void *, const char *arg, int key, fuse_args *)
{
    if (key == FUSE_OPT_KEY_NONOPT && options.source == nullptr) {
        options.source = realpath(arg, nullptr);
        return 0;
    }
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &options, optionSpecs, takeSource) != 0 || options.source == nullptr) {
        std::fprintf(stderr, "usage: slowfs SOURCE MOUNTPOINT [-o latency=USEC,readahead=BYTES,max_background=N] "
                             "[-o slow_from=BYTES,slow_to=BYTES] "
                             "[-o gate=N,hold=BYTES] [-o async_read=0] [-o direct_io=1] [-o keep_cache=0] "
                             "[-o stall=BYTES,stall_for=USEC,lead=BYTES] [-o busy=N,mark=BYTES] "
                             "[-o swap=NAME,swap_at=BYTES] [FUSE options]\n");
        return 2;
    }
    source = options.source;
    fuse_operations operations{};
    operations.init = init;
    operations.getattr = getattr;
    operations.readdir = readdir;
    operations.open = open;
    operations.read = read;
    operations.release = release;
    int status = fuse_main(args.argc, args.argv, &operations, nullptr);
    fuse_opt_free_args(&args);
    return status;
}
