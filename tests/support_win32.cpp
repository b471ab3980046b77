// SPDX-License-Identifier: MIT
// The helpers on Windows: CreateProcessW, wide-character file calls, and a
// directory under GetTempPathW. Names are UTF-8 on the way in and out.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>

#include "support.h"

#include <filesystem>
#include <stdexcept>

namespace fileeq_test {

// Makes fixture files and temporary directories through the wide-character API, and runs a program
// with its output redirected to files. Strings are UTF-8 outside and UTF-16 at each system call,
// with wide() and narrow() converting between them. run() quotes the arguments into one command
// line, builds the environment block, starts the process on inheritable handles, and reads the
// files back once the process has ended. Failures mostly throw through fail(), but readFile()
// gives an empty string for a file it cannot open.
std::wstring wide(const std::string &utf8)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

namespace {

// The first call only measures and the second fills. The length is passed explicitly, so no
// terminator is counted or stored.
std::string narrow(const std::wstring &w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

[[noreturn]] void fail(const std::string &what)
{
    // Holds the thread's last error, so nothing that could change it may run between the failed
    // call and this one.
    throw std::runtime_error(what + ": error " + std::to_string(GetLastError()));
}

// One argument quoted so that the C runtime's argv parser reads it back.
std::wstring quoted(const std::wstring &arg)
{
    // An empty argument still needs its quotes, or it would vanish from the command line and shift
    // those after it.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    for (auto it = arg.begin();; ++it) {
        // Backslashes are special to the parser only in front of a quote, so each run of them is
        // counted before deciding how to write it.
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        // A literal quote takes twice the run plus one: one backslash and a quote become three
        // backslashes and a quote. Before other characters the run is kept as it is.
        if (*it == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

HANDLE openFile(const std::string &path, DWORD access, DWORD disposition, bool inherit = false)
{
    // A handle reaches the child only if it was opened as inheritable, which run() asks for on its
    // three streams. The sharing mode lets a file be read while another handle still has it open
    // for writing.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inherit ? TRUE : FALSE};
    return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void writeAll(HANDLE h, const char *data, std::size_t size)
{
    while (size > 0) {
        DWORD n = 0;
        // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three calls.
        DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        if (!WriteFile(h, data, want, &n, nullptr) || n == 0)
            fail("WriteFile");
        data += n;
        size -= n;
    }
}

// The inherited environment with the options' variables set over it, as a
// block for CreateProcessW.
std::wstring environmentWith(const std::vector<std::pair<std::string, std::string>> &added)
{
    std::wstring block;
    wchar_t *env = GetEnvironmentStringsW();
    // The block is a row of terminated strings closed by an empty one, so each step skips an entry
    // and its terminator.
    for (const wchar_t *e = env; *e != L'\0'; e += std::wcslen(e) + 1) {
        std::wstring entry(e);
        bool replaced = false;
        for (const auto &kv : added) {
            std::wstring name = wide(kv.first) + L"=";
            // Windows ignores case in variable names, so an added PATH replaces an inherited
            // "Path=...". The '=' keeps longer names from matching.
            replaced = replaced || _wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
        }
        if (!replaced)
            block += entry + L'\0';
    }
    FreeEnvironmentStringsW(env);
    for (const auto &kv : added)
        block += wide(kv.first + "=" + kv.second) + L'\0';
    // The extra terminator is the empty string that marks the end of the block.
    block += L'\0';
    return block;
}

// Standard output is a text stream: its lines end in CR LF here. The tests
// compare lines, so each CR LF becomes LF (windows_test.cpp checks the CR).
std::string withoutCarriageReturns(const std::string &text)
{
    std::string lines;
    // Only a CR directly before an LF is dropped: "a\r\nb\r" becomes "a\nb\r".
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lines.push_back(text[i]);
    return lines;
}

} // namespace

TempDir::TempDir(const std::string &under)
{
    // GetTempPathW returns a path that ends in a backslash, so `under` is given one to match.
    std::wstring base = under.empty() ? L"" : wide(under) + L"\\";
    if (base.empty()) {
        wchar_t temp[MAX_PATH + 1];
        DWORD n = GetTempPathW(MAX_PATH + 1, temp);
        // A result above MAX_PATH is the size it would have needed, and the buffer then holds no
        // path.
        if (n == 0 || n > MAX_PATH)
            fail("GetTempPathW");
        base = temp;
    }
    // The process id keeps concurrent test programs apart, and the counter keeps directories
    // within one apart. A name left over from an earlier process just moves on to the next number.
    static unsigned counter = 0;
    for (;;) {
        std::wstring name = base + L"fileeq-test-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(++counter);
        if (CreateDirectoryW(name.c_str(), nullptr)) {
            path_ = narrow(name);
            for (char &c : path_)
                if (c == '\\')
                    c = '/';
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            fail("CreateDirectoryW");
    }
}

TempDir::~TempDir()
{
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(wide(path_)), ignored);
}

void writeFile(const std::string &path, const std::string &bytes)
{
    HANDLE h = openFile(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (h == INVALID_HANDLE_VALUE)
        fail("create " + path);
    writeAll(h, bytes.data(), bytes.size());
    CloseHandle(h);
}

void writeIslands(const std::string &path, std::uint64_t size, const Islands &islands)
{
    HANDLE h = openFile(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (h == INVALID_HANDLE_VALUE)
        fail("create " + path);
    DWORD ignored = 0;
    // The file is marked sparse before it is extended. If the file system refuses, the content is
    // the same but takes its full space.
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr); // where supported
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts or extends at the file pointer, so the seek to `size` sets the length.
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
        fail("extend " + path);
    for (const auto &[offset, bytes] : islands) {
        at.QuadPart = static_cast<LONGLONG>(offset);
        if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN))
            fail("seek " + path);
        writeAll(h, bytes.data(), bytes.size());
    }
    CloseHandle(h);
}

void evictFromCache(const std::string &) {}

void linkFile(const std::string &existing, const std::string &path)
{
    // CreateHardLinkW takes the new name first, the reverse of this function's order.
    if (!CreateHardLinkW(wide(path).c_str(), wide(existing).c_str(), nullptr))
        fail("link " + path);
}

std::string readFile(const std::string &path)
{
    std::string bytes;
    HANDLE h = openFile(path, GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE)
        return bytes;
    char buf[65536];
    DWORD n = 0;
    // A successful read of 0 bytes is the end of the file; a failed one also stops, keeping what
    // came before.
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
        bytes.append(buf, n);
    CloseHandle(h);
    return bytes;
}

RunResult run(const std::string &program, const std::vector<std::string> &args, const RunOptions &options)
{
    TempDir capture;
    // With stdoutPath set, that file is also the one read back into result.out.
    const std::string outPath = options.stdoutPath.empty() ? capture / "stdout" : options.stdoutPath;
    const std::string errPath = capture / "stderr";

    // The program comes first because the child's parser takes the first item as argv[0].
    std::wstring commandLine = quoted(wide(program));
    for (const auto &a : args)
        commandLine += L" " + quoted(wide(a));
    std::wstring environment = environmentWith(options.env);

    HANDLE in = openFile("NUL", GENERIC_READ, OPEN_EXISTING, true);
    HANDLE out = openFile(outPath, GENERIC_WRITE, CREATE_ALWAYS, true);
    HANDLE err = openFile(errPath, GENERIC_WRITE, CREATE_ALWAYS, true);
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE)
        fail("redirect");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::wstring cwd = wide(options.cwd);
    // Under wine, a process start now and then fails with
    // ERROR_INTERNAL_ERROR (seen once in a full run); that failure is the
    // emulator's, before the program runs, and the start is tried again.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        // CreateProcessW may write into the command line, hence the mutable buffer. The flag is
        // needed because the environment block is in wide characters.
        started = CreateProcessW(wide(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, environment.data(),
                                 options.cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR)
            break;
    }
    // The child has its own copies by now; these are closed whether or not it started.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        fail("CreateProcessW " + program);
    if (options.whileRunning)
        options.whileRunning();

    RunResult result;
    // The time starts when whileRunning returns, so the callback's own duration is not counted.
    if (WaitForSingleObject(pi.hProcess, options.watchdogSeconds * 1000u) == WAIT_TIMEOUT) {
        TerminateProcess(pi.hProcess, 142);
        // Termination is only requested by the call above, so the wait makes sure the exit code is
        // final. A process that ended by itself just before keeps its own code.
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    // Codes above the range of int turn negative: 3221225477, an access violation, becomes
    // -1073741819.
    result.status = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    result.out = withoutCarriageReturns(readFile(outPath));
    result.err = withoutCarriageReturns(readFile(errPath));
    return result;
}

} // namespace fileeq_test
