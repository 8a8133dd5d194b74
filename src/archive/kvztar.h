// CKVZTarFile: the ".kzt" archive object.  Its reading side is the state
// machine the read loop of CArchiveReader drives; its writing side (Archive)
// builds an archive from files on disk.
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
//  - A run that finds the archive invalid names the first fault in words
//    (GetProblem): where the input ended, what zlib found wrong, which
//    member is cut short.
//  - With a member function set (SetMemberFunction), a run touches no file
//    system at all: each member is handed to the function instead of being
//    created, its data inflated and checked as usual and then dropped.
//
// Blocks are processed in stream order as soon as they are inflated; member
// data is written through a buffer, so a file is written in large pieces
// while what a run reads and reports is unchanged.  Memory is bounded by the
// inflater, one output window, one write buffer and one delivery.
//
// Writing (Archive): the given path patterns are walked in order (each a
// directory part and a final component that may hold wildcards; a
// subdirectory is archived whole; a symbolic link counts as a file and is
// followed when read, never descended).  Each file becomes one member,
// prefixed with its directory as walked: relative to the working directory
// when the directory part is empty or not a directory as written, else as
// written.  The compressed stream goes to a temporary file (mkstemp) beside
// the archive; the archive is then assembled in a second temporary file there
// and renamed into place, so a failed job leaves no archive and no temporary
// file behind, and an existing archive is replaced only by a complete one.
// The archive is always one its own reader accepts and unpacks whole:
//  - a file that cannot be opened or examined, a name over 255 bytes, a file
//    of 2 GiB or more, a member whose directory would leave the destination
//    ('..') and one that would land where an earlier member already did (the
//    same file given twice, or names that agree once cut to the header's
//    99 bytes of name and 154 bytes of directory) are skipped with a warning;
//  - a job that would need more than 65,535 files, or a file list over
//    16,777,215 bytes, stops and fails;
//  - only regular files are read: a FIFO, device or directory reached through
//    a link is recorded with its type and size 0 (so nothing blocks on it);
//  - a file that changes size while it is read is archived with the size it
//    had when examined (cut, or padded with zeros), with a warning;
//  - the archive itself, an existing file at its path, and the job's
//    temporary files are never archived.
// Without SetCompressionJobs (or with 1) the compressed stream is byte for
// byte zlib's for the whole member stream; with more, it is compressed in
// blocks on that many threads (see archive/zwriter.h).
#ifndef KV_ARCHIVE_KVZTAR_H
#define KV_ARCHIVE_KVZTAR_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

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
    // True when a component of the prefix or the name is "..": such a member
    // is refused, wherever the destination is.
    static bool LeavesDestination(const char* prefix, std::size_t prefixLength, const char* name,
                                  std::size_t nameLength);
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

    // IKVFileArchive.  Builds `archivePath` from the first `count` paths (up
    // to the first empty one) with `opaque` (may be null; at most 16,384
    // bytes) as the opaque block.  S_OK; E_POINTER, E_INVALIDARG (opaque too
    // long), KV_E_WRITEFILE (a temporary file or the archive cannot be
    // created or written), E_FAIL (zlib failed, or too many files),
    // E_OUTOFMEMORY.  Warnings and failures are printed on standard error,
    // one trace line per file on standard output.
    std::int32_t Archive(const char* archivePath, unsigned short count, CTXString* paths,
                         IQSABuffer* opaque) override;

    // Threads that compress for the following Archive calls (1, the default,
    // writes the single-deflater stream; at most KVZStreamWriter::kMaxJobs).
    void SetCompressionJobs(int jobs) { m_nJobs = jobs < 1 ? 1 : jobs; }
    // The preamble: magic, header length, file list, opaque length and
    // block.  S_OK, KV_E_WRITEFILE when the stream took fewer bytes,
    // KV_E_BADSTATE without a file list.
    std::int32_t WriteHeader(std::FILE* out);
    // Appends the whole content of the file `path` to `out`.  S_OK;
    // KV_E_FILEOPEN when it cannot be opened, KV_E_BADFILE when it cannot be
    // read, KV_E_WRITEFILE when `out` took fewer bytes.
    static std::int32_t Copy(std::FILE* out, const char* path);
    // Walks like Archive and calls `fn` instead of archiving: for a file with
    // its directory part ("" at the top of the walk) and name, for a
    // subdirectory with its path and "" before descending into it.  A
    // negative answer stops the walk and is returned (so is E_OUTOFMEMORY);
    // otherwise 0.
    using WalkFunction = std::int32_t (*)(const char* dir, const char* name, void* context);
    static std::int32_t DoForFiles(const char* dir, const char* pattern, void* context, WalkFunction fn);

    // The file list decoded by the last run, or null.
    const TarFileHeader* GetHeader() const { return m_pHeader; }
    // The member a run failed on (prefix '/' name, as the archive names it)
    // and why: errno, or a KVDestTree::kRefused value.  Empty and 0 when the
    // run did not fail on a member's file.  After an Archive call that failed
    // with KV_E_WRITEFILE: no member, and the errno of the file that failed.
    const char* GetFailedMember() const { return m_strFailedMember; }
    int GetFailedError() const { return m_nFailedError; }
    // Why the last run found the archive invalid (KV_E_BADFILE), in words,
    // names as the archive holds them; "" when it did not.
    const char* GetProblem() const { return m_strProblem; }
    // After a run that succeeded: the bytes of the input up to the end of
    // the zlib stream (the archive's length); what follows is not read.
    std::uint64_t GetBytesUsed() const { return m_ullUsed; }

    // Called for each member of a run in place of creating its file: the
    // prefix and name fields (up to their first NUL) and the size.  A
    // non-zero answer ends the run with that code.
    using MemberFunction = std::int32_t (*)(const char* prefix, std::size_t prefixLength, const char* name,
                                            std::size_t nameLength, std::uint32_t size, void* context);
    // Sets the function for the following runs (null: members are written
    // below the destination again).
    void SetMemberFunction(MemberFunction fn, void* context) {
        m_pfnMember = fn;
        m_pMemberContext = context;
    }

private:
    struct WriteJob;
    friend struct WriteJob;

    // The writer's steps: false ends the job (its status says why).
    bool AddFilesToArchive(const char* dir, const char* pattern);
    bool AddFileToArchive(const char* dir, const char* name);
    // Compresses the members of `paths` into `out`, the job's stream file.
    std::int32_t WriteStream(std::FILE* out, unsigned short count, CTXString* paths);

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
    // The current member's path (prefix '/' name) as the archive names it.
    CTXString CurrentMemberPath() const;
    // Ends the run as an invalid archive, keeping `problem`; answers
    // KV_E_BADFILE.
    std::int32_t Invalid(const CTXString& problem);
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
    CTXString m_strProblem;
    std::uint64_t m_ullDelivered;  // bytes delivered in this run
    std::uint64_t m_ullUsed;
    MemberFunction m_pfnMember;
    void* m_pMemberContext;

    int m_nJobs;
    WriteJob* m_pJob;  // during Archive
};

#endif  // KV_ARCHIVE_KVZTAR_H
