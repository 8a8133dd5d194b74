// CKVInfoDecoder read through streamable objects.
//
// The input is split into a script of reads (taken from its end) and the data
// they read (the rest, in a block of exactly its size).  A streamable object
// runs the script through the IKVObjInStream interface, nested objects
// included, and every step is checked against a plain model of the format:
// what each read answers and delivers, where the offset goes, when the decoder
// counts as failed, what ReadObj and DecodeObj answer.  The data is then also
// read as a file list (a count, then a String name and a 32-bit size per
// entry) and, when that succeeds, written again: the encoder must give back
// the bytes it was read from.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzcheck.h"
#include "serial/kvinfcod.h"
#include "serial/streamtest.h"

namespace {

enum Op : std::uint8_t {
    kUChar, kUInt16, kUInt32, kString, kAllocString, kLargeString, kAllocLargeString,
    kBuffer, kNullBuffer, kEnd, kSeek, kSkip, kNested, kNullObj, kReinit, kReinitEmpty,
    kOpCount
};

struct Step {
    std::uint8_t op;
    std::uint32_t arg;
};

// What the decoder should be doing.
struct Model {
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;
    std::uint32_t offset = 0;
    bool failed = false;

    std::uint32_t Left() const { return length - offset; }
    bool Has(std::uint32_t n) const { return !failed && n <= Left(); }
    const unsigned char* At() const { return data + offset; }
};

class Runner {
public:
    Runner(CKVInfoDecoder& dec, const std::vector<Step>& script, const unsigned char* data, std::uint32_t length)
        : dec_(dec), script_(script), data_(data), length_(length) {}

    Model model;

    // Runs steps [next_, end) and answers what the object answers.
    std::int32_t Run(std::size_t end, std::int32_t hr, int depth) {
        while (next_ < end) Do(script_[next_++], end, depth);
        return hr;
    }

private:
    void Same() {
        FUZZ_CHECK(dec_.GetOffset() == model.offset);
        FUZZ_CHECK(dec_.GetLength() == model.length);
        FUZZ_CHECK(dec_.GetBuffer() == model.data);
        FUZZ_CHECK(dec_.HasFailed() == model.failed);
    }

    // A read of n bytes: taken when they are there, else refused for good.
    bool Expect(std::uint32_t got, std::uint32_t n) {
        if (model.Has(n)) {
            FUZZ_CHECK(got == n);
            return true;
        }
        FUZZ_CHECK(got == 0);
        model.failed = true;
        return false;
    }

    // The length field of a counted text, when it is there to read.
    std::uint32_t CountAt(std::uint32_t width) const {
        if (!model.Has(width)) return 0;
        return width == 1 ? model.At()[0] : (model.At()[0] << 8 | model.At()[1]);
    }

    void Counted(std::uint32_t width, bool alloc) {
        const std::uint32_t n = CountAt(width);
        const unsigned char* bytes = model.Has(width + n) ? model.At() + width : nullptr;
        std::uint32_t got;
        if (alloc) {
            char* text = reinterpret_cast<char*>(&model);  // must be replaced
            got = width == 1 ? dec_.ReadAndAllocCString(text) : dec_.ReadAndAllocLargeCString(text);
            if (Expect(got, width + n)) {
                FUZZ_CHECK(text != nullptr && std::memcmp(text, bytes, n) == 0 && text[n] == '\0');
                model.offset += width + n;
            } else {
                FUZZ_CHECK(text == nullptr);
            }
            delete[] text;
        } else {
            CTXString text("stale");
            got = width == 1 ? dec_.ReadString(text) : dec_.ReadLargeString(text);
            if (Expect(got, width + n)) {
                const char* b = reinterpret_cast<const char*>(bytes);
                FUZZ_CHECK(std::string(static_cast<const char*>(text)) == std::string(b, strnlen(b, n)));
                model.offset += width + n;
            } else {
                FUZZ_CHECK(text.IsEmpty());
            }
        }
    }

    void Buffer(std::uint32_t n, bool null) {
        // Never larger than the bytes left + 1: a copy that ignores the end
        // runs off this block.
        const std::size_t size = std::min<std::size_t>(n, std::size_t{model.Left()} + 1);
        std::unique_ptr<char[]> block(new char[size == 0 ? 1 : size]);
        std::memset(block.get(), 0x5A, size);
        const std::uint32_t got = dec_.ReadBuffer(null ? nullptr : block.get(), n);
        if (n == 0) {
            FUZZ_CHECK(got == 0);  // nothing asked, nothing refused
        } else if (!null && Expect(got, n)) {
            FUZZ_CHECK(std::memcmp(block.get(), model.At(), n) == 0);
            model.offset += n;
        } else {
            FUZZ_CHECK(got == 0);
            model.failed = true;
            FUZZ_CHECK(std::all_of(block.get(), block.get() + size, [](char c) { return c == 0x5A; }));
        }
    }

    template <class T>
    void Number(std::uint32_t (CKVInfoDecoder::*read)(T&)) {
        T value = static_cast<T>(0x5A5A5A5A);
        const std::uint32_t got = (dec_.*read)(value);
        if (Expect(got, sizeof(T))) {
            T want = 0;
            for (std::size_t i = 0; i < sizeof(T); ++i) want = static_cast<T>(want << 8 | model.At()[i]);
            FUZZ_CHECK(value == want);
            model.offset += sizeof(T);
        } else {
            FUZZ_CHECK(value == 0);
        }
    }

    void Do(const Step& s, std::size_t end, int depth) {
        IKVObjInStream* in = &dec_;
        switch (s.op) {
        case kUChar: Number(&CKVInfoDecoder::ReadUCHAR); break;
        case kUInt16: Number(&CKVInfoDecoder::ReadUINT16); break;
        case kUInt32: Number(&CKVInfoDecoder::ReadUINT32); break;
        case kString: Counted(1, false); break;
        case kAllocString: Counted(1, true); break;
        case kLargeString: Counted(2, false); break;
        case kAllocLargeString: Counted(2, true); break;
        case kBuffer: Buffer(s.arg, false); break;
        case kNullBuffer: Buffer(s.arg, true); break;
        case kEnd:
            FUZZ_CHECK(in->IsEndOfData() == (model.length <= 3 || model.offset > model.length - 4 ? 1 : 0));
            break;
        case kSeek:
            FUZZ_CHECK(in->Seek(s.arg) == S_OK);
            if (s.arg <= model.length) model.offset = s.arg;
            break;
        case kSkip:
            FUZZ_CHECK(in->SkipForward(s.arg) == S_OK);
            model.offset += std::min(s.arg, model.Left());
            break;
        case kNested: {
            // The next (arg % 8) steps belong to a nested object, which then
            // answers success or failure as the arg says.
            const std::size_t stop = std::min(end, next_ + s.arg % 8);
            const std::int32_t hr = (s.arg & 8) != 0 ? E_FAIL : S_OK;
            kvtest::ScriptObj child;
            child.read = [&](IKVObjInStream*) { return depth < 8 ? Run(stop, hr, depth + 1) : hr; };
            const std::uint32_t start = model.offset;
            const std::uint32_t got = in->ReadObj(&child);
            if (depth >= 8) next_ = stop;
            FUZZ_CHECK(child.calls == 1);
            FUZZ_CHECK(got == (hr == S_OK && !model.failed && model.offset > start ? model.offset - start : 0));
            break;
        }
        case kNullObj:
            FUZZ_CHECK(in->ReadObj(static_cast<IKVStreamableObj*>(nullptr)) == 0);
            break;
        case kReinit: {
            // A window of the data: from arg's low half, as long as its high half.
            const std::uint32_t from = std::min<std::uint32_t>(s.arg & 0xFFFF, length_);
            const std::uint32_t n = std::min<std::uint32_t>(s.arg >> 16, length_ - from);
            FUZZ_CHECK(in->Initialize(data_ + from, n) == S_OK);
            model = Model{data_ + from, n, 0, false};
            break;
        }
        case kReinitEmpty:
            FUZZ_CHECK(in->Initialize() == S_OK);
            model = Model{};
            break;
        }
        Same();
    }

    CKVInfoDecoder& dec_;
    const std::vector<Step>& script_;
    const unsigned char* data_;
    std::uint32_t length_;
    std::size_t next_ = 0;
};

void RunScript(FuzzedDataProvider& fdp) {
    std::vector<Step> script(fdp.ConsumeIntegralInRange<std::size_t>(0, 48));
    for (Step& s : script) {
        s.op = fdp.ConsumeIntegralInRange<std::uint8_t>(0, kOpCount - 1);
        // Mostly small arguments, sometimes any 32-bit value.
        s.arg = fdp.ConsumeBool() ? fdp.ConsumeIntegral<std::uint32_t>() : fdp.ConsumeIntegralInRange<std::uint32_t>(0, 300);
    }
    const std::vector<std::uint8_t> bytes = fdp.ConsumeRemainingBytes<std::uint8_t>();
    const auto data = kvfuzz::ExactCopy(bytes.data(), bytes.size());
    const auto length = static_cast<std::uint32_t>(bytes.size());

    CKVInfoDecoder dec;
    Runner runner(dec, script, data.get(), length);
    kvtest::ScriptObj top;
    // The object itself fails now and then.
    const std::int32_t hr = !script.empty() && script[0].arg % 5 == 0 ? E_FAIL : S_OK;
    top.read = [&](IKVObjInStream* in) {
        FUZZ_CHECK(in == static_cast<IKVObjInStream*>(&dec));
        runner.model = Model{data.get(), length, 0, false};
        return runner.Run(script.size(), hr, 0);
    };
    const int result = dec.DecodeObj(data.get(), length, &top);
    if (length == 0) {
        FUZZ_CHECK(result == 0 && top.calls == 0);
        return;
    }
    FUZZ_CHECK(top.calls == 1);
    const Model& m = runner.model;
    FUZZ_CHECK(result == (hr == S_OK && !m.failed && m.offset > 0 ? 1 : 0));
}

// The file list: read, and when it reads, written back to the same bytes
// (unless a name held a NUL, which shortens it).
void RoundTripFileList(const std::uint8_t* bytes, std::size_t size) {
    const auto data = kvfuzz::ExactCopy(bytes, size);
    CKVInfoDecoder dec;
    kvtest::FileList list;
    if (dec.DecodeObj(data.get(), static_cast<std::uint32_t>(size), &list) == 0) return;
    FUZZ_CHECK(dec.IsEndOfData() == 1);
    CKVInfoEncoder enc;
    kvtest::FileList again;
    again.entries = list.entries;
    const std::uint32_t written = enc.EncodeObj(&again);
    FUZZ_CHECK(written != 0 && written <= dec.GetOffset());
    if (written == dec.GetOffset()) FUZZ_CHECK(std::memcmp(enc.GetBuffer(), data.get(), written) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size > 0xFFFFFF) return 0;
    FuzzedDataProvider fdp(bytes, size);
    RunScript(fdp);
    RoundTripFileList(bytes, size);
    return 0;
}
