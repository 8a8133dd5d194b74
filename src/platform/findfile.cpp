// CFindFile: the platform-independent search over the OS_ hooks.
// CreateFindFile is defined by the platform implementation (unixff.cpp).
#include "platform/findfile.h"

#include <cstring>
#include <new>

namespace {

// A heap copy of `s` (delete[]), or null when `s` is null or memory is short.
char* CopyString(const char* s) {
    if (s == nullptr) return nullptr;
    std::size_t n = std::strlen(s) + 1;
    char* copy = new (std::nothrow) char[n];
    if (copy != nullptr) std::memcpy(copy, s, n);
    return copy;
}

}  // namespace

CFindFile::CFindFile(const char* paths, const char* delimiters, const char* pattern)
    : m_pszSearchPaths(CopyString(paths)),
      m_pszDelimiters(CopyString(delimiters)),
      m_pszPattern(CopyString(pattern)),
      m_pszCurFilename(nullptr),
      m_pszCurDirectory(nullptr),
      m_pszCurFilePath(nullptr),
      m_bStarted(0),
      m_pszTokenBuf(nullptr),
      m_pszTokenNext(nullptr) {}

CFindFile::~CFindFile() {
    delete[] m_pszSearchPaths;
    delete[] m_pszDelimiters;
    delete[] m_pszPattern;
    delete[] m_pszTokenBuf;
    ClearCurrent();
}

void CFindFile::ClearCurrent() {
    delete[] m_pszCurFilename;
    delete[] m_pszCurFilePath;
    m_pszCurFilename = nullptr;
    m_pszCurFilePath = nullptr;
}

char* CFindFile::NextDirectory() {
    if (m_pszTokenBuf == nullptr) return nullptr;
    return strtok_r(nullptr, m_pszDelimiters, &m_pszTokenNext);
}

const char* CFindFile::FindFirst() {
    // A search in progress is dropped and started over.
    OS_CloseDirectory();
    OS_FreePattern();
    m_bStarted = 0;
    ClearCurrent();
    m_pszCurDirectory = nullptr;
    delete[] m_pszTokenBuf;
    m_pszTokenBuf = nullptr;
    m_pszTokenNext = nullptr;

    if (!OS_InitPattern() || m_pszSearchPaths == nullptr) return nullptr;

    char* dir = m_pszSearchPaths;
    if (m_pszDelimiters != nullptr) {
        // strtok_r cuts its input, so a list is split in a copy that the next
        // FindFirst can make afresh.
        m_pszTokenBuf = CopyString(m_pszSearchPaths);
        if (m_pszTokenBuf == nullptr) return nullptr;
        dir = strtok_r(m_pszTokenBuf, m_pszDelimiters, &m_pszTokenNext);
    }
    while (dir != nullptr && !OS_OpenDirectory(dir)) dir = NextDirectory();
    if (dir == nullptr) return nullptr;

    m_pszCurDirectory = dir;
    m_bStarted = 1;
    return FindNext();
}

const char* CFindFile::FindNext() {
    if (!m_bStarted) return nullptr;
    ClearCurrent();

    for (;;) {
        const char* name = OS_GetNextFile();
        if (name != nullptr) {
            if (!OS_FileMatchesPattern(name)) continue;
            m_pszCurFilename = CopyString(name);
            if (m_pszCurFilename == nullptr) return nullptr;
            break;
        }
        // End of this directory: go on with the next one of the list.
        char* dir = NextDirectory();
        OS_CloseDirectory();
        if (dir == nullptr || !OS_OpenDirectory(dir)) {
            m_bStarted = 0;  // the search is over
            return nullptr;
        }
        m_pszCurDirectory = dir;
    }

    std::size_t dirLen = std::strlen(m_pszCurDirectory);
    std::size_t nameLen = std::strlen(m_pszCurFilename);
    bool slash = dirLen == 0 || m_pszCurDirectory[dirLen - 1] != '/';
    m_pszCurFilePath = new (std::nothrow) char[dirLen + slash + nameLen + 1];
    if (m_pszCurFilePath == nullptr) {
        ClearCurrent();
        return nullptr;
    }
    char* p = m_pszCurFilePath;
    std::memcpy(p, m_pszCurDirectory, dirLen);
    p += dirLen;
    if (slash) *p++ = '/';
    std::memcpy(p, m_pszCurFilename, nameLen + 1);
    return m_pszCurFilename;
}
