// Byte order and alignment helpers.
#include "serial/netbyte.h"

#include <cstddef>
#include <cstring>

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
