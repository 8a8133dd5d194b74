// Network byte order, alignment, and IPv4 address text.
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
//
// An address is a 32-bit IPv4 address in network order: its first byte in
// memory is the address's first byte (127 for 127.0.0.1).  The text
// functions that return a static buffer have one buffer each, which the next
// call overwrites; they are for a single thread.
#ifndef KV_SERIAL_NETBYTE_H
#define KV_SERIAL_NETBYTE_H

#include <cstdint>

#include "core/txbuffer.h"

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

// 1 when text is non-null, length is non-zero, the first `length`
// characters contain exactly three "." and no letter, and the last of them is
// a decimal digit; otherwise 0.  A NUL among the first `length` characters
// gives 0 (nothing past it is read).
int IsNumericAddr(const char* text, std::uint32_t length);

// The dotted decimal text of an address ("192.168.1.2"), stored into result
// with Set, NUL included.  Answers Set's code; E_POINTER for a null result.
std::int32_t NetLongToAscii(std::uint32_t address, IQSABuffer* result);
// The same text, in a 16-byte static buffer.
const char* KVInetNtoa(std::uint32_t address);
// The same text, in another 16-byte static buffer.
const char* NetLongToAsciiStr(std::uint32_t address);
// The address in host order as one unsigned decimal number ("3232235778"), in
// an 11-byte static buffer.
const char* NetLongAddrToDecimalStr(std::uint32_t address);

// Parses a numeric address; answers it in network order, or 0xFFFFFFFF (also
// the value of 255.255.255.255) when the text is not one.
//
// The text is one to four parts separated by ".", followed by the end or a
// white-space character (what follows that is not read).  A part starts with
// a decimal digit: "0x" or "0X" then at least one hexadecimal digit, or "0"
// then octal digits, or decimal.  A part whose value passes 32 bits fails.
// One part is the whole address; with two, three or four the last fills the
// low 24, 16 or 8 bits and may not exceed them, and each leading part is one
// byte (above 255 fails), placed at bits 24, 16 and 8.  These are the rules
// of the C library's inet_aton.
std::uint32_t KVinet_addr(const char* text);

#endif  // KV_SERIAL_NETBYTE_H
