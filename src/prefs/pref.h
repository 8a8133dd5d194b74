// CPref: the platform-neutral preference store, and CPrefTable, the typed
// layer that reads and writes a component's settings by row number.
//
// A store holds named text values of one user, company and product version.
// open_pref makes the platform's store (CUnixPref on Unix), which reads its
// file once; reads, writes and removals work on memory; the file is rewritten
// when the store is deleted, and only when something was written through it.
// The caller owns the store and deletes it.
//
//   CPref* pref = CPref::open_pref("Corvane, Inc.", "Orrery", 0, 1);
//   IQSABuffer* value = nullptr;
//   if (pref != nullptr && pref->read_pref("Key", value) == S_OK) { ...; value->Release(); }
//   delete pref;                        // writes the file back if changed
//
// Keys compare without regard to the case of A-Z.  Values cross the
// interface as IQSABuffer objects holding the text followed by its NUL.
//
// The typed layer: a table of _PrefTableEntry rows (name and default text,
// kept alive by the caller) describes the settings once; CPrefTable then
// converts integers, colours, points, sizes, rectangles, texts and buffers to
// and from their stored text forms ("%ld", "%ld,%ld", "%ld,%ld,%ld,%ld", the
// text itself) and falls back to a row's default text when nothing is stored
// or no store is attached.  A positive sub-index n addresses the indexed
// preference "<name><n>".  The table works on a CPref, or on an
// IQSAPreferences interface (prefs/qsapref.h) of which it holds one reference.
//
// Results: S_OK; E_FAIL for a missing value without default, or no table on a
// CPref; KV_E_BADSTATE for no rows or no store; E_INVALIDARG for a bad row
// index or argument (and a formed name over kMaxPrefNameLength characters);
// E_OUTOFMEMORY; otherwise the store's own results.
#ifndef KV_PREFS_PREF_H
#define KV_PREFS_PREF_H

#include <cstddef>
#include <cstdint>

#include "com/guids.h"
#include "core/txbuffer.h"

class CPrefTable;
class IQSAPreferences;

// One row of a preference table.
struct _PrefTableEntry {
    const char* pName;     // preference name (key)
    const char* pDefault;  // text form of the default value; null when none
};

struct _TXxPoint {
    std::int32_t x;
    std::int32_t y;
};

struct _TXxSize {
    std::int32_t cx;
    std::int32_t cy;
};

struct _TXxRect {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};

class CPref {
public:
    CPref(const CPref&) = delete;
    CPref& operator=(const CPref&) = delete;

    // Deletes the installed table.
    virtual ~CPref();
    // A new buffer with one reference holding the value of `key` and its NUL;
    // E_FAIL when the key is not stored, E_INVALIDARG for a null key.
    virtual std::int32_t read_pref(const char* key, IQSABuffer*& value) = 0;
    virtual std::int32_t write_pref(const char* key, IQSABuffer* value) = 0;
    virtual std::int32_t delete_pref(const char* key) = 0;
    virtual std::int32_t remove_indexed_pref(const char* key) = 0;
    // The sub-level prefix: levels joined by backslashes, used by GetPrefKey.
    virtual std::int32_t BeginSubPref(const char* name) = 0;
    virtual std::int32_t EndSubPref() = 0;
    // The name of the index-th key below the current sub-level.
    virtual std::int32_t GetPrefKey(std::uint32_t index, IQSABuffer*& name) = 0;
    // Removes `key`; E_FAIL in a store that cannot.
    virtual std::int32_t remove_pref(const char* key);

    // The platform's store for the four values, or null when it cannot be
    // opened (no home directory, a path that does not fit, no memory).
    static CPref* open_pref(const char* company, const char* product, int major, int minor);
    // The company's store shared by its products ("VelaShared", 0, 0).
    static CPref* open_shared_pref(const char* company);

    std::int32_t last_error() const { return m_lLastError; }

    // --- Typed layer, through the installed table (E_FAIL without one). ---

    // Replaces the installed table by one on `entries` (not copied).
    // E_OUTOFMEMORY leaves no table installed.
    std::int32_t SetupPrefTable(_PrefTableEntry* entries, std::int32_t count);

    std::int32_t ReadPrefInt(std::int32_t index, std::int32_t& value, std::int32_t subIndex = 0);
    std::int32_t ReadPrefColor(std::int32_t index, std::uint32_t& color, std::int32_t subIndex = 0);
    std::int32_t ReadPrefRect(std::int32_t index, _TXxRect& rect, std::int32_t subIndex = 0);
    std::int32_t ReadPrefSize(std::int32_t index, _TXxSize& size, std::int32_t subIndex = 0);
    std::int32_t ReadPrefPoint(std::int32_t index, _TXxPoint& point, std::int32_t subIndex = 0);
    std::int32_t ReadPrefString(std::int32_t index, char* text, std::int32_t size, std::int32_t subIndex = 0);
    std::int32_t ReadPrefBuffer(std::int32_t index, IQSABuffer*& buffer, std::int32_t subIndex = 0);
    std::int32_t WritePrefInt(std::int32_t index, std::int32_t value, std::int32_t subIndex = 0);
    std::int32_t WritePrefColor(std::int32_t index, const std::uint32_t& color, std::int32_t subIndex = 0);
    std::int32_t WritePrefRect(std::int32_t index, const _TXxRect& rect, std::int32_t subIndex = 0);
    std::int32_t WritePrefSize(std::int32_t index, const _TXxSize& size, std::int32_t subIndex = 0);
    std::int32_t WritePrefPoint(std::int32_t index, const _TXxPoint& point, std::int32_t subIndex = 0);
    std::int32_t WritePrefString(std::int32_t index, const char* text, std::int32_t subIndex = 0);
    std::int32_t WritePrefBuffer(std::int32_t index, IQSABuffer* buffer, std::int32_t subIndex = 0);
    std::int32_t BeginSubPref(std::int32_t index);
    std::int32_t RemovePref(std::int32_t index);
    std::int32_t RemoveIndexedPref(std::int32_t index);

protected:
    CPref() = default;

    std::int32_t m_lLastError = 0;
    CPrefTable* m_pPrefTable = nullptr;

private:
    // The table's answer, or E_FAIL when none is installed.
    template <class Op>
    std::int32_t WithTable(Op op);
};

class CPrefTable {
public:
    // The longest name a row and sub-index may form.
    static constexpr std::size_t kMaxPrefNameLength = 255;
    // ReadPoints' limit on its text.
    static constexpr std::size_t kMaxPointsTextLength = 1023;

    // Works on `pref` (not owned).
    CPrefTable(_PrefTableEntry* entries, std::int32_t count, CPref* pref);
    // Works on `preferences`, holding one reference to it when not null.
    CPrefTable(_PrefTableEntry* entries, std::int32_t count, IQSAPreferences* preferences);
    CPrefTable(const CPrefTable&) = delete;
    CPrefTable& operator=(const CPrefTable&) = delete;
    virtual ~CPrefTable();

    // The row's value (plain name, or "<name><subIndex>" for subIndex > 0)
    // through the store's read_pref / write_pref or the interface's
    // ReadPref / WritePref.
    std::int32_t ReadPref(std::int32_t index, std::int32_t subIndex, IQSABuffer*& value);
    std::int32_t WritePref(std::int32_t index, std::int32_t subIndex, IQSABuffer* value);
    // These need a CPref: the store's operation on the row's plain name.
    std::int32_t BeginSubPref(std::int32_t index);
    std::int32_t RemovePref(std::int32_t index);
    std::int32_t RemoveIndexedPref(std::int32_t index);

    // A new buffer with one reference holding `text` and its NUL, or null.
    static IQSABuffer* CreateIQSABuffer(const char* text);
    // Splits `text` at commas (empty fields skipped) and takes the numbers in
    // pairs, x then y, storing at most `count` complete pairs; a last
    // unpaired number is not stored.  1 when the text holds exactly `count`
    // pairs and nothing more, else 0 (also for a null text, or one over
    // kMaxPointsTextLength characters, of which nothing is stored).
    static int ReadPoints(const char* text, _TXxPoint* points, int count);

    // Typed reads fall back to the row's default text when the value is
    // missing, no store is attached, or (points, sizes, rectangles) the
    // stored text does not hold the expected number of pairs.  Fields a
    // default text does not supply are 0.  Bad rows answer at once.
    std::int32_t ReadPrefInt(std::int32_t index, std::int32_t& value, std::int32_t subIndex = 0);
    std::int32_t ReadPrefColor(std::int32_t index, std::uint32_t& color, std::int32_t subIndex = 0);
    std::int32_t ReadPrefRect(std::int32_t index, _TXxRect& rect, std::int32_t subIndex = 0);
    std::int32_t ReadPrefSize(std::int32_t index, _TXxSize& size, std::int32_t subIndex = 0);
    std::int32_t ReadPrefPoint(std::int32_t index, _TXxPoint& point, std::int32_t subIndex = 0);
    // strncpy semantics: a text of `size` bytes or more leaves no NUL.
    std::int32_t ReadPrefString(std::int32_t index, char* text, std::int32_t size, std::int32_t subIndex = 0);
    // `buffer` receives a new reference (null on failure).
    std::int32_t ReadPrefBuffer(std::int32_t index, IQSABuffer*& buffer, std::int32_t subIndex = 0);

    // E_OUTOFMEMORY when the value's buffer cannot be made.
    std::int32_t WritePrefInt(std::int32_t index, std::int32_t value, std::int32_t subIndex = 0);
    std::int32_t WritePrefColor(std::int32_t index, const std::uint32_t& color, std::int32_t subIndex = 0);
    std::int32_t WritePrefRect(std::int32_t index, const _TXxRect& rect, std::int32_t subIndex = 0);
    std::int32_t WritePrefSize(std::int32_t index, const _TXxSize& size, std::int32_t subIndex = 0);
    std::int32_t WritePrefPoint(std::int32_t index, const _TXxPoint& point, std::int32_t subIndex = 0);
    std::int32_t WritePrefString(std::int32_t index, const char* text, std::int32_t subIndex = 0);
    std::int32_t WritePrefBuffer(std::int32_t index, IQSABuffer* buffer, std::int32_t subIndex = 0);

private:
    class StoredText;

    // KV_E_BADSTATE without rows; E_INVALIDARG for an index out of range or
    // a row without name; else S_OK.
    std::int32_t CheckRow(std::int32_t index) const;
    // CheckRow, then KV_E_BADSTATE without the store the operation needs.
    std::int32_t CheckAccess(std::int32_t index, bool needPref) const;
    // The key of the row: its name, or for a positive sub-index the name and
    // the number formed in `name` (kMaxPrefNameLength + 1 bytes); E_INVALIDARG
    // when that does not fit.
    std::int32_t FormName(std::int32_t index, std::int32_t subIndex, char* name, const char*& formed) const;
    // The checks and the key of ReadPref and WritePref, then op(key).
    template <class Op>
    std::int32_t WithKey(std::int32_t index, std::int32_t subIndex, Op op);
    // The row's stored text (held by `stored`), else its default, else null.
    const char* ValueText(StoredText& stored, std::int32_t index, std::int32_t subIndex);
    // Reads `count` points of the row: the stored pairs, else the default's.
    std::int32_t ReadPointsPref(std::int32_t index, _TXxPoint* points, int count, std::int32_t subIndex);
    // Writes `text` as the row's value.
    std::int32_t WriteText(std::int32_t index, const char* text, std::int32_t subIndex);
    std::int32_t WriteNumbers(std::int32_t index, const std::int32_t* values, int count, std::int32_t subIndex);

    std::int32_t m_lCount;
    _PrefTableEntry* m_pEntries;
    CPref* m_pPref;
    IQSAPreferences* m_pPreferences;
};

#endif  // KV_PREFS_PREF_H
