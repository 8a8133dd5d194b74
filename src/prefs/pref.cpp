// CPref's factory and typed layer, and CPrefTable.
#include "prefs/pref.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "prefs/qsapref.h"
#include "prefs/unix_pref.h"

namespace {

// atol as on a platform whose long is 32 bits: out-of-range numbers stop at
// the nearest limit.
std::int32_t Atol32(const char* text) {
    // strtoll skips leading white space and stops at the first non-digit, so "12,34" gives 12, "
    // 42" gives 42, "abc" gives 0, and "3000000000" is clamped to 2147483647.
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// The numbers as "%ld" joined by commas, into `text` (12 bytes a number).
void FormatNumbers(char* text, std::size_t size, const std::int32_t* values, int count) {
    // snprintf answers the length it would have written, so a truncated number pushes used past
    // size and ends the loop, leaving a terminated prefix.
    std::size_t used = 0;
    for (int i = 0; i < count && used < size; ++i) {
        const int n = std::snprintf(text + used, size - used, i == 0 ? "%ld" : ",%ld", static_cast<long>(values[i]));
        if (n < 0) break;
        used += static_cast<std::size_t>(n);
    }
}

}  // namespace

// A value read through the table: the buffer, released at the end, and its
// text.  A buffer is trusted for no more than its size: when it holds no NUL
// the text is a terminated copy.
class CPrefTable::StoredText {
public:
    StoredText() = default;
    StoredText(const StoredText&) = delete;
    StoredText& operator=(const StoredText&) = delete;
    // Releases the reference ReadPref handed over, which keeps m_pText valid until now; text()
    // must not be used after the object is gone.
    ~StoredText() {
        delete[] m_pCopy;
        if (m_pBuffer != nullptr) m_pBuffer->Release();
    }

    // True when the row's value was read; text() is then its text.
    bool Read(CPrefTable& table, std::int32_t index, std::int32_t subIndex) {
        IQSABuffer* buffer = nullptr;
        if (KVFailed(table.ReadPref(index, subIndex, buffer)) || buffer == nullptr) return false;
        // Kept before the checks below so the destructor releases the buffer even when Read
        // answers false.
        m_pBuffer = buffer;
        unsigned char* data = nullptr;
        std::uint32_t size = 0;
        buffer->Get(data, size);
        // An empty buffer reads as the empty text, not as a missing value, so no default is used.
        if (data == nullptr || size == 0) {
            m_pText = "";
        } else if (std::memchr(data, '\0', size) != nullptr) {
            m_pText = reinterpret_cast<const char*>(data);
        } else {
            // No NUL in the size bytes: size 3 holding "abc" gives a 4-byte copy, "abc" and its
            // NUL.
            m_pCopy = new (std::nothrow) char[static_cast<std::size_t>(size) + 1];
            // Without memory the value counts as not read, and the caller falls back to the row's
            // default.
            if (m_pCopy == nullptr) return false;
            std::memcpy(m_pCopy, data, size);
            m_pCopy[size] = '\0';
            m_pText = m_pCopy;
        }
        return true;
    }

    const char* text() const { return m_pText; }

private:
    // One owned reference and one owned copy; m_pText points to "", into the buffer's data or to
    // the copy, and is null until Read succeeds.
    IQSABuffer* m_pBuffer = nullptr;
    char* m_pCopy = nullptr;
    const char* m_pText = nullptr;
};

// ---------------------------------------------------------------------------
// CPref

CPref::~CPref() { delete m_pPrefTable; }

// Stores that can remove keys override this.
std::int32_t CPref::remove_pref(const char*) { return E_FAIL; }

// Every store comes from CUnixPref::open_pref with the arguments unchanged.
CPref* CPref::open_pref(const char* company, const char* product, int major, int minor) {
    return CUnixPref::open_pref(company, product, major, minor);
}

CPref* CPref::open_shared_pref(const char* company) { return open_pref(company, "VelaShared", 0, 0); }

// The old table goes before the new one is made; the new table gets this object as its store, so
// its rows use this object's read_pref and write_pref.
std::int32_t CPref::SetupPrefTable(_PrefTableEntry* entries, std::int32_t count) {
    delete m_pPrefTable;
    m_pPrefTable = new (std::nothrow) CPrefTable(entries, count, this);
    return m_pPrefTable != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Keeps the typed members below to one rule: without a table they answer E_FAIL and touch no
// argument.
template <class Op>
std::int32_t CPref::WithTable(Op op) {
    return m_pPrefTable != nullptr ? op(*m_pPrefTable) : E_FAIL;
}

// Every forwarder from here to RemoveIndexedPref passes its arguments unchanged to the table
// member of the same name.
std::int32_t CPref::ReadPrefInt(std::int32_t index, std::int32_t& value, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.ReadPrefInt(index, value, subIndex); });
}
std::int32_t CPref::ReadPrefColor(std::int32_t index, std::uint32_t& color, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.ReadPrefColor(index, color, subIndex); });
}
std::int32_t CPref::ReadPrefRect(std::int32_t index, _TXxRect& rect, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.ReadPrefRect(index, rect, subIndex); });
}
std::int32_t CPref::ReadPrefSize(std::int32_t index, _TXxSize& size, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.ReadPrefSize(index, size, subIndex); });
}
std::int32_t CPref::ReadPrefPoint(std::int32_t index, _TXxPoint& point, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.ReadPrefPoint(index, point, subIndex); });
}
std::int32_t CPref::ReadPrefString(std::int32_t index, char* text, std::int32_t size, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.ReadPrefString(index, text, size, subIndex); });
}
std::int32_t CPref::ReadPrefBuffer(std::int32_t index, IQSABuffer*& buffer, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.ReadPrefBuffer(index, buffer, subIndex); });
}
std::int32_t CPref::WritePrefInt(std::int32_t index, std::int32_t value, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.WritePrefInt(index, value, subIndex); });
}
std::int32_t CPref::WritePrefColor(std::int32_t index, const std::uint32_t& color, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.WritePrefColor(index, color, subIndex); });
}
std::int32_t CPref::WritePrefRect(std::int32_t index, const _TXxRect& rect, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.WritePrefRect(index, rect, subIndex); });
}
std::int32_t CPref::WritePrefSize(std::int32_t index, const _TXxSize& size, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.WritePrefSize(index, size, subIndex); });
}
std::int32_t CPref::WritePrefPoint(std::int32_t index, const _TXxPoint& point, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.WritePrefPoint(index, point, subIndex); });
}
std::int32_t CPref::WritePrefString(std::int32_t index, const char* text, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.WritePrefString(index, text, subIndex); });
}
std::int32_t CPref::WritePrefBuffer(std::int32_t index, IQSABuffer* buffer, std::int32_t subIndex) {
    return WithTable([&](CPrefTable& t) { return t.WritePrefBuffer(index, buffer, subIndex); });
}
std::int32_t CPref::BeginSubPref(std::int32_t index) {
    return WithTable([&](CPrefTable& t) { return t.BeginSubPref(index); });
}
std::int32_t CPref::RemovePref(std::int32_t index) {
    return WithTable([&](CPrefTable& t) { return t.RemovePref(index); });
}
std::int32_t CPref::RemoveIndexedPref(std::int32_t index) {
    return WithTable([&](CPrefTable& t) { return t.RemoveIndexedPref(index); });
}

// ---------------------------------------------------------------------------
// CPrefTable: rows and names

CPrefTable::CPrefTable(_PrefTableEntry* entries, std::int32_t count, CPref* pref)
    : m_lCount(count), m_pEntries(entries), m_pPref(pref), m_pPreferences(nullptr) {}

// Only this form takes a reference; a table made by SetupPrefTable is deleted by its CPref, so it
// never outlives that store.
CPrefTable::CPrefTable(_PrefTableEntry* entries, std::int32_t count, IQSAPreferences* preferences)
    : m_lCount(count), m_pEntries(entries), m_pPref(nullptr), m_pPreferences(preferences) {
    if (m_pPreferences != nullptr) m_pPreferences->AddRef();
}

CPrefTable::~CPrefTable() {
    if (m_pPreferences != nullptr) m_pPreferences->Release();
}

// With count 3, indexes 0 to 2 pass while 3 and -1 answer E_INVALIDARG; no rows answers
// KV_E_BADSTATE before the index is looked at.
std::int32_t CPrefTable::CheckRow(std::int32_t index) const {
    if (m_pEntries == nullptr || m_lCount <= 0) return KV_E_BADSTATE;
    if (index < 0 || index >= m_lCount) return E_INVALIDARG;
    return m_pEntries[index].pName != nullptr ? S_OK : E_INVALIDARG;
}

std::int32_t CPrefTable::CheckAccess(std::int32_t index, bool needPref) const {
    const std::int32_t hr = CheckRow(index);
    if (KVFailed(hr)) return hr;
    // needPref asks for a CPref: a table on an interface passes only for reads and writes, so its
    // BeginSubPref, RemovePref and RemoveIndexedPref answer KV_E_BADSTATE.
    return m_pPref != nullptr || (!needPref && m_pPreferences != nullptr) ? S_OK : KV_E_BADSTATE;
}

// Needs a row CheckRow accepted, since the entries are indexed unchecked; a sub-index of 0 or
// below uses the row's name itself, with no copy.
std::int32_t CPrefTable::FormName(std::int32_t index, std::int32_t subIndex, char* name, const char*& formed) const {
    formed = m_pEntries[index].pName;
    if (subIndex <= 0) return S_OK;
    // Row "Window" with sub-index 3 gives "Window3"; snprintf answers the full length even when it
    // truncates, so a name over 255 characters is caught below.
    const int n = std::snprintf(name, kMaxPrefNameLength + 1, "%s%ld", formed, static_cast<long>(subIndex));
    formed = name;
    return n >= 0 && static_cast<std::size_t>(n) <= kMaxPrefNameLength ? S_OK : E_INVALIDARG;
}

template <class Op>
std::int32_t CPrefTable::WithKey(std::int32_t index, std::int32_t subIndex, Op op) {
    // The row is checked before FormName indexes the table; the name buffer lives in this frame,
    // so key stays valid while op runs.
    std::int32_t hr = CheckAccess(index, false);
    char name[kMaxPrefNameLength + 1];
    const char* key = nullptr;
    if (KVSucceeded(hr)) hr = FormName(index, subIndex, name, key);
    return KVFailed(hr) ? hr : op(key);
}

std::int32_t CPrefTable::ReadPref(std::int32_t index, std::int32_t subIndex, IQSABuffer*& value) {
    return WithKey(index, subIndex, [&](const char* key) {
        // CheckAccess guaranteed one of the two stores, so m_pPreferences is not null whenever
        // m_pPref is.
        return m_pPref != nullptr ? m_pPref->read_pref(key, value) : m_pPreferences->ReadPref(key, value);
    });
}

std::int32_t CPrefTable::WritePref(std::int32_t index, std::int32_t subIndex, IQSABuffer* value) {
    return WithKey(index, subIndex, [&](const char* key) {
        return m_pPref != nullptr ? m_pPref->write_pref(key, value) : m_pPreferences->WritePref(key, value);
    });
}

std::int32_t CPrefTable::BeginSubPref(std::int32_t index) {
    const std::int32_t hr = CheckAccess(index, true);
    // CheckAccess with needPref guarantees m_pPref; here and in the two removals below the
    // sub-index does not apply, only the plain name.
    return KVFailed(hr) ? hr : m_pPref->BeginSubPref(m_pEntries[index].pName);
}

std::int32_t CPrefTable::RemovePref(std::int32_t index) {
    const std::int32_t hr = CheckAccess(index, true);
    return KVFailed(hr) ? hr : m_pPref->remove_pref(m_pEntries[index].pName);
}

std::int32_t CPrefTable::RemoveIndexedPref(std::int32_t index) {
    const std::int32_t hr = CheckAccess(index, true);
    return KVFailed(hr) ? hr : m_pPref->remove_indexed_pref(m_pEntries[index].pName);
}

// ---------------------------------------------------------------------------
// CPrefTable: text forms

IQSABuffer* CPrefTable::CreateIQSABuffer(const char* text) {
    IQSABuffer* buffer = nullptr;
    // Whatever FromCharArray leaves in buffer is answered, so null stays the only sign of failure.
    CTXBuffer::FromCharArray(text, &buffer);
    return buffer;
}

int CPrefTable::ReadPoints(const char* text, _TXxPoint* points, int count) {
    // strnlen looks at no more than 1024 characters, so an over-long text is rejected without
    // scanning past that.
    if (text == nullptr || points == nullptr || strnlen(text, kMaxPointsTextLength + 1) > kMaxPointsTextLength) {
        return 0;
    }
    // Trace with count 2: "10,20,30,40" stores (10,20) and (30,40) and answers 1; "10,20,30"
    // leaves 30 unpaired and answers 0; ",,5,,6" skips the empty fields.
    int pairs = 0;
    bool haveX = false;
    std::int32_t x = 0;
    for (const char* p = text; *p != '\0';) {
        if (*p == ',') {
            ++p;
            continue;
        }
        // A field runs to the next comma; the number stops there at the latest.
        const std::int32_t value = Atol32(p);
        const char* comma = std::strchr(p, ',');
        p = comma != nullptr ? comma : p + std::strlen(p);
        if (!haveX) {
            x = value;
        } else if (pairs++ < count) {
            points[pairs - 1] = _TXxPoint{x, value};
        }
        haveX = !haveX;
    }
    return pairs == count && !haveX ? 1 : 0;
}

// The stored text of the row, else its default (null when it has none).
const char* CPrefTable::ValueText(StoredText& stored, std::int32_t index, std::int32_t subIndex) {
    // Precondition: a row CheckRow accepted. A read failing for any reason, no store included,
    // falls back to the default; the text lives as long as stored.
    return stored.Read(*this, index, subIndex) ? stored.text() : m_pEntries[index].pDefault;
}

std::int32_t CPrefTable::ReadPointsPref(std::int32_t index, _TXxPoint* points, int count, std::int32_t subIndex) {
    StoredText stored;
    // A stored text with the wrong number of pairs gives way to the default, though ReadPoints may
    // already have written some of its pairs into points.
    if (stored.Read(*this, index, subIndex) && ReadPoints(stored.text(), points, count) != 0) return S_OK;
    const char* fallback = m_pEntries[index].pDefault;
    if (fallback == nullptr) return E_FAIL;
    // The default need not hold every pair; what it leaves out is 0.
    std::memset(points, 0, sizeof(_TXxPoint) * static_cast<std::size_t>(count));
    // The default's own answer is ignored: a rectangle row with default "1,2" reads as {1,2,0,0}.
    ReadPoints(fallback, points, count);
    return S_OK;
}

// ---------------------------------------------------------------------------
// CPrefTable: typed reads

std::int32_t CPrefTable::ReadPrefInt(std::int32_t index, std::int32_t& value, std::int32_t subIndex) {
    const std::int32_t hr = CheckRow(index);
    if (KVFailed(hr)) return hr;
    // Cleared first so E_FAIL leaves 0, which ReadPrefColor passes on.
    value = 0;
    StoredText stored;
    const char* text = ValueText(stored, index, subIndex);
    if (text == nullptr) return E_FAIL;
    // No check that the text is a number: "abc" reads as 0 with S_OK.
    value = Atol32(text);
    return S_OK;
}

std::int32_t CPrefTable::ReadPrefColor(std::int32_t index, std::uint32_t& color, std::int32_t subIndex) {
    std::int32_t value = 0;
    const std::int32_t hr = ReadPrefInt(index, value, subIndex);
    // A missing value without default still sets color to 0; a bad row leaves it untouched. Stored
    // "-1" reads as 0xFFFFFFFF.
    if (hr == S_OK || hr == E_FAIL) color = static_cast<std::uint32_t>(value);
    return hr;
}

std::int32_t CPrefTable::ReadPrefRect(std::int32_t index, _TXxRect& rect, std::int32_t subIndex) {
    // Results go to a local array so rect changes only on S_OK, never by pairs a rejected stored
    // text wrote.
    _TXxPoint points[2] = {};
    std::int32_t hr = CheckRow(index);
    if (KVSucceeded(hr)) hr = ReadPointsPref(index, points, 2, subIndex);
    if (hr == S_OK) rect = _TXxRect{points[0].x, points[0].y, points[1].x, points[1].y};
    return hr;
}

std::int32_t CPrefTable::ReadPrefSize(std::int32_t index, _TXxSize& size, std::int32_t subIndex) {
    _TXxPoint point = {};
    // A size is stored in the point form "cx,cy", as WritePrefSize writes it.
    const std::int32_t hr = ReadPrefPoint(index, point, subIndex);
    if (hr == S_OK) size = _TXxSize{point.x, point.y};
    return hr;
}

std::int32_t CPrefTable::ReadPrefPoint(std::int32_t index, _TXxPoint& point, std::int32_t subIndex) {
    _TXxPoint read = {};
    std::int32_t hr = CheckRow(index);
    if (KVSucceeded(hr)) hr = ReadPointsPref(index, &read, 1, subIndex);
    if (hr == S_OK) point = read;
    return hr;
}

std::int32_t CPrefTable::ReadPrefString(std::int32_t index, char* text, std::int32_t size, std::int32_t subIndex) {
    const std::int32_t hr = CheckRow(index);
    if (KVFailed(hr)) return hr;
    if (text == nullptr || size <= 0) return E_INVALIDARG;
    // Cleared first so E_FAIL leaves an empty string.
    text[0] = '\0';
    StoredText stored;
    const char* value = ValueText(stored, index, subIndex);
    if (value == nullptr) return E_FAIL;
    // strncpy also fills the rest of text with NULs when the value is shorter.
    std::strncpy(text, value, static_cast<std::size_t>(size));
    return S_OK;
}

std::int32_t CPrefTable::ReadPrefBuffer(std::int32_t index, IQSABuffer*& buffer, std::int32_t subIndex) {
    const std::int32_t hr = CheckRow(index);
    if (KVFailed(hr)) return hr;
    buffer = nullptr;
    IQSABuffer* read = nullptr;
    // A stored buffer is handed over as read, NUL or not, its reference passing to the caller;
    // only a default is turned into a new buffer.
    if (KVSucceeded(ReadPref(index, subIndex, read)) && read != nullptr) {
        buffer = read;
        return S_OK;
    }
    const char* fallback = m_pEntries[index].pDefault;
    if (fallback == nullptr) return E_FAIL;
    buffer = CreateIQSABuffer(fallback);
    return buffer != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---------------------------------------------------------------------------
// CPrefTable: typed writes

std::int32_t CPrefTable::WriteText(std::int32_t index, const char* text, std::int32_t subIndex) {
    // A bad row or missing store answers before a null text is noticed.
    std::int32_t hr = CheckAccess(index, false);
    if (KVFailed(hr)) return hr;
    if (text == nullptr) return E_INVALIDARG;
    IQSABuffer* buffer = CreateIQSABuffer(text);
    if (buffer == nullptr) return E_OUTOFMEMORY;
    hr = WritePref(index, subIndex, buffer);
    // The reference made here is dropped whatever WritePref answers.
    buffer->Release();
    return hr;
}

std::int32_t CPrefTable::WriteNumbers(std::int32_t index, const std::int32_t* values, int count,
                                      std::int32_t subIndex) {
    // Rectangle {0,0,640,480} becomes "0,0,640,480"; four numbers of 11 characters at most, with
    // three commas and the NUL, need 48 bytes.
    char text[64];
    FormatNumbers(text, sizeof text, values, count);
    return WriteText(index, text, subIndex);
}

std::int32_t CPrefTable::WritePrefInt(std::int32_t index, std::int32_t value, std::int32_t subIndex) {
    return WriteNumbers(index, &value, 1, subIndex);
}

std::int32_t CPrefTable::WritePrefColor(std::int32_t index, const std::uint32_t& color, std::int32_t subIndex) {
    // Colours travel as signed numbers: 0x80000000 is written as "-2147483648" and reads back
    // through Atol32 and ReadPrefColor as the same bits, so the clamping never touches a colour
    // written here.
    return WritePrefInt(index, static_cast<std::int32_t>(color), subIndex);
}

std::int32_t CPrefTable::WritePrefRect(std::int32_t index, const _TXxRect& rect, std::int32_t subIndex) {
    const std::int32_t values[] = {rect.left, rect.top, rect.right, rect.bottom};
    return WriteNumbers(index, values, 4, subIndex);
}

std::int32_t CPrefTable::WritePrefSize(std::int32_t index, const _TXxSize& size, std::int32_t subIndex) {
    const std::int32_t values[] = {size.cx, size.cy};
    return WriteNumbers(index, values, 2, subIndex);
}

std::int32_t CPrefTable::WritePrefPoint(std::int32_t index, const _TXxPoint& point, std::int32_t subIndex) {
    const std::int32_t values[] = {point.x, point.y};
    return WriteNumbers(index, values, 2, subIndex);
}

std::int32_t CPrefTable::WritePrefString(std::int32_t index, const char* text, std::int32_t subIndex) {
    return WriteText(index, text, subIndex);
}

std::int32_t CPrefTable::WritePrefBuffer(std::int32_t index, IQSABuffer* buffer, std::int32_t subIndex) {
    // The buffer goes to the store as given; no reference is taken or dropped here.
    return WritePref(index, subIndex, buffer);
}
