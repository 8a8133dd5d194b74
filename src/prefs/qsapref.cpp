// QSAPreferences and QSAPreferenceEnumerator: the preference store behind the
// component interfaces.
#include "prefs/qsapref.h"

#include <new>

#include "prefs/playpref.h"

namespace {

// Recorded as the product name by OpenShared, so that GetPreferenceEnumerator later passes it to
// CPlayerPref::open_pref along with versions 0 and 0.
constexpr const char* kSharedProduct = "VelaShared";

// The store's answer, or KV_E_BADSTATE (and nothing touched) without one.
template <class Op>
std::int32_t WithStore(CPref* pref, Op op) {
    // Every forwarding method goes through here, so a null store yields KV_E_BADSTATE and the
    // operation is never called.
    return pref != nullptr ? op(*pref) : KV_E_BADSTATE;
}

}  // namespace

// ---------------------------------------------------------------------------
// QSAPreferences

QSAPreferences::QSAPreferences()
    : m_ulMajorVersion(0), m_ulMinorVersion(0), m_pPref(nullptr), m_bCompanyGiven(false), m_bProductGiven(false) {}

QSAPreferences::~QSAPreferences() { Close(); }

void QSAPreferences::Close() {
    delete m_pPref;
    m_pPref = nullptr;
}

std::int32_t QSAPreferences::Open(const char* company, const char* product, std::uint32_t major, std::uint32_t minor) {
    // Releases any store already held before m_pPref is overwritten; otherwise the old store would
    // leak.
    Close();
    m_CompanyName = company;
    m_ProductName = product;
    // These flags keep whether each name came in as null, so NameOf can hand null back to the
    // enumerator.
    m_bCompanyGiven = company != nullptr;
    m_bProductGiven = product != nullptr;
    m_ulMajorVersion = major;
    m_ulMinorVersion = minor;
    // The names and versions are recorded even when opening fails, and the object then stays
    // unopened.
    m_pPref = CPlayerPref::open_pref(company, product, major, minor);
    return m_pPref != nullptr ? S_OK : KV_E_BADSTATE;
}

std::int32_t QSAPreferences::OpenShared(const char* company) {
    Close();
    m_CompanyName = company;
    m_ProductName = kSharedProduct;
    m_bCompanyGiven = company != nullptr;
    m_bProductGiven = true;
    m_ulMajorVersion = 0;
    m_ulMinorVersion = 0;
    // Uses open_shared_pref, not the open_pref that Open and the enumerator use.
    m_pPref = CPref::open_shared_pref(company);
    return m_pPref != nullptr ? S_OK : KV_E_BADSTATE;
}

std::int32_t QSAPreferences::ReadPref(const char* key, IQSABuffer*& value) {
    return WithStore(m_pPref, [&](CPref& pref) { return pref.read_pref(key, value); });
}

std::int32_t QSAPreferences::WritePref(const char* key, IQSABuffer* value) {
    return WithStore(m_pPref, [&](CPref& pref) { return pref.write_pref(key, value); });
}

std::int32_t QSAPreferences::DeletePref(const char* key) {
    return WithStore(m_pPref, [&](CPref& pref) { return pref.delete_pref(key); });
}

std::int32_t QSAPreferences::GetPreferenceEnumerator(IQSAPreferenceEnumerator*& enumerator) {
    return WithStore(m_pPref, [&](CPref&) {
        // The lambda ignores the open store, and WithStore only checks that one exists; the
        // enumerator opens its own store from the recorded names and versions. A failed nothrow
        // allocation becomes E_FAIL.
        auto* made = new (std::nothrow) QSAPreferenceEnumerator(NameOf(m_CompanyName, m_bCompanyGiven),
                                                                NameOf(m_ProductName, m_bProductGiven),
                                                                m_ulMajorVersion, m_ulMinorVersion);
        if (made == nullptr) return E_FAIL;
        // The reference count starts at 0, so this AddRef gives the caller its one reference.
        made->AddRef();
        enumerator = made;
        return S_OK;
    });
}

std::int32_t QSAPreferences::ResetRoot(const char* company, const char* product, int major, int minor) {
    Close();
    // Negative versions wrap when cast; for example, -1 becomes 4294967295.
    return Open(company, product, static_cast<std::uint32_t>(major), static_cast<std::uint32_t>(minor));
}

// ---------------------------------------------------------------------------
// QSAPreferenceEnumerator

QSAPreferenceEnumerator::QSAPreferenceEnumerator(const char* company, const char* product, std::uint32_t major,
                                                 std::uint32_t minor)
    : m_lRefCount(0), m_pPref(CPlayerPref::open_pref(company, product, major, minor)) {}

QSAPreferenceEnumerator::~QSAPreferenceEnumerator() { delete m_pPref; }

std::int32_t QSAPreferenceEnumerator::QueryInterface(const GUID& iid, void** ppv) {
    // A null ppv gets E_POINTER and nothing is written.
    if (ppv == nullptr) return E_POINTER;
    if (iid != IID_IUnknown && iid != IID_IQSAPreferenceEnumerator) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The reference is taken before the pointer is handed out, as the caller must later Release
    // it.
    AddRef();
    *ppv = static_cast<IQSAPreferenceEnumerator*>(this);
    return S_OK;
}

std::uint32_t QSAPreferenceEnumerator::AddRef() { return static_cast<std::uint32_t>(++m_lRefCount); }

std::uint32_t QSAPreferenceEnumerator::Release() {
    // The count is decremented before the test; from 1 it reaches 0, and the object deletes
    // itself, which also deletes its store.
    if (--m_lRefCount > 0) return static_cast<std::uint32_t>(m_lRefCount);
    delete this;
    return 0;
}

std::int32_t QSAPreferenceEnumerator::BeginSubPref(const char* name) {
    // Sub-levels change only this enumerator's own store, never the one held by the QSAPreferences
    // that made it.
    return WithStore(m_pPref, [&](CPref& pref) { return pref.BeginSubPref(name); });
}

std::int32_t QSAPreferenceEnumerator::EndSubPref() {
    return WithStore(m_pPref, [&](CPref& pref) { return pref.EndSubPref(); });
}

std::int32_t QSAPreferenceEnumerator::GetPrefKey(std::uint32_t index, IQSABuffer*& name) {
    // The index counts only keys under the current sub-level prefix, and an index past the last
    // one is answered by the store.
    return WithStore(m_pPref, [&](CPref& pref) { return pref.GetPrefKey(index, name); });
}

std::int32_t QSAPreferenceEnumerator::ReadPref(const char* key, IQSABuffer*& value) {
    return WithStore(m_pPref, [&](CPref& pref) { return pref.read_pref(key, value); });
}
