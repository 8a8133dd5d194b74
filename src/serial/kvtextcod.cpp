// Text forms of encoded objects: hexadecimal, Perplex and MIME base64.
#include <cstring>
#include <new>

#include "serial/kvinfcod.h"
#include "serial/netbyte.h"

namespace {

// The limit keeps textLength + 1 in 32 bits, so MakeText can store the length as std::uint32_t
// without losing bits.
constexpr std::uint64_t kMaxTextLength = 0xFFFFFFFEu;  // the NUL must fit in 32 bits too
constexpr int kPerplexBase = 41;
constexpr int kPerplexDigits = 6;  // 41^6 > 2^32

// Digit of every byte value for an alphabet; 0 outside it.
struct DigitTable {
    unsigned char digit[256];
};

// Builds the reverse lookup for an alphabet: the character at index i maps back to digit i. With
// foldCase, the lower-case form of each upper-case letter maps to the same digit, so decoding
// accepts either case.
constexpr DigitTable ReverseOf(const char* alphabet, int size, bool foldCase) {
    DigitTable t{};
    for (int i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(alphabet[i]);
        t.digit[c] = static_cast<unsigned char>(i);
        if (foldCase && c >= 'A' && c <= 'Z') t.digit[c - 'A' + 'a'] = static_cast<unsigned char>(i);
    }
    return t;
}

// Every character distinct, printable, and none that a shell, URL or printf
// format would read specially.
constexpr bool IsPlainAlphabet(const char* alphabet, int size) {
    for (int i = 0; i < size; ++i) {
        const char c = alphabet[i];
        if (c <= ' ' || c >= 0x7F) return false;
        for (const char* bad = "\"'\\`$%&*?[]{}()<>|;#!~=,:/ "; *bad != '\0'; ++bad)
            if (c == *bad) return false;
        for (int j = 0; j < i; ++j)
            if (alphabet[j] == c) return false;
        if (c >= 'a' && c <= 'z') return false;  // lower case reads as upper case
    }
    // The alphabet must end exactly at size, so a string with extra characters fails the check.
    return alphabet[size] == '\0';
}

static_assert(IsPlainAlphabet(CKVInfoEncoder::zPerplexChars, kPerplexBase),
              "the Perplex alphabet is 41 distinct plain characters");

// Perplex decoding folds case, which is why IsPlainAlphabet rejects lower-case letters. Base64
// keeps case because its upper- and lower-case letters are different digits.
constexpr DigitTable kDePerplex = ReverseOf(CKVInfoEncoder::zPerplexChars, kPerplexBase, true);
constexpr DigitTable kDeBase64 = ReverseOf(CKVInfoEncoder::zMIMEBase64Chars, 64, false);

// The low 8 bits of v as a char.
char ByteChar(unsigned v) {
    // Copying through memcpy gives the char the same bit pattern even where char is signed and the
    // value is above 127.
    const auto byte = static_cast<unsigned char>(v);
    char c;
    std::memcpy(&c, &byte, 1);
    return c;
}

}  // namespace

// Binds the class's public map to the table built at compile time, so no copy is made.
const unsigned char (&CKVInfoDecoder::zDePerplexMap)[256] = kDePerplex.digit;

// ---------------------------------------------------------------------------
// Encoder: text out

int CKVInfoEncoder::MakeText(std::uint64_t textLength,
                             void (*dump)(char*, const unsigned char*, std::uint32_t)) {
    // Returns 0 without allocating when the text plus its NUL would not fit the 32-bit length
    // field.
    if (textLength > kMaxTextLength) return 0;
    char* text = new (std::nothrow) char[textLength + 1];
    if (text == nullptr) return 0;
    // The dump function must write at most textLength characters plus one NUL, which is all the
    // buffer holds.
    dump(text, m_buffer.GetData(), m_ulOffset);
    m_pText = text;
    m_bTextOwned = 1;
    m_ulTextLength = static_cast<std::uint32_t>(textLength);
    return 1;
}

int CKVInfoEncoder::Hex() {
    // Runs only once per encoding. It refuses an empty buffer, a text already built, or a failed
    // write.
    if (m_ulOffset == 0 || m_pText != nullptr || m_bFailed) return 0;
    // Each byte becomes two digits, so 5 bytes need 10 characters.
    return MakeText(2 * std::uint64_t{m_ulOffset}, DumpToHex);
}

int CKVInfoEncoder::Perplex() {
    if (m_ulOffset == 0 || m_pText != nullptr || m_bFailed) return 0;
    // Perplex works on 4-byte groups. With 5 bytes, pad is 3, the buffer grows to 8 bytes, and the
    // text is 2 groups of 6 characters, 12 in all. The padding bytes stay in the buffer, so
    // decoding gives back 8 bytes.
    const std::uint32_t pad = (4 - m_ulOffset % 4) % 4;
    if (pad != 0) {
        if (!m_buffer.SafeMemCopy(m_ulOffset, nullptr, pad)) return 0;
        m_ulOffset += pad;
    }
    return MakeText(std::uint64_t{m_ulOffset} / 4 * kPerplexDigits, DumpToPerplex);
}

int CKVInfoEncoder::HexEncodeObj(IKVStreamableObj* object) {
    // Initialize runs before writing, so the text covers only this object. No text is made when
    // WriteObj fails.
    Initialize();
    return WriteObj(object) != 0 ? Hex() : 0;
}

int CKVInfoEncoder::HexEncodeObj(IKVStreamableObj& object) {
    return HexEncodeObj(&object);
}

int CKVInfoEncoder::PerplexEncodeObj(IKVStreamableObj* object) {
    Initialize();
    return WriteObj(object) != 0 ? Perplex() : 0;
}

int CKVInfoEncoder::PerplexEncodeObj(IKVStreamableObj& object) {
    return PerplexEncodeObj(&object);
}

char CKVInfoEncoder::ToHexNibble(unsigned char n) {
    if (n < 10) return static_cast<char>('0' + n);
    if (n < 16) return static_cast<char>('A' + (n - 10));
    // Values above 15 come out as '0' instead of failing.
    return '0';
}

void CKVInfoEncoder::DumpToHex(char* text, const unsigned char* data, std::uint32_t length) {
    if (text == nullptr) return;
    // With no data, the output is an empty string.
    if (data == nullptr) length = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        *text++ = ToHexNibble(static_cast<unsigned char>(data[i] >> 4));
        *text++ = ToHexNibble(static_cast<unsigned char>(data[i] & 0x0F));
    }
    *text = '\0';
}

char CKVInfoEncoder::MapToPerplex(unsigned char digit) {
    // An out-of-range digit falls back to the alphabet's first character.
    return zPerplexChars[digit < kPerplexBase ? digit : 0];
}

// Writes the least significant digit first. For value 42, the digits are 1, 1, 0, 0, 0, 0, because
// 42 = 1 + 1×41. Writes no NUL.
void CKVInfoEncoder::ToPerplex(std::uint32_t value, char* text) {
    if (text == nullptr) return;
    for (int k = 0; k < kPerplexDigits; ++k) {
        text[k] = MapToPerplex(static_cast<unsigned char>(value % kPerplexBase));
        value /= kPerplexBase;
    }
}

void CKVInfoEncoder::DumpToPerplex(char* text, const unsigned char* data, std::uint32_t length) {
    if (text == nullptr) return;
    if (data == nullptr) length = 0;
    // Each full 4-byte group is read with KVLoadBE32 and becomes 6 characters. A tail shorter than
    // 4 bytes is dropped. Perplex() pads the buffer so there is no tail.
    for (std::uint32_t i = 0; i + 4 <= length; i += 4, text += kPerplexDigits)
        ToPerplex(KVLoadBE32(data + i), text);
    *text = '\0';
}

char CKVInfoEncoder::MapToMIMEBase64(unsigned char value) {
    return zMIMEBase64Chars[value < 64 ? value : 0];
}

// Reads data as a NUL-terminated string and ignores length, so encoding stops at the first zero
// byte.
void CKVInfoEncoder::DumpToMIMEBase64(char* text, const char* data, std::uint32_t /*length*/) {
    if (text == nullptr) return;
    const auto* p = reinterpret_cast<const unsigned char*>(data != nullptr ? data : "");
    for (;;) {
        if (p[0] == 0) break;
        // z is read only when y is nonzero, so reading never passes the terminating NUL.
        const unsigned x = p[0], y = p[1], z = y != 0 ? p[2] : 0;
        *text++ = MapToMIMEBase64(static_cast<unsigned char>(x >> 2));
        *text++ = MapToMIMEBase64(static_cast<unsigned char>(((x & 3) << 4) | (y >> 4)));
        // For the input "Ma", x is 77 and y is 97. This gives digits 19, 22 and 4, then one '='
        // because z is 0. A single leftover byte gives two digits and "==".
        if (y == 0) {
            *text++ = '=';
            *text++ = '=';
            break;
        }
        *text++ = MapToMIMEBase64(static_cast<unsigned char>(((y & 15) << 2) | (z >> 6)));
        if (z == 0) {
            *text++ = '=';
            break;
        }
        *text++ = MapToMIMEBase64(static_cast<unsigned char>(z & 63));
        p += 3;
    }
    *text = '\0';
}

// ---------------------------------------------------------------------------
// Decoder: text in

int CKVInfoDecoder::DecodeText(const char* text, std::uint32_t length, std::uint32_t groupChars,
                               std::uint32_t groupBytes,
                               std::uint32_t (*convert)(const char*, unsigned char*, std::uint32_t),
                               IKVStreamableObj* object) {
    // A length that is not a whole number of groups is rejected. For example, an odd-length hex
    // string returns 0.
    if (text == nullptr || object == nullptr || length == 0 || length % groupChars != 0) return 0;
    // Counted by groups, so no intermediate product can pass 32 bits.
    const std::uint32_t bytes = length / groupChars * groupBytes;
    // A Perplex length of 12 gives 2 groups and 8 bytes. A hex length of 10 gives 5 bytes.
    auto* data = new (std::nothrow) unsigned char[bytes];
    if (data == nullptr) return 0;
    // The result of convert is not checked. Characters outside the alphabet decode as digit 0
    // instead of failing.
    convert(text, data, length);
    const int result = DecodeObj(data, bytes, object);
    delete[] data;
    // Keep the outcome (HasFailed) but not the pointer to the freed bytes.
    m_pData = nullptr;
    m_ulLength = 0;
    m_ulOffset = 0;
    return result;
}

int CKVInfoDecoder::HexDecodeObj(const char* text, std::uint32_t length, IKVStreamableObj* object) {
    return DecodeText(text, length, 2, 1, SetFromHex, object);
}

int CKVInfoDecoder::HexDecodeObj(const char* text, IKVStreamableObj* object) {
    if (text == nullptr) return 0;
    // This overload takes the length from strlen, so text must be NUL-terminated.
    return HexDecodeObj(text, static_cast<std::uint32_t>(std::strlen(text)), object);
}

int CKVInfoDecoder::HexDecodeObj(const char* text, std::uint32_t length, IKVStreamableObj& object) {
    return HexDecodeObj(text, length, &object);
}

int CKVInfoDecoder::HexDecodeObj(const char* text, IKVStreamableObj& object) {
    return HexDecodeObj(text, &object);
}

int CKVInfoDecoder::PerplexDecodeObj(const char* text, std::uint32_t length,
                                     IKVStreamableObj* object) {
    return DecodeText(text, length, kPerplexDigits, 4, SetFromPerplex, object);
}

int CKVInfoDecoder::PerplexDecodeObj(const char* text, IKVStreamableObj* object) {
    if (text == nullptr) return 0;
    return PerplexDecodeObj(text, static_cast<std::uint32_t>(std::strlen(text)), object);
}

int CKVInfoDecoder::PerplexDecodeObj(const char* text, std::uint32_t length,
                                     IKVStreamableObj& object) {
    return PerplexDecodeObj(text, length, &object);
}

int CKVInfoDecoder::PerplexDecodeObj(const char* text, IKVStreamableObj& object) {
    return PerplexDecodeObj(text, &object);
}

unsigned char CKVInfoDecoder::FromHexNibble(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    // Accepts both cases. Any other character reads as 0 with no error.
    return 0;
}

std::uint32_t CKVInfoDecoder::SetFromHex(const char* text, unsigned char* data, std::uint32_t length) {
    if (text == nullptr || data == nullptr) return 0;
    // An odd trailing character is ignored. DecodeText has already rejected odd lengths.
    const std::uint32_t bytes = length / 2;
    for (std::uint32_t i = 0; i < bytes; ++i)
        data[i] = static_cast<unsigned char>(FromHexNibble(text[2 * i]) * 16 +
                                             FromHexNibble(text[2 * i + 1]));
    return bytes;
}

unsigned char CKVInfoDecoder::MapFromPerplex(char c) {
    // Case-folded, so 'a' and 'A' give the same digit. Unknown characters give 0.
    return zDePerplexMap[static_cast<unsigned char>(c)];
}

std::uint32_t CKVInfoDecoder::FromPerplex(const char* text) {
    if (text == nullptr) return 0;
    std::uint32_t value = 0, weight = 1;  // both wrap modulo 2^32
    for (int k = 0; k < kPerplexDigits; ++k, weight *= kPerplexBase)
        value += MapFromPerplex(text[k]) * weight;
    return value;
}

std::uint32_t CKVInfoDecoder::SetFromPerplex(const char* text, unsigned char* data,
                                             std::uint32_t length) {
    if (text == nullptr || data == nullptr) return 0;
    const std::uint32_t groups = length / kPerplexDigits;
    for (std::uint32_t g = 0; g < groups; ++g)
        KVStoreBE32(data + 4 * std::size_t{g}, FromPerplex(text + kPerplexDigits * std::size_t{g}));
    return 4 * groups;
}

unsigned char CKVInfoDecoder::MapFromMIMEBase64(char c) {
    // Case-sensitive. Characters outside the alphabet, including line breaks, read as 0.
    return kDeBase64.digit[static_cast<unsigned char>(c)];
}

std::uint32_t CKVInfoDecoder::SetFromMIMEBase64(const char* text, char* data, std::uint32_t /*length*/) {
    if (data == nullptr) return 0;
    if (text == nullptr) text = "";
    std::uint32_t n = 0;
    for (;;) {
        unsigned v[4] = {};
        int got = 0;
        // Collects up to 4 digits and stops early at the end of the text or at '='.
        for (; got < 4 && *text != '\0' && *text != '='; ++got) v[got] = MapFromMIMEBase64(*text++);
        // Three digits yield 2 bytes and two digits yield 1. A lone digit still emits one byte
        // built from its 6 bits.
        if (got >= 1) data[n++] = ByteChar((v[0] << 2) | (got >= 2 ? v[1] >> 4 : 0));
        if (got >= 3) data[n++] = ByteChar((v[1] << 4) | (v[2] >> 2));
        if (got == 4) data[n++] = ByteChar((v[2] << 6) | v[3]);
        // A short group ends decoding, so anything after the padding is ignored.
        if (got < 4) break;
    }
    // The output is NUL-terminated, so data needs room for n + 1 characters.
    data[n] = '\0';
    return n;
}
