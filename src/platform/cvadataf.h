// CVaDataFile: a plain file opened by path and read or written at a current
// byte position.  Callers get objects from Construct and never name the
// platform class; they own the object and delete it through the virtual
// destructor.
//
// An object is either without a file (after Construct, a failed Open/Create,
// Close or Delete) or holding one open file; Open and Create on an object that
// holds one close it first, so one object serves several files in turn.
//
// Error reporting: result codes (or -1 / 0 where noted).  GetLastError gives
// the error of the last operation: 0 at the start of most operations, errno
// after a failed system call, and Delete's own result code after Delete.
// Operations that need a file and find none fail without a system call and
// leave the last error as it was.
#ifndef KV_PLATFORM_CVADATAF_H
#define KV_PLATFORM_CVADATAF_H

#include <cstdint>

class IQSABuffer;

class CVaDataFile {
public:
    // A new file object for this platform (no file open, last error 0), or
    // null when it cannot be made.  `kind` selects nothing here.
    static CVaDataFile* Construct(std::uint32_t kind);

    CVaDataFile() : m_lLastError(0) {}
    CVaDataFile(const CVaDataFile&) = delete;
    CVaDataFile& operator=(const CVaDataFile&) = delete;

    virtual ~CVaDataFile();               // 1
    virtual std::int32_t GetLastError();  // 2
    // Makes a fresh file no one else can claim and stores its path in `name`,
    // which holds `nameSize` bytes; 1 when made, 0 when not (nothing is made
    // when the path would not fit).  The base makes none.
    virtual int GetTemporaryFileName(const char* directory, char* name,
                                     std::uint32_t nameSize);  // 3
    // Creates or truncates `name` for writing; `permissions` are the mode bits
    // of a new file.  S_OK or KV_E_FILEOPEN.
    virtual std::int32_t Create(const char* name, unsigned short permissions,
                                int options) = 0;  // 4
    // Opens `name` with the open(2) flag word `flags`.  S_OK or KV_E_FILEOPEN.
    virtual std::int32_t Open(const char* name, unsigned short flags, int options) = 0;  // 5
    // Open; `share` selects nothing here.
    virtual std::int32_t OpenShared(const char* name, unsigned short flags, unsigned short share,
                                    int options);  // 6
    // S_OK; KV_E_BADFILE when no file is open or the close failed.
    virtual std::int32_t Close() = 0;  // 7
    // Size of the open file in bytes; 0 without one.  A size beyond 32 bits
    // answers 0 with the last error EOVERFLOW, never a wrapped value.  The
    // base answers 0.
    virtual std::uint32_t GetSize();  // 8
    // whence: 0 from the start, 1 from the current position, 2 from the end.
    // S_OK, or KV_E_BADFILE (no file, or the seek failed).
    virtual std::int32_t Seek(std::uint32_t offset, unsigned short whence) = 0;  // 9
    // The current position; -1 on failure.
    virtual std::int32_t Tell() = 0;  // 10
    // One read of up to `count` bytes: bytes read (0 at end of file) or -1.
    virtual std::int32_t Read(char* buffer, std::uint32_t count) = 0;  // 11
    // Reads up to `count` bytes (at most the file's size, which bounds nothing
    // when it is beyond 32 bits) from the current position into a new buffer
    // whose one reference passes to the caller.
    // `*buffer` is null on failure: E_FAIL (no file or no buffer filled),
    // KV_E_BADFILE (the read failed), E_OUTOFMEMORY.
    virtual std::int32_t ReadToBuffer(std::uint32_t count, IQSABuffer** buffer);  // 12
    // One write: bytes written or -1.
    virtual std::int32_t Write(const char* buffer, std::uint32_t count) = 0;  // 13
    virtual std::int32_t Rewind() = 0;                                        // 14
    // There is no buffering layer: these have no effect and answer S_OK.
    virtual std::int32_t set_buffered_read(char on);   // 15
    virtual std::int32_t set_buffered_write(char on);  // 16
    // The descriptor; negative when none is held.
    virtual std::int16_t GetFd() = 0;  // 17
    // Closes a held file, then removes `name`.  S_OK, E_ACCESSDENIED or
    // KV_E_FILEOPEN, which also becomes the last error.
    virtual std::int32_t Delete(const char* name) = 0;  // 18

protected:
    std::int32_t m_lLastError;
};

#endif  // KV_PLATFORM_CVADATAF_H
