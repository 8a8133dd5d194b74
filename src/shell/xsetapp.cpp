// XKVSetupShellApp: the extraction run and the hand-off to the installer.
#include "shell/xsetapp.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "archive/kvztar.h"
#include "archive/memfile.h"
#include "platform/dllacces.h"
#include "prefs/qsapref.h"
#include "shell/comdlg.h"
#include "shell/setupsvc.h"

namespace {

// Candidate names of the temporary directory: seven characters, the last
// ones overwritten by a counter (kvsetup, kvsetu0 ... kvset10 ... kvse998).
constexpr char kTempName[] = "kvsetup";
constexpr int kMaxTempCounter = 999;

// Room the reading step leaves beyond the files themselves.
constexpr std::uint32_t kSpareBytes = 1048576;

// The preference store and key the stub installer library reads.
constexpr char kPrefCompany[] = "Corvane, Inc.";
constexpr char kPrefProduct[] = "Orrery";
constexpr char kPluginKey[] = "PluginFilePath";

// One installer library: how its file name is made and what it exports.
struct InstallerLibrary {
    const char* shortName;
    const char* longName;
    std::uint32_t major, minor;
    const char* entry;
};
// The engine library is tried first; the stub is used only when the engine cannot be opened.
constexpr InstallerLibrary kSetupEngine = {"sete", "seteng", 6, 0, KVSETUP_ENGINE_ENTRY};
constexpr InstallerLibrary kStubLibrary = {"stub", "stubui", 0, 1, KVSETUP_STUB_ENTRY};

// a + b + c without wrapping: a sum beyond 32 bits saturates, so a huge
// archive can never pass the space check as a small one.
std::uint32_t SaturatingSum(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    // Adding in 64 bits keeps three 32-bit values from wrapping: 0xFFFFFFF0 + 1048576 + 0 comes
    // out as 0xFFFFFFFF.
    unsigned long long sum = static_cast<unsigned long long>(a) + b + c;
    return sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

// The open library of one hand-off: its file name, made by CreateName, and
// the path in the temporary directory.
struct LibraryFile {
    char name[256];
    CTXString path;

    // length goes in as the size of name; CreateName fills name from the library's short and long
    // names and its version numbers.
    LibraryFile(const InstallerLibrary& lib, const char* directory) {
        std::uint32_t length = sizeof name;
        DLLAccess::CreateName(lib.shortName, lib.longName, name, length, lib.major, lib.minor);
        // The library file is looked for directly inside the extraction directory.
        path.Format("%s%c%s", directory, '/', name);
    }
};

// The "PluginFilePath" entry written for the stub library: set while the
// object lives, emptied (one NUL) and released when it goes.  The preference
// file is rewritten only when the store is destroyed, so it ends up holding
// the key with an empty value.
class PluginPathEntry {
public:
    // The stored value includes the terminating NUL (strlen + 1 bytes). Write does nothing unless
    // both the store and the buffer were created, so a failed allocation leaves the store
    // untouched.
    explicit PluginPathEntry(const char* tempPath) {
        m_prefs = QSAPreferences::CreateObject();
        if (m_prefs != nullptr) {
            m_prefs->AddRef();
            m_prefs->Open(kPrefCompany, kPrefProduct, 0, 1);
        }
        m_value = new (std::nothrow) CTXBuffer;
        if (m_value != nullptr) {
            m_value->AddRef();
            m_value->Set(reinterpret_cast<const unsigned char*>(tempPath),
                         static_cast<std::uint32_t>(std::strlen(tempPath) + 1));
        }
        Write();
    }
    // The key is emptied to a single NUL before the store is released, so the temporary path does
    // not remain in the preferences after the run.
    ~PluginPathEntry() {
        static const unsigned char kEmpty[1] = {0};
        if (m_value != nullptr) m_value->Set(kEmpty, 1);
        Write();
        if (m_value != nullptr) m_value->Release();
        if (m_prefs != nullptr) m_prefs->Release();
    }
    // Copies would release the store and the buffer twice.
    PluginPathEntry(const PluginPathEntry&) = delete;
    PluginPathEntry& operator=(const PluginPathEntry&) = delete;

private:
    void Write() {
        if (m_prefs != nullptr && m_value != nullptr)
            static_cast<IQSAPreferences*>(m_prefs)->WritePref(kPluginKey, m_value);
    }

    QSAPreferences* m_prefs;
    CTXBuffer* m_value;
};

}  // namespace

// The count starts at 0; main's AddRef takes it to 1. The outcome starts as failed, so a run that
// never reaches an outcome is reported as failed.
XKVSetupShellApp::XKVSetupShellApp(std::uint32_t resourceHandle)
    : m_ulResourceHandle(resourceHandle),
      m_pArchiveData(nullptr),
      m_ulArchiveSize(0),
      m_pTempDir(nullptr),
      m_pOpaqueText(nullptr),
      m_pProgressDlg(nullptr),
      m_lRefCount(0),
      m_pMemFile(nullptr),
      m_usInstalStatus(kKVFailed),
      m_bTempDirMade(false) {}

// Deletes the directory object only; the directory on disk is removed by TermInstance. Disarming
// here stops the handlers from outliving the object.
XKVSetupShellApp::~XKVSetupShellApp() {
    delete m_pTempDir;
    if (m_pOpaqueText != nullptr) m_pOpaqueText->Release();
    delete m_pProgressDlg;
    delete[] m_pArchiveData;
    KVDisarmInterrupts();
}

// ---------------------------------------------------------------------------
// Component methods

std::int32_t XKVSetupShellApp::QueryInterface(const GUID& iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    // All three interfaces are served by the same pointer, and a reference is taken before it is
    // handed out.
    if (iid == IID_IUnknown || iid == IID_IKVFileDeArchiveResponse || iid == IID_IKVFileDeArchiveResponse2) {
        AddRef();
        *ppv = static_cast<IKVFileDeArchiveResponse2*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

std::uint32_t XKVSetupShellApp::AddRef() { return static_cast<std::uint32_t>(++m_lRefCount); }

std::uint32_t XKVSetupShellApp::Release() {
    // The count is not atomic; the object is used from one thread only. Returning 0 avoids
    // touching members after delete this.
    if (--m_lRefCount <= 0) {
        delete this;
        return 0;
    }
    return static_cast<std::uint32_t>(m_lRefCount);
}

// ---------------------------------------------------------------------------
// Shell operations

int XKVSetupShellApp::GetOption(const char* option, CTXString* value) {
    return KVGetOption(m_strCommandLine, option, value);
}

int XKVSetupShellApp::SetProgress(unsigned short percent) {
    // An interrupt stops the run even in silent mode, where there is no display to ask.
    if (PeekMessages()) return 0;
    return m_pProgressDlg != nullptr ? m_pProgressDlg->SetProgress(percent) : 1;
}

void XKVSetupShellApp::SetInstalStatus(unsigned short status) { m_usInstalStatus = status; }

unsigned short XKVSetupShellApp::GetInstalStatus() { return m_usInstalStatus; }

int XKVSetupShellApp::IsSetupAlreadyRunning(const char*) { return 0; }

// Callers get "" rather than null before a directory object exists.
const char* XKVSetupShellApp::GetTempPath() const { return m_pTempDir != nullptr ? m_pTempDir->GetPath() : ""; }

// ---------------------------------------------------------------------------
// The extraction run

bool XKVSetupShellApp::MakeTempDirectory() {
    m_pTempDir = new (std::nothrow) KVTempDirectory;
    if (m_pTempDir == nullptr) return false;
    char name[sizeof kTempName];
    std::memcpy(name, kTempName, sizeof name);
    for (int counter = 0; counter <= kMaxTempCounter;) {
        // Each candidate name is placed anew, so every attempt goes through the working directory,
        // $TMPDIR and /tmp choices again.
        if (!m_pTempDir->SetTempPath(m_ulResourceHandle, name)) return false;
        m_pTempDir->Destroy(0);  // a leftover empty directory of ours goes
        // The assignment records that this run created the directory, and it also yields true as
        // the result.
        if (!m_pTempDir->IsValid() && m_pTempDir->CreateFresh()) return m_bTempDirMade = true;
        char digits[8];
        int n = std::snprintf(digits, sizeof digits, "%d", counter++);
        // The counter's digits overwrite the end of the name. Counter 0 gives "kvsetu0" and
        // counter 10 gives "kvset10". The last name tried is "kvse998", because the loop ends once
        // 999 has been written.
        std::memcpy(name + (sizeof kTempName - 1) - n, digits, static_cast<std::size_t>(n));
    }
    return false;
}

int XKVSetupShellApp::InitInstance(const char* commandLine) {
    m_strCommandLine = commandLine != nullptr ? commandLine : "";
    // Recorded before the hand-off makes the temporary directory current; RunEngine resolves a
    // relative -cfg path against it.
    m_launchDir.SetCurrentDir();

    // From here until the hand-off an interrupt only asks the run to stop,
    // so that the temporary directory is always removed.
    KVArmInterrupts();
    if (!MakeTempDirectory()) {
        KVDisarmInterrupts();
        // When even the directory object could not be allocated, the base name stands in for the
        // path in the message.
        ReportError(3, m_pTempDir != nullptr ? m_pTempDir->GetPath() : kTempName);
        return 0;
    }

    CKVZTarFile* tar = new (std::nothrow) CKVZTarFile;
    IKVFileArchive* archive = tar;
    if (archive != nullptr) archive->AddRef();
    // In silent mode there is no display, and DeArchiveOpaqueDone then skips the product name and
    // the already-running check.
    if (!GetOption("-s", nullptr)) m_pProgressDlg = new (std::nothrow) KVProgressDlg;
    m_pMemFile = new (std::nothrow) KVMemFile(m_pArchiveData, m_ulArchiveSize, this);
    if (m_pMemFile != nullptr) m_pMemFile->AddRef();
    if (archive != nullptr && m_pMemFile != nullptr) {
        // The whole extraction runs inside this call, including the callbacks and the hand-off in
        // DeArchiveDone.
        archive->DeArchive(m_pMemFile, m_pTempDir->GetPath(), this);
    } else {
        // Without a reader or file object, the hand-off's failure path runs directly: status
        // failed, error 2 reported, CloseApp.
        DeArchiveDone(E_OUTOFMEMORY);
    }
    if (m_pMemFile != nullptr) m_pMemFile->Release();
    m_pMemFile = nullptr;
    if (archive != nullptr) archive->Release();

    // Usually already deleted and nulled by DeArchiveDone; deleting null does nothing.
    delete m_pProgressDlg;
    m_pProgressDlg = nullptr;
    // Has no effect when DeArchiveDone already disarmed, because disarming returns early when not
    // armed.
    KVDisarmInterrupts();
    // 1 whatever the outcome; the outcome itself is in m_usInstalStatus.
    return 1;
}

void XKVSetupShellApp::TermInstance() {
    DisposeArchive();
    // Only a directory this run's mkdir created is destroyed, so a path that existed beforehand is
    // never removed.
    if (m_bTempDirMade) {
        m_pTempDir->Destroy(1);
        m_bTempDirMade = false;
    }
}

// ---------------------------------------------------------------------------
// Reader callbacks

std::int32_t XKVSetupShellApp::DeArchiveSize(std::uint32_t totalBytes) {
    // m_pTempDir is set here: the reader calls back only after MakeTempDirectory succeeded.
    const char* path = m_pTempDir->GetPath();
    // For example, 50,000,000 bytes of files plus 1,048,576 spare bytes plus a 20,000,000-byte
    // archive need 71,048,576 free bytes.
    if (SaturatingSum(totalBytes, kSpareBytes, m_ulArchiveSize) > GetFreeDiskSpace(path)) {
        ReportError(7, path);
        // KV_E_STOP makes DeArchiveWarning and DeArchiveDone skip error 2, because error 7 has
        // already been reported.
        return KV_E_STOP;
    }
    return S_OK;
}

std::int32_t XKVSetupShellApp::DeArchiveProgress(unsigned short progress) {
    return SetProgress(progress) == 0 ? KV_E_CANCELLED : S_OK;
}

std::int32_t XKVSetupShellApp::DeArchiveWarning(std::int32_t status) {
    if (status == S_OK) return S_OK;
    // Stop and cancel are either already reported (errors 7 and 8) or were asked for, so they get
    // no second message.
    if (status != KV_E_STOP && status != KV_E_CANCELLED) ReportError(2, nullptr);
    CloseApp();
    return S_OK;
}

std::int32_t XKVSetupShellApp::DeArchiveOpaqueDone(std::int32_t, IQSABuffer* opaque) {
    if (opaque == nullptr) return S_OK;
    // The new reference is taken before the old one is released, so passing the same buffer again
    // does not free it.
    opaque->AddRef();
    if (m_pOpaqueText != nullptr) m_pOpaqueText->Release();
    m_pOpaqueText = opaque;
    if (m_pProgressDlg == nullptr) return S_OK;

    CTXString name(reinterpret_cast<const char*>(opaque->GetBuffer()), static_cast<int>(opaque->GetSize()));
    int at = name.Find("PRODUCT");
    if (at >= 0) {
        // Skips the seven characters of "PRODUCT". " Demo 2|x\n..." is cut at the '\n', then at
        // the '|', then trimmed on the left, giving "Demo 2". Without a PRODUCT marker, the whole
        // text, trimmed on the left, is used.
        name = name.Mid(at + 7);
        int end = name.Find('\n');
        if (end >= 0) name = name.Left(end);
        end = name.Find('|');
        if (end >= 0) name = name.Left(end);
    }
    name.TrimLeft();
    if (name.IsEmpty()) return S_OK;
    if (IsSetupAlreadyRunning(name)) {
        ReportError(8, nullptr);
        return KV_E_CANCELLED;
    }
    m_pProgressDlg->SetDisplayName(name);
    return S_OK;
}

std::int32_t XKVSetupShellApp::GetArchiveSize(std::uint32_t& size) {
    size = m_ulArchiveSize;
    return S_OK;
}

// ---------------------------------------------------------------------------
// The hand-off

std::int32_t XKVSetupShellApp::DeArchiveDone(std::int32_t status) {
    // The installer library runs with the signal handling the launcher was
    // started with.  An interrupt that came after the last progress report
    // still cancels.
    KVDisarmInterrupts();
    // Disarming first means no flag can be set after this check; an interrupt that arrived earlier
    // turns success into cancellation.
    if (status == S_OK && KVInterruptPending()) status = KV_E_CANCELLED;

    delete m_pProgressDlg;
    m_pProgressDlg = nullptr;
    // The archive bytes are freed before the installer library is loaded.
    DisposeArchive();

    if (status != S_OK) {
        // Any failure other than cancellation, including KV_E_STOP, counts as failed.
        SetInstalStatus(status == KV_E_CANCELLED ? kKVCancelled : kKVFailed);
        if (status != KV_E_STOP && status != KV_E_CANCELLED) ReportError(2, nullptr);
        CloseApp();
        return S_OK;
    }

    CKVDirectory previous;
    previous.SetCurrentDir();
    // The library is loaded and run with the temporary directory current; the previous directory
    // is made current again on every way out below.
    m_pTempDir->MakeCurrentDir();

    DLLAccess dll;
    PluginPathEntry* pluginEntry = nullptr;
    const InstallerLibrary* lib = &kSetupEngine;
    LibraryFile file(kSetupEngine, m_pTempDir->GetPath());
    // open answers nonzero when the library cannot be loaded.
    if (dll.open(file.path, 0) != 0) {
        // No engine library: the stub, which learns where the files are from
        // the preference store.
        pluginEntry = new (std::nothrow) PluginPathEntry(m_pTempDir->GetPath());
        lib = &kStubLibrary;
        // The stub's name replaces the engine's, so error 5 names the library that was tried last.
        file = LibraryFile(kStubLibrary, m_pTempDir->GetPath());
        if (dll.open(file.path, 0) != 0) {
            ReportError(5, file.name);
            delete pluginEntry;
            previous.MakeCurrentDir();
            CloseApp();
            return S_OK;
        }
    }

    // A missing entry point, or one that creates nothing, leads to error 5 with the library's file
    // name.
    KVSetupEntryPoint entry = reinterpret_cast<KVSetupEntryPoint>(dll.getSymbol(lib->entry));
    IUnknown* created = nullptr;
    if (entry != nullptr) entry(&created);
    if (created != nullptr) {
        RunEngine(static_cast<ISetupEngine*>(created));
    } else {
        ReportError(5, file.name);
    }

    // The preference entry is emptied after the engine has finished and before the library is
    // unloaded.
    delete pluginEntry;
    dll.close();
    previous.MakeCurrentDir();
    // TermInstance then removes the temporary directory, after dll.close has unloaded the library.
    CloseApp();
    return S_OK;
}

void XKVSetupShellApp::RunEngine(ISetupEngine* engine) {
    CTXBuffer* config = nullptr;
    CTXString value;
    if (GetOption("-cfg", &value) && !value.IsEmpty()) {
        // The working directory is now the temporary directory, so a relative path such as
        // "conf/a.cfg" with launch directory "/home/u" becomes "/home/u/conf/a.cfg".
        if (!IsFullPathName(value)) MakeFullPathName(&value, CTXString(m_launchDir.GetPath()));
        config = new (std::nothrow) CTXBuffer;
        if (config != nullptr) {
            config->AddRef();
            // The path is passed with its terminating NUL.
            config->Set(reinterpret_cast<const unsigned char*>(static_cast<const char*>(value)),
                        static_cast<std::uint32_t>(value.GetLength() + 1));
        }
    }

    // "-s" wins over "-p"; with neither, the engine's own UI mode stays.
    if (GetOption("-s", nullptr)) {
        engine->SetUIMode(0);
    } else if (GetOption("-p", nullptr)) {
        engine->SetUIMode(1);
    }
    if (GetOption("-postponereboot", nullptr)) engine->SetPostponeReboot(1);

    if (engine->Init(m_pOpaqueText, config, m_ulResourceHandle) == S_OK) {
        if (GetOption("-dest", &value) && !value.IsEmpty()) {
            int n = value.GetLength();
            // Removes one pair of enclosing quotes: "\"/opt/app\"" becomes /opt/app. A lone '"' is
            // kept, because n must be at least 2.
            if (n >= 2 && value.GetAt(0) == '"' && value.GetAt(n - 1) == '"') value = value.Mid(1, n - 2);
            engine->SetDestination(value);
        }
        std::int32_t hr = engine->Install();
        // Install's KV_E_CANCELLED means cancelled; any other failure means failed.
        SetInstalStatus(hr == S_OK ? kKVInstalled : hr == KV_E_CANCELLED ? kKVCancelled : kKVFailed);
    } else {
        SetInstalStatus(kKVFailed);
    }
    engine->Close();
    // A pending reboot is checked after Close, and it changes only an installed outcome.
    if (engine->IsRebootPending() && GetInstalStatus() == kKVInstalled) SetInstalStatus(kKVInstalledRebootPending);
    engine->Release();
    if (config != nullptr) config->Release();
}
