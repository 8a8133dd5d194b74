// CKVSetupShellApp: the Unix half of the setup shell object.  It reads the
// archive out of the launcher's own file and supplies the platform pieces
// the base leaves abstract: error reports on standard output, the archive
// block, the interrupt check, path helpers and the free-space figure.  It
// adds no state of its own.
//
// The launcher's file is opened as /proc/self/exe, which names the running
// program whatever it was started as (through PATH by a bare name, by a path
// with spaces); only where that is unavailable is the first word of the
// command line opened instead.  The archive is the last KVPayloadLength()
// bytes of that file (shell/payload.h).
#ifndef KV_SHELL_SETSHAPP_H
#define KV_SHELL_SETSHAPP_H

#include <cstdint>

#include "shell/xsetapp.h"

class CKVSetupShellApp : public XKVSetupShellApp {
public:
    explicit CKVSetupShellApp(std::uint32_t resourceHandle);

    // Reads the archive, then runs the base InitInstance.  0 when the
    // archive could not be read (a fixed line on standard output, then the
    // report of error 1).
    int InitInstance(const char* commandLine) override;
    void ReportError(std::uint32_t code, const char* argument) override;
    void CloseApp() override;  // nothing to close on this platform
    void DisposeArchive() override;
    int PeekMessages() override;  // nonzero once SIGINT, SIGTERM or SIGHUP arrived
    // 1 when the path begins with "/".
    int IsFullPathName(const char* path) override;
    void MakeFullPathName(CTXString* path, const CTXString& base) override;
    // Bytes available to the user on the file system of `path`, capped at
    // 0xFFFFFFFF; 0 for an empty path.
    std::uint32_t GetFreeDiskSpace(const char* path) override;

protected:
    ~CKVSetupShellApp() override;

private:
    // Reads the archive of the launcher file `path` into the shell's block.
    // Answers the fixed message of the failure, or null on success.
    const char* ReadArchive(const char* path);
};

#endif  // KV_SHELL_SETSHAPP_H
