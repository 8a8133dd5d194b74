// Test helpers that take written archives apart independently of the
// archive code: the preamble by the format's rules, the compressed data with
// zlib, the members by their ustar header blocks; and Python's tarfile as a
// second, foreign reader of the member stream.
#ifndef KV_TESTS_ARCHIVE_KZTPARSE_H
#define KV_TESTS_ARCHIVE_KZTPARSE_H

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/kztbuild.h"

namespace kzt {

inline std::uint32_t GetBE32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

inline Bytes ReadFile(const std::string& path) {
    Bytes out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

// The whole zlib stream `z` inflated; `complete` tells whether it ended
// soundly (check value included) with nothing after it.
inline Bytes Inflate(const Bytes& z, bool* complete = nullptr) {
    z_stream s{};
    inflateInit(&s);
    Bytes out;
    char buf[65536];
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
    s.avail_in = static_cast<uInt>(z.size());
    int r = Z_OK;
    while (r == Z_OK) {
        s.next_out = reinterpret_cast<Bytef*>(buf);
        s.avail_out = sizeof buf;
        r = inflate(&s, Z_NO_FLUSH);
        out.append(buf, sizeof buf - s.avail_out);
        if (r == Z_BUF_ERROR && s.avail_in == 0) break;
    }
    if (complete != nullptr) *complete = r == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    return out;
}

struct ParsedMember {
    Bytes header;  // the 512-byte block
    std::string name;
    std::string prefix;
    std::uint64_t size = 0;
    Bytes data;     // size bytes
    Bytes padding;  // what follows the data up to the block boundary
};

struct ParsedArchive {
    bool ok = false;
    std::string error;
    std::uint32_t listLength = 0;
    std::vector<ListEntry> list;
    Bytes opaque;
    Bytes compressed;
    Bytes stream;  // inflated
    std::vector<ParsedMember> members;

    const ParsedMember* Find(const std::string& name) const {
        for (const ParsedMember& m : members)
            if (m.name == name) return &m;
        return nullptr;
    }
};

inline std::string FieldText(const Bytes& block, std::size_t offset, std::size_t size) {
    std::string s = block.substr(offset, size);
    return s.substr(0, s.find('\0'));
}

inline ParsedArchive Parse(const Bytes& a) {
    ParsedArchive p;
    auto fail = [&](const char* why) {
        p.error = why;
        return p;
    };
    if (a.size() < 12 || a.compare(0, 4, ".kzt") != 0) return fail("no magic");
    p.listLength = GetBE32(a, 4);
    if (8 + std::size_t{p.listLength} + 4 > a.size() || p.listLength < 4) return fail("short list");
    std::size_t at = 8;
    std::uint32_t count = GetBE32(a, at);
    at += 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (at + 1 > 8 + p.listLength) return fail("list entry");
        std::size_t n = static_cast<unsigned char>(a[at++]);
        if (at + n + 4 > 8 + p.listLength) return fail("list entry");
        p.list.push_back({a.substr(at, n), GetBE32(a, at + n)});
        at += n + 4;
    }
    if (at != 8 + p.listLength) return fail("list length");
    std::uint32_t opaqueLength = GetBE32(a, at);
    at += 4;
    if (at + opaqueLength > a.size()) return fail("opaque");
    p.opaque = a.substr(at, opaqueLength);
    p.compressed = a.substr(at + opaqueLength);
    bool complete = false;
    p.stream = Inflate(p.compressed, &complete);
    if (!complete) return fail("zlib stream");
    if (p.stream.size() % 512 != 0) return fail("stream length");
    for (std::size_t pos = 0; pos < p.stream.size();) {
        ParsedMember m;
        m.header = p.stream.substr(pos, 512);
        m.name = FieldText(m.header, 0, 100);
        m.prefix = FieldText(m.header, 345, 155);
        for (std::size_t i = 124; i < 135; ++i)
            if (m.header[i] >= '0' && m.header[i] <= '7') m.size = m.size * 8 + (m.header[i] - '0');
        pos += 512;
        std::size_t padded = (m.size + 511) / 512 * 512;
        if (pos + padded > p.stream.size()) return fail("member data");
        m.data = p.stream.substr(pos, m.size);
        m.padding = p.stream.substr(pos + m.size, padded - m.size);
        pos += padded;
        p.members.push_back(m);
    }
    p.ok = true;
    return p;
}

// The unsigned byte sum of a header block with its checksum field taken as
// eight spaces.
inline unsigned HeaderSum(const Bytes& block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(block[i]);
    return sum;
}

// An octal field as the format writes it: `width` characters, leading zeros
// as spaces, then `tail`.
inline std::string OctalField(std::uint64_t value, int width, const std::string& tail) {
    std::string s(static_cast<std::size_t>(width), '0');
    PutOctal(&s[0], value, width);
    return s + tail;
}

// Runs Python's tarfile over the member stream in `tarPath`; answers one line
// per member, "path size type crc32" (path = prefix/name as tarfile joins
// them), or "" when Python is not available.
inline std::string PythonListing(const std::string& tarPath) {
    std::string command =
        "python3 -c '"
        "import sys, tarfile, zlib\n"
        "t = tarfile.open(sys.argv[1], \"r:\")\n"
        "for m in t:\n"
        "    f = t.extractfile(m) if m.isreg() else None\n"
        "    d = f.read() if f else b\"\"\n"
        "    print(m.name, m.size, m.type.decode(), zlib.crc32(d))\n"
        "' '" +
        tarPath + "' 2>&1";
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int status = pclose(p);
    return status == 0 ? out : "python failed: " + out;
}

inline std::string Crc(const Bytes& data) {
    return std::to_string(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace kzt

#endif  // KV_TESTS_ARCHIVE_KZTPARSE_H
