// The kzt tool as a process: exit statuses, messages, list output, extraction
// and the progress bar (on a pseudo-terminal).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archtest.h"
#include "archive/kztbuild.h"
#include "support/testenv.h"

namespace {

using kzt::Bytes;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string Drain(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

int WaitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child: runs kzt with `args` in `cwd`; never returns.
[[noreturn]] void ExecKzt(const std::vector<std::string>& args, const std::string& cwd) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(KV_KZT_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KV_KZT_PATH, argv.data());
    _exit(127);
}

// Runs kzt with `args` in `cwd`, standard output and error on pipes.
Outcome Kzt(const std::vector<std::string>& args, const std::string& cwd) {
    int out[2], err[2];
    EXPECT_EQ(0, pipe(out));
    EXPECT_EQ(0, pipe(err));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        ExecKzt(args, cwd);
    }
    close(out[1]);
    close(err[1]);
    Outcome o;
    // Small outputs: read one pipe, then the other.
    o.out = Drain(out[0]);
    o.err = Drain(err[0]);
    close(out[0]);
    close(err[0]);
    o.status = WaitFor(pid);
    return o;
}

// Runs kzt with standard output on a pseudo-terminal; answers what it showed.
std::string KztOnTerminal(const std::vector<std::string>& args, const std::string& cwd, int& status) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) ExecKzt(args, cwd);
    std::string shown;
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);  // EIO once the child has gone
        if (n <= 0) break;
        shown.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    status = WaitFor(pid);
    return shown;
}

int Lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

class KztTool : public ::testing::Test {
protected:
    void SetUp() override {
        members = {{"readme", "hello\n", ""}, {"data.bin", kzt::Content(70000), "lib/x"}, {"empty", "", "lib"}};
        kzt::WriteFile(Path("good.kzt"), kzt::Archive(members, "PRODUCT Sample 2.0|Suite\nCOMPONENT a|1|readme\n"));
        Bytes good = kzt::Archive(members);
        kzt::WriteFile(Path("cut.kzt"), good.substr(0, good.size() - 10));
        kzt::WriteFile(Path("escape.kzt"), kzt::Archive({{"ok", "1", ""}, {"x", "2", "../.."}}));
        kzt::WriteFile(Path("afile"), "not a directory");
    }
    std::string Path(const std::string& name) { return dir.path() + "/" + name; }

    kvtest::TempDir dir;
    std::vector<kzt::Member> members;
};

TEST_F(KztTool, UsageAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* outHas;
        const char* errHas;
    } cases[] = {
        {{}, 2, "", "usage: kzt COMMAND"},
        {{"--help"}, 0, "extract", ""},
        {{"help"}, 0, "list", ""},
        {{"list", "--help"}, 0, "usage: kzt list ARCHIVE", ""},
        {{"extract", "-h"}, 0, "usage: kzt extract [-q] ARCHIVE [DEST]", ""},
        {{"frobnicate"}, 2, "", "'frobnicate' is not a kzt command"},
        {{"list"}, 2, "", "too few arguments"},
        {{"list", "a", "b"}, 2, "", "too many arguments"},
        {{"extract", "good.kzt", "d", "e"}, 2, "", "too many arguments"},
        {{"extract", "--bogus", "good.kzt"}, 2, "", "unknown option '--bogus'"},
        {{"extract", "--quiet=yes", "good.kzt"}, 2, "", "takes no value"},
    };
    for (const Case& c : cases) {
        Outcome o = Kzt(c.args, dir.path());
        std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(c.status, o.status) << what;
        EXPECT_NE(std::string::npos, o.out.find(c.outHas)) << what << ": " << o.out;
        EXPECT_NE(std::string::npos, o.err.find(c.errHas)) << what << ": " << o.err;
        if (c.status == 0) {
            EXPECT_EQ("", o.err) << what;
        }
    }
}

TEST_F(KztTool, ListPrintsTheFileListThenTheProductText) {
    Outcome o = Kzt({"list", "good.kzt"}, dir.path());
    EXPECT_EQ(0, o.status);
    EXPECT_EQ("# files    : 3\n"
              "           : readme(6 bytes)\n"
              "           : data.bin(70000 bytes)\n"
              "           : empty(0 bytes)\n"
              "PRODUCT Sample 2.0|Suite\nCOMPONENT a|1|readme\n",
              o.out);
    EXPECT_EQ("", o.err);
    EXPECT_TRUE(kzt::Tree(dir.path()).count("readme") == 0);  // nothing unpacked
}

TEST_F(KztTool, ExtractUnpacksIntoTheDestination) {
    Outcome o = Kzt({"extract", "good.kzt", "out/nested"}, dir.path());
    EXPECT_EQ(0, o.status);
    EXPECT_EQ("", o.out);  // no bar when standard output is not a terminal
    EXPECT_EQ("", o.err);
    auto tree = kzt::Tree(Path("out/nested"));
    EXPECT_EQ("hello\n", tree["readme"]);
    EXPECT_EQ(kzt::Content(70000), tree["lib/x/data.bin"]);
    EXPECT_EQ("", tree["lib/empty"]);
}

TEST_F(KztTool, ExtractDefaultsToTheCurrentDirectory) {
    mkdir(Path("here").c_str(), 0755);
    Outcome o = Kzt({"extract", "../good.kzt"}, Path("here"));
    EXPECT_EQ(0, o.status) << o.err;
    EXPECT_EQ("hello\n", kzt::Tree(Path("here"))["readme"]);
}

TEST_F(KztTool, FailuresNameTheirCauseInOneLine) {
    mkdir(Path("taken").c_str(), 0755);
    kzt::WriteFile(Path("taken/readme"), "mine");
    struct Case {
        std::vector<std::string> args;
        const char* cause;
    } cases[] = {
        {{"extract", "missing.kzt", "o1"}, "cannot open 'missing.kzt'"},
        {{"extract", "cut.kzt", "o2"}, "invalid or incomplete archive 'cut.kzt'"},
        {{"extract", "afile", "o3"}, "invalid or incomplete archive 'afile'"},
        {{"extract", "good.kzt", "taken"}, "cannot create 'readme': file already exists"},
        {{"extract", "escape.kzt", "o4"}, "refusing '../../x': its path leaves the destination"},
        {{"extract", "good.kzt", "afile"}, "cannot create directory 'afile'"},
        {{"list", "afile"}, "invalid or incomplete archive 'afile'"},
        {{"list", "missing.kzt"}, "cannot open 'missing.kzt'"},
    };
    for (const Case& c : cases) {
        Outcome o = Kzt(c.args, dir.path());
        EXPECT_EQ(1, o.status) << c.cause;
        EXPECT_EQ(1, Lines(o.err)) << o.err;
        EXPECT_EQ(0u, o.err.find(std::string("kzt: ") + c.cause)) << o.err;
    }
    EXPECT_EQ("mine", kzt::Tree(Path("taken"))["readme"]);
    EXPECT_EQ("1", kzt::Tree(Path("o4"))["ok"]);  // extracted before the refused member
}

TEST_F(KztTool, ProgressBarOnlyOnATerminal) {
    int status = -1;
    std::string shown = KztOnTerminal({"extract", "good.kzt", "tty"}, dir.path(), status);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, shown.find("\r[")) << shown;
    EXPECT_NE(std::string::npos, shown.find("100%")) << shown;

    shown = KztOnTerminal({"extract", "-q", "good.kzt", "quiet"}, dir.path(), status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", shown);
}

}  // namespace
