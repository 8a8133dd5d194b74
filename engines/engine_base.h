// The common half of the sample installer libraries: reference counting,
// the interface lookup, the slots the launcher never calls, the UI mode, and
// the entry-point body.  Built against shell/setupengine.h alone, as any
// installer library built outside this project would be.
//
// Derived classes are final: the last Release deletes them as their own
// class, with no virtual destructor in the table.
//
// An engine object starts with a count of 0; the entry point takes the one
// reference the launcher owns, and the Release that reaches 0 deletes it.
#ifndef KV_ENGINES_ENGINE_BASE_H
#define KV_ENGINES_ENGINE_BASE_H

#include <cstdint>
#include <cstring>
#include <new>

#include "shell/setupengine.h"

#define KVSETUP_EXPORT extern "C" __attribute__((visibility("default")))

// UI mode before SetUIMode is called: neither "-s" nor "-p" was given.
constexpr int kKVUIModeNormal = 2;
constexpr int kKVUIModeSilent = 0;

template <class Derived>
class KVEngineBase : public ISetupEngine {
public:
    KVEngineBase(const KVEngineBase&) = delete;
    KVEngineBase& operator=(const KVEngineBase&) = delete;

    std::int32_t QueryInterface(const GUID& iid, void** ppv) override {
        if (ppv == nullptr) return static_cast<std::int32_t>(0x80004003u);
        if (SameGuid(iid, IID_IUnknown) || SameGuid(iid, IID_ISetupEngine)) {
            AddRef();
            *ppv = static_cast<ISetupEngine*>(this);
            return KVSETUP_S_OK;
        }
        *ppv = nullptr;
        return KVSETUP_E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return ++m_refs; }
    std::uint32_t Release() override {
        if (--m_refs > 0) return m_refs;
        delete static_cast<Derived*>(this);
        return 0;
    }

    std::int32_t SetUIMode(int mode) override {
        m_uiMode = mode;
        return KVSETUP_S_OK;
    }
    std::int32_t Reserved7() override { return KVSETUP_E_NOTIMPL; }
    std::int32_t Reserved8() override { return KVSETUP_E_NOTIMPL; }
    std::int32_t Reserved10() override { return KVSETUP_E_NOTIMPL; }
    std::int32_t Reserved11() override { return KVSETUP_E_NOTIMPL; }
    std::int32_t Reserved12() override { return KVSETUP_E_NOTIMPL; }
    std::int32_t Reserved13() override { return KVSETUP_E_NOTIMPL; }

    // The body of an entry point: a new engine with the caller's reference.
    static std::int32_t Create(IUnknown** engine) {
        if (engine == nullptr) return static_cast<std::int32_t>(0x80004003u);
        *engine = nullptr;
        Derived* object = new (std::nothrow) Derived();
        if (object == nullptr) return static_cast<std::int32_t>(0x8007000Eu);
        object->AddRef();
        *engine = static_cast<ISetupEngine*>(object);
        return KVSETUP_S_OK;
    }

protected:
    KVEngineBase() = default;
    ~KVEngineBase() = default;

    bool Silent() const { return m_uiMode == kKVUIModeSilent; }

    static bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

    int m_uiMode = kKVUIModeNormal;

private:
    std::uint32_t m_refs = 0;
};

#endif  // KV_ENGINES_ENGINE_BASE_H
