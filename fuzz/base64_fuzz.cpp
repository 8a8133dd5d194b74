// MIME base64: decoding any text, and encoding any text and decoding it back.
// Both conversions write into blocks of exactly the size their callers are
// told to provide, so a byte written past it is caught.  Reference: RFC 2045
// alphabet; decoding stops at the first NUL or "=", a character outside the
// alphabet reads as 0, a last group of 1 or 2 characters gives one byte and
// of 3 two; encoding pads with "=".
#include <algorithm>
#include <string>

#include "fuzzcheck.h"
#include "serial/kvinfcod.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

unsigned Value(char c) {
    const char* p = std::strchr(kAlphabet, c);
    return p == nullptr ? 0 : static_cast<unsigned>(p - kAlphabet);
}

std::string Decode(const char* text) {
    std::string out;
    const std::size_t end = std::strcspn(text, "=");
    for (std::size_t i = 0; i < end; i += 4) {
        const std::size_t got = std::min<std::size_t>(4, end - i);
        unsigned v = 0;  // the group's 24 bits, missing characters as 0
        for (std::size_t k = 0; k < 4; ++k) v = v << 6 | (k < got ? Value(text[i + k]) : 0);
        const std::size_t bytes = got == 4 ? 3 : got == 3 ? 2 : 1;
        for (std::size_t b = 0; b < bytes; ++b) out += static_cast<char>(v >> (16 - 8 * b));
    }
    return out;
}

std::string Encode(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t got = std::min<std::size_t>(3, bytes.size() - i);
        unsigned v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < got ? static_cast<unsigned char>(bytes[i + k]) : 0);
        for (std::size_t k = 0; k < 4; ++k) out += k <= got ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// SetFromMIMEBase64 into a block of exactly 3 * ceil(n / 4) + 1 bytes.
std::string Decoded(const char* text) {
    const std::size_t n = std::strlen(text);
    std::unique_ptr<char[]> out(new char[3 * ((n + 3) / 4) + 1]);
    const std::uint32_t got = CKVInfoDecoder::SetFromMIMEBase64(text, out.get(), 0);
    FUZZ_CHECK(out[got] == '\0');
    return std::string(out.get(), got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = kvfuzz::TextCopy(data, size);
    FUZZ_CHECK(Decoded(text.get()) == Decode(text.get()));

    // The same characters as data to encode: DumpToMIMEBase64 into a block of
    // exactly 4 * ceil(n / 3) + 1 bytes, then back.
    const std::string bytes = text.get();
    std::unique_ptr<char[]> encoded(new char[4 * ((bytes.size() + 2) / 3) + 1]);
    CKVInfoEncoder::DumpToMIMEBase64(encoded.get(), text.get(), 0);
    FUZZ_CHECK(encoded.get() == Encode(bytes));
    FUZZ_CHECK(Decoded(encoded.get()) == bytes);
    return 0;
}
