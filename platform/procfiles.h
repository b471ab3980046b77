// SPDX-License-Identifier: MIT
// What fileeq reads in the small files of /proc and sysfs, as pure
// functions of their text: the file is read whole (readsinflight_linux.cpp)
// and an answer that cannot be found counts as unknown (-1), never as a
// number.
#ifndef FILEEQ_PROCFILES_H
#define FILEEQ_PROCFILES_H

#include <cstdlib>
#include <cstring>

// The value of the field `key` (as "Threads:") of a /proc status file, or
// -1 where no line starts with it or its value is not a number.
inline long long statusField(const char *text, const char *key)
{
    const std::size_t length = std::strlen(key);
    for (const char *line = text; line != nullptr && *line != '\0';) {
        if (std::strncmp(line, key, length) == 0) {
            char *end = nullptr;
            const long long value = std::strtoll(line + length, &end, 10);
            return end != line + length && value >= 0 ? value : -1;
        }
        line = std::strchr(line, '\n');
        line = line != nullptr ? line + 1 : nullptr;
    }
    return -1;
}

// Every task of the system, from /proc/loadavg ("0.00 0.01 0.05 1/123
// 4567": the fourth field's second number), or -1.
inline long long loadavgTasks(const char *text)
{
    const char *slash = std::strchr(text, '/');
    if (slash == nullptr)
        return -1;
    char *end = nullptr;
    const long long tasks = std::strtoll(slash + 1, &end, 10);
    return end != slash + 1 && tasks >= 0 ? tasks : -1;
}

// A cgroup's pids.max: a number, or "max" for none (*unlimited), or -1.
inline long long pidsMax(const char *text, bool *unlimited)
{
    *unlimited = std::strncmp(text, "max", 3) == 0 && (text[3] == '\n' || text[3] == '\0');
    if (*unlimited)
        return 0;
    char *end = nullptr;
    const long long most = std::strtoll(text, &end, 10);
    return end != text && (*end == '\n' || *end == '\0') && most >= 0 ? most : -1;
}

// Whether the space-separated list `text` (a cgroup.controllers) holds
// `word`.
inline bool listHolds(const char *text, const char *word)
{
    const std::size_t length = std::strlen(word);
    for (const char *at = text; (at = std::strstr(at, word)) != nullptr; at += length) {
        const bool starts = at == text || at[-1] == ' ';
        const char after = at[length];
        if (starts && (after == ' ' || after == '\n' || after == '\0'))
            return true;
    }
    return false;
}

// Where /proc/self/cgroup puts fileeq for the pids limits: the path in the
// v1 pids hierarchy ("N:pids:/path", *v1) where there is one, otherwise in
// the v2 one ("0::/path"); false where neither is named, and no pids limit
// applies. The path is copied into `path` (size bytes); false also where
// it does not fit.
inline bool pidsCgroup(const char *text, char *path, std::size_t size, bool *v1, bool *found)
{
    *found = false;
    *v1 = false;
    for (const char *line = text; line != nullptr && *line != '\0';) {
        const char *next = std::strchr(line, '\n');
        const std::size_t length = next != nullptr ? static_cast<std::size_t>(next - line) : std::strlen(line);
        const char *pids = std::strstr(line, ":pids:");
        const bool isV1 = pids != nullptr && pids < line + length;
        const bool isV2 = std::strncmp(line, "0::", 3) == 0;
        if (isV1 || (isV2 && !*v1)) {
            const char *from = isV1 ? pids + 6 : line + 3;
            const std::size_t n = static_cast<std::size_t>(line + length - from);
            if (n + 1 > size)
                return false;
            std::memcpy(path, from, n);
            path[n] = '\0';
            *found = true;
            *v1 = isV1;
        }
        line = next != nullptr ? next + 1 : nullptr;
    }
    return true;
}

#endif
