// CTXString implementation: copy-on-write character blocks behind one shared,
// statically initialised empty block.
#include "core/txstring.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The empty block is plain constant-initialised data, so strings in other
// translation units may use it before any constructor of this one has run.
struct EmptyBlock {
    CStringData hdr;
    char nul;
};
// The only block with this count; SafeRelease never decrements it, so it is never freed.
EmptyBlock rgInitData = {{kTXEmptyBlockRefs, 0, 0}, 0};
static_assert(offsetof(EmptyBlock, nul) == sizeof(CStringData),
              "the empty block's character must follow its header");

// Length of a C string (0 for null), or -1 when it is longer than any string
// can be (INT32_MAX characters); the scan stops there.
int SafeStrlen(const char* psz) {
    if (psz == nullptr) return 0;
    // The bound lets the scan stop one past the limit: a result of INT32_MAX + 1 means too long.
    const std::size_t n = strnlen(psz, std::size_t(INT32_MAX) + 1);
    return n <= static_cast<std::size_t>(INT32_MAX) ? static_cast<int>(n) : -1;
}

// Whether two pieces make one string: neither is too long on its own (-1)
// and together they have at most INT32_MAX characters.
bool PiecesFit(int n1, int n2) {
    // Summed in 64 bits, so INT32_MAX + 1 is rejected instead of wrapping to a negative length.
    return n1 >= 0 && n2 >= 0 && static_cast<std::int64_t>(n1) + n2 <= INT32_MAX;
}

const char* SafeSet(const char* psz) {
    // A null set, text or format is read as the empty string.
    return psz != nullptr ? psz : "";
}

// Index of a found position, or -1.
int IndexOf(const char* base, const char* found) {
    // The difference fits in int because no string exceeds INT32_MAX characters.
    return found != nullptr ? static_cast<int>(found - base) : -1;
}

}  // namespace

// The empty block's header and its single NUL: every empty string points at afxPchNil.
CStringData* const afxDataNil = &rgInitData.hdr;
const char* const afxPchNil = &rgInitData.nul;

const CTXString TXEmptyString;

const CTXString& AfxGetEmptyString() {
    return TXEmptyString;
}

// ---------------------------------------------------------------------------
// Block management

void CTXString::Init() {
    // Points at the shared empty block without counting it.
    m_pchData = afxDataNil->data();
    ClearFieldMemo();
}

void CTXString::SafeRelease(CStringData* pData) {
    if (pData->nRefs == kTXEmptyBlockRefs) return;
    // Freed when the last sharer lets go.
    if (--pData->nRefs <= 0) ::operator delete(pData);
}

void CTXString::Release() {
    SafeRelease(GetData());
    Init();
}

void CTXString::Empty() {
    Release();
}

void CTXString::ExactAllocBuffer(int nLen) {
    ClearFieldMemo();
    // Zero or negative lengths never allocate: the string points at the empty block.
    if (nLen <= 0) {
        m_pchData = afxDataNil->data();
        return;
    }
    // Nothing in the system throws, and a string has no way to report a
    // failed allocation: running out of memory stops the process, as the
    // maps do.
    auto* pData = static_cast<CStringData*>(
        ::operator new(sizeof(CStringData) + static_cast<std::size_t>(nLen) + 1, std::nothrow));
    if (pData == nullptr) {
        std::fputs("CTXString: out of memory\n", stderr);
        std::abort();
    }
    pData->nRefs = 1;
    pData->nDataLength = nLen;
    pData->nAllocLength = nLen;
    // The header is followed by nLen + 1 bytes, so the terminator always fits.
    pData->data()[nLen] = '\0';
    m_pchData = pData->data();
}

void CTXString::OptAllocBuffer(int nLen) {
    const int m = std::max(nLen, 16);
    // Small strings get room to grow: nLen 5 gives 16 + 16 = 32 bytes, 100 doubles to 200, 3000
    // gets 3016, and the sum stops at INT32_MAX.
    ExactAllocBuffer(m >= 17 && m <= 2047 ? 2 * m : (m <= INT32_MAX - 16 ? m + 16 : INT32_MAX));
    // The block is larger than needed; only nLen characters count.
    SetLength(nLen);
}

void CTXString::SetLength(int nLen) {
    CStringData* pData = GetData();
    if (pData == afxDataNil) return;  // only length 0 fits, and it already has it
    pData->nDataLength = nLen;
    pData->data()[nLen] = '\0';
}

// nAlloc must be at least the current length: the old characters and terminator are copied into
// the new block, and the old block is released only afterwards.
void CTXString::MoveToBlock(int nAlloc) {
    CStringData* pOld = GetData();
    const int nLen = pOld->nDataLength;
    ExactAllocBuffer(nAlloc);
    // A zero nAlloc leaves the string on the empty block, with nothing to copy.
    if (nAlloc > 0) {
        std::memcpy(m_pchData, pOld->data(), static_cast<std::size_t>(nLen) + 1);
        SetLength(nLen);
    }
    SafeRelease(pOld);
}

// Mid passes a freshly built dest, so only dest's block pointer is set; nExtraLen bytes past the
// copy are left for the caller to fill.
void CTXString::AllocCopy(CTXString& dest, int nCopyLen, int nCopyIndex, int nExtraLen) const {
    const int nNewLen = nCopyLen + nExtraLen;
    if (nNewLen == 0) {
        dest.Init();
        return;
    }
    dest.OptAllocBuffer(nNewLen);
    std::memcpy(dest.m_pchData, static_cast<const char*>(*this) + nCopyIndex,
                static_cast<std::size_t>(nCopyLen));
}

void CTXString::CopyBeforeWrite() {
    EnsureInit();
    ClearFieldMemo();
    // A shared block is copied at its current length, so writes do not show through other strings.
    if (GetData()->nRefs > 1) MoveToBlock(GetLength());
}

void CTXString::AllocBeforeWrite(int nLen) {
    EnsureInit();
    ClearFieldMemo();
    CStringData* pData = GetData();
    // The old characters are dropped rather than copied, because every caller overwrites them.
    if (pData->nRefs > 1 || nLen > pData->nAllocLength) {
        Release();
        ExactAllocBuffer(nLen);
    }
}

void CTXString::AssignCopy(int nSrcLen, const char* pszSrcData) {
    if (nSrcLen < 0) return;  // too long: refused
    AllocBeforeWrite(nSrcLen);
    // memmove: the source may be this string's own characters.
    if (nSrcLen > 0) std::memmove(m_pchData, pszSrcData, static_cast<std::size_t>(nSrcLen));
    SetLength(nSrcLen);
}

void CTXString::ConcatCopy(int nSrc1Len, const char* pszSrc1Data, int nSrc2Len,
                           const char* pszSrc2Data) {
    // A result too long to hold leaves the string unchanged.
    if (!PiecesFit(nSrc1Len, nSrc2Len)) return;
    const int nNewLen = nSrc1Len + nSrc2Len;
    if (nNewLen == 0) return;
    // m_pchData is overwritten without releasing the old block: ConcatInPlace releases it after
    // the copy, and operator+ passes a fresh empty string.
    OptAllocBuffer(nNewLen);
    if (nSrc1Len > 0) std::memcpy(m_pchData, pszSrc1Data, static_cast<std::size_t>(nSrc1Len));
    if (nSrc2Len > 0)
        std::memcpy(m_pchData + nSrc1Len, pszSrc2Data, static_cast<std::size_t>(nSrc2Len));
}

bool CTXString::ConcatInPlace(int nSrcLen, const char* pszSrcData) {
    // Appending nothing succeeds without touching the block.
    if (nSrcLen == 0) return true;
    EnsureInit();
    CStringData* pData = GetData();
    const int nLen = pData->nDataLength;
    // False tells FindAndReplace that the result could not be held; the string is unchanged.
    if (!PiecesFit(nLen, nSrcLen)) return false;
    ClearFieldMemo();
    // A shared or too small block gets a fresh one; otherwise the text is appended in place.
    if (pData->nRefs > 1 || nLen + nSrcLen > pData->nAllocLength) {
        // The old block is released only after the copy, so the source may be
        // this string itself.
        ConcatCopy(nLen, m_pchData, nSrcLen, pszSrcData);
        SafeRelease(pData);
    } else {
        // When the source is this string, the copy lands past the old end and cannot overlap it.
        std::memcpy(m_pchData + nLen, pszSrcData, static_cast<std::size_t>(nSrcLen));
        SetLength(nLen + nSrcLen);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Construction and assignment

CTXString::CTXString() {
    Init();
}

CTXString::CTXString(const CTXString& src) {
    Init();
    CStringData* pData = src.GetData();
    // A block with a negative count is not shared: the copy stays empty.
    if (pData->nRefs >= 0) {
        ++pData->nRefs;
        m_pchData = pData->data();
    }
}

CTXString::CTXString(const char* psz) {
    Init();
    const int nLen = SafeStrlen(psz);
    // A too-long text (-1) or an empty one leaves the string empty.
    if (nLen > 0) {
        OptAllocBuffer(nLen);
        std::memcpy(m_pchData, psz, static_cast<std::size_t>(nLen));
    }
}

CTXString::CTXString(const char* pch, int nLength) {
    Init();
    if (pch != nullptr && nLength > 0) {
        // Exactly nLength bytes are read, NULs included; no growth room is added.
        ExactAllocBuffer(nLength);
        std::memcpy(m_pchData, pch, static_cast<std::size_t>(nLength));
    }
}

CTXString::CTXString(char ch, int nRepeat) {
    Init();
    if (nRepeat > 0) {
        ExactAllocBuffer(nRepeat);
        std::memset(m_pchData, ch, static_cast<std::size_t>(nRepeat));
    }
}

CTXString::~CTXString() {
    SafeRelease(GetData());
}

const CTXString& CTXString::operator=(const CTXString& src) {
    EnsureInit();
    // Covers self-assignment and two strings already sharing one block, including two empty
    // strings.
    if (m_pchData == static_cast<const char*>(src)) return *this;
    CStringData* pData = src.GetData();
    if (pData->nRefs < 0) {
        AssignCopy(0, nullptr);
    } else {
        // Safe before the increment, since the line above ruled out pData being this string's
        // block.
        Release();
        ++pData->nRefs;
        m_pchData = pData->data();
    }
    return *this;
}

const CTXString& CTXString::operator=(const char* psz) {
    // A too-long text makes AssignCopy refuse, so the string keeps its value.
    AssignCopy(SafeStrlen(psz), psz);
    return *this;
}

const CTXString& CTXString::operator=(char ch) {
    // ch '\0' gives a length-1 string whose only character is NUL.
    AssignCopy(1, &ch);
    return *this;
}

// ---------------------------------------------------------------------------
// Concatenation

CTXString operator+(const CTXString& a, const CTXString& b) {
    CTXString s;
    s.ConcatCopy(a.GetLength(), a, b.GetLength(), b);
    return s;
}

CTXString operator+(const CTXString& a, const char* b) {
    CTXString s;
    s.ConcatCopy(a.GetLength(), a, SafeStrlen(b), b);
    return s;
}

CTXString operator+(const char* a, const CTXString& b) {
    CTXString s;
    s.ConcatCopy(SafeStrlen(a), a, b.GetLength(), b);
    return s;
}

CTXString operator+(const CTXString& a, char b) {
    CTXString s;
    s.ConcatCopy(a.GetLength(), a, 1, &b);
    return s;
}

CTXString operator+(char a, const CTXString& b) {
    CTXString s;
    s.ConcatCopy(1, &a, b.GetLength(), b);
    return s;
}

const CTXString& CTXString::operator+=(const char* psz) {
    ConcatInPlace(SafeStrlen(psz), psz);
    return *this;
}

const CTXString& CTXString::operator+=(char ch) {
    ConcatInPlace(1, &ch);
    return *this;
}

const CTXString& CTXString::operator+=(const CTXString& src) {
    ConcatInPlace(src.GetLength(), src);
    return *this;
}

// ---------------------------------------------------------------------------
// Extraction

CTXString CTXString::Mid(int nFirst) const {
    // The length is clamped in Mid, so a negative nFirst still yields the whole string.
    return Mid(nFirst, GetLength() - nFirst);
}

CTXString CTXString::Mid(int nFirst, int nCount) const {
    const int nLen = GetLength();
    nFirst = std::max(nFirst, 0);
    nCount = std::max(nCount, 0);
    if (nFirst > nLen) nFirst = nLen;
    // Both ends are clamped: "hello".Mid(3, 10) gives "lo" and Mid(-2, 3) gives "hel".
    if (nCount > nLen - nFirst) nCount = nLen - nFirst;
    CTXString dest;
    AllocCopy(dest, nCount, nFirst, 0);
    return dest;
}

CTXString CTXString::Left(int nCount) const {
    return Mid(0, nCount);
}

CTXString CTXString::Right(int nCount) const {
    const int nLen = GetLength();
    // "hello".Right(3) becomes Mid(2, 3), "llo"; a count above the length gives the whole string.
    nCount = std::min(std::max(nCount, 0), nLen);
    return Mid(nLen - nCount, nCount);
}

CTXString CTXString::SpanIncluding(const char* pszCharSet) const {
    return Left(static_cast<int>(std::strspn(*this, SafeSet(pszCharSet))));
}

CTXString CTXString::SpanExcluding(const char* pszCharSet) const {
    return Left(static_cast<int>(std::strcspn(*this, SafeSet(pszCharSet))));
}

// ---------------------------------------------------------------------------
// Search and fields

int CTXString::Find(char ch) const {
    const char* psz = *this;
    return IndexOf(psz, TXFindChar(psz, ch));
}

int CTXString::ReverseFind(char ch) const {
    const char* psz = *this;
    return IndexOf(psz, TXReverseFindChar(psz, ch));
}

int CTXString::Find(const char* pszSub) const {
    const char* psz = *this;
    return IndexOf(psz, TXFindString(psz, SafeSet(pszSub)));
}

int CTXString::FindOneOf(const char* pszCharSet) const {
    const char* psz = *this;
    const std::size_t n = std::strcspn(psz, SafeSet(pszCharSet));
    // strcspn reaching the terminator means no character of the set occurs.
    return psz[n] != '\0' ? static_cast<int>(n) : -1;
}

int CTXString::CountFields(char sep) const {
    int nFields = 1;
    // Every separator found adds one field: "a,,b" has 3 and "" has 1.
    if (sep == '\0') return nFields;
    for (const char* p = TXFindChar(*this, sep); p != nullptr; p = TXFindChar(p + 1, sep))
        ++nFields;
    return nFields;
}

// Fields count from 1 (0 also gives the first). The memo records the last field returned and where
// it ended, so a later call with a higher n resumes there: after NthField(',', 2) on "a,b,c" gives
// "b", NthField(',', 3) steps past the second ',' and returns "c". Every writer clears the memo
// because it points into the characters.
CTXString CTXString::NthField(char sep, std::uint32_t n) {
    const char* p = *this;
    std::uint32_t nToPass = n;
    if (m_nLastField != 0 && m_pLastFieldEnd != nullptr && m_nLastField < n) {
        // Resume at the separator that ended the memo field.
        p = m_pLastFieldEnd;
        // The memo field ended at the terminator, or at a separator that ends the string: no
        // higher field exists.
        if (*p == '\0' || *++p == '\0') {
            ClearFieldMemo();
            return CTXString();
        }
        nToPass = n - m_nLastField;
    }
    for (; nToPass > 1; --nToPass) {
        const char* pSep = TXFindChar(p, sep);
        // A separator at the very end does not start a field: "a,b," has no third field by this
        // walk.
        if (pSep == nullptr || pSep[1] == '\0') return CTXString();
        p = pSep + 1;
    }
    const char* pSep = TXFindChar(p, sep);
    const char* pEnd = pSep != nullptr ? pSep : p + std::strlen(p);
    m_nLastField = n;
    m_pLastFieldEnd = pEnd;
    return CTXString(p, static_cast<int>(pEnd - p));
}

// ---------------------------------------------------------------------------
// Editing

int safe_isspace(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Space and the controls from tab to carriage return count, independent of locale; bytes above
    // 127 never do.
    return u == ' ' || (u >= '\t' && u <= '\r') ? 1 : 0;
}

void CTXString::TrimRight() {
    CopyBeforeWrite();
    char* pRun = nullptr;
    // pRun holds the start of the current run of spaces and any other character resets it, so at
    // the end it marks where the trailing run begins: "ab  " is cut to length 2.
    for (char* p = m_pchData; *p != '\0'; p = const_cast<char*>(TXGetNextChar(p))) {
        if (safe_isspace(*p) && TXIsEqual(p, *p)) {
            if (pRun == nullptr) pRun = p;
        } else {
            pRun = nullptr;
        }
    }
    if (pRun != nullptr) SetLength(static_cast<int>(pRun - m_pchData));
}

void CTXString::TrimLeft() {
    CopyBeforeWrite();
    const char* p = m_pchData;
    while (*p != '\0' && safe_isspace(*p) && TXIsEqual(p, *p)) p = TXGetNextChar(p);
    const int nSkipped = static_cast<int>(p - m_pchData);
    if (nSkipped == 0) return;
    const int nLen = GetLength() - nSkipped;
    // The regions overlap, so memmove; the +1 moves the terminator too.
    std::memmove(m_pchData, p, static_cast<std::size_t>(nLen) + 1);
    SetLength(nLen);
}

namespace {
// ASCII-only case change: bytes in [from, from + 25] move by delta.
void ShiftCase(char* p, int nLen, char from, int delta) {
    // from + 25 covers the 26 letters of one case; other bytes are left alone.
    for (int i = 0; i < nLen; ++i)
        if (p[i] >= from && p[i] <= from + 25) p[i] = static_cast<char>(p[i] + delta);
}
}  // namespace

void CTXString::MakeUpper() {
    CopyBeforeWrite();
    ShiftCase(m_pchData, GetLength(), 'a', -0x20);
}

void CTXString::MakeLower() {
    CopyBeforeWrite();
    ShiftCase(m_pchData, GetLength(), 'A', 0x20);
}

int CTXString::FindAndReplace(const char* pszFind, const char* pszReplace, int bAll) {
    if (pszFind == nullptr || pszReplace == nullptr) return 0;
    // An empty search text matches everywhere; replacing "all" of it would never end.
    if (*pszFind == '\0') bAll = 0;
    const int nFindLen = SafeStrlen(pszFind);
    const int nReplaceLen = SafeStrlen(pszReplace);
    // Texts longer than any string: the search text cannot occur, and a
    // replacement could not be held.
    if (nFindLen < 0 || nReplaceLen < 0) return 0;
    // Walk a shared copy, so the characters stay put while the output grows;
    // text already placed in the output is never searched again.
    const CTXString src(*this);
    const char* p = src;
    const char* const pEnd = p + src.GetLength();
    // No occurrence: the string is untouched and 0 is returned.
    const char* pHit = TXFindString(p, pszFind);
    if (pHit == nullptr) return 0;
    // A result too long to hold is refused: the string stays as it was.
    CTXString out;
    do {
        // Each pass appends the text before the hit and then the replacement.
        if (!out.ConcatInPlace(static_cast<int>(pHit - p), p) || !out.ConcatInPlace(nReplaceLen, pszReplace))
            return 0;
        // Searching resumes after the match, so the replacement is never rescanned: "a" to "aa"
        // over "aa" gives "aaaa". With bAll 0 only the first hit is replaced.
        p = pHit + nFindLen;
    } while (bAll && (pHit = TXFindString(p, pszFind)) != nullptr);
    if (!out.ConcatInPlace(static_cast<int>(pEnd - p), p)) return 0;
    *this = out;
    // 1 means at least one replacement was made.
    return 1;
}

void CTXString::Center(short width) {
    // Only the left side is padded: width 10 with "abc" gives half 5, halfLength 1, so four spaces
    // in front.
    const int half = width / 2;
    TrimLeft();
    TrimRight();
    const int halfLength = GetLength() / 2;
    if (halfLength < half) *this = CTXString(' ', half - halfLength) + *this;
}

void CTXString::AppendEndOfLine() {
    *this += "\n";
}

void CTXString::AppendULONG(std::uint32_t value) {
    char sz[16];
    // Sixteen bytes hold the ten digits of the largest 32-bit value and the terminator.
    std::snprintf(sz, sizeof sz, "%lu", static_cast<unsigned long>(value));
    *this += sz;
}

void CTXString::Format(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    va_list measure;
    va_copy(measure, args);
    // Measured on a copy, because formatting consumes the va_list needed for the real pass.
    const int nNeeded = std::vsnprintf(nullptr, 0, SafeSet(pszFormat), measure);
    va_end(measure);
    if (nNeeded < 0) {  // no output the C library can give (longer than INT_MAX, say)
        va_end(args);
        return;
    }
    // Formatted into a fresh string, so arguments may point into this one.
    CTXString out;
    if (nNeeded > 0) {
        // At least 512 bytes are reserved; vsnprintf is still limited to nNeeded characters plus
        // terminator.
        char* p = out.GetBuffer(std::max(512, nNeeded));
        std::vsnprintf(p, static_cast<std::size_t>(nNeeded) + 1, pszFormat, args);
        // -1 sets the length from the written text.
        out.ReleaseBuffer(-1);
    }
    va_end(args);
    *this = out;
}

// ---------------------------------------------------------------------------
// Buffer access

char* CTXString::GetBuffer(int nMinBufLength) {
    EnsureInit();
    ClearFieldMemo();
    CStringData* pData = GetData();
    // The block is replaced when it is shared or too small, keeping its contents and at least its
    // current length.
    if (pData->nRefs > 1 || nMinBufLength > pData->nAllocLength)
        MoveToBlock(std::max(nMinBufLength, pData->nDataLength));
    return m_pchData;
}

void CTXString::ReleaseBuffer(int nNewLength) {
    CopyBeforeWrite();
    // -1 measures up to the first NUL; any length is then clamped to between 0 and the block's
    // capacity.
    if (nNewLength == -1) nNewLength = SafeStrlen(m_pchData);
    SetLength(std::min(std::max(nNewLength, 0), GetAllocLength()));
}

char* CTXString::GetBufferSetLength(int nNewLength) {
    // Characters between the old and the new length are not set by this code.
    GetBuffer(nNewLength);
    SetLength(nNewLength);
    return m_pchData;
}

void CTXString::FreeExtra() {
    EnsureInit();
    ClearFieldMemo();
    // Reallocates to the exact length; an empty string returns to the empty block.
    if (GetLength() != GetAllocLength()) MoveToBlock(GetLength());
}

int CTXString::SetMinBufSize(int nMinBufLength) {
    EnsureInit();
    ClearFieldMemo();
    // Returns the capacity, which may exceed the request.
    if (GetAllocLength() >= nMinBufLength) return GetAllocLength();
    MoveToBlock(nMinBufLength);
    return nMinBufLength;
}

// ---------------------------------------------------------------------------
// Free functions

bool operator==(const CTXString& a, const CTXString& b) {
    // strcmp stops at the first NUL, so characters after an embedded NUL are not compared.
    return std::strcmp(a, b) == 0;
}
bool operator==(const CTXString& a, const char* b) {
    return std::strcmp(a, SafeSet(b)) == 0;
}
bool operator==(const char* a, const CTXString& b) {
    return b == a;
}
bool operator!=(const CTXString& a, const CTXString& b) {
    return !(a == b);
}
bool operator!=(const CTXString& a, const char* b) {
    return !(a == b);
}
bool operator!=(const char* a, const CTXString& b) {
    return !(b == a);
}

void ConstructElements(CTXString* p, int n) {
    // The empty block is not counted, so each element only takes the members
    // of an empty string.
    for (int i = 0; i < n; ++i) new (p + i) CTXString();
}

void DestructElements(CTXString* p, int n) {
    // Releases each element's block; the element storage itself stays with the caller.
    for (int i = 0; i < n; ++i) p[i].Empty();
}

std::uint32_t HashKey(const char* key) {
    std::uint32_t h = 0;
    // A null key hashes like the empty string, to 0.
    if (key == nullptr) return h;
    for (const char* p = key; *p != '\0'; ++p)
        h = 33u * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
    return h;
}
