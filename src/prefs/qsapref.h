// The preference interfaces shared with the installer libraries, and their
// implementation: QSAPreferences, a component object that opens one
// preference store (prefs/pref.h) and offers it through IQSAPreferences,
// IQSAPreferences2 and IQSAPreferences3, and QSAPreferenceEnumerator, which
// lists keys through IQSAPreferenceEnumerator from a store of its own.
//
// Values and key names cross these interfaces as IQSABuffer objects holding
// the text followed by its NUL; a buffer handed out carries one reference for
// the caller.
//
//   QSAPreferences* prefs = new QSAPreferences;
//   prefs->AddRef();
//   prefs->Open("Corvane, Inc.", "Orrery", 0, 1);   // $HOME/.Corvane_Orrery_01
//   static_cast<IQSAPreferences*>(prefs)->WritePref("PluginFilePath", buffer);
//   prefs->Release();                                // the file is rewritten
//
// A QSAPreferences is unopened after construction, open after a successful
// Open or OpenShared, unopened after Close.  Without an open store every
// interface operation answers KV_E_BADSTATE and changes nothing.  Opening an
// object that holds a store first closes that store, which writes it back.
//
// An enumerator opens the same file again when it is made, so it lists what
// is on disk at that moment, not the unsaved changes of the object that made
// it.  Its sub-level prefix applies to GetPrefKey only, never to ReadPref.
#ifndef KV_PREFS_QSAPREF_H
#define KV_PREFS_QSAPREF_H

#include <cstdint>

#include "com/guids.h"
#include "core/txbuffer.h"
#include "core/txstring.h"
#include "prefs/pref.h"

class IQSAPreferenceEnumerator : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IQSAPreferenceEnumerator; }

    virtual std::int32_t BeginSubPref(const char* name) = 0;                         // slot 4
    virtual std::int32_t EndSubPref() = 0;                                           // slot 5
    virtual std::int32_t GetPrefKey(std::uint32_t index, IQSABuffer*& name) = 0;     // slot 6
    virtual std::int32_t ReadPref(const char* key, IQSABuffer*& value) = 0;          // slot 7

protected:
    ~IQSAPreferenceEnumerator() = default;
};

class IQSAPreferences : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IQSAPreferences; }

    virtual std::int32_t ReadPref(const char* key, IQSABuffer*& value) = 0;   // slot 4
    virtual std::int32_t WritePref(const char* key, IQSABuffer* value) = 0;   // slot 5

protected:
    ~IQSAPreferences() = default;
};

class IQSAPreferences2 : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IQSAPreferences2; }

    virtual std::int32_t GetPreferenceEnumerator(IQSAPreferenceEnumerator*& enumerator) = 0;     // slot 4
    virtual std::int32_t ResetRoot(const char* company, const char* product, int major, int minor) = 0;  // slot 5

protected:
    ~IQSAPreferences2() = default;
};

class IQSAPreferences3 : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IQSAPreferences3; }

    virtual std::int32_t DeletePref(const char* key) = 0;  // slot 4

protected:
    ~IQSAPreferences3() = default;
};

class QSAPreferences
    : public KVComponent<QSAPreferences, IQSAPreferences, IQSAPreferences2, IQSAPreferences3> {
public:
    QSAPreferences();
    ~QSAPreferences() override;

    // Declared first: they follow CUnknownIMP's slots in the object's table.
    // Both answer S_OK, or KV_E_BADSTATE when no store could be opened.
    virtual std::int32_t Open(const char* company, const char* product, std::uint32_t major, std::uint32_t minor);
    // The company's shared store: product "VelaShared", versions 0 and 0.
    virtual std::int32_t OpenShared(const char* company);

    // IQSAPreferences: the store's read_pref and write_pref.
    std::int32_t ReadPref(const char* key, IQSABuffer*& value) override;
    std::int32_t WritePref(const char* key, IQSABuffer* value) override;
    // IQSAPreferences2.  The enumerator comes with one reference for the
    // caller; E_FAIL when it cannot be made.
    std::int32_t GetPreferenceEnumerator(IQSAPreferenceEnumerator*& enumerator) override;
    // Closes (writes back) the open store, then Opens the new one.
    std::int32_t ResetRoot(const char* company, const char* product, int major, int minor) override;
    // IQSAPreferences3: the store's delete_pref, which on this platform
    // answers E_NOTIMPL and removes nothing (write an empty value instead).
    std::int32_t DeletePref(const char* key) override;

    // Destroys the open store, if any (which writes it back).
    void Close();

private:
    // The name as given to Open: null when it was given as null.
    static const char* NameOf(const CTXString& name, bool given) { return given ? static_cast<const char*>(name) : nullptr; }

    CTXString m_CompanyName;
    CTXString m_ProductName;
    std::uint32_t m_ulMajorVersion;
    std::uint32_t m_ulMinorVersion;
    CPref* m_pPref;
    // A name given as null forms a different file from an empty one.
    bool m_bCompanyGiven;
    bool m_bProductGiven;
};

class QSAPreferenceEnumerator final : public IQSAPreferenceEnumerator {
public:
    // Opens a store of its own on the four values (none when that fails).
    QSAPreferenceEnumerator(const char* company, const char* product, std::uint32_t major, std::uint32_t minor);
    QSAPreferenceEnumerator(const QSAPreferenceEnumerator&) = delete;
    QSAPreferenceEnumerator& operator=(const QSAPreferenceEnumerator&) = delete;

    std::int32_t QueryInterface(const GUID& iid, void** ppv) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    // The store's BeginSubPref, EndSubPref, GetPrefKey and read_pref;
    // KV_E_BADSTATE without a store.
    std::int32_t BeginSubPref(const char* name) override;
    std::int32_t EndSubPref() override;
    std::int32_t GetPrefKey(std::uint32_t index, IQSABuffer*& name) override;
    std::int32_t ReadPref(const char* key, IQSABuffer*& value) override;

    std::int32_t GetRefCount() const { return m_lRefCount; }

private:
    ~QSAPreferenceEnumerator();  // by Release only

    std::int32_t m_lRefCount;
    CPref* m_pPref;
};

#endif  // KV_PREFS_QSAPREF_H
