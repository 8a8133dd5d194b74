// Shell services: the message table, option lookup, free space, the fresh
// temporary directory and the interrupt watch; and the progress display.
#include "shell/setupsvc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "shell/comdlg.h"
#include "support/testenv.h"

namespace {

// My_LoadString copies the text for a code into the buffer, cut to size - 1 characters and
// NUL-terminated, so code 4 with size 6 gives the five letters "Setup". An unknown code falls back
// to "Unknown Error #N" with N printed as a signed 32-bit number, so 2147483648 shows as
// -2147483648. A size of 0 writes nothing.
TEST(ShellMessages, LoadStringTable) {
    struct Case {
        std::uint32_t code;
        std::uint32_t size;
        std::string expected;
    } cases[] = {
        {1, 256,
         "Setup file corrupted, possible download error.\nPlease download this file again or contact "
         "your system administrator."},
        {4, 256, "Setup Error"},
        {5, 256, "Installer component %s is missing or corrupted."},
        {8, 256, "Another instance of this setup program is already running."},
        {6, 256, "Unknown Error #6"},
        {0, 256, "Unknown Error #0"},
        {4, 6, "Setup"},           // cut to fit, NUL-terminated
        {6, 8, "Unknown"},         // the fall-back text is cut too
        {2147483648u, 256, "Unknown Error #-2147483648"},
    };
    for (const Case& c : cases) {
        char buffer[300];
        // Filled with 'x' so any byte written at or past the given size shows at buffer[c.size].
        std::memset(buffer, 'x', sizeof buffer);
        My_LoadString(c.code, buffer, c.size);
        EXPECT_EQ(std::string(buffer), c.expected) << c.code;
        EXPECT_EQ(buffer[c.size], 'x') << "wrote past the buffer for " << c.code;
    }
    char untouched = 'x';
    My_LoadString(4, &untouched, 0);
    EXPECT_EQ(untouched, 'x');
}

// KVFormatShellError prefixes "Setup Error: " and puts the argument in for the message's %s as
// plain text: printf directives in it stay as they are, a null argument becomes empty, and a
// 5000-character path is kept whole.
TEST(ShellMessages, FormattedReports) {
    const std::string longPath(5000, 'p');
    struct Case {
        std::uint32_t code;
        const char* argument;
        std::string expected;
    } cases[] = {
        {6, nullptr, "Setup Error: Unknown Error #6"},
        {5, "stubui.so.0.1", "Setup Error: Installer component stubui.so.0.1 is missing or corrupted."},
        {5, "%s%n%d", "Setup Error: Installer component %s%n%d is missing or corrupted."},
        {5, nullptr, "Setup Error: Installer component  is missing or corrupted."},
        {3, longPath.c_str(),
         "Setup Error: Could not create " + longPath +
             " directory for temporary files.\nPlease make sure the disk is not full or write-protected."},
    };
    for (const Case& c : cases) EXPECT_EQ(std::string(KVFormatShellError(c.code, c.argument)), c.expected);
}

// KVGetOption finds an option only as a whole word, starting at the line's start or after a space
// and ending at a space or the line's end: "-s" is not found in "x-s", "-sx" or "-s/kvsetup". The
// first such occurrence wins. Its value runs up to the next word that starts with a dash, with
// surrounding spaces trimmed, so "a-b c" is one value. The answer is 1 when found, else 0.
TEST(ShellOptions, Lookup) {
    const std::string longValue(100000, 'v');
    const std::string longLine = "setup " + std::string(200000, 'a') + " -dest " + longValue;
    struct Case {
        std::string line;
        const char* option;
        int found;
        const char* value;  // null: value left untouched
    } cases[] = {
        {"setup -dest /opt/app -s", "-dest", 1, "/opt/app"},
        {"setup -dest /opt/app -s", "-s", 1, ""},
        {"setup -dest /opt/my dir", "-dest", 1, "/opt/my dir"},
        {"setup -dest   /opt/x   -p", "-dest", 1, "/opt/x"},
        {"setup -cfg", "-cfg", 1, ""},
        {"setup x-s", "-s", 0, nullptr},
        {"setup", "-s", 0, nullptr},
        {"setup -postponereboot", "-p", 0, nullptr},
        {"setup -postponereboot", "-postponereboot", 1, ""},
        // A longer word that starts with the option no longer hides it.
        {"setup -postponereboot -p", "-p", 1, ""},
        {"setup -sx -s", "-s", 1, ""},
        {"setup -destx a -dest b", "-dest", 1, "b"},
        // The first whole-word occurrence wins.
        {"setup -dest a -dest b", "-dest", 1, "a"},
        // A value runs to the next word that begins with a dash.
        {"setup -dest a-b c -s", "-dest", 1, "a-b c"},
        {"/path/with-s/kvsetup -s", "-s", 1, ""},
        {"/path/with -s/kvsetup", "-s", 0, nullptr},
        {"setup -s", "", 0, nullptr},
        {longLine, "-dest", 1, longValue.c_str()},
    };
    for (const Case& c : cases) {
        // Preset so a miss is seen to leave the value alone.
        CTXString value("unchanged");
        EXPECT_EQ(KVGetOption(c.line.c_str(), c.option, &value), c.found) << c.line << " / " << c.option;
        EXPECT_EQ(std::string(value), c.value != nullptr ? c.value : "unchanged") << c.line;
        // A null value pointer is allowed, and the found answer is the same.
        EXPECT_EQ(KVGetOption(c.line.c_str(), c.option, nullptr), c.found);
    }
    // A null line or a null option is never found.
    EXPECT_EQ(KVGetOption(nullptr, "-s", nullptr), 0);
    EXPECT_EQ(KVGetOption("setup -s", nullptr, nullptr), 0);
}

// KVFreeDiskSpace answers 0 for an empty or null path and 0xFFFFFFFF for a path that does not
// exist; otherwise the free bytes as statvfs reports them, f_bavail times f_frsize, held at
// 0xFFFFFFFF.
TEST(ShellFreeSpace, MeasuredAndCapped) {
    kvtest::TempDir dir;
    EXPECT_EQ(KVFreeDiskSpace(""), 0u);
    EXPECT_EQ(KVFreeDiskSpace(nullptr), 0u);
    EXPECT_EQ(KVFreeDiskSpace((dir.path() + "/missing/deeper").c_str()), 0xFFFFFFFFu);
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
    unsigned long long bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    // The same cap: 10 GiB free reads as 0xFFFFFFFF, 100 MiB as 104857600.
    std::uint32_t expected = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(bytes);
    std::uint32_t got = KVFreeDiskSpace(dir.path().c_str());
    // Other processes write meanwhile: allow a little drift below the cap.
    if (expected == 0xFFFFFFFFu) {
        EXPECT_EQ(got, expected);
    } else {
        // Below the cap the two readings may differ by up to 64 MiB written in between.
        EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected), 64.0 * 1024 * 1024);
    }
}

// Runs `body` with the working directory `dir`, and puts the old one back.
template <class F>
void InDirectory(const std::string& dir, F body) {
    // A failed ASSERT returns from InDirectory alone: if the change of directory fails, the body
    // is skipped.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    body();
    ASSERT_EQ(chdir(old), 0);
}

// SetTempPath picks the parent of the temporary directory: the working directory when it is
// writable, else TMPDIR when it is an absolute path to an existing directory (a trailing slash
// dropped), else /tmp. A relative, missing or empty TMPDIR falls through to /tmp.
TEST(ShellTempDirectory, ParentChoice) {
    kvtest::TempDir dir;
    kvtest::EnvGuard tmpdir("TMPDIR");
    const std::string cwd = dir.path() + "/cwd", alt = dir.path() + "/alt", altSlash = alt + "/",
                      altMissing = alt + "/none";
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(alt.c_str(), 0700), 0);
    struct Case {
        const char* what;
        mode_t cwdMode;
        const char* tmpdir;  // null: unset
        std::string expected;
    } cases[] = {
        {"writable working directory", 0755, alt.c_str(), cwd + "/kvsetup"},
        {"read-only, TMPDIR unset", 0555, nullptr, "/tmp/kvsetup"},
        {"read-only, TMPDIR usable", 0555, alt.c_str(), alt + "/kvsetup"},
        {"read-only, TMPDIR with a slash", 0555, altSlash.c_str(), alt + "/kvsetup"},
        {"read-only, TMPDIR relative", 0555, "alt", "/tmp/kvsetup"},
        {"read-only, TMPDIR missing", 0555, altMissing.c_str(), "/tmp/kvsetup"},
        {"read-only, TMPDIR empty", 0555, "", "/tmp/kvsetup"},
    };
    for (const Case& c : cases) {
        // 0555 makes the working directory read-only, which is what sends the choice to TMPDIR or
        // /tmp.
        ASSERT_EQ(chmod(cwd.c_str(), c.cwdMode), 0);
        if (c.tmpdir != nullptr) {
            setenv("TMPDIR", c.tmpdir, 1);
        } else {
            unsetenv("TMPDIR");
        }
        InDirectory(cwd, [&] {
            KVTempDirectory temp;
            EXPECT_EQ(temp.SetTempPath(0, "kvsetup"), 1) << c.what;
            EXPECT_EQ(std::string(temp.GetPath()), c.expected) << c.what;
            // An empty name is refused with 0.
            EXPECT_EQ(temp.SetTempPath(0, ""), 0);
        });
    }
    // Writable again so the TempDir can remove what is below it.
    chmod(cwd.c_str(), 0755);
}

// CreateFresh answers 1 only when it made a new directory itself: an existing directory, file,
// dangling link or link to a directory each answer 0, and the directory it makes has mode 0700.
TEST(ShellTempDirectory, CreateFreshNeverTakesAnExistingPath) {
    kvtest::TempDir dir;
    const std::string target = dir.path() + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    const std::string d = dir.path() + "/dir", f = dir.path() + "/file", dangling = dir.path() + "/dangling",
                      link = dir.path() + "/link", fresh = dir.path() + "/fresh";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir.path() + "/nowhere").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    {
        std::FILE* file = std::fopen(f.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    for (const std::string& path : {d, f, dangling, link}) {
        KVTempDirectory temp;
        temp.SetPath(path.c_str());
        EXPECT_EQ(temp.CreateFresh(), 0) << path;
    }
    struct stat st;
    // The dangling link's target still does not exist, so CreateFresh did not create it through
    // the link.
    EXPECT_NE(lstat((dir.path() + "/nowhere").c_str(), &st), 0) << "made through a dangling link";
    KVTempDirectory temp;
    temp.SetPath(fresh.c_str());
    ASSERT_EQ(temp.CreateFresh(), 1);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Once made, the same path counts as existing.
    EXPECT_EQ(temp.CreateFresh(), 0) << "taken twice";
    KVTempDirectory empty;
    // With no path set there is nothing to create.
    EXPECT_EQ(empty.CreateFresh(), 0);
}

// SIGHUP is set to be ignored first, to show arming leaves an ignored signal alone. For SIGINT and
// SIGTERM the armed handler only sets the pending flag, and disarming puts back the handling from
// before arming, here the default.
TEST(ShellInterrupts, ArmedSignalsOnlySetTheFlag) {
    struct sigaction ignore, before;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);

    for (int sig : {SIGINT, SIGTERM}) {
        KVArmInterrupts();
        // Arming starts with no interrupt pending, even after the previous pass raised one.
        EXPECT_FALSE(KVInterruptPending());
        // raise does not return before the handler has run, so the flag can be read on the next
        // line.
        raise(sig);  // would end the test program if it were not caught
        EXPECT_TRUE(KVInterruptPending()) << sig;
        KVDisarmInterrupts();
        struct sigaction now;
        sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "earlier handling not restored for " << sig;
    }
    // A signal ignored when arming stays ignored and is not noted.
    KVArmInterrupts();
    raise(SIGHUP);
    EXPECT_FALSE(KVInterruptPending());
    struct sigaction now;
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    KVDisarmInterrupts();
    // Restores SIGHUP's handling from before the test.
    sigaction(SIGHUP, &before, nullptr);
}

// SetProgress prints a dot for each report that is an exact nonzero multiple of ten above any
// multiple dotted before: 5, 10, 10, 25, 30 gives two dots (10 and 30), 30, 20, 10 gives one, and
// 7, 13, 29 none, since passing a multiple is not enough.
TEST(ShellProgressDisplay, DotsAtNewMultiplesOfTen) {
    struct Case {
        std::vector<unsigned short> reports;
        std::string dots;
    } cases[] = {
        {{5, 10, 10, 25, 30}, ".."},
        {{0, 0}, ""},
        {{30, 20, 10}, "."},
        {{7, 13, 29}, ""},
        {{10, 20, 30, 100}, "...."},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        {
            KVProgressDlg dialog;
            EXPECT_EQ(dialog.GetDialogId(), 800);
            EXPECT_EQ(dialog.OnInitDialog(), 1);
            for (unsigned short r : c.reports) EXPECT_EQ(dialog.SetProgress(r), 1);
            // The block ends the dialog before the output is read, so whatever it prints on going
            // is in the capture; the display name set last does not appear in it.
            dialog.SetDisplayName("Sample 2.0");
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "\nExtracting files for Corvane installation..." + c.dots + "\n");
    }
}

}  // namespace
