// Text forms of encoded objects: hexadecimal, Perplex and MIME base64.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "serial/kvinfcod.h"
#include "serial/streamtest.h"

namespace {

using kvtest::Bytes;
using kvtest::EncodedBytes;
using kvtest::FileList;
using kvtest::ScriptObj;

// An object that writes the given bytes, and reads back as many as there are.
struct BytesObj : ScriptObj {
    // bytes is what the write script emits and got is what the read script collects, so a round
    // trip is checked by comparing the two vectors.
    Bytes bytes, got;
    explicit BytesObj(Bytes b = {}) : bytes(std::move(b)) {
        // The whole vector goes out in one WriteBuffer call, with its size narrowed to 32 bits.
        write = [this](IKVObjOutStream* out) {
            out->WriteBuffer(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<std::uint32_t>(bytes.size()));
            return S_OK;
        };
        read = [this](IKVObjInStream* in) {
            // Copies GetLength bytes starting at GetBuffer, then skips past them so the stream
            // position ends after everything that was read.
            got.assign(in->GetBuffer(), in->GetBuffer() + in->GetLength());
            in->SkipForward(in->GetLength());
            return S_OK;
        };
    }
};

// Builds the string from the buffer and its length rather than from a terminating NUL, so exactly
// GetLength characters are compared.
std::string Text(CKVInfoEncoder& enc) {
    return std::string(reinterpret_cast<const char*>(enc.GetBuffer()), enc.GetLength());
}

// ---------------------------------------------------------------------------
// Hexadecimal

TEST(HexForm, EncodeAndDecode) {
    CKVInfoEncoder enc;
    BytesObj obj({0x01, 0xAB, 0xFF});
    // Three bytes become six upper-case digits: GetLength reports the text's 6 characters, while
    // GetOffset still reports the 3 binary bytes written.
    ASSERT_EQ(1, enc.HexEncodeObj(obj));
    EXPECT_EQ("01ABFF", Text(enc));
    EXPECT_EQ(6u, enc.GetLength());
    EXPECT_STREQ("01ABFF", enc.GetText());
    EXPECT_EQ(3u, enc.GetOffset());

    CKVInfoDecoder dec;
    BytesObj back;
    // Lower-case digits decode as well; this overload takes a NUL-terminated text and the object
    // by reference.
    EXPECT_EQ(1, dec.HexDecodeObj("01abff", back));
    EXPECT_EQ(obj.bytes, back.got);
    EXPECT_EQ(nullptr, dec.GetBuffer());  // the converted bytes were temporary
    // The length-limited overload reads only the first 6 characters, so the trailing "xx" is never
    // examined; it takes the object by pointer.
    EXPECT_EQ(1, dec.HexDecodeObj("01ABFFxx", 6, &back));
    EXPECT_EQ(obj.bytes, back.got);
}

TEST(HexForm, TextIsMadeOnce) {
    CKVInfoEncoder enc;
    EXPECT_EQ(0, enc.Hex());  // nothing written
    enc.WriteUINT16(0x0A0B);
    // WriteUINT16(0x0A0B) produced the text "0A0B", so the high byte was written first.
    EXPECT_EQ(1, enc.Hex());
    enc.WriteUCHAR(0xCC);  // the text does not follow later writes
    // Once a text exists, both Hex and Perplex return 0, and the text stays "0A0B" although the
    // offset has moved on to 3.
    EXPECT_EQ(0, enc.Hex());
    EXPECT_EQ(0, enc.Perplex());
    EXPECT_EQ("0A0B", Text(enc));
    EXPECT_EQ(3u, enc.GetOffset());
    // Initialize discards the text along with the written bytes, so GetText is null and the length
    // is 0.
    enc.Initialize();
    EXPECT_EQ(nullptr, enc.GetText());
    EXPECT_EQ(0u, enc.GetLength());
}

TEST(HexForm, RefusedEncodingsMakeNoText) {
    CKVInfoEncoder enc;
    ScriptObj failing;
    // The script writes a value and then reports E_FAIL; both encoders must return 0 and leave no
    // text behind.
    failing.write = [](IKVObjOutStream* out) {
        out->WriteUINT32(1);
        return E_FAIL;
    };
    EXPECT_EQ(0, enc.HexEncodeObj(failing));
    EXPECT_EQ(nullptr, enc.GetText());
    EXPECT_EQ(0, enc.PerplexEncodeObj(&failing));
    EXPECT_EQ(nullptr, enc.GetText());

    ScriptObj overlong;
    // The script returns S_OK, yet with a 300-character string HexEncodeObj returns 0, and a later
    // Hex call also makes no text from whatever was written.
    overlong.write = [](IKVObjOutStream* out) {
        out->WriteUINT32(1);
        out->WriteString(std::string(300, 'x').c_str());
        return S_OK;
    };
    EXPECT_EQ(0, enc.HexEncodeObj(overlong));
    EXPECT_EQ(0, enc.Hex());
    EXPECT_EQ(nullptr, enc.GetText());
    EXPECT_EQ(0, enc.HexEncodeObj(nullptr));
}

TEST(HexForm, DecodingRefusals) {
    CKVInfoDecoder dec;
    BytesObj obj;
    // Odd lengths, empty and null texts, and a null object are all refused before the read script
    // runs, which the zero call count below confirms.
    EXPECT_EQ(0, dec.HexDecodeObj("01A", obj));  // odd
    EXPECT_EQ(0, dec.HexDecodeObj("", obj));
    EXPECT_EQ(0, dec.HexDecodeObj(nullptr, obj));
    EXPECT_EQ(0, dec.HexDecodeObj(nullptr, 4, obj));
    EXPECT_EQ(0, dec.HexDecodeObj("0102", 4, nullptr));
    EXPECT_EQ(0, obj.calls);
}

TEST(HexForm, Digits) {
    const char* digits = "0123456789ABCDEF";
    for (unsigned char n = 0; n < 16; ++n) {
        // Encoding gives upper-case digits; decoding accepts both cases.
        EXPECT_EQ(digits[n], CKVInfoEncoder::ToHexNibble(n));
        EXPECT_EQ(n, CKVInfoDecoder::FromHexNibble(digits[n]));
        EXPECT_EQ(n, CKVInfoDecoder::FromHexNibble(static_cast<char>(std::tolower(digits[n]))));
    }
    // Values of 16 and above map to '0', and characters that are not hex digits map to 0; neither
    // case is reported as an error.
    for (unsigned char n : {16, 200, 255}) EXPECT_EQ('0', CKVInfoEncoder::ToHexNibble(n));
    for (char c : {'g', 'G', ' ', '\0', '\xFF'}) EXPECT_EQ(0, CKVInfoDecoder::FromHexNibble(c));

    unsigned char data[3] = {9, 9, 9};
    // With length 5, "zz" gives 0x00 because z reads as 0, "7f" gives 0x7F, and the odd trailing
    // "F" is ignored; data[2] keeps its 9.
    EXPECT_EQ(2u, CKVInfoDecoder::SetFromHex("zz7fF", data, 5));  // the odd character is left
    EXPECT_EQ((Bytes{0x00, 0x7F, 9}), Bytes(data, data + 3));
    char text[5] = "xxxx";
    // Two bytes give four digits plus a NUL, which exactly fills the five-character buffer.
    CKVInfoEncoder::DumpToHex(text, data, 2);
    EXPECT_STREQ("007F", text);
}

// ---------------------------------------------------------------------------
// Perplex

TEST(PerplexForm, AlphabetAndReverseTable) {
    // Digit d maps to alphabet[d] in both directions; the assertions require 41 distinct printable
    // characters.
    const std::string alphabet = CKVInfoEncoder::zPerplexChars;
    ASSERT_EQ(41u, alphabet.size());
    EXPECT_EQ(41u, std::set<char>(alphabet.begin(), alphabet.end()).size());
    std::set<unsigned char> inAlphabet;
    for (std::size_t d = 0; d < alphabet.size(); ++d) {
        const char c = alphabet[d];
        EXPECT_TRUE(std::isgraph(static_cast<unsigned char>(c))) << c;
        EXPECT_EQ(c, CKVInfoEncoder::MapToPerplex(static_cast<unsigned char>(d)));
        EXPECT_EQ(d, CKVInfoDecoder::MapFromPerplex(c));
        inAlphabet.insert(static_cast<unsigned char>(c));
    }
    // Bytes outside the alphabet: a lower-case letter decodes to the digit of its upper-case form
    // (0 if that letter is not in the alphabet either), and every other byte decodes to 0.
    for (int c = 0; c < 256; ++c) {
        if (inAlphabet.count(static_cast<unsigned char>(c)) != 0) continue;
        const int expect = std::islower(c) ? CKVInfoDecoder::MapFromPerplex(static_cast<char>(std::toupper(c))) : 0;
        EXPECT_EQ(expect, CKVInfoDecoder::zDePerplexMap[c]) << c;
    }
    // Digits of 41 and above wrap to the character of digit 0.
    EXPECT_EQ(alphabet[0], CKVInfoEncoder::MapToPerplex(41));
    EXPECT_EQ(alphabet[0], CKVInfoEncoder::MapToPerplex(255));
}

TEST(PerplexForm, DigitsOfValues) {
    struct Case {
        Bytes bytes;
        int digits[6];
    };
    // Each 4-byte group, read big-endian, becomes six base-41 digits, least significant first. For
    // example, 70000 = 13 + 26*41 + 0*41^2 + 1*41^3 gives {13, 26, 0, 1, 0, 0}.
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
        {{0, 0, 0, 0x29}, {0, 1, 0, 0, 0, 0}},              // 41
        {{0xFF, 0xFF, 0xFF, 0xFF}, {36, 12, 10, 38, 2, 37}},  // 4294967295 in base 41
        {{0x00, 0x01, 0x11, 0x70}, {13, 26, 0, 1, 0, 0}},     // 70000
    };
    for (const auto& c : cases) {
        std::string expect;
        for (int d : c.digits) expect += CKVInfoEncoder::zPerplexChars[d];
        CKVInfoEncoder enc;
        BytesObj obj(c.bytes);
        ASSERT_EQ(1, enc.PerplexEncodeObj(obj));
        EXPECT_EQ(expect, Text(enc));

        CKVInfoDecoder dec;
        BytesObj back;
        EXPECT_EQ(1, dec.PerplexDecodeObj(expect.c_str(), back));
        EXPECT_EQ(c.bytes, back.got);
    }
}

TEST(PerplexForm, PaddingStaysInTheEncoding) {
    CKVInfoEncoder enc;
    BytesObj obj({1, 2, 3, 4, 5});
    ASSERT_EQ(1, enc.PerplexEncodeObj(obj));
    // Five bytes are padded with zeros to 8 (two groups) and become 12 characters; GetOffset
    // reports 8, so the padding is part of the encoding.
    EXPECT_EQ(12u, enc.GetLength());
    EXPECT_EQ(8u, enc.GetOffset());
    // A text already exists, so Hex returns 0.
    EXPECT_EQ(0, enc.Hex());  // a text exists
    enc.Initialize();
    // Writing the bytes directly and then calling Perplex goes through the same conversion as
    // PerplexEncodeObj.
    ASSERT_EQ(5u, enc.WriteBuffer("\x01\x02\x03\x04\x05", 5));
    ASSERT_EQ(1, enc.Perplex());
    const std::string text = Text(enc);

    CKVInfoDecoder dec;
    BytesObj back;
    EXPECT_EQ(1, dec.PerplexDecodeObj(text.c_str(), back));
    // The three padding zeros come back as data: the reader sees 8 bytes, not 5.
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 0, 0, 0}), back.got);

    // Already a multiple of 4: nothing added.
    enc.Initialize();
    // Four bytes are already one whole group, so they become exactly 6 characters with no padding.
    enc.WriteUINT32(7);
    ASSERT_EQ(1, enc.Perplex());
    EXPECT_EQ(4u, enc.GetOffset());
    EXPECT_EQ(6u, enc.GetLength());
}

TEST(PerplexForm, DecodingRefusalsAndForeignCharacters) {
    CKVInfoDecoder dec;
    BytesObj obj;
    // Lengths that are not a multiple of 6 are refused, along with empty and null texts, before
    // the object is read.
    for (const char* bad : {"0", "00000", "0000000", ""}) EXPECT_EQ(0, dec.PerplexDecodeObj(bad, obj)) << bad;
    EXPECT_EQ(0, dec.PerplexDecodeObj(nullptr, obj));
    EXPECT_EQ(0, obj.calls);

    EXPECT_EQ(0u, CKVInfoDecoder::FromPerplex("!!!!!!"));
    // 'a' in the least significant place counts as 10, the digit of 'A'.
    EXPECT_EQ(10u, CKVInfoDecoder::FromPerplex("a00000"));  // lower case reads as upper case
    EXPECT_EQ(CKVInfoDecoder::FromPerplex("ZZZZZZ"), CKVInfoDecoder::FromPerplex("zzzzzz"));
    // Six top digits exceed 32 bits; the value wraps, nothing is reported.
    const std::string top(6, CKVInfoEncoder::zPerplexChars[40]);
    // Trace: 40 times (1 + 41 + ... + 41^5) = 41^6 - 1 = 4750104240; less 2^32 = 4294967296, this
    // leaves 455136944.
    EXPECT_EQ(455136944u, CKVInfoDecoder::FromPerplex(top.c_str()));

    unsigned char data[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Of the eight characters only the first group of six is used: 41 becomes the big-endian bytes
    // 0 0 0 41, the trailing "01" is ignored, and 4 is returned.
    EXPECT_EQ(4u, CKVInfoDecoder::SetFromPerplex("010000" "01", data, 8));  // whole groups only
    EXPECT_EQ((Bytes{0, 0, 0, 41, 9, 9, 9, 9}), Bytes(data, data + 8));
    char text[8] = "xxxxxxx";
    // Of the seven bytes only the first whole group of four is encoded: six characters and a NUL.
    CKVInfoEncoder::DumpToPerplex(text, data, 7);  // the partial group is not read
    EXPECT_STREQ("010000", text);
}

// The worked example through both text forms, and every truncation of its
// texts refused (even lengths for hexadecimal, whole groups for Perplex).
TEST(TextForms, FileListRoundTripAndTruncations) {
    FileList list;
    // Both forms describe the same 24 encoded bytes: 48 hex characters, or 6 Perplex groups of 6
    // characters.
    list.entries = {{"a.txt", 10}, {"dir/b", 70000}};
    for (bool perplex : {false, true}) {
        SCOPED_TRACE(perplex ? "perplex" : "hex");
        CKVInfoEncoder enc;
        ASSERT_EQ(1, perplex ? enc.PerplexEncodeObj(list) : enc.HexEncodeObj(list));
        const std::string text = Text(enc);
        EXPECT_EQ(perplex ? 36u : 48u, text.size());

        CKVInfoDecoder dec;
        FileList back;
        ASSERT_EQ(1, perplex ? dec.PerplexDecodeObj(text.c_str(), back) : dec.HexDecodeObj(text.c_str(), back));
        EXPECT_EQ(list.entries, back.entries);

        // Every proper prefix, from the empty text up to one character short, must return 0,
        // including prefixes of well-formed length.
        for (std::size_t k = 0; k < text.size(); ++k) {
            FileList part;
            const std::string cut = text.substr(0, k);
            EXPECT_EQ(0, perplex ? dec.PerplexDecodeObj(cut.c_str(), part) : dec.HexDecodeObj(cut.c_str(), part))
                << k;
        }
    }
}

// ---------------------------------------------------------------------------
// Base64, against encodings made independently (Python's base64 module).

struct Base64Case {
    std::string bytes;
    const char* text;
};

// Each case pairs raw bytes with the expected text; 1 or 2 leftover bytes are padded with "==" or
// "=" to four characters.
const Base64Case kBase64[] = {
    {"", ""},
    {"a", "YQ=="},
    {"ab", "YWI="},
    {"abc", "YWJj"},
    {"abcd", "YWJjZA=="},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"Many hands make light work.", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu"},
    {"\xFF\xFE\xFD", "//79"},
    {"\x80", "gA=="},
    {"\xFB\xFF", "+/8="},
    {">?\xBF", "Pj+/"},
};

// Bytes 1 to 255 (a text cannot hold 0).
std::string AllBytes() {
    std::string s;
    for (int i = 1; i < 256; ++i) s += static_cast<char>(i);
    return s;
}
// 255 bytes make 85 whole groups of three, so the expected text has no '=' padding.
const char* const kAllBytesBase64 =
    "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RF"
    "RkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImK"
    "i4yNjo+QkZKTlJWWl5iZmpucnZ6foKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr/AwcLDxMXGx8jJysvMzc7P"
    "0NHS09TV1tfY2drb3N3e3+Dh4uPk5ebn6Onq6+zt7u/w8fLz9PX29/j5+vv8/f7/";

void CheckBase64(const std::string& bytes, const std::string& text) {
    std::string out(text.size() + 8, '#');
    // Although the length argument of 12345 far exceeds the input, the output still matches, so
    // encoding stops at the input's NUL terminator.
    CKVInfoEncoder::DumpToMIMEBase64(&out[0], bytes.c_str(), 12345);
    EXPECT_EQ(text, out.c_str());
    EXPECT_EQ('#', out[text.size() + 1]);  // writes the NUL and no further

    std::string back(bytes.size() + 8, '#');
    // The length argument is 0; the decoder returns the number of bytes produced and writes a NUL
    // right after them.
    EXPECT_EQ(bytes.size(), CKVInfoDecoder::SetFromMIMEBase64(text.c_str(), &back[0], 0));
    EXPECT_EQ(bytes, back.substr(0, bytes.size()));
    EXPECT_EQ('\0', back[bytes.size()]);
}

TEST(Base64Form, MatchesAnIndependentEncoding) {
    for (const auto& c : kBase64) {
        SCOPED_TRACE(c.text);
        CheckBase64(c.bytes, c.text);
    }
    CheckBase64(AllBytes(), kAllBytesBase64);
}

TEST(Base64Form, LenientDecoding) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    const Case cases[] = {
        {"YQ", "a"},                  // no padding
        {"YWI", "ab"},
        {"Y", "`"},                   // one character: its top six bits
        {"YWJj=ignored", "abc"},      // nothing after the first '='
        {"YW=J", "a"},
        {"=YWJj", ""},
        {"Y!Jj", std::string("`\x02\x63", 3)},  // outside the alphabet reads as 0
        {"YW\nJj", std::string("a`\x09\x8c", 4)},  // line breaks are not skipped
    };
    for (const auto& c : cases) {
        char out[16];
        std::memset(out, '#', sizeof out);
        // Each case checks the returned count, the bytes, and the NUL written directly after them.
        EXPECT_EQ(c.bytes.size(), CKVInfoDecoder::SetFromMIMEBase64(c.text, out, 0)) << c.text;
        EXPECT_EQ(c.bytes, std::string(out, c.bytes.size())) << c.text;
        EXPECT_EQ('\0', out[c.bytes.size()]) << c.text;
    }
    char out[4] = "###";
    // A null text returns 0 but still terminates the output; a null output returns 0; a null input
    // to the encoder writes an empty string.
    EXPECT_EQ(0u, CKVInfoDecoder::SetFromMIMEBase64(nullptr, out, 0));
    EXPECT_EQ('\0', out[0]);
    EXPECT_EQ(0u, CKVInfoDecoder::SetFromMIMEBase64("YWJj", nullptr, 0));
    CKVInfoEncoder::DumpToMIMEBase64(out, nullptr, 0);
    EXPECT_EQ('\0', out[0]);
}

TEST(Base64Form, AlphabetMapping) {
    const std::string alphabet = CKVInfoEncoder::zMIMEBase64Chars;
    ASSERT_EQ(64u, alphabet.size());
    for (unsigned char v = 0; v < 64; ++v) {
        EXPECT_EQ(alphabet[v], CKVInfoEncoder::MapToMIMEBase64(v));
        EXPECT_EQ(v, CKVInfoDecoder::MapFromMIMEBase64(alphabet[v]));
    }
    // 64 wraps to the character of 0; '=', the characters '-' and '_', and other foreign
    // characters all decode to 0.
    EXPECT_EQ('A', CKVInfoEncoder::MapToMIMEBase64(64));
    for (char c : {'=', '\0', '-', '_', ' ', '\xC3'}) EXPECT_EQ(0, CKVInfoDecoder::MapFromMIMEBase64(c));
}

}  // namespace
