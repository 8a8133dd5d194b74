// XKVSetupShellApp: the platform-independent half of the setup shell object.
// It holds the shell's state, runs the extraction run (the temporary
// directory, the de-archiving with the shell as the reader's response) and
// the hand-off to the installer library, and leaves the platform's pieces to
// CKVSetupShellApp (setshapp.h).
//
// A launch: main creates the object (count 0, outcome 2), takes one
// reference, calls InitInstance, TermInstance and Release.  Everything of a
// run happens nested inside InitInstance: the archive reader calls the
// response slots 4 to 9 from inside DeArchive, and the hand-off runs inside
// DeArchiveDone.  TermInstance then deletes the temporary directory, after
// the installer library has been unloaded.
//
// Virtual table, in slot order: the response interfaces (1-9), then 10-23
// below, then the destructor (24), which only CKVSetupShellApp defines in
// substance.  Installer libraries never see this table; the archive reader
// sees slots 1 to 9.
//
// Ownership: the archive block (until the hand-off frees it), the directory
// objects, the progress display and one reference to the product text.
#ifndef KV_SHELL_XSETAPP_H
#define KV_SHELL_XSETAPP_H

#include <cstdint>

#include "archive/archread.h"
#include "com/guids.h"
#include "core/txbuffer.h"
#include "core/txstring.h"
#include "platform/kvdir.h"
#include "shell/setupengine.h"

class KVMemFile;
class KVProgressDlg;
class KVTempDirectory;

// Outcome of a run (m_usInstalStatus).
enum : unsigned short {
    kKVInstalled = 0,
    kKVCancelled = 1,
    kKVFailed = 2,  // also the value before any outcome is known
    kKVInstalledRebootPending = 4,
};

class XKVSetupShellApp : public IKVFileDeArchiveResponse2 {
public:
    explicit XKVSetupShellApp(std::uint32_t resourceHandle);
    XKVSetupShellApp(const XKVSetupShellApp&) = delete;
    XKVSetupShellApp& operator=(const XKVSetupShellApp&) = delete;

    // IID_IUnknown, IID_IKVFileDeArchiveResponse, IID_IKVFileDeArchiveResponse2.
    std::int32_t QueryInterface(const GUID& iid, void** ppv) override;  // 1
    std::uint32_t AddRef() override;                                    // 2
    // Destroys the object when the count reaches 0 or below.
    std::uint32_t Release() override;  // 3

    // Keeps the product text (one reference); with a progress display, takes
    // the product name from its PRODUCT line for the display.
    std::int32_t DeArchiveOpaqueDone(std::int32_t status, IQSABuffer* opaque) override;  // 4
    // The hand-off to the installer library; always S_OK.
    std::int32_t DeArchiveDone(std::int32_t status) override;  // 5
    // Reports error 2 for a status other than 0, KV_E_STOP, KV_E_CANCELLED.
    std::int32_t DeArchiveWarning(std::int32_t status) override;  // 6
    // KV_E_STOP (error 7 reported) when the files, 1 MiB and the archive do
    // not fit into the free space of the temporary directory.
    std::int32_t DeArchiveSize(std::uint32_t totalBytes) override;  // 7
    // KV_E_CANCELLED when SetProgress asks to stop.
    std::int32_t DeArchiveProgress(unsigned short progress) override;  // 8
    std::int32_t GetArchiveSize(std::uint32_t& size) override;        // 9

    // Makes the temporary directory and runs the de-archiving (and with it
    // the hand-off).  1 when the de-archiving ran, 0 when no temporary
    // directory could be made.
    virtual int InitInstance(const char* commandLine);  // 10
    // Frees the archive and deletes the temporary directory this run made.
    virtual void TermInstance();  // 11
    // Prints "<title>: <text>\n" on standard output, unless "-s" is given.
    virtual void ReportError(std::uint32_t code, const char* argument) = 0;  // 12
    // Option lookup in the command line (setupsvc.h, KVGetOption).
    virtual int GetOption(const char* option, CTXString* value);  // 13
    // 0 to stop: when PeekMessages reports an interrupt.  Otherwise the
    // progress display's answer (1), or 1 without a display.
    virtual int SetProgress(unsigned short percent);  // 14
    virtual void CloseApp() = 0;                      // 15
    // Frees the archive bytes; the recorded size stays.  May be repeated.
    virtual void DisposeArchive() = 0;                          // 16
    virtual void SetInstalStatus(unsigned short status);        // 17
    virtual unsigned short GetInstalStatus();                   // 18
    // Nonzero when the run is to stop (an interrupt arrived).
    virtual int PeekMessages() = 0;                             // 19
    // Always 0 on this platform.
    virtual int IsSetupAlreadyRunning(const char* product);     // 20
    virtual int IsFullPathName(const char* path) = 0;           // 21
    // *path becomes base + "/" + *path.
    virtual void MakeFullPathName(CTXString* path, const CTXString& base) = 0;  // 22
    virtual std::uint32_t GetFreeDiskSpace(const char* path) = 0;               // 23

    std::uint32_t GetResourceHandle() const { return m_ulResourceHandle; }
    const char* GetTempPath() const;  // "" before InitInstance

protected:
    virtual ~XKVSetupShellApp();  // 24

    std::uint32_t m_ulResourceHandle;
    unsigned char* m_pArchiveData;  // archive bytes and one NUL; new[]
    std::uint32_t m_ulArchiveSize;
    KVTempDirectory* m_pTempDir;
    IQSABuffer* m_pOpaqueText;
    KVProgressDlg* m_pProgressDlg;
    std::int32_t m_lRefCount;
    KVMemFile* m_pMemFile;
    CTXString m_strCommandLine;
    unsigned short m_usInstalStatus;
    CKVDirectory m_launchDir;
    bool m_bTempDirMade;  // this run created m_pTempDir's directory

private:
    // The first half of InitInstance: a fresh kvsetup, kvsetu0 ... kvse998.
    bool MakeTempDirectory();
    // Steps of the hand-off once a library is open and its entry point found.
    void RunEngine(ISetupEngine* engine);
};

#endif  // KV_SHELL_XSETAPP_H
