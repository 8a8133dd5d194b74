// KVTarBlock: the ustar header block of a ".kzt" archive's members -- where
// each field lies -- and the limit the format puts on a member's size.
// Shared by the reader and the writer.
//
// Numbers are ASCII octal: a "6-digit field" is six characters, a space and
// a NUL; size and mtime are eleven characters and a space.  Name and prefix
// end at their first NUL (or fill their field).
#ifndef KV_ARCHIVE_TARBLOCK_H
#define KV_ARCHIVE_TARBLOCK_H

#include <cstddef>
#include <cstdint>

struct KVTarBlock {
    static constexpr std::size_t kSize = 512;

    static constexpr std::size_t kName = 0;          // 100: the name, cut to 99 bytes
    static constexpr std::size_t kNameSize = 100;
    static constexpr std::size_t kMode = 100;        // 8: 6-digit field
    static constexpr std::size_t kUid = 108;         // 8: 6-digit field
    static constexpr std::size_t kGid = 116;         // 8: 6-digit field
    static constexpr std::size_t kFileSize = 124;    // 12: 11 digits, a space
    static constexpr std::size_t kSizeDigits = 11;
    static constexpr std::size_t kMtime = 136;       // 12: 11 digits, a space
    static constexpr std::size_t kChecksum = 148;    // 8: 6-digit field
    static constexpr std::size_t kType = 156;        // 1
    static constexpr std::size_t kMagic = 257;       // 6: "ustar" NUL
    static constexpr std::size_t kVersion = 263;     // 2: "00"
    static constexpr std::size_t kUser = 265;        // 32: cut to 31 bytes
    static constexpr std::size_t kGroup = 297;       // 32: cut to 31 bytes
    static constexpr std::size_t kOwnerSize = 32;
    static constexpr std::size_t kDevMajor = 329;    // 8: 6-digit field
    static constexpr std::size_t kDevMinor = 337;    // 8: 6-digit field
    static constexpr std::size_t kPrefix = 345;      // 155: cut to 154 bytes
    static constexpr std::size_t kPrefixSize = 155;

    // A member's size must fit a signed 32-bit count.
    static constexpr std::uint64_t kMaxMemberSize = 0x7FFFFFFF;
};

#endif  // KV_ARCHIVE_TARBLOCK_H
