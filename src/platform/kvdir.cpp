// CKVDirectory: the POSIX side of the directory handle.
#include "platform/kvdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/findfile.h"
#include "com/guids.h"

namespace {

// Writable test of the temporary directory's parent: only the owner's write
// bit counts, whoever runs the program.
bool HasOwnerWriteBit(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && (st.st_mode & S_IWUSR) != 0;
}

// Empties the directory open as `dirFd` (taken over and closed), `depth`
// levels below the directory being destroyed.  Removing an entry needs write
// (and search) permission on its directory, never on the entry itself, so
// files keep their modes -- a hard link shares its mode with a file outside.
// A directory without them is opened up for the walk through its descriptor
// (which names the directory itself, never a link's target) and given its
// mode back afterwards.
void RemoveContents(int dirFd, int depth) {
    struct stat self;
    const bool lifted = fstat(dirFd, &self) == 0 && (self.st_mode & S_IRWXU) != S_IRWXU &&
                        fchmod(dirFd, (self.st_mode & 07777) | S_IRWXU) == 0;
    DIR* dir = fdopendir(dirFd);
    while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        const char* name = entry->d_name;
        if (!CKVDirectory::IsValidFileDirName(name)) continue;
        struct stat st;
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kKVMaxDestroyDepth) continue;
            int sub = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;  // cannot be read: left as it is
            RemoveContents(sub, depth + 1);
            unlinkat(dirFd, name, AT_REMOVEDIR);
        } else {
            unlinkat(dirFd, name, 0);  // a link goes as a link
        }
    }
    if (lifted) fchmod(dirFd, self.st_mode & 07777);
    if (dir != nullptr) {
        closedir(dir);
    } else {
        close(dirFd);
    }
}

// The length of `path` without trailing "/" and "/." components ("a/./" and
// "a//." give "a"; "/" and "." stay).  A path ending that way makes the
// kernel follow a symbolic link in the last component.
std::size_t LengthWithoutTrailingDots(const char* path) {
    std::size_t n = std::strlen(path);
    for (;;) {
        while (n > 1 && path[n - 1] == '/') --n;
        if (n < 2 || path[n - 1] != '.' || path[n - 2] != '/') return n;
        --n;  // drop the ".", the loop drops the slash
    }
}

}  // namespace

void KVRemoveDirectoryContents(const char* path) {
    // A symbolic link in the last component is not followed either, however
    // the path is written: what a link at the top points to lies outside the
    // directory being destroyed.
    if (path == nullptr) return;
    const CTXString top(path, static_cast<int>(LengthWithoutTrailingDots(path)));
    int fd = open(top, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) RemoveContents(fd, 1);
}

CKVDirectory::~CKVDirectory() { delete m_pFinder; }

int CKVDirectory::SetTempPath(std::uint32_t, const char* name) {
    if (name == nullptr || *name == '\0') return 0;
    m_strPath.Empty();
    if (!SetCurrentDir() || !HasOwnerWriteBit(m_strPath)) {
        m_strPath = "/tmp";
        if (!HasOwnerWriteBit(m_strPath)) return 0;
    }
    int length = m_strPath.GetLength();
    if ((length == 0 || m_strPath.GetAt(length - 1) != '/') && name[0] != '/') m_strPath += '/';
    m_strPath += name;
    return 1;
}

int CKVDirectory::Create() {
    mkdir(m_strPath, 0755);
    return IsValid();
}

int CKVDirectory::IsValid() {
    if (m_strPath.IsEmpty()) return 0;
    DIR* dir = opendir(m_strPath);
    if (dir == nullptr) return 0;
    closedir(dir);
    return 1;
}

int CKVDirectory::DeleteDirectory() { return rmdir(m_strPath) == 0 ? 1 : 0; }

int CKVDirectory::DeleteFile(const char* path) {
    if (path == nullptr) return 0;
    // A write-protected file goes without a change of mode: only the
    // directory's permissions count.
    return unlink(path) == 0 || errno == ENOENT ? 1 : 0;
}

int CKVDirectory::SetCurrentDir() {
    char cwd[1024];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 0;
    m_strPath = cwd;
    return 1;
}

int CKVDirectory::MakeCurrentDir() { return chdir(m_strPath) == 0 ? 1 : 0; }

int CKVDirectory::FindFirst(const char* pattern, char* buffer, unsigned short bufferSize) {
    delete m_pFinder;
    m_pFinder = CFindFile::CreateFindFile(m_strPath, nullptr, pattern);
    if (m_pFinder == nullptr) return kEntryNone;
    return AnswerEntry(m_pFinder->FindFirst(), buffer, bufferSize);
}

int CKVDirectory::FindNext(char* buffer, unsigned short bufferSize) {
    if (m_pFinder == nullptr) return kEntryNone;
    return AnswerEntry(m_pFinder->FindNext(), buffer, bufferSize);
}

int CKVDirectory::AnswerEntry(const char* name, char* buffer, unsigned short bufferSize) {
    for (; name != nullptr; name = m_pFinder->FindNext()) {
        const char* path = m_pFinder->GetCurFilePath();
        struct stat st;
        if (lstat(path, &st) != 0) return kEntryNone;
        if (!IsValidFileDirName(name)) continue;
        // A path that does not fit is never handed out cut short.
        std::size_t length = std::strlen(path);
        if (buffer == nullptr || length >= bufferSize) return kEntryNone;
        std::memcpy(buffer, path, length + 1);
        return S_ISDIR(st.st_mode) ? kEntryDirectory : kEntryFile;
    }
    return kEntryNone;
}

std::int32_t CKVDirectory::Rename(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return E_FAIL;
    // rename(2) replaces `to` in one step, also a write-protected one, so
    // `to` is never lost unless `from` took its place.
    return std::rename(from, to) == 0 ? S_OK : E_FAIL;
}

int CKVDirectory::IsValidFileDirName(const char* name) {
    if (name == nullptr) return 0;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 ? 1 : 0;
}
