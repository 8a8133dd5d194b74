// The archive interfaces (IKVFileArchive and the two de-archive responses)
// and CArchiveReader, the format-independent frame of an archive reader.
//
// A reader is driven by reads: it asks its input for m_ulReadSize bytes,
// receives them through ReadDone, lets the derived state machine interpret
// them, and asks for the next amount.  The input is a file object
// (IQSAFileObject, answering each request with a nested callback) or a stdio
// stream.  Everything runs on the caller's thread, so a whole run happens
// inside the DeArchive call that starts it; its outcome reaches the response
// through DeArchiveDone, after the input has been closed.
//
// Run protocol between the frame and a derived state machine:
//  - The read loop (DoDearchiving) reads while the done flag is clear and
//    the state is not kStopped; a non-zero read result ends it.
//  - The state machine ends a run with a verdict through Stop(code): state
//    kStopped and the code kept as the run's result.  That verdict reaches
//    DeArchiveDone whatever the input answered for the read that produced it
//    (a memory file answers its own end-of-data status for its last read).
//  - DeArchiveDone(0) therefore means the state machine found the archive
//    complete and sound; end-of-data (KV_S_NODATA) is reported as 0 only
//    when no verdict was given.
#ifndef KV_ARCHIVE_ARCHREAD_H
#define KV_ARCHIVE_ARCHREAD_H

#include <cstdint>
#include <cstdio>

#include "archive/memfile.h"
#include "com/guids.h"
#include "core/txbuffer.h"
#include "core/txstring.h"

class IKVFileDeArchiveResponse;

class IKVFileArchive : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IKVFileArchive; }

    // Builds the archive file `archivePath` from `count` path patterns.
    virtual std::int32_t Archive(const char* archivePath, unsigned short count, CTXString* paths,
                                 IQSABuffer* opaque) = 0;  // slot 4
    // Unpacks the archive the file object delivers into destDir.
    virtual std::int32_t DeArchive(IQSAFileObject* file, const char* destDir,
                                   IKVFileDeArchiveResponse* response) = 0;  // slot 5
    // Unpacks the archive file `archivePath` into destDir.
    virtual std::int32_t DeArchive(const char* archivePath, const char* destDir,
                                   IKVFileDeArchiveResponse* response) = 0;  // slot 6

protected:
    ~IKVFileArchive() = default;
};

// Implemented by whoever asks for an extraction.
class IKVFileDeArchiveResponse : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IKVFileDeArchiveResponse; }

    // Once, when the opaque block has been read; `opaque` holds exactly its
    // bytes, or is null for an empty block.  Non-zero stops the run.
    virtual std::int32_t DeArchiveOpaqueDone(std::int32_t status, IQSABuffer* opaque) = 0;  // slot 4
    // Once, when a run ends, after the input is closed: 0 or the failure.
    virtual std::int32_t DeArchiveDone(std::int32_t status) = 0;  // slot 5
    // Reports a status to the user during a run (not called by this reader).
    virtual std::int32_t DeArchiveWarning(std::int32_t status) = 0;  // slot 6
    // Once, after the file list: the sum of the file sizes.  Non-zero stops
    // the run.
    virtual std::int32_t DeArchiveSize(std::uint32_t totalBytes) = 0;  // slot 7

protected:
    ~IKVFileDeArchiveResponse() = default;
};

class IKVFileDeArchiveResponse2 : public IKVFileDeArchiveResponse {
public:
    static const GUID& GetIID() { return IID_IKVFileDeArchiveResponse2; }

    // After every read that delivered data, when the archive size is known:
    // 0 to 30.  A non-zero answer stops the run.
    virtual std::int32_t DeArchiveProgress(unsigned short progress) = 0;  // slot 8
    // Once, when a run is set up: the archive's byte length, or 0.
    virtual std::int32_t GetArchiveSize(std::uint32_t& size) = 0;  // slot 9

protected:
    ~IKVFileDeArchiveResponse2() = default;
};

class CArchiveReader : public IQSAFileResponse, public IKVFileArchive {
public:
    // The reader state in which the read loop stops.
    static constexpr unsigned char kStopped = 5;

    CArchiveReader(const CArchiveReader&) = delete;
    CArchiveReader& operator=(const CArchiveReader&) = delete;

    // IQSAFileResponse.  InitDone runs the read loop and answers its result.
    std::int32_t InitDone(std::int32_t status) override;
    std::int32_t CloseDone(std::int32_t status) override;  // S_OK
    std::int32_t WriteDone(std::int32_t status) override;  // E_NOTIMPL
    std::int32_t SeekDone(std::int32_t status) override;   // E_NOTIMPL

    virtual ~CArchiveReader();

    // The magic the format starts with.
    virtual CTXString GetMagicString() = 0;
    // Prepare a run on an input the caller has opened, without reading; the
    // caller then drives it with DoDearchiving.  Answer DeArchiveSetup's
    // result.  The stream form takes the stream over (closed at the run's end).
    virtual std::int32_t ContinueDearchivingSetup(IQSAFileObject* file, const char* destDir,
                                                  IKVFileDeArchiveResponse* response);
    virtual std::int32_t ContinueDearchivingSetup(std::FILE* input, const char* destDir,
                                                  IKVFileDeArchiveResponse* response);
    // Copies state, read size and done flag into `other`.  S_OK.
    virtual std::int32_t SynchronizeState(CArchiveReader& other);
    virtual void DumpHeaderText();
    // Holds the response (null allowed), stores the destination ("." when
    // null or empty) ending in '/', sets the initial read state, clears the
    // done flag and any verdict.  S_OK.
    virtual std::int32_t DeArchiveSetup(const char* destDir, IKVFileDeArchiveResponse* response);
    // The read loop; answers the run's result, which DeArchiveDone receives.
    virtual std::int32_t DoDearchiving();
    // The stream counterpart of a file object's Read: up to `count` bytes in
    // a buffer through ReadDone(0, buffer) (size 0 at the end of the file).
    // E_FAIL when no buffer can be made.
    virtual std::int32_t Read(std::FILE* input, std::uint32_t count);
    virtual void SetInitialReadState();

    // IKVFileArchive.
    std::int32_t DeArchive(IQSAFileObject* file, const char* destDir,
                           IKVFileDeArchiveResponse* response) override;
    // E_FAIL, with "Can't open %s\n" on standard error, when the archive
    // cannot be opened (no callback); otherwise the run's result.
    std::int32_t DeArchive(const char* archivePath, const char* destDir,
                           IKVFileDeArchiveResponse* response) override;

    const char* GetDestDir() const { return m_strDestDir; }
    unsigned char GetState() const { return m_ucState; }
    std::uint32_t GetReadSize() const { return m_ulReadSize; }
    bool IsDone() const { return m_bDone != 0; }

protected:
    CArchiveReader();

    // Ends the run with `code` as its verdict; answers `code`.
    std::int32_t Stop(std::int32_t code);
    // The response's second interface with a reference of its own, or null.
    IKVFileDeArchiveResponse2* QueryResponse2();

    std::FILE* m_pInputFile;
    std::int32_t m_bDone;
    IQSAFileObject* m_pFileObject;
    CTXString m_strDestDir;
    std::uint32_t m_ulReadSize;
    IKVFileDeArchiveResponse* m_pResponse;
    unsigned char m_ucState;
    std::int32_t m_lVerdict;  // the code Stop was given, else 0

private:
    void HoldFileObject(IQSAFileObject* file);
    // A reusable delivery buffer for stream reads; replaced when a callee
    // kept a reference to it.
    CTXBuffer* m_pStreamBuffer;
};

#endif  // KV_ARCHIVE_ARCHREAD_H
