// KVMemberPlaces: where the archive reader puts each member of a run, worked
// out without a file system, so that a writer can skip what the reader would
// refuse and a checker can tell which archive no extraction completes.
//
// The reader's rules, for members in stream order into a fresh, empty
// destination (see KVDestTree::CreateMemberFile):
//  - a member is the prefix field's components, then the name field's; a
//    component "" (from a leading, doubled or trailing '/') or "." names no
//    level and is skipped -- except the name's last component, the file;
//  - a ".." component anywhere refuses the member (kOutside), so does a file
//    name "" or "." (kNoFileName);
//  - the prefix's levels are made as directories where missing; the name's
//    levels are only entered, so an earlier member's prefix must have made
//    them (kNoDirectory);
//  - no level may be an earlier member's file (kBelowFile);
//  - the file is created exclusively: an earlier member's file
//    (kOverwritesFile) or directory level (kOverwritesDirectory) at its path
//    refuses it.
// Paths are the levels and the file joined by single '/'; two members land
// on the same file exactly when their paths are equal.
//
// Invariants: the table holds every path Claim recorded, each marked once as
// a file or as a directory, and never changes a mark (a path, once made,
// keeps its kind).  Find changes no table; GetPath and GetLevel stay valid
// until the next Find.  What the reader refuses only for a particular
// destination (a path too long once joined to it, what was there before the
// run) is not modelled.
#ifndef KV_ARCHIVE_MEMBERPLACE_H
#define KV_ARCHIVE_MEMBERPLACE_H

#include <cstddef>

#include "archive/tarblock.h"
#include "core/txmapso.h"

// The component rules shared with the reader.
namespace KVMemberPath {

// Calls `visit(start, length)` for each '/'-separated component of
// text[0, length), empty ones included.
template <class Visit>
void ForEachComponent(const char* text, std::size_t length, Visit visit) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i == length || text[i] == '/') {
            visit(start, i - start);
            start = i + 1;
        }
    }
}

inline bool IsDotDot(const char* p, std::size_t n) { return n == 2 && p[0] == '.' && p[1] == '.'; }

// Components that name no new level: "" and ".".
inline bool IsSkipped(const char* p, std::size_t n) { return n == 0 || (n == 1 && p[0] == '.'); }

}  // namespace KVMemberPath

class KVMemberPlaces {
public:
    enum Fault {
        kPlaced = 0,           // the reader makes the file
        kOutside,              // a ".." component
        kNoFileName,           // the name ends in "", "/" or "."
        kBelowFile,            // a level is an earlier member's file (GetLevel)
        kNoDirectory,          // a level of the name no earlier member made (GetLevel)
        kOverwritesFile,       // an earlier member's file is at the path
        kOverwritesDirectory,  // an earlier member made a directory at the path
    };

    KVMemberPlaces();
    KVMemberPlaces(const KVMemberPlaces&) = delete;
    KVMemberPlaces& operator=(const KVMemberPlaces&) = delete;

    // Where the member with these fields (each read up to its first NUL, at
    // most the header field's size; null is an empty field) goes, and whether the reader, after the
    // members claimed so far, makes it.  The first fault in the reader's
    // order: "..", the file name, the levels in order, the file.
    Fault Find(const char* prefix, std::size_t prefixLength, const char* name, std::size_t nameLength);
    // Records the member last found as made: its levels as directories and
    // its path as a file.  Only after a Find that answered kPlaced.
    void Claim();
    // The member's path after Find ("" after kOutside).
    const char* GetPath() const { return m_path; }
    // The level a kBelowFile or kNoDirectory fault is about; else the path.
    const char* GetLevel() const { return m_level; }

private:
    static constexpr int kMaxLevels = (KVTarBlock::kPrefixSize + 1) / 2 + KVTarBlock::kNameSize / 2;

    // Adds a level of `length` bytes at `text` to the path.
    void AddLevel(const char* text, std::size_t length);
    // Sets GetLevel to levels [0, level].
    void SetLevel(int level);

    CTXMapStringToOb m_paths;
    char m_path[KVTarBlock::kPrefixSize + 1 + KVTarBlock::kNameSize + 1];
    char m_level[sizeof m_path];
    std::size_t m_used = 0;
    std::size_t m_levelEnds[kMaxLevels];
    int m_levels = 0;
};

#endif  // KV_ARCHIVE_MEMBERPLACE_H
