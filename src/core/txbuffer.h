// IQSABuffer, the interface through which blocks of bytes cross component
// boundaries, and CTXBuffer, its reference-counted, growable implementation.
// Also declares IMalloc, the published allocator interface a process may
// install for all buffers.
//
// CTXBuffer invariants:
//  - m_ulLength <= m_ulAllocLength whenever m_pData is non-null; a buffer that
//    has never held memory (or lost it to a failed allocation) has a null
//    pointer, length 0 and capacity 0.
//  - m_pData is null, m_smallBuffer (contents of 16 bytes or fewer), caller
//    memory adopted at construction (m_bAdoptedMemory == 1, from new[]), or
//    memory this buffer obtained: from the installed IMalloc when there is one,
//    otherwise from new[].  Each is given back by the means that obtained it;
//    the inline store never is.
//  - For the inline store the capacity is the length last given to Set (or a
//    larger one given to SetSize since), not simply 16.
//  - Contents change only while at most one reference exists: Set and SetSize
//    on a shared buffer answer KV_E_BADSTATE and change nothing.
//  - Memory is never shrunk: Set and SetSize reuse memory that is big enough.
//
// Lifetime: a buffer starts with count 0; its creator calls AddRef before
// handing it out, and the Release that reaches 0 destroys it.
//
// The class-wide allocator is installed (SetAllocator) before buffers are
// created and released (ReleaseAllocator) after the last one is gone: memory
// is handed back to whichever allocator is installed when it is freed.
#ifndef KV_CORE_TXBUFFER_H
#define KV_CORE_TXBUFFER_H

#include <cstdint>

#include "com/guids.h"

class CTXString;

// The published component-object memory allocator.
class IMalloc : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IMalloc; }

    virtual void* Alloc(std::uint32_t size) = 0;             // slot 4; null on failure
    virtual void* Realloc(void* p, std::uint32_t size) = 0;  // slot 5
    virtual void Free(void* p) = 0;                          // slot 6
    virtual std::uint32_t GetSize(void* p) = 0;              // slot 7
    virtual int DidAlloc(void* p) = 0;                       // slot 8
    virtual void HeapMinimize() = 0;                         // slot 9

protected:
    ~IMalloc() = default;
};

class IQSABuffer : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IQSABuffer; }

    // Stores the memory pointer and the length; answers S_OK.
    virtual std::int32_t Get(unsigned char*& data, std::uint32_t& length) = 0;  // slot 4
    // Replaces the contents with a copy of `length` bytes at `data`.
    virtual std::int32_t Set(const unsigned char* data, std::uint32_t length) = 0;  // slot 5
    // Changes the length, keeping the contents up to the smaller length; bytes
    // beyond the old length are not initialised.
    virtual std::int32_t SetSize(std::uint32_t length) = 0;  // slot 6
    virtual std::uint32_t GetSize() = 0;                     // slot 7
    virtual unsigned char* GetBuffer() = 0;                  // slot 8

protected:
    ~IQSABuffer() = default;
};

class CTXBuffer : public IQSABuffer {
public:
    CTXBuffer();
    // Adopts `data` (which must come from new[]) without copying; the buffer
    // frees it with delete[].
    CTXBuffer(unsigned char* data, std::uint32_t length);
    CTXBuffer(const CTXBuffer&) = delete;
    CTXBuffer& operator=(const CTXBuffer&) = delete;

    std::int32_t QueryInterface(const GUID& iid, void** ppv) override;  // slot 1
    std::uint32_t AddRef() override;                                    // slot 2
    std::uint32_t Release() override;                                   // slot 3

    // Get, GetSize and GetBuffer copy nothing; the pointer stays valid until
    // the next Set, growing SetSize or the last Release.
    std::int32_t Get(unsigned char*& data, std::uint32_t& length) override;  // slot 4
    // S_OK; KV_E_BADSTATE when shared; E_OUTOFMEMORY when no memory could be
    // had, which leaves the buffer empty (null pointer, length and capacity 0).
    std::int32_t Set(const unsigned char* data, std::uint32_t length) override;  // slot 5
    // S_OK; KV_E_BADSTATE when shared; E_OUTOFMEMORY leaves memory and length
    // as they were.
    std::int32_t SetSize(std::uint32_t length) override;  // slot 6
    std::uint32_t GetSize() override;                     // slot 7
    unsigned char* GetBuffer() override;                  // slot 8
    virtual ~CTXBuffer();                                 // slot 9

    // Installs `allocator` (with a reference of its own) in place of the
    // current one; null changes nothing.
    static void SetAllocator(IMalloc* allocator);
    // Releases the installed allocator, if any.
    static void ReleaseAllocator();

    // A new buffer holding `text` and its NUL, with one reference owned by the
    // caller.  E_FAIL for null text, E_OUTOFMEMORY when the buffer cannot be
    // made (also when the text and its NUL exceed the 32-bit length); a failed
    // fill releases the buffer and answers the fill's code.  `*result` is null
    // on every failure.
    static std::int32_t FromCharArray(const char* text, IQSABuffer** result);
    static std::int32_t FromCharArray(const char* data, std::uint32_t length, IQSABuffer** result);

    // Set with the text and its NUL; a failed Set leaves the buffer empty.  A
    // text too long for the 32-bit length is refused and changes nothing.
    CTXBuffer& operator=(const CTXString& text);
    CTXBuffer& operator=(const unsigned char* text);  // text must not be null
    CTXBuffer& operator=(const char* text);           // text must not be null

    // Inspection, for callers that tune allocation (and tests).
    std::uint32_t GetAllocLength() const { return m_ulAllocLength; }
    std::int32_t GetRefCount() const { return m_lRefCount; }
    bool UsesInlineStore() const { return m_pData == m_smallBuffer; }
    bool HoldsAdoptedMemory() const { return m_bAdoptedMemory != 0; }

    static constexpr std::uint32_t kInlineSize = 16;

private:
    // Memory for n bytes: the inline store up to kInlineSize, else the
    // allocator's or new[]'s.  Null on failure.
    unsigned char* ObtainMemory(std::uint32_t n);
    // Gives m_pData back by its own means and leaves the buffer without memory
    // (length and capacity 0).
    void FreeMemory();
    static void FreeObtained(unsigned char* p);

    std::int32_t m_lRefCount;
    unsigned char* m_pData;
    std::uint32_t m_ulLength;
    std::uint32_t m_ulAllocLength;
    std::int32_t m_bAdoptedMemory;
    unsigned char m_smallBuffer[kInlineSize];

    static IMalloc* m_zMallocInterface;
};

#endif  // KV_CORE_TXBUFFER_H
