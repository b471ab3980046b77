// SPDX-License-Identifier: MIT
// The file systems believed on Windows, told apart by the name that the
// volume gives: NTFS and ReFS keep file ids unique on a volume. Anything
// else, and a volume that does not answer (wine's view of a mount it does
// not know as a drive), is read.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "filesystems.h"

bool fileSystemProves(HFILE file, Proof proof)
{
    if (proof != Proof::identity)
        return false;
    wchar_t name[MAX_PATH + 1];
    if (!GetVolumeInformationByHandleW(LongToHandle(file), nullptr, 0, nullptr, nullptr, nullptr, name,
                                       MAX_PATH + 1))
        return false;
    return _wcsicmp(name, L"NTFS") == 0 || _wcsicmp(name, L"ReFS") == 0;
}
