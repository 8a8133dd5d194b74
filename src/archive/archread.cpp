// CArchiveReader: the reader frame -- input, destination, response and the
// read loop.
#include "archive/archread.h"

#include <new>

namespace {
// Stream reads go through stdio with a buffer of this size, so that the
// 512-byte reads of the data state cost no system call each.
constexpr std::size_t kStreamBufferSize = 64 * 1024;
// A reusable delivery buffer that grew beyond this (a long file list) is
// given back rather than kept for the rest of the run.
constexpr std::uint32_t kKeptBufferLimit = 64 * 1024;
}  // namespace

CArchiveReader::CArchiveReader()
    : m_pInputFile(nullptr),
      m_bDone(0),
      m_pFileObject(nullptr),
      m_ulReadSize(0),
      m_pResponse(nullptr),
      m_ucState(0),
      m_lVerdict(S_OK),
      m_pStreamBuffer(nullptr) {}

// Releases whatever a run left behind; a stream set up with ContinueDearchivingSetup but never
// driven is closed here, because only DoDearchiving closes and nulls it otherwise.
CArchiveReader::~CArchiveReader() {
    if (m_pStreamBuffer != nullptr) m_pStreamBuffer->Release();
    if (m_pInputFile != nullptr) std::fclose(m_pInputFile);
    if (m_pResponse != nullptr) m_pResponse->Release();
    if (m_pFileObject != nullptr) m_pFileObject->Release();
}

std::int32_t CArchiveReader::InitDone(std::int32_t) { return DoDearchiving(); }

std::int32_t CArchiveReader::CloseDone(std::int32_t) { return S_OK; }

std::int32_t CArchiveReader::WriteDone(std::int32_t) { return E_NOTIMPL; }

std::int32_t CArchiveReader::SeekDone(std::int32_t) { return E_NOTIMPL; }

// AddRef comes before Release so that passing the object already held never drops its last
// reference in between.
void CArchiveReader::HoldFileObject(IQSAFileObject* file) {
    if (file != nullptr) file->AddRef();
    if (m_pFileObject != nullptr) m_pFileObject->Release();
    m_pFileObject = file;
}

std::int32_t CArchiveReader::ContinueDearchivingSetup(IQSAFileObject* file, const char* destDir,
                                                      IKVFileDeArchiveResponse* response) {
    HoldFileObject(file);
    return DeArchiveSetup(destDir, response);
}

std::int32_t CArchiveReader::ContinueDearchivingSetup(std::FILE* input, const char* destDir,
                                                      IKVFileDeArchiveResponse* response) {
    // A stream left from a run that was set up and never driven is ours.
    if (m_pInputFile != nullptr && m_pInputFile != input) std::fclose(m_pInputFile);
    m_pInputFile = input;
    // DoDearchiving prefers a file object over the stream, so any held one must be dropped for the
    // stream to be read.
    HoldFileObject(nullptr);
    return DeArchiveSetup(destDir, response);
}

// Copies only state, read size and done flag; input, response, destination and verdict stay with
// each reader.
std::int32_t CArchiveReader::SynchronizeState(CArchiveReader& other) {
    other.m_ucState = m_ucState;
    other.m_ulReadSize = m_ulReadSize;
    other.m_bDone = m_bDone;
    return S_OK;
}

void CArchiveReader::DumpHeaderText() {}

std::int32_t CArchiveReader::DeArchiveSetup(const char* destDir, IKVFileDeArchiveResponse* response) {
    if (response != nullptr) response->AddRef();
    if (m_pResponse != nullptr) m_pResponse->Release();
    m_pResponse = response;

    m_strDestDir = destDir != nullptr && *destDir != '\0' ? destDir : ".";
    // For example, "out" becomes "out/", and a null or empty destination becomes "./".
    if (m_strDestDir.GetAt(m_strDestDir.GetLength() - 1) != '/') m_strDestDir += '/';

    // A verdict left from an earlier run would otherwise override this run's result.
    m_lVerdict = S_OK;
    SetInitialReadState();
    m_bDone = 0;
    return S_OK;
}

std::int32_t CArchiveReader::DoDearchiving() {
    std::int32_t result = S_OK;
    // Each pass asks the input for m_ulReadSize bytes; the file object answers through a nested
    // ReadDone, the stream through Read below.
    while (m_bDone == 0 && m_ucState != kStopped) {
        if (m_pFileObject != nullptr) {
            result = m_pFileObject->Read(m_ulReadSize);
        } else if (m_pInputFile != nullptr) {
            result = Read(m_pInputFile, m_ulReadSize);
        } else {
            result = Stop(KV_E_BADFILE);  // no input: nothing to read from
        }
        if (result != S_OK) break;
    }
    // The state machine's verdict stands over whatever the input answered.
    if (m_ucState == kStopped && m_lVerdict != S_OK) result = m_lVerdict;
    if (result == KV_S_NODATA) result = S_OK;

    // The file object is closed but stays held until replaced or destroyed; the stream is nulled
    // so the destructor does not close it twice.
    if (m_pFileObject != nullptr) {
        m_pFileObject->Close();
    } else if (m_pInputFile != nullptr) {
        std::fclose(m_pInputFile);
        m_pInputFile = nullptr;
    }
    if (m_pStreamBuffer != nullptr) {
        m_pStreamBuffer->Release();
        m_pStreamBuffer = nullptr;
    }
    if (m_pResponse != nullptr) m_pResponse->DeArchiveDone(result);
    return result;
}

std::int32_t CArchiveReader::Read(std::FILE* input, std::uint32_t count) {
    if (input == nullptr) return E_POINTER;
    // The buffer of the previous read serves again unless a callee kept it.
    CTXBuffer* buffer = m_pStreamBuffer;
    m_pStreamBuffer = nullptr;
    // A reference count above one means a callee of ReadDone kept the buffer; refilling it would
    // overwrite bytes it still holds.
    if (buffer != nullptr && buffer->GetRefCount() > 1) {
        buffer->Release();
        buffer = nullptr;
    }
    if (buffer == nullptr) {
        buffer = new (std::nothrow) CTXBuffer();
        if (buffer == nullptr) return E_FAIL;
        buffer->AddRef();
    }
    if (KVFailed(buffer->SetSize(count))) {
        buffer->Release();
        return E_OUTOFMEMORY;
    }
    // fread returns fewer bytes near the end of the file; the size is cut to what arrived, so 0
    // tells the state machine the stream is exhausted.
    std::size_t got = count != 0 ? std::fread(buffer->GetBuffer(), 1, count, input) : 0;
    buffer->SetSize(static_cast<std::uint32_t>(got));

    std::int32_t hr = ReadDone(S_OK, buffer);
    // The buffer is kept only while at most 64 KiB and when no other buffer was stored during
    // ReadDone; otherwise our reference goes.
    if (buffer->GetAllocLength() <= kKeptBufferLimit && m_pStreamBuffer == nullptr) {
        m_pStreamBuffer = buffer;
    } else {
        buffer->Release();
    }
    return hr;
}

void CArchiveReader::SetInitialReadState() {}

std::int32_t CArchiveReader::DeArchive(IQSAFileObject* file, const char* destDir,
                                       IKVFileDeArchiveResponse* response) {
    // A null file is refused before anything is held or set up.
    if (file == nullptr) return E_POINTER;
    HoldFileObject(file);
    DeArchiveSetup(destDir, response);
    // The run happens when the file object calls InitDone back; the setup result is not checked
    // since DeArchiveSetup answers S_OK.
    return file->Init(5, this);
}

std::int32_t CArchiveReader::DeArchive(const char* archivePath, const char* destDir,
                                       IKVFileDeArchiveResponse* response) {
    if (archivePath == nullptr) return E_POINTER;
    HoldFileObject(nullptr);
    DeArchiveSetup(destDir, response);
    // Setup comes first, so on an open failure the response is already held yet DeArchiveDone is
    // never called.
    std::FILE* input = std::fopen(archivePath, "rb");
    if (input == nullptr) {
        std::fprintf(stderr, "Can't open %s\n", archivePath);
        return E_FAIL;
    }
    std::setvbuf(input, nullptr, _IOFBF, kStreamBufferSize);
    // Replaces a stream left from a setup that was never driven.
    if (m_pInputFile != nullptr) std::fclose(m_pInputFile);
    m_pInputFile = input;
    return InitDone(S_OK);
}

// Returning the code lets callers write return Stop(code); Stop(S_OK) still ends the loop through
// kStopped but leaves the input's result standing.
std::int32_t CArchiveReader::Stop(std::int32_t code) {
    m_ucState = kStopped;
    m_lVerdict = code;
    return code;
}

// The interface comes from QueryInterface with its own reference, which the caller must Release.
IKVFileDeArchiveResponse2* CArchiveReader::QueryResponse2() {
    if (m_pResponse == nullptr) return nullptr;
    void* itf = nullptr;
    if (KVFailed(m_pResponse->QueryInterface(IID_IKVFileDeArchiveResponse2, &itf))) return nullptr;
    return static_cast<IKVFileDeArchiveResponse2*>(itf);
}
