// CTXBuffer: reference-counted byte buffer with a 16-byte inline store.
#include "core/txbuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/txstring.h"

// Shared by every buffer. While null, heap memory comes from new[] and goes back through delete[];
// otherwise the installed allocator handles both.
IMalloc* CTXBuffer::m_zMallocInterface = nullptr;

namespace {

// The size of `text` with its NUL, or false when that does not fit the
// 32-bit length (the scan stops there).
bool TextSize(const char* text, std::uint32_t& size) {
    // The scan is capped at UINT32_MAX so that n + 1 always fits the 32-bit size. For example,
    // "hello" gives n = 5 and size 6.
    const std::size_t n = strnlen(text, UINT32_MAX);
    if (n >= UINT32_MAX) return false;
    size = static_cast<std::uint32_t>(n + 1);
    return true;
}

}  // namespace

CTXBuffer::CTXBuffer()
    : m_lRefCount(0),
      m_pData(nullptr),
      m_ulLength(0),
      m_ulAllocLength(0),
      m_bAdoptedMemory(0),
      m_smallBuffer() {}

// The adopted flag makes FreeMemory use delete[] on this memory even when an allocator is
// installed.
CTXBuffer::CTXBuffer(unsigned char* data, std::uint32_t length)
    : m_lRefCount(0),
      m_pData(data),
      m_ulLength(length),
      m_ulAllocLength(length),
      m_bAdoptedMemory(1),
      m_smallBuffer() {}

CTXBuffer::~CTXBuffer() { FreeMemory(); }

// Both identifiers get the same pointer because CTXBuffer has a single interface chain.
std::int32_t CTXBuffer::QueryInterface(const GUID& iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IQSABuffer) {
        AddRef();
        *ppv = static_cast<IQSABuffer*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

std::uint32_t CTXBuffer::AddRef() { return static_cast<std::uint32_t>(++m_lRefCount); }

// The Release that reaches zero runs the virtual destructor, and FreeMemory gives the contents
// back.
std::uint32_t CTXBuffer::Release() {
    if (--m_lRefCount > 0) return static_cast<std::uint32_t>(m_lRefCount);
    delete this;
    return 0;
}

std::int32_t CTXBuffer::Get(unsigned char*& data, std::uint32_t& length) {
    data = m_pData;
    length = m_ulLength;
    return S_OK;
}

std::int32_t CTXBuffer::Set(const unsigned char* data, std::uint32_t length) {
    // Counts of 0 and 1 both allow changes, so a buffer can be filled before it is handed out.
    if (m_lRefCount > 1) return KV_E_BADSTATE;

    // The inline store is taken afresh so its capacity follows the new length;
    // its bytes stay in place, so `data` may point into it.
    if (UsesInlineStore()) {
        // Dropping the pointer sends the inline case through ObtainMemory again. A length of 16 or
        // less gets the same store back, and a longer one gets heap memory. For example, 10 inline
        // bytes set to 20 bytes gives heap memory of 20.
        m_pData = nullptr;
        m_ulAllocLength = 0;
    }
    // Memory is replaced only when it is too small. For example, capacity 100 set to 40 bytes
    // keeps the memory and its capacity of 100.
    if (m_pData != nullptr && length > m_ulAllocLength) FreeMemory();
    if (m_pData == nullptr) {
        m_pData = ObtainMemory(length);
        if (m_pData == nullptr) {
            // Leave a consistent empty buffer rather than a stale length.
            m_ulLength = 0;
            m_ulAllocLength = 0;
            return E_OUTOFMEMORY;
        }
        m_ulAllocLength = length;
    }
    // memmove, not memcpy, because the source may lie inside this buffer's own store.
    if (length != 0) std::memmove(m_pData, data, length);
    m_ulLength = length;
    return S_OK;
}

std::int32_t CTXBuffer::SetSize(std::uint32_t length) {
    if (m_lRefCount > 1) return KV_E_BADSTATE;
    // Shrinking, or growing within capacity, only moves the length and gives no memory back.
    if (length <= m_ulAllocLength) {
        m_ulLength = length;
        return S_OK;
    }

    // For 16 bytes or fewer, `fresh` may be the inline store that already holds the data. In that
    // case no copy and no free take place.
    unsigned char* fresh = ObtainMemory(length);
    if (fresh == nullptr) return E_OUTOFMEMORY;
    // Growing within the inline store keeps the bytes where they are.
    if (m_pData != nullptr && m_pData != fresh) {
        if (m_ulLength != 0) std::memcpy(fresh, m_pData, m_ulLength);
        FreeMemory();
    }
    m_pData = fresh;
    // Obtained memory is never adopted, even when it replaced adopted memory.
    m_bAdoptedMemory = 0;
    m_ulAllocLength = length;
    m_ulLength = length;
    return S_OK;
}

std::uint32_t CTXBuffer::GetSize() { return m_ulLength; }

unsigned char* CTXBuffer::GetBuffer() { return m_pData; }

unsigned char* CTXBuffer::ObtainMemory(std::uint32_t n) {
    if (n <= kInlineSize) return m_smallBuffer;
    if (m_zMallocInterface != nullptr) {
        return static_cast<unsigned char*>(m_zMallocInterface->Alloc(n));
    }
    return new (std::nothrow) unsigned char[n];
}

// Memory is given back to whichever allocator is installed now, not the one that supplied it.
void CTXBuffer::FreeObtained(unsigned char* p) {
    if (m_zMallocInterface != nullptr) {
        m_zMallocInterface->Free(p);
    } else {
        delete[] p;
    }
}

void CTXBuffer::FreeMemory() {
    // The inline store is part of the object and is never freed. Adopted memory always goes back
    // through delete[].
    if (m_pData != nullptr && !UsesInlineStore()) {
        if (m_bAdoptedMemory != 0) {
            delete[] m_pData;
        } else {
            FreeObtained(m_pData);
        }
    }
    m_pData = nullptr;
    m_ulLength = 0;
    m_ulAllocLength = 0;
    m_bAdoptedMemory = 0;
}

void CTXBuffer::SetAllocator(IMalloc* allocator) {
    if (allocator == nullptr) return;
    // Reference the new one first: installing the same allocator again must
    // not let its last reference go.
    allocator->AddRef();
    ReleaseAllocator();
    m_zMallocInterface = allocator;
}

// With the pointer cleared, buffers freed later fall back to delete[].
void CTXBuffer::ReleaseAllocator() {
    if (m_zMallocInterface == nullptr) return;
    IMalloc* old = m_zMallocInterface;
    m_zMallocInterface = nullptr;
    old->Release();
}

std::int32_t CTXBuffer::FromCharArray(const char* text, IQSABuffer** result) {
    if (text == nullptr) {
        if (result != nullptr) *result = nullptr;
        return E_FAIL;
    }
    std::uint32_t size = 0;
    if (!TextSize(text, size)) {  // no buffer can hold it
        if (result != nullptr) *result = nullptr;
        return E_OUTOFMEMORY;
    }
    return FromCharArray(text, size, result);
}

std::int32_t CTXBuffer::FromCharArray(const char* data, std::uint32_t length, IQSABuffer** result) {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    if (data == nullptr) return E_FAIL;
    // The count starts at 0. AddRef comes before Set so that the Release on failure reaches zero
    // and destroys the buffer.
    CTXBuffer* buffer = new (std::nothrow) CTXBuffer();
    if (buffer == nullptr) return E_OUTOFMEMORY;
    buffer->AddRef();
    std::int32_t hr = buffer->Set(reinterpret_cast<const unsigned char*>(data), length);
    if (KVFailed(hr)) {
        buffer->Release();
        return hr;
    }
    *result = buffer;
    return S_OK;
}

// The length + 1 includes the terminating NUL. A failed Set is not reported here.
CTXBuffer& CTXBuffer::operator=(const CTXString& text) {
    const char* chars = text;
    Set(reinterpret_cast<const unsigned char*>(chars),
        static_cast<std::uint32_t>(text.GetLength()) + 1);
    return *this;
}

CTXBuffer& CTXBuffer::operator=(const unsigned char* text) {
    std::uint32_t size = 0;
    // When TextSize refuses the text, Set is skipped and the buffer keeps its contents.
    if (TextSize(reinterpret_cast<const char*>(text), size)) Set(text, size);
    return *this;
}

CTXBuffer& CTXBuffer::operator=(const char* text) {
    // The char text is forwarded unchanged to the unsigned-char overload.
    return *this = reinterpret_cast<const unsigned char*>(text);
}
