// Network byte order and alignment helpers.
//
// Every integer the system stores or serialises is big-endian ("network
// order") whatever the host.  These functions are written byte by byte, not
// with a compile-time guess about the host, so they are right on big- and
// little-endian hosts alike.
//
//   WToNet / DwToNet    the value whose bytes in memory are the big-endian
//                       form of the argument (16 / 32 bits)
//   WToHost / DwToHost  the inverse: the value of a quantity stored big-endian
//   KVStoreBE16/32      write a value as big-endian bytes at p
//   KVLoadBE16/32       read big-endian bytes at p
#ifndef KV_SERIAL_NETBYTE_H
#define KV_SERIAL_NETBYTE_H

#include <cstdint>

inline void KVStoreBE16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline void KVStoreBE32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline std::uint16_t KVLoadBE16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t KVLoadBE32(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

std::uint16_t WToNet(std::uint16_t value);
std::uint16_t WToHost(std::uint16_t value);
std::uint32_t DwToNet(std::uint32_t value);
std::uint32_t DwToHost(std::uint32_t value);

// 1 on a big-endian host, 0 on a little-endian one.
int TestBigEndian();

// Swap the bytes of each of `count` words in place (nothing for a null array
// or a count of 0 or below).
void SwapWordBytes(std::uint16_t* words, int count);
void SwapDWordBytes(std::uint32_t* words, int count);

// n rounded up to a multiple of 4, in 32 bits: 65533 to 65535 give 65536.
std::uint32_t FourByteAlign(std::uint16_t n);

#endif  // KV_SERIAL_NETBYTE_H
