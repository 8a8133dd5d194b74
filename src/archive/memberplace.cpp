// KVMemberPlaces: the reader's placing of members, on a table of paths.
#include "archive/memberplace.h"

#include <cstdint>
#include <cstring>

namespace {

// Hash table size: room for a full file list.
constexpr std::uint32_t kTableSize = 65537;

// Marks in the table.
void* const kFileMark = reinterpret_cast<void*>(1);
// The table's values are only compared with these two marks, never dereferenced: kFileMark for a
// member's file path, kLevelMark for a level Claim made as a directory.
void* const kLevelMark = reinterpret_cast<void*>(2);

// Bytes of a field up to its first NUL, at most `size`.
std::size_t FieldLength(const char* field, std::size_t length, std::size_t size) {
    // Clamping first keeps memchr inside the field; "ab\0cd" with length 5 gives 2.
    if (length > size) length = size;
    const void* nul = std::memchr(field, '\0', length);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : length;
}

}  // namespace

KVMemberPlaces::KVMemberPlaces() {
    m_paths.InitHashTable(kTableSize, 0);
    m_path[0] = '\0';
    m_level[0] = '\0';
}

void KVMemberPlaces::AddLevel(const char* text, std::size_t length) {
    // The '/' goes only between levels, so "a" then "b" make "a/b" with level ends {1, 3}.
    if (m_used > 0) m_path[m_used++] = '/';
    std::memcpy(m_path + m_used, text, length);
    m_used += length;
    m_path[m_used] = '\0';
    m_levelEnds[m_levels++] = m_used;
}

void KVMemberPlaces::SetLevel(int level) {
    // Levels are always a leading part of m_path; with "a/b/c" and ends {1, 3}, SetLevel(1) gives
    // "a/b".
    std::memcpy(m_level, m_path, m_levelEnds[level]);
    m_level[m_levelEnds[level]] = '\0';
}

KVMemberPlaces::Fault KVMemberPlaces::Find(const char* prefix, std::size_t prefixLength, const char* name,
                                           std::size_t nameLength) {
    using namespace KVMemberPath;
    if (prefix == nullptr) prefix = "";  // null: an empty field
    if (name == nullptr) name = "";
    prefixLength = FieldLength(prefix, prefixLength, KVTarBlock::kPrefixSize);
    nameLength = FieldLength(name, nameLength, KVTarBlock::kNameSize);
    m_used = 0;
    m_levels = 0;
    m_path[0] = '\0';
    m_level[0] = '\0';

    bool outside = false;
    ForEachComponent(prefix, prefixLength, [&](std::size_t s, std::size_t n) {
        outside = outside || IsDotDot(prefix + s, n);
        if (!outside && !IsSkipped(prefix + s, n)) AddLevel(prefix + s, n);
    });
    // Missing prefix levels are allowed later because the reader makes them; only levels from
    // index prefixLevels on come from the name.
    const int prefixLevels = m_levels;
    const char* leaf = name;
    std::size_t leafLength = 0;
    ForEachComponent(name, nameLength, [&](std::size_t s, std::size_t n) {
        outside = outside || IsDotDot(name + s, n);
        if (outside) return;
        // Only the last component reaches here as the file, even "" or "."; a name "d/" ends in
        // "", so leaf is empty and Find answers kNoFileName.
        if (s + n == nameLength) {
            leaf = name + s;
            leafLength = n;
        } else if (!IsSkipped(name + s, n)) {
            AddLevel(name + s, n);
        }
    });
    if (outside) {
        m_used = 0;
        m_path[0] = '\0';
        return kOutside;
    }
    // The file itself, after the levels.
    if (m_used > 0) m_path[m_used++] = '/';
    std::memcpy(m_path + m_used, leaf, leafLength);
    m_path[m_used + leafLength] = '\0';
    std::strcpy(m_level, m_path);
    if (IsSkipped(leaf, leafLength)) return kNoFileName;

    for (int i = 0; i < m_levels; ++i) {
        SetLevel(i);
        void* const* mark = m_paths.PLookup(m_level);
        if (mark != nullptr && *mark == kFileMark) return kBelowFile;
        // Example: prefix "p", name "q/f", nothing claimed: "p" is missing but from the prefix,
        // "p/q" is missing from the name, so kNoDirectory with GetLevel "p/q".
        if (mark == nullptr && i >= prefixLevels) return kNoDirectory;
    }
    std::strcpy(m_level, m_path);
    void* const* mark = m_paths.PLookup(m_path);
    if (mark == nullptr) return kPlaced;
    return *mark == kFileMark ? kOverwritesFile : kOverwritesDirectory;
}

void KVMemberPlaces::Claim() {
    for (int i = 0; i < m_levels; ++i) {
        SetLevel(i);
        // Only unmarked levels are set, so an existing mark never changes.
        if (m_paths.PLookup(m_level) == nullptr) m_paths.SetAt(m_level, kLevelMark);
    }
    std::strcpy(m_level, m_path);
    m_paths.SetAt(m_path, kFileMark);
}
