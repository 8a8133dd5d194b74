// Builds ".kzt" archives for the launcher tests with the archive tests'
// independent builder (tests/archive/kztbuild.h), and packs them behind a copy
// of the launcher as the packing tool does: the launcher's payload stamp
// rewritten to the archive's length, the archive appended.
#ifndef KV_TESTS_SHELL_KZT_BUILDER_H
#define KV_TESTS_SHELL_KZT_BUILDER_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kztbuild.h"
#include "shell/payload.h"

namespace kvtest {

using Bytes = std::vector<unsigned char>;

struct ArchiveFile {
    std::string path;  // "a/b/name": prefix "a/b", name "name"
    std::string data;
};

// A complete archive of `files` (by the archive tests' independent builder)
// with `opaque` as its product text.
inline Bytes BuildKzt(const std::vector<ArchiveFile>& files, const std::string& opaque) {
    std::vector<kzt::Member> members;
    for (const ArchiveFile& f : files) {
        std::string::size_type slash = f.path.rfind('/');
        kzt::Member m;
        m.name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
        m.prefix = slash == std::string::npos ? "" : f.path.substr(0, slash);
        m.data = f.data;
        members.push_back(m);
    }
    kzt::Bytes archive = kzt::Archive(members, opaque);
    return Bytes(archive.begin(), archive.end());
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
