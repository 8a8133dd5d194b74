// Byte order and alignment helpers.
#include "serial/netbyte.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/txbuffer.h"

namespace {

template <class T>
std::vector<unsigned char> MemoryOf(T value) {
    // Copies the value's bytes as they sit in memory, so each expectation is stated in memory
    // order whatever the host's byte order.
    std::vector<unsigned char> b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

TEST(NetByte, NetworkOrderIsBigEndianInMemory) {
    // The network-order forms place the most significant byte at the lowest address.
    EXPECT_EQ((std::vector<unsigned char>{0x01, 0x02, 0x03, 0x04}), MemoryOf(DwToNet(0x01020304u)));
    EXPECT_EQ((std::vector<unsigned char>{0xBE, 0xEF}), MemoryOf(WToNet(0xBEEF)));

    std::uint32_t stored;
    const unsigned char be32[] = {0xC0, 0xA8, 0x01, 0x02};
    std::memcpy(&stored, be32, 4);
    // The reverse direction starts from bytes stored big-endian and reads them as the host value.
    EXPECT_EQ(0xC0A80102u, DwToHost(stored));
    std::uint16_t stored16;
    std::memcpy(&stored16, be32, 2);
    EXPECT_EQ(0xC0A8u, WToHost(stored16));

    for (std::uint32_t v : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u}) {
        EXPECT_EQ(v, DwToHost(DwToNet(v)));
        // Only the low 16 bits survive the 16-bit round trip.
        EXPECT_EQ(v & 0xFFFFu, WToHost(WToNet(static_cast<std::uint16_t>(v))));
    }

    const std::uint32_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    // On a little-endian host the first byte of the value 1 is 1, so TestBigEndian must return 1
    // only when that byte is 0.
    EXPECT_EQ(first == 0 ? 1 : 0, TestBigEndian());
}

TEST(NetByte, LoadAndStore) {
    unsigned char b[4];
    // Stores and loads work on plain byte arrays, most significant byte first.
    KVStoreBE32(b, 0x01020304u);
    EXPECT_EQ(0, std::memcmp(b, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(0x01020304u, KVLoadBE32(b));
    KVStoreBE16(b, 0xFFFE);
    EXPECT_EQ(0xFFFE, KVLoadBE16(b));
}

TEST(NetByte, SwapInPlace) {
    std::uint16_t w[] = {0x0102, 0xA0B0, 0x7777};
    // Only the first count elements are swapped; w[2] is left untouched.
    SwapWordBytes(w, 2);
    EXPECT_EQ(0x0201, w[0]);
    EXPECT_EQ(0xB0A0, w[1]);
    EXPECT_EQ(0x7777, w[2]);
    std::uint32_t d[] = {0x01020304u, 0xAABBCCDDu};
    SwapDWordBytes(d, 2);
    EXPECT_EQ(0x04030201u, d[0]);
    EXPECT_EQ(0xDDCCBBAAu, d[1]);
    // A null pointer and a negative count both leave memory unchanged.
    SwapWordBytes(nullptr, 3);
    SwapDWordBytes(d, -1);
    EXPECT_EQ(0x04030201u, d[0]);
}

TEST(NetByte, FourByteAlign) {
    struct Case {
        std::uint16_t n;
        std::uint32_t aligned;
    };
    // Rounds up to the next multiple of 4. The result is 32-bit, so 65533 and 65535 reach 65536
    // rather than wrapping to 0.
    for (const Case& c : {Case{0, 0}, Case{1, 4}, Case{4, 4}, Case{5, 8}, Case{65532, 65532},
                          Case{65533, 65536}, Case{65535, 65536}})
        EXPECT_EQ(c.aligned, FourByteAlign(c.n)) << c.n;
}

// ---------------------------------------------------------------------------
// Address text

// The address whose bytes in memory are b0 b1 b2 b3.
std::uint32_t Address(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3) {
    // Goes through memcpy so that b0 lands at the lowest address on any host.
    const unsigned char b[4] = {b0, b1, b2, b3};
    std::uint32_t a;
    std::memcpy(&a, b, 4);
    return a;
}

// Texts on which the parser and the C library's inet_aton are meant to agree,
// valid and invalid alike.
TEST(AddressText, ParsesAsTheCLibraryDoes) {
    const char* texts[] = {
        "127.0.0.1", "0x7f.1", "10.1.2", "1", "0", "00", "192.168.1.2", "255.255.255.255",
        "4294967295", "0xFFFFFFFF", "1.0xffffff", "1.65535", "1.2.65535", "1.2.3.0377", "0X1A.2",
        "01.02.03.04", "0x0.0x0.0x0.0x0", "0000000000000000000000001", "0x000000000000000001",
        "1.2.3.4 ", "1.2.3.4\tjunk", "1.2.3.4\n", "1.2.3.4\v",
        // invalid
        "", "1.2.3.256", "1.2.3.4.5", "1.2.x", ".1", "1..2", "1.2.3.", "1.2.3.4.", " 1.2.3.4",
        "0x", "0x.1", "1.0x", "1.2.3.4x", "0xg", "+1", "-1", "a.b.c.d", "4294967296",
        "0x100000000", "12345678901234567890", "1.0x1000000", "1.16777216", "1.2.65536",
        "1.2.3.0400", "1.2.3.4\xA0", "1,2,3,4",
        // a part that does not fit its byte, or an octal part with 8 or 9
        "1.256.1.1", "256.1.1.1", "0x1FF.0", "1.2.300.4", "08", "1.2.3.09", "1.2.3.019", "09.1"};
    for (const char* text : texts) {
        in_addr a{};
        const std::uint32_t expect = inet_aton(text, &a) != 0 ? a.s_addr : 0xFFFFFFFFu;
        EXPECT_EQ(expect, KVinet_addr(text)) << "'" << text << "'";
    }
    EXPECT_EQ(0xFFFFFFFFu, KVinet_addr(nullptr));
}

// The address's bytes in memory, first byte first, whatever the host.
TEST(AddressText, NetworkOrderInMemory) {
    struct Case {
        const char* text;
        std::uint32_t address;
    };
    // With fewer than four parts the last part fills the remaining low-order bytes: "0x7f.1" puts
    // 1 in the last byte, and "10.1.2" puts 2 in the last byte; a trailing space is accepted.
    const Case cases[] = {
        {"127.0.0.1", Address(0x7F, 0, 0, 1)},
        {"0x7f.1", Address(0x7F, 0, 0, 1)},
        {"10.1.2", Address(0x0A, 1, 0, 2)},
        {"1.2.3.4 ", Address(1, 2, 3, 4)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.address, KVinet_addr(c.text)) << c.text;
}

TEST(AddressText, IsNumericAddr) {
    struct Case {
        const char* text;
        std::uint32_t length;
        int numeric;
    };
    // Only the first length characters are examined. In these cases texts pass with three dots and
    // fail with two or four, and the parts are not checked: "1..2.3" and "1.2.3.-4" pass.
    const Case cases[] = {
        {"10.0.0.1", 8, 1},     {"a0.0.0.1", 8, 0}, {"10.0.0", 6, 0},    {"10.0.0.a", 8, 0},
        {"1.2.3.4xyz", 7, 1},   {"1.2.3.4", 5, 0},  {"1.2.3.4", 0, 0},   {nullptr, 5, 0},
        {"1..2.3", 6, 1},       {"1.2.3.4.", 8, 0}, {"1.2.3.4.5", 9, 0}, {"1.2.3.-4", 8, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.numeric, IsNumericAddr(c.text, c.length)) << (c.text ? c.text : "(null)") << " " << c.length;

    // A length beyond the text: nothing past its NUL is read.
    const std::string text = "1.2.3.4";
    std::vector<char> exact(text.begin(), text.end());
    exact.push_back('\0');
    // The vector ends at the NUL, so any read past it would leave the allocation; the result is
    // still 0.
    EXPECT_EQ(0, IsNumericAddr(exact.data(), 0x80000000u));
}

TEST(AddressText, DottedAndDecimalTexts) {
    const std::uint32_t a = Address(0xC0, 0xA8, 0x01, 0x02);
    // 3232235778 is 0xC0A80102, the memory bytes C0 A8 01 02 read most significant first.
    EXPECT_STREQ("192.168.1.2", KVInetNtoa(a));
    EXPECT_STREQ("192.168.1.2", NetLongToAsciiStr(a));
    EXPECT_STREQ("3232235778", NetLongAddrToDecimalStr(a));

    const std::uint32_t top = Address(255, 255, 255, 255);
    EXPECT_STREQ("255.255.255.255", KVInetNtoa(top));
    EXPECT_STREQ("4294967295", NetLongAddrToDecimalStr(top));
    EXPECT_STREQ("0.0.0.0", NetLongToAsciiStr(0));

    // One static buffer per function: a later call overwrites it.
    const char* first = KVInetNtoa(a);
    // Both calls return the same pointer, so the first result now reads as the second address.
    EXPECT_EQ(first, KVInetNtoa(top));
    EXPECT_STREQ("255.255.255.255", first);

    auto* buffer = new CTXBuffer();
    // The single AddRef leaves the buffer with one holder before the conversion.
    buffer->AddRef();
    EXPECT_EQ(S_OK, NetLongToAscii(a, buffer));
    // The size is 12: the 11 characters of the text plus its NUL.
    EXPECT_EQ(12u, buffer->GetSize());
    EXPECT_STREQ("192.168.1.2", reinterpret_cast<const char*>(buffer->GetBuffer()));
    buffer->AddRef();  // shared: Set refuses, and so does the conversion
    EXPECT_EQ(KV_E_BADSTATE, NetLongToAscii(top, buffer));
    // The two Releases balance the two AddRefs.
    buffer->Release();
    buffer->Release();
    // A null buffer is refused with E_POINTER.
    EXPECT_EQ(E_POINTER, NetLongToAscii(a, nullptr));
}

}  // namespace
