// The sample installer libraries, loaded as the launcher loads them and
// driven through ISetupEngine: what the setup engine installs, where, what
// it prints, and how it fails without leaving half-copied files; the stub's
// refusal.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/txbuffer.h"
#include "shell/setupengine.h"
#include "support/testenv.h"

namespace {

const char* const kSetEng = KV_SETENG_PATH;
const char* const kStubUi = KV_STUBUI_PATH;

// A text as the launcher passes it: the bytes of the product text, or a
// path with its NUL.
IQSABuffer* Text(const std::string& text, bool withNul) {
    // The buffer gets one reference here, which Drive drops with Release; a configuration path is
    // passed with its terminating NUL counted, while product text is not.
    CTXBuffer* b = new CTXBuffer;
    b->AddRef();
    b->Set(reinterpret_cast<const unsigned char*>(text.c_str()),
           static_cast<std::uint32_t>(text.size() + (withNul ? 1 : 0)));
    return b;
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Dot-names of at most two characters, such as "." and "..", are dropped, but longer hidden names
// like a leftover temporary copy are kept so tests can see them; sorting makes the comparisons
// independent of readdir order.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One library, loaded for the whole test, and a scratch tree: "unpacked"
// (the working directory during a run, as the launcher's temporary
// directory is) and room for destinations.
class EngineTest : public ::testing::Test {
protected:
    // RTLD_NOW resolves every symbol at load, so a library with unresolved references fails here
    // rather than midway through a test.
    void Load(const char* path, const char* entry) {
        lib_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        create_ = reinterpret_cast<KVSetupEntryPoint>(dlsym(lib_, entry));
        ASSERT_NE(create_, nullptr);
    }
    // Components are named relative to the working directory, so the engine reads them from
    // "unpacked" with docs/readme.txt and hello in it, as from the launcher's temporary directory.
    void SetUp() override {
        unpacked_ = dir_.path() + "/unpacked";
        ASSERT_EQ(mkdir(unpacked_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((unpacked_ + "/docs").c_str(), 0755), 0);
        Write(unpacked_ + "/docs/readme.txt", "read me\n");
        Write(unpacked_ + "/hello", "#!/bin/sh\necho hello\n");
        ASSERT_EQ(chdir(unpacked_.c_str()), 0);
    }
    // Leaves the scratch tree before the TempDir member is destroyed, and closes the library only
    // if Load got as far as opening it.
    void TearDown() override {
        ASSERT_EQ(chdir("/"), 0);
        if (lib_ != nullptr) dlclose(lib_);
    }

    // The entry point reports through an out-parameter; a library that creates nothing leaves it
    // null, and the cast treats whatever it returns as an ISetupEngine.
    ISetupEngine* NewEngine() {
        IUnknown* created = nullptr;
        create_(&created);
        return static_cast<ISetupEngine*>(created);
    }

    struct Run {
        // -1 marks a step that never ran: install stays -1 when Init fails, both stay -1 when no
        // engine is created.
        std::int32_t init = -1, install = -1;
        std::string out;
    };
    // One launcher-like sequence: mode, Init, destination, Install, Close,
    // Release.
    Run Drive(const std::string& product, const char* config, const char* destination, int mode = -1) {
        // A mode of -1 skips SetUIMode; Close runs even after a failed Init, and the engine's
        // Release must return 0, so no reference is left behind.
        Run r;
        ISetupEngine* engine = NewEngine();
        if (engine == nullptr) return r;
        IQSABuffer* text = Text(product, false);
        IQSABuffer* cfg = config != nullptr ? Text(config, true) : nullptr;
        // Only what the engine prints between here and GetCapturedStdout lands in r.out.
        testing::internal::CaptureStdout();
        if (mode >= 0) engine->SetUIMode(mode);
        r.init = engine->Init(text, cfg, 0);
        if (r.init == 0) {
            if (destination != nullptr) engine->SetDestination(destination);
            r.install = engine->Install();
        }
        engine->Close();
        EXPECT_EQ(engine->IsRebootPending(), 0);
        EXPECT_EQ(engine->Release(), 0u);
        r.out = testing::internal::GetCapturedStdout();
        text->Release();
        if (cfg != nullptr) cfg->Release();
        return r;
    }

    kvtest::TempDir dir_;
    std::string unpacked_;
    void* lib_ = nullptr;
    KVSetupEntryPoint create_ = nullptr;
};

// The PRODUCT line ends in CRLF and the others in LF, so both line endings are parsed; only Hello
// gives a mode, which is why readme.txt is expected at 0644.
const std::string kProduct =
    "PRODUCT Sample 2.0|Suite\r\n"
    "COMPONENT Docs|1.0|docs/readme.txt\n"
    "COMPONENT Hello|2.1|hello|755\n";

class SetupEngineTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Load(kSetEng, KVSETUP_ENGINE_ENTRY);
    }
};

TEST_F(SetupEngineTest, InstallsEveryComponent) {
    const std::string dest = dir_.path() + "/opt/my app";
    Run r = Drive(kProduct, nullptr, dest.c_str());
    EXPECT_EQ(r.init, 0);
    EXPECT_EQ(r.install, 0);
    EXPECT_EQ(r.out, "Installing Sample 2.0 into " + dest + "\n  Docs 1.0: " + dest + "/docs/readme.txt\n  Hello 2.1: " +
                         dest + "/hello\n");
    EXPECT_EQ(Read(dest + "/docs/readme.txt"), "read me\n");
    EXPECT_EQ(Read(dest + "/hello"), "#!/bin/sh\necho hello\n");
    struct stat st;
    ASSERT_EQ(stat((dest + "/hello").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((dest + "/docs/readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Again, silently, over the installed files.
    Write(unpacked_ + "/hello", "new\n");
    // A trailing slash on the destination and silent mode 0: nothing is printed, hello is
    // replaced, and no temporary copy remains beside the installed files.
    r = Drive(kProduct, nullptr, (dest + "/").c_str(), 0);
    EXPECT_EQ(r.install, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Read(dest + "/hello"), "new\n");
    EXPECT_EQ(Entries(dest), (std::vector<std::string>{"docs", "hello"}));
}

TEST_F(SetupEngineTest, DestinationFromTheConfiguration) {
    const std::string cfg = dir_.path() + "/setup.cfg", fromCfg = dir_.path() + "/from-cfg",
                      given = dir_.path() + "/given";
    // Comments, blank lines, spaces around key and value and an unknown key are all tolerated; the
    // second run shows an explicit destination wins over the configured one.
    Write(cfg, "# sample\n\n  destination = " + fromCfg + "  \nother=x\n");
    Run r = Drive(kProduct, cfg.c_str(), nullptr, 1);
    EXPECT_EQ(r.install, 0) << r.out;
    EXPECT_EQ(Read(fromCfg + "/docs/readme.txt"), "read me\n");
    r = Drive(kProduct, cfg.c_str(), given.c_str(), 1);
    EXPECT_EQ(r.install, 0);
    EXPECT_EQ(Read(given + "/docs/readme.txt"), "read me\n");
}

TEST_F(SetupEngineTest, RefusedDescriptions) {
    const std::string missingCfg = dir_.path() + "/none.cfg", badCfg = dir_.path() + "/bad.cfg";
    Write(badCfg, "destination\n");
    struct Case {
        std::string product;
        const char* config;
        std::string message;
    } cases[] = {
        {"", nullptr, "Setup: the product description has no PRODUCT line\n"},
        {"COMPONENT Docs|1.0|docs/readme.txt\n", nullptr, "Setup: the product description has no PRODUCT line\n"},
        {"PRODUCT P 1|k\nCOMPONENT Docs|1.0\n", nullptr, "Setup: bad component line: COMPONENT Docs|1.0\n"},
        {"PRODUCT P 1|k\nCOMPONENT Up|1|../etc/passwd\n", nullptr, "Setup: bad component file name: ../etc/passwd\n"},
        {"PRODUCT P 1|k\nCOMPONENT Abs|1|/etc/passwd\n", nullptr, "Setup: bad component file name: /etc/passwd\n"},
        {"PRODUCT P 1|k\nCOMPONENT M|1|hello|999\n", nullptr, "Setup: bad component mode: COMPONENT M|1|hello|999\n"},
        {"PRODUCT P 1|k\n", missingCfg.c_str(), "Setup: cannot read the configuration file " + missingCfg + "\n"},
        {"PRODUCT P 1|k\n", badCfg.c_str(), "Setup: bad configuration line: destination\n"},
    };
    // Each refused description must fail Init with exactly its message, then print nothing at all
    // when run again in silent mode 0.
    for (const Case& c : cases) {
        Run r = Drive(c.product, c.config, "/never");
        EXPECT_NE(r.init, 0) << c.product;
        EXPECT_EQ(r.out, c.message) << c.product;
        r = Drive(c.product, c.config, "/never", 0);
        EXPECT_EQ(r.out, "") << "silent: " << c.product;
    }
    ISetupEngine* engine = NewEngine();
    testing::internal::CaptureStdout();
    // A null product buffer is refused with its own message, distinct from an empty description.
    EXPECT_NE(engine->Init(nullptr, nullptr, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Setup: the installer carries no product description\n");
    engine->Release();
}

TEST_F(SetupEngineTest, FailuresLeaveNoHalfCopiedFile) {
    const std::string dest = dir_.path() + "/dest", file = dir_.path() + "/file";
    Write(file, "x");
    // The second component's target is a non-empty directory: its copy
    // cannot be renamed into place.
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest + "/hello").c_str(), 0755), 0);
    Write(dest + "/hello/keep", "k");
    struct Case {
        std::string product;
        std::string destination;
        std::string message;
    } cases[] = {
        {kProduct + "COMPONENT Gone|1|missing.txt\n", dir_.path() + "/d1",
         "Setup: component Gone: missing.txt is missing\n"},
        {kProduct, dest, "Setup: component Hello: hello cannot be written: Is a directory\n"},
        {kProduct, file + "/sub", "Setup: cannot create the destination directory " + file + "/sub\n"},
        {kProduct, "relative/dir", "Setup: the destination must be an absolute path: relative/dir\n"},
        {kProduct, "", "Setup: no destination directory (give -dest DIR or destination=DIR in the configuration)\n"},
    };
    // In each case Init succeeds and only Install fails, naming the component or destination at
    // fault.
    for (const Case& c : cases) {
        Run r = Drive(c.product, nullptr, c.destination.c_str());
        EXPECT_EQ(r.init, 0);
        EXPECT_NE(r.install, 0) << c.destination;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    // Components before the failing one are installed; nothing else is left.
    EXPECT_EQ(Entries(dir_.path() + "/d1"), (std::vector<std::string>{"docs", "hello"}));
    // Docs was installed before Hello failed, and the blocking directory keeps only its own file.
    EXPECT_EQ(Entries(dest), (std::vector<std::string>{"docs", "hello"}));
    EXPECT_EQ(Entries(dest + "/hello"), (std::vector<std::string>{"keep"}));
    // The unpacked tree is untouched: no temporary copies were left in the working directory.
    EXPECT_EQ(Entries(unpacked_), (std::vector<std::string>{"docs", "hello"}));
}

TEST_F(SetupEngineTest, InterfaceSlots) {
    ISetupEngine* engine = NewEngine();
    ASSERT_NE(engine, nullptr);
    void* p = nullptr;
    // Asking for IUnknown hands back the engine itself with an added reference, which is why the
    // following Release leaves 1.
    EXPECT_EQ(engine->QueryInterface(IID_IUnknown, &p), 0);
    EXPECT_EQ(p, engine);
    EXPECT_EQ(engine->Release(), 1u);
    EXPECT_EQ(engine->QueryInterface(IID_IQSABuffer, &p), KVSETUP_E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    for (std::int32_t hr : {engine->Reserved7(), engine->Reserved8(), engine->Reserved10(), engine->Reserved11(),
                            engine->Reserved12(), engine->Reserved13()})
        EXPECT_EQ(hr, KVSETUP_E_NOTIMPL);
    // Postponing reboot is accepted but never makes a reboot pending; the entry point refuses a
    // null out-parameter with a nonzero result.
    EXPECT_EQ(engine->SetPostponeReboot(1), 0);
    EXPECT_EQ(engine->IsRebootPending(), 0);
    EXPECT_EQ(engine->Release(), 0u);
    EXPECT_NE(create_(nullptr), 0);
}

class StubTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Load(kStubUi, KVSETUP_STUB_ENTRY);
    }
};

TEST_F(StubTest, SaysTheEngineIsMissingAndFails) {
    // The stub's Init accepts the product, but Install always fails, printing only outside silent
    // mode, and the stub exports no engine entry point.
    Run r = Drive(kProduct, nullptr, "/never");
    EXPECT_EQ(r.init, 0);
    EXPECT_NE(r.install, 0);
    EXPECT_EQ(r.out, "Setup: the full setup engine (seteng.so.6.0) is not available; nothing was installed.\n");
    r = Drive(kProduct, nullptr, "/never", 0);
    EXPECT_NE(r.install, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dlsym(lib_, KVSETUP_ENGINE_ENTRY), nullptr);
}

}  // namespace
