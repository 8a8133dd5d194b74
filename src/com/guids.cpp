// Interface identifiers and the CUnknownIMP / CAggregateImpl implementation.
#include "com/guids.h"

// The two published identifiers.
const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID IID_IMalloc = {0x00000002, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The system's own identifiers: one family, numbered by the last byte.  The
// installer libraries are built against these same values.
#define KV_DEFINE_IID(name, n)                                                             \
    const GUID name = {0x4B565331, 0x7A10, 0x11D2, {0x9C, 0x3E, 0x00, 0x60, 0x08, 0x2E, 0x51, n}}

KV_DEFINE_IID(IID_IQSABuffer, 0x01);
KV_DEFINE_IID(IID_IQSAFileObject, 0x02);
KV_DEFINE_IID(IID_IQSAFileResponse, 0x03);
KV_DEFINE_IID(IID_IKVFileArchive, 0x04);
KV_DEFINE_IID(IID_IKVFileDeArchiveResponse, 0x05);
KV_DEFINE_IID(IID_IKVFileDeArchiveResponse2, 0x06);
KV_DEFINE_IID(IID_IKVStreamableObj, 0x07);
KV_DEFINE_IID(IID_IKVObjInStream, 0x08);
KV_DEFINE_IID(IID_IKVObjOutStream, 0x09);
KV_DEFINE_IID(IID_IQSAPreferences, 0x0A);
KV_DEFINE_IID(IID_IQSAPreferences2, 0x0B);
KV_DEFINE_IID(IID_IQSAPreferences3, 0x0C);
KV_DEFINE_IID(IID_IQSAPreferenceEnumerator, 0x0D);

#undef KV_DEFINE_IID

// ---------------------------------------------------------------------------
// CUnknownIMP
// ---------------------------------------------------------------------------
std::int32_t CUnknownIMP::QueryInterface(const GUID& iid, void** ppv) {
    if (m_pOuter != nullptr) return m_pOuter->QueryInterface(iid, ppv);
    return _ActualQI(iid, ppv);
}

std::uint32_t CUnknownIMP::AddRef() {
    if (m_pOuter != nullptr) return m_pOuter->AddRef();
    return ActualAddRef();
}

std::uint32_t CUnknownIMP::Release() {
    if (m_pOuter != nullptr) return m_pOuter->Release();
    return ActualRelease();
}

CUnknownIMP::~CUnknownIMP() = default;

std::int32_t CUnknownIMP::SetupAggregation(IUnknown* outer, IUnknown** inner) {
    if (inner == nullptr) return E_POINTER;
    *inner = nullptr;
    // Already handed out, or already set up: an aggregated object's own count
    // stays 0, so its inner unknown tells.
    if (m_lRefCount != 0 || m_pInner != nullptr) return E_FAIL;

    std::int32_t hr;
    if (outer != nullptr) {
        CAggregateImpl* agg = new (std::nothrow) CAggregateImpl(this);
        if (agg == nullptr) return E_OUTOFMEMORY;
        m_pOuter = outer;
        m_pInner = agg;
        agg->AddRef();
        hr = S_OK;
    } else {
        void* self = nullptr;
        hr = QueryInterface(IID_IUnknown, &self);  // count becomes 1
        m_pInner = static_cast<IUnknown*>(self);
    }
    if (KVSucceeded(hr)) *inner = m_pInner;
    return hr;
}

std::uint32_t CUnknownIMP::ActualAddRef() { return static_cast<std::uint32_t>(++m_lRefCount); }

std::uint32_t CUnknownIMP::ActualRelease() {
    if (--m_lRefCount > 0) return static_cast<std::uint32_t>(m_lRefCount);
    FinalRelease();
    delete this;
    return 0;
}

std::int32_t CUnknownIMP::FinalConstruct() { return S_OK; }

void CUnknownIMP::FinalRelease() {}

// ---------------------------------------------------------------------------
// CAggregateImpl
// ---------------------------------------------------------------------------
std::int32_t CAggregateImpl::QueryInterface(const GUID& iid, void** ppv) {
    if (m_pOwner == nullptr) {
        if (ppv != nullptr) *ppv = nullptr;
        return ppv == nullptr ? E_POINTER : E_NOINTERFACE;
    }
    return m_pOwner->_ActualQI(iid, ppv);
}

std::uint32_t CAggregateImpl::AddRef() { return static_cast<std::uint32_t>(++m_lRefCount); }

std::uint32_t CAggregateImpl::Release() {
    if (--m_lRefCount > 0) return static_cast<std::uint32_t>(m_lRefCount);
    delete this;
    return 0;
}

CAggregateImpl::~CAggregateImpl() {
    if (m_pOwner != nullptr) {
        // The embedded object ends with its aggregate; give it the same chance
        // to let go of what it holds as an object released to zero.
        m_pOwner->FinalRelease();
        delete m_pOwner;
    }
}
