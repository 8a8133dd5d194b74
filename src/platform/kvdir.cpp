// CKVDirectory: the POSIX side of the directory handle.
#include "platform/kvdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Sets the mode of `path`, unless it is a symbolic link (chmod would change
// the link's target) or a directory.  Answers the previous mode bits, or -1
// when nothing was changed.
int ChmodPlainFile(const char* path, mode_t mode) {
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return -1;
    if (chmod(path, mode) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Empties the directory open as `dirFd` (taken over and closed), `depth`
// levels below the directory being destroyed.
void RemoveContents(int dirFd, int depth) {
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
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
            // Write-protected files go too; a link's target is never touched.
            if (!S_ISLNK(st.st_mode)) fchmodat(dirFd, name, 0600, 0);
            unlinkat(dirFd, name, 0);
        }
    }
    closedir(dir);
}

}  // namespace

void KVRemoveDirectoryContents(const char* path) {
    // A symbolic link in the last component is not followed either: what a
    // link at the top points to lies outside the directory being destroyed.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
    int oldMode = ChmodPlainFile(path, 0600);
    if (unlink(path) == 0) return 1;
    int error = errno;
    if (oldMode >= 0) chmod(path, static_cast<mode_t>(oldMode));
    return error == EACCES ? 0 : 1;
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
    if (unlink(to) == 0 || errno != EACCES) return std::rename(from, to) == 0 ? S_OK : E_FAIL;

    int oldMode = ChmodPlainFile(to, 0600);
    if (unlink(to) != 0 && errno == EACCES) {
        if (oldMode >= 0) chmod(to, static_cast<mode_t>(oldMode));
        return E_FAIL;
    }
    std::int32_t hr = std::rename(from, to) == 0 ? S_OK : E_FAIL;
    ChmodPlainFile(to, 0400);
    return hr;
}

int CKVDirectory::IsValidFileDirName(const char* name) {
    if (name == nullptr) return 0;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 ? 1 : 0;
}
