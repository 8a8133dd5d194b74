// The kzt tool as a process: exit statuses, messages, list output, extraction
// and the progress bar (on a pseudo-terminal).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "archive/archtest.h"
#include "archive/kztbuild.h"
#include "archive/kztparse.h"
#include "support/testenv.h"

namespace {

using kzt::Bytes;

// Result of one run: the exit code from WaitFor, which is -1 when the child did not exit normally
// (for instance when a signal ended it), and all that it wrote to standard output and to standard
// error.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads until read returns 0 (end of file) or -1 (an error) and keeps only the bytes actually
// read. On a pipe, end of file comes only once every write end is closed, so the caller must close
// its own copy first or this loop blocks.
std::string Drain(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// Blocks until the child ends. It returns the exit code (0 to 255) for a normal exit and -1
// otherwise, so a run killed by a signal fails every status check the tests make.
int WaitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child: runs `program` with `args` in `cwd`; never returns.
[[noreturn]] void Exec(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    // _exit rather than exit, because this forked child must not run the parent's exit handlers or
    // flush stdio buffers copied from it. Code 126 marks a failed chdir apart from the statuses
    // kzt itself returns in these tests.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // argv[0] is the program path itself. The const_cast only satisfies execv's signature; the
    // strings outlive the call because execv either replaces the process or falls through to
    // _exit.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null pointer to mark the end of the argument vector.
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails, for example when the path is wrong; 127 follows the shell's
    // convention for a command that could not be run.
    _exit(127);
}

// Runs the kzt binary named by KV_KZT_PATH, so every test exercises the built tool as a separate
// process.
[[noreturn]] void ExecKzt(const std::vector<std::string>& args, const std::string& cwd) { Exec(KV_KZT_PATH, args, cwd); }

// Runs `program` with `args` in `cwd`, standard output and error on pipes.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    // Each pair holds a read end at [0] and a write end at [1].
    int out[2], err[2];
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(0, pipe(out));
    EXPECT_EQ(0, pipe(err));
    pid_t pid = fork();
    if (pid == 0) {
        // In the child, the write ends become descriptors 1 and 2. The read ends are closed there
        // so the child holds no reader of its own output.
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        Exec(program, args, cwd);
    }
    // The parent must drop its write ends. Otherwise Drain would never see end of file, because a
    // writer would still be open.
    close(out[1]);
    close(err[1]);
    Outcome o;
    // Small outputs: read one pipe, then the other.
    o.out = Drain(out[0]);
    // Standard error is read only after standard output has reached end of file, which normally
    // happens when the child exits.
    o.err = Drain(err[0]);
    close(out[0]);
    close(err[0]);
    // The wait comes after both pipes are drained, so the child is never left blocked on a full
    // pipe while the parent waits for it.
    o.status = WaitFor(pid);
    return o;
}

// Most tests run kzt this way, with both of its output streams captured as plain pipes.
Outcome Kzt(const std::vector<std::string>& args, const std::string& cwd) { return RunProgram(KV_KZT_PATH, args, cwd); }

// Runs kzt with standard output on a pseudo-terminal; answers what it showed.
std::string KztOnTerminal(const std::vector<std::string>& args, const std::string& cwd, int& status) {
    int master = -1;
    // forkpty gives the child a new pseudo-terminal as its controlling terminal and standard
    // streams, so kzt sees a terminal on standard output. The parent keeps the master side, from
    // which it reads everything the child displays.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) ExecKzt(args, cwd);
    std::string shown;
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);  // EIO once the child has gone
        // A result of zero or below ends the loop: end of file, or the EIO that Linux returns on
        // the master once no process holds the terminal's other side.
        if (n <= 0) break;
        shown.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    // The master is closed before waiting, so nothing the child does can stall on a terminal
    // nobody reads.
    status = WaitFor(pid);
    return shown;
}

// Counts newline characters only. "kzt: x\n" gives 1, "a\nb\n" gives 2, and text without a final
// newline loses its last line from the count.
int Lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Each test gets a fresh temporary directory. SetUp fills it with a valid archive with product
// text, a cut archive, an archive that escapes its destination, and a plain non-archive file.
class KztTool : public ::testing::Test {
protected:
    void SetUp() override {
        // Each member is a name, its content and the directory it unpacks under. The contents come
        // to 6 + 70000 + 0 = 70006 bytes, the total that verify reports for good.kzt.
        members = {{"readme", "hello\n", ""}, {"data.bin", kzt::Content(70000), "lib/x"}, {"empty", "", "lib"}};
        // The second argument is the product text, which list prints after the file list.
        kzt::WriteFile(Path("good.kzt"), kzt::Archive(members, "PRODUCT Sample 2.0|Suite\nCOMPONENT a|1|readme\n"));
        Bytes good = kzt::Archive(members);
        // The same archive without product text, minus its last 10 bytes, so it ends inside the
        // compressed data.
        kzt::WriteFile(Path("cut.kzt"), good.substr(0, good.size() - 10));
        // The member "x" under "../.." unpacks to ../../x, outside any destination; the member
        // "ok" before it is harmless.
        kzt::WriteFile(Path("escape.kzt"), kzt::Archive({{"ok", "1", ""}, {"x", "2", "../.."}}));
        // A regular file that is no archive. It also serves as a destination that cannot become a
        // directory.
        kzt::WriteFile(Path("afile"), "not a directory");
    }
    std::string Path(const std::string& name) { return dir.path() + "/" + name; }

    kvtest::TempDir dir;
    std::vector<kzt::Member> members;
};

TEST_F(KztTool, UsageAndHelp) {
    // The outHas and errHas fields are substrings. An empty one always matches, because find("")
    // returns 0, so such rows check nothing on that stream.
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
        // Labels a failing row by its first one or two arguments, for example "list a".
        std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(c.status, o.status) << what;
        EXPECT_NE(std::string::npos, o.out.find(c.outHas)) << what << ": " << o.out;
        EXPECT_NE(std::string::npos, o.err.find(c.errHas)) << what << ": " << o.err;
        // A successful run must also keep standard error empty.
        if (c.status == 0) {
            EXPECT_EQ("", o.err) << what;
        }
    }
}

TEST_F(KztTool, ListPrintsTheFileListThenTheProductText) {
    Outcome o = Kzt({"list", "good.kzt"}, dir.path());
    EXPECT_EQ(0, o.status);
    // The list shows each member by its bare name and content length: data.bin appears without its
    // lib/x directory, and "hello\n" counts as 6 bytes. The product text follows, byte for byte.
    EXPECT_EQ("# files    : 3\n"
              "           : readme(6 bytes)\n"
              "           : data.bin(70000 bytes)\n"
              "           : empty(0 bytes)\n"
              "PRODUCT Sample 2.0|Suite\nCOMPONENT a|1|readme\n",
              o.out);
    EXPECT_EQ("", o.err);
    // Listing must not unpack anything into the working directory.
    EXPECT_TRUE(kzt::Tree(dir.path()).count("readme") == 0);  // nothing unpacked
}

TEST_F(KztTool, ExtractUnpacksIntoTheDestination) {
    // The destination out/nested does not exist yet, so extract must create both of its levels.
    Outcome o = Kzt({"extract", "good.kzt", "out/nested"}, dir.path());
    EXPECT_EQ(0, o.status);
    EXPECT_EQ("", o.out);  // no bar when standard output is not a terminal
    EXPECT_EQ("", o.err);
    auto tree = kzt::Tree(Path("out/nested"));
    EXPECT_EQ("hello\n", tree["readme"]);
    // A member's directory prefixes its name in the unpacked tree. The empty member still becomes
    // a file, of zero bytes, under lib.
    EXPECT_EQ(kzt::Content(70000), tree["lib/x/data.bin"]);
    EXPECT_EQ("", tree["lib/empty"]);
}

TEST_F(KztTool, ExtractDefaultsToTheCurrentDirectory) {
    mkdir(Path("here").c_str(), 0755);
    // No destination is given, so kzt unpacks into its working directory, here; the archive path
    // is relative to that directory.
    Outcome o = Kzt({"extract", "../good.kzt"}, Path("here"));
    EXPECT_EQ(0, o.status) << o.err;
    EXPECT_EQ("hello\n", kzt::Tree(Path("here"))["readme"]);
}

TEST_F(KztTool, FailuresNameTheirCauseInOneLine) {
    mkdir(Path("taken").c_str(), 0755);
    // A file already in place must make extract fail rather than be overwritten.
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
    // Runtime failures exit with 1 (usage errors exit with 2). The message is exactly one line and
    // begins with "kzt: " followed by the cause.
    for (const Case& c : cases) {
        Outcome o = Kzt(c.args, dir.path());
        EXPECT_EQ(1, o.status) << c.cause;
        EXPECT_EQ(1, Lines(o.err)) << o.err;
        EXPECT_EQ(0u, o.err.find(std::string("kzt: ") + c.cause)) << o.err;
    }
    // The refused extraction left the existing file's content as it was.
    EXPECT_EQ("mine", kzt::Tree(Path("taken"))["readme"]);
    // Extraction is not undone on failure: o4 keeps what was written before the refusal.
    EXPECT_EQ("1", kzt::Tree(Path("o4"))["ok"]);  // extracted before the refused member
}

TEST_F(KztTool, ProgressBarOnlyOnATerminal) {
    int status = -1;
    std::string shown = KztOnTerminal({"extract", "good.kzt", "tty"}, dir.path(), status);
    EXPECT_EQ(0, status);
    // A carriage return followed by '[' shows the bar being redrawn in place on one line. The
    // check for 100% shows that it reached the end.
    EXPECT_NE(std::string::npos, shown.find("\r[")) << shown;
    EXPECT_NE(std::string::npos, shown.find("100%")) << shown;

    // With -q nothing at all may appear on the terminal, neither the bar nor any other text.
    shown = KztOnTerminal({"extract", "-q", "good.kzt", "quiet"}, dir.path(), status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", shown);
}


// The archive of no files.
const Bytes kEmptyArchive(".kzt\0\0\0\x04\0\0\0\0\0\0\0\0\x78\xDA\x03\0\0\0\0\x01", 24);

// Lists the entries of one directory, not recursively. The error_code overload turns a missing or
// unreadable directory into an empty set instead of an exception.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// Strips trailing newlines, then returns the text after the last newline left. For "kzt:
// bad\nusage: x\n" it gives "usage: x". For empty text, npos + 1 wraps to 0, so the result is "".
std::string LastLine(const std::string& text) {
    std::string t = text.substr(0, text.find_last_not_of('\n') + 1);
    std::size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Adds a source tree under src, so create can be tested against real files and round trips checked
// against it.
class KztWrite : public KztTool {
protected:
    void SetUp() override {
        KztTool::SetUp();
        for (const auto& [path, content] : source) {
            std::string full = Path("src/" + path);
            // Makes every directory level of the path that lies past the test directory. For
            // lib/deep/er/x.txt that means src, src/lib, src/lib/deep and src/lib/deep/er. mkdir's
            // result is unchecked, so a level made earlier simply fails to be made again.
            for (std::size_t i = full.find('/', dir.path().size() + 1); i != std::string::npos; i = full.find('/', i + 1))
                mkdir(full.substr(0, i).c_str(), 0755);
            kzt::WriteFile(full, content);
        }
    }
    // The sizes 400000 and 513 give files of several blocks and one just past a 512-byte multiple.
    // A std::map visits the paths in sorted order.
    const std::map<std::string, std::string> source = {
        {"readme", "hello\n"},
        {"empty", ""},
        {"lib/big.bin", kzt::Content(400000, 8)},
        {"lib/deep/er/x.txt", kzt::Content(513, 9)},
    };
};

TEST_F(KztWrite, CreateThenExtractGivesTheTreeBack) {
    struct Case {
        const char* archive;
        std::vector<std::string> options;
    } cases[] = {
        {"one.kzt", {}},
        {"j2.kzt", {"-j", "2"}},
        {"j2-again.kzt", {"-j2"}},
        {"j3.kzt", {"--jobs=3"}},
        {"j64.kzt", {"--jobs", "64"}},
    };
    for (const Case& c : cases) {
        // "-C src" makes the patterns match inside src, so member paths are relative to it. execv
        // runs no shell, so kzt receives "*" literally and does the matching itself.
        std::vector<std::string> args = {"create", c.archive, "-C", "src"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("*");
        Outcome o = Kzt(args, dir.path());
        ASSERT_EQ(0, o.status) << c.archive << ": " << o.err;
        EXPECT_EQ("", o.err) << c.archive;
        // create prints a line for each member on standard output; this checks the line for the
        // deepest file.
        EXPECT_NE(std::string::npos, o.out.find("CKVZTF::AFTA(lib/deep/er - x.txt)\n")) << o.out;
        std::string dest = std::string("x-") + c.archive;
        Outcome x = Kzt({"extract", c.archive, dest}, dir.path());
        EXPECT_EQ(0, x.status) << x.err;
        // The round trip must give back exactly the tree under src, path for path and byte for
        // byte.
        EXPECT_EQ(kzt::Tree(Path("src")), kzt::Tree(Path(dest))) << c.archive;
    }
    // Several threads: the same archive every time, for every count.
    Bytes j2 = kzt::ReadFile(Path("j2.kzt"));
    for (const char* other : {"j2-again.kzt", "j3.kzt", "j64.kzt"}) EXPECT_EQ(j2, kzt::ReadFile(Path(other))) << other;
    // The single-threaded archive need not equal the multi-threaded one byte for byte. It must
    // hold the same inflated member stream, and its compressed data must equal kzt::Deflate of
    // that stream.
    kzt::ParsedArchive single = kzt::Parse(kzt::ReadFile(Path("one.kzt")));
    kzt::ParsedArchive parallel = kzt::Parse(j2);
    ASSERT_TRUE(single.ok && parallel.ok);
    EXPECT_EQ(single.stream, parallel.stream);
    EXPECT_EQ(kzt::Deflate(single.stream), single.compressed);
}

TEST_F(KztWrite, ProductTextAndEmptyArchives) {
    kzt::WriteFile(Path("product.txt"), "PRODUCT Sample 2.0|Suite\nCOMPONENT a|1|readme\n");
    // Without -C, the pattern src/readme still yields a member listed as just "readme". --opaque
    // takes the product text from product.txt.
    Outcome o = Kzt({"create", "p.kzt", "--opaque", "product.txt", "src/readme"}, dir.path());
    ASSERT_EQ(0, o.status) << o.err;
    Outcome l = Kzt({"list", "p.kzt"}, dir.path());
    EXPECT_EQ("# files    : 1\n           : readme(6 bytes)\nPRODUCT Sample 2.0|Suite\nCOMPONENT a|1|readme\n",
              l.out);

    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"no pattern", {"create", "e1.kzt"}},
        {"an empty first pattern", {"create", "e2.kzt", "", "src/*"}},
        {"no pattern, several threads", {"create", "-j", "4", "e3.kzt"}},
    };
    for (const Case& c : cases) {
        Outcome e = Kzt(c.args, dir.path());
        EXPECT_EQ(0, e.status) << c.what << ": " << e.err;
        EXPECT_EQ("", e.out) << c.what;
        // Picks the archive argument: index 3 when the arguments run "create -j N ARCHIVE",
        // otherwise index 1. For {"create","-j","4","e3.kzt"} it picks e3.kzt.
        EXPECT_EQ(kEmptyArchive, kzt::ReadFile(Path(c.args[c.args.size() > 2 && c.args[1] == "-j" ? 3 : 1]))) << c.what;
    }
}

TEST_F(KztWrite, CreateRefusesWhatItCannotDo) {
    // 16385 bytes, one more than the 16384 that the expected message names as an archive's limit
    // for product text.
    kzt::WriteFile(Path("huge.txt"), Bytes(16385, 'p'));
    mkdir(Path("up").c_str(), 0755);
    mkfifo(Path("fifo").c_str(), 0644);
    // A snapshot of the test directory, to show later that a refused create leaves neither an
    // archive nor a temporary file behind.
    const std::set<std::string> before = Names(dir.path());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* lastLine;
    } cases[] = {
        {{"create"}, 2, "usage: kzt create ARCHIVE [--opaque FILE] [-C DIR] [-j N] PATTERN..."},
        {{"create", "a.kzt", "-j", "0", "src/*"}, 2, "usage: kzt create ARCHIVE [--opaque FILE] [-C DIR] [-j N] PATTERN..."},
        {{"create", "a.kzt", "-j", "65", "src/*"}, 2, "usage: kzt create ARCHIVE [--opaque FILE] [-C DIR] [-j N] PATTERN..."},
        {{"create", "a.kzt", "--jobs=", "src/*"}, 2, "usage: kzt create ARCHIVE [--opaque FILE] [-C DIR] [-j N] PATTERN..."},
        {{"create", "a.kzt", "-jx", "src/*"}, 2, "usage: kzt create ARCHIVE [--opaque FILE] [-C DIR] [-j N] PATTERN..."},
        {{"create", "a.kzt", "-j", "99999999999999999999", "src/*"}, 2,
         "usage: kzt create ARCHIVE [--opaque FILE] [-C DIR] [-j N] PATTERN..."},
        {{"create", "nosuch/a.kzt", "src/*"}, 1, "kzt: cannot create 'nosuch/a.kzt': No such file or directory"},
        {{"create", "src", "src/*"}, 1, "kzt: cannot create 'src': Is a directory"},
        {{"create", "fifo", "src/*"}, 1, "kzt: cannot create 'fifo': it exists and is not a regular file"},
        {{"create", "a.kzt", "--opaque", "nofile", "src/*"}, 1, "kzt: cannot read 'nofile': No such file or directory"},
        {{"create", "a.kzt", "--opaque", "huge.txt", "src/*"}, 1,
         "kzt: product text 'huge.txt' is longer than 16384 bytes, the most an archive holds"},
        {{"create", "a.kzt", "-C", "up", "../src/*"}, 1,
         "kzt: refusing '../src/*': files from a directory with '..' would unpack outside the destination; use -C DIR"},
        {{"create", "a.kzt", "-C", "nosuch", "*"}, 1, "kzt: cannot change to directory 'nosuch': No such file or directory"},
    };
    for (const Case& c : cases) {
        Outcome o = Kzt(c.args, dir.path());
        // Job counts 0, 65, empty, non-numeric and overflowing are usage errors (status 2), while
        // 64 is accepted elsewhere, so the accepted range is 1 to 64.
        std::string what = c.args.size() > 2 ? c.args[1] + " " + c.args[2] : "(none)";
        EXPECT_EQ(c.status, o.status) << what << ": " << o.err;
        // Only the last line is compared, since a usage error may print a line describing the
        // fault before the usage line.
        EXPECT_EQ(c.lastLine, LastLine(o.err)) << what;
        EXPECT_EQ(before, Names(dir.path())) << what;  // no archive, no temporary file
    }
    // The source tree is untouched by every refused run.
    EXPECT_EQ((std::set<std::string>{"empty", "lib", "readme"}), Names(Path("src")));

    // A pattern that matches nothing is worth a warning, not a failure.
    Outcome none = Kzt({"create", "w.kzt", "nothing*", "src/readme"}, dir.path());
    // The unmatched pattern only warns: status 0 and exactly that one line, while src/readme is
    // still archived.
    EXPECT_EQ(0, none.status);
    EXPECT_EQ("kzt: warning: nothing matches 'nothing*'\n", none.err);
}

TEST_F(KztWrite, AnInterruptedCreateLeavesNoTemporaryFile) {
    // A 40,000,000-byte file keeps create busy long enough to be interrupted while it runs.
    kzt::WriteFile(Path("src/lib/large.txt"), kzt::Content(40000000, 3));
    for (int stop : {SIGINT, SIGTERM}) {
        const std::set<std::string> before = Names(dir.path());
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            // The child's per-member lines go to /dev/null. Its standard error stays shared with
            // the test process.
            dup2(null, 1);
            ExecKzt({"create", "big.kzt", "src/*"}, dir.path());
        }
        // Once the temporary file is there, the job is under way.
        bool started = false;
        for (int i = 0; i < 20000 && !started; ++i) {
            // rfind with start position 0 checks for a prefix: any entry whose name starts with
            // ".kzt." is create's temporary file. Up to 20000 tries 1 ms apart give kzt about
            // twenty seconds to start.
            for (const std::string& name : Names(dir.path())) started = started || name.rfind(".kzt.", 0) == 0;
            if (!started) usleep(1000);
        }
        EXPECT_TRUE(started);
        kill(pid, stop);
        int status = 0;
        waitpid(pid, &status, 0);
        // kzt must end by the signal itself, not by exiting with a status, and it must remove its
        // temporary file first, as the next check requires.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop) << stop;
        EXPECT_EQ(before, Names(dir.path())) << stop;
    }
}

// The launcher's bytes, the archive's length and the archive: what an
// installer must consist of.
void ExpectInstaller(const Bytes& launcher, const Bytes& archive, const Bytes& installer) {
    // An installer is exactly the launcher followed by the archive, so the sizes must add up.
    ASSERT_EQ(launcher.size() + archive.size(), installer.size());
    EXPECT_EQ(archive, installer.substr(launcher.size()));
    // The launcher unchanged but for four bytes, which hold the archive's
    // length: they start at most three bytes before the first difference.
    std::size_t first = 0;
    while (first < launcher.size() && launcher[first] == installer[first]) ++first;
    // The stamped launcher must differ from the original somewhere, otherwise the length bytes
    // were never written.
    ASSERT_LT(first, launcher.size());
    Bytes length;
    kzt::PutBE32(length, static_cast<std::uint32_t>(archive.size()));
    // The first differing byte can be any of the four length bytes, so each start from three bytes
    // earlier up to it is tried. For example, if only the third length byte changed, the start two
    // bytes earlier matches. The check first >= 3 keeps the unsigned start from wrapping below 0.
    for (std::size_t at = first >= 3 ? first - 3 : 0; at <= first; ++at) {
        Bytes stamped = launcher;
        stamped.replace(at, 4, length);
        // One start at which writing the big-endian length reproduces the installer's head proves
        // that only those four bytes changed.
        if (stamped == installer.substr(0, launcher.size())) return;
    }
    ADD_FAILURE() << "the launcher differs beyond its four length bytes";
}

TEST_F(KztWrite, InstallerStampsTheLengthAndAppendsTheArchive) {
    ASSERT_EQ(0, Kzt({"create", "app.kzt", "-C", "src", "*"}, dir.path()).status);
    // The probe program stands in for the launcher. Run alone, it prints the length stamped into
    // it.
    Outcome o = Kzt({"installer", "setup", "app.kzt", "--launcher", KV_PROBE_PATH}, dir.path());
    ASSERT_EQ(0, o.status) << o.err;
    EXPECT_EQ("", o.out);
    const Bytes archive = kzt::ReadFile(Path("app.kzt"));
    ExpectInstaller(kzt::ReadFile(KV_PROBE_PATH), archive, kzt::ReadFile(Path("setup")));
    struct stat st;
    ASSERT_EQ(0, stat(Path("setup").c_str(), &st));
    // Only the permission bits are compared: the installer must be executable by all, 0755.
    EXPECT_EQ(0755u, st.st_mode & 0777);
    // The packed program reads the length written into it.
    Outcome run = RunProgram(Path("setup"), {}, dir.path());
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(std::to_string(archive.size()) + "\n", run.out);
    // An unstamped launcher keeps the default length.
    EXPECT_EQ("13671154\n", RunProgram(KV_PROBE_PATH, {}, dir.path()).out);
    // Replacing an existing installer, through a link to it.
    symlink("setup", Path("current-setup").c_str());
    // Writing the installer through the symbolic link must replace the file it points to, setup,
    // and leave the link itself a link.
    o = Kzt({"installer", "current-setup", "good.kzt", "--launcher", KV_PROBE_PATH}, dir.path());
    ASSERT_EQ(0, o.status) << o.err;
    // setup now carries good.kzt, so it prints that archive's length.
    EXPECT_EQ(std::to_string(kzt::ReadFile(Path("good.kzt")).size()) + "\n", RunProgram(Path("setup"), {}, dir.path()).out);
    struct stat link;
    EXPECT_EQ(0, lstat(Path("current-setup").c_str(), &link));
    EXPECT_TRUE(S_ISLNK(link.st_mode));
}

TEST_F(KztWrite, InstallerFindsKvsetupBesideKzt) {
    mkdir(Path("bin").c_str(), 0755);
    kzt::WriteFile(Path("bin/kzt"), kzt::ReadFile(KV_KZT_PATH));
    chmod(Path("bin/kzt").c_str(), 0755);
    // This kzt copy has no kvsetup beside it, so installer without --launcher must fail and name
    // bin/kvsetup, the path next to the running binary.
    Outcome missing = RunProgram(Path("bin/kzt"), {"installer", "setup", "good.kzt"}, dir.path());
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ("kzt: no launcher '" + Path("bin/kvsetup") +
                  "' beside kzt; build kvsetup or name one with --launcher\n",
              missing.err);
    // The copied kvsetup is never made executable: kzt only reads it as a launcher image.
    kzt::WriteFile(Path("bin/kvsetup"), kzt::ReadFile(KV_PROBE_PATH));
    Outcome found = RunProgram(Path("bin/kzt"), {"installer", "setup", "good.kzt"}, dir.path());
    EXPECT_EQ(0, found.status) << found.err;
    ExpectInstaller(kzt::ReadFile(KV_PROBE_PATH), kzt::ReadFile(Path("good.kzt")), kzt::ReadFile(Path("setup")));
}

TEST_F(KztWrite, InstallerRefusesWhatCannotWork) {
    const Bytes probe = kzt::ReadFile(KV_PROBE_PATH);
    kzt::WriteFile(Path("nostamp"), "#!/bin/sh\necho hi\n");
    // Two copies of the probe carry two stamps, and the error reports the count.
    kzt::WriteFile(Path("twostamps"), probe + probe);
    kzt::WriteFile(Path("probe"), probe);
    mkdir(Path("adir").c_str(), 0755);
    mkfifo(Path("fifo").c_str(), 0644);  // nobody writes to it: opening it must not block
    // An archive one byte too long for the 32-bit stamp (sparse).
    kzt::WriteFile(Path("huge.kzt"), Bytes(".kzt\0\0\0\x04", 8));
    // A sparse file of exactly 2^32 bytes, one more than a 32-bit stamp can hold. If truncate
    // fails, for example on a filesystem without large files, that row is skipped.
    bool haveHuge = truncate(Path("huge.kzt").c_str(), off_t{1} << 32) == 0;
    const std::set<std::string> before = Names(dir.path());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"installer", "out"}, 2, "usage: kzt installer OUTPUT ARCHIVE [--launcher PATH]"},
        {{"installer", "out", "good.kzt", "--launcher", "nostamp"}, 1,
         "kzt: launcher 'nostamp' carries 0 payload stamps; it must carry exactly one"},
        {{"installer", "out", "good.kzt", "--launcher", "twostamps"}, 1,
         "kzt: launcher 'twostamps' carries 2 payload stamps; it must carry exactly one"},
        {{"installer", "out", "good.kzt", "--launcher", "nolauncher"}, 1,
         "kzt: cannot open launcher 'nolauncher': No such file or directory"},
        {{"installer", "out", "good.kzt", "--launcher", "adir"}, 1, "kzt: launcher 'adir' is not a program file"},
        {{"installer", "out", "missing.kzt", "--launcher", "probe"}, 1,
         "kzt: cannot open 'missing.kzt': No such file or directory"},
        {{"installer", "out", "afile", "--launcher", "probe"}, 1, "kzt: 'afile' is not a .kzt archive"},
        {{"installer", "out", "fifo", "--launcher", "probe"}, 1, "kzt: 'fifo' is not a .kzt archive"},
        {{"installer", "out", "good.kzt", "--launcher", "fifo"}, 1, "kzt: launcher 'fifo' is not a program file"},
        {{"installer", "good.kzt", "good.kzt", "--launcher", "probe"}, 1,
         "kzt: refusing to write 'good.kzt' over the archive it is made from"},
        {{"installer", "probe", "good.kzt", "--launcher", "probe"}, 1,
         "kzt: refusing to write 'probe' over the launcher it is made from"},
        {{"installer", "adir", "good.kzt", "--launcher", "probe"}, 1, "kzt: cannot create 'adir': Is a directory"},
        {{"installer", "nosuch/out", "good.kzt", "--launcher", "probe"}, 1,
         "kzt: cannot create a file in 'nosuch': No such file or directory"},
    };
    for (const Case& c : cases) {
        Outcome o = Kzt(c.args, dir.path());
        EXPECT_EQ(c.status, o.status) << c.err;
        EXPECT_EQ(c.err, LastLine(o.err));
        // Every refusal must leave the directory as it was, with no output file and no temporary
        // file.
        EXPECT_EQ(before, Names(dir.path())) << c.err;
    }
    if (haveHuge) {
        Outcome o = Kzt({"installer", "out", "huge.kzt", "--launcher", "probe"}, dir.path());
        EXPECT_EQ(1, o.status);
        EXPECT_EQ("kzt: 'huge.kzt' is 4294967296 bytes; an installer carries at most 4294967295\n", o.err);
        EXPECT_EQ(before, Names(dir.path()));
    }
}

TEST_F(KztTool, ListEscapesWhatAHostileArchiveHolds) {
    // The names and product text hold a newline, terminal escape sequences, a backslash, a BEL, a
    // carriage return and non-ASCII UTF-8 bytes.
    kzt::WriteFile(Path("hostile.kzt"),
                   kzt::Archive({{"a\nb", "1", ""}, {"\x1b[31mred", "2", ""}, {"back\\slash", "", ""},
                                 {"caf\xc3\xa9", "", ""}},
                                "PRODUCT X\x1b]0;title\x07|Suite\nCOMPONENT a|1|b\r\n"));
    Outcome o = Kzt({"list", "hostile.kzt"}, dir.path());
    EXPECT_EQ(0, o.status);
    // list escapes what it prints: a newline becomes \n, ESC becomes \033, a backslash is doubled,
    // each non-ASCII byte becomes an octal escape such as \303, BEL becomes \a and CR becomes \r.
    // The product text's own line breaks stay real newlines.
    EXPECT_EQ("# files    : 4\n"
              "           : a\\nb(1 bytes)\n"
              "           : \\033[31mred(1 bytes)\n"
              "           : back\\\\slash(0 bytes)\n"
              "           : caf\\303\\251(0 bytes)\n"
              "PRODUCT X\\033]0;title\\a|Suite\nCOMPONENT a|1|b\\r\n",
              o.out);
}


// ---------------------------------------------------------------------------
// kzt verify, and the three reading commands on packed installers.

// The archive of good.kzt taken apart: where its pieces start.
struct Layout {
    // Reads the offsets from the archive's own length fields: the file list starts at 8, its
    // big-endian length is at 4, and a 4-byte opaque length, the opaque block and the compressed
    // data follow. With a list of L bytes and product text of O bytes, the opaque block starts at
    // 12 + L and the compressed data at 12 + L + O.
    explicit Layout(const Bytes& a)
        : list(8), opaqueLength(8 + kzt::GetBE32(a, 4)), opaque(opaqueLength + 4),
          compressed(opaque + kzt::GetBE32(a, opaqueLength)), size(a.size()) {}
    std::size_t list, opaqueLength, opaque, compressed, size;
};

// Takes the archive by value, so the caller's copy stays intact. XOR with the default 0x01 flips
// the lowest bit of one byte.
Bytes Flipped(Bytes a, std::size_t at, char bits = 0x01) {
    a[at] = static_cast<char>(a[at] ^ bits);
    return a;
}

// An archive from an explicit file list and member stream.
Bytes Assembled(const std::vector<kzt::ListEntry>& list, const Bytes& stream, const Bytes& opaque = Bytes()) {
    // Builds the preamble and the compressed stream separately, so a test can make the file list
    // and the members disagree.
    return kzt::Preamble(kzt::FileList(list), opaque) + kzt::Deflate(stream);
}

// The payload stamp a launcher carries: this marker, then the archive's
// length in four big-endian bytes; and the length of an unstamped launcher.
const Bytes kStampMarker("\x7fKVSETUP-PAYLOAD-LENGTH-v1\n\0", 28);
// The marker's 28 bytes, as built above, plus the four length bytes.
constexpr std::size_t kStampSize = 28 + 4;
// The value the unstamped probe prints and the length an installer of it must carry.
constexpr std::uint32_t kDefaultLength = 13671154;

// A payload stamp holding `length`.
Bytes Stamp(std::uint32_t length) {
    Bytes stamp = kStampMarker;
    // The length is appended big-endian after the marker, so Stamp(5) ends in the bytes 00 00 00
    // 05.
    kzt::PutBE32(stamp, length);
    return stamp;
}

// A program image as kzt sees one: ELF magic, then the stamp at `at`.
Bytes FakeLauncher(std::size_t at, std::uint32_t length, std::size_t size) {
    // "\x7fELF" is the standard ELF magic. The image is padded with zeros up to at, then the
    // stamp, then zeros up to size. FakeLauncher(4, n, 64) puts the stamp at bytes 4 to 35.
    Bytes image("\x7f" "ELF", 4);
    image.resize(at, '\0');
    image += Stamp(length);
    if (image.size() < size) image.resize(size, '\0');
    return image;
}

// Fixture for verify: it runs the command and checks its exact output and that it wrote nothing.
class KztVerify : public KztTool {
protected:
    // Verifies `file` (in the test directory) from an empty working directory
    // of its own, and checks that neither directory gained anything.
    Outcome Verify(const std::string& file) {
        // A fresh empty working directory for each run, so any file verify wrote there would be
        // seen.
        kvtest::TempDir cwd;
        const std::set<std::string> before = Names(dir.path());
        // The archive is passed by absolute path, so it is found from the foreign working
        // directory; verify echoes that path in its output.
        Outcome o = Kzt({"verify", Path(file)}, cwd.path());
        EXPECT_EQ(before, Names(dir.path())) << file;
        EXPECT_TRUE(Names(cwd.path()).empty()) << file;
        return o;
    }
    void ExpectOk(const std::string& file, const std::string& summary) {
        Outcome o = Verify(file);
        EXPECT_EQ(0, o.status) << file << ": " << o.err;
        // Success is one exact line on standard output: the path, ": OK, " and the counts.
        EXPECT_EQ(Path(file) + ": OK, " + summary + "\n", o.out);
        EXPECT_EQ("", o.err) << file;
    }
    void ExpectProblem(const std::string& file, const std::string& problem) {
        Outcome o = Verify(file);
        EXPECT_EQ(1, o.status) << file;
        EXPECT_EQ("", o.out) << file;
        // A problem is one exact line on standard error, prefixed with "kzt: " and the path, with
        // status 1 and nothing on standard output.
        EXPECT_EQ("kzt: " + Path(file) + ": " + problem + "\n", o.err) << file;
    }
};

TEST_F(KztVerify, SoundArchivesPassAndNothingIsWritten) {
    kzt::WriteFile(Path("empty.kzt"), kEmptyArchive);
    kzt::WriteFile(Path("one.kzt"), kzt::Archive({{"only", "x", "a/b"}}));
    // Product text and data that hold a payload stamp: still plain archives.
    kzt::WriteFile(Path("stamped-text.kzt"), kzt::Archive(members, "PRODUCT " + Stamp(5) + "|Suite\n"));
    // The probe contains a stamp marker, so this member's data does too.
    kzt::WriteFile(Path("stamped-data.kzt"), kzt::Archive({{"probe", kzt::ReadFile(KV_PROBE_PATH), ""}}));
    const std::string probeSize = std::to_string(kzt::ReadFile(KV_PROBE_PATH).size());
    struct Case {
        const char* file;
        std::string summary;
    } cases[] = {
        {"good.kzt", "3 files, 70006 bytes"},
        {"empty.kzt", "0 files, 0 bytes"},
        {"one.kzt", "1 file, 1 byte"},
        {"stamped-text.kzt", "3 files, 70006 bytes"},
        {"stamped-data.kzt", "1 file, " + probeSize + " bytes"},
    };
    for (const Case& c : cases) ExpectOk(c.file, c.summary);

    // Members extraction places, however their directories are spelt: verify
    // passes them and kzt extract unpacks them whole.
    struct Placed {
        const char* file;
        std::vector<kzt::Member> members;
        std::map<std::string, std::string> tree;
    } placed[] = {
        {"same-name.kzt", {{"f", "1", "a"}, {"f", "2", "b"}, {"f", "3", ""}}, {{"a/f", "1"}, {"b/f", "2"}, {"f", "3"}}},
        {"dot-prefix.kzt", {{"f", "1", "."}, {"g", "2", "./a"}, {"h", "3", "/a//./b/"}, {"./i", "4", "a"}},
         {{"f", "1"}, {"a/g", "2"}, {"a/b/h", "3"}, {"a/i", "4"}}},
        {"name-levels.kzt", {{"f", "1", "a/b"}, {"b/g", "2", "a"}, {"/a/./b//h", "3", ""}},
         {{"a/b/f", "1"}, {"a/b/g", "2"}, {"a/b/h", "3"}}},
    };
    for (const Placed& p : placed) {
        kzt::WriteFile(Path(p.file), kzt::Archive(p.members));
        // Every member here holds one byte, so N members give "N files, N bytes".
        ExpectOk(p.file, std::to_string(p.members.size()) + " files, " + std::to_string(p.members.size()) + " bytes");
        kvtest::TempDir out;
        Outcome x = Kzt({"extract", "-q", Path(p.file), out.path()}, dir.path());
        EXPECT_EQ(0, x.status) << p.file << ": " << x.err;
        std::map<std::string, std::string> files = kzt::Tree(out.path());
        // Drops every key that ends in '/', leaving only the file entries that p.tree lists.
        for (auto it = files.begin(); it != files.end();) it = it->first.back() == '/' ? files.erase(it) : ++it;
        EXPECT_EQ(p.tree, files) << p.file;
    }

    // What kzt create writes verifies, a name cut to 99 bytes in its header
    // included; with several threads too.
    const std::string longName(150, 'n');
    mkdir(Path("src").c_str(), 0755);
    kzt::WriteFile(Path("src/" + longName), "long");
    kzt::WriteFile(Path("src/short"), "s");
    for (const char* jobs : {"1", "3"}) {
        std::string archive = std::string("made-j") + jobs + ".kzt";
        ASSERT_EQ(0, Kzt({"create", archive, "-j", jobs, "-C", "src", "*"}, dir.path()).status);
        // "long" and "s" give 4 + 1 = 5 bytes. The 150-byte name must still verify even though the
        // header holds it cut short.
        ExpectOk(archive, "2 files, 5 bytes");
    }

    // A working directory nobody may write to is no obstacle.
    kvtest::TempDir locked;
    // Mode 0555 denies writes, so verify must need no file in its working directory.
    chmod(locked.path().c_str(), 0555);
    Outcome o = Kzt({"verify", Path("good.kzt")}, locked.path());
    EXPECT_EQ(0, o.status) << o.err;
}

TEST_F(KztVerify, TruncatedArchivesNameWhereTheyEnd) {
    const Bytes good = kzt::Archive(members, "PRODUCT Sample 2.0|Suite\n");
    const Layout at(good);
    struct Case {
        std::size_t length;
        const char* problem;
    } cases[] = {
        {0, "the archive is empty"},
        {1, "truncated: the archive ends inside its magic"},
        {7, "truncated: the archive ends inside its magic"},
        {at.list, "truncated: the archive ends inside its file list"},
        {at.opaqueLength - 1, "truncated: the archive ends inside its file list"},
        {at.opaqueLength, "truncated: the archive ends inside its opaque block length"},
        {at.opaque - 1, "truncated: the archive ends inside its opaque block length"},
        {at.opaque, "truncated: the archive ends inside its opaque block"},
        {at.compressed - 1, "truncated: the archive ends inside its opaque block"},
        {at.compressed, "truncated: the compressed data ends before its zlib stream does"},
        {at.compressed + 2, "truncated: the compressed data ends before its zlib stream does"},
        {(at.compressed + at.size) / 2, "truncated: the compressed data ends before its zlib stream does"},
        {at.size - 4, "truncated: the compressed data ends before its zlib stream does"},  // no check value
        {at.size - 1, "truncated: the compressed data ends before its zlib stream does"},
    };
    for (const Case& c : cases) {
        std::string file = "cut-" + std::to_string(c.length) + ".kzt";
        kzt::WriteFile(Path(file), good.substr(0, c.length));
        ExpectProblem(file, c.problem);
    }
    // Cut at every byte, plain and inside an installer: never OK, one line.
    const Bytes small = kzt::Archive({{"only", "x", "a/b"}}, "P\n");
    // The stamp gives the whole archive's length, so every cut leaves fewer bytes than the stamp
    // promises.
    const Bytes packed = FakeLauncher(4, static_cast<std::uint32_t>(small.size()), 64) + small;
    for (const Bytes* whole : {&small, &packed}) {
        // Every possible prefix, including the empty one, must fail with a single-line message.
        for (std::size_t length = 0; length < whole->size(); ++length) {
            kzt::WriteFile(Path("cut"), whole->substr(0, length));
            Outcome o = Verify("cut");
            EXPECT_EQ(1, o.status) << length;
            EXPECT_EQ("", o.out) << length;
            EXPECT_EQ(1, Lines(o.err)) << length << ": " << o.err;
        }
    }
}

TEST_F(KztVerify, DamagedArchivesNameTheirFirstProblem) {
    const Bytes good = kzt::Archive(members);
    const Layout at(good);
    // The inflated stream good.kzt holds: the three members' bytes in order, each from
    // kzt::MemberBytes.
    const Bytes stream = kzt::MemberBytes(members[0]) + kzt::MemberBytes(members[1]) + kzt::MemberBytes(members[2]);
    const std::vector<kzt::ListEntry> list = {{"readme", 6}, {"data.bin", 70000}, {"empty", 0}};
    Bytes bigOpaque = good;
    // Sets the opaque length field to 16385, one over the limit the message names.
    bigOpaque.replace(at.opaqueLength, 4, Bytes("\0\0\x40\x01", 4));
    kzt::Member huge{"huge", "", ""};
    // A header size field that verify must read as 2 GiB or more, with no data following it.
    huge.sizeField = "20000000000 ";
    // Rows with `extract` set hold archives only extraction finds wanting:
    // kzt extract into a fresh directory must fail on them, with that error.
    struct Case {
        const char* file;
        Bytes bytes;
        std::string problem;
        // Null for rows that only verify checks. Otherwise it holds the exact message extract must
        // give for that row.
        const char* extract = nullptr;
    } cases[] = {
        {"magic.kzt", Flipped(good, 0), "not a .kzt archive: no \".kzt\" magic at its start"},
        {"listlength.kzt", Flipped(good, 4), "the file list length is over 16777215 (top byte not 0)"},
        {"listcount.kzt", Flipped(good, at.list + 3, 0x04), "the file list does not decode as a list of names and sizes"},
        {"opaquelength.kzt", bigOpaque, "the opaque block length 16385 is over 16384"},
        {"zlibheader.kzt", Flipped(good, at.compressed), "corrupt compressed data (zlib: incorrect header check)"},
        {"adler.kzt", Flipped(good, at.size - 1), "checksum mismatch: the compressed data fails its adler32 check"},
        {"trailing.kzt", good + "x", "1 byte of trailing data after the compressed data"},
        {"trailing2.kzt", good + good, std::to_string(good.size()) + " bytes of trailing data after the compressed data"},
        {"more-listed.kzt", Assembled({list[0], list[1], list[2], {"extra", 5}}, stream),
         "the file list names 4 files, the archive holds 3: 'extra' (5 bytes) has no member"},
        {"unlisted.kzt", Assembled({list[0], list[1]}, stream),
         "member 3 'lib/empty' (0 bytes) is not in the file list, which names 2 files"},
        {"empty-list.kzt", Assembled({}, stream), "member 1 'readme' (6 bytes) is not in the file list, which names 0 files"},
        {"no-members.kzt", Assembled(list, ""), "the file list names 3 files, the archive holds 0: 'readme' (6 bytes) has no member"},
        {"size.kzt", Assembled({list[0], {"data.bin", 69999}, list[2]}, stream),
         "the file list disagrees with member 2 'lib/x/data.bin' (70000 bytes): the list has 'data.bin' (69999 bytes) there"},
        {"name.kzt", Assembled({list[0], {"data.bim", 70000}, list[2]}, stream),
         "the file list disagrees with member 2 'lib/x/data.bin' (70000 bytes): the list has 'data.bim' (70000 bytes) there"},
        {"order.kzt", Assembled({list[1], list[0], list[2]}, stream),
         "the file list disagrees with member 1 'readme' (6 bytes): the list has 'data.bin' (70000 bytes) there"},
        {"cut-name.kzt", Assembled({{std::string(120, 'n'), 1}}, kzt::MemberBytes({std::string(98, 'n'), "1", ""})),
         "the file list disagrees with member 1 '" + std::string(98, 'n') + "' (1 byte): the list has '" +
             std::string(120, 'n') + "' (1 byte) there"},
        {"in-member.kzt", Assembled(list, stream.substr(0, 512 + 512 + 1024)),
         "the compressed data ends inside the data of member 'lib/x/data.bin'"},
        {"odd-end.kzt", Assembled(list, stream + Bytes(100, '\0')), "the inflated data does not end on a 512-byte block"},
        {"huge.kzt", Assembled({{"huge", 0}}, kzt::HeaderBlock(huge)), "member 'huge' has a size of 2 GiB or more"},
        {"no-name.kzt", kzt::Archive({{"d/", "X", ""}}), "member 1 'd/' (1 byte) has no file name"},
        {"escape.kzt", kzt::Archive({{"ok", "1", ""}, {"x", "2", "../.."}}),
         "member 2 '../../x' (1 byte) would unpack outside the destination ('..')"},
        {"hostile-name.kzt", Assembled({{"x", 1}}, kzt::MemberBytes({"a\x1b[31m", "1", ""})),
         "the file list disagrees with member 1 'a\\033[31m' (1 byte): the list has 'x' (1 byte) there"},
        {"dot-name.kzt", kzt::Archive({{"f", "1", "d"}, {"d/.", "X", ""}}), "member 2 'd/.' (1 byte) has no file name",
         "cannot create 'd/.': file already exists"},
        // Where an earlier member already went: the same path, however
        // written, a file as a directory level, a directory as the file.
        {"twice.kzt", kzt::Archive({{"a", "1", ""}, {"b", "2", ""}, {"a", "3", ""}}),
         "member 3 'a' (1 byte) would overwrite the file 'a' made by an earlier member",
         "cannot create 'a': file already exists"},
        {"twice-spelt.kzt", kzt::Archive({{"f", "1", "d/e"}, {"e//./f", "2", "/./d/"}}),
         "member 2 '/./d//e//./f' (1 byte) would overwrite the file 'd/e/f' made by an earlier member",
         "cannot create '/./d//e//./f': file already exists"},
        {"below-file.kzt", kzt::Archive({{"a", "1", ""}, {"f", "2", "a/b"}}),
         "member 2 'a/b/f' (1 byte) lies below the file 'a' made by an earlier member",
         "cannot create 'a/b/f': a directory on its path is a symbolic link or not a directory"},
        {"below-file-name.kzt", kzt::Archive({{"f", "1", "d"}, {"f/g", "2", "d"}}),
         "member 2 'd/f/g' (1 byte) lies below the file 'd/f' made by an earlier member",
         "cannot create 'd/f/g': a directory on its path is a symbolic link or not a directory"},
        {"on-directory.kzt", kzt::Archive({{"f", "1", "a/b"}, {"b", "2", "a"}}),
         "member 2 'a/b' (1 byte) would overwrite the directory 'a/b' made by an earlier member",
         "cannot create 'a/b': file already exists"},
        // Levels of the name field are entered, never made.
        {"name-level.kzt", kzt::Archive({{"b/f", "1", ""}}),
         "member 1 'b/f' (1 byte) needs the directory 'b', which no earlier member makes",
         "cannot create or write 'b/f': No such file or directory"},
        {"name-level-later.kzt", kzt::Archive({{"f", "1", "a"}, {"b/g", "2", "a"}, {"h", "3", "a/b"}}),
         "member 2 'a/b/g' (1 byte) needs the directory 'a/b', which no earlier member makes",
         "cannot create or write 'a/b/g': No such file or directory"},
    };
    for (const Case& c : cases) {
        kzt::WriteFile(Path(c.file), c.bytes);
        ExpectProblem(c.file, c.problem);
        if (c.extract == nullptr) continue;
        kvtest::TempDir out;
        // Extracts into x inside a fresh directory, so the failure comes from the archive and not
        // from files already there.
        Outcome x = Kzt({"extract", "-q", Path(c.file), out.path() + "/x"}, dir.path());
        EXPECT_EQ(1, x.status) << c.file;
        EXPECT_EQ(std::string("kzt: ") + c.extract + "\n", x.err) << c.file;
    }
    // Corruption inside the deflate data: found by zlib or by the check value.
    kzt::WriteFile(Path("middle.kzt"), Flipped(good, (at.compressed + at.size) / 2, 0x10));
    Outcome o = Verify("middle.kzt");
    EXPECT_EQ(1, o.status);
    EXPECT_NE(std::string::npos, o.err.find("compressed data")) << o.err;
}

TEST_F(KztVerify, RefusesWhatIsNotARegularFile) {
    mkdir(Path("adir").c_str(), 0755);
    // verify must refuse a FIFO before reading it. list and extract instead report it as an
    // invalid archive.
    mkfifo(Path("fifo").c_str(), 0644);  // nobody writes to it: verify must not wait
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"verify"}, 2, "kzt verify: too few arguments\nusage: kzt verify ARCHIVE\n"},
        {{"verify", "a", "b"}, 2, "kzt verify: too many arguments\nusage: kzt verify ARCHIVE\n"},
        {{"verify", "missing.kzt"}, 1, "kzt: cannot open 'missing.kzt': No such file or directory\n"},
        {{"verify", "adir"}, 1, "kzt: cannot read 'adir': Is a directory\n"},
        {{"verify", "fifo"}, 1, "kzt: 'fifo' is not a regular file\n"},
        {{"list", "fifo"}, 1, "kzt: invalid or incomplete archive 'fifo'\n"},
        {{"extract", "fifo", "out"}, 1, "kzt: invalid or incomplete archive 'fifo'\n"},
        {{"list", "adir"}, 1, "kzt: cannot read 'adir': Is a directory\n"},
    };
    for (const Case& c : cases) {
        Outcome o = Kzt(c.args, dir.path());
        EXPECT_EQ(c.status, o.status) << c.err;
        EXPECT_EQ(c.err, o.err);
    }
    Outcome help = Kzt({"verify", "--help"}, dir.path());
    EXPECT_EQ(0, help.status);
    // The help text describes the success line's format.
    EXPECT_NE(std::string::npos, help.out.find("ARCHIVE: OK, N files, B bytes")) << help.out;
}

// Compares each reading command on an installer with the same command on the bare archive it
// carries.
class KztInstallerInput : public KztVerify {
protected:
    // Runs list, extract and verify on `installer` and on `archive`: the
    // same file list, the same tree, and the same verdict.
    void ExpectSameAsArchive(const std::string& installer, const std::string& archive) {
        Outcome fromInstaller = Kzt({"list", installer}, dir.path());
        EXPECT_EQ(0, fromInstaller.status) << fromInstaller.err;
        EXPECT_EQ(Kzt({"list", archive}, dir.path()).out, fromInstaller.out);
        Outcome x = Kzt({"extract", installer, "x-" + installer}, dir.path());
        EXPECT_EQ(0, x.status) << x.err;
        ASSERT_EQ(0, Kzt({"extract", archive, "x-" + installer + "-archive"}, dir.path()).status);
        // Both extractions must give identical trees.
        EXPECT_EQ(kzt::Tree(Path("x-" + installer + "-archive")), kzt::Tree(Path("x-" + installer)));
        Outcome plain = Kzt({"verify", archive}, dir.path());
        Outcome packed = Kzt({"verify", installer}, dir.path());
        EXPECT_EQ(0, packed.status) << packed.err;
        const std::string length = std::to_string(kzt::ReadFile(Path(archive)).size());
        // Verify on the installer must repeat the archive's line with the installer name in front
        // and a note of the archive's length. "good.kzt: OK, 3 files, 70006 bytes\n" becomes
        // "setup: OK, 3 files, 70006 bytes (the installer's archive: N bytes)\n". Both paths are
        // relative here, so each line starts with the argument as given.
        EXPECT_EQ(installer + plain.out.substr(archive.size(), plain.out.size() - archive.size() - 1) +
                      " (the installer's archive: " + length + " bytes)\n",
                  packed.out);
    }
};

TEST_F(KztInstallerInput, ListExtractAndVerifyReadTheArchiveAtTheEnd) {
    ASSERT_EQ(0, Kzt({"installer", "setup", "good.kzt", "--launcher", KV_PROBE_PATH}, dir.path()).status);
    ExpectSameAsArchive("setup", "good.kzt");
    // The archive's own product text holds a stamp: the launcher's governs.
    kzt::WriteFile(Path("stamped.kzt"), kzt::Archive(members, "PRODUCT " + Stamp(7) + "\n"));
    ASSERT_EQ(0, Kzt({"installer", "setup2", "stamped.kzt", "--launcher", KV_PROBE_PATH}, dir.path()).status);
    ExpectSameAsArchive("setup2", "stamped.kzt");
    // The stamp wherever it lies in the launcher, across the pieces kzt
    // reads it in included.
    const Bytes archive = kzt::ReadFile(Path("good.kzt"));
    const std::uint32_t length = static_cast<std::uint32_t>(archive.size());
    // The stamp is 32 bytes, so at 1048576 - 40 it ends before the 1 MiB mark, at 1048576 - 31
    // only its last byte lies past it, at 1048576 - 10 it straddles the mark, and at 1048576 it
    // starts exactly there.
    for (std::size_t at : {std::size_t{4}, std::size_t{1048576 - 40}, std::size_t{1048576 - 31},
                           std::size_t{1048576 - 10}, std::size_t{1048576}}) {
        std::string name = "fake-" + std::to_string(at);
        // The launcher is padded to 1048676 bytes, so the archive starts after the stamp in every
        // case.
        kzt::WriteFile(Path(name), FakeLauncher(at, length, 1048576 + 100) + archive);
        ExpectSameAsArchive(name, "good.kzt");
    }
}

// A launcher never stamped holds the default length: an installer of it
// carries an archive of exactly that many bytes.
TEST_F(KztInstallerInput, AnUnstampedLauncherGivesTheDefaultLength) {
    const std::size_t target = kDefaultLength;
    // Bytes that do not compress, so that the archive's length follows the
    // content's; the product text makes up the last few thousand bytes.
    auto archiveOf = [](std::size_t n, std::size_t textLength) {
        Bytes data(n, '\0');
        std::uint32_t x = 12345;
        for (char& c : data) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        return kzt::Archive({{"payload.bin", data, "big"}}, Bytes(textLength, 'p'));
    };
    std::size_t n = target - 12000;
    std::size_t first = archiveOf(n, 0).size();
    ASSERT_LT(first, target);
    // The gap must fit in product text, which holds at most 16384 bytes.
    ASSERT_LE(target - first, 16384u);
    Bytes archive = archiveOf(n, target - first);
    ASSERT_EQ(target, archive.size());
    kzt::WriteFile(Path("big.kzt"), archive);
    // The probe, never stamped, still holds the default length, which equals this archive's size
    // exactly.
    kzt::WriteFile(Path("default-setup"), kzt::ReadFile(KV_PROBE_PATH) + archive);
    ExpectSameAsArchive("default-setup", "big.kzt");
}

TEST_F(KztInstallerInput, BrokenInstallersAreNamed) {
    const Bytes probe = kzt::ReadFile(KV_PROBE_PATH);
    const Bytes archive = kzt::ReadFile(Path("good.kzt"));
    const std::uint32_t length = static_cast<std::uint32_t>(archive.size());
    const std::size_t at = probe.find(kStampMarker);
    ASSERT_NE(Bytes::npos, at);
    // The probe must hold exactly one marker, or the stamped images below would carry more than
    // one.
    ASSERT_EQ(Bytes::npos, probe.find(kStampMarker, at + 1));
    auto stamped = [&](std::uint32_t value) {
        Bytes image = probe;
        // Overwrites the marker and its length in place, keeping the image the same size.
        image.replace(at, kStampSize, Stamp(value));
        return image;
    };
    // The bytes after the stamp: the rest of the probe plus the archive. The 0xFFFFFFFF stamp asks
    // for more than that.
    const std::string after = std::to_string(probe.size() - at - kStampSize + archive.size());
    Bytes unstamped = probe;
    // Changing the marker's second byte leaves the probe with no stamp at all.
    unstamped[at + 1] = 'k';
    struct Case {
        const char* file;
        Bytes bytes;
        // Empty for the bare launcher, whose message is not pinned; every row still needs one line
        // that begins with "kzt: ".
        std::string err;  // for every command
    } cases[] = {
        {"far-too-long", stamped(0xFFFFFFFF) + archive,
         "kzt: installer 'far-too-long' is incomplete: its stamp gives an archive of 4294967295 bytes, but only " +
             after + " bytes follow the stamp\n"},
        {"bare-launcher", probe, ""},
        {"no-stamp", unstamped + archive, "kzt: 'no-stamp' is a program without a payload stamp, not an installer\n"},
        {"two-stamps", stamped(length) + probe + archive,
         "kzt: installer 'two-stamps' carries 2 payload stamps before its archive; it must carry exactly one\n"},
    };
    for (const Case& c : cases) {
        kzt::WriteFile(Path(c.file), c.bytes);
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"list", c.file}, {"extract", c.file, "out"}, {"verify", c.file}}) {
            Outcome o = Kzt(args, dir.path());
            EXPECT_EQ(1, o.status) << c.file << " " << args[0];
            if (!c.err.empty()) {
                EXPECT_EQ(c.err, o.err) << args[0];
            }
            EXPECT_EQ(0u, o.err.find("kzt: ")) << o.err;
            EXPECT_EQ(1, Lines(o.err)) << o.err;
        }
    }
    // No command, extract included, may create its destination on a broken installer.
    EXPECT_EQ(0u, Names(dir.path()).count("out"));  // nothing was extracted, no directory made

    // Stamped lengths that fit the file but do not find the archive.
    // A cut installer: its stamp still gives the whole archive's length.
    const Bytes whole = stamped(length) + archive;
    // The stamp still takes the archive as the file's last bytes, so a wrong length moves where
    // reading starts. length - 10 starts 10 bytes into the archive, length + 8 starts 8 bytes
    // before it, and the cut installer's last length bytes start 5 bytes before it.
    const std::string in = " (in the installer's archive, its last " + std::to_string(length) + " bytes)";
    struct Read {
        const char* file;
        Bytes bytes;
        std::string problem;
    } reads[] = {
        {"short-stamp", stamped(length - 10) + archive,
         "not a .kzt archive: no \".kzt\" magic at its start (in the installer's archive, its last " +
             std::to_string(length - 10) + " bytes)"},
        {"zero-stamp", stamped(0) + archive, "the archive is empty (in the installer's archive, its last 0 bytes)"},
        {"long-stamp", stamped(length + 8) + archive,
         "not a .kzt archive: no \".kzt\" magic at its start (in the installer's archive, its last " +
             std::to_string(length + 8) + " bytes)"},
        {"cut-installer", whole.substr(0, whole.size() - 5),
         "not a .kzt archive: no \".kzt\" magic at its start" + in},
    };
    for (const Read& r : reads) {
        kzt::WriteFile(Path(r.file), r.bytes);
        ExpectProblem(r.file, r.problem);
        Outcome l = Kzt({"list", r.file}, dir.path());
        // list reports each of these with only the generic message about an invalid or incomplete
        // archive.
        EXPECT_EQ("kzt: invalid or incomplete archive '" + std::string(r.file) + "'\n", l.err);
    }
}

}  // namespace
