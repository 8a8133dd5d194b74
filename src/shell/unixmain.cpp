// The launcher's entry: one shell object, the arguments joined into one
// command line, the run, the clean-up.  The exit status is always 0.
#include <new>

#include "core/txstring.h"
#include "shell/setshapp.h"

int main(int argc, char** argv) {
    CKVSetupShellApp* app = new (std::nothrow) CKVSetupShellApp(0);
    if (app == nullptr) return 0;
    app->AddRef();

    // Arguments joined with single spaces, none quoted; the string grows to
    // whatever length the arguments have.
    CTXString commandLine;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) commandLine += ' ';
        commandLine += argv[i];
    }

    app->InitInstance(commandLine);
    app->TermInstance();
    app->Release();
    return 0;
}
