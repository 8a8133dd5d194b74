// The file-object interface pair and KVMemFile, a read-only file object over
// a memory block.
//
// IQSAFileObject is asynchronous in shape only: every request is answered by
// a call to the IQSAFileResponse given to Init, made before the request
// returns and on the same thread.  A caller that starts reading from inside
// InitDone therefore runs its whole read loop nested inside Init.
//
// KVMemFile invariants:
//  - m_ulPosition <= m_ulSize at all times; no request ever moves it past the
//    end, and position + count is computed so that it cannot wrap.
//  - m_pResponse is null before Init and after Close, otherwise it holds one
//    reference to the response.
//  - The block is not owned: whoever made the object keeps it valid until the
//    last read.  Every Read copies its bytes into a new buffer.
//
// Result codes: S_OK; KV_S_NODATA (end of data, not a failure); E_FAIL
// (seek beyond the end, delivered through SeekDone); KV_E_BADSTATE (Init
// without read access; Write, Advise, GetFilename).
#ifndef KV_ARCHIVE_MEMFILE_H
#define KV_ARCHIVE_MEMFILE_H

#include <cstdint>

#include "com/guids.h"
#include "core/txbuffer.h"

class XKVSetupShellApp;  // the setup shell that makes the object; kept, not used

class IQSAFileResponse : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IQSAFileResponse; }

    virtual std::int32_t InitDone(std::int32_t status) = 0;                    // slot 4
    virtual std::int32_t CloseDone(std::int32_t status) = 0;                   // slot 5
    // `data` is null at the end of the data; a callee that keeps the buffer
    // adds its own reference.
    virtual std::int32_t ReadDone(std::int32_t status, IQSABuffer* data) = 0;  // slot 6
    virtual std::int32_t WriteDone(std::int32_t status) = 0;                   // slot 7
    virtual std::int32_t SeekDone(std::int32_t status) = 0;                    // slot 8

protected:
    ~IQSAFileResponse() = default;
};

class IQSAFileObject : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IQSAFileObject; }

    // Bit 0 of accessMode asks for read access.
    virtual std::int32_t Init(std::uint32_t accessMode, IQSAFileResponse* response) = 0;  // slot 4
    virtual std::int32_t GetFilename(const char*& name) = 0;                             // slot 5
    virtual std::int32_t Close() = 0;                                                    // slot 6
    virtual std::int32_t Read(std::uint32_t count) = 0;                                  // slot 7
    virtual std::int32_t Write(IQSABuffer* data) = 0;                                    // slot 8
    // `relative` non-zero: offset counts from the current position.
    virtual std::int32_t Seek(std::uint32_t offset, int relative) = 0;                   // slot 9
    virtual std::int32_t Advise(std::uint32_t advice) = 0;                               // slot 10

protected:
    ~IQSAFileObject() = default;
};

class KVMemFile final : public IQSAFileObject {
public:
    // The object starts with a count of 0; its creator takes the first
    // reference.
    KVMemFile(unsigned char* data, std::uint32_t size, XKVSetupShellApp* shell);
    KVMemFile(const KVMemFile&) = delete;
    KVMemFile& operator=(const KVMemFile&) = delete;

    // IID_IUnknown and IID_IQSAFileObject.
    std::int32_t QueryInterface(const GUID& iid, void** ppv) override;
    std::uint32_t AddRef() override;
    // Frees the object when the count reaches 0 or below.
    std::uint32_t Release() override;
    // KV_E_BADSTATE without read access (response not kept, no callback).
    // Otherwise keeps the response (may be null) and calls InitDone(0);
    // answers S_OK whatever InitDone answers.
    std::int32_t Init(std::uint32_t accessMode, IQSAFileResponse* response) override;
    std::int32_t GetFilename(const char*& name) override;  // KV_E_BADSTATE
    // CloseDone(0), then drops the response.  The position stays.  S_OK.
    std::int32_t Close() override;
    // Delivers up to `count` bytes from the position in a new buffer through
    // ReadDone(0, buffer) and answers what ReadDone answers (S_OK without a
    // response).  With nothing to deliver (count 0 included):
    // ReadDone(KV_S_NODATA, null) and KV_S_NODATA.  A buffer that cannot be
    // made answers E_OUTOFMEMORY without a callback.
    std::int32_t Read(std::uint32_t count) override;
    std::int32_t Write(IQSABuffer* data) override;  // KV_E_BADSTATE
    // Moves to the target when it is not beyond the end (SeekDone(0)), else
    // leaves the position (SeekDone(E_FAIL)).  Answers S_OK either way.
    std::int32_t Seek(std::uint32_t offset, int relative) override;
    std::int32_t Advise(std::uint32_t advice) override;  // KV_E_BADSTATE

    std::uint32_t GetPosition() const { return m_ulPosition; }

private:
    ~KVMemFile();  // only Release destroys

    std::int32_t m_lRefCount;
    IQSAFileResponse* m_pResponse;
    std::uint32_t m_ulSize;
    std::uint32_t m_ulPosition;
    XKVSetupShellApp* m_pShell;
    unsigned char* m_pData;
};

#endif  // KV_ARCHIVE_MEMFILE_H
