// CTXString: the system's single-byte, NUL-terminated, copy-on-write string.
//
// Invariants:
//  - m_pchData is never null after construction; the block header
//    (CStringData) lies directly in front of the characters.
//  - Every empty string points at the one static empty block, whose count
//    (-2000000000) never changes; heap blocks always have a count >= 1.
//  - A block with a count above 1 is never written: modifying operations
//    first take a block of their own.
//  - The character at index GetLength() is NUL, and length <= capacity.
//  - A string whose pointer is found null (zero-filled storage that was never
//    constructed) behaves as the empty string.
//
// Allocation policy: construction from a C string, concatenation and
// extraction (Mid/Left/Right/Span*) use the optimistic size (capacity 32 up to
// 16 characters, twice the length up to 2047, length + 16 beyond, at most
// INT32_MAX); the other operations allocate exactly.
//
// Limit: a string holds at most INT32_MAX characters.  An operation whose
// result would be longer -- a C string of 2^31 characters or more, an append
// or concatenation past the limit -- is refused and no length wraps: the
// string it would change stays as it was, a new string (construction,
// operator+) is empty, and FindAndReplace answers 0.
//
// Nothing here throws: when memory for a string's characters cannot be had,
// the process stops with a message on standard error (like the maps).
#ifndef KV_CORE_TXSTRING_H
#define KV_CORE_TXSTRING_H

#include <cstdint>

#include "core/dbcs.h"

struct CStringData {
    std::int32_t nRefs;         // strings sharing the block
    std::int32_t nDataLength;   // characters, terminator not counted
    std::int32_t nAllocLength;  // capacity, terminator not counted

    char* data() { return reinterpret_cast<char*>(this + 1); }
};

// Count of the shared empty block; blocks with this count are never released.
constexpr std::int32_t kTXEmptyBlockRefs = -2000000000;

extern CStringData* const afxDataNil;  // header of the shared empty block
extern const char* const afxPchNil;    // its character

class CTXString {
public:
    CTXString();
    CTXString(const CTXString& src);
    CTXString(const char* psz);
    CTXString(const char* pch, int nLength);
    CTXString(char ch, int nRepeat);
    ~CTXString();

    // Assignment.
    const CTXString& operator=(const CTXString& src);
    const CTXString& operator=(const char* psz);
    const CTXString& operator=(char ch);

    // Concatenation.
    friend CTXString operator+(const CTXString& a, const CTXString& b);
    friend CTXString operator+(const CTXString& a, const char* b);
    friend CTXString operator+(const char* a, const CTXString& b);
    friend CTXString operator+(const CTXString& a, char b);
    friend CTXString operator+(char a, const CTXString& b);
    const CTXString& operator+=(const char* psz);
    const CTXString& operator+=(char ch);
    const CTXString& operator+=(const CTXString& src);

    // Read access.
    int GetLength() const { return GetData()->nDataLength; }
    bool IsEmpty() const { return GetLength() == 0; }
    operator const char*() const { return m_pchData != nullptr ? m_pchData : afxPchNil; }
    char GetAt(int index) const { return static_cast<const char*>(*this)[index]; }

    // Extraction (each result has a block of its own).
    CTXString Mid(int nFirst) const;
    CTXString Mid(int nFirst, int nCount) const;
    CTXString Left(int nCount) const;
    CTXString Right(int nCount) const;
    CTXString SpanIncluding(const char* pszCharSet) const;
    CTXString SpanExcluding(const char* pszCharSet) const;

    // Search: 0-based index or -1.
    int Find(char ch) const;
    int ReverseFind(char ch) const;
    int Find(const char* pszSub) const;
    int FindOneOf(const char* pszCharSet) const;

    // Fields separated by `sep`, numbered from 1 (0 also means the first).
    int CountFields(char sep) const;
    CTXString NthField(char sep, std::uint32_t n);

    // Editing in place.
    void TrimLeft();
    void TrimRight();
    void MakeUpper();
    void MakeLower();
    int FindAndReplace(const char* pszFind, const char* pszReplace, int bAll);
    void Center(short width);
    void AppendEndOfLine();
    void AppendULONG(std::uint32_t value);
    void Format(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
    void Empty();

    // Buffer access.
    char* GetBuffer(int nMinBufLength);
    void ReleaseBuffer(int nNewLength = -1);
    char* GetBufferSetLength(int nNewLength);
    void FreeExtra();
    int SetMinBufSize(int nMinBufLength);

    // Capacity and sharing, for callers that tune allocation (and tests).
    int GetAllocLength() const { return GetData()->nAllocLength; }
    std::int32_t GetRefCount() const { return GetData()->nRefs; }

protected:
    CStringData* GetData() const {
        return m_pchData != nullptr ? reinterpret_cast<CStringData*>(m_pchData) - 1 : afxDataNil;
    }

    void Init();
    void Release();
    static void SafeRelease(CStringData* pData);
    void ExactAllocBuffer(int nLen);
    void OptAllocBuffer(int nLen);
    void AllocCopy(CTXString& dest, int nCopyLen, int nCopyIndex, int nExtraLen) const;
    void AllocBeforeWrite(int nLen);
    void CopyBeforeWrite();
    void AssignCopy(int nSrcLen, const char* pszSrcData);
    void ConcatCopy(int nSrc1Len, const char* pszSrc1Data, int nSrc2Len, const char* pszSrc2Data);
    // False, changing nothing, when the result would be too long.
    bool ConcatInPlace(int nSrcLen, const char* pszSrcData);

private:
    // The memo points into the current characters, so every operation that
    // replaces or rewrites them clears it.
    void ClearFieldMemo() {
        m_nLastField = 0;
        m_pLastFieldEnd = nullptr;
    }
    // Zero-filled storage (null pointer) becomes the empty string.
    void EnsureInit() {
        if (m_pchData == nullptr) Init();
    }
    // Sets the length and its terminator; nothing is written to the empty block.
    void SetLength(int nLen);
    // Moves the characters into an exact block of capacity nAlloc (>= length).
    void MoveToBlock(int nAlloc);

    char* m_pchData;
    std::uint32_t m_nLastField;     // NthField memo: field last returned, 0 = none
    const char* m_pLastFieldEnd;    // NthField memo: the byte just after that field
                                    // (its separator or the NUL), null = none

    friend void ConstructElements(CTXString* p, int n);
};

bool operator==(const CTXString& a, const CTXString& b);
bool operator==(const CTXString& a, const char* b);
bool operator==(const char* a, const CTXString& b);
bool operator!=(const CTXString& a, const CTXString& b);
bool operator!=(const CTXString& a, const char* b);
bool operator!=(const char* a, const CTXString& b);

// The global empty string, constructed before main and destroyed after it.
extern const CTXString TXEmptyString;

// A read-only empty string whose characters are afxPchNil.
const CTXString& AfxGetEmptyString();

// Element functions for containers: make n empty strings in raw storage
// (no count touched), or empty n strings (storage not freed).
void ConstructElements(CTXString* p, int n);
void DestructElements(CTXString* p, int n);

// String hash: h = 33*h + (signed char)c over the bytes, wrapping at 32 bits.
std::uint32_t HashKey(const char* key);

// Non-zero for C-locale white space; bytes 0x80..0xFF are not white space.
int safe_isspace(char c);

#endif  // KV_CORE_TXSTRING_H
