// Shared by the hexadecimal and Perplex targets: one input is used twice.
//
//  - As text: decoded into an object that reads every byte.  A length that
//    does not fit the form must be refused without calling the object; any
//    other must deliver exactly the bytes of the target's own reference
//    conversion, through both the counted and the NUL-terminated entry.
//  - As bytes: encoded into the text form, which must equal the reference
//    text and decode back to the bytes (with the form's zero padding).
#ifndef KV_FUZZ_TEXTFORM_H
#define KV_FUZZ_TEXTFORM_H

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fuzzcheck.h"
#include "serial/kvinfcod.h"
#include "serial/streamtest.h"

namespace kvfuzz {

using Bytes = std::vector<unsigned char>;

struct TextForm {
    std::uint32_t groupChars;  // a text is whole groups of this many characters
    std::uint32_t groupBytes;  // each giving this many bytes
    int (CKVInfoDecoder::*decode)(const char*, std::uint32_t, IKVStreamableObj*);
    int (CKVInfoDecoder::*decodeText)(const char*, IKVStreamableObj*);
    int (CKVInfoEncoder::*encode)(IKVStreamableObj*);
    Bytes (*referenceBytes)(const char* text, std::size_t length);  // whole groups only
    std::string (*referenceText)(const Bytes& bytes);
};

// Reads every byte it is given.
struct Reader : kvtest::ScriptObj {
    Bytes got;
    Reader() {
        read = [this](IKVObjInStream* in) {
            got.assign(in->GetLength(), 0);
            return in->ReadBuffer(reinterpret_cast<char*>(got.data()), in->GetLength()) == got.size() ? S_OK : E_FAIL;
        };
    }
};

// Decodes with `decode` and checks the outcome for the text of `length`
// characters at `text`.
inline void CheckDecode(const TextForm& form, const std::function<int(CKVInfoDecoder&, IKVStreamableObj*)>& decode,
                        const char* text, std::size_t length) {
    CKVInfoDecoder dec;
    Reader reader;
    const int result = decode(dec, &reader);
    if (length == 0 || length % form.groupChars != 0) {
        FUZZ_CHECK(result == 0 && reader.calls == 0);
        return;
    }
    FUZZ_CHECK(result == 1 && reader.calls == 1);
    FUZZ_CHECK(reader.got == form.referenceBytes(text, length));
    FUZZ_CHECK(dec.GetBuffer() == nullptr && dec.GetLength() == 0);  // the bytes were temporary
}

inline void FuzzTextForm(const TextForm& form, const std::uint8_t* data, std::size_t size) {
    // The input as text, counted and NUL-terminated.
    const auto exact = ExactCopy(data, size);
    const char* text = reinterpret_cast<const char*>(exact.get());
    const auto n = static_cast<std::uint32_t>(size);
    CheckDecode(form, [&](CKVInfoDecoder& d, IKVStreamableObj* o) { return (d.*form.decode)(text, n, o); }, text, size);
    const auto textz = TextCopy(data, size);
    CheckDecode(form, [&](CKVInfoDecoder& d, IKVStreamableObj* o) { return (d.*form.decodeText)(textz.get(), o); },
                textz.get(), std::strlen(textz.get()));

    // The input as bytes: encoded, compared, decoded again.
    const Bytes bytes(data, data + size);
    kvtest::ScriptObj writer;
    writer.write = [&](IKVObjOutStream* out) {
        return out->WriteBuffer(reinterpret_cast<const char*>(bytes.data()), n) == n ? S_OK : E_FAIL;
    };
    CKVInfoEncoder enc;
    const int made = (enc.*form.encode)(&writer);
    if (size == 0) {
        FUZZ_CHECK(made == 0 && enc.GetText() == nullptr);
        return;
    }
    FUZZ_CHECK(made == 1 && enc.GetText() != nullptr);
    const std::string encoded = form.referenceText(bytes);
    FUZZ_CHECK(encoded == enc.GetText() && enc.GetLength() == encoded.size());
    FUZZ_CHECK(reinterpret_cast<const char*>(enc.GetBuffer()) == enc.GetText());
    CKVInfoDecoder dec;
    Reader reader;
    FUZZ_CHECK((dec.*form.decode)(enc.GetText(), enc.GetLength(), &reader) == 1);
    Bytes padded = bytes;
    padded.resize((size + form.groupBytes - 1) / form.groupBytes * form.groupBytes, 0);
    FUZZ_CHECK(reader.got == padded);
}

}  // namespace kvfuzz

#endif  // KV_FUZZ_TEXTFORM_H
