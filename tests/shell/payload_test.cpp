// The payload stamp: found exactly where it is, rewritten in place, and
// present once in a program that carries it.
#include "shell/payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Builds one whole stamp, the marker bytes followed by four length bytes, and writes the length
// through KVWritePayloadStamp at offset 0, so these tests use the same encoding as the code under
// test.
std::vector<unsigned char> Stamp(std::uint32_t length) {
    std::vector<unsigned char> s(KVPayloadMarker(), KVPayloadMarker() + kKVPayloadMarkerSize);
    s.resize(s.size() + 4);
    KVWritePayloadStamp(s.data(), 0, length);
    return s;
}

// Concatenates the parts in order, which places a stamp at a known offset among other bytes.
std::vector<unsigned char> Join(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Bytes holding no marker; joined before a stamp, their size fixes where that stamp starts.
const std::vector<unsigned char> kJunk = {'\x7f', 'K', 'V', 0, 1, 2, 3};

TEST(PayloadStamp, DefaultLengthOfAnUnstampedProgram) {
    EXPECT_EQ(KVPayloadLength(), kKVDefaultPayloadLength);
    EXPECT_EQ(KVPayloadLength(), 13671154u);
}

// The sentinel 12345 shows that the out-parameter is written only when at least one stamp is
// found; with two stamps it names the first, and a marker missing even one length byte is not
// counted.
TEST(PayloadStamp, FindCountsWholeStampsOnly) {
    const auto one = Stamp(7);
    struct Case {
        const char* what;
        std::vector<unsigned char> data;
        std::size_t count;
        std::size_t first;
    } cases[] = {
        {"empty", {}, 0, 0},
        {"junk only", kJunk, 0, 0},
        {"alone", one, 1, 0},
        {"after junk", Join({kJunk, one}), 1, kJunk.size()},
        {"twice", Join({one, kJunk, one}), 2, 0},
        {"marker without its length bytes",
         Join({kJunk, std::vector<unsigned char>(one.begin(), one.end() - 1)}), 0, 0},
        {"marker cut short", std::vector<unsigned char>(one.begin(), one.begin() + 10), 0, 0},
    };
    for (const auto& c : cases) {
        std::size_t first = 12345;
        EXPECT_EQ(KVFindPayloadStamp(c.data.data(), c.data.size(), &first), c.count) << c.what;
        if (c.count != 0) EXPECT_EQ(first, c.first) << c.what;
        else EXPECT_EQ(first, 12345u) << c.what;
    }
    // A null buffer yields zero even with a nonzero size.
    EXPECT_EQ(KVFindPayloadStamp(nullptr, 100, nullptr), 0u);
}

TEST(PayloadStamp, RewriteIsBigEndianAndInPlace) {
    auto data = Join({kJunk, Stamp(0), kJunk});
    std::size_t at = 0;
    ASSERT_EQ(KVFindPayloadStamp(data.data(), data.size(), &at), 1u);
    // The lengths include 0 and the extremes of the 32-bit range, so the sign bit and the top byte
    // must survive a write-read round trip.
    for (std::uint32_t length : {0u, 1u, 13671154u, 0x80000000u, 0xFFFFFFFFu}) {
        KVWritePayloadStamp(data.data(), at, length);
        EXPECT_EQ(KVReadPayloadStamp(data.data(), at), length);
    }
    // 0x01020304 must appear as the bytes 1, 2, 3, 4 right after the marker, most significant byte
    // first.
    KVWritePayloadStamp(data.data(), at, 0x01020304u);
    const unsigned char* p = data.data() + at + kKVPayloadMarkerSize;
    EXPECT_EQ(std::vector<unsigned char>(p, p + 4), (std::vector<unsigned char>{1, 2, 3, 4}));
    // The trailing bytes are unchanged, so a rewrite touches only the four length bytes.
    EXPECT_TRUE(std::equal(kJunk.begin(), kJunk.end(), data.end() - kJunk.size()));
}

// The program that carries the stamp holds the marker once, so a packing
// tool can find it without ambiguity.
TEST(PayloadStamp, ThisProgramHoldsTheMarkerOnce) {
    // Reads this test's own executable image, which links the stamp in, and expects exactly one
    // marker still carrying the default length.
    std::ifstream in("/proc/self/exe", std::ios::binary);
    ASSERT_TRUE(in);
    std::vector<unsigned char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    ASSERT_EQ(KVFindPayloadStamp(image.data(), image.size(), &at), 1u);
    EXPECT_EQ(KVReadPayloadStamp(image.data(), at), kKVDefaultPayloadLength);
}

}  // namespace
