// Object streams: the byte layout of every primitive, the encoder's buffer
// growth and refusals, the decoder's bounds, and hostile encoded data.
#include "serial/kvinfcod.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "serial/streamtest.h"

namespace {

using kvtest::Bytes;
using kvtest::EncodedBytes;
using kvtest::Entry;
using kvtest::FileList;
using kvtest::HeapCopy;
using kvtest::ScriptObj;

// The archive's file list with 'a.txt' (10 bytes) and 'dir/b' (70000 bytes).
const Bytes kTwoEntries = {0x00, 0x00, 0x00, 0x02,                    // count 2
                           0x05, 'a', '.', 't', 'x', 't',             // 'a.txt'
                           0x00, 0x00, 0x00, 0x0A,                    // 10
                           0x05, 'd', 'i', 'r', '/', 'b',             // 'dir/b'
                           0x00, 0x01, 0x11, 0x70};                   // 70000

// Builds n copies of one byte, so long payloads such as a 255-character string body can be spelled
// out in expected-byte tables.
Bytes Repeat(std::size_t n, unsigned char c) {
    return Bytes(n, c);
}

// Takes the first vector by value and appends to that copy, so nested calls build a new table
// while the caller's vectors stay unchanged.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------------------
// Encoder

struct WriteCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    // Performs one write on a fresh encoder and returns that write's answer: the number of bytes
    // it added, or 0 when the write is refused.
    std::function<std::uint32_t(CKVInfoEncoder&)> write;
    // Expected answer, which for accepted writes equals the size of bytes, length prefix included.
    std::uint32_t answer;
    // Exact expected buffer contents, so any framing, padding or byte-order change shows up.
    Bytes bytes;
};

// Checks three layouts. Short strings get a one-byte length, large strings a two-byte big-endian
// length, and buffers no prefix at all. Null text is encoded as an empty string, and a null buffer
// source writes zeros.
TEST(InfoEncoder, PrimitivesAreBigEndianAndUnframed) {
    // These are the longest texts that one-byte and two-byte length fields can describe: 255 and
    // 65535 characters.
    const std::string s255(255, 'x');
    const std::string s65535(65535, 'y');
    // In "joined to 255", s255 + 5 leaves 250 'x' characters. Adding "12" and "345" makes 255
    // characters, so the length byte is 0xFF and the answer is 1 + 255 = 256. A null part of
    // WriteStringCat contributes nothing.
    const WriteCase cases[] = {
        {"uchar", [](CKVInfoEncoder& e) { return e.WriteUCHAR(0xAB); }, 1, {0xAB}},
        {"uint16", [](CKVInfoEncoder& e) { return e.WriteUINT16(0xBEEF); }, 2, {0xBE, 0xEF}},
        {"uint32", [](CKVInfoEncoder& e) { return e.WriteUINT32(0x01020304); }, 4, {1, 2, 3, 4}},
        {"string", [](CKVInfoEncoder& e) { return e.WriteString("abc"); }, 4, {3, 'a', 'b', 'c'}},
        {"empty string", [](CKVInfoEncoder& e) { return e.WriteString(""); }, 1, {0}},
        {"null string", [](CKVInfoEncoder& e) { return e.WriteString(nullptr); }, 1, {0}},
        {"string of 255", [&](CKVInfoEncoder& e) { return e.WriteString(s255.c_str()); }, 256,
         Concat({0xFF}, Repeat(255, 'x'))},
        {"joined", [](CKVInfoEncoder& e) { return e.WriteStringCat("ab", nullptr, "c"); }, 4,
         {3, 'a', 'b', 'c'}},
        {"joined nulls", [](CKVInfoEncoder& e) { return e.WriteStringCat(nullptr, nullptr, nullptr); },
         1, {0}},
        {"joined to 255",
         [&](CKVInfoEncoder& e) { return e.WriteStringCat(s255.c_str() + 5, "12", "345"); }, 256,
         Concat(Concat({0xFF}, Repeat(250, 'x')), {'1', '2', '3', '4', '5'})},
        {"large string", [](CKVInfoEncoder& e) { return e.WriteLargeString("abc"); }, 5,
         {0, 3, 'a', 'b', 'c'}},
        {"null large string", [](CKVInfoEncoder& e) { return e.WriteLargeString(nullptr); }, 2,
         {0, 0}},
        {"large string of 65535",
         [&](CKVInfoEncoder& e) { return e.WriteLargeString(s65535.c_str()); }, 65537,
         Concat({0xFF, 0xFF}, Repeat(65535, 'y'))},
        {"buffer", [](CKVInfoEncoder& e) { return e.WriteBuffer("x\0z", 3); }, 3, {'x', 0, 'z'}},
        {"null buffer is zeros", [](CKVInfoEncoder& e) { return e.WriteBuffer(nullptr, 3); }, 3,
         {0, 0, 0}},
        {"empty buffer", [](CKVInfoEncoder& e) { return e.WriteBuffer("x", 0); }, 0, {}},
    };
    // Each case gets a new encoder so no earlier bytes, buffer size or failure flag can leak into
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CKVInfoEncoder enc;
        EXPECT_EQ(c.answer, c.write(enc));
        EXPECT_EQ(c.bytes, EncodedBytes(enc));
        // After plain appends, the offset must equal the encoded length. Patching writes such as
        // WriteUINT16At would break this.
        EXPECT_EQ(c.bytes.size(), enc.GetOffset());
        EXPECT_FALSE(enc.HasFailed());
    }
}

// Texts longer than their length field are refused whole, and the refusal
// sticks until Initialize: the length byte never disagrees with the bytes.
TEST(InfoEncoder, OverlongTextsAreRefused) {
    // Each text is one character longer than its length field can count.
    const std::string s256(256, 'x');
    const std::string s65536(65536, 'y');
    // The joined case adds 246 + 5 + 6 characters, more than the 255 that one length byte holds,
    // so no part of it may be written.
    const WriteCase cases[] = {
        {"string of 256", [&](CKVInfoEncoder& e) { return e.WriteString(s256.c_str()); }, 0, {}},
        {"joined to 256",
         [&](CKVInfoEncoder& e) { return e.WriteStringCat(s256.c_str() + 10, "12345", "67890a"); },
         0, {}},
        {"large string of 65536",
         [&](CKVInfoEncoder& e) { return e.WriteLargeString(s65536.c_str()); }, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CKVInfoEncoder enc;
        // A byte is written first so the test can show that the refused text leaves earlier output
        // in place.
        ASSERT_EQ(1u, enc.WriteUCHAR(7));
        EXPECT_EQ(0u, c.write(enc));
        EXPECT_TRUE(enc.HasFailed());
        EXPECT_EQ(Bytes{7}, EncodedBytes(enc));
        // After the refusal even a one-byte write answers 0, and the offset stays at 1.
        EXPECT_EQ(0u, enc.WriteUCHAR(8));  // sticks
        EXPECT_EQ(1u, enc.GetOffset());

        // The same overlong write is repeated inside an object's write callback to show that the
        // failure reaches EncodeObj.
        ScriptObj obj;
        obj.write = [&](IKVObjOutStream* out) {
            out->WriteUCHAR(1);
            c.write(*static_cast<CKVInfoEncoder*>(out));
            return S_OK;  // the object does not look at the answer
        };
        // The callback returns S_OK, yet EncodeObj answers 0 because the stream failed during the
        // object's write.
        EXPECT_EQ(0u, enc.EncodeObj(obj));
        EXPECT_TRUE(enc.HasFailed());
        // Initialize answers 0 and clears the sticky failure, after which writes are accepted
        // again.
        EXPECT_EQ(0, enc.Initialize());
        EXPECT_FALSE(enc.HasFailed());
        EXPECT_EQ(1u, enc.WriteUCHAR(8));
    }
}

// Encodes the two-entry list, compares it byte for byte with kTwoEntries, then decodes it back and
// checks that the decoder consumed all of it.
TEST(InfoEncoder, WorkedExampleFileList) {
    FileList list;
    list.entries = {{"a.txt", 10}, {"dir/b", 70000}};
    CKVInfoEncoder enc;
    // The 24 bytes are 4 for the count plus 2 × (1 length byte + 5 name bytes + 4 size bytes). The
    // size 70000 is 0x00011170.
    EXPECT_EQ(24u, enc.EncodeObj(list));
    EXPECT_EQ(kTwoEntries, EncodedBytes(enc));
    EXPECT_EQ(24u, enc.GetLength());

    FileList back;
    CKVInfoDecoder dec;
    EXPECT_EQ(1, dec.DecodeObj(enc.GetBuffer(), enc.GetLength(), back));
    EXPECT_EQ(list.entries, back.entries);
    EXPECT_EQ(24u, dec.GetOffset());
}

// No storage exists until the first write, which allocates one 1024-byte step. Writing the 1025th
// byte adds a second step, and all bytes written so far must survive the reallocation.
TEST(InfoEncoder, BufferGrowsInWholeSteps) {
    CKVInfoEncoder enc;
    EXPECT_EQ(nullptr, enc.GetBuffer());
    EXPECT_EQ(0u, enc.GetSimpleBuffer().GetSize());
    enc.WriteUCHAR(0);
    EXPECT_EQ(1024u, enc.GetSimpleBuffer().GetSize());
    for (int i = 1; i < 1024; ++i) enc.WriteUCHAR(static_cast<unsigned char>(i));
    EXPECT_EQ(1024u, enc.GetSimpleBuffer().GetSize());
    enc.WriteUCHAR(0);
    EXPECT_EQ(2048u, enc.GetSimpleBuffer().GetSize());
    const Bytes bytes = EncodedBytes(enc);
    ASSERT_EQ(1025u, bytes.size());
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(static_cast<unsigned char>(i), bytes[i]);

    // Initialize releases the storage entirely (size 0) and rewinds the offset. It does not just
    // rewind.
    enc.Initialize();
    EXPECT_EQ(0u, enc.GetSimpleBuffer().GetSize());
    EXPECT_EQ(0u, enc.GetOffset());
}

// RoundUpToGrowSize gives the smallest multiple of the grow step that is strictly greater than n,
// so offset n fits. For example, step 1024 with n = 1024 gives 2048, and step 10 with n = 30 gives
// 40. A step of 0 acts as 1024.
TEST(SimpleBuffer, RoundingAndResize) {
    struct Case {
        std::uint32_t grow;
        // The 64-bit fields let the last case show 0xFFFFFFFF rounding up to 2^32 without wrapping
        // to 0.
        std::uint64_t n, rounded;
    };
    for (const Case& c : {Case{1024, 0, 1024}, Case{1024, 1023, 1024}, Case{1024, 1024, 2048},
                          Case{0, 5, 1024}, Case{10, 25, 30}, Case{10, 30, 40},
                          Case{1024, 0xFFFFFFFFull, 0x100000000ull}}) {
        // The first constructor argument is an initial size. A size of 0 lets the test check
        // rounding alone.
        CKVSimpleBuffer b(0, c.grow);
        EXPECT_EQ(c.rounded, b.RoundUpToGrowSize(c.n)) << c.grow << " " << c.n;
    }

    // An initial size of 10 with step 16 rounds up to one 16-byte step.
    CKVSimpleBuffer b(10, 16);
    EXPECT_EQ(16u, b.GetSize());
    std::memcpy(b.GetData(), "0123456789abcdef", 16);
    // Resizing to 40 rounds up to 48, the next multiple of 16, and keeps the first 16 bytes.
    ASSERT_EQ(1, b.Resize(40));  // 48 bytes, contents kept
    EXPECT_EQ(48u, b.GetSize());
    EXPECT_EQ(0, std::memcmp(b.GetData(), "0123456789abcdef", 16));
    ASSERT_EQ(1, b.Resize(3));  // shrinks to one step, keeping what fits
    EXPECT_EQ(16u, b.GetSize());
    EXPECT_EQ(0, std::memcmp(b.GetData(), "0123456789abcdef", 16));
    // Resize(0) frees the storage: the data pointer goes null and the size reads 0.
    EXPECT_EQ(1, b.Resize(0));
    EXPECT_EQ(nullptr, b.GetData());
    EXPECT_EQ(0u, b.GetSize());

    // A zero-length copy into an empty buffer answers 0 and allocates nothing.
    EXPECT_EQ(0, b.SafeMemCopy(0, "x", 0));
    EXPECT_EQ(nullptr, b.GetData());
    // Making offset 0 valid needs one step, so the size becomes 16.
    EXPECT_EQ(1, b.EnsureValidOffset(0));
    EXPECT_EQ(16u, b.GetSize());
    // Copying 3 bytes at offset 20 needs bytes up to offset 22, which rounds up to 32. The gap
    // before offset 20 is allocated but its contents are not checked.
    EXPECT_EQ(1, b.SafeMemCopy(20, "xyz", 3));
    EXPECT_EQ(32u, b.GetSize());
    EXPECT_EQ(0, std::memcmp(b.GetData() + 20, "xyz", 3));
}

// Growth beyond 32 bits cannot be had: refused before any allocation, and the
// buffer stays as it was.
TEST(SimpleBuffer, GrowthBeyond32BitsIsRefused) {
    // The default grow step is 1024, so three bytes allocate 1024.
    CKVSimpleBuffer b;
    ASSERT_EQ(1, b.SafeMemCopy(0, "abc", 3));
    unsigned char* before = b.GetData();
    // Each request below needs a size of at least 2^32. The list form of SafeMemCopy is refused
    // when its parts together pass that limit.
    EXPECT_EQ(0, b.EnsureValidOffset(0xFFFFFFFFu));
    EXPECT_EQ(0, b.EnsureValidOffset(0xFFFFFC00u));  // would round up to 2^32
    EXPECT_EQ(0, b.SafeMemCopy(0xFFFFFFF0u, "0123456789abcdefghij", 20));
    EXPECT_EQ(0, b.SafeMemCopy(0xFFFFFFFFu, nullptr, 0xFFFFFFFFu));
    EXPECT_EQ(0, b.SafeMemCopy(2, {{"a", 1}, {nullptr, 0xFFFFFFFFu}}));
    // An unchanged pointer, size and contents show that every refusal happened before any
    // reallocation.
    EXPECT_EQ(before, b.GetData());
    EXPECT_EQ(1024u, b.GetSize());
    EXPECT_EQ(0, std::memcmp(b.GetData(), "abc", 3));
}

// After one byte, a 0xFFFFFFFF-byte buffer would end at offset 1 + 0xFFFFFFFF = 2^32. That is
// refused, and the encoder is marked failed.
TEST(InfoEncoder, BufferThatCannotGrowIsReported) {
    CKVInfoEncoder enc;
    ASSERT_EQ(1u, enc.WriteUCHAR(9));
    EXPECT_EQ(0u, enc.WriteBuffer(nullptr, 0xFFFFFFFFu));  // offset would pass 2^32
    EXPECT_TRUE(enc.HasFailed());
    EXPECT_EQ(1u, enc.GetOffset());
    EXPECT_EQ(Bytes{9}, EncodedBytes(enc));

    // (Real gigabytes are not asked for: the offset arithmetic refuses first.)
    ScriptObj obj;
    // Here the offset would reach 4 + 0xFFFFFFFE = 2^32 + 2. The UINT32 already written stays, and
    // the offset remains 4.
    obj.write = [](IKVObjOutStream* out) {
        out->WriteUINT32(1);
        out->WriteBuffer(nullptr, 0xFFFFFFFEu);
        return S_OK;
    };
    EXPECT_EQ(0u, enc.EncodeObj(obj));
    EXPECT_TRUE(enc.HasFailed());
    EXPECT_EQ(4u, enc.GetOffset());
}

// A source inside the encoder's own buffer stays readable while it grows.
TEST(InfoEncoder, SourceInOwnBuffer) {
    // Copies the encoder's own 1000 bytes onto its end. The copy needs 2000 bytes and so forces
    // growth while the source pointer still points into the old storage.
    CKVInfoEncoder enc;
    Bytes expect;
    for (int i = 0; i < 1000; ++i) {
        enc.WriteUCHAR(static_cast<unsigned char>(i * 7));
        expect.push_back(static_cast<unsigned char>(i * 7));
    }
    const char* own = reinterpret_cast<const char*>(enc.GetBuffer());
    EXPECT_EQ(1000u, enc.WriteBuffer(own, 1000));  // grows from 1024 to 2048
    expect = Concat(expect, expect);
    EXPECT_EQ(expect, EncodedBytes(enc));

    // 1010 'q' bytes plus "hello" with its NUL put the offset at 1016, and own points at the 'h'.
    enc.Initialize();
    enc.WriteBuffer(std::string(1010, 'q').c_str(), 1010);
    enc.WriteBuffer("hello", 6);  // NUL included
    own = reinterpret_cast<const char*>(enc.GetBuffer()) + 1010;
    // The parts are "hello", "hello" and "o": 11 characters plus a length byte, 12 in all. That
    // takes the offset from 1016 to 1028, past the 1024-byte step.
    EXPECT_EQ(12u, enc.WriteStringCat(own, own, own + 4));  // passes 1024: grows
    EXPECT_EQ(2048u, enc.GetSimpleBuffer().GetSize());
    const Bytes tail = {11, 'h', 'e', 'l', 'l', 'o', 'h', 'e', 'l', 'l', 'o', 'o'};
    const Bytes all = EncodedBytes(enc);
    EXPECT_EQ(tail, Bytes(all.end() - 12, all.end()));
}

// Bytes skipped by a null source are zero even where the buffer held others.
TEST(InfoEncoder, NullSourceWritesZeros) {
    // WriteUINT32At writes into allocated space past offset 1 without moving the offset. The
    // null-source write at offset 1 must then overwrite those bytes with zeros.
    CKVInfoEncoder enc;
    enc.WriteUCHAR(1);
    ASSERT_EQ(4u, enc.WriteUINT32At(1, 0xEEEEEEEE));  // beyond the offset
    EXPECT_EQ(3u, enc.WriteBuffer(nullptr, 3));
    EXPECT_EQ((Bytes{1, 0, 0, 0}), EncodedBytes(enc));
}

// Patching writes accept only positions that lie wholly inside the allocated buffer. They never
// move the offset and never set the failure flag.
TEST(InfoEncoder, PatchingWrittenFields) {
    CKVInfoEncoder enc;
    // Before the first append there is no storage, so even position 0 is refused.
    EXPECT_EQ(0u, enc.WriteUINT16At(0, 1));  // no buffer yet
    enc.WriteUINT32(0x01020304);
    EXPECT_EQ(2u, enc.WriteUINT16At(0, 0xBEEF));
    EXPECT_EQ((Bytes{0xBE, 0xEF, 3, 4}), EncodedBytes(enc));
    EXPECT_EQ(4u, enc.GetOffset());
    EXPECT_EQ(4u, enc.WriteUINT32At(0, 0xCAFEBABE));
    EXPECT_EQ((Bytes{0xCA, 0xFE, 0xBA, 0xBE}), EncodedBytes(enc));

    // Inside the allocated buffer but past the offset: written, offset kept.
    EXPECT_EQ(4u, enc.WriteUINT32At(1020, 5));
    // 1020 + 4 and 1022 + 2 both end exactly at 1024, the last byte of the first step.
    EXPECT_EQ(2u, enc.WriteUINT16At(1022, 5));
    EXPECT_EQ(4u, enc.GetOffset());
    // Any byte outside the buffer, including through 32-bit wrap-around: nothing.
    for (std::uint32_t pos : {1021u, 1024u, 0xFFFFFFFEu, 0xFFFFFFFFu})
        EXPECT_EQ(0u, enc.WriteUINT32At(pos, 7)) << pos;
    // 1021 + 4 and 1023 + 2 pass 1024. 0xFFFFFFFE + 4 would wrap to 2 in 32 bits, and both are
    // refused all the same.
    for (std::uint32_t pos : {1023u, 0xFFFFFFFFu}) EXPECT_EQ(0u, enc.WriteUINT16At(pos, 7)) << pos;
    // Refused patches leave the failure flag clear and the bytes unchanged.
    EXPECT_FALSE(enc.HasFailed());
    EXPECT_EQ((Bytes{0xCA, 0xFE, 0xBA, 0xBE}), EncodedBytes(enc));
}

// EncodeObj answers the bytes the object wrote, or 0 when the object reports failure or wrote
// nothing. Nested WriteObj calls answer only their own object's bytes.
TEST(InfoEncoder, WriteObjAnswers) {
    CKVInfoEncoder enc;
    ScriptObj nothing;
    // A default object writes nothing, so the answer and the length are both 0, and it was still
    // called once.
    EXPECT_EQ(0u, enc.EncodeObj(nothing));
    EXPECT_EQ(1, nothing.calls);
    EXPECT_EQ(0u, enc.GetLength());
    EXPECT_EQ(0u, enc.WriteObj(nullptr));

    ScriptObj failing;
    failing.write = [](IKVObjOutStream* out) {
        out->WriteUCHAR(1);
        out->WriteUINT16(2);
        return E_FAIL;
    };
    // E_FAIL turns the answer into 0, but the three bytes written are not rolled back.
    EXPECT_EQ(0u, enc.EncodeObj(failing));
    EXPECT_EQ((Bytes{1, 0, 2}), EncodedBytes(enc));  // what it wrote stays

    // Nested objects: the inner count is the inner object's bytes only.
    ScriptObj inner;
    // The inner object succeeds only if "in" takes 3 bytes: a length byte plus two characters.
    inner.write = [](IKVObjOutStream* out) { return out->WriteString("in") == 3 ? S_OK : E_FAIL; };
    std::uint32_t innerCount = 0;
    ScriptObj outer;
    outer.write = [&](IKVObjOutStream* out) {
        out->WriteUINT16(0);
        innerCount = out->WriteObj(inner);
        return S_OK;
    };
    // The 0xFF byte and the earlier object's bytes are gone afterwards, because EncodeObj resets
    // the stream before writing.
    enc.WriteUCHAR(0xFF);  // EncodeObj starts afresh
    // The outer object wrote 2 bytes for the UINT16 and 3 for the inner object, 5 in all. The
    // pointer overload of EncodeObj is used here.
    EXPECT_EQ(5u, enc.EncodeObj(&outer));
    EXPECT_EQ(3u, innerCount);
    EXPECT_EQ((Bytes{0, 0, 2, 'i', 'n'}), EncodedBytes(enc));
}

// ---------------------------------------------------------------------------
// Decoder

// What a read delivered, as text, for comparing in tables.
using ReadOp = std::function<std::uint32_t(CKVInfoDecoder&, std::string&)>;

// Adapts a decoder read method to ReadOp and reports the value as decimal text. Refused reads are
// expected to zero the target, so the sentinel fill would reveal a target left untouched.
template <class T>
ReadOp ReadNumber(std::uint32_t (CKVInfoDecoder::*read)(T&)) {
    return [read](CKVInfoDecoder& d, std::string& got) {
        // The cast truncates the 32-bit fill for narrower types such as unsigned char.
        T v = static_cast<T>(0xEEEEEEEEu);
        std::uint32_t n = (d.*read)(v);
        got = std::to_string(v);
        return n;
    };
}
const ReadOp kReadUchar = ReadNumber(&CKVInfoDecoder::ReadUCHAR);
const ReadOp kReadU16 = ReadNumber(&CKVInfoDecoder::ReadUINT16);
const ReadOp kReadU32 = ReadNumber(&CKVInfoDecoder::ReadUINT32);

// The target starts as "previous", so the expected "" on refusal proves the read empties it. The
// text is rebuilt with GetLength, so only the decoded length counts.
ReadOp ReadStr(bool large) {
    return [large](CKVInfoDecoder& d, std::string& got) {
        CTXString s("previous");
        std::uint32_t n = large ? d.ReadLargeString(s) : d.ReadString(s);
        got = std::string(s, static_cast<std::size_t>(s.GetLength()));
        return n;
    };
}
// The pointer starts non-null, so a refusal must visibly set it to null. That is shown as
// "(null)", and each successful read's allocation is released with delete[].
ReadOp ReadCStr(bool large) {
    return [large](CKVInfoDecoder& d, std::string& got) {
        char* s = reinterpret_cast<char*>(&got);  // anything but null
        std::uint32_t n = large ? d.ReadAndAllocLargeCString(s) : d.ReadAndAllocCString(s);
        got = s == nullptr ? "(null)" : s;
        delete[] s;
        return n;
    };
}
// buf holds "unread" and its NUL. A 3-byte read overwrites only the start, giving "xyzead", so the
// result shows exactly how many bytes were stored. A refused read leaves "unread".
ReadOp ReadBuf(std::uint32_t length) {
    return [length](CKVInfoDecoder& d, std::string& got) {
        char buf[8] = "unread";
        std::uint32_t n = d.ReadBuffer(buf, length);
        got.assign(buf, std::strlen(buf));
        return n;
    };
}

// One decoder read case, run by RunRead over its own data.
struct ReadCase {
    const char* name;
    Bytes data;
    ReadOp read;
    // The offset equals the answer because every read starts at offset 0 of a freshly initialised
    // decoder.
    std::uint32_t answer;  // also the offset afterwards
    std::string value;
};

// Runs a read over an exactly sized heap copy of the data.
void RunRead(const ReadCase& c, bool refused) {
    SCOPED_TRACE(c.name);
    const auto copy = HeapCopy(c.data);
    CKVInfoDecoder dec;
    dec.Initialize(copy.get(), static_cast<std::uint32_t>(c.data.size()));
    std::string got;
    EXPECT_EQ(c.answer, c.read(dec, got));
    EXPECT_EQ(c.value, got);
    EXPECT_EQ(c.answer, dec.GetOffset());
    EXPECT_EQ(refused, dec.HasFailed());
    // Once failed, the decoder refuses even a one-byte read, zeroes its target, and does not move
    // from where the refused read left it.
    if (dec.HasFailed()) {  // the refusal sticks, even for a read that would fit
        unsigned char v = 0xEE;
        EXPECT_EQ(0u, dec.ReadUCHAR(v));
        EXPECT_EQ(0, v);
        EXPECT_EQ(0u, dec.GetOffset());
    }
}

TEST(InfoDecoder, ReadsPrimitives) {
    // Answers include length prefixes. A NUL inside a string ends the text, but the whole declared
    // length is still consumed: {3,'a',0,'b'} answers 4 and yields "a". Bytes beyond what a read
    // needs are left unread.
    const ReadCase cases[] = {
        {"uchar", {0xAB, 1}, kReadUchar, 1, "171"},
        {"uint16", {0xBE, 0xEF}, kReadU16, 2, "48879"},
        {"uint32", {1, 2, 3, 4, 5}, kReadU32, 4, "16909060"},
        {"string", {3, 'a', 'b', 'c', 'd'}, ReadStr(false), 4, "abc"},
        {"NUL inside a string shortens it", {3, 'a', 0, 'b'}, ReadStr(false), 4, "a"},
        {"empty string", {0}, ReadStr(false), 1, ""},
        {"string of 255", Concat({0xFF}, Repeat(255, 'z')), ReadStr(false), 256,
         std::string(255, 'z')},
        {"large string", {0, 3, 'a', 'b', 'c'}, ReadStr(true), 5, "abc"},
        {"large string of 65535", Concat({0xFF, 0xFF}, Repeat(65535, 'w')), ReadStr(true), 65537,
         std::string(65535, 'w')},
        {"C string", {2, 'h', 'i'}, ReadCStr(false), 3, "hi"},
        {"empty large C string", {0, 0}, ReadCStr(true), 2, ""},
        {"large C string", {0, 2, 'h', 0}, ReadCStr(true), 4, "h"},
        {"buffer", {'x', 'y', 'z'}, ReadBuf(3), 3, "xyzead"},
        {"zero-length buffer", {}, ReadBuf(0), 0, "unread"},
    };
    for (const auto& c : cases) RunRead(c, false);
}

// Every read that would pass the end takes nothing, whatever the data says.
TEST(InfoDecoder, ReadsPastTheEndTakeNothing) {
    // Each length or count here asks for more than remains. Examples are length 0xFF with 254
    // bytes following, and a large C string length of 0x8000 with one byte. The requests 2^31 and
    // 2^32-1 must not wrap the offset arithmetic.
    const ReadCase cases[] = {
        {"uchar of nothing", {}, kReadUchar, 0, "0"},
        {"uint16 of 1 byte", {1}, kReadU16, 0, "0"},
        {"uint32 of 3 bytes", {1, 2, 3}, kReadU32, 0, "0"},
        {"string without its length", {}, ReadStr(false), 0, ""},
        {"string one byte short", {3, 'a', 'b'}, ReadStr(false), 0, ""},
        {"string length FF", Concat({0xFF}, Repeat(254, 'a')), ReadStr(false), 0, ""},
        {"large string with half a length", {0}, ReadStr(true), 0, ""},
        {"large string length FFFF", Concat({0xFF, 0xFF}, Repeat(300, 'a')), ReadStr(true), 0, ""},
        {"C string short", {5, 'a'}, ReadCStr(false), 0, "(null)"},
        {"large C string short", {0x80, 0x00, 'a'}, ReadCStr(true), 0, "(null)"},
        {"buffer one short", {'x', 'y'}, ReadBuf(3), 0, "unread"},
        {"buffer of 2^31", {'x', 'y'}, ReadBuf(0x80000000u), 0, "unread"},
        {"buffer of 2^32-1", {'x', 'y'}, ReadBuf(0xFFFFFFFFu), 0, "unread"},
        {"buffer into null",
         {'x'},
         [](CKVInfoDecoder& d, std::string& got) {
             // Preset so the comparison shows that the read into a null target stored nothing.
             got = "unread";
             // One byte is available, yet a null destination is still refused.
             return d.ReadBuffer(nullptr, 1);
         },
         0,
         "unread"},
    };
    for (const auto& c : cases) RunRead(c, true);
}

// IsEndOfData answers 1 when fewer than four bytes remain. For example, length 24 at offset 20
// leaves 4 (not the end), and offset 21 leaves 3 (the end). Length 3 at offset 0 also counts as
// the end.
TEST(InfoDecoder, EndOfDataAllowsThreePaddingBytes) {
    struct Case {
        std::uint32_t length, offset;
        int end;
    };
    unsigned char data[24] = {};
    for (const Case& c : {Case{24, 20, 0}, Case{24, 21, 1}, Case{24, 24, 1}, Case{3, 0, 1},
                          Case{4, 0, 0}, Case{4, 1, 1}, Case{0, 0, 1}}) {
        CKVInfoDecoder dec;
        dec.Initialize(data, c.length);
        dec.Seek(c.offset);
        ASSERT_EQ(c.offset, dec.GetOffset());
        EXPECT_EQ(c.end, dec.IsEndOfData()) << c.length << " at " << c.offset;
    }
}

// Seek accepts positions up to and including the length. In this test Seek answers 0 whether or
// not it moved, so the offset is checked instead.
TEST(InfoDecoder, SeekAndSkipStayInside) {
    const unsigned char data[10] = {};
    CKVInfoDecoder dec;
    dec.Initialize(data, 10);
    EXPECT_EQ(0, dec.Seek(4));
    EXPECT_EQ(4u, dec.GetOffset());
    for (std::uint32_t pos : {11u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(0, dec.Seek(pos));
        EXPECT_EQ(4u, dec.GetOffset()) << pos;
    }
    EXPECT_EQ(0, dec.Seek(10));
    EXPECT_EQ(10u, dec.GetOffset());
    dec.Seek(3);
    // Skipping 2 from offset 3 lands on 5.
    EXPECT_EQ(0, dec.SkipForward(2));
    EXPECT_EQ(5u, dec.GetOffset());
    // 5 + 0xFFFFFFFF would wrap to 4 in 32 bits. Instead the offset lands on the end, 10, and no
    // failure is set.
    EXPECT_EQ(0, dec.SkipForward(0xFFFFFFFFu));  // would wrap in 32 bits
    EXPECT_EQ(10u, dec.GetOffset());
    EXPECT_FALSE(dec.HasFailed());

    // Null data makes the length 0 whatever length was passed, so every read is refused.
    dec.Initialize(nullptr, 10);  // no data, whatever the length says
    EXPECT_EQ(0u, dec.GetLength());
    unsigned char v = 0;
    EXPECT_EQ(0u, dec.ReadUCHAR(v));
    // Initialize with no arguments detaches the data and clears the length.
    dec.Initialize();
    EXPECT_EQ(nullptr, dec.GetBuffer());
    EXPECT_EQ(0u, dec.GetLength());
    EXPECT_FALSE(dec.HasFailed());
}

// The string read into may share its characters with others, or be the very
// bytes being decoded.
TEST(InfoDecoder, StringTargetsAreNotAliased) {
    // target is copy-constructed from shared. Decoding into target must leave shared reading "keep
    // me" whether or not the two share storage.
    CTXString shared("keep me");
    CTXString target(shared);
    const unsigned char data[] = {2, 'o', 'k'};
    CKVInfoDecoder dec;
    dec.Initialize(data, 3);
    EXPECT_EQ(3u, dec.ReadString(target));
    EXPECT_EQ(CTXString("ok"), target);
    EXPECT_EQ(CTXString("keep me"), shared);

    // The decoder reads self's own characters while writing into self. Length 5 yields "hello" and
    // consumes 6 bytes of the 12.
    CTXString self("\x05hello world");
    dec.Initialize(reinterpret_cast<const unsigned char*>(static_cast<const char*>(self)),
                   static_cast<std::uint32_t>(self.GetLength()));
    EXPECT_EQ(6u, dec.ReadString(self));
    EXPECT_EQ(CTXString("hello"), self);
}

// DecodeObj answers 1 only when the object's read returns S_OK, the stream has not failed, and
// fewer than four bytes remain unread.
TEST(InfoDecoder, DecodeObjAnswers) {
    CKVInfoDecoder dec;
    const unsigned char one[] = {1, 2, 3, 4};
    ScriptObj obj;
    // Zero length, null data or a null object is refused before the object is ever called.
    EXPECT_EQ(0, dec.DecodeObj(one, 0, obj));
    EXPECT_EQ(0, dec.DecodeObj(static_cast<const unsigned char*>(nullptr), 4, obj));
    EXPECT_EQ(0, dec.DecodeObj(one, 4, nullptr));
    EXPECT_EQ(0, obj.calls);

    // The object reads nothing and leaves all four bytes unconsumed.
    EXPECT_EQ(0, dec.DecodeObj(one, 4, obj));  // reads nothing
    EXPECT_EQ(1, obj.calls);

    std::uint32_t value = 0;
    obj.read = [&](IKVObjInStream* in) { return in->ReadUINT32(value) == 4 ? S_OK : E_FAIL; };
    EXPECT_EQ(1, dec.DecodeObj(one, 4, obj));
    EXPECT_EQ(0x01020304u, value);
    // GetBuffer still returns the caller's pointer after decoding.
    EXPECT_EQ(one, dec.GetBuffer());  // still pointing at the data
    // Exercises the char-pointer and object-pointer overloads of DecodeObj.
    EXPECT_EQ(1, dec.DecodeObj(reinterpret_cast<const char*>(one), 4, &obj));

    obj.read = [](IKVObjInStream* in) {
        unsigned char c;
        in->ReadUCHAR(c);
        // The callback returns 1, not S_OK, so DecodeObj answers 0 even though the read succeeded.
        return 1;  // any non-zero answer is a failure
    };
    EXPECT_EQ(0, dec.DecodeObj(one, 4, obj));

    // A reader that ignores every answer is still refused when it ran out.
    obj.read = [](IKVObjInStream* in) {
        std::uint32_t a, b;
        in->ReadUINT32(a);
        in->ReadUINT32(b);
        return S_OK;
    };
    // The first ReadUINT32 consumes all four bytes, and the second is refused. The failure
    // outweighs the S_OK, and the offset stays at 4.
    EXPECT_EQ(0, dec.DecodeObj(one, 4, obj));
    EXPECT_TRUE(dec.HasFailed());
    EXPECT_EQ(4u, dec.GetOffset());
}

// ---------------------------------------------------------------------------
// Hostile encoded data

// Decodes a file list from an exactly sized heap copy of `data`.
int DecodeList(const Bytes& data, FileList& list, bool* failed = nullptr) {
    // Uses an exactly sized copy, as RunRead does, and reports the sticky failure through failed
    // when asked.
    const auto copy = HeapCopy(data);
    CKVInfoDecoder dec;
    const int ok = dec.DecodeObj(copy.get(), static_cast<std::uint32_t>(data.size()), list);
    if (failed != nullptr) *failed = dec.HasFailed();
    return ok;
}

// Decodes every proper prefix of kTwoEntries, from 0 to 23 bytes. A zero-length prefix is refused
// before any read, so failed stays false only for k = 0.
TEST(HostileData, EveryTruncationOfTheWorkedExampleIsRefused) {
    for (std::size_t k = 0; k < kTwoEntries.size(); ++k) {
        SCOPED_TRACE(k);
        const Bytes part(kTwoEntries.begin(), kTwoEntries.begin() + static_cast<std::ptrdiff_t>(k));
        FileList careful;
        bool failed = false;
        EXPECT_EQ(0, DecodeList(part, careful, &failed));
        EXPECT_EQ(k != 0, failed);

        // A reader that ignores every answer and never asks for the end.
        ScriptObj careless;
        // The careless reader ignores every answer and never checks for the end, so only the
        // decoder's own failure tracking can refuse the prefix.
        careless.read = [](IKVObjInStream* in) {
            std::uint32_t count, size;
            CTXString name;
            in->ReadUINT32(count);
            for (int i = 0; i < 2; ++i) {
                in->ReadString(name);
                in->ReadUINT32(size);
            }
            return S_OK;
        };
        const auto copy = HeapCopy(part);
        CKVInfoDecoder dec;
        // Both readers must be refused at every k. Only the full 24 bytes decode.
        EXPECT_EQ(0, dec.DecodeObj(copy.get(), static_cast<std::uint32_t>(k), careless));
    }
    FileList whole;
    EXPECT_EQ(1, DecodeList(kTwoEntries, whole));
}

// Counts or lengths that promise more than the data holds must be refused. Well-formed data may
// leave at most three trailing bytes.
TEST(HostileData, CountsAndLengthsPointingPastTheEnd) {
    struct Case {
        const char* name;
        Bytes data;
        int ok;
    };
    const Bytes entry = {1, 'a', 0, 0, 0, 7};
    // A count of 2^32-1, 2^31 or 65536 comes with one 6-byte entry, so the list runs out. A count
    // of 0 with four spare bytes fails the end check, while three spare bytes pass. "one empty
    // name" is count 1, name length 0 and size 0: 9 bytes.
    const Case cases[] = {
        {"count 2^32-1", Concat({0xFF, 0xFF, 0xFF, 0xFF}, entry), 0},
        {"count 2^31", Concat({0x80, 0, 0, 0}, entry), 0},
        {"count 65536", Concat({0, 1, 0, 0}, entry), 0},
        {"count 2, one entry", Concat({0, 0, 0, 2}, entry), 0},
        {"name length FF, 3 bytes follow", {0, 0, 0, 1, 0xFF, 'a', 'b', 'c'}, 0},
        {"name length 5, size missing", {0, 0, 0, 1, 5, 'a', '.', 't', 'x', 't'}, 0},
        {"four bytes left over", {0, 0, 0, 0, 1, 2, 3, 4}, 0},
        {"three padding bytes", {0, 0, 0, 0, 0, 0, 0}, 1},
        {"one empty name", {0, 0, 0, 1, 0, 0, 0, 0, 0}, 1},
        {"one entry", Concat({0, 0, 0, 1}, entry), 1},
    };
    for (const auto& c : cases) {
        FileList list;
        EXPECT_EQ(c.ok, DecodeList(c.data, list)) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Component and plain object

template <class Stream, class Itf>
void CheckComponent(const GUID& other) {
    IUnknown* unk = nullptr;
    ASSERT_EQ(S_OK, Stream::CreateInstance(&unk));
    void* p = nullptr;
    ASSERT_EQ(S_OK, unk->QueryInterface(Itf::GetIID(), &p));
    auto* itf = static_cast<Itf*>(p);
    // Initialize through the interface answers 0, as it does on the plain object.
    EXPECT_EQ(0, itf->Initialize());
    void* again = nullptr;
    // Asking the interface for IUnknown must return the same pointer CreateInstance gave. That is
    // the identity rule callers compare against.
    ASSERT_EQ(S_OK, itf->QueryInterface(IID_IUnknown, &again));
    EXPECT_EQ(unk, again);
    static_cast<IUnknown*>(again)->Release();
    // p is set non-null so the test can see a refused QueryInterface clear it.
    p = &p;
    EXPECT_EQ(E_NOINTERFACE, unk->QueryInterface(other, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(E_POINTER, unk->QueryInterface(Itf::GetIID(), nullptr));
    // The unk reference and the Itf reference make two counts, so releasing the Itf reference
    // leaves 1.
    EXPECT_EQ(1u, itf->Release());
    EXPECT_EQ(0u, unk->Release());  // destroyed (the leak check sees otherwise)

    Stream* made = Stream::CreateObject();
    ASSERT_NE(nullptr, made);
    EXPECT_TRUE(made->IsCounted());
    made->AddRef();
    EXPECT_EQ(0u, made->Release());
}

TEST(StreamComponent, CreationAndInterfaces) {
    // Each stream answers for its own interface and refuses the other stream's IID.
    CheckComponent<CKVInfoEncoder, IKVObjOutStream>(IID_IKVObjInStream);
    CheckComponent<CKVInfoDecoder, IKVObjInStream>(IID_IKVObjOutStream);
}

// A plain object survives a callee that takes and drops a reference.
TEST(StreamComponent, PlainObjectIsNotDestroyedByRelease) {
    // Stack objects are not counted. An AddRef and Release pair from a callee must not destroy
    // them, and Release answers 0.
    CKVInfoEncoder enc;
    ScriptObj obj;
    obj.write = [](IKVObjOutStream* out) {
        out->AddRef();
        out->WriteUCHAR(1);
        // The callback's answer hinges on Release returning 0, so EncodeObj's answer of 1 shows
        // both the write and the count.
        return out->Release() == 0 ? S_OK : E_FAIL;
    };
    EXPECT_EQ(1u, enc.EncodeObj(obj));
    EXPECT_FALSE(enc.IsCounted());
    // Releasing at count 0 answers 0 again, and the encoder stays usable afterwards.
    EXPECT_EQ(0u, enc.Release());  // does not go below 0
    EXPECT_EQ(1u, enc.WriteUCHAR(2));

    // A plain heap object is also uncounted: Release at 0 leaves it alive, and it must be deleted
    // explicitly.
    auto* heap = new CKVInfoDecoder();
    heap->AddRef();
    EXPECT_EQ(0u, heap->Release());
    EXPECT_EQ(0u, heap->GetLength());
    delete heap;
}

// Creates a decoder aggregated inside an outer IUnknown. Interface references then count on the
// outer, while the inner IUnknown keeps its own count.
TEST(StreamComponent, AggregatedStreamCountsOnTheOuter) {
    // A minimal outer that only counts, starting at 1 as if already held.
    struct Outer : IUnknown {
        std::int32_t QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
        std::uint32_t AddRef() override { return ++count; }
        std::uint32_t Release() override { return --count; }
        std::uint32_t count = 1;
    } outer;
    IUnknown* inner = nullptr;
    ASSERT_EQ(S_OK, CKVInfoDecoder::CreateInstance(&outer, &inner));
    void* p = nullptr;
    // Getting the interface through the inner object adds a reference on the outer, raising its
    // count from 1 to 2.
    ASSERT_EQ(S_OK, inner->QueryInterface(IID_IKVObjInStream, &p));
    EXPECT_EQ(2u, outer.count);
    static_cast<IKVObjInStream*>(p)->Release();
    EXPECT_EQ(1u, outer.count);
    EXPECT_EQ(0u, inner->Release());  // destroys the embedded decoder
}

// A separately built library reaches the streams only through their tables.
TEST(StreamComponent, SlotsCallableThroughRawTable) {
    // Reads the object's first word as its table of function slots. Each slot is then called with
    // the object passed first in place of this.
    CKVInfoEncoder enc;
    IKVObjOutStream* out = &enc;
    void** table = *reinterpret_cast<void***>(out);
    using WriteU32Fn = std::uint32_t (*)(void*, std::uint32_t);
    using WriteStrFn = std::uint32_t (*)(void*, const char*);
    using WriteObjRefFn = std::uint32_t (*)(void*, IKVStreamableObj&);
    using CountFn = std::uint32_t (*)(void*);
    // This slot takes a 32-bit value and answers 4.
    EXPECT_EQ(4u, reinterpret_cast<WriteU32Fn>(table[8])(out, 0x0A0B0C0D));
    // "ab" takes a length byte plus two characters, 3 in all.
    EXPECT_EQ(3u, reinterpret_cast<WriteStrFn>(table[9])(out, "ab"));
    ScriptObj obj;
    obj.write = [](IKVObjOutStream* o) { return o->WriteUCHAR(1) == 1 ? S_OK : E_FAIL; };
    EXPECT_EQ(1u, reinterpret_cast<WriteObjRefFn>(table[5])(out, obj));
    // Both counting slots answer 8 = 4 + 3 + 1, the bytes written so far.
    EXPECT_EQ(8u, reinterpret_cast<CountFn>(table[16])(out));
    EXPECT_EQ(8u, reinterpret_cast<CountFn>(table[17])(out));

    CKVInfoDecoder dec;
    IKVObjInStream* in = &dec;
    table = *reinterpret_cast<void***>(in);
    using InitFn = std::int32_t (*)(void*, const unsigned char*, std::uint32_t);
    using ReadU32Fn = std::uint32_t (*)(void*, std::uint32_t&);
    using ReadStrFn = std::uint32_t (*)(void*, CTXString&);
    using EndFn = int (*)(void*);
    // This slot takes the encoded bytes and their length and answers 0.
    EXPECT_EQ(0, reinterpret_cast<InitFn>(table[4])(in, enc.GetBuffer(), 8));
    std::uint32_t v = 0;
    EXPECT_EQ(4u, reinterpret_cast<ReadU32Fn>(table[9])(in, v));
    EXPECT_EQ(0x0A0B0C0Du, v);
    CTXString s;
    // Reading the 32-bit value consumed 4 bytes. The string takes 3 more and yields "ab".
    EXPECT_EQ(3u, reinterpret_cast<ReadStrFn>(table[10])(in, s));
    EXPECT_EQ(CTXString("ab"), s);
    // At offset 7 of 8, one byte remains. That is fewer than four, so this slot answers 1.
    EXPECT_EQ(1, reinterpret_cast<EndFn>(table[15])(in));
    // Slot 18 answers 7, the bytes consumed, and slot 20 answers 8, the total length.
    EXPECT_EQ(7u, reinterpret_cast<CountFn>(table[18])(in));
    EXPECT_EQ(8u, reinterpret_cast<CountFn>(table[20])(in));
}

}  // namespace
