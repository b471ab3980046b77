// SPDX-License-Identifier: MIT
// The file systems believed on Windows: a file id names one file only on a
// local NTFS or ReFS volume of Windows itself.
//   - The volume's file system is named NTFS or ReFS, exactly (any case).
//   - The volume is a local disk: a network redirector (SMB, WebDAV, the
//     NFS client) passes on the server's ids and volume facts, and one
//     share can span several server volumes. The volume's device says so
//     (FILE_REMOTE_DEVICE, or a device type other than a disk), and so does
//     a file that answers for its remote protocol.
//   - No compatibility layer maps drives onto host directories: under wine,
//     a volume calls itself NTFS whatever lies beneath, its serial number is
//     made up or read from a file, file ids are the host's inode numbers,
//     and one drive can span many host file systems. Under wine every pair
//     is read.
// Anything that does not answer is read.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "filesystems.h"

namespace {

// A compatibility layer that runs Windows programs on another system
// exports its version from ntdll.
bool underCompatibilityLayer()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool namedNtfsOrRefs(HANDLE h)
{
    wchar_t name[MAX_PATH + 1];
    if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1))
        return false;
    return _wcsicmp(name, L"NTFS") == 0 || _wcsicmp(name, L"ReFS") == 0;
}

// The volume's device, as NtQueryVolumeInformationFile reports it for
// FileFsDeviceInformation.
struct DeviceInformation {
    ULONG deviceType;
    ULONG characteristics;
};
struct IoStatus {
    union {
        LONG status;
        void *pointer;
    };
    ULONG_PTR information;
};
typedef LONG(NTAPI *QueryVolumeCall)(HANDLE, IoStatus *, void *, ULONG, int);
const int fileFsDeviceInformation = 4;
const ULONG fileDeviceDisk = 0x07;
const ULONG fileRemoteDevice = 0x10;

bool onLocalDisk(HANDLE h)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr)
        return false;
    // Through a generic function pointer type, as GetProcAddress's result
    // must be converted.
    QueryVolumeCall query = reinterpret_cast<QueryVolumeCall>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtQueryVolumeInformationFile")));
    DeviceInformation device = {};
    IoStatus io = {};
    if (query == nullptr || query(h, &io, &device, sizeof device, fileFsDeviceInformation) < 0)
        return false;
    return device.deviceType == fileDeviceDisk && (device.characteristics & fileRemoteDevice) == 0;
}

// Only a file on a remote volume answers for its remote protocol.
bool answersForRemoteProtocol(HANDLE h)
{
    FILE_REMOTE_PROTOCOL_INFO protocol = {};
    protocol.StructureVersion = 2;
    protocol.StructureSize = sizeof protocol;
    return GetFileInformationByHandleEx(h, FileRemoteProtocolInfo, &protocol, sizeof protocol) != 0;
}

} // namespace

bool fileSystemProves(HFILE file, Proof proof)
{
    if (proof != Proof::identity || underCompatibilityLayer())
        return false;
    const HANDLE h = LongToHandle(file);
    return namedNtfsOrRefs(h) && onLocalDisk(h) && !answersForRemoteProtocol(h);
}
