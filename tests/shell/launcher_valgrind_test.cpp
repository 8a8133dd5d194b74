// The packed launcher's whole run under valgrind's memcheck, on the way to a
// finished installation and on the ways a run fails: no invalid read or
// write, no use of an undefined value, no block left allocated by the
// launcher (whether still reachable or lost), and no descriptor left open
// that it opened itself.
//
// What the C++ runtime and the dynamic loader keep for the life of the
// process (the runtime's emergency exception pool; the loader's records of
// libraries an installer library pulled in) is suppressed by name in
// valgrind.supp, nothing else.  Not built under the sanitizers, whose
// programs valgrind cannot run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "kzt_builder.h"
#include "launcher_fixture.h"
#include "process.h"

namespace {

using kvtest::Bytes;
using kvtest::Exists;
using kvtest::FileBytes;

const std::string kLauncher = KV_LAUNCHER_PATH;
const std::string kRecorder = KV_RECORDER_PATH;
const std::string kSetEng = KV_SETENG_PATH;
const std::string kSuppressions = KV_VALGRIND_SUPPRESSIONS;

// The descriptor report of a valgrind log: every "Open ..." entry that the
// process did not inherit from its parent, with the lines that follow it.
std::string OwnOpenDescriptors(const std::string& log) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        lines.push_back(log.substr(at, end - at));
        at = end + 1;
    }
    std::string found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::size_t open = lines[i].find("== Open ");
        if (open == std::string::npos) continue;
        bool inherited = i + 1 < lines.size() && lines[i + 1].find("<inherited from parent>") != std::string::npos;
        if (inherited) continue;
        for (std::size_t j = i; j < lines.size() && j < i + 4; ++j) found += lines[j] + "\n";
    }
    return found;
}

class LauncherValgrindTest : public kvtest::LauncherFixture {
protected:
    struct Run {
        std::string out;  // the launcher's standard output
        std::string log;  // valgrind's report
    };

    // Packs `archive` (stamped with its own length unless `stamped` is given)
    // and runs the installer under memcheck with `args`.
    Run RunUnderValgrind(const Bytes& archive, std::vector<std::string> args,
                         std::vector<std::pair<std::string, const char*>> env = {}, long long stamped = -1) {
        const std::string setup = root_.path() + "/setup";
        const std::string report = root_.path() + "/valgrind.log";
        unlink(log_.c_str());
        unlink(report.c_str());
        EXPECT_TRUE(kvtest::PackLauncher(kLauncher, archive, setup,
                                         stamped < 0 ? static_cast<std::uint32_t>(archive.size())
                                                     : static_cast<std::uint32_t>(stamped)));
        kvtest::ProcessCall call;
        call.file = "valgrind";
        call.searchPath = true;
        call.argv = {"valgrind",
                     "--tool=memcheck",
                     "--num-callers=50",
                     "--leak-check=full",
                     "--show-leak-kinds=all",
                     "--errors-for-leak-kinds=all",
                     "--track-fds=yes",
                     "--error-exitcode=99",
                     "--suppressions=" + kSuppressions,
                     "--log-file=" + report,
                     setup};
        call.argv.insert(call.argv.end(), args.begin(), args.end());
        call.cwd = work_;
        call.env = {{"HOME", home_.c_str()}, {"KV_RECORD_LOG", log_.c_str()}, {"TMPDIR", nullptr}};
        call.env.insert(call.env.end(), env.begin(), env.end());
        kvtest::ProcessResult r = kvtest::RunProcess(call);
        Run run{r.out, FileBytes(report)};
        EXPECT_NE(r.status, 127) << "valgrind not found on PATH (scripts/setup.sh installs it)";
        // The launcher always exits 0; 99 is valgrind's "errors found".
        EXPECT_EQ(r.status, 0) << r.err << run.log;
        EXPECT_NE(run.log.find("ERROR SUMMARY: 0 errors"), std::string::npos);
        EXPECT_NE(run.log.find("FILE DESCRIPTORS:"), std::string::npos) << "no descriptor report";
        EXPECT_EQ(OwnOpenDescriptors(run.log), "");
        EXPECT_FALSE(Exists(work_ + "/kvsetup")) << "temporary directory left";
        return run;
    }
};

TEST_F(LauncherValgrindTest, InstallationWithTheSampleEngine) {
    const std::string dest = root_.path() + "/dest";
    const std::string product =
        "PRODUCT Sample 2.0|Suite\nCOMPONENT Program|2.0|bin/tool|755\nCOMPONENT Docs|2.0|doc/readme.txt\n";
    Bytes archive = kvtest::BuildKzt(
        {{"seteng.so.6.0", FileBytes(kSetEng)}, {"bin/tool", "#!/bin/sh\n"}, {"doc/readme.txt", std::string(70000, 'r')}},
        product);
    Run run = RunUnderValgrind(archive, {"-dest", dest});
    EXPECT_EQ(FileBytes(dest + "/bin/tool"), "#!/bin/sh\n") << run.out;
    EXPECT_EQ(FileBytes(dest + "/doc/readme.txt"), std::string(70000, 'r'));
}

TEST_F(LauncherValgrindTest, EveryOptionAndTheLibraryCallingBack) {
    // The recording library calls back SetDLLAccessPath, so the launcher's
    // table holds an entry of the library's making until it ends.
    Bytes archive = kvtest::BuildKzt({{"seteng.so.6.0", FileBytes(kRecorder)}}, "PRODUCT x|y\n");
    Run run = RunUnderValgrind(archive, {"-p", "-postponereboot", "-cfg", "conf/a.cfg", "-dest", "\"/opt/my app\""},
                               {{"KV_RECORD_HOST", "1"}, {"KV_RECORD_REBOOT", "1"}});
    std::string record = FileBytes(log_);
    EXPECT_NE(record.find("host SetDLLAccessPath=0 "), std::string::npos) << record;
    EXPECT_NE(record.find("SetDestination /opt/my app\nInstall\n"), std::string::npos) << record;
}

TEST_F(LauncherValgrindTest, FailingRuns) {
    const Bytes good = kvtest::BuildKzt(
        {{"seteng.so.6.0", FileBytes(kRecorder)}, {"data.bin", std::string(20000, 'd')}}, "PRODUCT x|y\n");
    Bytes corrupt = good;
    for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] ^= 0x5a;
    const Bytes noLibrary = kvtest::BuildKzt({{"other.txt", "x"}}, "");
    struct Case {
        const char* what;
        Bytes archive;
        std::vector<std::pair<std::string, const char*>> env;
        long long stamped;
        const char* says;    // in the launcher's output
        const char* record;  // in the library's record, "" when it must not be loaded
    } cases[] = {
        {"Init fails", good, {{"KV_RECORD_INIT", "0x80004005"}}, -1, "", "Close\n"},
        {"Install fails", good, {{"KV_RECORD_INSTALL", "0x80004005"}}, -1, "", "Install\nClose\n"},
        {"entry point creates nothing", good, {{"KV_RECORD_NULL", "1"}}, -1, "is missing or corrupted", "entry "},
        {"corrupt archive", corrupt, {}, -1, "decompression failed", ""},
        {"neither library in the archive", noLibrary, {}, -1, "stubui.so.0.1 is missing", ""},
        {"launcher shorter than its stamp", good, {}, static_cast<long long>(good.size()) + 1000000,
         "Unable to read archive file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Run run = RunUnderValgrind(c.archive, {}, c.env, c.stamped);
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        if (*c.record == '\0') {
            EXPECT_FALSE(Exists(log_)) << "a library was loaded";
        } else {
            EXPECT_NE(FileBytes(log_).find(c.record), std::string::npos) << FileBytes(log_);
        }
    }
}

}  // namespace
