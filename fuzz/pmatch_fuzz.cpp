// pmatch against a direct, recursive reading of its rules.  The input is the
// pattern, a NUL, then the string (up to a second NUL).  The reference tries
// every position after a '*' recursively, remembering what it found for each
// '*' and string position.
#include <cstring>
#include <unordered_map>
#include <vector>

#include "fuzzcheck.h"
#include "platform/unixff.h"

namespace {

class Reference {
public:
    Reference(const char* pattern, const char* string) : p0_(pattern), s0_(string), width_(std::strlen(string) + 1) {}

    bool Match() { return Match(p0_, s0_); }

private:
    static constexpr signed char kUnknown = -1;

    bool Match(const char* p, const char* s) {
        for (;;) {
            if (*p == '\0') return *s == '\0';
            if (*p == '*') return Star(p + 1, s);
            if (*s == '\0') return false;  // every other element takes a character
            const char* next = One(p, static_cast<unsigned char>(*s));
            if (next == nullptr) return false;
            p = next;
            ++s;
        }
    }

    // '*' then the pattern at p: skip to the next occurrence of an ordinary
    // character, then try every position from there to the end.  Remembers,
    // per position, whether the rest matches from it or any later one, so
    // that each position is tried once per '*'.
    bool Star(const char* p, const char* s) {
        if (*p != '?' && *p != '*' && *p != '[') {
            s = std::strchr(s, *p);
            if (s == nullptr) return false;
        }
        // The map's nodes stay put while recursion adds others.
        std::vector<signed char>& fromHere = memo_[static_cast<std::size_t>(p - p0_)];
        if (fromHere.empty()) fromHere.assign(width_, kUnknown);
        const std::size_t from = static_cast<std::size_t>(s - s0_);
        std::size_t t = from;
        bool found = false;
        for (;; ++t) {
            if (fromHere[t] != kUnknown) {
                found = fromHere[t] == 1;
                break;
            }
            if (Match(p, s0_ + t)) {
                found = true;
                break;
            }
            if (s0_[t] == '\0') break;
        }
        for (std::size_t u = from; u <= t; ++u) fromHere[u] = found ? 1 : 0;
        return found;
    }

    // One element that takes the character c: the pattern after it, or null.
    static const char* One(const char* p, unsigned char c) {
        if (*p == '?') return p + 1;
        if (*p == '[') {
            const char* first = p + 1;
            const bool negated = *first == '!';
            if (negated) ++first;
            const char* close = *first != '\0' ? std::strchr(first + 1, ']') : nullptr;
            if (close != nullptr) {
                bool member = false;
                for (const char* m = first; m < close; ++m) {
                    const auto lo = static_cast<unsigned char>(m[0]);
                    if (m[1] == '-' && m + 2 != close) {
                        member = member || (lo <= c && c <= static_cast<unsigned char>(m[2]));
                        m += 2;
                    } else {
                        member = member || lo == c;
                    }
                }
                return member != negated ? close + 1 : nullptr;
            }
        }
        return static_cast<unsigned char>(*p) == c ? p + 1 : nullptr;  // '[' without ']' too
    }

    const char* p0_;
    const char* s0_;
    std::size_t width_;
    // Per '*' reached (keyed by the pattern position after it): for each
    // string position, whether the rest of the pattern matches from there or
    // a later position.
    std::unordered_map<std::size_t, std::vector<signed char>> memo_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto pattern = kvfuzz::TextCopy(data, size);
    const std::size_t taken = std::strlen(pattern.get()) + 1;
    const auto string = taken < size ? kvfuzz::TextCopy(data + taken, size - taken) : kvfuzz::TextCopy(data, 0);
    const int got = pmatch(pattern.get(), string.get());
    FUZZ_CHECK(got == 0 || got == 1);
    Reference reference(pattern.get(), string.get());
    FUZZ_CHECK(got == (reference.Match() ? 1 : 0));
    return 0;
}
