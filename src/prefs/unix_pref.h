// CUnixPref: the Unix preference store and the format of its file.
//
// The file is "$HOME/.<company>_<product>_<major><minor>", the company and
// product texts cut before their first "," or space ("Corvane, Inc." gives
// "Corvane"), either part left out with its "_" when its text is null, the
// versions as "%d%d".  The whole path holds at most kMaxPathLength
// characters.
//
// Contents: one "key=value\n" line per entry, in entry order, no header.  In
// keys and values each line feed, "=" and "%" is written as "%0a", "%3d",
// "%25"; no other byte is escaped.  Reading splits at line feeds, skips empty
// lines and lines without "=", cuts key from value at the first "=", and
// unescapes both ("%" and two bytes read as base 16 with strtol; a 0 so made
// ends the text; a "%" with fewer than two bytes after it is dropped).  A key
// that occurs again (in any letter case) keeps its first spelling and place
// and takes the later value.
//
// Invariants: every entry is in the list (file order, new keys appended) and
// in the map under its key with A-Z lowered, exactly once; no two entries
// share a map key.  m_pFile is open only while the file is read or written.
//
// Write-back, when the store is deleted, happens only when write_pref stored
// something (m_bDirty).  The new contents go to a fresh file next to the
// preference file, which replaces it by rename only after every byte was
// written, flushed and closed: a failure at any point leaves the old file as
// it was (and loses the changes, silently, as a destructor must).  The
// replacement keeps an existing file's owner and permission bits; a new file
// gets 0666 less the umask.  When the preference file is a symbolic link, the
// file it points to is replaced and the link stays.  Something other than a
// regular file at that place, or a file this process may not write, is never
// replaced.
//
// A file that exists but cannot be read opens as an empty store that never
// writes back and never deletes the file: it would destroy data it could not
// see.  After the write-back, a store without entries deletes a preference
// file of size 0.
#ifndef KV_PREFS_UNIX_PREF_H
#define KV_PREFS_UNIX_PREF_H

#include <cstdint>
#include <cstdio>

#include "prefs/pref.h"

class CTXSimpleList;
class CTXMapStringToOb;

class CUnixPref : public CPref {
public:
    static constexpr std::size_t kMaxPathLength = 255;
    static constexpr std::size_t kSubPrefSize = 512;  // prefix and its NUL

    // Forms the path and loads the file (init_pref); see open_pref.
    CUnixPref(const char* company, const char* product, int major, int minor);
    // Write-back, removal of an empty file, release.
    ~CUnixPref() override;

    // E_INVALIDARG for a null key (value untouched); else value is set: a new
    // buffer, or null and E_FAIL when the key is not stored.  The sub-level
    // prefix is not applied.
    std::int32_t read_pref(const char* key, IQSABuffer*& value) override;
    // Stores the buffer's text (up to its first NUL, or all of its bytes) as
    // the value of `key`, adding the key at the end when new, and marks the
    // store for write-back.  E_INVALIDARG for a null key or buffer,
    // E_OUTOFMEMORY; nothing changes then.
    std::int32_t write_pref(const char* key, IQSABuffer* value) override;
    // Not available on this platform: E_NOTIMPL, nothing changes.
    std::int32_t delete_pref(const char* key) override;
    std::int32_t remove_indexed_pref(const char* key) override;
    // Appends "\" and `name` to the prefix.  E_INVALIDARG for a null name or
    // a prefix that would exceed kSubPrefSize - 1 characters.
    std::int32_t BeginSubPref(const char* name) override;
    // Cuts the prefix before its last "\"; E_FAIL when it has none.
    std::int32_t EndSubPref() override;
    // Walks the keys in map order; a key counts when, lowered, it begins with
    // the lowered prefix and is longer.  The index-th one (from 0) gives its
    // text without the prefix and the byte after it; E_FAIL and null when
    // there is none.
    std::int32_t GetPrefKey(std::uint32_t index, IQSABuffer*& name) override;
    // Removes the entry; E_FAIL when there is none.  Does not mark the store:
    // the removal reaches the file only with a write in the same store.
    std::int32_t remove_pref(const char* key) override;
    // Forms the path and loads the file.  S_OK; a failure (left in
    // m_lLastError too) when HOME is unset, the path exceeds kMaxPathLength
    // or memory runs out.
    virtual std::int32_t init_pref(const char* company, const char* product, int major, int minor);
    // Cuts the buffer's text at its first line feed and shrinks the buffer to
    // the rest and a NUL.
    virtual void post_read(IQSABuffer* value);

    using CPref::BeginSubPref;

    // A new store, or null when its initialisation failed.
    static CPref* open_pref(const char* company, const char* product, int major, int minor);

    // 1 and a new escaped (or unescaped) copy in the out-argument, to be
    // freed with delete[], when the rule changes the text; else 0 and null,
    // and the text stands as it is.  0 and null also for a null text or when
    // memory runs out.
    static int EscapeNewLine(const char* text, char*& escaped);
    static int UnescapeNewLine(const char* text, char*& unescaped);

    // The file's path (null before init_pref).
    const char* GetFileName() const { return m_pFileName; }
    // 1 when the file existed but could not be read: the store keeps off it.
    int IsReadOnly() const { return m_bUnreadable; }

private:
    struct PrefEntry;

    std::int32_t FormPath(const char* company, const char* product, int major, int minor);
    // Reads and parses the file; marks the store unreadable on a read error.
    void Load();
    void Parse(char* text);
    // The entry filed under `lowered` (a key with A-Z lowered), or null.
    PrefEntry* Find(const char* lowered) const;
    // The entry of `key`, added at the end when new; null when out of memory.
    PrefEntry* FindOrAdd(const char* key, std::size_t keyLength);
    // Write-back, removal of an empty file, release: the store as after
    // construction, without a file.
    void Close();
    void WriteBack();
    // Writes every entry to the open m_pFile; false on a write error.
    bool WriteEntries();
    void RemoveIfEmpty();
    void CloseFile();

    char* m_pFileName;
    std::int32_t m_nFd;
    std::FILE* m_pFile;
    std::int32_t m_bDirty;
    CTXSimpleList* m_pPrefList;
    CTXMapStringToOb* m_pPrefMap;
    char m_szSubPref[kSubPrefSize];
    std::int32_t m_bUnreadable;
};

#endif  // KV_PREFS_UNIX_PREF_H
