// Setup shell, platform-independent half.
#include "shell/xsetapp.h"

#include "platform/dllacces.h"

DLLAccessPath Setshell;

// C linkage from the declaration in platform/dllacces.h.
__attribute__((visibility("default"))) std::int32_t g_bReportQSACreateInstancePointer = 0;

DLLAccessPath* GetDLLAccessPath() { return &Setshell; }

extern "C" __attribute__((visibility("default"))) std::int32_t SetDLLAccessPath(const char* descriptor) {
    return Setshell.SetAccessPaths(descriptor);
}
