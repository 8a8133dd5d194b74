// Object stream encoder and decoder, and the encoder's growable buffer.
#include "serial/kvinfcod.h"

#include <cstring>
#include <new>

#include "serial/netbyte.h"

namespace {

// The largest size the 32-bit m_ulSize can hold. Regrow refuses anything above it, and SafeMemCopy
// refuses a last byte at or above it, so the offset after any write still fits in 32 bits.
constexpr std::uint64_t kMaxSize = 0xFFFFFFFFu;

// What WriteObj / ReadObj answer: the bytes the object moved the offset by,
// or 0 when it failed, a primitive was refused, or it moved nothing.
std::uint32_t BytesDone(std::int32_t hr, bool failed, std::uint32_t start, std::uint32_t now) {
    // Checking now > start makes an object that wrote or read nothing answer 0, like a failure.
    // Example: start 10, now 17, hr 0 and no failure give 7.
    return hr == 0 && !failed && now > start ? now - start : 0;
}

// A null text counts as length 0, so it is written as the empty text and its piece is skipped by
// SafeMemCopy rather than zero-filled.
std::size_t SafeLength(const char* text) {
    return text != nullptr ? std::strlen(text) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// CKVSimpleBuffer

CKVSimpleBuffer::CKVSimpleBuffer(std::uint32_t initialSize, std::uint32_t growSize)
    : m_ulGrowSize(growSize) {
    // A zero initialSize takes the Free branch and leaves the buffer unallocated; the member
    // initializers have already made m_pData null.
    Resize(initialSize);
}

CKVSimpleBuffer::~CKVSimpleBuffer() {
    Free();
}

std::uint64_t CKVSimpleBuffer::RoundUpToGrowSize(std::uint64_t n) const {
    // Example with grow 1024: n 0 gives 1024, n 1023 gives 1024, n 1024 gives 2048. The result is
    // always above n, so offset n is valid afterwards.
    const std::uint64_t grow = m_ulGrowSize != 0 ? m_ulGrowSize : kDefaultGrowSize;
    return (n / grow + 1) * grow;
}

int CKVSimpleBuffer::Regrow(std::uint64_t size, unsigned char*& old) {
    // Sizes above kMaxSize are refused here, which is what makes the narrowing cast to m_ulSize
    // below exact.
    if (size == 0 || size > kMaxSize) return 0;
    auto* p = new (std::nothrow) unsigned char[size];
    if (p == nullptr) return 0;
    // Only the smaller of the old and new sizes is copied, so a shrink truncates. Bytes gained by
    // growth stay uncleared.
    if (m_pData != nullptr) std::memcpy(p, m_pData, m_ulSize < size ? m_ulSize : size);
    // The old array is handed back instead of freed, so a caller that still reads from it
    // (SafeMemCopy) frees it afterwards.
    old = m_pData;
    m_pData = p;
    m_ulSize = static_cast<std::uint32_t>(size);
    return 1;
}

int CKVSimpleBuffer::Reallocate(std::uint64_t size) {
    unsigned char* old = nullptr;
    if (!Regrow(size, old)) return 0;
    delete[] old;
    return 1;
}

int CKVSimpleBuffer::Resize(std::uint32_t n) {
    if (n == 0) {
        Free();
        return 1;
    }
    // The size is rounded even when it is below the current size: a Resize can shrink the buffer,
    // and it keeps only what fits.
    return Reallocate(RoundUpToGrowSize(n));
}

int CKVSimpleBuffer::EnsureValidOffset(std::uint32_t offset) {
    if (IsValidOffset(offset)) return 1;
    // Example: size 1024, offset 1024 is outside, so the buffer grows to 2048.
    return Reallocate(RoundUpToGrowSize(offset));
}

int CKVSimpleBuffer::SafeMemCopy(std::uint32_t offset, const void* source, std::uint32_t n) {
    return SafeMemCopy(offset, {{source, n}});
}

int CKVSimpleBuffer::SafeMemCopy(std::uint32_t offset, std::initializer_list<Piece> pieces) {
    // The lengths are summed in 64 bits, so up to four 32-bit pieces cannot wrap the total.
    std::uint64_t total = 0;
    for (const Piece& piece : pieces) total += piece.length;
    // An empty copy answers 0 without touching the buffer.
    if (total == 0) return 0;
    // Example: offset 1020, total 8 gives last 1027; with size 1024 the buffer regrows to
    // RoundUpToGrowSize(1027) = 2048.
    const std::uint64_t last = offset + total - 1;
    if (last >= kMaxSize) return 0;

    // When the buffer grows, the old array stays alive until the pieces are
    // copied, so a piece taken from this buffer is still readable.
    unsigned char* old = nullptr;
    if (!IsValidOffset(static_cast<std::uint32_t>(last)) && !Regrow(RoundUpToGrowSize(last), old))
        return 0;
    unsigned char* dest = m_pData + offset;
    for (const Piece& piece : pieces) {
        if (piece.length == 0) continue;
        // memmove, because a piece may overlap the destination inside this same buffer. A null
        // piece stands for zero bytes.
        if (piece.data != nullptr)
            std::memmove(dest, piece.data, piece.length);
        else
            std::memset(dest, 0, piece.length);
        dest += piece.length;
    }
    // This is freed only after every piece is copied, because a piece may point into the old
    // array.
    delete[] old;
    return 1;
}

void CKVSimpleBuffer::Free() {
    delete[] m_pData;
    // Resetting both fields keeps the rule that m_pData is null exactly when m_ulSize is 0. The
    // grow size is kept.
    m_pData = nullptr;
    m_ulSize = 0;
}

// ---------------------------------------------------------------------------
// CKVInfoEncoder

CKVInfoEncoder::~CKVInfoEncoder() {
    FreeText();
}

void CKVInfoEncoder::FreeText() {
    // Only an owned text is deleted; the fields are cleared either way, so GetBuffer falls back to
    // the byte buffer.
    if (m_bTextOwned) delete[] m_pText;
    m_pText = nullptr;
    m_bTextOwned = 0;
    m_ulTextLength = 0;
}

std::int32_t CKVInfoEncoder::Initialize() {
    // Dropping the text form first makes GetBuffer and GetLength report the new encoding again.
    FreeText();
    m_buffer.Free();
    m_ulOffset = 0;
    m_bFailed = false;
    return S_OK;
}

std::uint32_t CKVInfoEncoder::Refuse() {
    m_bFailed = true;
    return 0;
}

std::uint32_t CKVInfoEncoder::Append(std::initializer_list<CKVSimpleBuffer::Piece> pieces) {
    std::uint64_t total = 0;
    for (const auto& piece : pieces) total += piece.length;
    if (total == 0) return 0;
    // The failure flag is checked before the buffer is touched, so no byte is written after a
    // refusal. A full refusal also leaves the offset where it was.
    if (m_bFailed || !m_buffer.SafeMemCopy(m_ulOffset, pieces)) return Refuse();
    m_ulOffset += static_cast<std::uint32_t>(total);  // SafeMemCopy kept it within 32 bits
    return static_cast<std::uint32_t>(total);
}

std::uint32_t CKVInfoEncoder::WriteObj(IKVStreamableObj* object) {
    if (object == nullptr) return 0;
    // The start is taken per call, so nested WriteObj calls made by the object each report only
    // their own bytes.
    const std::uint32_t start = m_ulOffset;
    const std::int32_t hr = object->WriteObjToBits(this);
    return BytesDone(hr, m_bFailed, start, m_ulOffset);
}

std::uint32_t CKVInfoEncoder::WriteObj(IKVStreamableObj& object) {
    return WriteObj(&object);
}

std::uint32_t CKVInfoEncoder::WriteUCHAR(unsigned char value) {
    return Append({{&value, 1}});
}

std::uint32_t CKVInfoEncoder::WriteUINT16(std::uint16_t value) {
    unsigned char b[2];
    KVStoreBE16(b, value);
    return Append({{b, 2}});
}

std::uint32_t CKVInfoEncoder::WriteUINT32(std::uint32_t value) {
    unsigned char b[4];
    KVStoreBE32(b, value);
    return Append({{b, 4}});
}

std::uint32_t CKVInfoEncoder::WriteCounted(std::uint32_t width, const char* a, const char* b,
                                           const char* c) {
    const std::size_t la = SafeLength(a), lb = SafeLength(b), lc = SafeLength(c);
    const std::size_t limit = width == 1 ? 0xFFu : 0xFFFFu;
    // Each length is checked on its own before the sum. Example with width 1: texts of 200 and 100
    // bytes total 300 > 255 and are refused.
    if (la > limit || lb > limit || lc > limit || la + lb + lc > limit) return Refuse();
    const std::size_t total = la + lb + lc;
    unsigned char field[2];
    if (width == 1)
        field[0] = static_cast<unsigned char>(total);
    else
        KVStoreBE16(field, static_cast<std::uint16_t>(total));
    // The length field and the texts go in one Append, so a refusal leaves neither behind.
    return Append({{field, width},
                   {a, static_cast<std::uint32_t>(la)},
                   {b, static_cast<std::uint32_t>(lb)},
                   {c, static_cast<std::uint32_t>(lc)}});
}

std::uint32_t CKVInfoEncoder::WriteString(const char* text) {
    return WriteCounted(1, text, nullptr, nullptr);
}

std::uint32_t CKVInfoEncoder::WriteStringCat(const char* a, const char* b, const char* c) {
    return WriteCounted(1, a, b, c);
}

std::uint32_t CKVInfoEncoder::WriteLargeString(const char* text) {
    return WriteCounted(2, text, nullptr, nullptr);
}

std::uint32_t CKVInfoEncoder::WriteBuffer(const char* data, std::uint32_t length) {
    // A null data writes zeros through the Piece rule. A length of 0 answers 0 and is not recorded
    // as a failure.
    return Append({{data, length}});
}

std::uint32_t CKVInfoEncoder::WriteAt(std::uint32_t position, const unsigned char* bytes,
                                      std::uint32_t width) {
    // The bound is the allocated size, not the write offset, and the sum is taken in 64 bits so it
    // cannot wrap. Example: size 1024, position 1022, width 4 gives 1026 > 1024, which is refused.
    if (std::uint64_t{position} + width > m_buffer.GetSize()) return 0;
    std::memcpy(m_buffer.GetData() + position, bytes, width);
    return width;
}

std::uint32_t CKVInfoEncoder::WriteUINT16At(std::uint32_t position, std::uint16_t value) {
    unsigned char b[2];
    KVStoreBE16(b, value);
    return WriteAt(position, b, 2);
}

std::uint32_t CKVInfoEncoder::WriteUINT32At(std::uint32_t position, std::uint32_t value) {
    unsigned char b[4];
    KVStoreBE32(b, value);
    return WriteAt(position, b, 4);
}

const unsigned char* CKVInfoEncoder::GetBuffer() {
    // While a text form exists it takes precedence over the raw bytes here and in GetLength.
    if (m_pText != nullptr) return reinterpret_cast<const unsigned char*>(m_pText);
    return m_buffer.GetData();
}

std::uint32_t CKVInfoEncoder::GetLength() {
    return m_pText != nullptr ? m_ulTextLength : m_ulOffset;
}

std::uint32_t CKVInfoEncoder::EncodeObj(IKVStreamableObj* object) {
    Initialize();
    return WriteObj(object);
}

std::uint32_t CKVInfoEncoder::EncodeObj(IKVStreamableObj& object) {
    return EncodeObj(&object);
}

// ---------------------------------------------------------------------------
// CKVInfoDecoder

std::int32_t CKVInfoDecoder::Initialize() {
    return Initialize(nullptr, 0);
}

std::int32_t CKVInfoDecoder::Initialize(const unsigned char* data, std::uint32_t length) {
    m_pData = data;
    // Null data forces length 0, so Peek can never hand out an offset into a null pointer.
    m_ulLength = data != nullptr ? length : 0;
    m_ulOffset = 0;
    m_bFailed = false;
    return S_OK;
}

const unsigned char* CKVInfoDecoder::Peek(std::uint32_t n) const {
    // m_ulLength - m_ulOffset cannot underflow, since the offset never passes the length. It also
    // avoids computing offset + n, which could wrap. Example: length 10, offset 8, n 4 gives 4 >
    // 2, which answers null.
    if (m_bFailed || n > m_ulLength - m_ulOffset) return nullptr;
    return m_pData + m_ulOffset;
}

const unsigned char* CKVInfoDecoder::Take(std::uint32_t n) {
    const unsigned char* p = Peek(n);
    if (p == nullptr) {
        // A short read is remembered, so every later read is refused too.
        Refuse();
        return nullptr;
    }
    m_ulOffset += n;
    return p;
}

std::uint32_t CKVInfoDecoder::Refuse() {
    m_bFailed = true;
    return 0;
}

std::uint32_t CKVInfoDecoder::ReadObj(IKVStreamableObj* object) {
    if (object == nullptr) return 0;
    const std::uint32_t start = m_ulOffset;
    const std::int32_t hr = object->ReadObjFromBits(this);
    return BytesDone(hr, m_bFailed, start, m_ulOffset);
}

std::uint32_t CKVInfoDecoder::ReadObj(IKVStreamableObj& object) {
    return ReadObj(&object);
}

std::uint32_t CKVInfoDecoder::ReadUCHAR(unsigned char& value) {
    const unsigned char* p = Take(1);
    // On a refusal the out value is zeroed rather than left stale.
    value = p != nullptr ? p[0] : 0;
    return p != nullptr ? 1 : 0;
}

std::uint32_t CKVInfoDecoder::ReadUINT16(std::uint16_t& value) {
    const unsigned char* p = Take(2);
    value = p != nullptr ? KVLoadBE16(p) : 0;
    return p != nullptr ? 2 : 0;
}

std::uint32_t CKVInfoDecoder::ReadUINT32(std::uint32_t& value) {
    const unsigned char* p = Take(4);
    value = p != nullptr ? KVLoadBE32(p) : 0;
    return p != nullptr ? 4 : 0;
}

std::uint32_t CKVInfoDecoder::ReadCounted(std::uint32_t width, CTXString* text, char** ctext) {
    const unsigned char* field = Peek(width);
    // When the field cannot be read, n is 0 and the Peek below fails the same way, so one path
    // handles both cases.
    const std::uint32_t n = field == nullptr ? 0 : width == 1 ? field[0] : KVLoadBE16(field);
    // Peek covers the length field and the text together. Example: bytes 03 'a' 'b' 'c' with width
    // 1 give n 3 and Peek(4), and the read answers 4.
    const unsigned char* p = Peek(width + n);
    char* copy = nullptr;
    if (p != nullptr && ctext != nullptr) {
        copy = new (std::nothrow) char[n + 1];
        // An allocation failure is treated like data that is too short: the read is refused and
        // the offset stays.
        if (copy == nullptr) p = nullptr;
    }
    if (p == nullptr) {
        if (text != nullptr) text->Empty();
        if (ctext != nullptr) *ctext = nullptr;
        return Refuse();
    }
    const char* bytes = reinterpret_cast<const char*>(p + width);
    if (ctext != nullptr) {
        std::memcpy(copy, bytes, n);
        copy[n] = '\0';
        *ctext = copy;
    }
    if (text != nullptr) {
        // The empty case is handled apart from GetBuffer so that a zero length needs no buffer.
        if (n == 0) {
            text->Empty();
        } else {
            // memmove: the data may be this very string's characters.
            char* dest = text->GetBuffer(static_cast<int>(n));
            std::memmove(dest, bytes, n);
            dest[n] = '\0';
            // -1 lets the string take its length from the terminating NUL, so a NUL among the
            // bytes shortens it.
            text->ReleaseBuffer(-1);
        }
    }
    // The offset moves only here, after every step succeeded.
    m_ulOffset += width + n;
    return width + n;
}

std::uint32_t CKVInfoDecoder::ReadString(CTXString& text) {
    return ReadCounted(1, &text, nullptr);
}

std::uint32_t CKVInfoDecoder::ReadAndAllocCString(char*& text) {
    return ReadCounted(1, nullptr, &text);
}

std::uint32_t CKVInfoDecoder::ReadLargeString(CTXString& text) {
    return ReadCounted(2, &text, nullptr);
}

std::uint32_t CKVInfoDecoder::ReadAndAllocLargeCString(char*& text) {
    return ReadCounted(2, nullptr, &text);
}

std::uint32_t CKVInfoDecoder::ReadBuffer(char* data, std::uint32_t length) {
    // A zero-length read takes nothing and is not recorded as a failure.
    if (length == 0) return 0;
    if (data == nullptr) return Refuse();
    const unsigned char* p = Take(length);
    if (p == nullptr) return 0;
    std::memmove(data, p, length);
    return length;
}

int CKVInfoDecoder::IsEndOfData() {
    // This guard keeps m_ulLength - 4 from underflowing. Example with length 10: offset 7 (3 left)
    // is the end, offset 6 (4 left) is not.
    if (m_ulLength <= 3) return 1;
    return m_ulOffset > m_ulLength - 4 ? 1 : 0;
}

std::int32_t CKVInfoDecoder::Seek(std::uint32_t position) {
    // An out-of-range position is ignored silently. Seeking also leaves a remembered failure in
    // place.
    if (position <= m_ulLength) m_ulOffset = position;
    return S_OK;
}

std::int32_t CKVInfoDecoder::SkipForward(std::uint32_t count) {
    const std::uint32_t left = m_ulLength - m_ulOffset;
    // The move is clamped to what remains. Example: length 10, offset 7, count 5 moves to 10.
    m_ulOffset += count < left ? count : left;
    return S_OK;
}

int CKVInfoDecoder::DecodeObj(const unsigned char* data, std::uint32_t length,
                              IKVStreamableObj* object) {
    if (length == 0 || data == nullptr || object == nullptr) return 0;
    Initialize(data, length);
    // Any non-zero byte count counts as success; a remembered failure or an empty read gives 0.
    return ReadObj(object) != 0 ? 1 : 0;
}

int CKVInfoDecoder::DecodeObj(const char* data, std::uint32_t length, IKVStreamableObj* object) {
    return DecodeObj(reinterpret_cast<const unsigned char*>(data), length, object);
}

int CKVInfoDecoder::DecodeObj(const unsigned char* data, std::uint32_t length,
                              IKVStreamableObj& object) {
    return DecodeObj(data, length, &object);
}

int CKVInfoDecoder::DecodeObj(const char* data, std::uint32_t length, IKVStreamableObj& object) {
    return DecodeObj(reinterpret_cast<const unsigned char*>(data), length, &object);
}
