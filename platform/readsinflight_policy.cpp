// SPDX-License-Identifier: MIT
// When reads are kept in flight (readsinflight_policy.h).
#include "readsinflight_policy.h"

void noteRead(StorageWaits &storage, FileWaits &file, ULONGLONG held)
{
    if (file.reads == 0 && held >= firstBlockWait && ++storage.slowFirstBlocks >= 2)
        storage.seen = true;
    if (file.reads <= 1 && held >= firstRefillWait)
        storage.seen = true;
    if (file.reads >= 3) {
        file.longWaits = (file.longWaits << 1) | std::bitset<16>(held >= longWait ? 1 : 0);
        if (static_cast<int>(file.longWaits.count()) >= longWaitsToStart)
            storage.seen = true;
    }
    ++file.reads;
}
