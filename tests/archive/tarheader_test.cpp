// TarFileHeader: the file list's encoding, its limits when read from
// untrusted bytes, and the preamble head on stdio streams.
#include "archive/tarheader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "archive/kztbuild.h"
#include "serial/kvinfcod.h"
#include "support/testenv.h"

namespace {

using kzt::Bytes;

// Serialises the header through CKVInfoEncoder and copies the encoder's buffer into a Bytes value.
Bytes Encode(TarFileHeader& h) {
    CKVInfoEncoder enc;
    enc.EncodeObj(&h);
    return Bytes(reinterpret_cast<const char*>(enc.GetBuffer()), enc.GetLength());
}

// 1 when the bytes decode as a list; the header is left as decoding left it.
int Decode(TarFileHeader& h, const Bytes& bytes) {
    CKVInfoDecoder dec;
    return dec.DecodeObj(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()),
                         &h);
}

// A stream over `bytes` (in a scratch file), positioned at its start.
class ByteStream {
public:
    explicit ByteStream(const Bytes& bytes, const char* mode = "w+b") {
        path_ = dir_.path() + "/stream";
        fp_ = std::fopen(path_.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), fp_);
        std::fclose(fp_);
        // Write modes are reopened as "r+b", so the bytes just written are kept rather than
        // truncated. Other modes such as "rb" are used as given and make the stream read-only.
        fp_ = std::fopen(path_.c_str(), mode[0] == 'w' ? "r+b" : mode);
    }
    ~ByteStream() { std::fclose(fp_); }
    std::FILE* get() { return fp_; }
    Bytes Contents() {
        // Flushes first so pending writes through `fp_` reach the file before a second handle
        // reads it.
        std::fflush(fp_);
        std::FILE* in = std::fopen(path_.c_str(), "rb");
        Bytes out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) out.append(buf, n);
        std::fclose(in);
        return out;
    }

private:
    kvtest::TempDir dir_;
    std::string path_;
    std::FILE* fp_;
};

TEST(TarFileHeader, EncodesTheListExactly) {
    TarFileHeader h;
    // An empty list is just a 4-byte big-endian count of zero. "readme" with size 10 adds one
    // length byte (6), the six name bytes and a 4-byte big-endian size: 4 + 1 + 6 + 4 = 15.
    EXPECT_EQ(Bytes("\0\0\0\0", 4), Encode(h));
    ASSERT_EQ(S_OK, h.AddFile("readme", 10));
    EXPECT_EQ(Bytes("\0\0\0\x01\x06readme\0\0\0\x0A", 15), Encode(h));
    ASSERT_EQ(S_OK, h.AddFile("b", 70000));
    EXPECT_EQ(kzt::FileList({{"readme", 10}, {"b", 70000}}), Encode(h));
}

TEST(TarFileHeader, DecodesWhatItEncodes) {
    TarFileHeader h;
    h.AddFile("a.txt", 10);
    // These are the extremes: a 255-byte name, the longest a single length byte carries, with the
    // largest 32-bit size, and an empty name.
    h.AddFile(std::string(255, 'n').c_str(), 0xFFFFFFFFu);
    h.AddFile("", 0);
    TarFileHeader back;
    ASSERT_EQ(1, Decode(back, Encode(h)));
    ASSERT_EQ(3u, back.GetFileCount());
    EXPECT_STREQ("a.txt", back.GetEntry(0)->m_strName);
    EXPECT_EQ(std::string(255, 'n'), static_cast<const char*>(back.GetEntry(1)->m_strName));
    EXPECT_EQ(0xFFFFFFFFu, back.GetEntry(1)->m_ulSize);
    EXPECT_STREQ("", back.GetEntry(2)->m_strName);
    // An index past the last entry yields a null entry.
    EXPECT_EQ(nullptr, back.GetEntry(3));
}

TEST(TarFileHeader, AddFileRefusesNamesTheListCannotCarry) {
    TarFileHeader h;
    EXPECT_EQ(S_OK, h.AddFile(std::string(255, 'x').c_str(), 1));
    // A 256-byte name does not fit the one-byte length and is refused with E_INVALIDARG. A null
    // name gets E_POINTER.
    EXPECT_EQ(E_INVALIDARG, h.AddFile(std::string(256, 'x').c_str(), 2));
    EXPECT_EQ(E_POINTER, h.AddFile(nullptr, 3));
    EXPECT_EQ(1u, h.GetFileCount());  // the refused ones left no entry
    unsigned short count = 0;
    std::uint32_t total = 0;
    h.FileInformation(count, total);
    EXPECT_EQ(1, count);
    EXPECT_EQ(1u, total);
}

TEST(TarFileHeader, AddFileStopsWhereReadersWouldRefuseTheList) {
    // 65,535 entries, and not one more.
    TarFileHeader many;
    // The limit is kMaxEntries (65,535). Each empty-name entry encodes as 1 length byte plus 4
    // size bytes, hence 4 + 65,535 × 5.
    for (std::uint32_t i = 0; i < TarFileHeader::kMaxEntries; ++i) ASSERT_EQ(S_OK, many.AddFile("", i));
    EXPECT_EQ(KV_E_BADSTATE, many.AddFile("", 1));
    EXPECT_EQ(65535u, many.GetFileCount());
    EXPECT_EQ(4u + 65535u * 5u, many.GetEncodedLength());
    EXPECT_EQ(Encode(many).size(), many.GetEncodedLength());
    TarFileHeader some;
    some.AddFile("readme", 1);
    some.AddFile(std::string(255, 'x').c_str(), 2);
    EXPECT_EQ(Encode(some).size(), some.GetEncodedLength());

    // An encoded list of at most 16,777,215 bytes: 64,527 names of 255 bytes
    // take 16,777,024; a name of 186 bytes fills the rest exactly.
    TarFileHeader longNames;
    const std::string n255(255, 'n');
    // Each 255-byte name costs 1 + 255 + 4 = 260 bytes, and 64,527 × 260 + 4 = 16,777,024. That
    // leaves 191 bytes, exactly a 186-byte name's 1 + 186 + 4. A 187-byte name needs 192, and once
    // the list is full even an empty name's 5 bytes are refused.
    for (int i = 0; i < 64527; ++i) ASSERT_EQ(S_OK, longNames.AddFile(n255.c_str(), 1));
    EXPECT_EQ(16777024u, longNames.GetEncodedLength());
    EXPECT_EQ(KV_E_BADSTATE, longNames.AddFile(std::string(187, 'x').c_str(), 1));
    EXPECT_EQ(S_OK, longNames.AddFile(std::string(186, 'x').c_str(), 1));
    EXPECT_EQ(0xFFFFFFu, longNames.GetEncodedLength());
    EXPECT_EQ(KV_E_BADSTATE, longNames.AddFile("", 1));
    EXPECT_EQ(64528u, longNames.GetFileCount());

    // A list read back keeps the length right.
    TarFileHeader back;
    // Decoding recomputes the encoded length, so a list read back at the entry limit also refuses
    // another AddFile.
    ASSERT_EQ(1, Decode(back, Encode(many)));
    EXPECT_EQ(many.GetEncodedLength(), back.GetEncodedLength());
    EXPECT_EQ(KV_E_BADSTATE, back.AddFile("", 1));
}

TEST(TarFileHeader, FileInformationCountsAndSums) {
    TarFileHeader h;
    h.AddFile("a", 1);
    h.AddFile("b", 2);
    h.AddFile("c", 3);
    unsigned short count = 0;
    std::uint32_t total = 0;
    h.FileInformation(count, total);
    EXPECT_EQ(3, count);
    EXPECT_EQ(6u, total);
    // The count is an unsigned short and the total is 32 bits, so 6 + 0xFFFFFFFF wraps to 5.
    h.AddFile("big", 0xFFFFFFFFu);  // the sum wraps at 32 bits
    h.FileInformation(count, total);
    EXPECT_EQ(4, count);
    EXPECT_EQ(5u, total);
}

// Lists read from untrusted bytes: what is accepted and what is refused.
TEST(TarFileHeader, ReadingEnforcesTheListLimits) {
    Bytes one = kzt::FileList({{"readme", 10}});
    Bytes max;
    kzt::PutBE32(max, 65535);
    // Each filler entry is an empty name (length byte 0) followed by a 4-byte size of 7.
    for (int i = 0; i < 65535; ++i) max += Bytes("\0\0\0\0\x07", 5);
    Bytes over;
    kzt::PutBE32(over, 65536);
    for (int i = 0; i < 65536; ++i) over += Bytes("\0\0\0\0\x07", 5);
    struct Case {
        const char* what;
        Bytes bytes;
        int accepted;
        std::uint32_t count;
    } cases[] = {
        {"one entry", one, 1, 1},
        {"three trailing bytes", one + Bytes(3, '\0'), 1, 1},
        {"four trailing bytes", one + Bytes(4, '\0'), 0, 0},
        {"count beyond the data", Bytes("\0\0\0\x02\x01x\0\0\0\x01", 10), 0, 0},
        {"name length beyond the data", Bytes("\0\0\0\x01\x09x\0\0\0\x01", 10), 0, 0},
        {"count alone, no entries", Bytes("\0\0\0\x01", 4), 0, 0},
        {"huge count", Bytes("\xFF\xFF\xFF\xFF", 4), 0, 0},
        {"empty", Bytes(), 0, 0},
        {"65535 entries", max, 1, 65535},
        {"65536 entries", over, 0, 0},
    };
    // A refused list must also leave the header with no entries, which the expected count of 0
    // checks.
    for (const Case& c : cases) {
        TarFileHeader h;
        EXPECT_EQ(c.accepted, Decode(h, c.bytes)) << c.what;
        EXPECT_EQ(c.count, h.GetFileCount()) << c.what;
    }
}

TEST(TarFileHeader, EveryTruncationOfAListIsRefused) {
    Bytes list = kzt::FileList({{"alpha", 1}, {"", 2}, {"gamma.txt", 300}});
    // Every proper prefix of a valid list, from empty to one byte short, must be refused and leave
    // no entries.
    for (std::size_t n = 0; n < list.size(); ++n) {
        TarFileHeader h;
        EXPECT_EQ(0, Decode(h, list.substr(0, n))) << n;
        EXPECT_EQ(0u, h.GetFileCount()) << n;
    }
}

TEST(TarFileHeader, ReadingReplacesEarlierEntries) {
    TarFileHeader h;
    h.AddFile("old", 5);
    // A successful decode replaces the existing "old" entry rather than appending after it.
    ASSERT_EQ(1, Decode(h, kzt::FileList({{"new", 7}})));
    ASSERT_EQ(1u, h.GetFileCount());
    EXPECT_STREQ("new", h.GetEntry(0)->m_strName);
}

TEST(TarFileHeader, WriteProducesThePreambleHead) {
    ByteStream s{Bytes()};
    TarFileHeader h;
    // Write emits ".kzt", the list length as 4 bytes big-endian, then the list. It returns the
    // list length (4, then 15), not the total bytes written.
    EXPECT_EQ(4, h.Write(s.get()));
    EXPECT_EQ(Bytes(".kzt\0\0\0\x04\0\0\0\0", 12), s.Contents());

    ByteStream t{Bytes()};
    h.AddFile("readme", 10);
    h.SetMagicString("MAGIC");  // not what Write writes
    EXPECT_EQ(15, h.Write(t.get()));
    EXPECT_EQ(Bytes(".kzt\0\0\0\x0F", 8) + kzt::FileList({{"readme", 10}}), t.Contents());
}

TEST(TarFileHeader, WriteReportsARefusingStream) {
    ByteStream s(Bytes(), "rb");  // read-only: every write is refused
    TarFileHeader h;
    // A read-only stream and a null stream both make Write return -1.
    EXPECT_EQ(-1, h.Write(s.get()));
    EXPECT_EQ(-1, h.Write(nullptr));
}

TEST(TarFileHeader, ReadTakesThePreambleHeadAndTheList) {
    Bytes list = kzt::FileList({{"a", 1}, {"bb", 2}});
    Bytes head = ".kzt";
    kzt::PutBE32(head, static_cast<std::uint32_t>(list.size()));
    ByteStream s(head + list + "rest", "rb");
    TarFileHeader h;
    // Read returns the head's 8 bytes plus the list and leaves the stream just past the list, so
    // the trailing "rest" is not consumed.
    EXPECT_EQ(static_cast<std::int32_t>(8 + list.size()), h.Read(s.get()));
    EXPECT_EQ(2u, h.GetFileCount());
    EXPECT_EQ(static_cast<long>(8 + list.size()), std::ftell(s.get()));
}

TEST(TarFileHeader, ReadRefusesBadHeads) {
    Bytes list = kzt::FileList({{"a", 1}});
    auto head = [](const char* magic, std::uint32_t length) {
        Bytes b = magic;
        kzt::PutBE32(b, length);
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        // Where the stream stops shows how much was read before refusing. A body over 16,384 is
        // refused after the 8-byte head without being read. A short body stops at 8 + 5 = 13, and
        // a 4-byte body that is not a valid list stops at 12.
        long stopsAt;  // where the stream is left
    } cases[] = {
        {"wrong magic", head(".kzx", 9) + list, 4},
        {"short magic", Bytes(".kz"), 3},
        {"short length", Bytes(".kzt\0\0", 6), 6},
        {"body over 16384", head(".kzt", 16385) + Bytes(16385, '\0'), 8},  // body not read
        {"short body", head(".kzt", 9) + list.substr(0, 5), 13},
        {"body that is no list", head(".kzt", 4) + Bytes("\0\0\0\x01", 4), 12},
        {"empty body", head(".kzt", 0), 8},
    };
    for (const Case& c : cases) {
        ByteStream s(c.bytes, "rb");
        TarFileHeader h;
        EXPECT_EQ(-1, h.Read(s.get())) << c.what;
        EXPECT_EQ(c.stopsAt, std::ftell(s.get())) << c.what;
    }
    TarFileHeader h;
    EXPECT_EQ(-1, h.Read(nullptr));
}

TEST(TarFileHeader, ReadComparesTheMagicItWasGiven) {
    Bytes list = kzt::FileList({});
    Bytes bytes = "MAGIC";
    kzt::PutBE32(bytes, 4);
    ByteStream s(bytes + list, "rb");
    TarFileHeader h;
    h.SetMagicString("MAGIC");
    // Read compares against the magic set by SetMagicString, here 5 bytes: 5 + 4 + 4 = 13. The
    // same header then refuses a ".kzt" head.
    EXPECT_EQ(13, h.Read(s.get()));
    ByteStream t(Bytes(".kzt\0\0\0\x04", 8) + list, "rb");
    EXPECT_EQ(-1, h.Read(t.get()));
}

TEST(TarFileHeader, DumpHeaderText) {
    TarFileHeader h;
    testing::internal::CaptureStdout();
    h.DumpHeaderText();
    EXPECT_EQ("# files    : 0\n", testing::internal::GetCapturedStdout());
    h.AddFile("readme", 10);
    h.AddFile("huge", 0x80000000u);
    testing::internal::CaptureStdout();
    h.DumpHeaderText();
    // Sizes print as unsigned, so 0x80000000 appears as 2147483648.
    EXPECT_EQ("# files    : 2\n           : readme(10 bytes)\n           : huge(2147483648 bytes)\n",
              testing::internal::GetCapturedStdout());
}

TEST(TarFileHeader, IsAStreamableComponent) {
    IUnknown* unk = nullptr;
    // One creation reference plus two successful queries make three holds. The three Releases give
    // them all back, and the last reaches 0.
    ASSERT_EQ(S_OK, TarFileHeader::CreateInstance(&unk));
    void* p = nullptr;
    ASSERT_EQ(S_OK, unk->QueryInterface(IID_IKVStreamableObj, &p));
    IKVStreamableObj* obj = static_cast<IKVStreamableObj*>(p);
    void* again = nullptr;
    ASSERT_EQ(S_OK, obj->QueryInterface(IID_IUnknown, &again));
    EXPECT_EQ(unk, again);
    // A refused query also sets the out pointer to null.
    EXPECT_EQ(E_NOINTERFACE, obj->QueryInterface(IID_IKVFileArchive, &p));
    EXPECT_EQ(nullptr, p);
    static_cast<IUnknown*>(again)->Release();
    obj->Release();
    EXPECT_EQ(0u, unk->Release());
}

}  // namespace
