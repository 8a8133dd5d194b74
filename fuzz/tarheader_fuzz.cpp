// TarFileHeader decoding: the archive's file list, from the object stream and
// from a stdio stream with its preamble head.
//
// The input is decoded as a list and checked against a plain reading of the
// format: a 32-bit count of at most 65535, then per entry a length byte, the
// name and a 32-bit size, all present, and fewer than 4 bytes after the last
// entry.  An accepted list holds exactly those entries (a name ends at a NUL
// among its bytes) and, written again, gives back the bytes it was read from;
// a refused one leaves the header empty.  The input is then read by Read()
// twice: as a stream on its own (magic, body length and body as the input
// says) and behind a head announcing its length, where Read must agree with
// the decoding.
#include <cstdio>
#include <string>
#include <vector>

#include "archive/tarheader.h"
#include "fuzzcheck.h"
#include "serial/kvinfcod.h"

namespace {

struct Entry {
    std::string name;
    std::uint32_t size;
};

std::uint32_t BE32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The entries of a list, and the bytes it takes; false when it is refused.
bool ParseList(const std::uint8_t* data, std::size_t size, std::vector<Entry>& entries, std::size_t& used) {
    entries.clear();
    if (size < 4 || BE32(data) > TarFileHeader::kMaxEntries) return false;
    std::size_t at = 4;
    for (std::uint32_t i = 0, count = BE32(data); i < count; ++i) {
        if (at >= size || size - at < 1u + data[at] + 4u) return false;
        const std::size_t n = data[at];
        const std::string bytes(reinterpret_cast<const char*>(data + at + 1), n);
        entries.push_back({bytes.substr(0, bytes.find('\0')), BE32(data + at + 1 + n)});
        at += 1 + n + 4;
    }
    used = at;
    return size - at < 4;
}

void SameAs(const TarFileHeader& h, const std::vector<Entry>& entries) {
    FUZZ_CHECK(h.GetFileCount() == entries.size());
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TarFileEntry* e = h.GetEntry(static_cast<std::uint32_t>(i));
        FUZZ_CHECK(e != nullptr && entries[i].name == static_cast<const char*>(e->m_strName));
        FUZZ_CHECK(e->m_ulSize == entries[i].size);
        total += entries[i].size;
    }
    FUZZ_CHECK(h.GetEntry(static_cast<std::uint32_t>(entries.size())) == nullptr);
    unsigned short count = 0;
    std::uint32_t bytes = 0;
    h.FileInformation(count, bytes);
    FUZZ_CHECK(count == static_cast<unsigned short>(entries.size()) && bytes == total);
}

// Read() on a stream over `bytes`; the result and where the stream stands.
std::int32_t ReadStream(TarFileHeader& h, const std::string& bytes, long& position) {
    std::FILE* fp = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    FUZZ_CHECK(fp != nullptr);
    const std::int32_t result = h.Read(fp);
    position = std::ftell(fp);
    std::fclose(fp);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > TarFileHeader::kMaxBodyLength) return 0;
    std::vector<Entry> entries;
    std::size_t used = 0;
    const bool valid = ParseList(data, size, entries, used);

    const auto exact = kvfuzz::ExactCopy(data, size);
    TarFileHeader h;
    h.AddFile("stale", 1);  // decoding replaces what was there
    CKVInfoDecoder dec;
    const int decoded = dec.DecodeObj(exact.get(), static_cast<std::uint32_t>(size), &h);
    FUZZ_CHECK(decoded == (valid ? 1 : 0));
    // No data at all is not decoded: the header stays as it was.
    SameAs(h, valid ? entries : size == 0 ? std::vector<Entry>{{"stale", 1}} : std::vector<Entry>());
    if (valid) {
        CKVInfoEncoder enc;
        FUZZ_CHECK(enc.EncodeObj(&h) != 0);
        if (enc.GetLength() == used) FUZZ_CHECK(std::memcmp(enc.GetBuffer(), data, used) == 0);
    }

    const std::string input(reinterpret_cast<const char*>(data), size);
    if (!input.empty()) {  // fmemopen wants at least one byte
        TarFileHeader own;
        long position = 0;
        const std::int32_t read = ReadStream(own, input, position);
        const std::uint32_t body = size >= 8 ? BE32(data + 4) : 0;
        const bool head = size >= 8 && input.compare(0, 4, ".kzt") == 0 && body > 0 &&
                          body <= TarFileHeader::kMaxBodyLength && size - 8 >= body;
        std::vector<Entry> inner;
        std::size_t innerUsed = 0;
        const bool ok = head && ParseList(data + 8, body, inner, innerUsed);
        FUZZ_CHECK(read == (ok ? static_cast<std::int32_t>(8 + body) : -1));
        if (ok) FUZZ_CHECK(position == static_cast<long>(8 + body));
        SameAs(own, ok ? inner : std::vector<Entry>());
    }

    std::string framed = ".kzt";
    for (int shift = 24; shift >= 0; shift -= 8) framed += static_cast<char>(size >> shift);
    framed += input;
    TarFileHeader behind;
    long position = 0;
    const std::int32_t read = ReadStream(behind, framed, position);
    FUZZ_CHECK(read == (valid ? static_cast<std::int32_t>(framed.size()) : -1));
    SameAs(behind, valid ? entries : std::vector<Entry>());
    return 0;
}
