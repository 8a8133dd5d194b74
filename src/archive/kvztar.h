// CKVZTarFile: the ".kzt" archive object.  Its reading side is the state
// machine the read loop of CArchiveReader drives; the writing side (Archive)
// is not implemented yet and answers E_NOTIMPL.
//
// Archive layout (all preamble integers big-endian):
//
//   ".kzt"  header length H (top byte 0)  file list (H bytes, TarFileHeader)
//   opaque length L (<= 16384)  opaque block (L bytes)
//   one zlib stream: tar members, each a 512-byte ustar header block and the
//   file's bytes in 512-byte blocks (the last padded with zeros); no end
//   marker -- the members end where the stream ends.
//
// Reader states and the bytes requested on entry:
//
//   0 magic 8 | 1 file list H | 2 opaque length 4 | 3 opaque block L |
//   4 compressed data 512 | 5 stopped
//
// Each delivering read is counted and reported to DeArchiveProgress as
// consumed / archive size * 30 (truncated), before its state's work.
//
// Rules a run keeps, whatever the archive holds:
//  - A delivery in states 0 to 3 must be exactly what was asked for; a short
//    or empty one (the archive ended inside its preamble) or a longer one is
//    an invalid archive.  In state 4 every delivered byte is inflated.
//  - The run succeeds (DeArchiveDone(0)) only when the zlib stream ended with
//    a matching check value on a member boundary: every member written whole
//    and closed.  Input that ends first, a stream that ends inside a block or
//    inside a member's data, corrupt data, and a member size of 2^31 or more
//    are KV_E_BADFILE; the verdict reaches DeArchiveDone also when the input
//    itself answered end-of-data.
//  - Member files are created only below the destination: every component
//    of the prefix and the name is checked, ".." anywhere refuses the member,
//    directory levels are created (0755) or entered without following
//    symbolic links, the file is created exclusively (never over an existing
//    file or link), and the path as written (destination, prefix, '/', name)
//    must fit in 1023 bytes.  A refused member is KV_E_WRITEFILE.
//  - Files completed before a failure stay; the member being written stays
//    as far as its complete blocks went.  Nothing is retried.
//
// Blocks are processed in stream order as soon as they are inflated; member
// data is written through a buffer, so a file is written in large pieces
// while what a run reads and reports is unchanged.  Memory is bounded by the
// inflater, one output window, one write buffer and one delivery.
#ifndef KV_ARCHIVE_KVZTAR_H
#define KV_ARCHIVE_KVZTAR_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "archive/archread.h"
#include "archive/tarheader.h"
#include "com/guids.h"

// One member's output file: a descriptor and a write buffer.
class KVMemberOutput {
public:
    static constexpr std::size_t kBufferSize = 256 * 1024;

    KVMemberOutput() = default;
    KVMemberOutput(const KVMemberOutput&) = delete;
    KVMemberOutput& operator=(const KVMemberOutput&) = delete;
    ~KVMemberOutput();

    bool IsOpen() const { return m_fd >= 0; }
    // errno of the last failed write or close (0 for a write that took no
    // bytes without an error).
    int GetError() const { return m_nError; }
    // Takes over an open descriptor.  False (descriptor closed) when no write
    // buffer can be had.
    bool Adopt(int fd);
    // False when the file took fewer bytes than given.
    bool Write(const unsigned char* data, std::size_t length);
    // Writes what is buffered and closes; false when either failed.  True
    // when nothing is open.
    bool Close();
    // Gives the write buffer back (between runs).
    void ReleaseBuffer();

private:
    bool WriteThrough(const unsigned char* data, std::size_t length);

    int m_fd = -1;
    unsigned char* m_pBuffer = nullptr;
    std::size_t m_nUsed = 0;
    int m_nError = 0;
};

// The destination directory and the directory levels of the last member
// created, held as open descriptors, so that members of one directory cost
// no directory lookups and a level is only ever entered, never re-resolved
// through a path.
class KVDestTree {
public:
    static constexpr std::size_t kMaxPath = 1023;   // destination + prefix + '/' + name
    static constexpr int kMaxLevels = 78;            // components of a 155-byte prefix
    // Why a member was refused, beside errno values.
    static constexpr int kRefusedOutside = -1;  // a ".." component
    static constexpr int kRefusedTooLong = -2;  // the path exceeds kMaxPath

    KVDestTree() = default;
    KVDestTree(const KVDestTree&) = delete;
    KVDestTree& operator=(const KVDestTree&) = delete;
    ~KVDestTree() { Reset(); }

    // Creates the file `name` in the directory `prefix` below `dest` (which
    // ends in '/'), making missing levels with mode 0755.  Answers the new
    // file's descriptor, or -1 when the member is refused or any step fails.
    int CreateMemberFile(const char* dest, const char* prefix, std::size_t prefixLength,
                         const char* name, std::size_t nameLength);
    // Closes every descriptor; the next member starts from the destination.
    void Reset();
    // Why the last CreateMemberFile failed: errno or a kRefused value.
    int GetError() const { return m_nError; }

private:
    // Makes levels [0, count) of m_chain open, keeping those already open.
    bool OpenLevels(const char* dest, const char* levels, const std::size_t* ends, int count);

    int m_destFd = -1;
    int m_nError = 0;
    int m_depth = 0;
    int m_fds[kMaxLevels] = {};
    std::size_t m_ends[kMaxLevels] = {};  // end of each level's name in m_chain
    char m_chain[kMaxPath + 1] = {};      // the open levels' names, '/'-joined
};

class CKVZTarFile : public CArchiveReader, public KVComponent<CKVZTarFile> {
public:
    static constexpr std::uint32_t kBlockSize = 512;
    static constexpr std::uint32_t kMaxOpaqueLength = 16384;
    static constexpr std::size_t kWindowSize = 256 * 1024;

    CKVZTarFile();
    ~CKVZTarFile() override;

    // Every part's IUnknown slots: the object's one count (the outer
    // object's when aggregated).
    std::int32_t QueryInterface(const GUID& iid, void** ppv) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    // IID_IUnknown, IID_IQSAFileResponse, IID_IKVFileArchive.
    std::int32_t _ActualQI(const GUID& iid, void** ppv) override;

    // IQSAFileResponse.  InitDone starts the inflater (failure: the run ends
    // with E_FAIL, or E_OUTOFMEMORY) and runs the read loop.
    std::int32_t InitDone(std::int32_t status) override;
    std::int32_t ReadDone(std::int32_t status, IQSABuffer* buffer) override;

    // CArchiveReader.
    CTXString GetMagicString() override;  // ".kzt"
    std::int32_t ContinueDearchivingSetup(IQSAFileObject* file, const char* destDir,
                                          IKVFileDeArchiveResponse* response) override;
    std::int32_t ContinueDearchivingSetup(std::FILE* input, const char* destDir,
                                          IKVFileDeArchiveResponse* response) override;
    // The file list as TarFileHeader prints it, or "KZT Header is invalid".
    void DumpHeaderText() override;
    std::int32_t DeArchiveSetup(const char* destDir, IKVFileDeArchiveResponse* response) override;
    void SetInitialReadState() override;

    // IKVFileArchive.
    std::int32_t Archive(const char* archivePath, unsigned short count, CTXString* paths,
                         IQSABuffer* opaque) override;  // E_NOTIMPL for now

    // The file list decoded by the last run, or null.
    const TarFileHeader* GetHeader() const { return m_pHeader; }
    // The member a run failed on (prefix '/' name, as the archive names it)
    // and why: errno, or a KVDestTree::kRefused value.  Empty and 0 when the
    // run did not fail on a member's file.
    const char* GetFailedMember() const { return m_strFailedMember; }
    int GetFailedError() const { return m_nFailedError; }

private:
    std::int32_t RunStateMachine(std::int32_t status, IQSABuffer* buffer);
    std::int32_t ReadPreamble(const unsigned char* data, std::uint32_t size, IQSABuffer* buffer);
    std::int32_t ReadCompressed(std::int32_t status, const unsigned char* data, std::uint32_t size);
    // Inflates `size` bytes and processes every complete block: S_OK,
    // KV_S_NODATA when the stream ended soundly, or a failure code.
    std::int32_t Inflate(const unsigned char* data, std::uint32_t size);
    std::int32_t ProcessBlocks();
    std::int32_t BeginMember(const unsigned char* header);
    std::int32_t CloseMember();
    // Records the current member as the one that failed; answers `code`.
    std::int32_t MemberFailed(std::int32_t code, int error);
    // Starts the inflater and the run's buffers.
    std::int32_t StartInflater();
    // ContinueDearchivingSetup's second half: the set-up's result, or the
    // failure to start (the run is then stopped).
    std::int32_t StartAfterSetup(std::int32_t setup);
    // Releases what a run holds: the open member (flushed), the inflater,
    // the directory descriptors, the buffers.  Safe to call repeatedly.
    void EndRun();

    TarFileHeader* m_pHeader;
    IQSABuffer* m_pOpaque;
    unsigned char m_stagingBuffer[kBlockSize];
    unsigned char m_blockBuffer[kBlockSize];
    KVMemberOutput m_output;
    std::int32_t m_bEndOfInput;
    const unsigned char* m_pCurHeader;
    std::int32_t m_lMemberSize;
    std::int32_t m_lMemberWritten;
    std::uint32_t m_ulConsumed;
    std::uint32_t m_ulArchiveSize;
    std::int32_t m_lMemberPhase;

    z_stream m_zstream;
    bool m_bInflating;
    unsigned char* m_pWindow;  // inflated bytes not yet processed: [m_nWindowRead, m_nWindowWrite)
    std::size_t m_nWindowRead;
    std::size_t m_nWindowWrite;
    KVDestTree m_destTree;
    CTXString m_strFailedMember;
    int m_nFailedError;
};

#endif  // KV_ARCHIVE_KVZTAR_H
