// A tiny program on kvcore: loads the installer library named on its command
// line, drives its engine through Init and Install, and prints what the
// library handed back through SetDLLAccessPath.
#include <cstdio>
#include <new>

#include "com/guids.h"
#include "core/txbuffer.h"
#include "core/txstring.h"
#include "platform/dllacces.h"
#include "platform/dllpath.h"
#include "shell/setupengine.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    DLLAccess library;
    if (library.open(argv[1], 0) != 0) {
        std::printf("open failed: %s\n", library.GetErrorString());
        return 1;
    }
    auto entry = reinterpret_cast<KVSetupEntryPoint>(library.getSymbol(KVSETUP_ENGINE_ENTRY));
    IUnknown* object = nullptr;
    if (entry == nullptr || entry(&object) != 0 || object == nullptr) {
        std::printf("no engine\n");
        return 1;
    }
    ISetupEngine* engine = static_cast<ISetupEngine*>(object);

    CTXBuffer* text = new (std::nothrow) CTXBuffer;
    if (text == nullptr) return 1;
    text->AddRef();
    CTXString product("PRODUCT Tiny 1.0|Tool");
    text->Set(reinterpret_cast<const unsigned char*>(static_cast<const char*>(product)),
              static_cast<std::uint32_t>(product.GetLength() + 1));
    std::int32_t init = engine->Init(text, nullptr, 0);
    std::int32_t install = engine->Install();
    engine->Close();
    engine->Release();
    text->Release();

    const char* plugins = GetDLLAccessPath()->GetPath(DLLAccessPath::DT_Plugins);
    std::printf("Init=%d Install=%d DT_Plugins=%s\n", static_cast<int>(init), static_cast<int>(install),
                plugins != nullptr ? plugins : "(none)");
    return library.close();
}
