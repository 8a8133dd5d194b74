// KVMemFile: the archive reader's input over the launcher's payload block.
#include "archive/memfile.h"

#include <new>

// A null block gets size 0, so Read answers KV_S_NODATA at once and never reads through the null
// pointer.
KVMemFile::KVMemFile(unsigned char* data, std::uint32_t size, XKVSetupShellApp* shell)
    : m_lRefCount(0),
      m_pResponse(nullptr),
      m_ulSize(data != nullptr ? size : 0),
      m_ulPosition(0),
      m_pShell(shell),
      m_pData(data) {}

KVMemFile::~KVMemFile() {
    if (m_pResponse != nullptr) m_pResponse->Release();
}

std::int32_t KVMemFile::QueryInterface(const GUID& iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IQSAFileObject) {
        AddRef();
        *ppv = static_cast<IQSAFileObject*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

std::uint32_t KVMemFile::AddRef() { return static_cast<std::uint32_t>(++m_lRefCount); }

std::uint32_t KVMemFile::Release() {
    if (--m_lRefCount > 0) return static_cast<std::uint32_t>(m_lRefCount);
    delete this;
    return 0;
}

std::int32_t KVMemFile::Init(std::uint32_t accessMode, IQSAFileResponse* response) {
    if ((accessMode & 1u) == 0) return KV_E_BADSTATE;
    // A second Init replaces the response held from the first.
    if (response != nullptr) response->AddRef();
    if (m_pResponse != nullptr) m_pResponse->Release();
    m_pResponse = response;
    if (response != nullptr) response->InitDone(S_OK);
    return S_OK;
}

std::int32_t KVMemFile::GetFilename(const char*&) { return KV_E_BADSTATE; }

std::int32_t KVMemFile::Close() {
    if (m_pResponse != nullptr) {
        IQSAFileResponse* response = m_pResponse;
        // The member is cleared before CloseDone, so a Close made from inside the callback finds
        // no response and sends no second CloseDone.
        m_pResponse = nullptr;
        response->CloseDone(S_OK);
        response->Release();
    }
    return S_OK;
}

std::int32_t KVMemFile::Read(std::uint32_t count) {
    // Compared against what is left, so position + count never wraps.
    std::uint32_t left = m_ulSize - m_ulPosition;
    if (count > left) count = left;
    if (count == 0) {
        if (m_pResponse != nullptr) m_pResponse->ReadDone(KV_S_NODATA, nullptr);
        return KV_S_NODATA;
    }

    CTXBuffer* buffer = new (std::nothrow) CTXBuffer();
    if (buffer == nullptr) return E_OUTOFMEMORY;
    buffer->AddRef();
    // On failure the position stays and no callback is made.
    if (KVFailed(buffer->Set(m_pData + m_ulPosition, count))) {
        buffer->Release();
        return E_OUTOFMEMORY;
    }
    // The position moves before ReadDone, so a Read made from inside the callback continues after
    // these bytes.
    m_ulPosition += count;

    std::int32_t hr = m_pResponse != nullptr ? m_pResponse->ReadDone(S_OK, buffer) : S_OK;
    // Drops this function's reference; a ReadDone that kept the buffer holds its own.
    buffer->Release();
    return hr;
}

std::int32_t KVMemFile::Write(IQSABuffer*) { return KV_E_BADSTATE; }

std::int32_t KVMemFile::Seek(std::uint32_t offset, int relative) {
    // 64-bit sum: a relative move past 2^32 is beyond the end, not a wrap.
    std::uint64_t target = offset;
    // Example: position 100, relative offset 4294967295 gives a target past 2^32, which is beyond
    // any 32-bit size and leaves the position.
    if (relative != 0) target += m_ulPosition;
    bool inside = target <= m_ulSize;
    if (inside) m_ulPosition = static_cast<std::uint32_t>(target);
    if (m_pResponse != nullptr) m_pResponse->SeekDone(inside ? S_OK : E_FAIL);
    return S_OK;
}

std::int32_t KVMemFile::Advise(std::uint32_t) { return KV_E_BADSTATE; }
