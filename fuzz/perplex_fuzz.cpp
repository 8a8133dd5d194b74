// The Perplex text form: decoding any text, and encoding any bytes and
// decoding them back (see textform.h).  Reference: the bytes padded with
// zeros to a multiple of 4; each group, a big-endian 32-bit value, is six
// base-41 digits, least significant first, from zPerplexChars.  Decoding sums
// digit * 41^k modulo 2^32; a lower-case letter reads as its upper-case form,
// any other character outside the alphabet as 0.
#include "textform.h"

namespace {

std::uint32_t Digit(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const char* p = c != '\0' ? std::strchr(CKVInfoEncoder::zPerplexChars, c) : nullptr;
    return p == nullptr ? 0 : static_cast<std::uint32_t>(p - CKVInfoEncoder::zPerplexChars);
}

kvfuzz::Bytes PerplexBytes(const char* text, std::size_t length) {
    kvfuzz::Bytes out;
    for (std::size_t g = 0; g + 6 <= length; g += 6) {
        std::uint64_t v = 0;
        for (int k = 5; k >= 0; --k) v = v * 41 + Digit(text[g + k]);
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
    }
    return out;
}

std::string PerplexText(const kvfuzz::Bytes& bytes) {
    kvfuzz::Bytes padded = bytes;
    padded.resize((bytes.size() + 3) / 4 * 4, 0);
    std::string out;
    for (std::size_t i = 0; i < padded.size(); i += 4) {
        std::uint32_t v = static_cast<std::uint32_t>(padded[i]) << 24 | padded[i + 1] << 16 | padded[i + 2] << 8 | padded[i + 3];
        for (int k = 0; k < 6; ++k, v /= 41) out += CKVInfoEncoder::zPerplexChars[v % 41];
    }
    return out;
}

const kvfuzz::TextForm kPerplex = {6, 4, &CKVInfoDecoder::PerplexDecodeObj, &CKVInfoDecoder::PerplexDecodeObj,
                                   &CKVInfoEncoder::PerplexEncodeObj, PerplexBytes, PerplexText};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvfuzz::FuzzTextForm(kPerplex, data, size);
    return 0;
}
