// TarFileHeader: the file list of a ".kzt" archive -- the names and sizes of
// the archived files, in archive order -- as a streamable component object.
//
// Encoded form (written and read through the object streams, so big-endian
// on every host):
//
//   count N            4 bytes
//   N times:  name     a String: 1 length byte (0..255), then the bytes
//             size     4 bytes
//
// On a stdio stream (Write/Read) the list is preceded by the archive's
// preamble head: the magic ".kzt" and the body length B (4 bytes).
//
// Invariants:
//  - m_ulFileCount equals the number of entries in m_fileList.
//  - Every list built with AddFile can be encoded and read back: AddFile
//    refuses a name over kMaxNameLength bytes, an entry beyond kMaxEntries,
//    and an entry that would make the encoded list longer than
//    kMaxListLength bytes (an archive's header length has a zero top byte).
//  - m_ulEncodedLength is the length of the encoded list.
//  - A list read from data holds at most kMaxEntries entries; data announcing
//    more, data that ends inside an entry, or data with four or more bytes
//    left after the last entry is refused and leaves the header empty.
//  - The header owns its entries and deletes them with itself.
#ifndef KV_ARCHIVE_TARHEADER_H
#define KV_ARCHIVE_TARHEADER_H

#include <cstdint>
#include <cstdio>

#include "com/guids.h"
#include "core/txslist.h"
#include "core/txstring.h"
#include "serial/kvinfcod.h"

class TarFileEntry {
public:
    TarFileEntry(const char* name, std::uint32_t size) : m_strName(name), m_ulSize(size) {}

    CTXString m_strName;     // the file's name without any directory part
    std::uint32_t m_ulSize;  // the file's size in bytes
};

class TarFileHeader : public KVComponent<TarFileHeader, IKVStreamableObj> {
public:
    static constexpr std::uint32_t kMaxNameLength = 255;  // one length byte
    static constexpr std::uint32_t kMaxEntries = 65535;   // a 16-bit count
    static constexpr std::uint32_t kMaxBodyLength = 16384;  // what Read accepts
    static constexpr std::uint32_t kMaxListLength = 0xFFFFFF;  // an archive's header length

    // Count 0, no entries, magic ".kzt".
    TarFileHeader();
    ~TarFileHeader() override;

    // count, then each entry's name and size.  S_OK, or E_FAIL when the
    // stream refused a write.
    std::int32_t WriteObjToBits(IKVObjOutStream* out) override;
    // Replaces the entries with the list read from `in`.  S_OK; E_FAIL for a
    // list that is refused (see the invariants), E_OUTOFMEMORY when an entry
    // cannot be made; the header is then empty.
    std::int32_t ReadObjFromBits(IKVObjInStream* in) override;

    // Appends an entry with a copy of `name`.  S_OK; E_INVALIDARG for a name
    // longer than kMaxNameLength bytes, E_POINTER for a null one,
    // KV_E_BADSTATE when the list is full (kMaxEntries entries, or the entry
    // would take the encoded list past kMaxListLength), E_OUTOFMEMORY; the
    // list is unchanged on failure.
    std::int32_t AddFile(const char* name, std::uint32_t size);
    // The count cut to 16 bits, and the sum of the sizes modulo 2^32.
    void FileInformation(unsigned short& count, std::uint32_t& totalBytes) const;

    // Writes ".kzt" (always, whatever SetMagicString set), the body length B
    // and the encoded list.  Answers B, or -1 when the stream took fewer bytes
    // or the list could not be encoded.
    std::int32_t Write(std::FILE* fp);
    // Reads a list written by Write from the stream's position: the magic set
    // by SetMagicString, B (at most kMaxBodyLength), the body.  Answers the
    // bytes consumed, or -1 (wrong magic, short read, body too long or not a
    // list); the stream then stands wherever the failing step left it.
    std::int32_t Read(std::FILE* fp);

    // "# files    : N" and one line per entry, on standard output.
    void DumpHeaderText() const;
    // The magic Read expects; null is ignored.
    void SetMagicString(const char* magic);

    std::uint32_t GetFileCount() const { return m_ulFileCount; }
    // Bytes WriteObjToBits produces for the list.
    std::uint32_t GetEncodedLength() const { return m_ulEncodedLength; }
    // The entry at `index` (archive order), or null.
    const TarFileEntry* GetEntry(std::uint32_t index) const;
    // Walks the entries in archive order: start with GetHeadPosition, then
    // GetNext until the position is null.
    TXPOSITION GetHeadPosition() const { return m_fileList.GetHeadPosition(); }
    const TarFileEntry* GetNext(TXPOSITION& pos) const {
        return static_cast<const TarFileEntry*>(m_fileList.GetNext(pos));
    }

private:
    void RemoveAllEntries();

    // Appends an entry (its name already checked); S_OK or E_OUTOFMEMORY.
    std::int32_t AppendEntry(const char* name, std::uint32_t length, std::uint32_t size);

    std::uint32_t m_ulFileCount;
    CTXSimpleList m_fileList;  // TarFileEntry*, owned
    CTXString m_strMagic;
    std::uint32_t m_ulEncodedLength;
};

#endif  // KV_ARCHIVE_TARHEADER_H
