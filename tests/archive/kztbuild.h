// Test helpers that assemble ".kzt" archives byte by byte, independently of
// the archive code: ustar header blocks, file lists and zlib streams are built
// here from the format's rules (zlib called directly), so a reader fault
// cannot hide behind a writer making the same mistake.
#ifndef KV_TESTS_ARCHIVE_KZTBUILD_H
#define KV_TESTS_ARCHIVE_KZTBUILD_H

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kzt {

using Bytes = std::string;

inline void PutBE32(Bytes& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// An octal number right-aligned in `width` characters, leading zeros written
// as spaces, the last character always a digit.
inline void PutOctal(char* field, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    for (int i = 0; i < width - 1 && field[i] == '0'; ++i) field[i] = ' ';
}

struct Member {
    std::string name;
    std::string data;
    std::string prefix;
    // When set, the size field holds these 12 bytes instead of data.size().
    std::string sizeField = {};
};

// The 512-byte ustar header block of a member.
inline Bytes HeaderBlock(const Member& m) {
    char b[512] = {};
    std::memcpy(b, m.name.data(), m.name.size() < 100 ? m.name.size() : 100);
    PutOctal(b + 100, 0100644, 6);
    b[106] = ' ';
    PutOctal(b + 108, 1000, 6);
    b[114] = ' ';
    PutOctal(b + 116, 1000, 6);
    b[122] = ' ';
    if (m.sizeField.empty()) {
        PutOctal(b + 124, m.data.size(), 11);
        b[135] = ' ';
    } else {
        std::memcpy(b + 124, m.sizeField.data(), m.sizeField.size() < 12 ? m.sizeField.size() : 12);
    }
    PutOctal(b + 136, 1700000000, 11);
    b[147] = ' ';
    b[156] = '0';
    std::memcpy(b + 257, "ustar", 6);
    b[263] = '0';
    b[264] = '0';
    std::memcpy(b + 345, m.prefix.data(), m.prefix.size() < 155 ? m.prefix.size() : 155);
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    PutOctal(b + 148, sum, 6);
    b[154] = ' ';
    b[155] = '\0';
    return Bytes(b, 512);
}

// Header block, data, zero padding to a multiple of 512.
inline Bytes MemberBytes(const Member& m) {
    Bytes out = HeaderBlock(m) + m.data;
    out.append((512 - m.data.size() % 512) % 512, '\0');
    return out;
}

// `in` compressed with the archive's parameters (level 9, 15-bit window,
// memory level 9), so it begins with 78 DA.  With Z_FINISH one whole zlib
// stream; with Z_FULL_FLUSH the stream's start, flushed to a byte boundary
// and not finished, so that whatever is appended is read as the next block.
inline Bytes Deflate(const Bytes& in, int flush = Z_FINISH) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct ListEntry {
    std::string name;
    std::uint32_t size;
};

// The encoded file list: count, then per entry a length byte, the name and
// the size.
inline Bytes FileList(const std::vector<ListEntry>& entries) {
    Bytes out;
    PutBE32(out, static_cast<std::uint32_t>(entries.size()));
    for (const ListEntry& e : entries) {
        out += static_cast<char>(e.name.size());
        out += e.name;
        PutBE32(out, e.size);
    }
    return out;
}

// Magic, header length, list, opaque length, opaque block, compressed data.
inline Bytes Preamble(const Bytes& list, const Bytes& opaque) {
    Bytes out = ".kzt";
    PutBE32(out, static_cast<std::uint32_t>(list.size()));
    out += list;
    PutBE32(out, static_cast<std::uint32_t>(opaque.size()));
    out += opaque;
    return out;
}

// A complete archive of `members`, with a file list that matches them.
inline Bytes Archive(const std::vector<Member>& members, const Bytes& opaque = Bytes()) {
    std::vector<ListEntry> entries;
    Bytes stream;
    for (const Member& m : members) {
        entries.push_back({m.name, static_cast<std::uint32_t>(m.data.size())});
        stream += MemberBytes(m);
    }
    return Preamble(FileList(entries), opaque) + Deflate(stream);
}

// `n` bytes of varied content that compresses a little.
inline std::string Content(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>('a' + (x >> 16) % 16);
    }
    return s;
}

}  // namespace kzt

#endif  // KV_TESTS_ARCHIVE_KZTBUILD_H
