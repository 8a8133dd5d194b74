// KVZStreamWriter: one thread gives zlib's own stream for the whole input;
// several threads give one ordinary zlib stream that depends only on the
// input, across block boundaries, whatever the pieces it is given in.
#include "archive/zwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/kztparse.h"
#include "support/testenv.h"

namespace {

using kzt::Bytes;
constexpr std::size_t kB = KVZStreamWriter::kBlockSize;

// `input` through a writer with `jobs` threads, given in pieces of `piece`
// bytes (runs of zeros through PutZeros, the rest through Reserve/Commit).
Bytes Compress(const Bytes& input, int jobs, std::size_t piece, std::int32_t* status = nullptr) {
    kvtest::TempDir dir;
    std::string path = dir.path() + "/z";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    KVZStreamWriter w;
    std::int32_t hr = w.Start(out, jobs);
    for (std::size_t at = 0; hr == S_OK && at < input.size();) {
        std::size_t n = std::min(piece, input.size() - at);
        if (input.find_first_not_of('\0', at) >= at + n) {
            hr = w.PutZeros(n);
            at += n;
            continue;
        }
        unsigned char* space;
        std::size_t room;
        hr = w.Reserve(space, room);
        if (hr != S_OK) break;
        n = std::min(n, room);
        std::memcpy(space, input.data() + at, n);
        w.Commit(n);
        at += n;
    }
    if (hr == S_OK) {
        EXPECT_EQ(input.size(), w.GetTotalIn());
        hr = w.Finish();
    }
    std::fclose(out);
    if (status != nullptr) *status = hr;
    return kzt::ReadFile(path);
}

// Text that compresses well, random bytes that do not, and zeros.
Bytes Mixed(std::size_t n) {
    Bytes s;
    std::uint32_t x = 12345;
    while (s.size() < n) {
        s += kzt::Content(20000, static_cast<unsigned>(s.size()));
        for (int i = 0; i < 9000; ++i) {
            x = x * 1103515245u + 12345u;
            s += static_cast<char>(x >> 23);
        }
        s += Bytes(7000, '\0');
    }
    s.resize(n);
    return s;
}

TEST(ZStreamWriter, OneThreadIsZlibsStreamAndSeveralAreReproducible) {
    const std::size_t sizes[] = {0, 1, kB - 1, kB, kB + 1, 3 * kB, 3 * kB + 777, 1000000};
    for (std::size_t size : sizes) {
        Bytes input = Mixed(size);
        Bytes single = Compress(input, 1, 4096);
        EXPECT_EQ(kzt::Deflate(input), single) << size;

        Bytes parallel = Compress(input, 2, 4096);
        ASSERT_GE(parallel.size(), 6u) << size;
        EXPECT_EQ("\x78\xDA", parallel.substr(0, 2)) << size;
        bool complete = false;
        EXPECT_EQ(input, kzt::Inflate(parallel, &complete)) << size;
        EXPECT_TRUE(complete) << size;
        // The same bytes for any number of threads and any pieces.
        EXPECT_EQ(parallel, Compress(input, 3, 1000)) << size;
        EXPECT_EQ(parallel, Compress(input, 8, 70000)) << size;
        EXPECT_EQ(parallel, Compress(input, 1000, 512)) << size;  // clamped to the maximum
        if (size == 0) {
            EXPECT_EQ(single, parallel);
        }
    }
}

TEST(ZStreamWriter, BlocksCostLittle) {
    Bytes input;
    for (unsigned i = 0; input.size() < 4000000; ++i) input += kzt::Content(3000 + i % 5000, i % 97);
    double single = static_cast<double>(Compress(input, 1, 65536).size());
    double parallel = static_cast<double>(Compress(input, 2, 65536).size());
    EXPECT_LT(parallel / single, 1.005) << single << " " << parallel;
}

TEST(ZStreamWriter, FailuresAreKeptAndAnswered) {
    for (int jobs : {1, 2}) {
        // A file that takes no bytes.
        std::FILE* full = std::fopen("/dev/full", "wb");
        ASSERT_NE(nullptr, full);
        std::setvbuf(full, nullptr, _IONBF, 0);
        KVZStreamWriter w;
        std::int32_t hr = w.Start(full, jobs);
        Bytes input = Mixed(5 * kB);
        if (hr == S_OK) hr = w.Put(reinterpret_cast<const unsigned char*>(input.data()), input.size());
        if (hr == S_OK) hr = w.Finish();
        EXPECT_EQ(KV_E_WRITEFILE, hr) << jobs;
        EXPECT_EQ(KV_E_WRITEFILE, w.GetStatus()) << jobs;
        EXPECT_EQ(ENOSPC, w.GetWriteError()) << jobs;
        std::fclose(full);
    }
    KVZStreamWriter w;
    unsigned char* space;
    std::size_t room;
    EXPECT_EQ(KV_E_BADSTATE, w.Reserve(space, room));  // not started
    EXPECT_EQ(E_POINTER, w.Start(nullptr, 1));
    w.End();
    w.End();  // twice is harmless
}

}  // namespace
