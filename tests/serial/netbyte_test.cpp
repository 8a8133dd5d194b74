// Byte order and alignment helpers.
#include "serial/netbyte.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

template <class T>
std::vector<unsigned char> MemoryOf(T value) {
    std::vector<unsigned char> b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

TEST(NetByte, NetworkOrderIsBigEndianInMemory) {
    EXPECT_EQ((std::vector<unsigned char>{0x01, 0x02, 0x03, 0x04}), MemoryOf(DwToNet(0x01020304u)));
    EXPECT_EQ((std::vector<unsigned char>{0xBE, 0xEF}), MemoryOf(WToNet(0xBEEF)));

    std::uint32_t stored;
    const unsigned char be32[] = {0xC0, 0xA8, 0x01, 0x02};
    std::memcpy(&stored, be32, 4);
    EXPECT_EQ(0xC0A80102u, DwToHost(stored));
    std::uint16_t stored16;
    std::memcpy(&stored16, be32, 2);
    EXPECT_EQ(0xC0A8u, WToHost(stored16));

    for (std::uint32_t v : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u}) {
        EXPECT_EQ(v, DwToHost(DwToNet(v)));
        EXPECT_EQ(v & 0xFFFFu, WToHost(WToNet(static_cast<std::uint16_t>(v))));
    }

    const std::uint32_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    EXPECT_EQ(first == 0 ? 1 : 0, TestBigEndian());
}

TEST(NetByte, LoadAndStore) {
    unsigned char b[4];
    KVStoreBE32(b, 0x01020304u);
    EXPECT_EQ(0, std::memcmp(b, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(0x01020304u, KVLoadBE32(b));
    KVStoreBE16(b, 0xFFFE);
    EXPECT_EQ(0xFFFE, KVLoadBE16(b));
}

TEST(NetByte, SwapInPlace) {
    std::uint16_t w[] = {0x0102, 0xA0B0, 0x7777};
    SwapWordBytes(w, 2);
    EXPECT_EQ(0x0201, w[0]);
    EXPECT_EQ(0xB0A0, w[1]);
    EXPECT_EQ(0x7777, w[2]);
    std::uint32_t d[] = {0x01020304u, 0xAABBCCDDu};
    SwapDWordBytes(d, 2);
    EXPECT_EQ(0x04030201u, d[0]);
    EXPECT_EQ(0xDDCCBBAAu, d[1]);
    SwapWordBytes(nullptr, 3);
    SwapDWordBytes(d, -1);
    EXPECT_EQ(0x04030201u, d[0]);
}

TEST(NetByte, FourByteAlign) {
    struct Case {
        std::uint16_t n;
        std::uint32_t aligned;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 4}, Case{4, 4}, Case{5, 8}, Case{65532, 65532},
                          Case{65533, 65536}, Case{65535, 65536}})
        EXPECT_EQ(c.aligned, FourByteAlign(c.n)) << c.n;
}

}  // namespace
