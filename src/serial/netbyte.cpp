// Byte order, alignment and IPv4 address text.
#include "serial/netbyte.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/txstring.h"

namespace {

// The value whose memory holds `value` most significant byte first.
template <class T>
T ToNetwork(T value) {
    unsigned char b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i)
        b[i] = static_cast<unsigned char>(value >> (8 * (sizeof(T) - 1 - i)));
    T result;
    std::memcpy(&result, b, sizeof result);
    return result;
}

// The value of a quantity whose memory holds it most significant byte first.
template <class T>
T FromNetwork(T value) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &value, sizeof b);
    T result = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) result = static_cast<T>((result << 8) | b[i]);
    return result;
}

}  // namespace

std::uint16_t WToNet(std::uint16_t value) { return ToNetwork(value); }
std::uint16_t WToHost(std::uint16_t value) { return FromNetwork(value); }
std::uint32_t DwToNet(std::uint32_t value) { return ToNetwork(value); }
std::uint32_t DwToHost(std::uint32_t value) { return FromNetwork(value); }

int TestBigEndian() {
    const std::uint32_t probe = 255;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 255 ? 0 : 1;
}

void SwapWordBytes(std::uint16_t* words, int count) {
    if (words == nullptr) return;
    for (int i = 0; i < count; ++i)
        words[i] = static_cast<std::uint16_t>((words[i] >> 8) | (words[i] << 8));
}

void SwapDWordBytes(std::uint32_t* words, int count) {
    if (words == nullptr) return;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t w = words[i];
        words[i] = (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
    }
}

std::uint32_t FourByteAlign(std::uint16_t n) {
    return (static_cast<std::uint32_t>(n) + 3u) & ~3u;
}

// ---------------------------------------------------------------------------
// Address text

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value of a hexadecimal digit, or -1.
int HexDigit(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four bytes of an address, first byte first, formatted with `first` for
// the first and `next` for the others.
template <class T>
void FormatDotted(char (&out)[16], std::uint32_t address, const char* first, const char* next) {
    unsigned char b[4];
    std::memcpy(b, &address, 4);
    int n = 0;
    for (int i = 0; i < 4; ++i)
        n += std::snprintf(out + n, sizeof out - static_cast<std::size_t>(n), i == 0 ? first : next,
                           static_cast<T>(b[i]));
}

// Reads one part at p; advances p past it.  False when it does not start with
// a decimal digit, "0x" has no digit after it, or the value passes 32 bits.
bool ReadPart(const char*& p, std::uint32_t& part) {
    if (!IsDigit(*p)) return false;
    unsigned base = 10;
    if (*p == '0') {
        base = 8;
        ++p;
        if (*p == 'x' || *p == 'X') {
            base = 16;
            ++p;
            if (HexDigit(*p) < 0) return false;
        }
    }
    std::uint64_t value = 0;
    for (;; ++p) {
        int d = base == 16 ? HexDigit(*p) : IsDigit(*p) ? *p - '0' : -1;
        if (d >= static_cast<int>(base)) d = -1;  // "08" is not an octal number
        if (d < 0) break;
        value = value * base + static_cast<unsigned>(d);
        if (value > 0xFFFFFFFFu) return false;
    }
    part = static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace

int IsNumericAddr(const char* text, std::uint32_t length) {
    if (text == nullptr || length == 0) return 0;
    int dots = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        if (text[i] == '\0' || IsLetter(text[i])) return 0;
        if (text[i] == '.') ++dots;
    }
    return dots == 3 && IsDigit(text[length - 1]) ? 1 : 0;
}

std::int32_t NetLongToAscii(std::uint32_t address, IQSABuffer* result) {
    if (result == nullptr) return E_POINTER;
    char text[16];
    FormatDotted<unsigned long>(text, address, "%lu", ".%lu");
    return result->Set(reinterpret_cast<const unsigned char*>(text),
                       static_cast<std::uint32_t>(std::strlen(text) + 1));
}

const char* KVInetNtoa(std::uint32_t address) {
    static char text[16];
    FormatDotted<unsigned long>(text, address, "%lu", ".%lu");
    return text;
}

const char* NetLongToAsciiStr(std::uint32_t address) {
    static char text[16];
    FormatDotted<unsigned>(text, address, "%u", ".%u");
    return text;
}

const char* NetLongAddrToDecimalStr(std::uint32_t address) {
    static char text[11];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(DwToHost(address)));
    return text;
}

std::uint32_t KVinet_addr(const char* text) {
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    if (text == nullptr) return kNone;
    std::uint32_t parts[4];
    int count = 0;
    const char* p = text;
    for (;;) {
        if (count == 4 || !ReadPart(p, parts[count])) return kNone;
        ++count;
        if (*p != '.') break;
        ++p;
    }
    if (*p != '\0' && !safe_isspace(*p)) return kNone;

    // The last part fills the bits below the leading ones; each leading part
    // is one byte.  A part that does not fit its room is refused rather than
    // spilled into its neighbour ("1.256.1.1" is no address, not 1.0.1.1).
    static const std::uint32_t kLastLimit[4] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    const std::uint32_t last = parts[count - 1];
    if (last > kLastLimit[count - 1]) return kNone;
    for (int i = 0; i < count - 1; ++i)
        if (parts[i] > 0xFFu) return kNone;
    std::uint32_t value = last;
    for (int i = 0; i < count - 1; ++i) value |= parts[i] << (24 - 8 * i);
    return DwToNet(value);
}
