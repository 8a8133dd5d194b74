// Component object model: interface identifiers, the root interface IUnknown,
// the shared result codes, and CUnknownIMP, the reusable base that gives a
// class reference counting, interface lookup and aggregation.
//
// Interface layout follows the published component object model: an interface
// is a table of virtual operations whose first three slots are QueryInterface,
// AddRef and Release, and an interface pointer is the address of the part of
// the object holding that table.  Installer libraries built separately call
// through these tables, so interfaces have no virtual destructor and no
// operation lets an exception escape.
//
// Building a component:
//
//   class CThing : public KVComponent<CThing, IThing, IOther> { ... };
//
// gives CThing the class-level CreateObject/CreateInstance functions and a
// default _ActualQI that answers IID_IUnknown and each listed interface (each
// interface names its identifier through a static GetIID()).  All interfaces
// of one object share one count, which goes to the outer object when the
// object is aggregated.
#ifndef KV_COM_GUIDS_H
#define KV_COM_GUIDS_H

#include <cstdint>
#include <cstring>
#include <new>

// ---------------------------------------------------------------------------
// Result codes: signed 32-bit, 0 success, high bit set for failure.
// ---------------------------------------------------------------------------
namespace kvdetail {
constexpr std::int32_t Code(std::uint32_t v) { return static_cast<std::int32_t>(v); }
}  // namespace kvdetail

constexpr std::int32_t S_OK = 0;
constexpr std::int32_t E_NOTIMPL = kvdetail::Code(0x80004001u);
constexpr std::int32_t E_NOINTERFACE = kvdetail::Code(0x80004002u);
constexpr std::int32_t E_POINTER = kvdetail::Code(0x80004003u);
constexpr std::int32_t E_FAIL = kvdetail::Code(0x80004005u);
constexpr std::int32_t E_ACCESSDENIED = kvdetail::Code(0x80070005u);
constexpr std::int32_t E_OUTOFMEMORY = kvdetail::Code(0x8007000Eu);
constexpr std::int32_t E_INVALIDARG = kvdetail::Code(0x80070057u);

// The system's own codes.
constexpr std::int32_t KV_S_NODATA = kvdetail::Code(0x00040042u);       // end of a file object
constexpr std::int32_t KV_E_FILEOPEN = kvdetail::Code(0x80040008u);     // cannot open/create/delete
constexpr std::int32_t KV_E_BADSTATE = kvdetail::Code(0x80040009u);     // not possible now/here
constexpr std::int32_t KV_E_STOP = kvdetail::Code(0x8004000Du);         // stopped, already reported
constexpr std::int32_t KV_E_BADFILE = kvdetail::Code(0x80040081u);      // invalid file / not open
constexpr std::int32_t KV_E_CANCELLED = kvdetail::Code(0x80040088u);    // cancelled
constexpr std::int32_t KV_E_WRITEFILE = kvdetail::Code(0x8004008Au);    // output file failed

constexpr bool KVSucceeded(std::int32_t hr) { return hr >= 0; }
constexpr bool KVFailed(std::int32_t hr) { return hr < 0; }

// ---------------------------------------------------------------------------
// Interface identifiers.
// ---------------------------------------------------------------------------
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    unsigned char Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// Defined once, in guids.cpp.
extern const GUID IID_IUnknown;
extern const GUID IID_IMalloc;
extern const GUID IID_IQSABuffer;
extern const GUID IID_IQSAFileObject;
extern const GUID IID_IQSAFileResponse;
extern const GUID IID_IKVFileArchive;
extern const GUID IID_IKVFileDeArchiveResponse;
extern const GUID IID_IKVFileDeArchiveResponse2;
extern const GUID IID_IKVStreamableObj;
extern const GUID IID_IKVObjInStream;
extern const GUID IID_IKVObjOutStream;
extern const GUID IID_IQSAPreferences;
extern const GUID IID_IQSAPreferences2;
extern const GUID IID_IQSAPreferences3;
extern const GUID IID_IQSAPreferenceEnumerator;

// ---------------------------------------------------------------------------
// The root interface.
// ---------------------------------------------------------------------------
class IUnknown {
public:
    static const GUID& GetIID() { return IID_IUnknown; }

    virtual std::int32_t QueryInterface(const GUID& iid, void** ppv) = 0;  // slot 1
    virtual std::uint32_t AddRef() = 0;                                     // slot 2
    virtual std::uint32_t Release() = 0;                                    // slot 3

protected:
    // Objects are destroyed by Release, never deleted through an interface.
    ~IUnknown() = default;
};

// ---------------------------------------------------------------------------
// CUnknownIMP: reference counting, lookup and aggregation for a component.
// It is the object's identity: a query for IID_IUnknown on any interface of
// the object answers this part.  Its first three slots are those of IUnknown.
// ---------------------------------------------------------------------------
class CUnknownIMP : public IUnknown {
public:
    CUnknownIMP() = default;
    CUnknownIMP(const CUnknownIMP&) = delete;
    CUnknownIMP& operator=(const CUnknownIMP&) = delete;

    std::int32_t QueryInterface(const GUID& iid, void** ppv) override;  // slot 1
    std::uint32_t AddRef() override;                                    // slot 2
    std::uint32_t Release() override;                                   // slot 3
    virtual ~CUnknownIMP();                                             // slot 4
    virtual std::int32_t SetupAggregation(IUnknown* outer, IUnknown** inner);  // slot 5
    virtual std::int32_t _ActualQI(const GUID& iid, void** ppv) = 0;           // slot 6
    virtual std::uint32_t ActualAddRef();                                      // slot 7
    virtual std::uint32_t ActualRelease();                                     // slot 8
    virtual std::int32_t FinalConstruct();                                     // slot 9
    virtual void FinalRelease();                                               // slot 10

    // The identity pointer (this object's IUnknown part).
    IUnknown* GetUnknown() { return static_cast<IUnknown*>(this); }
    std::int32_t GetRefCount() const { return m_lRefCount; }
    IUnknown* GetOuter() const { return m_pOuter; }

protected:
    // Raw count step used by the creation pattern around FinalConstruct.
    void AdjustRefCount(std::int32_t delta) { m_lRefCount += delta; }

    std::int32_t m_lRefCount = 0;
    IUnknown* m_pOuter = nullptr;
    IUnknown* m_pInner = nullptr;  // null until SetupAggregation, which runs once

    template <class X, class... Interfaces>
    friend class KVComponent;
};

// The inner unknown handed to an aggregating object: its queries reach the
// embedded object's _ActualQI; its own count decides the embedded object's
// lifetime.
class CAggregateImpl : public IUnknown {
public:
    explicit CAggregateImpl(CUnknownIMP* owner) : m_pOwner(owner) {}
    CAggregateImpl(const CAggregateImpl&) = delete;
    CAggregateImpl& operator=(const CAggregateImpl&) = delete;

    std::int32_t QueryInterface(const GUID& iid, void** ppv) override;  // slot 1
    std::uint32_t AddRef() override;                                    // slot 2
    std::uint32_t Release() override;                                   // slot 3
    virtual ~CAggregateImpl();                                          // slot 4

    std::int32_t GetRefCount() const { return m_lRefCount; }

private:
    std::int32_t m_lRefCount = 0;
    CUnknownIMP* m_pOwner;
};

// ---------------------------------------------------------------------------
// KVComponent: the creation pattern and the IUnknown forwarding, written once.
// X derives from KVComponent<X, I1, I2, ...>; the CUnknownIMP part comes first,
// so the object's primary table is CUnknownIMP's.
// ---------------------------------------------------------------------------
template <class X, class... Interfaces>
class KVComponent : public CUnknownIMP, public Interfaces... {
public:
    // Every interface's three IUnknown slots behave as CUnknownIMP's.
    std::int32_t QueryInterface(const GUID& iid, void** ppv) override {
        return CUnknownIMP::QueryInterface(iid, ppv);
    }
    std::uint32_t AddRef() override { return CUnknownIMP::AddRef(); }
    std::uint32_t Release() override { return CUnknownIMP::Release(); }

    // Makes the object and runs FinalConstruct under a temporary reference.
    // The object comes back with a count of 0.
    static std::int32_t CreateObject(X** object) {
        if (object == nullptr) return E_POINTER;
        X* p = new (std::nothrow) X();
        *object = p;
        if (p == nullptr) return E_OUTOFMEMORY;
        CUnknownIMP* base = p;
        base->AdjustRefCount(1);
        std::int32_t hr = base->FinalConstruct();
        base->AdjustRefCount(-1);
        if (KVFailed(hr)) {
            delete base;  // through the virtual destructor
            *object = nullptr;
            return hr;
        }
        return S_OK;
    }

    static X* CreateObject() {
        X* p = nullptr;
        return KVSucceeded(CreateObject(&p)) ? p : nullptr;
    }

    // Makes the object and sets up aggregation; the inner unknown comes back
    // with one reference.
    static std::int32_t CreateInstance(IUnknown* outer, IUnknown** object) {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        X* p = nullptr;
        std::int32_t hr = CreateObject(&p);
        if (KVFailed(hr)) return hr;
        CUnknownIMP* base = p;
        hr = base->SetupAggregation(outer, object);
        if (KVFailed(hr)) delete base;  // never handed out
        return hr;
    }

    static std::int32_t CreateInstance(IUnknown** object) { return CreateInstance(nullptr, object); }

    // Default lookup: IID_IUnknown answers the CUnknownIMP part, each listed
    // interface its own part.  Classes with more to answer override it.
    std::int32_t _ActualQI(const GUID& iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        IUnknown* found = nullptr;
        if (iid == IID_IUnknown) {
            found = GetUnknown();
        } else {
            [[maybe_unused]] X* self = static_cast<X*>(this);
            ((found == nullptr && iid == Interfaces::GetIID()
                  ? (void)(found = static_cast<Interfaces*>(self))
                  : (void)0),
             ...);
        }
        return AnswerInterface(found, ppv);
    }

protected:
    KVComponent() = default;

    // Stores an interface pointer with one added reference, or null and
    // E_NOINTERFACE.
    static std::int32_t AnswerInterface(IUnknown* itf, void** ppv) {
        if (itf == nullptr) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        itf->AddRef();
        *ppv = itf;
        return S_OK;
    }
};

#endif  // KV_COM_GUIDS_H
