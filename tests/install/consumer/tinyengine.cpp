// A tiny installer library, built on the installer-library header alone.
// Install hands the loading program a library directory through the
// program's exported SetDLLAccessPath and answers whether that worked.
#include <dlfcn.h>

#include <new>

#include "shell/setupengine.h"

namespace {

// Answers each ISetupEngine call with a fixed result except Init, which checks for product text,
// and Install, which calls back into the loading program; the object's lifetime is the plain count
// in refs_.
class TinyEngine final : public ISetupEngine {
public:
    std::int32_t QueryInterface(const GUID&, void** ppv) override {
        if (ppv != nullptr) *ppv = nullptr;
        return KVSETUP_E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return ++refs_; }
    // Deletes the object when the count reaches zero; the first reference comes from
    // QSACreateInstance.
    std::uint32_t Release() override {
        if (--refs_ > 0) return refs_;
        delete this;
        return 0;
    }
    std::int32_t Init(IQSABuffer* productText, IQSABuffer*, std::uint32_t) override {
        return productText != nullptr && productText->GetSize() > 0 ? KVSETUP_S_OK : KVSETUP_E_FAIL;
    }
    std::int32_t Close() override { return KVSETUP_S_OK; }
    std::int32_t Install() override {
        using Setter = std::int32_t (*)(const char*);
        // RTLD_DEFAULT searches the global symbols of the process, so the lookup succeeds only if
        // the loading program exports SetDLLAccessPath.
        Setter host = reinterpret_cast<Setter>(dlsym(RTLD_DEFAULT, "SetDLLAccessPath"));
        // The "\0" in the literal makes the argument end in two NUL bytes.
        return host != nullptr ? host("DT_Plugins=/opt/tiny\0") : KVSETUP_E_FAIL;
    }
    std::int32_t Reserved7() override { return KVSETUP_E_NOTIMPL; }
    std::int32_t Reserved8() override { return KVSETUP_E_NOTIMPL; }
    std::int32_t SetUIMode(int) override { return KVSETUP_S_OK; }
    std::int32_t Reserved10() override { return KVSETUP_E_NOTIMPL; }
    std::int32_t Reserved11() override { return KVSETUP_E_NOTIMPL; }
    std::int32_t Reserved12() override { return KVSETUP_E_NOTIMPL; }
    std::int32_t Reserved13() override { return KVSETUP_E_NOTIMPL; }
    std::int32_t SetDestination(const char*) override { return KVSETUP_S_OK; }
    std::int32_t SetPostponeReboot(int) override { return KVSETUP_S_OK; }
    int IsRebootPending() override { return 0; }

private:
    std::uint32_t refs_ = 0;
};

}  // namespace

// extern "C" keeps the name unmangled and default visibility exports it; on success the caller
// receives an object already holding one reference, which it must Release.
extern "C" __attribute__((visibility("default"))) std::int32_t QSACreateInstance(IUnknown** engine) {
    if (engine == nullptr) return KVSETUP_E_FAIL;
    TinyEngine* e = new (std::nothrow) TinyEngine;
    if (e == nullptr) return KVSETUP_E_FAIL;
    e->AddRef();
    *engine = e;
    return KVSETUP_S_OK;
}
