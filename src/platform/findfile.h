// CFindFile: enumerates the entries of one directory, or of several in turn,
// whose names match a wildcard pattern.  Directory access and matching are the
// OS_ hooks; CreateFindFile gives this platform's implementation
// (CUnixFindFile, unixff.h).
//
// Usage: FindFirst, then FindNext until it answers null.  Names come in the
// directory's own order, unsorted, "." and ".." included.
//
// Invariants:
//  - m_pszCurDirectory is null or points into m_pszSearchPaths (one
//    directory) or into m_pszTokenBuf (a list); it is never owned.
//  - m_pszCurFilename and m_pszCurFilePath are both set after FindNext
//    answered a name and both null otherwise.
//  - m_bStarted is set while a search is in progress: from a successful
//    FindFirst until FindNext ends the search.
//
// A list of directories is split with strtok_r over a private working copy,
// so searches in different objects do not disturb each other and FindFirst
// can start over on the same object.
#ifndef KV_PLATFORM_FINDFILE_H
#define KV_PLATFORM_FINDFILE_H

#include <cstdint>

class CFindFile {
public:
    // This platform's finder over `paths` (one directory, or a list separated
    // by any of `delimiters` when that is not null) for names matching
    // `pattern`; null when it cannot be made.  The caller deletes it.
    static CFindFile* CreateFindFile(const char* paths, const char* delimiters,
                                     const char* pattern);

    // Copies each argument that is not null.  Without `paths` nothing is found.
    CFindFile(const char* paths, const char* delimiters, const char* pattern);
    CFindFile(const CFindFile&) = delete;
    CFindFile& operator=(const CFindFile&) = delete;
    virtual ~CFindFile();

    // Starts the search (over again when one is in progress) and answers the
    // first matching name, or null.  Directories that cannot be opened are
    // skipped here.
    const char* FindFirst();
    // The next matching name, or null when the search is over (also before
    // FindFirst).  A later directory of the list that cannot be opened ends
    // the search.
    const char* FindNext();

    // State of the last answered name; owned by the object and valid until
    // the next FindFirst/FindNext.  The path is the directory, one '/' (none
    // added when the directory ends in '/') and the name.
    const char* GetCurFilePath() const { return m_pszCurFilePath; }
    const char* GetCurDirectory() const { return m_pszCurDirectory; }
    const char* GetCurFilename() const { return m_pszCurFilename; }

protected:
    // 1 when `dir` was opened, 0 when it was not or a directory is already open.
    virtual int OS_OpenDirectory(const char* dir) = 0;
    // Next entry name of the open directory; null at its end or with none open.
    virtual const char* OS_GetNextFile() = 0;
    // Closes the open directory, if any.
    virtual void OS_CloseDirectory() = 0;
    // Prepares matching against m_pszPattern; 0 on failure.
    virtual int OS_InitPattern() = 0;
    // Non-zero when `name` matches the pattern.
    virtual int OS_FileMatchesPattern(const char* name) = 0;
    // Releases what OS_InitPattern prepared.  FindFirst calls it before
    // preparing again, so it must also be harmless when nothing is prepared.
    virtual void OS_FreePattern() = 0;

    char* m_pszSearchPaths;
    char* m_pszDelimiters;
    char* m_pszPattern;
    char* m_pszCurFilename;
    char* m_pszCurDirectory;
    char* m_pszCurFilePath;
    std::int32_t m_bStarted;

private:
    // The next directory of the list after the current one, or null.
    char* NextDirectory();
    void ClearCurrent();

    char* m_pszTokenBuf;   // working copy of a list, cut up by strtok_r
    char* m_pszTokenNext;  // strtok_r position in m_pszTokenBuf
};

#endif  // KV_PLATFORM_FINDFILE_H
