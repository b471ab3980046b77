// SPDX-License-Identifier: MIT
// The file layer's primitives on Windows (filelayer.h). Error numbers are
// GetLastError() values. Names arrive in UTF-8 (the program's manifest
// makes UTF-8 its code page) and are opened through the wide-character
// calls; a name too long for the classic path limit is opened by its full
// \\?\ path.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "filelayer.h"
#include "filesystems.h"

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The error for an input that has no size: a pipe or a character device
// other than NUL. "The file pointer cannot be set on the specified device".
const APIRET noSize = ERROR_SEEK_ON_DEVICE;

HANDLE handleOf(HFILE file)
{
    return LongToHandle(file);
}

APIRET lastError()
{
    DWORD e = GetLastError();
    return e != 0 ? e : ERROR_GEN_FAILURE;
}

bool widen(const char *utf8, std::vector<wchar_t> &wide)
{
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0)
        return false;
    wide.resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide.data(), n) == n;
}

// The full path of `name` as Win32 resolves it (".." and trailing dots and
// blanks dropped, devices such as NUL named \\.\NUL). Empty on failure.
std::vector<wchar_t> fullPath(const std::vector<wchar_t> &name)
{
    std::vector<wchar_t> full(MAX_PATH);
    for (;;) {
        DWORD n = GetFullPathNameW(name.data(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0)
            return {};
        if (n < full.size())
            return full;
        full.resize(n + 1);
    }
}

// What CreateFileW is given: the name itself or, when its full path is past
// the classic limit, that path behind \\?\ (\\?\UNC\ for a share), which
// has no limit.
std::vector<wchar_t> pathToOpen(const std::vector<wchar_t> &name)
{
    std::vector<wchar_t> full = fullPath(name);
    if (full.empty() || std::wcslen(full.data()) < MAX_PATH ||
        std::wcsncmp(full.data(), L"\\\\?\\", 4) == 0 ||
        std::wcsncmp(full.data(), L"\\\\.\\", 4) == 0)
        return name;
    const wchar_t *prefix = L"\\\\?\\";
    const wchar_t *rest = full.data();
    if (std::wcsncmp(rest, L"\\\\", 2) == 0) { // \\server\share
        prefix = L"\\\\?\\UNC\\";
        rest += 2;
    }
    std::vector<wchar_t> path(prefix, prefix + std::wcslen(prefix));
    path.insert(path.end(), rest, rest + std::wcslen(rest) + 1);
    return path;
}

// What a name leads to, told from the name alone, so that a device is
// never opened to find out: opening a serial port raises its lines, and
// opening a volume gives a handle on the whole disk.
enum class NameKind { file, nullDevice, device };

bool sameLetters(const wchar_t *text, std::size_t length, const wchar_t *word)
{
    return std::wcslen(word) == length && _wcsnicmp(text, word, length) == 0;
}

// The device names that Windows reserves in every directory, as it parses
// a component: up to its first dot or colon, without trailing blanks.
NameKind kindOfComponent(const wchar_t *component)
{
    std::size_t length = std::wcscspn(component, L".:");
    while (length > 0 && component[length - 1] == L' ')
        --length;
    if (sameLetters(component, length, L"NUL"))
        return NameKind::nullDevice;
    for (const wchar_t *reserved : {L"CON", L"PRN", L"AUX", L"CONIN$", L"CONOUT$", L"CLOCK$"})
        if (sameLetters(component, length, reserved))
            return NameKind::device;
    if (length == 4 && (_wcsnicmp(component, L"COM", 3) == 0 || _wcsnicmp(component, L"LPT", 3) == 0)) {
        const wchar_t digit = component[3];
        if ((digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3')
            return NameKind::device;
    }
    return NameKind::file;
}

bool isDriveLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// In the device namespace (\\.\, \\?\, \??\) only a path on a drive, on a
// share (UNC\) or on a volume by its GUID names a file; NUL is the null
// device, and anything else is a device (COM1, C:, PhysicalDrive0, a pipe).
// A plain path leads to a device when its last component is a reserved
// name (COM1, nul.txt, c:\dir\con), as Windows has long parsed it.
NameKind kindOfName(const std::vector<wchar_t> &name)
{
    std::wstring path(name.data());
    for (wchar_t &c : path)
        if (c == L'/')
            c = L'\\';
    const bool deviceNamespace = path.compare(0, 4, L"\\\\.\\") == 0 || path.compare(0, 4, L"\\\\?\\") == 0 ||
                                 path.compare(0, 4, L"\\??\\") == 0;
    if (deviceNamespace) {
        const std::wstring rest = path.substr(4);
        if (rest.size() >= 3 && isDriveLetter(rest[0]) && rest[1] == L':' && rest[2] == L'\\')
            return NameKind::file;
        if (_wcsnicmp(rest.c_str(), L"UNC\\", 4) == 0)
            return NameKind::file;
        const std::size_t close = rest.find(L'}');
        if (_wcsnicmp(rest.c_str(), L"Volume{", 7) == 0 && close != std::wstring::npos &&
            rest.size() > close + 1 && rest[close + 1] == L'\\')
            return NameKind::file;
        return rest.find(L'\\') == std::wstring::npos && kindOfComponent(rest.c_str()) == NameKind::nullDevice
                   ? NameKind::nullDevice
                   : NameKind::device;
    }
    std::size_t start = path.find_last_of(L'\\');
    start = start == std::wstring::npos ? 0 : start + 1;
    if (start == 0 && path.size() >= 2 && isDriveLetter(path[0]) && path[1] == L':')
        start = 2; // C:COM1
    const NameKind kind = kindOfComponent(path.c_str() + start);
    if (kind != NameKind::file)
        return kind;
    // Whatever else Windows resolves into the device namespace.
    std::vector<wchar_t> full = fullPath(name);
    if (!full.empty() && std::wcsncmp(full.data(), L"\\\\.\\", 4) == 0)
        return _wcsicmp(full.data(), L"\\\\.\\NUL") == 0 ? NameKind::nullDevice : NameKind::device;
    return NameKind::file;
}

// A file's identity: the volume's 64-bit serial number and the 128-bit file
// id, unique on NTFS and ReFS alike (the 64-bit file index of
// GetFileInformationByHandle is not unique on ReFS, which Dev Drives use).
APIRET fileId(HFILE file, FILE_ID_INFO *identity)
{
    return GetFileInformationByHandleEx(handleOf(file), FileIdInfo, identity, sizeof *identity)
               ? 0
               : lastError();
}

// An all-zero file id, or volume serial number 0, says nothing: wine gives
// serial 0 and the inode number as the id to files on mounts that it does
// not know as drives, and two such mounts number their files alike.
bool knownId(const FILE_ID_INFO &identity)
{
    if (identity.VolumeSerialNumber == 0)
        return false;
    for (BYTE b : identity.FileId.Identifier)
        if (b != 0)
            return true;
    return false;
}

} // namespace

const APIRET systemInvalidArgument = ERROR_INVALID_PARAMETER;

APIRET systemOpen(const char *fileName, bool denyWrite, bool sequential, HFILE *file)
{
    *file = 0;
    std::vector<wchar_t> name;
    if (!widen(fileName, name))
        return ERROR_NO_UNICODE_TRANSLATION;
    // Devices are refused from their name, without being opened. NUL, in
    // every spelling, is an empty file.
    const NameKind kind = kindOfName(name);
    if (kind == NameKind::device)
        return noSize;
    DWORD share = FILE_SHARE_READ;
    if (!denyWrite)
        share |= FILE_SHARE_WRITE;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (sequential)
        flags |= FILE_FLAG_SEQUENTIAL_SCAN;
    // Only ever GENERIC_READ and OPEN_EXISTING: nothing is created or written.
    HANDLE h = CreateFileW(kind == NameKind::nullDevice ? L"\\\\.\\NUL" : pathToOpen(name).data(), GENERIC_READ,
                           share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return lastError();

    // Only files with a size are compared, and the null device as an empty
    // file. Pipes and other devices are refused before anything is read.
    DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK && !(type == FILE_TYPE_CHAR && kind == NameKind::nullDevice)) {
        CloseHandle(h);
        return noSize;
    }
    // What cannot be sized is refused here, not compared as size 0.
    LARGE_INTEGER size;
    if (type == FILE_TYPE_DISK && !GetFileSizeEx(h, &size)) {
        APIRET rc = lastError();
        CloseHandle(h);
        return rc;
    }
    *file = HandleToLong(h);
    return 0;
}

APIRET systemSize(HFILE file, ULONGLONG *size)
{
    if (GetFileType(handleOf(file)) == FILE_TYPE_CHAR) // NUL: empty
        return 0;
    LARGE_INTEGER bytes;
    if (!GetFileSizeEx(handleOf(file), &bytes))
        return lastError();
    *size = static_cast<ULONGLONG>(bytes.QuadPart);
    return 0;
}

// One ReadFile. The end of the file is a read of 0 bytes.
APIRET systemRead(HFILE file, unsigned char *buffer, ULONG length, ULONG *got)
{
    DWORD n = 0;
    *got = 0;
    if (!ReadFile(handleOf(file), buffer, length, &n, nullptr)) {
        DWORD e = GetLastError();
        return e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE ? 0 : lastError();
    }
    *got = n;
    return 0;
}

APIRET systemSeek(HFILE file, ULONGLONG offset)
{
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handleOf(file), to, nullptr, FILE_BEGIN) ? 0 : lastError();
}

// Holes are read: FSCTL_QUERY_ALLOCATED_RANGES cannot be tested here (wine
// answers ERROR_NOT_SUPPORTED).
Region systemRegion(HFILE /*file*/, ULONGLONG offset, ULONGLONG *end)
{
    *end = offset;
    return Region::unknown;
}

// Identity only, on the file systems that keep file ids unique
// (filesystems.h): shared storage (ReFS block cloning) is not asked for.
APIRET systemSameData(HFILE file1, HFILE file2, ULONG *same)
{
    *same = 0;
    FILE_ID_INFO i1, i2;
    APIRET rc = fileId(file1, &i1);
    if (rc == 0)
        rc = fileId(file2, &i2);
    if (rc != 0)
        return rc;
    if (!knownId(i1) || !knownId(i2) || !fileSystemProves(file1, Proof::identity) ||
        !fileSystemProves(file2, Proof::identity))
        return ERROR_NOT_SUPPORTED;
    *same = i1.VolumeSerialNumber == i2.VolumeSerialNumber &&
            std::memcmp(i1.FileId.Identifier, i2.FileId.Identifier, sizeof i1.FileId.Identifier) == 0;
    return 0;
}

APIRET systemClose(HFILE file)
{
    return CloseHandle(handleOf(file)) ? 0 : lastError();
}
