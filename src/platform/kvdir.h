// CKVDirectory: the Unix directory handle over getcwd, chdir, mkdir, rmdir,
// opendir, stat/lstat, fchmod, unlink and rename, enumerating with the file
// finder (platform/findfile.h).
//
// Invariant: m_pFinder is null or the finder of the enumeration in progress,
// owned by the object; FindFirst replaces it.
//
// File modes are never changed: deleting or replacing a file needs write
// permission on its directory only, and a file may be a hard link shared with
// one outside.  The one mode change is Destroy's, on a directory of the tree
// that lacks the owner's permissions, through a descriptor that names the
// directory itself; the mode is put back after the walk.
#ifndef KV_PLATFORM_KVDIR_H
#define KV_PLATFORM_KVDIR_H

#include <cstdint>

#include "platform/xkvdir.h"

class CFindFile;

class CKVDirectory : public XKVDirectory {
public:
    CKVDirectory() : m_pFinder(nullptr) {}
    ~CKVDirectory() override;

    int SetTempPath(std::uint32_t resourceHandle, const char* name) override;
    int Create() override;
    int IsValid() override;
    int DeleteFile(const char* path) override;
    int SetCurrentDir() override;
    int MakeCurrentDir() override;
    int FindFirst(const char* pattern, char* buffer, unsigned short bufferSize) override;
    int FindNext(char* buffer, unsigned short bufferSize) override;
    // rename(2): `to`, also a write-protected one, is replaced in one step and
    // stays as it was whenever the move fails (E_FAIL).
    std::int32_t Rename(const char* from, const char* to) override;
    int DeleteDirectory() override;

    // 0 for "." and ".." (and null), 1 for every other name.
    static int IsValidFileDirName(const char* name);

private:
    // Answers the kind of `name` (the finder's current entry) or of the first
    // entry after it that is not "." or "..", copying its path into `buffer`.
    int AnswerEntry(const char* name, char* buffer, unsigned short bufferSize);

    CFindFile* m_pFinder;
};

// Deepest nesting below a directory that Destroy(1) removes: every level
// holds one open descriptor during the walk.  Deeper parts stay, so the
// directory cannot be removed and Destroy answers 0.
constexpr int kKVMaxDestroyDepth = 512;

// Deletes everything inside the directory `path` (used by Destroy): files,
// write-protected ones included, are unlinked; directories emptied the same
// way and removed; symbolic links unlinked, never followed.  A directory of
// the tree without the owner's read, write and search permission gets them
// for the walk and its mode back afterwards.  Works relative to open
// directory descriptors, so paths of any length are handled.  An entry that
// cannot be removed is left and the walk goes on; one that cannot be examined
// ends the walk of its directory.  When `path` is a symbolic link, nothing is
// removed, also when it is written with a trailing "/" or "/.".
void KVRemoveDirectoryContents(const char* path);

#endif  // KV_PLATFORM_KVDIR_H
