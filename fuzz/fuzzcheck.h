// Shared by the fuzz targets: a check that stops the run as a finding, and
// exactly sized heap copies of the input, so that AddressSanitizer catches a
// read one byte past what a parser was given.
#ifndef KV_FUZZ_FUZZCHECK_H
#define KV_FUZZ_FUZZCHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// A broken expectation is a finding: libFuzzer saves the input that led here.
#define FUZZ_CHECK(cond)                                                           \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

namespace kvfuzz {

// The n bytes in a heap block of exactly n bytes (one byte for n = 0, never
// read).
inline std::unique_ptr<unsigned char[]> ExactCopy(const std::uint8_t* data, std::size_t n) {
    std::unique_ptr<unsigned char[]> p(new unsigned char[n == 0 ? 1 : n]);
    if (n != 0) std::memcpy(p.get(), data, n);
    return p;
}

// The input up to its first NUL, as a NUL-terminated text in a heap block of
// exactly its length + 1.
inline std::unique_ptr<char[]> TextCopy(const std::uint8_t* data, std::size_t n) {
    const void* nul = std::memchr(data, 0, n);
    const std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) : n;
    std::unique_ptr<char[]> p(new char[length + 1]);
    if (length != 0) std::memcpy(p.get(), data, length);
    p[length] = '\0';
    return p;
}

}  // namespace kvfuzz

#endif  // KV_FUZZ_FUZZCHECK_H
