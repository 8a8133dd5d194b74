// A setup engine that installs nothing: the benchmark's stand-in, so that a
// run measures the launcher (exec, extraction, hand-off, clean-up) alone.
#include "engine_base.h"

namespace {
class NoopEngine final : public KVEngineBase<NoopEngine> {
public:
    std::int32_t Init(IQSABuffer*, IQSABuffer*, std::uint32_t) override { return KVSETUP_S_OK; }
    std::int32_t Close() override { return KVSETUP_S_OK; }
    std::int32_t Install() override { return KVSETUP_S_OK; }
    std::int32_t SetDestination(const char*) override { return KVSETUP_S_OK; }
    std::int32_t SetPostponeReboot(int) override { return KVSETUP_S_OK; }
    int IsRebootPending() override { return 0; }
};
}  // namespace

KVSETUP_EXPORT std::int32_t QSACreateInstance(IUnknown** engine) { return NoopEngine::Create(engine); }
