// The packed launcher, run as a process in a temporary working directory with
// a temporary HOME: its output, what reaches the installer library (a
// recording one, built against the installer-library header alone), the
// temporary directory's life, and every way a run can end.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzt_builder.h"
#include "launcher_fixture.h"
#include "process.h"
#include "support/testenv.h"

namespace {

using kvtest::ArchiveFile;
using kvtest::Bytes;
using kvtest::Exists;
using kvtest::FileBytes;

// The three paths come from compile-time macros: the launcher to pack, the recording library that
// is copied into archives under a library's name, and a library used where a test needs an entry
// point to be missing.
const std::string kLauncher = KV_LAUNCHER_PATH;
const std::string kRecorder = KV_RECORDER_PATH;
const std::string kNoEntry = KV_NOENTRY_PATH;

const std::string kProduct = "PRODUCT Sample 2.0|Suite\nCOMPONENT Docs|1.0|docs/readme.txt\n";
// The same text as the product string, but with each newline written as a backslash and an "n", as
// the recorder logs it, so the Init call stays on one log line.
const std::string kProductLogged = "PRODUCT Sample 2.0|Suite\\nCOMPONENT Docs|1.0|docs/readme.txt\\n";
// Every run without -s starts its standard output with this banner, then the progress dots, then a
// newline.
const std::string kBanner = "\nExtracting files for Corvane installation...";

// A missing file yields an empty string, because streaming an empty buffer only sets the stream's
// failbit. Log() and Pref() rely on this to mean "never written".
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Entries of `dir` whose names start with "kvse" (the temporary directories).
std::vector<std::string> TempDirsIn(const std::string& dir) {
    // A directory that cannot be opened yields an empty list. readdir order is unspecified, so
    // Finish sorts the result before comparing.
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("kvse", 0) == 0) found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

// The dots the progress display prints for a run over `archive`: the reader
// asks for 8 bytes, the file list, 4 bytes, the opaque block (when not
// empty), then 512 bytes at a time, and reports consumed / size x 30 after
// every delivery.
std::string ExpectedDots(const Bytes& archive) {
    // Reads the big-endian 32-bit value at `at`. h is the file list's length, taken from bytes 4
    // to 7, and l is the opaque block's length, which follows the 8-byte header and the file list.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{archive[at]} << 24) | (std::uint32_t{archive[at + 1]} << 16) |
               (std::uint32_t{archive[at + 2]} << 8) | std::uint32_t{archive[at + 3]};
    };
    std::uint32_t h = be32(4), l = be32(8 + h);
    std::vector<std::uint32_t> reads = {8, h, 4};
    if (l > 0) reads.push_back(l);
    const std::uint32_t size = static_cast<std::uint32_t>(archive.size());
    std::string dots;
    unsigned last = 0;
    auto report = [&](std::uint32_t c) {
        // Truncated toward zero. A dot appears only when a report lands exactly on 10, 20 or 30
        // and is higher than the last one; a jump from 9 to 11 prints nothing. For example, with
        // size 2000, h 100 and l 56, the totals 8, 108, 112, 168, 680, 1192, 1704 and 2000 give 0,
        // 1, 1, 2, 10, 17, 25 and 30, which is "..".
        unsigned p = static_cast<unsigned short>(static_cast<double>(c) / size * 30.0);
        if (p > last) {
            last = p;
            if (p % 10 == 0) dots += '.';
        }
    };
    std::uint32_t c = 0;
    // The header reads come first, then 512-byte steps. The last step is clipped to size, so the
    // final report is always exactly 30.
    for (std::uint32_t r : reads) report(c += r);
    while (c < size) report(c = std::min(size, c + 512));
    return dots;
}

// Each test packs a launcher under the fixture's root and runs it through Run or Finish. These
// check every exit and the temporary directories left behind.
class LauncherTest : public kvtest::LauncherFixture {
protected:
    // ReadOnlyWorkingDirectory sets the working directory to 0555. Write permission must come back
    // before any entry can be removed from it.
    void TearDown() override { chmod(work_.c_str(), 0755); }

    // The recording library under the engine's (or another) name.
    static ArchiveFile Library(const std::string& source, const char* name) { return {name, FileBytes(source)}; }
    // Both helpers pack the same recorder with no prefix. Only the file name decides whether the
    // launcher takes the engine path, through QSACreateInstance, or the stub path, through
    // StubCreateInstance.
    static ArchiveFile Engine() { return Library(kRecorder, "seteng.so.6.0"); }
    static ArchiveFile Stub() { return Library(kRecorder, "stubui.so.0.1"); }

    // Packs `archive` behind a copy of the launcher at `path` (default:
    // <root>/setup).
    std::string Pack(const Bytes& archive, std::string path = "") {
        // Each call overwrites the same default file, so a test that packs again replaces the
        // launcher it runs.
        if (path.empty()) path = root_.path() + "/setup";
        EXPECT_TRUE(kvtest::PackLauncher(kLauncher, archive, path));
        return path;
    }
    // Keeps the exact bytes in archive_ so that ExpectedDots can recompute the progress from the
    // archive that was packed.
    std::string Pack(const std::vector<ArchiveFile>& files, const std::string& opaque = kProduct) {
        archive_ = kvtest::BuildKzt(files, opaque);
        return Pack(archive_);
    }

    // argv[0] is the program path, and the process starts in work_. Tests pass HOME or TMPDIR in
    // `env` to replace the defaults; a null value leaves the variable unset.
    kvtest::ProcessResult Run(const std::string& program, std::vector<std::string> args,
                              std::vector<std::pair<std::string, const char*>> env = {}) {
        kvtest::ProcessCall call;
        call.file = program;
        call.argv = {program};
        call.argv.insert(call.argv.end(), args.begin(), args.end());
        call.cwd = work_;
        // KV_RECORD_LOG tells the recorder where to write its log, and TMPDIR is unset by default
        // so the temporary directory goes in the working directory.
        call.env = {{"HOME", home_.c_str()}, {"KV_RECORD_LOG", log_.c_str()}, {"TMPDIR", nullptr}};
        call.env.insert(call.env.end(), env.begin(), env.end());
        return Finish(kvtest::RunProcess(call));
    }

    // Every run exits 0 and leaves no temporary directory behind.
    kvtest::ProcessResult Finish(kvtest::ProcessResult r) {
        // A zero status is expected on every run, including the ones that report setup errors or
        // are interrupted.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> now = TempDirsIn(work_);
        std::sort(now.begin(), now.end());
        // leftovers_ must be in sorted order to match. A test lists here only the kvse* entries it
        // planted, so any other entry means the launcher left its directory behind.
        EXPECT_EQ(now, leftovers_) << "temporary directory left in the working directory";
        return r;
    }

    // Returns an empty list when no library wrote a log during the run.
    std::vector<std::string> Log() {
        std::vector<std::string> lines;
        std::istringstream in(ReadText(log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool Logged(const std::string& prefix) {
        for (const std::string& line : Log())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // The preference file in the temporary HOME, or "" when it does not exist.
    std::string Pref() { return ReadText(home_ + "/.Corvane_Orrery_01"); }

    Bytes archive_;
    std::vector<std::string> leftovers_;  // kvse* entries a test planted itself
};

// Each engine call is logged with the process's working directory. The recorder's "tempdir=exists"
// shows the library is unloaded before kvsetup is removed.
TEST_F(LauncherTest, CallOrderProgressAndWorkingDirectory) {
    std::string setup = Pack({Engine(), {"docs/readme.txt", "hello\n"}});
    auto r = Run(setup, {});
    // Standard error stays empty on success, and all text goes to standard output.
    EXPECT_EQ(r.out, kBanner + ExpectedDots(archive_) + "\n");
    EXPECT_EQ(r.err, "");
    const std::string temp = work_ + "/kvsetup";
    std::vector<std::string> expected = {
        "load cwd=" + temp,
        "entry QSACreateInstance cwd=" + temp,
        "Init text=" + kProductLogged + " cfg=null handle=0 cwd=" + temp,
        "Install",
        "Close",
        "IsRebootPending",
        "Release 0",
        "unload tempdir=exists",
    };
    EXPECT_EQ(Log(), expected);
    EXPECT_FALSE(Exists(temp));
    EXPECT_FALSE(Exists(home_ + "/.Corvane_Orrery_01")) << "the engine path touched the preference store";
}

TEST_F(LauncherTest, LibrarySeesOnlyTheExportedSymbols) {
    // The library calls back SetDLLAccessPath, reads the report switch and
    // finds the stamp; nothing else of the launcher reaches it, and its own
    // C++ runtime is the one it uses.
    std::string setup = Pack({Engine()});
    // KV_RECORD_HOST has the recorder log its checks on the host as the third line, after the load
    // and entry lines.
    Run(setup, {"-s"}, {{"KV_RECORD_HOST", "1"}});
    std::vector<std::string> log = Log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[2], "host SetDLLAccessPath=0 report=0 stamp=found kvcore=hidden new=elsewhere");
    EXPECT_TRUE(Logged("Install"));
    EXPECT_TRUE(Logged("unload tempdir=exists"));
}

TEST_F(LauncherTest, ProgressDotsFollowTheReportedValues) {
    // A larger archive makes more reads, so that 10 and 20 can be hit.
    std::string big;
    // Builds about 300000 bytes of decimal text. The three runs trim the file by 0, 37 and 74
    // bytes, so the reports land differently and each dot string is recomputed.
    for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 2654435761u) + "\n";
    for (int n = 0; n < 3; ++n) {
        std::string setup = Pack({Engine(), {"data.bin", big.substr(0, big.size() - n * 37)}});
        auto r = Run(setup, {});
        EXPECT_EQ(r.out, kBanner + ExpectedDots(archive_) + "\n");
    }
}

TEST_F(LauncherTest, OptionsReachTheEngine) {
    std::string setup = Pack({Engine()});
    // A relative -cfg path is made absolute against the launcher's working directory, not the
    // temporary directory it runs the library in.
    const std::string cfgRelative = "cfg=" + work_ + "/conf/a.cfg\\0";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> calls;  // the option calls, in order, before Init
        std::string cfg;
        // The cases show that -s wins over -p in either order and is passed before
        // -postponereboot. A quoted -dest loses its quotes only when both ends are quoted, and
        // unquoted words are joined with spaces up to the next option. An option missing its
        // value, or a near-miss such as "x-s" or "-destination", is ignored.
        std::string destination;  // "" : SetDestination not called
    } cases[] = {
        {{}, {}, "cfg=null", ""},
        {{"-s"}, {"SetUIMode 0"}, "cfg=null", ""},
        {{"-p"}, {"SetUIMode 1"}, "cfg=null", ""},
        {{"-s", "-p"}, {"SetUIMode 0"}, "cfg=null", ""},
        {{"-p", "-s"}, {"SetUIMode 0"}, "cfg=null", ""},
        {{"-postponereboot"}, {"SetPostponeReboot 1"}, "cfg=null", ""},
        {{"-postponereboot", "-p"}, {"SetUIMode 1", "SetPostponeReboot 1"}, "cfg=null", ""},
        {{"-cfg", "conf/a.cfg"}, {}, cfgRelative, ""},
        {{"-cfg", "/etc/x.cfg", "-p"}, {"SetUIMode 1"}, "cfg=/etc/x.cfg\\0", ""},
        {{"-cfg"}, {}, "cfg=null", ""},
        {{"-dest", "/opt/app"}, {}, "cfg=null", "/opt/app"},
        {{"-dest", "\"/opt/my app\""}, {}, "cfg=null", "/opt/my app"},
        {{"-dest", "\"/opt/x"}, {}, "cfg=null", "\"/opt/x"},
        {{"-dest", "/opt/x\""}, {}, "cfg=null", "/opt/x\""},
        {{"-dest", "/opt/my", "dir", "-s"}, {"SetUIMode 0"}, "cfg=null", "/opt/my dir"},
        {{"-dest"}, {}, "cfg=null", ""},
        {{"x-s", "-destination", "/a"}, {}, "cfg=null", ""},
    };
    for (const Case& c : cases) {
        // Removing the log first means Log() holds only this run's lines.
        unlink(log_.c_str());
        auto r = Run(setup, c.args);
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        std::vector<std::string> log = Log();
        ASSERT_GE(log.size(), 2u + c.calls.size() + 1) << what;
        std::vector<std::string> calls(log.begin() + 2, log.begin() + 2 + c.calls.size());
        EXPECT_EQ(calls, c.calls) << what;
        const std::string& init = log[2 + c.calls.size()];
        // The spaces around the value match the whole cfg field inside the Init line.
        EXPECT_NE(init.find(" " + c.cfg + " "), std::string::npos) << what << ": " << init;
        const std::string& next = log[3 + c.calls.size()];
        EXPECT_EQ(next, c.destination.empty() ? "Install" : "SetDestination " + c.destination) << what;
        bool silent = std::find(c.args.begin(), c.args.end(), "-s") != c.args.end();
        // Only -s silences the banner; -p alone still prints.
        EXPECT_EQ(r.out.empty(), silent) << what;
    }
}

// Entries in env make the recorder return the given results. Every outcome ends with exit 0, the
// normal output and no message, and Close and IsRebootPending still follow.
TEST_F(LauncherTest, EngineOutcomes) {
    std::string setup = Pack({Engine()});
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, const char*>> env;
        std::vector<std::string> tail;  // log after Init
    } cases[] = {
        {"Init fails: no Install, Close and IsRebootPending still",
         {{"KV_RECORD_INIT", "0x80004005"}},
         {"Close", "IsRebootPending", "Release 0", "unload tempdir=exists"}},
        {"Install fails",
         {{"KV_RECORD_INSTALL", "0x80004005"}, {"KV_RECORD_REBOOT", "1"}},
         {"Install", "Close", "IsRebootPending", "Release 0", "unload tempdir=exists"}},
        {"Install cancelled",
         {{"KV_RECORD_INSTALL", "0x80040088"}},
         {"Install", "Close", "IsRebootPending", "Release 0", "unload tempdir=exists"}},
    };
    for (const Case& c : cases) {
        unlink(log_.c_str());
        auto r = Run(setup, {}, c.env);
        EXPECT_EQ(r.out, kBanner + ExpectedDots(archive_) + "\n") << c.what << ": no message expected";
        std::vector<std::string> log = Log();
        ASSERT_GE(log.size(), 3u) << c.what;
        EXPECT_EQ(std::vector<std::string>(log.begin() + 3, log.end()), c.tail) << c.what;
    }
}

TEST_F(LauncherTest, StubPathLeavesAnEmptiedPreference) {
    // An existing preference file keeps its other entries.
    {
        std::ofstream pref(home_ + "/.Corvane_Orrery_01");
        // The inner block closes the stream so the line is on disk before the launcher runs.
        pref << "Other=1\n";
    }
    std::string setup = Pack({Stub()});
    auto r = Run(setup, {"-s"});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Logged("entry StubCreateInstance cwd=" + work_ + "/kvsetup"));
    EXPECT_TRUE(Logged("unload tempdir=exists"));
    // The stub path adds an empty PluginFilePath entry and keeps the existing lines.
    EXPECT_EQ(Pref(), "Other=1\nPluginFilePath=\n");

    // Without HOME there is no preference store: the stub still runs.
    unlink(log_.c_str());
    // With HOME unset, the file in the temporary HOME is left as the first run wrote it.
    Run(setup, {"-s"}, {{"HOME", nullptr}});
    EXPECT_TRUE(Logged("entry StubCreateInstance"));
    EXPECT_EQ(Pref(), "Other=1\nPluginFilePath=\n");
}

TEST_F(LauncherTest, MissingOrBrokenLibraries) {
    const std::string missing5 = "Setup Error: Installer component %s is missing or corrupted.\n";
    // Fills the library name into the message's %s.
    auto error5 = [&](const char* name) {
        std::string s = missing5;
        return s.replace(s.find("%s"), 2, name);
    };
    struct Case {
        const char* what;
        std::vector<ArchiveFile> files;
        std::vector<std::pair<std::string, const char*>> env;
        std::string message;
        std::vector<std::string> log;
        // In these cases, the preference is written exactly when the stub path was taken. An
        // engine file that does not load falls through to the stub, but an engine that loads
        // without a usable entry point ends the run with the engine's name.
        bool prefWritten;
    } cases[] = {
        {"neither library", {{"other.txt", "x"}}, {}, error5("stubui.so.0.1"), {}, true},
        {"engine without entry point (the stub is not tried)",
         {Library(kNoEntry, "seteng.so.6.0"), Stub()},
         {},
         error5("seteng.so.6.0"),
         {},
         false},
        {"stub without entry point", {Library(kNoEntry, "stubui.so.0.1")}, {}, error5("stubui.so.0.1"), {}, true},
        {"engine entry creates nothing",
         {Engine()},
         {{"KV_RECORD_NULL", "1"}},
         error5("seteng.so.6.0"),
         {"load", "entry QSACreateInstance", "unload tempdir=exists"},
         false},
        {"a library file that is no library", {{"seteng.so.6.0", "not ELF"}}, {}, error5("stubui.so.0.1"), {}, true},
    };
    for (const Case& c : cases) {
        unlink(log_.c_str());
        // Both the log and the preference are cleared, so each case sees only what its own run
        // wrote.
        unlink((home_ + "/.Corvane_Orrery_01").c_str());
        std::string setup = Pack(c.files);
        auto r = Run(setup, {}, c.env);
        EXPECT_EQ(r.out, kBanner + ExpectedDots(archive_) + "\n" + c.message) << c.what;
        std::vector<std::string> log = Log();
        ASSERT_EQ(log.size(), c.log.size()) << c.what;
        for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].rfind(c.log[i], 0), 0u) << c.what;
        // "" also stands for a missing file, through ReadText.
        EXPECT_EQ(Pref(), c.prefWritten ? "PluginFilePath=\n" : "") << c.what;
        // Silent: the same run without any message.
        r = Run(setup, {"-s"}, c.env);
        EXPECT_EQ(r.out, "") << c.what;
    }
}

TEST_F(LauncherTest, BadArchivesNeverReachTheEngine) {
    const std::string error1 =
        "Setup Error: Setup file corrupted, possible download error.\nPlease download this file again or "
        "contact your system administrator.\n";
    const std::string error2 =
        "Setup Error: Setup decompression failed, possible download error.\nPlease download this file "
        "again or contact your system administrator.\n";
    Bytes good = kvtest::BuildKzt({Engine(), {"docs/readme.txt", std::string(5000, 'r')}}, kProduct);
    Bytes corrupt = good;
    // Flips 64 bytes in the middle of the archive with an XOR, leaving its length unchanged.
    for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] ^= 0x5a;
    Bytes badMagic = good;
    badMagic[1] = 'x';
    struct Case {
        const char* what;
        Bytes archive;
        std::uint32_t stamped;
        std::string out;  // without -s
        std::string silentOut;
    } cases[] = {
        {"corrupt stream", corrupt, static_cast<std::uint32_t>(corrupt.size()), kBanner, ""},
        {"bad magic", badMagic, static_cast<std::uint32_t>(badMagic.size()), kBanner, ""},
        {"truncated in the stream", Bytes(good.begin(), good.begin() + good.size() / 2),
         static_cast<std::uint32_t>(good.size() / 2), kBanner, ""},
        {"truncated in the preamble", Bytes(good.begin(), good.begin() + 6), 6, kBanner, ""},
        {"empty archive", Bytes(), 0, kBanner, ""},
        {"launcher shorter than the stamped length", good, static_cast<std::uint32_t>(good.size() + 100000000),
         "Error: Unable to read archive file!\n" + error1, "Error: Unable to read archive file!\n"},
        {"stamped length 2^31", good, 0x80000000u, "Error: Unable to read archive file!\n" + error1,
         "Error: Unable to read archive file!\n"},
        {"stamped length 2^32 - 1", good, 0xFFFFFFFFu, "Error: Unable to read archive file!\n" + error1,
         "Error: Unable to read archive file!\n"},
    };
    for (const Case& c : cases) {
        unlink(log_.c_str());
        std::string setup = root_.path() + "/bad";
        // Packs with an explicit stamp, which may differ from the archive's real size.
        ASSERT_TRUE(kvtest::PackLauncher(kLauncher, c.archive, setup, c.stamped)) << c.what;
        auto r = Run(setup, {});
        // Only the cases reached by the reader expect exactly the banner.
        bool reachedReader = c.out == kBanner;
        if (reachedReader) {
            // The dots depend on how far the reader got; the report does not.
            EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << c.what;
            // Takes the last error2.size() + 1 characters, so a newline must come straight before
            // error2, whatever dots were printed.
            EXPECT_EQ(r.out.substr(r.out.size() - error2.size() - 1), "\n" + error2) << c.what << ": " << r.out;
        } else {
            EXPECT_EQ(r.out, c.out) << c.what;
        }
        // The recorder creates the log only when loaded, so a missing log means no library was
        // loaded.
        EXPECT_FALSE(Exists(log_)) << c.what << ": a library was loaded";
        r = Run(setup, {"-s"});
        EXPECT_EQ(r.out, c.silentOut) << c.what;
        EXPECT_FALSE(Exists(log_)) << c.what;
    }
}

TEST_F(LauncherTest, LeftoverAndPlantedTemporaryDirectories) {
    std::string setup = Pack({Engine()});
    // A directory outside work_ that planted links point at. It must stay empty.
    const std::string victim = root_.path() + "/victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string used;
        std::vector<std::string> left;
    } cases[] = {
        {"empty leftover kvsetup is taken again", [&] { mkdir((work_ + "/kvsetup").c_str(), 0755); }, "kvsetup", {}},
        {"non-empty kvsetup is kept, kvsetu0 used",
         [&] {
             mkdir((work_ + "/kvsetup").c_str(), 0755);
             std::ofstream((work_ + "/kvsetup/keep")) << "k";
         },
         "kvsetu0",
         {"kvsetup"}},
        {"a file named kvsetup", [&] { std::ofstream(work_ + "/kvsetup") << "f"; }, "kvsetu0", {"kvsetup"}},
        {"link to another directory is never followed",
         [&] { symlink(victim.c_str(), (work_ + "/kvsetup").c_str()); },
         "kvsetu0",
         {"kvsetup"}},
        {"dangling link is never followed",
         [&] { symlink((victim + "/made").c_str(), (work_ + "/kvsetup").c_str()); },
         "kvsetu0",
         {"kvsetup"}},
        {"kvsetup to kvsetu9 taken",
         [&] {
             std::ofstream(work_ + "/kvsetup") << "f";
             for (char d = '0'; d <= '9'; ++d) std::ofstream(work_ + "/kvsetu" + d) << "f";
         },
         "kvset10",
         {"kvsetu0", "kvsetu1", "kvsetu2", "kvsetu3", "kvsetu4", "kvsetu5", "kvsetu6", "kvsetu7", "kvsetu8",
          "kvsetu9", "kvsetup"}},
    };
    for (const Case& c : cases) {
        unlink(log_.c_str());
        // Clears the previous case's entries. rmdir fails on a file or a symlink, and unlink then
        // removes the link itself, never its target.
        for (const std::string& e : TempDirsIn(work_)) {
            std::string p = work_ + "/" + e;
            unlink((p + "/keep").c_str());
            if (rmdir(p.c_str()) != 0) unlink(p.c_str());
        }
        c.plant();
        // The planted entries are expected to survive, so Finish accepts them.
        leftovers_ = c.left;
        Run(setup, {});
        // The directory used shows in the working directory the recorder logged at load.
        EXPECT_TRUE(Logged("load cwd=" + work_ + "/" + c.used)) << c.what;
        EXPECT_FALSE(Exists(victim + "/made")) << c.what;
        DIR* d = opendir(victim.c_str());
        int entries = 0;
        while (readdir(d) != nullptr) ++entries;
        closedir(d);
        // Only "." and ".." may be present.
        EXPECT_EQ(entries, 2) << c.what << ": something written through the link";
    }
    leftovers_.clear();
    // Removes every planted entry and empties leftovers_, so nothing carries over.
    for (const std::string& e : TempDirsIn(work_)) {
        std::string p = work_ + "/" + e;
        unlink((p + "/keep").c_str());
        if (rmdir(p.c_str()) != 0) unlink(p.c_str());
    }
}

TEST_F(LauncherTest, TemporaryDirectoryMode) {
    // Looked at while the launcher is held writing its progress banner.
    std::string setup = Pack({Engine()});
    mode_t mode = 0;
    kvtest::ProcessCall call;
    call.file = setup;
    call.argv = {setup};
    call.cwd = work_;
    call.env = {{"HOME", home_.c_str()}, {"KV_RECORD_LOG", log_.c_str()}};
    // RunProcess calls this while the launcher is held. The loop polls for up to 1000 times 10 ms,
    // and lstat reports the entry itself rather than what it may point to.
    call.whileBlocked = [&](pid_t) {
        struct stat st;
        for (int i = 0; i < 1000 && lstat((work_ + "/kvsetup").c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mode = st.st_mode;
    };
    Finish(kvtest::RunProcess(call));
    EXPECT_TRUE(S_ISDIR(mode));
    // Only the owner may enter or list the directory.
    EXPECT_EQ(mode & 0777, 0700u);
}

TEST_F(LauncherTest, ReadOnlyWorkingDirectory) {
    std::string setup = Pack({Engine()});
    const std::string alt = root_.path() + "/alt";
    ASSERT_EQ(mkdir(alt.c_str(), 0755), 0);
    // With the working directory read-only, kvsetup cannot be made there, so the launcher must use
    // TMPDIR or /tmp.
    ASSERT_EQ(chmod(work_.c_str(), 0555), 0);
    struct Case {
        const char* what;
        const char* tmpdir;
        std::string parent;
    } cases[] = {
        {"TMPDIR unset: /tmp", nullptr, "/tmp/kvse"},
        {"TMPDIR set: used first", alt.c_str(), alt + "/kvsetup"},
        {"TMPDIR relative: /tmp", "alt", "/tmp/kvse"},
    };
    for (const Case& c : cases) {
        unlink(log_.c_str());
        Run(setup, {}, {{"TMPDIR", c.tmpdir}});
        std::vector<std::string> log = Log();
        ASSERT_FALSE(log.empty()) << c.what;
        const std::string prefix = "load cwd=" + c.parent;
        EXPECT_EQ(log[0].rfind(prefix, 0), 0u) << c.what << ": " << log[0];
        // The directory the library ran in, read back from the load line, must be gone after the
        // run.
        std::string dir = log[0].substr(std::string("load cwd=").size());
        EXPECT_FALSE(Exists(dir)) << c.what << ": left " << dir;
        EXPECT_TRUE(Logged("Install")) << c.what;
    }
}

TEST_F(LauncherTest, StartedThroughPathAndFromAPathWithSpaces) {
    const std::string bin = root_.path() + "/bin dir";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::string setup = Pack(kvtest::BuildKzt({Engine()}, kProduct), bin + "/my setup");
    struct Case {
        const char* what;
        kvtest::ProcessCall call;
    } cases[] = {
        {"through PATH by a bare name", {"my setup", {"my setup", "-s"}, work_, {}, true, {}}},
        {"by a path with spaces", {setup, {setup, "-s"}, work_, {}, false, {}}},
        {"with a misleading argv[0]", {setup, {"/nonexistent/kvsetup", "-s"}, work_, {}, false, {}}},
        {"with no arguments at all, not even argv[0]", {setup, {}, work_, {}, false, {}}},
    };
    const std::string path = bin + ":/usr/bin:/bin";
    for (Case& c : cases) {
        unlink(log_.c_str());
        // The call's env is filled here because work_ exists only after SetUp. The bin directory
        // comes first in PATH, so the bare name resolves to the packed copy.
        c.call.env = {{"HOME", home_.c_str()}, {"KV_RECORD_LOG", log_.c_str()}, {"PATH", path.c_str()}};
        auto r = Finish(kvtest::RunProcess(c.call));
        // With an empty argv there is no -s, so the banner is printed and the output is not
        // compared.
        if (!c.call.argv.empty()) {
            EXPECT_EQ(r.out, "") << c.what;
        }
        EXPECT_TRUE(Logged("Install")) << c.what << ": " << r.out;
    }
}

TEST_F(LauncherTest, VeryLongCommandLine) {
    std::string setup = Pack({Engine()});
    // About 120000 bytes of unknown arguments, followed by options that must still be parsed.
    std::vector<std::string> args(2000, std::string(60, 'a'));
    args.push_back("-dest");
    args.push_back("/opt/at the end");
    args.push_back("-p");
    auto r = Run(setup, args);
    EXPECT_TRUE(Logged("SetUIMode 1"));
    EXPECT_TRUE(Logged("SetDestination /opt/at the end"));
}

TEST_F(LauncherTest, InterruptDuringExtractionCancels) {
    std::string setup = Pack({Engine(), {"docs/readme.txt", std::string(100000, 'd')}});
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        unlink(log_.c_str());
        kvtest::ProcessCall call;
        call.file = setup;
        call.argv = {setup};
        call.cwd = work_;
        call.env = {{"HOME", home_.c_str()}, {"KV_RECORD_LOG", log_.c_str()}, {"TMPDIR", nullptr}};
        // The launcher is held writing its banner, after it made the
        // temporary directory and before the first progress report.
        call.whileBlocked = [&](pid_t pid) {
            for (int i = 0; i < 1000 && !Exists(work_ + "/kvsetup"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            kill(pid, sig);
        };
        auto r = Finish(kvtest::RunProcess(call));
        // The banner and newline, with no dots and no error text. Finish also checks exit 0 and
        // that kvsetup was removed.
        EXPECT_EQ(r.out, kBanner + "\n") << sig;
        EXPECT_FALSE(Exists(log_)) << sig << ": the library was loaded after an interrupt";
    }
}

}  // namespace
