// CKVDirectory: the Unix directory handle over getcwd, chdir, mkdir, rmdir,
// opendir, stat/lstat, chmod, unlink and rename, enumerating with the file
// finder (platform/findfile.h).
//
// Invariant: m_pFinder is null or the finder of the enumeration in progress,
// owned by the object; FindFirst replaces it.
//
// Permissions are only ever changed on the file being deleted or renamed
// over, never through a symbolic link and never on a directory.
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
    // Unlinks `to` first; when that is refused (EACCES), `to` is made owner
    // writable and unlinked again -- refused once more, its mode is put back
    // and E_FAIL answered; otherwise the moved file ends with mode 0400.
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
// way and removed; symbolic links unlinked, never followed.  Works relative
// to open directory descriptors, so paths of any length are handled.  An
// entry that cannot be removed is left and the walk goes on; one that cannot
// be examined ends the walk of its directory.  When `path` itself is a
// symbolic link, nothing is removed.
void KVRemoveDirectoryContents(const char* path);

#endif  // KV_PLATFORM_KVDIR_H
