// CUnixFile: CVaDataFile over a POSIX file descriptor.  Every Read, Write,
// Seek and Tell is exactly one system call; there is no buffering layer.
//
// m_nFd is -1000 after construction and negative whenever no file is held
// (-1 after a failed open, Close or Delete); any descriptor >= 0 is held and
// closed by Close, Delete, Open, Create or the destructor.
#ifndef KV_PLATFORM_CUNIXF_H
#define KV_PLATFORM_CUNIXF_H

#include <cstdint>

#include "platform/cvadataf.h"

class CUnixFile : public CVaDataFile {
public:
    CUnixFile() : m_nFd(-1000) {}
    ~CUnixFile() override;

    // Creates the file with mkstemp (mode 0600) in `directory` when it names
    // an existing directory, else in $TMPDIR or "/tmp", and stores its path in
    // `name`.  A path that would not fit `nameSize` bytes is refused (last
    // error ENAMETOOLONG) before anything is created or written.  The caller
    // removes the file.
    int GetTemporaryFileName(const char* directory, char* name, std::uint32_t nameSize) override;
    // creat(name, permissions), subject to the umask.
    std::int32_t Create(const char* name, unsigned short permissions, int options) override;
    // open(name, flags, 0600); with O_CREAT the file's mode then becomes 0644
    // (also for an existing file).
    std::int32_t Open(const char* name, unsigned short flags, int options) override;
    std::int32_t Close() override;
    // fstat's size; 0 without a file, when fstat fails (last error errno) or
    // when the size does not fit in 32 bits (last error EOVERFLOW).
    std::uint32_t GetSize() override;
    // `offset` is taken as a signed 32-bit value: 2^31 and above move back.
    std::int32_t Seek(std::uint32_t offset, unsigned short whence) override;
    // -1 (last error EOVERFLOW) for positions beyond the signed 32-bit range.
    std::int32_t Tell() override;
    std::int32_t Read(char* buffer, std::uint32_t count) override;
    std::int32_t Write(const char* buffer, std::uint32_t count) override;
    std::int32_t Rewind() override;
    std::int16_t GetFd() override;
    // E_ACCESSDENIED when unlink fails with EACCES, else KV_E_FILEOPEN.
    std::int32_t Delete(const char* name) override;

private:
    bool HoldsFd() const { return m_nFd >= 0; }
    // Starts an operation that needs a file: false (last error untouched)
    // without one, else clears the last error.
    bool Begin();
    // Closes a held descriptor without touching the last error; false when
    // close failed.
    bool CloseHeld();
    // Records errno of a failed system call and answers `result`.
    template <class T>
    T Fail(T result);

    std::int32_t m_nFd;
};

#endif  // KV_PLATFORM_CUNIXF_H
