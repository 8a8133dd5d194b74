// Setup shell, platform-independent half: the program's table of library
// directories and the functions through which loaded libraries reach it.
#ifndef KV_SHELL_XSETAPP_H
#define KV_SHELL_XSETAPP_H

#include "platform/dllpath.h"

// The program's one table, constructed before main and destroyed (restoring
// PATH) after it returns.
extern DLLAccessPath Setshell;

// The address of Setshell.
DLLAccessPath* GetDLLAccessPath();

// Stores the entries of an access-path descriptor in Setshell; answers the
// result of SetAccessPaths.  Exported from the program, so that a loaded
// library can hand directories back.
extern "C" std::int32_t SetDLLAccessPath(const char* descriptor);

#endif  // KV_SHELL_XSETAPP_H
