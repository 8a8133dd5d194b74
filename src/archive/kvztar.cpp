// CKVZTarFile: the reading state machine of the ".kzt" archive.
#include "archive/kvztar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "archive/memberplace.h"
#include "archive/tarblock.h"
#include "serial/kvinfcod.h"
#include "serial/netbyte.h"

namespace {

// The values double as indexes into kParts in RunStateMachine, so states 0 to 3 must stay in this
// preamble order; kStateData is entered after the opaque block, or directly after a zero opaque
// length.
enum : unsigned char { kStateMagic = 0, kStateList = 1, kStateOpaqueLength = 2, kStateOpaque = 3, kStateData = 4 };

// The inflater always gets at least this much room, so that it decodes with
// its fast loop; processing leaves fewer than 512 bytes behind.
constexpr std::size_t kMinWindowSpace = 32 * 1024;

// O_NOFOLLOW makes openat fail when a symbolic link stands where a level is expected, so a link
// cannot redirect a member outside the tree; O_DIRECTORY rejects a plain file there.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Bytes of a header field up to its first NUL (all of them without one).
std::size_t FieldLength(const unsigned char* field, std::size_t size) {
    // memchr bounds the search to `size`, so a field that fills its whole width without a NUL
    // counts as full length; for example "ab\0" in a 100-byte field gives 2.
    const void* nul = std::memchr(field, '\0', size);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - field) : size;
}

// The octal digits of the field; every other byte is skipped.
std::uint64_t ReadOctal(const unsigned char* field, std::size_t size) {
    // Skipping non-octal bytes lets spaces and NULs pad the field; for example "0000012\0" gives
    // 1*8+2 = 10, and "1 2" also gives 10.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        if (field[i] >= '0' && field[i] <= '7') value = value * 8 + (field[i] - '0');
    return value;
}

using KVMemberPath::ForEachComponent;
using KVMemberPath::IsDotDot;
using KVMemberPath::IsSkipped;

bool HasDotDot(const char* text, std::size_t length) {
    bool found = false;
    // The walk is not cut short: `found` stays true once any component is "..", and later
    // components cannot clear it.
    ForEachComponent(text, length, [&](std::size_t s, std::size_t n) { found = found || IsDotDot(text + s, n); });
    return found;
}

// A NUL-terminated copy of one component, for the *at() calls.
struct ComponentName {
    // n always fits: CreateMemberFile has already refused paths longer than kMaxPath, and a
    // component is never longer than its path.
    ComponentName(const char* p, std::size_t n) {
        std::memcpy(text, p, n);
        text[n] = '\0';
    }
    char text[KVDestTree::kMaxPath + 1];
};

// The directory `name` inside `parent`, entered without following a link;
// made (mode 0755) first when it does not exist and `create` is set.
int OpenLevel(int parent, const char* name, bool create) {
    // Mode 0755 is still reduced by the process umask; the mkdirat result is not looked at, since
    // the second openat alone decides, so a directory made in between by someone else is still
    // entered.
    int fd = openat(parent, name, kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
        mkdirat(parent, name, 0755);
        fd = openat(parent, name, kDirFlags);
    }
    return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// KVMemberOutput
// ---------------------------------------------------------------------------

KVMemberOutput::~KVMemberOutput() {
    // Close runs first because it flushes from m_pBuffer, which ReleaseBuffer then frees.
    Close();
    ReleaseBuffer();
}

bool KVMemberOutput::Adopt(int fd) {
    // The buffer is allocated once and kept across members until ReleaseBuffer. When it cannot be
    // had, the descriptor is closed here, so the caller gives up ownership of fd in every case.
    if (m_pBuffer == nullptr) m_pBuffer = new (std::nothrow) unsigned char[kBufferSize];
    if (m_pBuffer == nullptr) {
        close(fd);
        return false;
    }
    m_fd = fd;
    m_nUsed = 0;
    m_nError = 0;
    return true;
}

bool KVMemberOutput::WriteThrough(const unsigned char* data, std::size_t length) {
    while (length > 0) {
        // The loop carries on after a short write, and EINTR is retried; a write that returns 0
        // ends the loop as a failure with error 0.
        ssize_t n = ::write(m_fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_nError = n < 0 ? errno : 0;
            std::fprintf(stderr, "Bad write\n");
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool KVMemberOutput::Write(const unsigned char* data, std::size_t length) {
    // Example with kBufferSize 262144: 262000 bytes buffered plus 512 new ones overflow, so the
    // 262000 are flushed and the 512 copied into the now empty buffer; a piece of 262144 bytes or
    // more skips the buffer.
    if (m_nUsed + length > kBufferSize) {
        bool flushed = WriteThrough(m_pBuffer, m_nUsed);
        // Cleared even when the flush failed, so a later Close does not try to write the same
        // bytes again.
        m_nUsed = 0;
        if (!flushed) return false;
        // Large pieces go straight from the caller's memory.
        if (length >= kBufferSize) return WriteThrough(data, length);
    }
    std::memcpy(m_pBuffer + m_nUsed, data, length);
    m_nUsed += length;
    return true;
}

bool KVMemberOutput::Close() {
    if (m_fd < 0) return true;
    // close is tried even after a failed flush; its errno is kept only when the flush succeeded,
    // so m_nError holds the first failure.
    bool ok = m_nUsed == 0 || WriteThrough(m_pBuffer, m_nUsed);
    m_nUsed = 0;
    if (::close(m_fd) != 0 && ok) {
        m_nError = errno;
        ok = false;
    }
    // With m_fd at -1, a repeated Close returns true at once; EndRun and the destructor rely on
    // that.
    m_fd = -1;
    return ok;
}

void KVMemberOutput::ReleaseBuffer() {
    delete[] m_pBuffer;
    m_pBuffer = nullptr;
    m_nUsed = 0;
}

// ---------------------------------------------------------------------------
// KVDestTree
// ---------------------------------------------------------------------------

void KVDestTree::Reset() {
    while (m_depth > 0) close(m_fds[--m_depth]);
    // Levels are closed deepest first, then the destination, and the depth ends at 0, so a later
    // OpenLevels starts over from `dest`.
    if (m_destFd >= 0) close(m_destFd);
    m_destFd = -1;
}

// The destination is opened on first use and kept until Reset; unlike the levels, it is opened
// without O_NOFOLLOW.
bool KVDestTree::OpenLevels(const char* dest, const char* levels, const std::size_t* ends, int count) {
    if (m_destFd < 0) {
        m_destFd = open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_destFd < 0) {
            m_nError = errno;
            return false;
        }
    }
    // Levels shared with the previous member stay open.
    int keep = 0;
    // A level is kept only when its end offset and its bytes, counted from the previous end (so
    // including the '/'), both match. Example: open chain "a/b" with ends {1,3}, new levels "a/c"
    // with ends {1,3}: "a" matches and "/b" differs from "/c", so only b is closed and c is
    // opened.
    while (keep < m_depth && keep < count && ends[keep] == m_ends[keep]) {
        std::size_t start = keep > 0 ? ends[keep - 1] : 0;
        if (std::memcmp(levels + start, m_chain + start, ends[keep] - start) != 0) break;
        ++keep;
    }
    while (m_depth > keep) close(m_fds[--m_depth]);

    for (int i = keep; i < count; ++i) {
        // start skips the separating '/' to get the bare component name, while `from` below
        // includes it, so m_chain copies `levels` byte for byte.
        std::size_t start = i > 0 ? ends[i - 1] + 1 : 0;
        ComponentName name(levels + start, ends[i] - start);
        int fd = OpenLevel(i > 0 ? m_fds[i - 1] : m_destFd, name.text, true);
        if (fd < 0) {
            m_nError = errno;
            return false;
        }
        std::size_t from = i > 0 ? ends[i - 1] : 0;
        std::memcpy(m_chain + from, levels + from, ends[i] - from);
        m_fds[i] = fd;
        m_ends[i] = ends[i];
        // Depth grows one level at a time, so after a failed openat Reset closes exactly the
        // levels that did open.
        m_depth = i + 1;
    }
    return true;
}

bool KVDestTree::LeavesDestination(const char* prefix, std::size_t prefixLength, const char* name,
                                   std::size_t nameLength) {
    // Refusal is lexical: a prefix "a/../b" is refused even though it would land inside the
    // destination.
    return HasDotDot(prefix, prefixLength) || HasDotDot(name, nameLength);
}

int KVDestTree::CreateMemberFile(const char* dest, const char* prefix, std::size_t prefixLength,
                                 const char* name, std::size_t nameLength) {
    // Cleared first so that after a success GetError reports 0.
    m_nError = 0;
    if (LeavesDestination(prefix, prefixLength, name, nameLength)) {
        m_nError = kRefusedOutside;
        return -1;
    }
    // Raw field lengths are counted, skipped components included; for example dest "/tmp/out/" (9)
    // + prefix "docs" (4) + '/' (1) + name "x.txt" (5) gives 19.
    std::size_t pathLength = std::strlen(dest) + prefixLength + (prefixLength > 0 ? 1 : 0) + nameLength;
    if (pathLength > kMaxPath) {
        m_nError = kRefusedTooLong;
        return -1;
    }

    // The prefix's levels, without empty and "." components, '/'-joined.
    char levels[kMaxPath + 1];
    std::size_t ends[kMaxLevels];
    int count = 0;
    std::size_t used = 0;
    bool fits = true;
    // Empty and "." components are dropped, and the rest are joined by single slashes; prefix
    // "a//./b/" gives levels "a/b" with ends {1,3} and a count of 2. `levels` cannot overflow,
    // because it never grows past prefixLength.
    ForEachComponent(prefix, prefixLength, [&](std::size_t s, std::size_t n) {
        if (IsSkipped(prefix + s, n)) return;
        // More than kMaxLevels real components is reported as too long rather than as an errno.
        if (count == kMaxLevels) {
            fits = false;
            return;
        }
        if (used > 0) levels[used++] = '/';
        std::memcpy(levels + used, prefix + s, n);
        used += n;
        ends[count++] = used;
    });
    if (!fits) {
        m_nError = kRefusedTooLong;
        return -1;
    }
    if (!OpenLevels(dest, levels, ends, count)) return -1;

    // Levels inside the name are entered, never made; its last component is
    // the file.
    int dir = count > 0 ? m_fds[count - 1] : m_destFd;
    int owned = -1;
    std::size_t leafStart = 0;
    std::size_t leafLength = 0;
    bool ok = true;
    // Directories inside the name are opened with create false, so a missing one ends the member
    // with ENOENT instead of being made.
    ForEachComponent(name, nameLength, [&](std::size_t s, std::size_t n) {
        // Per the EISDIR check below, a name that ends in '/' leaves leafLength at 0.
        if (s + n == nameLength) {  // the last component
            leafStart = s;
            leafLength = n;
            return;
        }
        // After a failure the later levels are skipped, and skipped components leave `dir`
        // unchanged.
        if (!ok || IsSkipped(name + s, n)) return;
        ComponentName level(name + s, n);
        int fd = OpenLevel(dir, level.text, false);
        if (fd < 0) m_nError = errno;
        // Each new level replaces the previous owned descriptor, so at most one extra descriptor
        // is open at a time.
        if (owned >= 0) close(owned);
        owned = fd;
        dir = fd;
        ok = fd >= 0;
    });
    int fd = -1;
    if (ok && leafLength == 0) m_nError = EISDIR;  // the name ends in '/': no file to make
    if (ok && leafLength > 0) {
        ComponentName leaf(name + leafStart, leafLength);
        // O_EXCL with O_NOFOLLOW makes an existing file or link at the leaf fail with EEXIST
        // instead of being written through; 0666 is still reduced by the umask.
        fd = openat(dir, leaf.text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) m_nError = errno;
    }
    // The returned descriptor stays open and passes to the caller (KVMemberOutput::Adopt).
    if (owned >= 0) close(owned);
    return fd;
}

// ---------------------------------------------------------------------------
// CKVZTarFile
// ---------------------------------------------------------------------------

CKVZTarFile::CKVZTarFile()
    : m_pHeader(nullptr),
      m_pOpaque(nullptr),
      m_stagingBuffer(),
      m_blockBuffer(),
      m_bEndOfInput(0),
      m_pCurHeader(nullptr),
      m_lMemberSize(0),
      m_lMemberWritten(0),
      m_ulConsumed(0),
      m_ulArchiveSize(0),
      m_lMemberPhase(0),
      m_zstream(),
      m_bInflating(false),
      m_pWindow(nullptr),
      m_nWindowRead(0),
      m_nWindowWrite(0),
      m_nFailedError(0),
      m_ullDelivered(0),
      m_ullUsed(0),
      m_pfnMember(nullptr),
      m_pMemberContext(nullptr),
      m_nJobs(1),
      m_pJob(nullptr) {}

// EndRun flushes and closes an open member and frees the inflater, window and descriptors before
// the header and any held opaque buffer are let go.
CKVZTarFile::~CKVZTarFile() {
    EndRun();
    delete m_pHeader;
    if (m_pOpaque != nullptr) m_pOpaque->Release();
}

std::int32_t CKVZTarFile::QueryInterface(const GUID& iid, void** ppv) { return CUnknownIMP::QueryInterface(iid, ppv); }

std::uint32_t CKVZTarFile::AddRef() { return CUnknownIMP::AddRef(); }

std::uint32_t CKVZTarFile::Release() { return CUnknownIMP::Release(); }

// Any other IID passes null to AnswerInterface, which decides the answer.
std::int32_t CKVZTarFile::_ActualQI(const GUID& iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    IUnknown* found = nullptr;
    if (iid == IID_IUnknown) {
        found = GetUnknown();
    } else if (iid == IID_IQSAFileResponse) {
        found = static_cast<IQSAFileResponse*>(this);
    } else if (iid == IID_IKVFileArchive) {
        found = static_cast<IKVFileArchive*>(this);
    }
    return AnswerInterface(found, ppv);
}

CTXString CKVZTarFile::GetMagicString() { return CTXString(".kzt"); }

// EndRun first, so that starting twice frees the previous window and inflater. If inflateInit
// fails the window stays allocated, and both callers call EndRun on failure.
std::int32_t CKVZTarFile::StartInflater() {
    EndRun();
    m_pWindow = new (std::nothrow) unsigned char[kWindowSize];
    if (m_pWindow == nullptr) return E_OUTOFMEMORY;
    m_nWindowRead = 0;
    m_nWindowWrite = 0;
    // A zeroed z_stream leaves zalloc, zfree and opaque null, which tells zlib to use its default
    // allocators.
    m_zstream = z_stream();  // zlib's own allocation
    if (inflateInit(&m_zstream) != Z_OK) return E_FAIL;
    m_bInflating = true;
    // Cleared so a new run starts by reading a member header block, with no end of input recorded.
    m_lMemberPhase = 0;
    m_bEndOfInput = 0;
    return S_OK;
}

void CKVZTarFile::EndRun() {
    m_output.Close();
    m_output.ReleaseBuffer();
    if (m_bInflating) {
        inflateEnd(&m_zstream);
        m_bInflating = false;
    }
    m_destTree.Reset();
    delete[] m_pWindow;
    m_pWindow = nullptr;
}

std::int32_t CKVZTarFile::InitDone(std::int32_t status) {
    // If the inflater cannot start, the run is stopped with that code before the base class
    // continues with `status`, and EndRun frees what StartInflater had already got.
    std::int32_t hr = StartInflater();
    if (hr != S_OK) {
        Stop(hr);
        EndRun();
    }
    return CArchiveReader::InitDone(status);
}

std::int32_t CKVZTarFile::ContinueDearchivingSetup(IQSAFileObject* file, const char* destDir,
                                                   IKVFileDeArchiveResponse* response) {
    return StartAfterSetup(CArchiveReader::ContinueDearchivingSetup(file, destDir, response));
}

std::int32_t CKVZTarFile::ContinueDearchivingSetup(std::FILE* input, const char* destDir,
                                                   IKVFileDeArchiveResponse* response) {
    return StartAfterSetup(CArchiveReader::ContinueDearchivingSetup(input, destDir, response));
}

std::int32_t CKVZTarFile::StartAfterSetup(std::int32_t setup) {
    // Started after the set-up, which would clear a stopped state.
    std::int32_t started = StartInflater();
    if (started == S_OK) return setup;
    // The start failure replaces the set-up's result, after the partial allocations are released.
    EndRun();
    return Stop(started);
}

void CKVZTarFile::DumpHeaderText() {
    if (m_pHeader != nullptr) {
        m_pHeader->DumpHeaderText();
    } else {
        std::printf("KZT Header is invalid\n");
    }
}

std::int32_t CKVZTarFile::DeArchiveSetup(const char* destDir, IKVFileDeArchiveResponse* response) {
    // A run starts without a file list: what DumpHeaderText shows afterwards
    // is this run's, or nothing.
    delete m_pHeader;
    m_pHeader = nullptr;
    return CArchiveReader::DeArchiveSetup(destDir, response);
}

void CKVZTarFile::SetInitialReadState() {
    m_ucState = kStateMagic;
    // The magic and the 4-byte big-endian file list length arrive in one read: 4 + 4 = 8 bytes for
    // ".kzt".
    m_ulReadSize = static_cast<std::uint32_t>(GetMagicString().GetLength()) + 4;
    m_lMemberPhase = 0;
    m_ulConsumed = 0;
    m_ulArchiveSize = 0;
    m_strFailedMember.Empty();
    m_nFailedError = 0;
    m_strProblem.Empty();
    m_ullDelivered = 0;
    m_ullUsed = 0;
    // The archive size is known only when the response supports the second interface; otherwise it
    // stays 0, which turns progress reports off in RunStateMachine.
    if (IKVFileDeArchiveResponse2* response2 = QueryResponse2()) {
        std::uint32_t size = 0;
        response2->GetArchiveSize(size);
        m_ulArchiveSize = size;
        response2->Release();
    }
}

std::int32_t CKVZTarFile::ReadDone(std::int32_t status, IQSABuffer* buffer) {
    std::int32_t hr = RunStateMachine(status, buffer);
    // Whatever ends the run -- a verdict, the stream's end, or an answer that
    // stops the read loop -- releases what the run holds, once.
    if (hr != S_OK || m_ucState == kStopped || m_bDone != 0) EndRun();
    // `hr` is returned unchanged after the clean-up.
    return hr;
}

std::int32_t CKVZTarFile::RunStateMachine(std::int32_t status, IQSABuffer* buffer) {
    // Only a successful delivery counts: a failed or stopping callback adds 0 to both counters.
    const bool delivered = status == S_OK && buffer != nullptr;
    const std::uint32_t size = delivered ? buffer->GetSize() : 0;
    const unsigned char* data = delivered ? buffer->GetBuffer() : nullptr;
    m_ulConsumed += size;
    m_ullDelivered += size;

    // Example: 3000 of 10000 bytes consumed gives 0.3 * 30 = 9. The response's answer replaces
    // `status`, so a stop request follows the same paths as a failed read.
    if (status >= 0 && status != KV_S_NODATA && m_pResponse != nullptr && m_ulArchiveSize != 0) {
        double share = static_cast<double>(m_ulConsumed) / m_ulArchiveSize * 30.0;
        // Truncated; an archive size below the bytes delivered cannot push
        // the value past what 16 bits hold.
        unsigned short progress = share >= 65535.0 ? 65535 : static_cast<unsigned short>(share);
        if (IKVFileDeArchiveResponse2* response2 = QueryResponse2()) {
            status = response2->DeArchiveProgress(progress);
            response2->Release();
        }
    }

    // In the data state every status, failures included, goes to ReadCompressed, which turns it
    // into the run's end.
    if (m_ucState == kStateData) return ReadCompressed(status, data, size);
    // A callback that arrives after the run has stopped answers the stored verdict again.
    if (m_ucState == kStopped) return m_lVerdict != S_OK ? m_lVerdict : KV_E_BADSTATE;
    // Data arrived but the response asked to stop: its answer ends the run,
    // and no later callback may overwrite it.
    if (status != S_OK && size > 0) return Stop(status);
    // The preamble's pieces must arrive whole: a short delivery cannot be
    // completed (the input ended or failed inside the preamble), a longer
    // one cannot be placed.
    if (status != S_OK || size != m_ulReadSize || data == nullptr) {
        // Indexed by state; the bounds guard falls back to "magic" for any other state.
        static const char* const kParts[] = {"magic", "file list", "opaque block length", "opaque block"};
        // An oversized delivery is reported before the empty-archive test, and m_ullDelivered
        // counts the whole run, so "empty" means nothing arrived at all.
        if (size > m_ulReadSize) return Invalid("the input delivered more than was asked for");
        if (m_ullDelivered == 0) return Invalid("the archive is empty");
        CTXString problem;
        // Example: the 8 preamble bytes arrive but the input ends before the file list, giving
        // state 1 and "file list".
        problem.Format("truncated: the archive ends inside its %s", kParts[m_ucState < 4 ? m_ucState : 0]);
        return Invalid(problem);
    }
    return ReadPreamble(data, size, buffer);
}

std::int32_t CKVZTarFile::ReadPreamble(const unsigned char* data, std::uint32_t size, IQSABuffer* buffer) {
    std::int32_t status = S_OK;
    switch (m_ucState) {
        case kStateMagic: {
            // The magic compared as a NUL-terminated string: the byte after
            // it, the top byte of the header length, must be 0.
            CTXString magic = GetMagicString();
            std::size_t magicLength = static_cast<std::size_t>(magic.GetLength());
            if (std::memcmp(data, static_cast<const char*>(magic), magicLength) != 0)
                return Invalid("not a .kzt archive: no \".kzt\" magic at its start");
            // A zero top byte caps the file list length H at 16777215; the four bytes after the
            // magic are read big-endian, so 00 00 01 00 asks for 256 bytes next.
            if (data[magicLength] != 0) return Invalid("the file list length is over 16777215 (top byte not 0)");
            m_ulReadSize = KVLoadBE32(data + magicLength);
            m_ucState = kStateList;
            return S_OK;
        }
        case kStateList: {
            delete m_pHeader;
            // Any earlier list is freed first, so m_pHeader is this run's list or null.
            m_pHeader = new (std::nothrow) TarFileHeader();
            if (m_pHeader == nullptr) return Stop(E_OUTOFMEMORY);
            CKVInfoDecoder decoder;
            // A decode result of 0 counts as no list.
            if (decoder.DecodeObj(data, size, m_pHeader) == 0) {
                delete m_pHeader;  // no list was decoded
                m_pHeader = nullptr;
                return Invalid("the file list does not decode as a list of names and sizes");
            }
            if (m_pResponse != nullptr) {
                unsigned short count = 0;
                std::uint32_t total = 0;
                // Only the total size is passed on; the response's answer becomes the return
                // status, but the state advances either way.
                m_pHeader->FileInformation(count, total);
                status = m_pResponse->DeArchiveSize(total);
            }
            m_ucState = kStateOpaqueLength;
            m_ulReadSize = 4;
            return status;
        }
        case kStateOpaqueLength: {
            std::uint32_t length = KVLoadBE32(data);
            // A zero length skips state 3: the response is told the opaque part is done with a
            // null buffer, and the data state follows directly.
            if (length > kMaxOpaqueLength) {
                CTXString problem;
                problem.Format("the opaque block length %u is over %u", static_cast<unsigned>(length),
                               static_cast<unsigned>(kMaxOpaqueLength));
                return Invalid(problem);
            }
            if (length != 0) {
                m_ucState = kStateOpaque;
                m_ulReadSize = length;
                return S_OK;
            }
            if (m_pResponse != nullptr) status = m_pResponse->DeArchiveOpaqueDone(S_OK, nullptr);
            break;
        }
        case kStateOpaque: {
            if (m_pResponse != nullptr) {
                // The buffer is held by m_pOpaque only while the callback runs, then released and
                // cleared, so the destructor does not release it again.
                m_pOpaque = buffer;
                m_pOpaque->AddRef();
                status = m_pResponse->DeArchiveOpaqueDone(S_OK, m_pOpaque);
                m_pOpaque->Release();
                m_pOpaque = nullptr;
            }
            break;
        }
        default:
            return Stop(KV_E_BADSTATE);
    }
    // Both opaque paths end here; compressed data is then asked for in 512-byte reads.
    m_ucState = kStateData;
    m_ulReadSize = kBlockSize;
    return status;
}

std::int32_t CKVZTarFile::ReadCompressed(std::int32_t status, const unsigned char* data, std::uint32_t size) {
    if (!m_bInflating) return Stop(E_FAIL);  // driven without a started inflater
    if (status == S_OK && size > 0) {
        std::int32_t hr = Inflate(data, size);
        // KV_S_NODATA (a sound end) is passed up as it is; m_bDone, set in Inflate, makes ReadDone
        // end the run.
        if (hr == S_OK || hr == KV_S_NODATA) return hr;
        return Stop(hr);
    }
    // The input has ended, failed, or the response asked to stop.  Every
    // byte delivered has been inflated and its complete blocks written, and
    // the stream has not ended (the loop stops when it does): the archive is
    // incomplete.  A failing read or a stop keeps its own code.
    m_bEndOfInput = 1;
    // A failing status keeps its own code; any other end, such as an empty S_OK delivery or
    // KV_S_NODATA from the input, is a truncated archive.
    if (KVFailed(status)) return Stop(status);
    return Invalid("truncated: the compressed data ends before its zlib stream does");
}

std::int32_t CKVZTarFile::Inflate(const unsigned char* data, std::uint32_t size) {
    // next_in points into the caller's delivery, which is valid only during this call; the loop
    // consumes all of it unless the stream ends or breaks.
    m_zstream.next_in = const_cast<Bytef*>(data);
    m_zstream.avail_in = size;
    for (;;) {
        // ProcessBlocks leaves fewer than 512 bytes behind. Example: write 240000, read 239800,
        // free room 22144 < 32768, so the 200 bytes move to the front and write becomes 200.
        if (m_nWindowRead == m_nWindowWrite) {
            m_nWindowRead = m_nWindowWrite = 0;
        } else if (kWindowSize - m_nWindowWrite < kMinWindowSpace) {
            // Fewer than 512 bytes of a block wait here: move them to the front.
            std::memmove(m_pWindow, m_pWindow + m_nWindowRead, m_nWindowWrite - m_nWindowRead);
            m_nWindowWrite -= m_nWindowRead;
            m_nWindowRead = 0;
        }
        m_zstream.next_out = m_pWindow + m_nWindowWrite;
        m_zstream.avail_out = static_cast<uInt>(kWindowSize - m_nWindowWrite);
        int zr = inflate(&m_zstream, Z_NO_FLUSH);
        // What inflate did not fill marks the new end of inflated data.
        m_nWindowWrite = kWindowSize - m_zstream.avail_out;

        // Z_BUF_ERROR only says no progress was possible: the input is used up.
        bool ended = zr == Z_STREAM_END;
        bool broken = zr != Z_OK && zr != Z_STREAM_END && zr != Z_BUF_ERROR;
        // m_bDone is set before the blocks are processed, so ReadDone ends the run whatever
        // ProcessBlocks returns.
        if (ended || broken) m_bDone = 1;

        // Blocks inflated before a corruption are written like any others.
        std::int32_t hr = ProcessBlocks();
        if (hr != S_OK) return hr;
        if (broken) {
            const char* why = m_zstream.msg != nullptr ? m_zstream.msg : zError(zr);
            CTXString problem;
            // zlib's message text is the only way shown here to tell a failed adler32 check from
            // other data errors.
            if (zr == Z_DATA_ERROR && std::strcmp(why, "incorrect data check") == 0) {
                problem = "checksum mismatch: the compressed data fails its adler32 check";
            } else {
                problem.Format("corrupt compressed data (zlib: %s)", why);
            }
            return Invalid(problem);
        }
        if (ended) {
            // Example: 10000 bytes delivered with 120 left unconsumed at the stream end gives 9880
            // bytes used; the trailing 120 are ignored.
            m_ullUsed = m_ullDelivered - m_zstream.avail_in;
            // A sound end lies on a member boundary with nothing left over.
            if (m_lMemberPhase != 0) {
                CTXString problem;
                problem.Format("the compressed data ends inside the data of member '%s'",
                               static_cast<const char*>(CurrentMemberPath()));
                return Invalid(problem);
            }
            if (m_nWindowRead != m_nWindowWrite) return Invalid("the inflated data does not end on a 512-byte block");
            return KV_S_NODATA;
        }
        // It returns once the input is used up and output room remains; a full window instead
        // loops back, so ProcessBlocks and compaction make room for more output.
        if (zr == Z_BUF_ERROR || (m_zstream.avail_in == 0 && m_zstream.avail_out != 0)) return S_OK;
    }
}

std::int32_t CKVZTarFile::ProcessBlocks() {
    // Each pass consumes either one header block or a run of whole data blocks.
    while (m_nWindowWrite - m_nWindowRead >= kBlockSize) {
        const unsigned char* block = m_pWindow + m_nWindowRead;
        // BeginMember copies the header, since the window may later be compacted over it.
        if (m_lMemberPhase == 0) {
            m_nWindowRead += kBlockSize;
            std::int32_t hr = BeginMember(block);
            if (hr != S_OK) return hr;
            continue;
        }
        // As many whole blocks of the member's data as are here.
        std::uint32_t remaining = static_cast<std::uint32_t>(m_lMemberSize - m_lMemberWritten);
        std::size_t whole = (m_nWindowWrite - m_nWindowRead) / kBlockSize * kBlockSize;
        std::size_t padded = (static_cast<std::size_t>(remaining) + kBlockSize - 1) / kBlockSize * kBlockSize;
        std::size_t take = whole < padded ? whole : padded;
        std::size_t bytes = take < remaining ? take : remaining;
        m_nWindowRead += take;
        // With a member function set, the data is counted toward the member's size but never
        // written.
        if (m_pfnMember == nullptr && !m_output.Write(block, bytes)) {
            int error = m_output.GetError();
            m_output.Close();
            // Phase 0 makes the next block be read as a header if processing ever continued; the
            // failure code stops the run through Inflate and ReadCompressed.
            m_lMemberPhase = 0;
            return MemberFailed(KV_E_WRITEFILE, error);
        }
        m_lMemberWritten += static_cast<std::int32_t>(bytes);
        if (m_lMemberWritten == m_lMemberSize) {
            std::int32_t hr = CloseMember();
            if (hr != S_OK) return hr;
        }
    }
    return S_OK;
}

std::int32_t CKVZTarFile::BeginMember(const unsigned char* header) {
    std::memcpy(m_blockBuffer, header, kBlockSize);
    m_pCurHeader = m_blockBuffer;
    // Capped so that the size fits m_lMemberSize's int32 below.
    std::uint64_t size = ReadOctal(m_pCurHeader + KVTarBlock::kFileSize, KVTarBlock::kSizeDigits);
    if (size > KVTarBlock::kMaxMemberSize) {
        CTXString problem;
        problem.Format("member '%s' has a size of 2 GiB or more", static_cast<const char*>(CurrentMemberPath()));
        return Invalid(problem);
    }

    const char* prefix = reinterpret_cast<const char*>(m_pCurHeader + KVTarBlock::kPrefix);
    const char* name = reinterpret_cast<const char*>(m_pCurHeader + KVTarBlock::kName);
    const std::size_t prefixLength = FieldLength(m_pCurHeader + KVTarBlock::kPrefix, KVTarBlock::kPrefixSize);
    const std::size_t nameLength = FieldLength(m_pCurHeader + KVTarBlock::kName, KVTarBlock::kNameSize);
    // The fields are passed with their lengths because a full-width field has no terminating NUL.
    if (m_pfnMember != nullptr) {
        std::int32_t hr =
            m_pfnMember(prefix, prefixLength, name, nameLength, static_cast<std::uint32_t>(size), m_pMemberContext);
        if (hr != S_OK) return hr;
    } else {
        int fd = m_destTree.CreateMemberFile(GetDestDir(), prefix, prefixLength, name, nameLength);
        if (fd < 0) return MemberFailed(KV_E_WRITEFILE, m_destTree.GetError());
        // Adopt has already closed the descriptor when it fails, and ENOMEM is recorded as the
        // reason.
        if (!m_output.Adopt(fd)) return MemberFailed(KV_E_WRITEFILE, ENOMEM);
    }
    m_lMemberSize = static_cast<std::int32_t>(size);
    m_lMemberWritten = 0;
    // A zero-size member has no data blocks, so the phase stays 0 and the next block is read as a
    // header.
    if (size == 0) return CloseMember();
    m_lMemberPhase = 1;
    return S_OK;
}

std::int32_t CKVZTarFile::CloseMember() {
    // Cleared before Close, so the member is finished in the state machine even if the close
    // fails.
    m_lMemberPhase = 0;
    return m_output.Close() ? S_OK : MemberFailed(KV_E_WRITEFILE, m_output.GetError());
}

CTXString CKVZTarFile::CurrentMemberPath() const {
    const unsigned char* prefix = m_pCurHeader + KVTarBlock::kPrefix;
    std::size_t prefixLength = FieldLength(prefix, KVTarBlock::kPrefixSize);
    // Example: prefix "docs" and name "a.txt" give "docs/a.txt"; an empty prefix gives just the
    // name, with no slash.
    CTXString path(reinterpret_cast<const char*>(prefix), static_cast<int>(prefixLength));
    if (prefixLength > 0) path += '/';
    path += CTXString(reinterpret_cast<const char*>(m_pCurHeader + KVTarBlock::kName),
                      static_cast<int>(FieldLength(m_pCurHeader + KVTarBlock::kName, KVTarBlock::kNameSize)));
    return path;
}

std::int32_t CKVZTarFile::MemberFailed(std::int32_t code, int error) {
    // Each call overwrites the record, and `code` is returned so callers can pass it straight up.
    m_strFailedMember = CurrentMemberPath();
    m_nFailedError = error;
    return code;
}

std::int32_t CKVZTarFile::Invalid(const CTXString& problem) {
    // The words are stored before Stop, so GetProblem reads them once the run has ended.
    m_strProblem = problem;
    return Stop(KV_E_BADFILE);
}
