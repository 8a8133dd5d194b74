// CUnixFile and the platform's CVaDataFile factory.
#include "platform/cunixf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "com/guids.h"
#include "core/txstring.h"

// Construct ignores its argument; the nothrow new answers null when memory runs out, and a new
// object holds no file (m_nFd -1000) with last error 0.
CVaDataFile* CVaDataFile::Construct(std::uint32_t) { return new (std::nothrow) CUnixFile(); }

// The result of close is dropped here, since a destructor cannot report it.
CUnixFile::~CUnixFile() { CloseHeld(); }

bool CUnixFile::Begin() {
    if (!HoldsFd()) return false;
    m_lLastError = 0;
    return true;
}

// m_nFd becomes -1 before close runs, so the descriptor counts as released even when close fails;
// no later call closes it a second time. Answers true when nothing was held.
bool CUnixFile::CloseHeld() {
    if (!HoldsFd()) return true;
    int fd = m_nFd;
    m_nFd = -1;
    return close(fd) == 0;
}

// errno must be read right after the failing call, because any later library call may overwrite
// it.
template <class T>
T CUnixFile::Fail(T result) {
    m_lLastError = errno;
    return result;
}

namespace {

bool IsDirectory(const char* path) {
    struct stat st;
    return path != nullptr && *path != '\0' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int CUnixFile::GetTemporaryFileName(const char* directory, char* name, std::uint32_t nameSize) {
    m_lLastError = 0;
    if (name == nullptr) return 0;
    const char* dir = directory;
    // Each step falls back when the candidate is null, empty or not an existing directory.
    if (!IsDirectory(dir)) dir = std::getenv("TMPDIR");
    if (!IsDirectory(dir)) dir = "/tmp";

    CTXString path(dir);
    // With "/tmp" this yields "/tmp/kvtmpXXXXXX", 16 characters, so nameSize must be at least 17
    // to leave room for the NUL.
    if (path.IsEmpty() || path.GetAt(path.GetLength() - 1) != '/') path += '/';
    path += "kvtmpXXXXXX";
    const std::uint32_t length = static_cast<std::uint32_t>(path.GetLength());
    if (length >= nameSize) {
        m_lLastError = ENAMETOOLONG;
        return 0;
    }
    // mkstemp creates the file, so no one can claim the name between our
    // choosing it and the caller using it.
    int fd = mkstemp(path.GetBuffer(0));
    if (fd < 0) return Fail(0);
    // Only the descriptor is closed; the file stays on disk for the caller.
    close(fd);
    std::memcpy(name, static_cast<const char*>(path), length + 1);
    return 1;
}

std::int32_t CUnixFile::Create(const char* name, unsigned short permissions, int) {
    CloseHeld();
    m_lLastError = 0;
    m_nFd = creat(name, permissions);
    return HoldsFd() ? S_OK : Fail(KV_E_FILEOPEN);
}

std::int32_t CUnixFile::Open(const char* name, unsigned short flags, int) {
    CloseHeld();
    m_lLastError = 0;
    m_nFd = open(name, flags, 0600);
    if (!HoldsFd()) return Fail(KV_E_FILEOPEN);
    // fchmod is not subject to the umask, unlike the mode given to open; its result is ignored.
    if ((flags & O_CREAT) != 0) (void)fchmod(m_nFd, 0644);
    return S_OK;
}

std::int32_t CUnixFile::Close() {
    if (!Begin()) return KV_E_BADFILE;
    // Even on a failed close the object no longer holds a file, because CloseHeld has already
    // dropped the descriptor.
    return CloseHeld() ? S_OK : Fail(KV_E_BADFILE);
}

std::uint32_t CUnixFile::GetSize() {
    if (!Begin()) return 0;
    struct stat st;
    if (fstat(m_nFd, &st) != 0) return Fail(0u);
    // A file of exactly 2^32 bytes answers 0 with EOVERFLOW rather than a wrapped 0 size.
    if (st.st_size < 0 || st.st_size > static_cast<off_t>(UINT32_MAX)) {
        m_lLastError = EOVERFLOW;
        return 0;
    }
    return static_cast<std::uint32_t>(st.st_size);
}

std::int32_t CUnixFile::Seek(std::uint32_t offset, unsigned short whence) {
    if (!Begin()) return KV_E_BADFILE;
    // For example, offset 0xFFFFFFF6 becomes -10, so with whence 2 it seeks ten bytes before the
    // end.
    off_t signedOffset = static_cast<std::int32_t>(offset);
    return lseek(m_nFd, signedOffset, whence) < 0 ? Fail(KV_E_BADFILE) : S_OK;
}

std::int32_t CUnixFile::Rewind() { return Seek(0, 0); }

std::int32_t CUnixFile::Tell() {
    if (!Begin()) return -1;
    off_t pos = lseek(m_nFd, 0, SEEK_CUR);
    if (pos < 0) return Fail(-1);
    // Refusing positions past INT32_MAX keeps -1 as the only failure value and avoids a wrapped
    // negative result.
    if (pos > static_cast<off_t>(INT32_MAX)) {
        m_lLastError = EOVERFLOW;
        return -1;
    }
    return static_cast<std::int32_t>(pos);
}

namespace {

// The count one call may move so that its result fits the signed 32-bit answer.
std::size_t TransferCount(std::uint32_t count) {
    // For example, a count of 0x80000000 moves at most INT32_MAX bytes, so callers must be ready
    // for a short transfer.
    return count > static_cast<std::uint32_t>(INT32_MAX) ? INT32_MAX : count;
}

}  // namespace

std::int32_t CUnixFile::Read(char* buffer, std::uint32_t count) {
    if (!Begin()) return -1;
    ssize_t n = read(m_nFd, buffer, TransferCount(count));
    // n is at most the clamped count, so the cast keeps its value.
    return n < 0 ? Fail(-1) : static_cast<std::int32_t>(n);
}

std::int32_t CUnixFile::Write(const char* buffer, std::uint32_t count) {
    if (!Begin()) return -1;
    ssize_t n = write(m_nFd, buffer, TransferCount(count));
    return n < 0 ? Fail(-1) : static_cast<std::int32_t>(n);
}

// Negative values keep their sign through the 16-bit cast, so -1000 and -1 still mean that no file
// is held.
std::int16_t CUnixFile::GetFd() { return static_cast<std::int16_t>(m_nFd); }

std::int32_t CUnixFile::Delete(const char* name) {
    // Whatever file is held is closed, even when `name` names a different file.
    CloseHeld();
    m_lLastError = 0;
    if (unlink(name) == 0) return S_OK;
    // The last error here holds a result code, not errno.
    m_lLastError = errno == EACCES ? E_ACCESSDENIED : KV_E_FILEOPEN;
    return m_lLastError;
}
