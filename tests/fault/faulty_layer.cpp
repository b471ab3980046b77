// SPDX-License-Identifier: MIT
// Fault injection for the test build of fileeq (never part of the shipped
// program). Linked with -Wl,--wrap for the Dos calls and for the system calls
// beneath them (POSIX: read(2), open(2), flock(2); Windows: the layer's
// systemRead), it sits around the real layer and, as FILEEQ_FAULTS says, makes chosen calls
// fail or deliver chosen counts; the facts of reads in flight it swaps in
// their table of calls as the program starts. Files are numbered by the order of DosOpen
// calls: 1 is the first file named, 2 the second. Clauses, space-separated:
//
//   F:dosread N:error=E   the Nth DosRead of file F returns E, reads nothing
//   F:dosread N:count=C   the Nth DosRead of file F reads min(C, asked)
//                         bytes and reports C
//   F:size=S              DosQueryFileInfo reports size S for file F
//   F:query:error=E       DosQueryFileInfo fails with E for file F, and
//                         reports size 0 as the layer does then
//   F:same                DosQuerySameData says "same file" of file F and
//                         any other
//   F:read@O:error=E      the system read on file F stops before offset O
//                         and, at O, fails with E (a bad spot in the file)
//   F:read:max=N          every system read on file F returns at most N bytes
//   F:pause N             at the Nth DosRead of file F, tell the test and
//                         wait for its answer while holding the files open
//                         (Windows: events named by FILEEQ_PAUSED and
//                         FILEEQ_RESUME; POSIX: FIFOs at those paths)
//   F:pause:closed        the same once DosClose of file F has returned
// POSIX only (the system read there is read(2)):
//   F:read:eintr          every read(2) on file F fails once with EINTR first
//   F:open:eintr          the open(2) of file F fails once with EINTR first
//   F:open:swap=NAME      just before file F is opened for reading by name
//                         (after its look), NAME is renamed over it
//   F:flock:error=E       flock(2) on file F fails with E
//   F:seek:error=E        lseek(2) with SEEK_HOLE or SEEK_DATA on file F
//                         fails with E
//   F:seekdata:error=E    lseek(2) with SEEK_DATA alone on file F fails
//                         with E, as after an I/O error in its map
//   F:hole=A-B            lseek(2) answers as if [A, B) of file F were a
//                         hole (its bytes must be zeros); with A = B it
//                         answers both questions at A with A, as the null
//                         device does
// Linux only (shared storage):
//   F:fiemap:fake         file F is on btrfs (fstatfs), and FS_IOC_FIEMAP
//                         maps it as shared extents of 64 KiB, the same for
//                         every file faked so: two such files "share all
//                         their storage", whatever their bytes
//   F:fiemap:pieces=N     FS_IOC_FIEMAP gives at most N extents a call
//   F:fiemap:error=E      FS_IOC_FIEMAP on file F fails with E
//   F:fiemap:flag=X       the second extent of F also carries flag X
//   F:fiemap:changes      with FIEMAP_FLAG_SYNC, F's extents lie 4 KiB further
//   F:fiemap:overlap      every reply but the first starts with the extent
//                         that the one before it ended with
//   F:fiemap:touched      once F was mapped with FIEMAP_FLAG_SYNC, fstat
//                         reports its mtime a nanosecond later
//   F:fiemap:unshared     the second extent of F lacks FIEMAP_EXTENT_SHARED
//   F:fiemap:physical0    the first extent of F lies at physical offset 0
//   F:fiemap:nolast       F's map ends without FIEMAP_EXTENT_LAST, and the
//                         reply after it is empty; with =E, that reply fails
//                         with E
//   F:fstype=T            fstatfs reports file system type T for F
//   F:realtime            FS_IOC_FSGETXATTR reports F as an XFS realtime
//                         file (without it, as an ordinary one, where F's
//                         type is faked as XFS)
//   F:record=FIELD        inside DosQuerySameData, fstat reports F's FIELD
//                         (mode, nlink, uid, gid, size, mtime, ctime) one
//                         apart from what it is (a time: one nanosecond;
//                         mtime_sec, ctime_sec: one second)
//   F:fstatfs:error=E     fstatfs on file F fails with E
//   1:helper:stuck        the helper process that asks for reads ahead
//                         never takes a request, as one stuck in storage,
//                         and its socket holds only a few: fileeq's
//                         sends find it full (a run in which none did
//                         fails with status 72)
//   1:socketpair:error=E  socketpair(2) fails with E: no helper can be started
//   1:cachestat:error=E   cachestat(2) does not answer, as on a kernel before
//                         Linux 6.5 (ENOSYS), without a filter showing in
//                         /proc
//   1:plain               reads in flight see a filter that may be in force,
//                         without looking: no reads in flight, and only the
//                         calls of the plain comparison
//   1:nproc:unlimited     no process limit (RLIMIT_NPROC) is told, which a
//                         process without CAP_SYS_RESOURCE cannot raise its
//                         limit to
// Windows only:
//   F:fileid:zero         the file id of F reads as all zeros
//   F:fileid:error=E      asking for the file id of F fails with E
//   F:fileid:serial=N     F's volume serial number reads as N
//   F:fileid:flip=N       byte N of F's file id is flipped
//   F:fsname=NAME         F's volume names its file system NAME
//   1:localdisk           every volume's device reads as a local disk and
//                         no file answers for a remote protocol, but as
//                         planned here (wine still says that it is wine):
//   1:native              the same, and the program is not told that it
//                         runs under wine (ntdll has no wine_get_version):
//   F:remote:device       F's volume device is marked FILE_REMOTE_DEVICE
//   F:device=N            F's volume device is of type N
//   F:remote:protocol     F answers for its remote protocol
//   1:fullpath:unchanged  GetFullPathNameW gives every name back as it
//                         came, so that no name is resolved to a device by
//                         it, and fileeq's own rules alone find devices
//
// Windows: FILEEQ_OPEN_LOG names a file that gets one line per CreateFileW,
// the name asked for, in UTF-8.
//
// FILEEQ_READ_TRACE (Linux) names a file that gets, in order, each read(2)
// of the files compared and each fact that reads in flight are told, with
// what their helper is asked, to replay them (tests/traces/README.md).
//
// FILEEQ_FAULT_LOG names a file that gets one line per DosRead:
// "F asked delivered rc". At exit, a handle that DosOpen gave out and
// DosClose did not take back fails the run with status 70; an open or flock
// fault that was planned but never met fails it with status 72.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "doscalls.h"
#include "readsinflight.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#endif

extern "C" {
APIRET __real_DosOpen(const char *, HFILE *, ULONG *, ULONG, ULONG, ULONG,
                      ULONG, void *);
APIRET __real_DosQueryFileInfo(HFILE, ULONG, void *, ULONG);
APIRET __real_DosRead(HFILE, void *, ULONG, ULONG *);
APIRET __real_DosClose(HFILE);
APIRET __real_DosQuerySameData(HFILE, HFILE, ULONG *);
#ifdef _WIN32
APIRET __real_systemRead(HFILE, unsigned char *, ULONG, ULONG *);
// GetFileInformationByHandleEx is called through its import pointer.
typedef BOOL(WINAPI *FileInformationCall)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
extern FileInformationCall __real___imp_GetFileInformationByHandleEx;
typedef BOOL(WINAPI *VolumeInformationCall)(HANDLE, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD);
extern VolumeInformationCall __real___imp_GetVolumeInformationByHandleW;
typedef FARPROC(WINAPI *ProcAddressCall)(HMODULE, LPCSTR);
extern ProcAddressCall __real___imp_GetProcAddress;
typedef HANDLE(WINAPI *CreateFileCall)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
extern CreateFileCall __real___imp_CreateFileW;
typedef DWORD(WINAPI *FullPathCall)(LPCWSTR, DWORD, LPWSTR, LPWSTR *);
extern FullPathCall __real___imp_GetFullPathNameW;
#else
ssize_t __real_read(int, void *, size_t);
off_t __real_lseek64(int, off_t, int);
#ifdef __linux__
int __real_ioctl(int, unsigned long, void *);
int __real_fstatfs64(int, struct statfs *);
int __real_fstat64(int, struct stat *);
int __real_socketpair(int, int, int, int[2]);
ssize_t __real_recv(int, void *, size_t, int);
ssize_t __real_send(int, const void *, size_t, int);
#endif
int __real_open64(const char *, int, ...);
int __real_flock(int, int);
#endif
}

namespace {

const ULONGLONG none = ~0ULL;

struct FileFaults {
    ULONGLONG dosreadNumber = none; // which DosRead (1-based) misbehaves
    APIRET dosreadError = 0;
    ULONGLONG dosreadCount = none;
    ULONGLONG size = none;
    APIRET queryError = 0;
    ULONGLONG errorOffset = none;
    int errorNumber = 0;
    size_t maxRead = 0;
    bool eintr = false;
    bool openEintr = false;
    std::string swapFrom;
    int opensByName = 0;
    int flockError = 0;
    ULONGLONG pauseAt = none;
    bool pauseClosed = false;
    bool same = false;
    int seekError = 0;
    int seekDataError = 0;
    ULONGLONG holeStart = none, holeEnd = none;
    bool fiemapFake = false, fiemapChanges = false, fiemapTouched = false, fiemapOverlap = false;
    bool fileIdZero = false;
    bool fiemapUnshared = false, fiemapPhysical0 = false, fiemapNoLast = false, realtime = false;
    int fiemapAfterLastError = 0;
    ULONGLONG fsType = none;
    int fstatfsError = 0;
    std::string record;
    ULONGLONG fileIdSerial = none, fileIdFlip = none;
    std::string fsName;
    bool localDisk = false, hideWine = false, remoteDevice = false, remoteProtocol = false;
    bool fullPathUnchanged = false;
    ULONGLONG deviceType = none;
    unsigned fiemapPieces = 0;
    int fiemapError = 0;
    unsigned fiemapFlag = 0;
    APIRET fileIdError = 0;
    bool synced = false; // mapped with FIEMAP_FLAG_SYNC
    bool helperStuck = false;
    bool plain = false;
    bool nprocUnlimited = false;
    int cachestatError = 0;
    int socketpairError = 0;
    bool helperFaultMet = false; // a send found the helper's socket full

    // Run-time state.
    HFILE handle = 0;
    bool open = false;
    ULONGLONG dosreads = 0;
    ULONGLONG position = 0;
    bool interrupted = false;
    bool openFaultMet = false;
    bool flockFaultMet = false;
};

FileFaults files[3];

int opens = 0;
int opening = 0; // the file whose DosOpen is under way, 0 outside DosOpen
bool querying = false; // inside DosQuerySameData
bool configured = false;

[[noreturn]] void badPlan(const std::string &clause)
{
    fprintf(stderr, "faulty layer: cannot parse clause '%s'\n", clause.c_str());
    _exit(71);
}

ULONGLONG number(const std::string &text, const std::string &clause)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0)
        badPlan(clause);
    return value;
}

void parseClause(const std::string &clause)
{
    // F:rest
    if (clause.size() < 3 || (clause[0] != '1' && clause[0] != '2') ||
        clause[1] != ':')
        badPlan(clause);
    FileFaults &f = files[clause[0] - '0'];
    std::string rest = clause.substr(2);
    auto after = [&](const std::string &prefix) { return rest.substr(prefix.size()); };
    auto starts = [&](const std::string &prefix) { return rest.compare(0, prefix.size(), prefix) == 0; };

    if (starts("dosread ")) {
        std::string spec = after("dosread ");
        size_t colon = spec.find(':');
        if (colon == std::string::npos)
            badPlan(clause);
        f.dosreadNumber = number(spec.substr(0, colon), clause);
        std::string what = spec.substr(colon + 1);
        if (what.compare(0, 6, "error=") == 0)
            f.dosreadError = static_cast<APIRET>(number(what.substr(6), clause));
        else if (what.compare(0, 6, "count=") == 0)
            f.dosreadCount = number(what.substr(6), clause);
        else
            badPlan(clause);
    } else if (rest == "same") {
        f.same = true;
    } else if (rest == "pause:closed") {
        f.pauseClosed = true;
    } else if (starts("pause ")) {
        f.pauseAt = number(after("pause "), clause);
    } else if (starts("query:error=")) {
        f.queryError = static_cast<APIRET>(number(after("query:error="), clause));
    } else if (starts("size=")) {
        f.size = number(after("size="), clause);
    } else if (starts("read@")) {
        std::string spec = after("read@");
        size_t colon = spec.find(":error=");
        if (colon == std::string::npos)
            badPlan(clause);
        f.errorOffset = number(spec.substr(0, colon), clause);
        f.errorNumber = static_cast<int>(number(spec.substr(colon + 7), clause));
    } else if (starts("read:max=")) {
        f.maxRead = static_cast<size_t>(number(after("read:max="), clause));
    } else if (rest == "read:eintr") {
        f.eintr = true;
    } else if (rest == "open:eintr") {
        f.openEintr = true;
    } else if (starts("open:swap=")) {
        f.swapFrom = after("open:swap=");
    } else if (starts("seekdata:error=")) {
        f.seekDataError = static_cast<int>(number(after("seekdata:error="), clause));
    } else if (starts("seek:error=")) {
        f.seekError = static_cast<int>(number(after("seek:error="), clause));
    } else if (starts("hole=")) {
        std::string spec = after("hole=");
        size_t dash = spec.find('-');
        if (dash == std::string::npos)
            badPlan(clause);
        f.holeStart = number(spec.substr(0, dash), clause);
        f.holeEnd = number(spec.substr(dash + 1), clause);
    } else if (rest == "fiemap:fake") {
        f.fiemapFake = true;
    } else if (starts("fiemap:pieces=")) {
        f.fiemapPieces = static_cast<unsigned>(number(after("fiemap:pieces="), clause));
    } else if (starts("fiemap:error=")) {
        f.fiemapError = static_cast<int>(number(after("fiemap:error="), clause));
    } else if (starts("fiemap:flag=")) {
        f.fiemapFlag = static_cast<unsigned>(number(after("fiemap:flag="), clause));
    } else if (rest == "fiemap:changes") {
        f.fiemapChanges = true;
    } else if (rest == "fiemap:overlap") {
        f.fiemapOverlap = true;
    } else if (rest == "fiemap:touched") {
        f.fiemapTouched = true;
    } else if (rest == "fiemap:unshared") {
        f.fiemapUnshared = true;
    } else if (rest == "fiemap:physical0") {
        f.fiemapPhysical0 = true;
    } else if (rest == "fiemap:nolast") {
        f.fiemapNoLast = true;
    } else if (starts("fiemap:nolast=")) {
        f.fiemapNoLast = true;
        f.fiemapAfterLastError = static_cast<int>(number(after("fiemap:nolast="), clause));
    } else if (starts("fstype=")) {
        f.fsType = number(after("fstype="), clause);
    } else if (starts("fstatfs:error=")) {
        f.fstatfsError = static_cast<int>(number(after("fstatfs:error="), clause));
    } else if (rest == "realtime") {
        f.realtime = true;
    } else if (starts("record=")) {
        f.record = after("record=");
        if (f.record != "mode" && f.record != "nlink" && f.record != "uid" && f.record != "gid" &&
            f.record != "size" && f.record != "mtime" && f.record != "ctime" && f.record != "mtime_sec" &&
            f.record != "ctime_sec")
            badPlan(clause);
    } else if (starts("fileid:serial=")) {
        f.fileIdSerial = number(after("fileid:serial="), clause);
    } else if (starts("fileid:flip=")) {
        f.fileIdFlip = number(after("fileid:flip="), clause);
        if (f.fileIdFlip > 15)
            badPlan(clause);
    } else if (rest == "localdisk" && clause[0] == '1') {
        f.localDisk = true;
    } else if (rest == "native" && clause[0] == '1') {
        f.localDisk = f.hideWine = true;
    } else if (rest == "fullpath:unchanged" && clause[0] == '1') {
        f.fullPathUnchanged = true;
    } else if (rest == "remote:device") {
        f.remoteDevice = true;
    } else if (rest == "remote:protocol") {
        f.remoteProtocol = true;
    } else if (starts("device=")) {
        f.deviceType = number(after("device="), clause);
    } else if (starts("fsname=")) {
        f.fsName = after("fsname=");
    } else if (rest == "fileid:zero") {
        f.fileIdZero = true;
    } else if (starts("fileid:error=")) {
        f.fileIdError = static_cast<APIRET>(number(after("fileid:error="), clause));
    } else if (rest == "helper:stuck" && clause[0] == '1') {
        f.helperStuck = true;
    } else if (rest == "plain" && clause[0] == '1') {
        f.plain = true;
    } else if (rest == "nproc:unlimited" && clause[0] == '1') {
        f.nprocUnlimited = true;
    } else if (starts("cachestat:error=") && clause[0] == '1') {
        f.cachestatError = static_cast<int>(number(after("cachestat:error="), clause));
    } else if (starts("socketpair:error=") && clause[0] == '1') {
        f.socketpairError = static_cast<int>(number(after("socketpair:error="), clause));
    } else if (starts("flock:error=")) {
        f.flockError = static_cast<int>(number(after("flock:error="), clause));
    } else {
        badPlan(clause);
    }
}

void checkAtExit()
{
    for (int i = 1; i <= 2; ++i) {
        const FileFaults &f = files[i];
        if (f.open) {
            fflush(stdout);
            fprintf(stderr, "faulty layer: file %d still open at exit\n", i);
            _exit(70);
        }
        if ((f.openEintr && !f.openFaultMet) || (f.flockError != 0 && !f.flockFaultMet) ||
            (f.helperStuck && !f.helperFaultMet)) {
            fflush(stdout);
            fprintf(stderr, "faulty layer: a planned fault of file %d was never met\n", i);
            _exit(72);
        }
    }
}

void configure()
{
    if (configured)
        return;
    configured = true;
    atexit(checkAtExit);
    const char *plan = getenv("FILEEQ_FAULTS");
    if (plan == nullptr)
        return;
    // Clauses are separated by ';' so that "dosread N" may hold a blank.
    std::string all(plan);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos)
            end = all.size();
        if (end > start)
            parseClause(all.substr(start, end - start));
        start = end + 1;
    }
}

FileFaults *byHandle(HFILE h)
{
    for (int i = 1; i <= 2; ++i)
        if (files[i].open && files[i].handle == h)
            return &files[i];
    return nullptr;
}

int indexOf(const FileFaults *f)
{
    return static_cast<int>(f - files);
}

void logRead(const FileFaults *f, ULONG asked, ULONG delivered, APIRET rc)
{
    const char *path = getenv("FILEEQ_FAULT_LOG");
    if (path == nullptr)
        return;
    FILE *log = fopen(path, "a");
    if (log == nullptr)
        return;
    fprintf(log, "%d %lu %lu %lu\n", f ? indexOf(f) : 0, (unsigned long)asked,
            (unsigned long)delivered, (unsigned long)rc);
    fclose(log);
}

// How much of a system read of `length` bytes on file `f` may go ahead:
// at most read:max, and up to the bad spot. At the bad spot, 0 with *error
// set.
size_t allowedRead(FileFaults &f, size_t length, int *error)
{
    *error = 0;
    if (f.maxRead != 0 && length > f.maxRead)
        length = f.maxRead;
    if (f.errorOffset != none) {
        if (f.position >= f.errorOffset) {
            *error = f.errorNumber;
            return 0;
        }
        if (length > f.errorOffset - f.position)
            length = static_cast<size_t>(f.errorOffset - f.position);
    }
    return length;
}

#ifdef _WIN32
// Holds the program inside DosRead until the test has done what it needs
// while both files are open.
void holdForTest()
{
    HANDLE paused = OpenEventA(EVENT_MODIFY_STATE, FALSE, getenv("FILEEQ_PAUSED"));
    HANDLE resume = OpenEventA(SYNCHRONIZE, FALSE, getenv("FILEEQ_RESUME"));
    if (paused == nullptr || resume == nullptr) {
        fprintf(stderr, "faulty layer: no pause events\n");
        _exit(71);
    }
    SetEvent(paused);
    WaitForSingleObject(resume, INFINITE);
    CloseHandle(paused);
    CloseHandle(resume);
}
#else
void holdForTest()
{
    const char *paused = getenv("FILEEQ_PAUSED"), *resume = getenv("FILEEQ_RESUME");
    char byte = 'p';
    int out = paused ? open(paused, O_WRONLY | O_CLOEXEC) : -1;
    if (out < 0 || write(out, &byte, 1) != 1) {
        fprintf(stderr, "faulty layer: no pause FIFOs\n");
        _exit(71);
    }
    close(out);
    int in = resume ? open(resume, O_RDONLY | O_CLOEXEC) : -1;
    if (in < 0 || __real_read(in, &byte, 1) != 1) {
        fprintf(stderr, "faulty layer: no answer from the test\n");
        _exit(71);
    }
    close(in);
}
#endif

} // namespace

extern "C" APIRET __wrap_DosOpen(const char *name, HFILE *file, ULONG *action,
                                 ULONG size, ULONG attribute, ULONG flags,
                                 ULONG mode, void *eas)
{
    configure();
    opening = opens + 1 <= 2 ? opens + 1 : 0;
    APIRET rc = __real_DosOpen(name, file, action, size, attribute, flags,
                               mode, eas);
    opening = 0;
    ++opens;
    if (rc == 0 && opens <= 2) {
        files[opens].handle = *file;
        files[opens].open = true;
    }
    return rc;
}

#ifdef __linux__
__attribute__((format(printf, 1, 2))) void traceLine(const char *format, ...);
#endif

extern "C" APIRET __wrap_DosQueryFileInfo(HFILE file, ULONG level, void *info,
                                          ULONG length)
{
    APIRET rc = __real_DosQueryFileInfo(file, level, info, length);
    FileFaults *f = byHandle(file);
#ifdef __linux__
    if (rc == 0 && f != nullptr) // as the file layer keeps it
        traceLine("size %d %llu\n", indexOf(f),
                  static_cast<unsigned long long>(static_cast<FILESTATUS3 *>(info)->cbFile));
#endif
    if (f != nullptr && f->queryError != 0) {
        static_cast<FILESTATUS3 *>(info)->cbFile = 0;
        return f->queryError;
    }
    if (f != nullptr && f->size != none)
        static_cast<FILESTATUS3 *>(info)->cbFile = f->size;
    return rc;
}

extern "C" APIRET __wrap_DosRead(HFILE file, void *buffer, ULONG length,
                                 ULONG *bytesRead)
{
    FileFaults *f = byHandle(file);
    APIRET rc;
    if (f != nullptr && f->dosreads + 1 == f->pauseAt)
        holdForTest();
    if (f != nullptr && ++f->dosreads == f->dosreadNumber) {
        if (f->dosreadError != 0) {
            *bytesRead = 0;
            rc = f->dosreadError;
        } else {
            ULONG want = f->dosreadCount < length ? (ULONG)f->dosreadCount : length;
            rc = __real_DosRead(file, buffer, want, bytesRead);
            *bytesRead = static_cast<ULONG>(f->dosreadCount);
        }
    } else {
        rc = __real_DosRead(file, buffer, length, bytesRead);
    }
    logRead(f, length, *bytesRead, rc);
    return rc;
}

extern "C" APIRET __wrap_DosQuerySameData(HFILE file1, HFILE file2, ULONG *same)
{
    querying = true;
    APIRET rc = __real_DosQuerySameData(file1, file2, same);
    querying = false;
    FileFaults *f1 = byHandle(file1), *f2 = byHandle(file2);
    if ((f1 != nullptr && f1->same) || (f2 != nullptr && f2->same)) {
        *same = 1;
        rc = 0;
    }
    return rc;
}

extern "C" APIRET __wrap_DosClose(HFILE file)
{
    FileFaults *f = byHandle(file);
    if (f != nullptr)
        f->open = false;
    const APIRET rc = __real_DosClose(file);
    if (f != nullptr && f->pauseClosed)
        holdForTest();
    return rc;
}

#ifdef _WIN32
extern "C" APIRET __wrap_systemRead(HFILE file, unsigned char *buffer, ULONG length, ULONG *got)
{
    FileFaults *f = byHandle(file);
    if (f == nullptr)
        return __real_systemRead(file, buffer, length, got);
    int error = 0;
    length = static_cast<ULONG>(allowedRead(*f, length, &error));
    if (error != 0) {
        *got = 0;
        return static_cast<APIRET>(error);
    }
    APIRET rc = __real_systemRead(file, buffer, length, got);
    f->position += *got;
    return rc;
}

namespace {

BOOL WINAPI faultyFileInformation(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    FileFaults *f = byHandle(HandleToLong(h));
    if (f != nullptr && kind == FileRemoteProtocolInfo && files[1].localDisk) {
        if (f->remoteProtocol)
            return TRUE;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (f != nullptr && kind == FileIdInfo && f->fileIdError != 0) {
        SetLastError(f->fileIdError);
        return FALSE;
    }
    BOOL ok = __real___imp_GetFileInformationByHandleEx(h, kind, info, size);
    if (ok && f != nullptr && kind == FileIdInfo) {
        FILE_ID_INFO *identity = static_cast<FILE_ID_INFO *>(info);
        if (f->fileIdZero)
            memset(identity->FileId.Identifier, 0, sizeof identity->FileId.Identifier);
        if (f->fileIdSerial != none)
            identity->VolumeSerialNumber = f->fileIdSerial;
        if (f->fileIdFlip != none)
            identity->FileId.Identifier[f->fileIdFlip] ^= 0x01;
    }
    return ok;
}

BOOL WINAPI faultyVolumeInformation(HANDLE h, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                                    LPDWORD maxComponent, LPDWORD flags, LPWSTR fsName, DWORD fsNameSize)
{
    BOOL ok = __real___imp_GetVolumeInformationByHandleW(h, volumeName, volumeNameSize, serial, maxComponent,
                                                         flags, fsName, fsNameSize);
    FileFaults *f = byHandle(HandleToLong(h));
    if (f != nullptr && !f->fsName.empty() && fsName != nullptr && fsNameSize > f->fsName.size()) {
        for (size_t i = 0; i <= f->fsName.size(); ++i)
            fsName[i] = static_cast<wchar_t>(f->fsName.c_str()[i]);
        ok = TRUE;
    }
    return ok;
}

// NtQueryVolumeInformationFile for FileFsDeviceInformation, as planned.
LONG NTAPI faultyQueryVolume(HANDLE h, void *io, void *info, ULONG size, int kind)
{
    struct Device {
        ULONG type, characteristics;
    };
    const FileFaults *f = byHandle(HandleToLong(h));
    if (f == nullptr || kind != 4 || size < sizeof(Device))
        return static_cast<LONG>(0xC0000002); // STATUS_NOT_IMPLEMENTED
    (void)io;
    Device *device = static_cast<Device *>(info);
    device->type = f->deviceType != none ? static_cast<ULONG>(f->deviceType) : 0x07; // a disk
    device->characteristics = 0x20 | (f->remoteDevice ? 0x10 : 0);                  // mounted
    return 0;
}

FARPROC WINAPI faultyProcAddress(HMODULE module, LPCSTR name)
{
    const bool byName = reinterpret_cast<ULONG_PTR>(name) > 0xFFFF;
    if (configured && byName) {
        if (files[1].hideWine && strcmp(name, "wine_get_version") == 0)
            return nullptr;
        if (files[1].localDisk && strcmp(name, "NtQueryVolumeInformationFile") == 0)
            return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(faultyQueryVolume));
    }
    return __real___imp_GetProcAddress(module, name);
}

HANDLE WINAPI loggedCreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE model)
{
    const char *path = getenv("FILEEQ_OPEN_LOG");
    if (path != nullptr) {
        char utf8[4 * MAX_PATH];
        if (WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr) > 0) {
            if (FILE *log = fopen(path, "ab")) {
                fprintf(log, "%s\n", utf8);
                fclose(log);
            }
        }
    }
    return __real___imp_CreateFileW(name, access, share, security, disposition, flags, model);
}

DWORD WINAPI plainFullPath(LPCWSTR name, DWORD size, LPWSTR full, LPWSTR *filePart)
{
    if (!configured || !files[1].fullPathUnchanged)
        return __real___imp_GetFullPathNameW(name, size, full, filePart);
    const DWORD length = static_cast<DWORD>(wcslen(name));
    if (filePart != nullptr)
        *filePart = nullptr;
    if (size <= length)
        return length + 1;
    wcscpy(full, name);
    return length;
}

} // namespace

extern "C" {
FullPathCall __wrap___imp_GetFullPathNameW = plainFullPath;
CreateFileCall __wrap___imp_CreateFileW = loggedCreateFile;
ProcAddressCall __wrap___imp_GetProcAddress = faultyProcAddress;
FileInformationCall __wrap___imp_GetFileInformationByHandleEx = faultyFileInformation;
VolumeInformationCall __wrap___imp_GetVolumeInformationByHandleW = faultyVolumeInformation;
}

#else
#ifdef __linux__
// The read trace's file, opened at its first line; none without
// FILEEQ_READ_TRACE, and none in the helper, whose copy of the file would
// interleave with fileeq's.
FILE *readTrace()
{
    static FILE *trace = nullptr;
    static bool looked = false;
    static pid_t owner = 0;
    if (!looked) {
        looked = true;
        owner = getpid();
        const char *path = getenv("FILEEQ_READ_TRACE");
        trace = path != nullptr ? fopen(path, "w") : nullptr;
    }
    return getpid() == owner ? trace : nullptr;
}

// One line of the read trace, where there is one.
__attribute__((format(printf, 1, 2))) void traceLine(const char *format, ...)
{
    FILE *trace = readTrace();
    if (trace == nullptr)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(trace, format, args);
    va_end(args);
    fflush(trace);
}

ssize_t tracedRead(FileFaults *f, int fd, void *buffer, size_t length)
{
    const ssize_t n = __real_read(fd, buffer, length);
    const int error = errno;
    traceLine("read %d %lld\n", indexOf(f), static_cast<long long>(n));
    errno = error;
    return n;
}
#else
ssize_t tracedRead(FileFaults *, int fd, void *buffer, size_t length)
{
    return __real_read(fd, buffer, length);
}
#endif

extern "C" ssize_t __wrap_read(int fd, void *buffer, size_t length)
{
    FileFaults *f = byHandle(fd);
    if (f == nullptr)
        return __real_read(fd, buffer, length);
    if (f->eintr && !f->interrupted) {
        f->interrupted = true;
        errno = EINTR;
        return -1;
    }
    f->interrupted = false;
    int error = 0;
    length = allowedRead(*f, length, &error);
    if (error != 0) {
        errno = error;
        return -1;
    }
    ssize_t n = tracedRead(f, fd, buffer, length);
    if (n > 0)
        f->position += static_cast<ULONGLONG>(n);
    return n;
}


extern "C" int __wrap_open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (opening != 0 && files[opening].openEintr && !files[opening].openFaultMet) {
        files[opening].openFaultMet = true;
        errno = EINTR;
        return -1;
    }
    if (opening != 0 && strncmp(path, "/proc/self/fd/", 14) != 0 && ++files[opening].opensByName == 2 &&
        !files[opening].swapFrom.empty())
        rename(files[opening].swapFrom.c_str(), path);
    return __real_open64(path, flags, mode);
}

extern "C" off_t __wrap_lseek64(int fd, off_t offset, int whence)
{
    FileFaults *f = byHandle(fd);
    if (f == nullptr || (whence != SEEK_HOLE && whence != SEEK_DATA))
        return __real_lseek64(fd, offset, whence);
    if (f->seekError != 0 || (whence == SEEK_DATA && f->seekDataError != 0)) {
        errno = f->seekError != 0 ? f->seekError : f->seekDataError;
        return -1;
    }
    if (f->holeStart != none && offset >= 0) {
        const ULONGLONG at = static_cast<ULONGLONG>(offset);
        const bool inHole = at >= f->holeStart && (at < f->holeEnd || at == f->holeStart);
        if (inHole)
            return __real_lseek64(fd, static_cast<off_t>(whence == SEEK_HOLE ? at : f->holeEnd), SEEK_SET);
        off_t real = __real_lseek64(fd, offset, whence);
        if (whence == SEEK_HOLE && at < f->holeStart && real > static_cast<off_t>(f->holeStart))
            return __real_lseek64(fd, static_cast<off_t>(f->holeStart), SEEK_SET);
        return real;
    }
    return __real_lseek64(fd, offset, whence);
}

extern "C" int __wrap_flock(int fd, int operation)
{
    if (opening != 0 && files[opening].flockError != 0) {
        files[opening].flockFaultMet = true;
        errno = files[opening].flockError;
        return -1;
    }
    return __real_flock(fd, operation);
}
#endif

#ifdef __linux__
namespace {

const ULONGLONG fakeExtent = 64 * 1024;

// The faked map: shared extents of 64 KiB from offset 0 to the file's size,
// at the same physical offsets for every file faked so.
int fakeMap(FileFaults &f, int fd, struct fiemap *map)
{
    struct stat st;
    if (__real_fstat64(fd, &st) != 0)
        return -1;
    const ULONGLONG size = static_cast<ULONGLONG>(st.st_size);
    const bool sync = (map->fm_flags & FIEMAP_FLAG_SYNC) != 0;
    f.synced = f.synced || sync;
    unsigned room = map->fm_extent_count;
    if (f.fiemapPieces != 0 && room > f.fiemapPieces)
        room = f.fiemapPieces;
    unsigned n = 0;
    ULONGLONG first = map->fm_start / fakeExtent * fakeExtent;
    if (f.fiemapOverlap && first >= fakeExtent)
        first -= fakeExtent;
    for (ULONGLONG at = first; at < size && n < room; at += fakeExtent) {
        fiemap_extent &e = map->fm_extents[n++];
        memset(&e, 0, sizeof e);
        e.fe_logical = at;
        e.fe_physical = (1ULL << 30) + at + (sync && f.fiemapChanges ? 4096 : 0);
        e.fe_length = fakeExtent;
        e.fe_flags = FIEMAP_EXTENT_SHARED | (at + fakeExtent >= size && !f.fiemapNoLast ? FIEMAP_EXTENT_LAST : 0) |
                     (at == fakeExtent ? f.fiemapFlag : 0);
        if (at == fakeExtent && f.fiemapUnshared)
            e.fe_flags &= ~FIEMAP_EXTENT_SHARED;
        if (at == 0 && f.fiemapPhysical0)
            e.fe_physical = 0;
    }
    if (n == 0 && f.fiemapAfterLastError != 0) {
        errno = f.fiemapAfterLastError;
        return -1;
    }
    map->fm_mapped_extents = n;
    return 0;
}

} // namespace

extern "C" int __wrap_ioctl(int fd, unsigned long request, void *arg)
{
    FileFaults *f = byHandle(fd);
    if (f != nullptr && request == FS_IOC_FSGETXATTR && f->fsType == XFS_SUPER_MAGIC) {
        struct fsxattr *attr = static_cast<struct fsxattr *>(arg);
        memset(attr, 0, sizeof *attr);
        attr->fsx_xflags = f->realtime ? FS_XFLAG_REALTIME : 0;
        return 0;
    }
    if (f == nullptr || request != FS_IOC_FIEMAP)
        return __real_ioctl(fd, request, arg);
    if (f->fiemapError != 0) {
        errno = f->fiemapError;
        return -1;
    }
    struct fiemap *map = static_cast<struct fiemap *>(arg);
    if (f->fiemapFake)
        return fakeMap(*f, fd, map);
    const __u32 asked = map->fm_extent_count;
    if (f->fiemapPieces != 0 && asked > f->fiemapPieces)
        map->fm_extent_count = f->fiemapPieces;
    f->synced = f->synced || (map->fm_flags & FIEMAP_FLAG_SYNC) != 0;
    int rc = __real_ioctl(fd, request, arg);
    map->fm_extent_count = asked;
    return rc;
}

// The helper's socket, made to hold only a few requests.
extern "C" int __wrap_socketpair(int domain, int type, int protocol, int ends[2])
{
    if (files[1].socketpairError != 0) {
        errno = files[1].socketpairError;
        return -1;
    }
    const int rc = __real_socketpair(domain, type, protocol, ends);
    const int least = 1; // the kernel raises it to its minimum
    if (rc == 0 && files[1].helperStuck)
        (void)setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
    return rc;
}

// The file's number in the read trace, 0 for one fileeq did not open.
int traceIndex(HFILE file)
{
    const FileFaults *f = byHandle(file);
    return f != nullptr ? indexOf(f) : 0;
}

// Reads in flight through their table of calls, each entry swapped for one
// that writes it to the read trace as it is answered
// (tests/traces/README.md), and answers some as the plan says.
InFlightSystem real;

ULONGLONG tracedNow()
{
    const ULONGLONG now = real.now();
    traceLine("now %llu\n", static_cast<unsigned long long>(now));
    return now;
}

bool tracedNoFilter()
{
    const bool none = files[1].plain ? false : real.noFilter();
    traceLine("filter %d\n", none ? 0 : 1);
    return none;
}

bool tracedFileFacts(HFILE file, FileFacts *facts)
{
    const bool told = real.fileFacts(file, facts);
    if (told)
        traceLine("file %d %d %llu %llu %llu\n", traceIndex(file), facts->regular ? 1 : 0,
                  static_cast<unsigned long long>(facts->size), static_cast<unsigned long long>(facts->device),
                  static_cast<unsigned long long>(facts->window));
    else
        traceLine("file %d -\n", traceIndex(file));
    return told;
}

long long tracedPagesCached(HFILE file, ULONGLONG offset, ULONGLONG length)
{
    const long long pages = files[1].cachestatError != 0 ? -1 : real.pagesCached(file, offset, length);
    traceLine("cached %d %llu %llu %lld\n", traceIndex(file), static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(length), pages);
    return pages;
}

long long tracedPagesUpToDate(HFILE file, ULONGLONG offset, ULONGLONG length)
{
    const long long pages = real.pagesUpToDate(file, offset, length);
    traceLine("uptodate %d %llu %llu %lld\n", traceIndex(file), static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(length), pages);
    return pages;
}

long long tracedProcessTasks()
{
    const long long free = files[1].nprocUnlimited ? LLONG_MAX : real.tasksFreeUnderProcessLimit();
    traceLine("tasks process %lld\n", free);
    return free;
}

long long tracedCgroupTasks()
{
    const long long free = real.tasksFreeUnderCgroupLimits();
    traceLine("tasks cgroup %lld\n", free);
    return free;
}

bool tracedStartHelper(const HFILE open[openFileSlots], const ULONGLONG devices[openFileSlots])
{
    const bool started = real.startHelper(open, devices);
    traceLine("start %d %d %d\n", open[0] >= 0 ? 1 : 0, open[1] >= 0 ? 1 : 0, started ? 1 : 0);
    return started;
}

void tracedAsk(int slot, const Ask &ask)
{
    traceLine("ask %d %llu %llu %llu\n", slot + 1, static_cast<unsigned long long>(ask.offset),
              static_cast<unsigned long long>(ask.length), static_cast<unsigned long long>(ask.piece));
    real.ask(slot, ask);
}

void tracedEndHelper()
{
    traceLine("end\n");
    real.endHelper();
}

// Swapped as the program starts: the table is constant-initialized, so
// that it is there to swap whichever starts first.
[[maybe_unused]] const bool swapped = [] {
    configure();
    InFlightSystem *calls = inFlightSystem();
    real = *calls;
    *calls = InFlightSystem{tracedNow,          tracedNoFilter,    tracedFileFacts,   tracedPagesCached,
                            tracedPagesUpToDate, tracedProcessTasks, tracedCgroupTasks, tracedStartHelper,
                            tracedAsk,          tracedEndHelper};
    return true;
}();

// Only the helper receives: stuck, it never does, until it is killed.
extern "C" ssize_t __wrap_recv(int fd, void *buffer, size_t length, int flags)
{
    while (files[1].helperStuck)
        pause();
    return __real_recv(fd, buffer, length, flags);
}

extern "C" ssize_t __wrap_send(int fd, const void *buffer, size_t length, int flags)
{
    const ssize_t n = __real_send(fd, buffer, length, flags);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        files[1].helperFaultMet = true;
    return n;
}

extern "C" int __wrap_fstatfs64(int fd, struct statfs *fs)
{
    FileFaults *f = byHandle(fd);
    if (f != nullptr && f->fstatfsError != 0) {
        errno = f->fstatfsError;
        return -1;
    }
    int rc = __real_fstatfs64(fd, fs);
    if (rc == 0 && f != nullptr && f->fsType != none)
        fs->f_type = static_cast<decltype(fs->f_type)>(f->fsType);
    else if (rc == 0 && f != nullptr && f->fiemapFake)
        fs->f_type = BTRFS_SUPER_MAGIC;
    return rc;
}

extern "C" int __wrap_fstat64(int fd, struct stat *st)
{
    int rc = __real_fstat64(fd, st);
    FileFaults *f = byHandle(fd);
    if (rc == 0 && f != nullptr && f->fiemapTouched && f->synced)
        st->st_mtim.tv_nsec = (st->st_mtim.tv_nsec + 1) % 1000000000;
    if (rc == 0 && f != nullptr && querying && !f->record.empty()) {
        const std::string &field = f->record;
        if (field == "mode")
            st->st_mode ^= S_IWOTH;
        else if (field == "nlink")
            st->st_nlink += 1;
        else if (field == "uid")
            st->st_uid += 1;
        else if (field == "gid")
            st->st_gid += 1;
        else if (field == "size")
            st->st_size += 1;
        else if (field == "mtime")
            st->st_mtim.tv_nsec = (st->st_mtim.tv_nsec + 1) % 1000000000;
        else if (field == "mtime_sec")
            st->st_mtim.tv_sec += 1;
        else if (field == "ctime_sec")
            st->st_ctim.tv_sec += 1;
        else
            st->st_ctim.tv_nsec = (st->st_ctim.tv_nsec + 1) % 1000000000;
    }
    return rc;
}
#endif
