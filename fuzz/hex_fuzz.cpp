// The hexadecimal text form: decoding any text, and encoding any bytes and
// decoding them back (see textform.h).  Reference: two characters a byte,
// high nibble first; 0-9, A-F and a-f are digits, any other character reads
// as 0; the text is upper-case.
#include "textform.h"

namespace {

int Nibble(char c) {
    static const char kDigits[] = "0123456789abcdef0123456789ABCDEF";
    const char* p = c != '\0' ? std::strchr(kDigits, c) : nullptr;
    return p == nullptr ? 0 : static_cast<int>(p - kDigits) % 16;
}

kvfuzz::Bytes HexBytes(const char* text, std::size_t length) {
    kvfuzz::Bytes out;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        out.push_back(static_cast<unsigned char>(Nibble(text[i]) << 4 | Nibble(text[i + 1])));
    return out;
}

std::string HexText(const kvfuzz::Bytes& bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        out += "0123456789ABCDEF"[b >> 4];
        out += "0123456789ABCDEF"[b & 15];
    }
    return out;
}

const kvfuzz::TextForm kHex = {2, 1, &CKVInfoDecoder::HexDecodeObj, &CKVInfoDecoder::HexDecodeObj,
                               &CKVInfoEncoder::HexEncodeObj, HexBytes, HexText};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvfuzz::FuzzTextForm(kHex, data, size);
    return 0;
}
