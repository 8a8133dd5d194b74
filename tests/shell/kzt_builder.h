// Builds ".kzt" archives byte by byte for the launcher tests and packs them
// behind a copy of the launcher, as the packing tool does: the launcher's
// payload stamp rewritten to the archive's length, the archive appended.
// Deliberately independent of the archive writer under test elsewhere.
#ifndef KV_TESTS_SHELL_KZT_BUILDER_H
#define KV_TESTS_SHELL_KZT_BUILDER_H

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shell/payload.h"

namespace kvtest {

using Bytes = std::vector<unsigned char>;

struct ArchiveFile {
    std::string path;  // "a/b/name": prefix "a/b", name "name"
    std::string data;
};

inline void PutBE32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// A numeric field: `digits` octal digits, leading zeros as spaces (the last
// character always a digit), then `tail`.
inline void PutOctal(unsigned char* field, int digits, std::uint64_t value, const char* tail) {
    for (int i = digits - 1; i >= 0; --i, value >>= 3) field[i] = static_cast<unsigned char>('0' + (value & 7));
    for (int i = 0; i < digits - 1 && field[i] == '0'; ++i) field[i] = ' ';
    std::memcpy(field + digits, tail, std::strlen(tail));
}

// One ustar header block for `file`.
inline Bytes TarHeader(const ArchiveFile& file) {
    Bytes h(512, 0);
    std::string::size_type slash = file.path.rfind('/');
    std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
    std::string prefix = slash == std::string::npos ? "" : file.path.substr(0, slash);
    std::memcpy(&h[0], name.data(), std::min<std::size_t>(name.size(), 99));
    PutOctal(&h[100], 6, 0100644, " ");
    PutOctal(&h[108], 6, 0, " ");
    PutOctal(&h[116], 6, 0, " ");
    PutOctal(&h[124], 11, file.data.size(), " ");
    PutOctal(&h[136], 11, 0, " ");
    h[156] = '0';
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    std::memcpy(&h[345], prefix.data(), std::min<std::size_t>(prefix.size(), 154));
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    PutOctal(&h[148], 6, sum, " ");
    return h;
}

// The member stream (header blocks and padded data) of `files`.
inline Bytes TarStream(const std::vector<ArchiveFile>& files) {
    Bytes tar;
    for (const ArchiveFile& f : files) {
        Bytes h = TarHeader(f);
        tar.insert(tar.end(), h.begin(), h.end());
        tar.insert(tar.end(), f.data.begin(), f.data.end());
        tar.resize(tar.size() + (512 - f.data.size() % 512) % 512, 0);
    }
    return tar;
}

inline Bytes Deflate(const Bytes& in) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 9) != Z_OK) return {};
    out.resize(size);
    return out;
}

// A complete archive: preamble, file list, opaque block, zlib stream.
inline Bytes BuildKzt(const std::vector<ArchiveFile>& files, const std::string& opaque) {
    Bytes list;
    PutBE32(list, static_cast<std::uint32_t>(files.size()));
    for (const ArchiveFile& f : files) {
        std::string::size_type slash = f.path.rfind('/');
        std::string name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
        list.push_back(static_cast<unsigned char>(name.size()));
        list.insert(list.end(), name.begin(), name.end());
        PutBE32(list, static_cast<std::uint32_t>(f.data.size()));
    }
    Bytes kzt = {'.', 'k', 'z', 't'};
    PutBE32(kzt, static_cast<std::uint32_t>(list.size()));
    kzt.insert(kzt.end(), list.begin(), list.end());
    PutBE32(kzt, static_cast<std::uint32_t>(opaque.size()));
    kzt.insert(kzt.end(), opaque.begin(), opaque.end());
    Bytes z = Deflate(TarStream(files));
    kzt.insert(kzt.end(), z.begin(), z.end());
    return kzt;
}

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteBytes(const std::string& path, const Bytes& data, mode_t mode = 0644) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = std::fclose(f) == 0 && ok;
    return ok && chmod(path.c_str(), mode) == 0;
}

// Writes `out`: the launcher with `stampedLength` in its payload stamp,
// followed by `archive`.  False when the launcher does not carry exactly one
// stamp or the file cannot be written.
inline bool PackLauncher(const std::string& launcher, const Bytes& archive, const std::string& out,
                         std::uint32_t stampedLength) {
    Bytes program = ReadBytes(launcher);
    std::size_t at = 0;
    if (KVFindPayloadStamp(program.data(), program.size(), &at) != 1) return false;
    KVWritePayloadStamp(program.data(), at, stampedLength);
    program.insert(program.end(), archive.begin(), archive.end());
    return WriteBytes(out, program, 0755);
}

inline bool PackLauncher(const std::string& launcher, const Bytes& archive, const std::string& out) {
    return PackLauncher(launcher, archive, out, static_cast<std::uint32_t>(archive.size()));
}

}  // namespace kvtest

#endif  // KV_TESTS_SHELL_KZT_BUILDER_H
