// Object streams: objects that write themselves, field by field, into a
// big-endian byte encoding and read themselves back from it.
//
//   IKVStreamableObj  an object that can be streamed
//   IKVObjOutStream   where it writes; CKVInfoEncoder collects the bytes in a
//                     buffer that grows by whole 1024-byte steps
//   IKVObjInStream    where it reads; CKVInfoDecoder reads a byte array that
//                     the caller owns and keeps valid until the last read
//
// Byte layout.  This is a file format (the archive's file list is written
// with it): nothing is written between primitives (no tags, no alignment, no
// padding) and integers are big-endian on every host.
//
//   WriteUCHAR        1 byte
//   WriteUINT16/32    2 / 4 bytes, most significant first
//   WriteString       1 length byte n (0..255), then the n bytes; no NUL
//   WriteStringCat    the String form of its three texts joined
//   WriteLargeString  a 16-bit length n (0..65535), then the n bytes
//   WriteBuffer       the bytes as they are, no length
//   WriteObj          whatever the object writes, no framing
//
// A null text is written as the empty text.
//
// Failures.  Neither stream touches a byte outside its own memory, whatever
// the data or the arguments say:
//  - A write that cannot be made (the buffer cannot grow, a text longer than
//    its length field allows, an encoding beyond 32 bits) writes nothing and
//    answers 0.  The encoder remembers it until the next Initialize: every
//    later write also answers 0, WriteObj and EncodeObj answer 0, and
//    HasFailed() is true.  The encoding therefore never holds a length that
//    disagrees with the bytes after it.
//  - A read that would pass the end of the data takes nothing: the offset
//    stays, a number reads as 0, a string as empty, an allocated text as null
//    (ReadBuffer leaves its destination as it was), and the read answers 0.
//    The decoder remembers it until the next Initialize: every later read
//    also takes nothing, ReadObj and DecodeObj answer 0, and HasFailed() is
//    true.  Counts and lengths in the data can therefore never lead a reader
//    out of bounds; a format reader that loops over a count it read just
//    reads nothing more and is refused at the end.
//
// Text forms.  An encoding can travel as printable text: hexadecimal (two
// upper-case digits a byte), Perplex (the bytes padded with zeros to a
// multiple of 4, each group of four read as a big-endian 32-bit value and
// written as six base-41 digits, least significant first, from the alphabet
// zPerplexChars) and MIME base64 (RFC 2045 alphabet, "=" padding, no line
// breaks).  The encoder makes the hexadecimal and Perplex text of what it
// wrote; the decoder decodes an object from either.  Base64 exists as the
// class-wide conversions only.  Conversions that take explicit pointers use
// no object state; their callers size the output (noted at each).
//
// Both streams are component objects (CreateObject / CreateInstance, answering
// IID_IUnknown and their stream interface) and can also live as plain objects
// (local, member, or made with new and deleted by their owner); see
// KVDualComponent.  Nothing here throws of itself: its own memory comes from
// new (std::nothrow); ReadString and ReadLargeString fill the target through
// CTXString::GetBuffer.
#ifndef KV_SERIAL_KVINFCOD_H
#define KV_SERIAL_KVINFCOD_H

#include <cstdint>
#include <initializer_list>

#include "com/guids.h"
#include "core/txstring.h"

class IKVObjOutStream;
class IKVObjInStream;

// An object that streams itself.  Both operations answer a result code, 0 for
// success.
class IKVStreamableObj : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IKVStreamableObj; }

    virtual std::int32_t WriteObjToBits(IKVObjOutStream* out) = 0;  // slot 4
    virtual std::int32_t ReadObjFromBits(IKVObjInStream* in) = 0;   // slot 5

protected:
    ~IKVStreamableObj() = default;
};

// Write side.  Each write answers the number of bytes it wrote, 0 when it was
// refused.
class IKVObjOutStream : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IKVObjOutStream; }

    virtual std::int32_t Initialize() = 0;                                                 // slot 4
    virtual std::uint32_t WriteObj(IKVStreamableObj* object) = 0;                          // slot 5
    virtual std::uint32_t WriteObj(IKVStreamableObj& object) = 0;                          // slot 6
    virtual std::uint32_t WriteUCHAR(unsigned char value) = 0;                             // slot 7
    virtual std::uint32_t WriteUINT16(std::uint16_t value) = 0;                            // slot 8
    virtual std::uint32_t WriteUINT32(std::uint32_t value) = 0;                            // slot 9
    virtual std::uint32_t WriteString(const char* text) = 0;                               // slot 10
    virtual std::uint32_t WriteStringCat(const char* a, const char* b, const char* c) = 0;  // slot 11
    virtual std::uint32_t WriteLargeString(const char* text) = 0;                          // slot 12
    virtual std::uint32_t WriteBuffer(const char* data, std::uint32_t length) = 0;         // slot 13
    virtual std::uint32_t WriteUINT16At(std::uint32_t position, std::uint16_t value) = 0;  // slot 14
    virtual std::uint32_t WriteUINT32At(std::uint32_t position, std::uint32_t value) = 0;  // slot 15
    virtual const unsigned char* GetBuffer() = 0;                                          // slot 16
    virtual std::uint32_t GetLength() = 0;                                                 // slot 17
    virtual std::uint32_t GetOffset() = 0;                                                 // slot 18

protected:
    ~IKVObjOutStream() = default;
};

// Read side.  Each read answers the number of bytes it consumed, 0 when it
// was refused.
class IKVObjInStream : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IKVObjInStream; }

    virtual std::int32_t Initialize() = 0;                                           // slot 4
    virtual std::int32_t Initialize(const unsigned char* data, std::uint32_t length) = 0;  // slot 5
    virtual std::uint32_t ReadObj(IKVStreamableObj* object) = 0;                     // slot 6
    virtual std::uint32_t ReadObj(IKVStreamableObj& object) = 0;                     // slot 7
    virtual std::uint32_t ReadUCHAR(unsigned char& value) = 0;                       // slot 8
    virtual std::uint32_t ReadUINT16(std::uint16_t& value) = 0;                      // slot 9
    virtual std::uint32_t ReadUINT32(std::uint32_t& value) = 0;                      // slot 10
    virtual std::uint32_t ReadString(CTXString& text) = 0;                           // slot 11
    virtual std::uint32_t ReadAndAllocCString(char*& text) = 0;                      // slot 12
    virtual std::uint32_t ReadLargeString(CTXString& text) = 0;                      // slot 13
    virtual std::uint32_t ReadAndAllocLargeCString(char*& text) = 0;                 // slot 14
    virtual std::uint32_t ReadBuffer(char* data, std::uint32_t length) = 0;          // slot 15
    virtual int IsEndOfData() = 0;                                                   // slot 16
    virtual std::int32_t Seek(std::uint32_t position) = 0;                           // slot 17
    virtual std::int32_t SkipForward(std::uint32_t count) = 0;                       // slot 18
    virtual std::uint32_t GetOffset() = 0;                                           // slot 19
    virtual const unsigned char* GetBuffer() = 0;                                    // slot 20
    virtual std::uint32_t GetLength() = 0;                                           // slot 21

protected:
    ~IKVObjInStream() = default;
};

// A component that may also live as a plain object.  Made by CreateObject or
// CreateInstance it is reference counted as usual and the last Release
// destroys it.  Constructed directly (on the stack, as a member, or with new)
// it belongs to whoever constructed it: AddRef and Release still count, so a
// callee may hold and drop a reference, but never destroy it.
template <class X, class... Interfaces>
class KVDualComponent : public KVComponent<X, Interfaces...> {
public:
    // A class that overrides FinalConstruct calls this one first.
    std::int32_t FinalConstruct() override {
        m_bCounted = true;
        return S_OK;
    }

    std::uint32_t ActualRelease() override {
        if (m_bCounted) return CUnknownIMP::ActualRelease();
        if (this->m_lRefCount > 0) --this->m_lRefCount;
        return static_cast<std::uint32_t>(this->m_lRefCount);
    }

    // True when the last Release destroys the object.
    bool IsCounted() const { return m_bCounted; }

protected:
    KVDualComponent() = default;

private:
    bool m_bCounted = false;
};

// The encoder's growable byte array.
//
// Invariant: m_pData is null exactly when m_ulSize is 0.  Every growth
// allocates RoundUpToGrowSize of what is needed, which is strictly more, so
// an empty buffer's first growth takes one whole step; bytes gained by growth
// are not cleared.  Sizes stay within 32 bits: a growth that would need more
// fails and leaves the buffer as it was.
class CKVSimpleBuffer {
public:
    // A run of bytes to copy in; null data stands for `length` zero bytes.
    struct Piece {
        const void* data;
        std::uint32_t length;
    };

    static constexpr std::uint32_t kDefaultGrowSize = 1024;

    CKVSimpleBuffer() = default;
    // Grow size set first, then Resize(initialSize).
    CKVSimpleBuffer(std::uint32_t initialSize, std::uint32_t growSize);
    ~CKVSimpleBuffer();
    CKVSimpleBuffer(const CKVSimpleBuffer&) = delete;
    CKVSimpleBuffer& operator=(const CKVSimpleBuffer&) = delete;

    // (n / grow + 1) * grow: always strictly above n (1023 -> 1024,
    // 1024 -> 2048).  A grow size of 0 counts as 1024.  Computed in 64 bits.
    std::uint64_t RoundUpToGrowSize(std::uint64_t n) const;
    // 0 frees the buffer; otherwise RoundUpToGrowSize(n) bytes with the old
    // contents (as far as they fit).  1 done, 0 when memory could not be had
    // (the old array stays).
    int Resize(std::uint32_t n);
    int IsValidOffset(std::uint32_t offset) const { return offset < m_ulSize ? 1 : 0; }
    // Grows the buffer to RoundUpToGrowSize(offset) bytes unless offset is
    // already inside.  1 when offset is inside afterwards, else 0.
    int EnsureValidOffset(std::uint32_t offset);
    // Copies n bytes from source (zero bytes for a null source) to offset,
    // growing the buffer to cover them.  1 done; 0 for n = 0 or when the
    // buffer cannot grow (then nothing changes).
    int SafeMemCopy(std::uint32_t offset, const void* source, std::uint32_t n);
    // The same for several pieces, copied one after another as one operation.
    // A source may lie in this buffer's own memory, even when it grows.
    int SafeMemCopy(std::uint32_t offset, std::initializer_list<Piece> pieces);
    void Free();

    unsigned char* GetData() const { return m_pData; }
    std::uint32_t GetSize() const { return m_ulSize; }
    std::uint32_t GetGrowSize() const { return m_ulGrowSize; }

private:
    // Moves the contents into a new array of `size` bytes (1..2^32-1) and
    // hands back the old array, which the caller frees once it has read from
    // it.  0 when the size is out of range or memory could not be had.
    int Regrow(std::uint64_t size, unsigned char*& old);
    int Reallocate(std::uint64_t size);

    std::uint32_t m_ulSize = 0;
    unsigned char* m_pData = nullptr;
    std::uint32_t m_ulGrowSize = kDefaultGrowSize;
};

// The output stream.
//
// GetBuffer and GetLength give the encoded bytes and the write offset, or,
// while a text form exists (Hex, Perplex), that text and its length.  The
// buffer always covers every byte below the write offset; bytes skipped by
// WriteBuffer with a null source are zero.
class CKVInfoEncoder : public KVDualComponent<CKVInfoEncoder, IKVObjOutStream> {
public:
    CKVInfoEncoder() = default;
    ~CKVInfoEncoder() override;

    // Frees the text form and the buffer, offset 0, forgets a failure.  S_OK.
    std::int32_t Initialize() override;
    // Bytes the object wrote; 0 when it answered anything but 0, when a write
    // was refused since the last Initialize, when it wrote nothing, or for a
    // null object.  Bytes written before a failure stay in the buffer.
    std::uint32_t WriteObj(IKVStreamableObj* object) override;
    std::uint32_t WriteObj(IKVStreamableObj& object) override;
    std::uint32_t WriteUCHAR(unsigned char value) override;                       // 1
    std::uint32_t WriteUINT16(std::uint16_t value) override;                      // 2
    std::uint32_t WriteUINT32(std::uint32_t value) override;                      // 4
    // length + 1; a text over 255 bytes is refused (0).
    std::uint32_t WriteString(const char* text) override;
    // total length + 1; a total over 255 bytes is refused (0).
    std::uint32_t WriteStringCat(const char* a, const char* b, const char* c) override;
    // length + 2; a text over 65535 bytes is refused (0).
    std::uint32_t WriteLargeString(const char* text) override;
    // length (0 for length 0); a null data writes `length` zero bytes.
    std::uint32_t WriteBuffer(const char* data, std::uint32_t length) override;
    // Overwrite 2 / 4 bytes at position, big-endian, when they all lie inside
    // the allocated buffer; the offset never moves.  2 / 4, or 0 when nothing
    // was written.  A refused patch is not remembered as a failure.
    std::uint32_t WriteUINT16At(std::uint32_t position, std::uint16_t value) override;
    std::uint32_t WriteUINT32At(std::uint32_t position, std::uint32_t value) override;
    const unsigned char* GetBuffer() override;
    std::uint32_t GetLength() override;
    std::uint32_t GetOffset() override { return m_ulOffset; }

    // Initialize, then WriteObj.
    std::uint32_t EncodeObj(IKVStreamableObj* object);
    std::uint32_t EncodeObj(IKVStreamableObj& object);

    // True when a write was refused since the last Initialize.
    bool HasFailed() const { return m_bFailed; }
    // The text form, or null when there is none.
    const char* GetText() const { return m_pText; }
    // The buffer itself (its allocated size, for callers tuning growth).
    const CKVSimpleBuffer& GetSimpleBuffer() const { return m_buffer; }

    // Text forms of the bytes written so far.  1 when the text was made; 0,
    // and no text, when nothing was written, a write was refused since the
    // last Initialize, a text form exists already, or the text cannot be
    // allocated.  The text lasts until the next Initialize.
    int Hex();
    // Pads the encoded bytes with zero bytes to a multiple of 4 first; the
    // padding stays in the encoding (GetOffset counts it).
    int Perplex();
    // Initialize, WriteObj, then Hex / Perplex.  0 without making a text when
    // WriteObj answers 0 (the object failed or wrote nothing).
    int HexEncodeObj(IKVStreamableObj* object);
    int HexEncodeObj(IKVStreamableObj& object);
    int PerplexEncodeObj(IKVStreamableObj* object);
    int PerplexEncodeObj(IKVStreamableObj& object);

    // '0'-'9' for 0-9, 'A'-'F' for 10-15, '0' for anything larger.
    static char ToHexNibble(unsigned char n);
    // 2 * length characters and a NUL into text (2 * length + 1 bytes).
    static void DumpToHex(char* text, const unsigned char* data, std::uint32_t length);
    // The alphabet character of a digit 0-40; the character of 0 for larger.
    static char MapToPerplex(unsigned char digit);
    // The six digit characters of one value, least significant first; no NUL.
    static void ToPerplex(std::uint32_t value, char* text);
    // Six characters for each whole group of 4 bytes, then a NUL (text of
    // 6 * (length / 4) + 1 bytes).  Bytes after the last whole group are not
    // converted: length is meant to be a multiple of 4.
    static void DumpToPerplex(char* text, const unsigned char* data, std::uint32_t length);
    // The base64 character of a value 0-63; the character of 0 for larger.
    static char MapToMIMEBase64(unsigned char value);
    // Base64 of the NUL-terminated data, then a NUL; length is not used.  The
    // text takes 4 * ceil(strlen(data) / 3) + 1 bytes.
    static void DumpToMIMEBase64(char* text, const char* data, std::uint32_t length);

    // The 41 Perplex digits in order: characters that pass unquoted through
    // shells, URLs, file names and printf formats.  And the base64 alphabet.
    static constexpr char zPerplexChars[42] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-._+@";
    static constexpr char zMIMEBase64Chars[65] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

private:
    // Writes the pieces at the write offset as one write: all of them, the
    // offset advanced by their total, which is answered; or, when the encoder
    // has failed or the buffer cannot take them, nothing (answer 0, failure
    // remembered).  An empty write answers 0 and is no failure.
    std::uint32_t Append(std::initializer_list<CKVSimpleBuffer::Piece> pieces);
    // Remembers a refused write; answers 0.
    std::uint32_t Refuse();
    // Writes a text with a length field of `width` bytes (1 or 2).
    std::uint32_t WriteCounted(std::uint32_t width, const char* a, const char* b, const char* c);
    std::uint32_t WriteAt(std::uint32_t position, const unsigned char* bytes, std::uint32_t width);
    void FreeText();
    // Makes a text of textLength characters with `dump` from the encoded bytes.
    int MakeText(std::uint64_t textLength, void (*dump)(char*, const unsigned char*, std::uint32_t));

    CKVSimpleBuffer m_buffer;
    std::uint32_t m_ulOffset = 0;        // next byte; also the encoded length
    char* m_pText = nullptr;             // text form, null when none
    std::int32_t m_bTextOwned = 0;       // 1 when m_pText is ours to free
    std::uint32_t m_ulTextLength = 0;    // without the NUL
    bool m_bFailed = false;              // a write was refused since Initialize
};

// The input stream.  It reads the caller's bytes in place and never copies or
// frees them.  The read offset never exceeds the data length.
class CKVInfoDecoder : public KVDualComponent<CKVInfoDecoder, IKVObjInStream> {
public:
    CKVInfoDecoder() = default;

    // No data, offset 0, failure forgotten.  S_OK.
    std::int32_t Initialize() override;
    // Points at the caller's data, offset 0, failure forgotten.  Null data
    // counts as no data.  S_OK.
    std::int32_t Initialize(const unsigned char* data, std::uint32_t length) override;
    // Bytes the object read; 0 when it answered anything but 0, when a read
    // was refused since the last Initialize, when it read nothing, or for a
    // null object.
    std::uint32_t ReadObj(IKVStreamableObj* object) override;
    std::uint32_t ReadObj(IKVStreamableObj& object) override;
    std::uint32_t ReadUCHAR(unsigned char& value) override;                      // 1
    std::uint32_t ReadUINT16(std::uint16_t& value) override;                     // 2
    std::uint32_t ReadUINT32(std::uint32_t& value) override;                     // 4
    // length + 1.  A NUL among the bytes ends the string early; the offset
    // still moves past all of them.
    std::uint32_t ReadString(CTXString& text) override;
    // length + 1; a new char array (free with delete[]) holding the bytes and
    // a NUL.  An array that cannot be allocated refuses the read.
    std::uint32_t ReadAndAllocCString(char*& text) override;
    // As the two above with a 16-bit length: length + 2.
    std::uint32_t ReadLargeString(CTXString& text) override;
    std::uint32_t ReadAndAllocLargeCString(char*& text) override;
    // length (0 for length 0); a null destination refuses the read.
    std::uint32_t ReadBuffer(char* data, std::uint32_t length) override;
    // 1 when fewer than 4 bytes remain (so data of 3 bytes or less is always
    // at its end: up to 3 trailing padding bytes count as the end), else 0.
    int IsEndOfData() override;
    // Moves to position when it is not beyond the end, else nothing.  S_OK.
    std::int32_t Seek(std::uint32_t position) override;
    // Moves forward by count, stopping at the end.  S_OK.
    std::int32_t SkipForward(std::uint32_t count) override;
    std::uint32_t GetOffset() override { return m_ulOffset; }
    const unsigned char* GetBuffer() override { return m_pData; }
    std::uint32_t GetLength() override { return m_ulLength; }

    // 0 for zero length, null data or a null object (the object is not
    // called).  Otherwise points the decoder at the data and answers 1 when
    // ReadObj answers a non-zero byte count, else 0.  The decoder keeps
    // pointing at the data afterwards.
    int DecodeObj(const unsigned char* data, std::uint32_t length, IKVStreamableObj* object);
    int DecodeObj(const char* data, std::uint32_t length, IKVStreamableObj* object);
    int DecodeObj(const unsigned char* data, std::uint32_t length, IKVStreamableObj& object);
    int DecodeObj(const char* data, std::uint32_t length, IKVStreamableObj& object);

    // True when a read was refused since the last Initialize.
    bool HasFailed() const { return m_bFailed; }

    // Decode an object from its hexadecimal or Perplex text: 1 when DecodeObj
    // succeeds on the converted bytes, else 0.  0 without calling the object
    // for a null text, a length that is 0 or does not fit the form (odd for
    // hexadecimal, not a multiple of 6 for Perplex), or an allocation
    // failure.  The forms without a length take strlen(text).  The bytes are
    // temporary: afterwards the decoder points at no data.
    int HexDecodeObj(const char* text, std::uint32_t length, IKVStreamableObj* object);
    int HexDecodeObj(const char* text, IKVStreamableObj* object);
    int HexDecodeObj(const char* text, std::uint32_t length, IKVStreamableObj& object);
    int HexDecodeObj(const char* text, IKVStreamableObj& object);
    int PerplexDecodeObj(const char* text, std::uint32_t length, IKVStreamableObj* object);
    int PerplexDecodeObj(const char* text, IKVStreamableObj* object);
    int PerplexDecodeObj(const char* text, std::uint32_t length, IKVStreamableObj& object);
    int PerplexDecodeObj(const char* text, IKVStreamableObj& object);

    // 0-9 for '0'-'9', 10-15 for 'A'-'F' and 'a'-'f', 0 for anything else.
    static unsigned char FromHexNibble(char c);
    // Converts length / 2 pairs of characters (length counts characters) to
    // bytes; answers the number of bytes written.
    static std::uint32_t SetFromHex(const char* text, unsigned char* data, std::uint32_t length);
    // The digit of a Perplex character, from zDePerplexMap.
    static unsigned char MapFromPerplex(char c);
    // The value of six digit characters: the sum of digit k * 41^k, modulo 2^32.
    static std::uint32_t FromPerplex(const char* text);
    // Converts length / 6 groups of six characters (length counts characters)
    // to groups of 4 big-endian bytes; answers the number of bytes written.
    static std::uint32_t SetFromPerplex(const char* text, unsigned char* data, std::uint32_t length);
    // The position of c in the base64 alphabet, 0 when it is not in it.
    static unsigned char MapFromMIMEBase64(char c);
    // Decodes NUL-terminated base64 up to its first NUL or "=" (characters
    // outside the alphabet count as 0, nothing is skipped), writes a NUL
    // after the bytes and answers their number; length is not used.  The data
    // takes 3 * ceil(strlen(text) / 4) + 1 bytes at most.
    static std::uint32_t SetFromMIMEBase64(const char* text, char* data, std::uint32_t length);

    // Digit of every byte value: each alphabet character gives its position,
    // a lower-case letter the digit of its upper-case form, anything else 0.
    static const unsigned char (&zDePerplexMap)[256];

private:
    // The next n bytes, or null when the decoder has failed or fewer remain.
    // Changes nothing.
    const unsigned char* Peek(std::uint32_t n) const;
    // Peek, then past the bytes; null (failure remembered) when Peek is null.
    const unsigned char* Take(std::uint32_t n);
    // Remembers a refused read; answers 0.
    std::uint32_t Refuse();
    // A text with a length field of `width` bytes (1 or 2) into `text` or a
    // new array in `ctext` (the other one null).
    std::uint32_t ReadCounted(std::uint32_t width, CTXString* text, char** ctext);
    // Converts a text form with `convert` (groups of `groupChars` characters
    // to `groupBytes` bytes) into a temporary array and decodes from it.
    int DecodeText(const char* text, std::uint32_t length, std::uint32_t groupChars,
                   std::uint32_t groupBytes,
                   std::uint32_t (*convert)(const char*, unsigned char*, std::uint32_t),
                   IKVStreamableObj* object);

    const unsigned char* m_pData = nullptr;  // the caller's bytes
    std::uint32_t m_ulLength = 0;
    std::uint32_t m_ulOffset = 0;            // <= m_ulLength
    bool m_bFailed = false;                  // a read was refused since Initialize
};

#endif  // KV_SERIAL_KVINFCOD_H
