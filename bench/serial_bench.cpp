// Object streams: encoding and decoding a file list, and the text forms.
// Run build/bin/serial_bench; the "grows" counter shows the encoder's
// allocations per list (one per 1024 bytes written).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "serial/kvinfcod.h"

namespace {

// A file list as the archive writes it: count, then name and size per entry.
class List : public IKVStreamableObj {
public:
    // Names are zero-padded to six digits ("file-000000.dat"), so every name up to 999999 is 15
    // characters.
    explicit List(int n) {
        for (int i = 0; i < n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "file-%06d.dat", i);
            names.emplace_back(name);
        }
    }
    // Exposes no interfaces; the object is used only through direct calls.
    std::int32_t QueryInterface(const GUID&, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Neither method counts anything, because the list lives on the benchmark's stack and is never
    // deleted through Release.
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    // Every entry has the same size, 4096, so the encoded length depends only on the count and the
    // names.
    std::int32_t WriteObjToBits(IKVObjOutStream* out) override {
        out->WriteUINT32(static_cast<std::uint32_t>(names.size()));
        for (const CTXString& n : names) {
            out->WriteString(n);
            out->WriteUINT32(4096);
        }
        return S_OK;
    }
    // Values are read and thrown away, so decoding leaves `names` unchanged and the same object
    // can be decoded into again and again.
    std::int32_t ReadObjFromBits(IKVObjInStream* in) override {
        std::uint32_t count = 0, size = 0;
        in->ReadUINT32(count);
        CTXString name;
        for (std::uint32_t i = 0; i < count; ++i) {
            in->ReadString(name);
            in->ReadUINT32(size);
        }
        // Succeeds only when the count's entries use up the whole stream.
        return in->IsEndOfData() ? S_OK : E_FAIL;
    }
    std::vector<CTXString> names;
};

void BM_EncodeList(benchmark::State& state) {
    List list(static_cast<int>(state.range(0)));
    CKVInfoEncoder enc;
    std::int64_t grows = 0;
    for (auto _ : state) {
        // This repeats WriteObjToBits by hand instead of calling EncodeObj, so the buffer size can
        // be checked after each entry.
        enc.Initialize();
        // Reset each iteration, so the first entry's writes count as one grow.
        std::uint32_t size = 0;
        // Count growth by watching the buffer after each entry's writes.
        enc.WriteUINT32(static_cast<std::uint32_t>(list.names.size()));
        for (const CTXString& n : list.names) {
            enc.WriteString(n);
            enc.WriteUINT32(4096);
            if (enc.GetSimpleBuffer().GetSize() != size) {
                size = enc.GetSimpleBuffer().GetSize();
                ++grows;
            }
        }
        benchmark::DoNotOptimize(enc.GetBuffer());
    }
    // The length of the last iteration's encoding; every iteration encodes the same list.
    state.counters["bytes"] = enc.GetLength();
    state.counters["grows"] = benchmark::Counter(static_cast<double>(grows), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeList)->Arg(16)->Arg(1000)->Arg(10000);

void BM_DecodeList(benchmark::State& state) {
    List list(static_cast<int>(state.range(0)));
    CKVInfoEncoder enc;
    // Encoded once outside the loop; each iteration decodes that same buffer.
    enc.EncodeObj(list);
    CKVInfoDecoder dec;
    for (auto _ : state) benchmark::DoNotOptimize(dec.DecodeObj(enc.GetBuffer(), enc.GetLength(), list));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * enc.GetLength());
}
BENCHMARK(BM_DecodeList)->Arg(16)->Arg(1000)->Arg(10000);

void BM_TextForms(benchmark::State& state) {
    List list(1000);
    const bool perplex = state.range(0) != 0;
    CKVInfoEncoder enc;
    CKVInfoDecoder dec;
    for (auto _ : state) {
        // Range 0 selects hex and 1 selects perplex. If encoding returns 0, the `&&` skips
        // decoding for that iteration.
        const int made = perplex ? enc.PerplexEncodeObj(list) : enc.HexEncodeObj(list);
        const char* text = enc.GetText();
        benchmark::DoNotOptimize(made != 0 && (perplex ? dec.PerplexDecodeObj(text, list) : dec.HexDecodeObj(text, list)));
    }
    state.SetLabel(perplex ? "perplex" : "hex");
}
BENCHMARK(BM_TextForms)->Arg(0)->Arg(1);

}  // namespace
