// stubui.so.0.1: the stand-in the launcher loads when the setup engine
// library cannot be loaded.  It says so (unless silent) and fails, so the
// user learns that the installer is incomplete instead of seeing nothing.
#include <cstdio>

#include "engine_base.h"

namespace {

class StubEngine final : public KVEngineBase<StubEngine> {
public:
    std::int32_t Init(IQSABuffer*, IQSABuffer*, std::uint32_t) override { return KVSETUP_S_OK; }
    std::int32_t Close() override { return KVSETUP_S_OK; }
    std::int32_t Install() override {
        if (!Silent()) {
            std::printf("Setup: the full setup engine (seteng.so.6.0) is not available; "
                        "nothing was installed.\n");
            std::fflush(stdout);
        }
        return KVSETUP_E_FAIL;
    }
    std::int32_t SetDestination(const char*) override { return KVSETUP_S_OK; }
    std::int32_t SetPostponeReboot(int) override { return KVSETUP_S_OK; }
    int IsRebootPending() override { return 0; }
};

}  // namespace

KVSETUP_EXPORT std::int32_t StubCreateInstance(IUnknown** engine) { return StubEngine::Create(engine); }
