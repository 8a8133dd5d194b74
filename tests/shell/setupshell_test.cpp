// The shell object in-process: the outcome of a run for each way it ends,
// the space check, the reader callbacks and the component methods.  The
// archive is handed to the extraction run directly; reading it out of the
// launcher's own file is covered by the launcher tests.
#include "shell/setshapp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kzt_builder.h"
#include "support/testenv.h"

namespace {

using kvtest::Bytes;

// The recorder program is stored as the archive's "seteng.so.6.0" member in every test here; the
// KV_RECORD_* variables set per case choose what it answers, and the log file named by
// KV_RECORD_LOG shows whether it was run.
const std::string kRecorder = KV_RECORDER_PATH;
const std::string kProduct = "PRODUCT Sample 2.0|Suite\n";

std::string FileBytes(const std::string& path) {
    Bytes b = kvtest::ReadBytes(path);
    return std::string(b.begin(), b.end());
}

// Replaces two hooks of the shell: a nonzero `freeSpace` replaces the measured free space (so 0
// cannot be simulated), and `stop` makes PeekMessages answer 1, which the Outcomes table shows
// ends the run as cancelled (outcome 1) before the component is run.
class TestShell : public CKVSetupShellApp {
public:
    TestShell() : CKVSetupShellApp(0) {}

    // The extraction run over `archive`, as after a successful read.
    int Run(const Bytes& archive, const char* commandLine) {
        // One byte more than the archive, zeroed at the end, so even an empty archive gets a real
        // buffer; memcpy is skipped for it because an empty vector's data() may be null.
        m_pArchiveData = new unsigned char[archive.size() + 1];
        if (!archive.empty()) std::memcpy(m_pArchiveData, archive.data(), archive.size());
        m_pArchiveData[archive.size()] = 0;
        m_ulArchiveSize = static_cast<std::uint32_t>(archive.size());
        // Calls the XKVSetupShellApp InitInstance directly with the archive already in memory, so
        // the run goes on as after a successful read of the launcher file.
        return XKVSetupShellApp::InitInstance(commandLine);
    }
    std::uint32_t GetFreeDiskSpace(const char* path) override {
        return freeSpace != 0 ? freeSpace : CKVSetupShellApp::GetFreeDiskSpace(path);
    }
    int PeekMessages() override { return stop ? 1 : CKVSetupShellApp::PeekMessages(); }

    std::uint32_t freeSpace = 0;  // 0: measured
    bool stop = false;

protected:
    // The destructor is protected, so a TestShell can only live on the heap and its lifetime is
    // governed by AddRef and Release.
    ~TestShell() override = default;
};

struct RunResult {
    unsigned short outcome;
    std::string out;
    std::string log;
};

class SetupShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every run works in the test's own directory: the error texts below show the shell
        // putting its kvsetup directory under the working directory.
        ASSERT_GE(chdir(dir_.path().c_str()), 0);
        setenv("HOME", dir_.path().c_str(), 1);
        setenv("KV_RECORD_LOG", (dir_.path() + "/record.log").c_str(), 1);
    }
    void TearDown() override {
        // Clears the recorder's answers so no case leaks into the next test, and leaves the
        // temporary directory before dir_ removes it.
        for (const char* v : {"KV_RECORD_INIT", "KV_RECORD_INSTALL", "KV_RECORD_REBOOT"}) unsetenv(v);
        ASSERT_GE(chdir("/"), 0);
    }

    // Makes a fresh shell per run and checks what every run must leave behind: the reference count
    // back to 0, its temporary directory gone and the working directory restored. The temp path is
    // read before TermInstance so the check afterwards knows which directory had to go.
    RunResult Run(const Bytes& archive, const char* commandLine, std::uint32_t freeSpace = 0, bool stop = false) {
        // A log left by an earlier case would make an empty log impossible; removing it lets an
        // empty log mean the component was not run this time.
        unlink((dir_.path() + "/record.log").c_str());
        TestShell* shell = new TestShell;
        shell->AddRef();
        shell->freeSpace = freeSpace;
        shell->stop = stop;
        testing::internal::CaptureStdout();
        shell->Run(archive, commandLine);
        std::string temp = shell->GetTempPath();
        shell->TermInstance();
        RunResult r{shell->GetInstalStatus(), testing::internal::GetCapturedStdout(),
                    FileBytes(dir_.path() + "/record.log")};
        EXPECT_EQ(shell->Release(), 0u);
        EXPECT_NE(access(temp.c_str(), F_OK), 0) << "temporary directory left: " << temp;
        char cwd[4096];
        EXPECT_EQ(std::string(getcwd(cwd, sizeof cwd)), dir_.path()) << "working directory not restored";
        return r;
    }

    kvtest::EnvGuard home_{"HOME"}, log_{"KV_RECORD_LOG"};
    kvtest::TempDir dir_;
};

TEST_F(SetupShellTest, Outcomes) {
    const Bytes archive = kvtest::BuildKzt({{"seteng.so.6.0", FileBytes(kRecorder)}}, kProduct);
    struct Case {
        const char* what;
        const char* init;
        const char* install;
        const char* reboot;
        bool stop;
        unsigned short outcome;
    } cases[] = {
        {"installed", "0", "0", "0", false, 0},
        {"installed, reboot pending", "0", "0", "1", false, 4},
        {"Install cancelled", "0", "0x80040088", "1", false, 1},
        {"Install failed", "0", "0x80004005", "1", false, 2},
        {"Install answers a success code other than 0", "0", "1", "0", false, 2},
        {"Init failed: a pending reboot does not make it 4", "0x80004005", "0", "1", false, 2},
        {"stopped through the progress hook", "0", "0", "0", true, 1},
    };
    // Outcomes the table expects: 0 installed, 4 installed with a reboot pending, 1 cancelled, 2
    // failed. A pending reboot turns only a full success into 4; with a failing Init or Install
    // the reboot answer does not change the outcome.
    for (const Case& c : cases) {
        setenv("KV_RECORD_INIT", c.init, 1);
        setenv("KV_RECORD_INSTALL", c.install, 1);
        setenv("KV_RECORD_REBOOT", c.reboot, 1);
        // With "-s" nothing reaches standard output in any case, failures included.
        RunResult r = Run(archive, "setup -s", 0, c.stop);
        EXPECT_EQ(r.outcome, c.outcome) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        // Stopping through the progress hook ends the run before the component is started, so the
        // log is empty exactly then.
        EXPECT_EQ(r.log.empty(), c.stop) << c.what;
    }
}

TEST_F(SetupShellTest, SpaceCheck) {
    Bytes archive = kvtest::BuildKzt({{"seteng.so.6.0", FileBytes(kRecorder)}}, kProduct);
    const std::uint32_t fileSize = static_cast<std::uint32_t>(FileBytes(kRecorder).size());
    // The space the check is expected to want: the member's size, one spare megabyte and the
    // archive's size. With a 20000-byte member and a 15000-byte archive that is 20000 + 1048576 +
    // 15000 = 1083576 bytes.
    const std::uint32_t need = fileSize + 1048576 + static_cast<std::uint32_t>(archive.size());
    // A file list that announces 0xFFFFFFFF bytes: the sum with the spare
    // megabyte and the archive must not wrap into a small figure.
    Bytes huge = archive;
    // Offset of the member's size field, taken as 8 + 4 + 1 bytes followed by the name: 26 for the
    // 13-character name.
    const std::size_t sizeField = 8 + 4 + 1 + std::strlen("seteng.so.6.0");
    for (int i = 0; i < 4; ++i) huge[sizeField + i] = 0xFF;
    const std::string error7 = "Setup Error: Could not copy temporary files to " + dir_.path() +
                               "/kvsetup directory: not enough free disk space.\nPlease increase the amount of "
                               "free disk space and try again.\n";
    struct Case {
        const char* what;
        const Bytes* archive;
        std::uint32_t freeSpace;
        const char* commandLine;
        std::string out;
        unsigned short outcome;
    } cases[] = {
        {"fits exactly", &archive, need, "setup -s", "", 0},
        {"one byte short", &archive, need - 1, "setup", error7, 2},
        {"one byte short, silent", &archive, need - 1, "setup -s", "", 2},
        {"announced 4 GiB against nearly 4 GiB free", &huge, 0xFFFFFFF0u, "setup", error7, 2},
        {"announced 4 GiB against the cap", &huge, 0xFFFFFFFFu, "setup -s", "", 0},
    };
    // The two huge cases together show the sum is held at the cap: a wrapped sum of 0xFFFFFFFF +
    // 1048576 + archive size would come out near 1 MiB and pass against 0xFFFFFFF0, while a sum
    // held at 0xFFFFFFFF fails there and just fits the 0xFFFFFFFF case.
    for (const Case& c : cases) {
        RunResult r = Run(*c.archive, c.commandLine, c.freeSpace);
        EXPECT_EQ(r.outcome, c.outcome) << c.what;
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "") << c.what;
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what << ": " << r.out;
        }
        // A failed space check stops the run before the component is started, so it leaves no log.
        EXPECT_EQ(r.log.empty(), c.outcome != 0) << c.what;
    }
}

TEST_F(SetupShellTest, ResponseInterfaceAndWarnings) {
    TestShell* shell = new TestShell;
    EXPECT_EQ(shell->AddRef(), 1u);
    // Each of the three interfaces hands back the same IKVFileDeArchiveResponse2 pointer and adds
    // a reference, which Release takes back to 1.
    for (const GUID* iid : {&IID_IUnknown, &IID_IKVFileDeArchiveResponse, &IID_IKVFileDeArchiveResponse2}) {
        void* p = nullptr;
        EXPECT_EQ(shell->QueryInterface(*iid, &p), S_OK);
        EXPECT_EQ(p, static_cast<IKVFileDeArchiveResponse2*>(shell));
        EXPECT_EQ(shell->Release(), 1u);
    }
    // p starts non-null so the test sees an unknown interface clear it.
    void* p = shell;
    EXPECT_EQ(shell->QueryInterface(IID_IQSABuffer, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);

    testing::internal::CaptureStdout();
    // An empty archive is a one-byte zero buffer with size 0; the failure is reported, and the
    // object is still used for the calls below.
    shell->Run(Bytes(), "setup");  // no archive: the run fails, the shell stays usable
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Setup Error: Setup decompression failed"),
              std::string::npos);
    struct Case {
        std::int32_t status;
        bool reported;
    } warnings[] = {{S_OK, false}, {KV_E_STOP, false}, {KV_E_CANCELLED, false}, {E_FAIL, true}, {KV_E_BADFILE, true}};
    // DeArchiveWarning answers S_OK for each status; S_OK, KV_E_STOP and KV_E_CANCELLED pass
    // silently, while E_FAIL and KV_E_BADFILE print the decompression error.
    for (const Case& c : warnings) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(shell->DeArchiveWarning(c.status), S_OK);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("Setup Error: Setup decompression failed", 0) == 0, c.reported) << c.status << out;
    }
    // size starts at 1 so the 0 from the empty run is seen to be written.
    std::uint32_t size = 1;
    EXPECT_EQ(shell->GetArchiveSize(size), S_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(shell->DeArchiveOpaqueDone(0, nullptr), S_OK);
    testing::internal::CaptureStdout();
    shell->ReportError(6, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Setup Error: Unknown Error #6\n");
    // freeSpace is 0 here, so this reaches the measured figure, which is 0 for an empty path.
    EXPECT_EQ(shell->GetFreeDiskSpace(""), 0u);
    shell->TermInstance();
    // A second TermInstance after the first finds nothing left to undo and must not fail.
    shell->TermInstance();  // twice: nothing left to do
    EXPECT_EQ(shell->Release(), 0u);
}

}  // namespace
