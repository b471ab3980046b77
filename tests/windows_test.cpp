// SPDX-License-Identifier: MIT
// What holds on Windows only: its error numbers, deny-write sharing that is
// enforced both ways, UTF-8 and long names, the null device, pipes refused,
// and CR LF line ends.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "support.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace fileeq_test;

namespace {

// Its error numbers and its rules for names are rows of the command-line
// table (cli_test.cpp); these cases need more than a table row.

TEST(WindowsDevices, NulAgainstEmptyFileIsIdentical)
{
    TempDir dir;
    writeFile(dir / "empty", "");
    RunResult r = run(FILEEQ_BINARY, {"NUL", dir / "empty"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

// A named pipe has no size: it is refused at the open, not read.
TEST(WindowsDevices, NamedPipeIsRefused)
{
    const std::string name = "\\\\.\\pipe\\fileeq-test-" + std::to_string(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    TempDir dir;
    writeFile(dir / "a", "abc");
    RunResult r = run(FILEEQ_BINARY, {name, dir / "a"});
    CloseHandle(pipe);
    EXPECT_EQ(r.out, openFailure(ERROR_SEEK_ON_DEVICE, name));
    EXPECT_EQ(r.status, 2);
}

// Every spelling of a device is refused from the name, without an open
// (the test build logs each name that CreateFileW is asked to open); NUL,
// in every spelling, is the null device: an empty file; a path on a share
// in the device namespace is a file, whose open is attempted. Each name is
// tried as wine resolves names, and with full paths left as they come
// (wine maps COM1.txt to the device itself), so that fileeq's own rules
// alone decide.
TEST(WindowsDevices, SpellingsAreRefusedWithoutAnOpen)
{
    enum Kind { device, nul, file };
    struct Spelling {
        std::string name;
        Kind kind;
    };
    const std::vector<Spelling> spellings = {
        {"CON", device}, {"con", device}, {"\\\\?\\CON", device}, {"\\\\.\\CON", device},
        {"CON .txt", device}, {"COM1", device}, {"com1:", device}, {"COM1.txt", device},
        {"\\\\?\\COM1", device}, {"\\\\.\\COM1", device}, {"//?/COM1", device}, {"\\??\\COM1", device},
        {"sub\\COM9.log", device}, {"C:COM1", device}, {"COM0", device}, {"LPT1", device},
        {"LPT0", device}, {"\\\\?\\LPT3", device}, {"AUX", device}, {"PRN.txt", device},
        {"CONIN$", device}, {"\\\\.\\CONOUT$", device}, {"COM\xC2\xB9", device}, {"\\\\?\\C:", device},
        {"\\\\.\\C:", device}, {"\\??\\C:", device}, {"\\\\.\\PhysicalDrive0", device},
        {"\\??\\PhysicalDrive0", device}, {"\\\\?\\GLOBALROOT\\Device\\Null", device},
        {"\\\\.\\pipe\\none", device},
        {"NUL", nul}, {"nul", nul}, {"NUL.txt", nul}, {"NUL:", nul}, {"\\\\.\\NUL", nul},
        {"\\\\?\\NUL", nul}, {"\\\\?\\nul", nul}, {"sub\\nul.dat", nul},
        {"\\\\?\\UNC\\server\\share\\f", file},
    };
    TempDir dir;
    writeFile(dir / "a", "x");
    for (const char *plan : {"", "1:fullpath:unchanged"}) {
        for (const Spelling &s : spellings) {
            SCOPED_TRACE(s.name + " " + plan);
            ::DeleteFileW(wide(dir / "opens").c_str());
            RunOptions options;
            options.cwd = dir.path();
            options.env = {{"FILEEQ_OPEN_LOG", dir / "opens"}, {"FILEEQ_FAULTS", plan}};
            RunResult r = run(FILEEQ_FAULTY_BINARY, {s.name, "a"}, options);
            if (s.kind == nul) {
                EXPECT_EQ(r.out, sizeReport(s.name, 0, "a", 1));
                EXPECT_EQ(r.status, 4);
                EXPECT_EQ(readFile(dir / "opens"), "\\\\.\\NUL\na\n");
            } else if (s.kind == device) {
                EXPECT_EQ(r.out, openFailure(ERROR_SEEK_ON_DEVICE, s.name));
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(readFile(dir / "opens"), "a\n");
            } else {
                // There is no such share: the open fails with the
                // system's error, not with a device's.
                EXPECT_EQ(r.out.compare(0, headline.size(), headline), 0) << r.out;
                EXPECT_EQ(r.out.find("Error 132 "), std::string::npos) << r.out;
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(readFile(dir / "opens"), s.name + "\na\n");
            }
        }
    }
}

TEST(WindowsNames, Utf8NamesArePrintedByteForByte)
{
    TempDir dir;
    const std::string accents = "caf\xC3\xA9 \xC3\xA0 la cr\xC3\xA8me";   // café à la crème
    const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"; // 日本語.txt
    writeFile(dir / accents, "1");
    writeFile(dir / cjk, "22");
    RunOptions options;
    options.cwd = dir.path();
    RunResult r = run(FILEEQ_BINARY, {accents, cjk}, options);
    EXPECT_EQ(r.out, sizeReport(accents, 1, cjk, 2));
    EXPECT_EQ(r.status, 4);

    writeFile(dir / cjk, "1");
    r = run(FILEEQ_BINARY, {accents, cjk}, options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

TEST(WindowsNames, PathLongerThan260Characters)
{
    TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < 300)
        deep += "/" + std::string(60, 'd');
    // Made through \\?\, which has no length limit.
    std::wstring wdeep = L"\\\\?\\" + wide(deep);
    for (wchar_t &c : wdeep)
        if (c == L'/')
            c = L'\\';
    std::filesystem::create_directories(wdeep);
    writeFile(dir / "a", pattern(50000));
    const std::string longName = deep + "/a";
    writeFile(std::filesystem::path(wdeep).u8string() + "\\a", pattern(50000));
    ASSERT_GT(longName.size(), 260u);

    RunResult r = run(FILEEQ_BINARY, {longName, dir / "a"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

// Another process has the file open for writing: the open fails with a
// sharing violation and nothing is compared.
TEST(WindowsSharing, FileOpenForWritingElsewhereCannotBeOpened)
{
    TempDir dir;
    writeFile(dir / "held", pattern(100));
    writeFile(dir / "other", pattern(100));
    HANDLE writer = CreateFileW(wide(dir / "held").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    RunOptions options;
    options.cwd = dir.path();
    RunResult r = run(FILEEQ_BINARY, {"held", "other"}, options);
    CloseHandle(writer);
    EXPECT_EQ(r.out, openFailure(ERROR_SHARING_VIOLATION, "held"));
    EXPECT_EQ(r.status, 2);

    // A reader elsewhere does not stand in the way.
    HANDLE reader = CreateFileW(wide(dir / "held").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    r = run(FILEEQ_BINARY, {"held", "other"}, options);
    CloseHandle(reader);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

// While fileeq compares a file, nobody can open it for writing. The test
// build holds the program inside its second read until the test has tried.
TEST(WindowsSharing, FileBeingComparedCannotBeOpenedForWriting)
{
    TempDir dir;
    writeFile(dir / "a", pattern(3 * block));
    writeFile(dir / "b", pattern(3 * block));
    const std::string id = std::to_string(GetCurrentProcessId());
    const std::string pausedName = "fileeq-test-paused-" + id, resumeName = "fileeq-test-resume-" + id;
    HANDLE paused = CreateEventA(nullptr, TRUE, FALSE, pausedName.c_str());
    HANDLE resume = CreateEventA(nullptr, TRUE, FALSE, resumeName.c_str());
    ASSERT_NE(paused, nullptr);
    ASSERT_NE(resume, nullptr);

    DWORD waited = WAIT_FAILED, openError = 0;
    RunOptions options;
    options.cwd = dir.path();
    options.env = {{"FILEEQ_FAULTS", "1:pause 2"}, {"FILEEQ_PAUSED", pausedName}, {"FILEEQ_RESUME", resumeName}};
    options.whileRunning = [&] {
        // A watchdog, not a timing: the program signals as soon as it is held.
        waited = WaitForSingleObject(paused, 60000);
        HANDLE h = CreateFileW(wide(dir / "a").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        openError = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        SetEvent(resume);
    };
    RunResult r = run(FILEEQ_FAULTY_BINARY, {"a", "b"}, options);
    CloseHandle(paused);
    CloseHandle(resume);
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(openError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);

    // Once fileeq is done, the file opens for writing again.
    HANDLE after = CreateFileW(wide(dir / "a").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(after, INVALID_HANDLE_VALUE);
    CloseHandle(after);
}

// Why the mounts of tests/wine-mounts are not there for this run, or "".
std::string wineMountsUnavailable()
{
    const std::string dir = WINE_MOUNTS;
    if (dir.empty())
        return "no mounts made for this run (only under wine)";
    if (std::filesystem::exists(std::filesystem::path(wide(dir + "/skip"))))
        return readFile(dir + "/skip");
    return "";
}

// Files on two mounts that wine does not know as drives (two tmpfs, made by
// tests/wine-mounts before the tests) get volume serial number 0 and their
// inode number as the file id; the two files have one inode number, and
// different bytes.
TEST(WindowsNames, FilesOnTwoUnknownMountsAreTwoFiles)
{
    const std::string unavailable = wineMountsUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    const std::string dir = WINE_MOUNTS;
    RunResult r = run(FILEEQ_BINARY, {dir + "/t1/f", dir + "/t2/f"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 6);
}

// Drives whose volumes wine reports as NTFS, with the host's inode numbers
// as file ids (tests/wine-mounts): a bindfs or fuse-overlayfs drive over
// the two tmpfs, and two tmpfs drives with one serial number. The two
// files have one inode number and different bytes: read, they differ.
TEST(WindowsNames, DrivesOverHostFileSystemsAreRead)
{
    const std::string unavailable = wineMountsUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    const std::string dir = WINE_MOUNTS;
    const std::string missing =
        std::filesystem::exists(std::filesystem::path(wide(dir + "/missing"))) ? readFile(dir + "/missing") : "";
    struct Pair {
        const char *drive, *a, *b;
    };
    for (const Pair &p : {Pair{"J:", "J:\\t1\\f", "J:\\t2\\f"}, Pair{"K:", "K:\\t1\\f", "K:\\t2\\f"},
                          Pair{"Q:", "Q:\\f", "R:\\f"}}) {
        SCOPED_TRACE(p.drive);
        if (missing.find(p.drive) != std::string::npos)
            continue;
        RunResult r = run(FILEEQ_BINARY, {p.a, p.b});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 6);
    }
    EXPECT_EQ(missing, "");
}

// A drive that wine's registry types as a network drive, and a hard link
// on it: read (the test build logs each DosRead), and identical.
TEST(WindowsNames, HardLinkOnNetworkDriveIsReadAndIdentical)
{
    const std::string unavailable = wineMountsUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    ASSERT_EQ(GetDriveTypeW(L"S:\\"), static_cast<UINT>(DRIVE_REMOTE));
    TempDir log;
    RunOptions options;
    options.env = {{"FILEEQ_FAULT_LOG", log / "reads"}};
    RunResult r = run(FILEEQ_FAULTY_BINARY, {"S:\\f", "S:\\g"}, options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(readFile(log / "reads"), "");
}

// Two different files whose ids both read as zeros are not one file.
TEST(WindowsNames, ZeroFileIdsSayNothing)
{
    TempDir dir;
    writeFile(dir / "a", pattern(70000, 1));
    writeFile(dir / "b", pattern(70000, 2));
    RunOptions options;
    options.cwd = dir.path();
    options.env = {{"FILEEQ_FAULTS", "1:fileid:zero;2:fileid:zero"}};
    RunResult r = run(FILEEQ_FAULTY_BINARY, {"a", "b"}, options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 6);
}

// Standard output is a text stream: each line ends in CR LF.
TEST(WindowsOutput, LinesEndInCrLf)
{
    TempDir dir;
    writeFile(dir / "a", "1");
    writeFile(dir / "b", "22");
    RunOptions options;
    options.cwd = dir.path();
    options.stdoutPath = dir / "out";
    RunResult r = run(FILEEQ_BINARY, {"a", "b"}, options);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(readFile(dir / "out"), "Files are of different size:\r\na is of length 1\r\nb is of length 2\r\n");
}

} // namespace
