// TarFileHeader: the archive's file list.
#include "archive/tarheader.h"

#include <cstring>
#include <new>

#include "serial/netbyte.h"

namespace {
// Write emits these four bytes whatever SetMagicString stored; only Read compares against
// m_strMagic.
const char kArchiveMagic[] = ".kzt";
constexpr std::uint32_t kMagicLength = 4;
// The encoded list: the count, then per entry a length byte, the name and
// the size.
constexpr std::uint32_t kCountLength = 4;
// Per entry: one length byte and a 4-byte size around the name, so "a.txt" adds 10 bytes to the
// encoded list.
constexpr std::uint32_t kEntryOverhead = 1 + 4;
}  // namespace

// The encoded length starts at 4, the count that precedes even an empty list.
TarFileHeader::TarFileHeader() : m_ulFileCount(0), m_strMagic(kArchiveMagic), m_ulEncodedLength(kCountLength) {}

TarFileHeader::~TarFileHeader() { RemoveAllEntries(); }

void TarFileHeader::RemoveAllEntries() {
    while (!m_fileList.IsEmpty()) delete static_cast<TarFileEntry*>(m_fileList.RemoveHead());
    m_ulFileCount = 0;
    m_ulEncodedLength = kCountLength;
}

std::int32_t TarFileHeader::AppendEntry(const char* name, std::uint32_t length, std::uint32_t size) {
    TarFileEntry* entry = new (std::nothrow) TarFileEntry(name, size);
    // Count and length change only after both the entry and its list node exist, so a failure
    // leaves the list as it was.
    if (entry == nullptr || m_fileList.AddTail(entry) == nullptr) {
        delete entry;
        return E_OUTOFMEMORY;
    }
    ++m_ulFileCount;
    // The caller's length must be the name's byte length for m_ulEncodedLength to stay exact.
    m_ulEncodedLength += kEntryOverhead + length;
    return S_OK;
}

std::int32_t TarFileHeader::WriteObjToBits(IKVObjOutStream* out) {
    if (out == nullptr) return E_POINTER;
    if (out->WriteUINT32(m_ulFileCount) != 4) return E_FAIL;
    TXPOSITION pos = m_fileList.GetHeadPosition();
    while (pos != nullptr) {
        const TarFileEntry* entry = static_cast<const TarFileEntry*>(m_fileList.GetNext(pos));
        if (out->WriteString(entry->m_strName) == 0 || out->WriteUINT32(entry->m_ulSize) != 4) return E_FAIL;
    }
    return S_OK;
}

std::int32_t TarFileHeader::ReadObjFromBits(IKVObjInStream* in) {
    if (in == nullptr) return E_POINTER;
    // Emptied first so a list read is never merged with earlier entries.
    RemoveAllEntries();
    std::uint32_t count = 0;
    // A count beyond 16 bits cannot be walked with the list's 16-bit index.
    if (in->ReadUINT32(count) != 4 || count > kMaxEntries) return E_FAIL;

    std::int32_t hr = S_OK;
    // The loop also stops when AppendEntry fails, and hr carries E_OUTOFMEMORY out.
    for (std::uint32_t i = 0; i < count && hr == S_OK; ++i) {
        CTXString name;
        std::uint32_t size = 0;
        // The decoder refuses a read past the end, so a count or length that
        // runs beyond the data stops here.
        if (in->ReadString(name) == 0 || in->ReadUINT32(size) != 4) {
            hr = E_FAIL;
            break;
        }
        hr = AppendEntry(name, static_cast<std::uint32_t>(name.GetLength()), size);
    }
    // Unless the decoder reports the end of data after the last entry, the whole list is refused.
    if (hr == S_OK && !in->IsEndOfData()) hr = E_FAIL;
    if (hr != S_OK) RemoveAllEntries();
    return hr;
}

std::int32_t TarFileHeader::AddFile(const char* name, std::uint32_t size) {
    if (name == nullptr) return E_POINTER;
    std::size_t length = std::strlen(name);
    // Name length is checked before capacity, so an overlong name answers E_INVALIDARG even on a
    // full list.
    if (length > kMaxNameLength) return E_INVALIDARG;
    // Readers walk the list with a 16-bit index, and the header length that
    // precedes the list in an archive has a zero top byte.
    if (m_ulFileCount >= kMaxEntries || kMaxListLength - m_ulEncodedLength < kEntryOverhead + length)
        return KV_E_BADSTATE;
    return AppendEntry(name, static_cast<std::uint32_t>(length), size);
}

void TarFileHeader::FileInformation(unsigned short& count, std::uint32_t& totalBytes) const {
    // kMaxEntries keeps the count within 16 bits, so the cut loses nothing.
    count = static_cast<unsigned short>(m_ulFileCount);
    // The sum is unsigned 32-bit, so sizes adding past 2^32 wrap, e.g. two sizes of 2^31 give 0.
    std::uint32_t total = 0;
    TXPOSITION pos = m_fileList.GetHeadPosition();
    while (pos != nullptr) total += static_cast<const TarFileEntry*>(m_fileList.GetNext(pos))->m_ulSize;
    totalBytes = total;
}

std::int32_t TarFileHeader::Write(std::FILE* fp) {
    if (fp == nullptr) return -1;
    CKVInfoEncoder body;
    // Encoding into memory first gives the body length B that must precede it.
    if (body.EncodeObj(this) == 0) return -1;
    std::uint32_t length = body.GetLength();

    CKVInfoEncoder head;
    head.WriteBuffer(kArchiveMagic, kMagicLength);
    head.WriteUINT32(length);
    // The head must be exactly 8 bytes; a shorter one means the encoder refused a write.
    if (head.GetLength() != kMagicLength + 4) return -1;

    if (std::fwrite(head.GetBuffer(), 1, head.GetLength(), fp) != head.GetLength()) return -1;
    if (std::fwrite(body.GetBuffer(), 1, length, fp) != length) return -1;
    // B counts the body only, while Read answers the 8 head bytes as well.
    return static_cast<std::int32_t>(length);
}

std::int32_t TarFileHeader::Read(std::FILE* fp) {
    if (fp == nullptr) return -1;
    // The expected magic comes from m_strMagic, so after SetMagicString Read can refuse what Write
    // produced.
    std::uint32_t magicLength = static_cast<std::uint32_t>(m_strMagic.GetLength());
    char* magic = new (std::nothrow) char[magicLength + 1];
    if (magic == nullptr) return -1;
    bool sameMagic = std::fread(magic, 1, magicLength, fp) == magicLength &&
                     std::memcmp(magic, static_cast<const char*>(m_strMagic), magicLength) == 0;
    delete[] magic;
    if (!sameMagic) return -1;

    unsigned char lengthBytes[4];
    if (std::fread(lengthBytes, 1, 4, fp) != 4) return -1;
    std::uint32_t length = KVLoadBE32(lengthBytes);
    // Checked before allocating, so a bad length cannot request a huge buffer.
    if (length > kMaxBodyLength) return -1;

    unsigned char* body = new (std::nothrow) unsigned char[length + 1];
    if (body == nullptr) return -1;
    std::int32_t result = -1;
    if (std::fread(body, 1, length, fp) == length) {
        CKVInfoDecoder decoder;
        // DecodeObj answers non-zero on success; e.g. magic ".kzt" and B 20 give 28 bytes
        // consumed.
        if (decoder.DecodeObj(body, length, this) != 0)
            result = static_cast<std::int32_t>(magicLength + 4 + length);
    }
    delete[] body;
    return result;
}

void TarFileHeader::DumpHeaderText() const {
    // Unsigned conversions: a size of 2^31 or more is shown as it is.
    std::printf("# files    : %u\n", static_cast<unsigned>(m_ulFileCount));
    TXPOSITION pos = m_fileList.GetHeadPosition();
    while (pos != nullptr) {
        const TarFileEntry* entry = static_cast<const TarFileEntry*>(m_fileList.GetNext(pos));
        std::printf("           : %s(%u bytes)\n", static_cast<const char*>(entry->m_strName),
                    static_cast<unsigned>(entry->m_ulSize));
    }
}

void TarFileHeader::SetMagicString(const char* magic) {
    if (magic != nullptr) m_strMagic = magic;
}

const TarFileEntry* TarFileHeader::GetEntry(std::uint32_t index) const {
    // A linear walk from the head; an index at or past the count, e.g. 3 with three entries, runs
    // off the list and answers null.
    TXPOSITION pos = m_fileList.GetHeadPosition();
    for (std::uint32_t i = 0; pos != nullptr; ++i) {
        const void* data = m_fileList.GetNext(pos);
        if (i == index) return static_cast<const TarFileEntry*>(data);
    }
    return nullptr;
}
