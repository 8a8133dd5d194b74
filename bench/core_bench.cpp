// Core types: string sharing and growth, buffer inline store, map and list
// operations.  Run build/bin/core_bench; the counters show allocations per
// operation where the design promises them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "core/txbuffer.h"
#include "core/txmapso.h"
#include "core/txmapss.h"
#include "core/txslist.h"
#include "core/txstring.h"

namespace {

// Copying a string costs one count increment, whatever its length.
void BM_StringCopy(benchmark::State& state) {
    // The string is built once outside the loop, so only the copy is timed. Lengths run from 8
    // bytes to 1 MiB (1 << 20 = 1048576).
    CTXString s(std::string(static_cast<size_t>(state.range(0)), 'x').c_str());
    for (auto _ : state) {
        CTXString copy(s);
        benchmark::DoNotOptimize(copy.GetLength());
    }
}
BENCHMARK(BM_StringCopy)->Arg(8)->Arg(4096)->Arg(1 << 20);

// Appending one character at a time reallocates only at doubling points.
void BM_StringAppend(benchmark::State& state) {
    // `grows` adds up across all iterations; the kAvgIterations counter divides it by the
    // iteration count, which gives blocks per string.
    const int n = static_cast<int>(state.range(0));
    std::int64_t grows = 0;
    for (auto _ : state) {
        CTXString s;
        // `cap` starts at 0 for each fresh string, so the first append that gives it any storage
        // counts as one grow.
        int cap = 0;
        for (int i = 0; i < n; ++i) {
            s += 'a';
            if (s.GetAllocLength() != cap) {
                cap = s.GetAllocLength();
                ++grows;
            }
        }
        benchmark::DoNotOptimize(s.GetLength());
    }
    state.counters["blocks/string"] =
        benchmark::Counter(static_cast<double>(grows), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StringAppend)->Arg(100)->Arg(2000)->Arg(100000);

// The line holds n copies of "field," (96 characters for n = 16), and each iteration asks for
// fields 1 through n in order.
void BM_StringNthFieldSequential(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    CTXString line;
    for (int i = 0; i < n; ++i) line += "field,";
    for (auto _ : state) {
        for (int i = 1; i <= n; ++i) benchmark::DoNotOptimize(line.NthField(',', static_cast<std::uint32_t>(i)));
    }
}
BENCHMARK(BM_StringNthFieldSequential)->Arg(16)->Arg(256);

// Contents of up to 16 bytes live in the object itself.
void BM_BufferSetSmallAndLarge(benchmark::State& state) {
    // Sizes 16 and 17 sit on either side of the inline limit, and 4096 is well above it.
    std::vector<unsigned char> bytes(static_cast<size_t>(state.range(0)), 7);
    for (auto _ : state) {
        CTXBuffer* b = new CTXBuffer;
        // Each iteration takes one reference on a new object and drops it with the Release below.
        b->AddRef();
        b->Set(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        benchmark::DoNotOptimize(b->GetBuffer());
        b->Release();
    }
}
BENCHMARK(BM_BufferSetSmallAndLarge)->Arg(16)->Arg(17)->Arg(4096);

// Builds "key0" through "key<n-1>"; 32 bytes holds any int's digits.
std::vector<std::string> Keys(int n) {
    std::vector<std::string> keys;
    char buf[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "key%d", i);
        keys.emplace_back(buf);
    }
    return keys;
}

void BM_MapInsertLookup(benchmark::State& state) {
    const auto keys = Keys(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CTXMapStringToString map(10);
        // `| 1` makes the table size odd: 10 becomes 11, 1000 becomes 1001, 10000 becomes 10001.
        map.InitHashTable(static_cast<std::uint32_t>(keys.size() | 1), 1);
        for (const auto& k : keys) map[k.c_str()] = "v";
        CTXString v;
        for (const auto& k : keys) benchmark::DoNotOptimize(map.Lookup(k.c_str(), v));
    }
    // Each key is inserted once and looked up once per iteration.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_MapInsertLookup)->Arg(10)->Arg(1000)->Arg(10000);

void BM_MapCaseInsensitiveLookup(benchmark::State& state) {
    const auto keys = Keys(static_cast<int>(state.range(0)));
    CTXMapStringToOb map(10);
    // Set before any insert, so every key goes in under the case-insensitive rule.
    map.SetCaseSensitive(0);
    for (const auto& k : keys) map.SetAt(k.c_str(), nullptr);
    void* value = nullptr;
    for (auto _ : state) {
        for (const auto& k : keys) benchmark::DoNotOptimize(map.Lookup(k.c_str(), value));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_MapCaseInsensitiveLookup)->Arg(17)->Arg(1000);

// Removed nodes are recycled: a steady add/remove cycle allocates nothing.
void BM_ListAddRemoveRecycled(benchmark::State& state) {
    // The list lives outside the loop, so from the second iteration on AddTail can reuse the node
    // that RemoveHead gave back. The list is empty between iterations.
    CTXSimpleList list;
    int dummy = 0;
    for (auto _ : state) {
        list.AddTail(&dummy);
        benchmark::DoNotOptimize(list.RemoveHead());
    }
}
BENCHMARK(BM_ListAddRemoveRecycled);

}  // namespace
