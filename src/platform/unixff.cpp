// CUnixFindFile and the wildcard matcher.
#include "platform/unixff.h"

#include <cstring>
#include <new>

namespace {

// Characters that match only themselves right after a '*' (the pattern's end
// counts too): the string can be skipped ahead to their next occurrence.
bool IsOrdinary(char c) { return c != '?' && c != '*' && c != '['; }

// For the '[' at `open`: the first member and the closing ']', or false when
// there is no closing ']' (the '[' is then an ordinary character).  The first
// member never closes the set, so "[]...]" and "[!]...]" hold a ']'.
bool FindSet(const char* open, const char** first, const char** close, bool* negated) {
    const char* m = open + 1;
    *negated = *m == '!';
    if (*negated) ++m;
    if (*m == '\0') return false;
    *first = m;
    *close = std::strchr(m + 1, ']');
    return *close != nullptr;
}

bool SetHas(const char* m, const char* close, unsigned char c) {
    while (m < close) {
        if (m[1] == '-' && m + 2 < close) {
            if (static_cast<unsigned char>(m[0]) <= c && c <= static_cast<unsigned char>(m[2]))
                return true;
            m += 3;
        } else {
            if (static_cast<unsigned char>(*m) == c) return true;
            ++m;
        }
    }
    return false;
}

// Matches the one-character element at `p` (not '*' nor the end) against `c`
// (not NUL): the pattern after the element, or null on a mismatch.
const char* MatchOne(const char* p, char c) {
    if (*p == '?') return p + 1;
    const char* first;
    const char* close;
    bool negated;
    if (*p == '[' && FindSet(p, &first, &close, &negated))
        return SetHas(first, close, static_cast<unsigned char>(c)) != negated ? close + 1 : nullptr;
    return *p == c ? p + 1 : nullptr;
}

}  // namespace

// Every element but '*' takes exactly one character, so only the most recent
// '*' ever needs to take more: on a mismatch it takes one more character and
// the rest of the pattern is tried again from there.  That gives the same
// answers as trying every split recursively, without recursion and in
// O(pattern * string) steps.
int pmatch(const char* pattern, const char* string) {
    const char* p = pattern;
    const char* s = string;
    const char* starRest = nullptr;  // pattern after the last '*' seen
    const char* starFrom = nullptr;  // where the string is matched against it

    for (;;) {
        if (*p == '*') {
            while (*p == '*') ++p;  // a run of '*' matches what one does
            if (IsOrdinary(*p)) {
                s = std::strchr(s, *p);
                if (s == nullptr) return 0;
            }
            starRest = p;
            starFrom = s;
            continue;
        }
        const char* next = nullptr;
        if (*p == '\0') {
            if (*s == '\0') return 1;
        } else if (*s != '\0') {
            next = MatchOne(p, *s);
        }
        if (next != nullptr) {
            p = next;
            ++s;
            continue;
        }
        // Mismatch: the last '*' takes one more character, or none is left.
        if (starRest == nullptr || *starFrom == '\0') return 0;
        s = starFrom + 1;
        if (IsOrdinary(*starRest)) {
            s = std::strchr(s, *starRest);
            if (s == nullptr) return 0;
        }
        starFrom = s;
        p = starRest;
    }
}

CFindFile* CFindFile::CreateFindFile(const char* paths, const char* delimiters,
                                     const char* pattern) {
    return new (std::nothrow) CUnixFindFile(paths, delimiters, pattern);
}

CUnixFindFile::CUnixFindFile(const char* paths, const char* delimiters, const char* pattern)
    : CFindFile(paths, delimiters, pattern), m_pDir(nullptr), m_pDirEntry(nullptr) {}

CUnixFindFile::~CUnixFindFile() { OS_CloseDirectory(); }

int CUnixFindFile::OS_OpenDirectory(const char* dir) {
    if (m_pDir != nullptr) return 0;
    m_pDir = opendir(dir);
    return m_pDir != nullptr ? 1 : 0;
}

const char* CUnixFindFile::OS_GetNextFile() {
    if (m_pDir == nullptr) return nullptr;
    m_pDirEntry = readdir(m_pDir);
    return m_pDirEntry != nullptr ? m_pDirEntry->d_name : nullptr;
}

void CUnixFindFile::OS_CloseDirectory() {
    if (m_pDir == nullptr) return;
    closedir(m_pDir);
    m_pDir = nullptr;
    m_pDirEntry = nullptr;
}

int CUnixFindFile::OS_InitPattern() { return 1; }

int CUnixFindFile::OS_FileMatchesPattern(const char* name) {
    return pmatch(m_pszPattern != nullptr ? m_pszPattern : "", name);
}

void CUnixFindFile::OS_FreePattern() {}
