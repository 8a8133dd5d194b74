// KV_ASSERT: internal consistency check that is kept in every build.
//
// A violated assertion is a programming error, not a run-time condition: it
// prints the source name (the file name without directory and extension), the
// line and the condition on standard error and stops the process with abort().
#ifndef KV_PLATFORM_KVASSERT_H
#define KV_PLATFORM_KVASSERT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

[[noreturn]] inline void KVAssertFailed(const char* file, int line, const char* condition) {
    const char* base = std::strrchr(file, '/');
    base = base != nullptr ? base + 1 : file;
    const char* dot = std::strchr(base, '.');
    int len = dot != nullptr ? static_cast<int>(dot - base) : static_cast<int>(std::strlen(base));
    std::fprintf(stderr, "Assertion failed: %.*s, line %d: %s\n", len, base, line, condition);
    std::fflush(stderr);
    std::abort();
}

#define KV_ASSERT(cond) ((cond) ? static_cast<void>(0) : KVAssertFailed(__FILE__, __LINE__, #cond))

#endif  // KV_PLATFORM_KVASSERT_H
