// SPDX-License-Identifier: MIT
// The helpers that are the same on every system.
#include "support.h"

namespace fileeq_test {

// Builds message texts and repeatable file contents: the same size and seed give the same bytes
// from pattern(), and writeSparse() passes writeIslands() at most one byte, the last.
const std::string headline = "At least one of the specified files could not be opened\n";

std::string openFailure(long error, const std::string &name)
{
    return headline + "Error " + std::to_string(error) + " opening " + name + "\n";
}

std::string sizeReport(const std::string &a, std::uint64_t sizeA, const std::string &b,
                       std::uint64_t sizeB)
{
    return "Files are of different size:\n" + a + " is of length " + std::to_string(sizeA) + "\n" +
           b + " is of length " + std::to_string(sizeB) + "\n";
}

void writeSparse(const std::string &path, std::uint64_t size, char lastByte)
{
    Islands last;
    // An empty file has no last byte, and size - 1 would wrap round to a huge offset.
    if (size > 0)
        last.push_back({size - 1, std::string(1, lastByte)});
    writeIslands(path, size, last);
}

std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // Seed 0 starts from x = 1; a zero state would stay zero through all three shifts.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

} // namespace fileeq_test
