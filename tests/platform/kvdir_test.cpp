// CKVDirectory: temporary path, create/destroy, enumeration, file deletion
// and rename, all inside a scratch directory.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/testenv.h"
#include "platform/kvdir.h"
#include "com/guids.h"

namespace {

// lstat does not follow links, so a dangling symlink counts as existing and a link is tested as
// itself rather than through its target.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Keeps the permission bits plus setuid, setgid and sticky, read from the entry itself without
// following links. A missing path gives 0, which never equals an expected mode such as 0444, so a
// vanished entry fails the check.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The temporary stream is closed at the end of its statement, so the content is written before
// chmod sets the exact mode. The umask cannot clear bits from a mode given to chmod, so 04755 or
// 0000 end up as asked.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
}

// A missing or unreadable file reads as the empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a fresh scratch root and an "outside" directory beside the tree under test.
// Destroy, DeleteFile and Rename must never change what lies in "outside", even when links inside
// the tree point there.
class KVDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The working directory is saved because several tests chdir, some into directories that
        // are later removed. TearDown returns to it so later tests do not start in a deleted or
        // locked directory.
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        root_ = tmp_.path();
        ASSERT_FALSE(root_.empty());
        outside_ = root_ + "/outside";
        ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(cwd_), 0); }

    // mkdir's mode is reduced by the umask, so chmod sets the real bits afterwards. For example,
    // Dir("ro", 0555) yields a directory with every write bit off.
    std::string Dir(const std::string& name, mode_t mode = 0755) {
        std::string path = root_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        chmod(path.c_str(), mode);
        return path;
    }

    kvtest::TempDir tmp_{"kvdir_test"};
    char cwd_[4096];
    std::string root_, outside_;
};

// ---------------------------------------------------------------- paths

TEST_F(KVDirTest, SetTempPathPicksWritableParent) {
    std::string writable = Dir("w");
    std::string readOnly = Dir("ro", 0555);  // owner write bit off (root too)
    std::string gone = Dir("gone");
    // A working directory of more than 1023 characters cannot be recorded.
    std::string longCwd = Dir("long");
    // Each 250-character component stays under the usual 255-byte name limit. Five of them add 5 ×
    // 251 = 1255 characters, so the working directory is longer than 1023 whatever the scratch
    // root is. chdir into it is asserted in the loop below.
    std::string part(250, 'n');
    for (int i = 0; i < 5; ++i) longCwd += "/" + part, mkdir(longCwd.c_str(), 0755);
    // The fallback is expected only when /tmp has the owner write bit. Otherwise the empty string
    // marks the cases where SetTempPath must fail.
    const std::string tmp = (ModeOf("/tmp") & S_IWUSR) != 0 ? "/tmp/kvsetup" : "";

    // An empty `expected` means SetTempPath must return 0. A leading slash on the name is dropped,
    // so "/kvsetup" lands in the working directory just as "kvsetup" does.
    struct {
        std::string cwd;
        const char* name;
        std::string expected;
    } cases[] = {
        {writable, "kvsetup", writable + "/kvsetup"},
        {writable, "/kvsetup", writable + "/kvsetup"},
        {readOnly, "kvsetup", tmp},
        {gone, "kvsetup", tmp},
        {longCwd, "kvsetup", tmp},
        {"/", "kvsetup", (ModeOf("/") & S_IWUSR) != 0 ? "/kvsetup" : tmp},
    };
    for (const auto& c : cases) {
        // On failure only the length is printed, because the long path would flood the log.
        ASSERT_EQ(chdir(c.cwd.c_str()), 0) << c.cwd.size();
        // The directory is removed only after chdir into it, so the process is left with a deleted
        // working directory and cannot record it.
        if (c.cwd == gone) {
            ASSERT_EQ(rmdir(gone.c_str()), 0);
        }
        // A new object for each case, so a failing case starts from an empty path rather than one
        // left by the previous case.
        CKVDirectory dir;
        if (c.expected.empty()) {
            EXPECT_EQ(dir.SetTempPath(0, c.name), 0);
            continue;
        }
        EXPECT_EQ(dir.SetTempPath(0, c.name), 1);
        EXPECT_STREQ(dir.GetPath(), c.expected.c_str()) << c.cwd.substr(0, 80);
    }

    // A null or empty name fails and leaves the path set before the call unchanged.
    CKVDirectory dir;
    dir.SetPath("keep");
    EXPECT_EQ(dir.SetTempPath(0, nullptr), 0);
    EXPECT_EQ(dir.SetTempPath(0, ""), 0);
    EXPECT_STREQ(dir.GetPath(), "keep");
}

// A new object starts with an empty path, and SetPath(nullptr) keeps the path already set. The
// scratch root reports as writable and not removable.
TEST_F(KVDirTest, PathAndCurrentDirectory) {
    CKVDirectory dir;
    EXPECT_STREQ(dir.GetPath(), "");
    dir.SetPath(root_.c_str());
    dir.SetPath(nullptr);
    EXPECT_EQ(std::string(dir.GetPath()), root_);
    EXPECT_EQ(dir.IsRemovable(), 0);
    EXPECT_EQ(dir.IsWritable(), 1);

    std::string w = Dir("w");
    dir.SetPath(w.c_str());
    // MakeCurrentDir changes the process directory to the object's path. A second object then
    // reads it back through SetCurrentDir.
    ASSERT_EQ(dir.MakeCurrentDir(), 1);
    CKVDirectory here;
    ASSERT_EQ(here.SetCurrentDir(), 1);
    EXPECT_EQ(std::string(here.GetPath()), w);

    // After MakeCurrentDir fails on a missing directory, the process directory is still w. So
    // SetCurrentDir still yields w.
    dir.SetPath((root_ + "/missing").c_str());
    EXPECT_EQ(dir.MakeCurrentDir(), 0);
    EXPECT_EQ(here.SetCurrentDir(), 1);
    EXPECT_EQ(std::string(here.GetPath()), w);
}

TEST_F(KVDirTest, IsValidFileDirName) {
    // Only exactly "." and ".." are refused. Longer dot names and even the empty name are
    // accepted.
    const std::map<std::string, int> cases{
        {".", 0}, {"..", 0}, {"...", 1}, {".a", 1}, {"a", 1}, {"", 1}};
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(CKVDirectory::IsValidFileDirName(name.c_str()), expected) << name;
    EXPECT_EQ(CKVDirectory::IsValidFileDirName(nullptr), 0);
}

// ---------------------------------------------------------------- create / destroy

TEST_F(KVDirTest, CreateAndIsValid) {
    // A regular file at the target path makes Create fail, and IsValid is false for it. IsValid
    // holds only for a directory.
    WriteFile(root_ + "/file", "x");
    // The repeated row shows that Create on an existing directory still returns 1. Create does not
    // make missing parents, and an empty path fails.
    struct {
        std::string path;
        int create;
        int validAfter;
    } cases[] = {
        {root_ + "/new", 1, 1},
        {root_ + "/new", 1, 1},  // already there
        {root_ + "/missing/new", 0, 0},
        {root_ + "/file", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        CKVDirectory dir;
        dir.SetPath(c.path.c_str());
        EXPECT_EQ(dir.Create(), c.create) << c.path;
        EXPECT_EQ(dir.IsValid(), c.validAfter) << c.path;
    }
}

// Without recursion, Destroy removes only an empty directory, and a refused call leaves the
// contents in place. After removal, DeleteDirectory on the same path returns 0.
TEST_F(KVDirTest, DestroyWithoutRecursionNeedsEmptyDirectory) {
    std::string full = Dir("full");
    WriteFile(full + "/f", "x");
    std::string empty = Dir("empty");
    CKVDirectory dir;
    dir.SetPath(full.c_str());
    EXPECT_EQ(dir.Destroy(0), 0);
    EXPECT_TRUE(Exists(full + "/f"));
    dir.SetPath(empty.c_str());
    EXPECT_EQ(dir.Destroy(0), 1);
    EXPECT_FALSE(Exists(empty));
    EXPECT_EQ(dir.DeleteDirectory(), 0);

    // Destroy(1) on a path that does not exist, or on an empty path, counts as success.
    for (const std::string& path : {root_ + "/missing", std::string()}) {
        dir.SetPath(path.c_str());
        EXPECT_EQ(dir.Destroy(1), 1) << path;
    }
}

// The tree mixes hidden, read-only, mode-0000 and fifo entries with links to "outside". The mode
// checks afterwards would show any chmod done through a link while opening entries up for
// deletion. The hard link shares its inode with outside/setuid, so changing the link would change
// that file.
TEST_F(KVDirTest, DestroyRemovesTreeButNothingOutside) {
    std::string top = Dir("top");
    WriteFile(top + "/plain", "x");
    WriteFile(top + "/.hidden", "x");
    WriteFile(top + "/readonly", "x", 0400);
    mkdir((top + "/a").c_str(), 0755);
    mkdir((top + "/a/b").c_str(), 0755);
    WriteFile(top + "/a/b/deep", "x", 0000);
    mkfifo((top + "/a/fifo").c_str(), 0600);
    if (geteuid() == 0) {
        // Deleting from a directory without write permission needs root.
        mkdir((top + "/locked").c_str(), 0755);
        WriteFile(top + "/locked/f", "x", 0400);
        chmod((top + "/locked").c_str(), 0500);
    }
    // Links to things outside, which must stay as they are.
    WriteFile(outside_ + "/target", "keep", 0444);
    WriteFile(outside_ + "/setuid", "keep", 04755);
    ASSERT_EQ(link((outside_ + "/setuid").c_str(), (top + "/a/hard").c_str()), 0);
    mkdir((outside_ + "/tdir").c_str(), 0555);
    ASSERT_EQ(symlink((outside_ + "/target").c_str(), (top + "/lfile").c_str()), 0);
    ASSERT_EQ(symlink((outside_ + "/tdir").c_str(), (top + "/a/ldir").c_str()), 0);
    // lout points at "outside" itself. Following it during the walk would empty that directory or
    // change its 0755 mode, which the last check catches.
    ASSERT_EQ(symlink(outside_.c_str(), (top + "/lout").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (top + "/dangling").c_str()), 0);

    CKVDirectory dir;
    dir.SetPath(top.c_str());
    EXPECT_EQ(dir.Destroy(1), 1);
    EXPECT_FALSE(Exists(top));
    EXPECT_EQ(ReadFile(outside_ + "/target"), "keep");
    EXPECT_EQ(ModeOf(outside_ + "/target"), 0444u);
    EXPECT_EQ(ModeOf(outside_ + "/setuid"), 04755u);  // a hard link shares the mode
    EXPECT_EQ(ModeOf(outside_ + "/tdir"), 0555u);
    EXPECT_EQ(ModeOf(outside_), 0755u);
}

// For each spelling, Destroy must refuse with 0. The link must stay, and the directory it points
// to must keep its file.
TEST_F(KVDirTest, DestroyOfALinkToADirectoryLeavesTheTargetAlone) {
    WriteFile(outside_ + "/precious", "keep");
    std::string link = root_ + "/link";
    ASSERT_EQ(symlink(outside_.c_str(), link.c_str()), 0);
    // A trailing slash or "." makes the kernel follow the link; however the
    // path is written, the link is not a directory to remove.
    for (const char* spelling : {"", "/", "/.", "/./", "//", "/.//."}) {
        CKVDirectory dir;
        dir.SetPath((link + spelling).c_str());
        EXPECT_EQ(dir.Destroy(1), 0) << spelling;
        EXPECT_EQ(ReadFile(outside_ + "/precious"), "keep") << spelling;
        EXPECT_TRUE(Exists(link)) << spelling;
    }
}

// The scratch root is made searchable so the unprivileged process can reach the tree. When running
// as root, every entry is given to the unprivileged user, so the walk may chmod it as owner.
TEST_F(KVDirTest, DestroyOpensWriteProtectedDirectories) {
    // Deleting an entry needs write permission on its directory: directories
    // of the tree are opened up for that (root needs no such help, so the
    // walk runs unprivileged).
    chmod(root_.c_str(), 0755);
    std::string parent = Dir("parent");
    std::string top = parent + "/top";
    mkdir(top.c_str(), 0755);
    mkdir((top + "/ro").c_str(), 0755);
    WriteFile(top + "/ro/f", "x", 0444);
    mkdir((top + "/ro/noexec").c_str(), 0755);
    WriteFile(top + "/ro/noexec/g", "x");
    if (geteuid() == 0) {
        for (const std::string& path :
             {parent, top, top + "/ro", top + "/ro/f", top + "/ro/noexec", top + "/ro/noexec/g"})
            ASSERT_EQ(lchown(path.c_str(), kvtest::kNobody, kvtest::kNobody), 0);
    }
    // Modes are set last, after chown. The 0400 directory can be listed but not searched, and the
    // 0555 levels refuse deletion until the walk adds the missing bits.
    chmod((top + "/ro/noexec").c_str(), 0400);
    chmod((top + "/ro").c_str(), 0555);
    chmod(top.c_str(), 0555);

    // A negative result means the test could not run as an unprivileged user, so it is skipped.
    // Otherwise the result is the lambda's Destroy result.
    int result = kvtest::RunUnprivileged([&] {
        CKVDirectory dir;
        dir.SetPath(top.c_str());
        return dir.Destroy(1);
    });
    if (result < 0) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(Exists(top));
}

// Levels are created relative to an open descriptor, so no path handed to the kernel here exceeds
// PATH_MAX. The loop stops once the full path is more than 200 characters past PATH_MAX. With
// PATH_MAX 4096 and a 40-character top, that takes 22 levels of 201 characters, each level also
// holding a read-only file "f".
TEST_F(KVDirTest, DestroyHandlesPathsLongerThanPathMax) {
    std::string top = Dir("deep");
    const std::string name(200, 'd');
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    size_t length = top.size();
    for (int level = 0; length <= PATH_MAX + 200; ++level) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int file = openat(fd, "f", O_CREAT | O_WRONLY, 0400);
        ASSERT_GE(file, 0);
        close(file);
        int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        // The parent descriptor is closed as soon as the child is open, so the loop holds only one
        // descriptor at any time.
        close(fd);
        ASSERT_GE(sub, 0);
        fd = sub;
        length += 1 + name.size();
    }
    close(fd);

    CKVDirectory dir;
    dir.SetPath(top.c_str());
    EXPECT_EQ(dir.Destroy(1), 1);
    EXPECT_FALSE(Exists(top));
}

// The chain is five levels deeper than the limit, so Destroy from the top must fail. tenDown
// records the path to the tenth level, which must survive the failed call.
TEST_F(KVDirTest, DestroyStopsAtDepthLimit) {
    std::string top = Dir("nest");
    std::string tenDown = top;
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < kKVMaxDestroyDepth + 5; ++level) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        int sub = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(sub, 0);
        fd = sub;
        if (level < 10) tenDown += "/d";
    }
    close(fd);

    CKVDirectory dir;
    dir.SetPath(top.c_str());
    EXPECT_EQ(dir.Destroy(1), 0);
    EXPECT_TRUE(Exists(tenDown));
    // From further down the rest is within reach.
    CKVDirectory lower;
    // Below tenDown lie five fewer levels than the limit, so Destroy from there succeeds. After
    // that, only ten levels remain under top.
    lower.SetPath(tenDown.c_str());
    EXPECT_EQ(lower.Destroy(1), 1);
    // The object that failed before can be used again. It now removes the rest.
    EXPECT_EQ(dir.Destroy(1), 1);
    EXPECT_FALSE(Exists(top));
}

// ---------------------------------------------------------------- files

TEST_F(KVDirTest, DeleteFile) {
    // A write-protected file goes with its directory's permission alone. A symlink or hard link
    // loses only its own name. A missing path counts as deleted, while a directory is refused and
    // left alone.
    std::string w = Dir("w");
    WriteFile(w + "/plain", "x");
    WriteFile(w + "/readonly", "x", 0400);
    WriteFile(outside_ + "/target", "keep", 0444);
    ASSERT_EQ(symlink((outside_ + "/target").c_str(), (w + "/link").c_str()), 0);
    WriteFile(outside_ + "/setuid", "keep", 04755);
    ASSERT_EQ(link((outside_ + "/setuid").c_str(), (w + "/hard").c_str()), 0);
    std::string sub = w + "/sub";
    mkdir(sub.c_str(), 0755);

    CKVDirectory dir;
    struct {
        std::string path;
        int expected;
        bool goneAfter;
    } cases[] = {
        {w + "/plain", 1, true},
        {w + "/readonly", 1, true},
        {w + "/link", 1, true},
        {w + "/hard", 1, true},
        {w + "/missing", 1, true},
        {sub, 0, false},  // not a file: nothing happens, and that is a failure
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dir.DeleteFile(c.path.c_str()), c.expected) << c.path;
        EXPECT_EQ(!Exists(c.path), c.goneAfter) << c.path;
    }
    // After the cases, the modes of the link targets and of the refused directory must be
    // unchanged. Their targets were never chmodded.
    EXPECT_EQ(dir.DeleteFile(nullptr), 0);
    EXPECT_EQ(ModeOf(outside_ + "/target"), 0444u);
    EXPECT_EQ(ModeOf(outside_ + "/setuid"), 04755u);  // a hard link shares the mode
    EXPECT_EQ(ModeOf(sub), 0755u);
}

TEST_F(KVDirTest, Rename) {
    std::string w = Dir("w");
    CKVDirectory dir;
    struct {
        mode_t toMode;  // 0: no `to`
        mode_t expectedMode;
    } cases[] = {
        {0, 0640},
        {0644, 0640},
        // Write protection of the file does not stop the unlink, so the
        // moved file keeps its own mode.
        {0400, 0640},
    };
    for (const auto& c : cases) {
        std::string from = w + "/from", to = w + "/to";
        // from is recreated in each pass and to is unlinked at the end, so every case starts with
        // only the entries the case describes.
        WriteFile(from, "new", 0640);
        if (c.toMode != 0) WriteFile(to, "old", c.toMode);
        EXPECT_EQ(dir.Rename(from.c_str(), to.c_str()), S_OK);
        EXPECT_FALSE(Exists(from));
        EXPECT_EQ(ReadFile(to), "new");
        EXPECT_EQ(ModeOf(to), c.expectedMode);
        unlink(to.c_str());
    }

    // A link at `to` is replaced; its target stays as it was.
    WriteFile(outside_ + "/target", "keep", 0444);
    // The symlink itself is replaced by the moved file. Its target keeps both content and mode.
    ASSERT_EQ(symlink((outside_ + "/target").c_str(), (w + "/link").c_str()), 0);
    WriteFile(w + "/from", "new");
    EXPECT_EQ(dir.Rename((w + "/from").c_str(), (w + "/link").c_str()), S_OK);
    EXPECT_EQ(ReadFile(w + "/link"), "new");
    EXPECT_EQ(ReadFile(outside_ + "/target"), "keep");
    EXPECT_EQ(ModeOf(outside_ + "/target"), 0444u);

    EXPECT_EQ(dir.Rename(nullptr, "x"), E_FAIL);
    EXPECT_EQ(dir.Rename("x", nullptr), E_FAIL);

    // `to` goes only when `from` takes its place.  A file on another file
    // system (where rename(2) cannot move it) when there is one.
    const std::string to = w + "/to";
    // mkstemp replaces the X's and creates the file. It is used as a source only if its device
    // differs from w's. Otherwise `foreign` stays empty and that case is skipped.
    char shm[] = "/dev/shm/kvdir_test.XXXXXX";
    std::string foreign;
    int fd = mkstemp(shm);
    if (fd >= 0) {
        close(fd);
        struct stat a, b;
        if (stat(shm, &a) == 0 && stat(w.c_str(), &b) == 0 && a.st_dev != b.st_dev) foreign = shm;
    }
    // Each source must leave to holding "old". A failed rename must not remove to. Renaming to
    // onto itself, directly or spelled through "/./", succeeds without change.
    struct {
        std::string from;
        std::int32_t expected;
    } kept[] = {
        {w + "/missing", E_FAIL},
        {to, S_OK},  // onto itself
        {w + "/./to", S_OK},
        {foreign, E_FAIL},  // across file systems (left out without a second one)
    };
    for (const auto& c : kept) {
        if (c.from.empty()) continue;
        // to is rewritten before each case, so a case cannot pass on content left by the one
        // before it.
        WriteFile(to, "old");
        EXPECT_EQ(dir.Rename(c.from.c_str(), to.c_str()), c.expected) << c.from;
        EXPECT_EQ(ReadFile(to), "old") << c.from;
    }
    // The temporary file is removed only if mkstemp created it.
    if (fd >= 0) unlink(shm);
}

TEST_F(KVDirTest, RefusedDeletionChangesNothing) {
    // A directory that denies deletion to an unprivileged user owning the files.
    chmod(root_.c_str(), 0755);
    // With the directory at 0555, its owner cannot remove or replace entries in it. Files are
    // given to the unprivileged user when running as root, so only the directory's write bit
    // refuses the deletion.
    std::string locked = Dir("locked");
    std::string to = locked + "/to", from = locked + "/from";
    WriteFile(to, "old", 0444);
    WriteFile(from, "new", 0644);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(to.c_str(), kvtest::kNobody, kvtest::kNobody), 0);
        ASSERT_EQ(chown(from.c_str(), kvtest::kNobody, kvtest::kNobody), 0);
    }
    chmod(locked.c_str(), 0555);

    int result = kvtest::RunUnprivileged([&] {
        CKVDirectory dir;
        int deleted = dir.DeleteFile(to.c_str());
        std::int32_t renamed = dir.Rename(from.c_str(), to.c_str());
        // Bit 1 records that DeleteFile refused and bit 2 that Rename refused, so 3 means both
        // did. A negative result is kept for the skip below.
        return (deleted == 0 ? 1 : 0) | (renamed == E_FAIL ? 2 : 0);
    });
    if (result < 0) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(result, 3);
    EXPECT_EQ(ReadFile(to), "old");
    // A refused deletion must not leave the file with a changed mode, nor with changed content.
    EXPECT_EQ(ModeOf(to), 0444u);
    EXPECT_EQ(ReadFile(from), "new");
}

// ---------------------------------------------------------------- enumeration

TEST_F(KVDirTest, FindAnswersKinds) {
    std::string d = Dir("d");
    WriteFile(d + "/f", "x");
    mkdir((d + "/sub").c_str(), 0755);
    ASSERT_EQ(symlink("sub", (d + "/ldir").c_str()), 0);
    ASSERT_EQ(symlink("f", (d + "/lfile").c_str()), 0);

    CKVDirectory dir;
    dir.SetPath(d.c_str());
    char buffer[1025];
    // Before any FindFirst there is no listing to continue, so FindNext answers kEntryNone.
    EXPECT_EQ(dir.FindNext(buffer, sizeof buffer), XKVDirectory::kEntryNone);  // none started

    std::map<std::string, int> kinds;
    // The map is keyed by full path, so the test does not depend on listing order. Both symlinks
    // report the plain file kind, even ldir, which points at a directory; only sub reports 1.
    for (int kind = dir.FindFirst("*", buffer, sizeof buffer); kind != XKVDirectory::kEntryNone;
         kind = dir.FindNext(buffer, sizeof buffer))
        kinds[buffer] = kind;
    const std::map<std::string, int> expected{
        {d + "/f", 0}, {d + "/sub", 1}, {d + "/ldir", 0}, {d + "/lfile", 0}};
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(dir.FindNext(buffer, sizeof buffer), XKVDirectory::kEntryNone);

    // The pattern narrows the listing to sub, reported as a directory. The listing then ends.
    EXPECT_EQ(dir.FindFirst("s*", buffer, sizeof buffer), XKVDirectory::kEntryDirectory);
    EXPECT_EQ(std::string(buffer), d + "/sub");
    EXPECT_EQ(dir.FindNext(buffer, sizeof buffer), XKVDirectory::kEntryNone);

    // An empty directory and a missing one both report nothing from FindFirst.
    dir.SetPath(Dir("empty").c_str());
    EXPECT_EQ(dir.FindFirst("*", buffer, sizeof buffer), XKVDirectory::kEntryNone);
    dir.SetPath((root_ + "/missing").c_str());
    EXPECT_EQ(dir.FindFirst("*", buffer, sizeof buffer), XKVDirectory::kEntryNone);
}

TEST_F(KVDirTest, FindNeverWritesPastBufferSize) {
    std::string d = Dir("d");
    WriteFile(d + "/file", "x");
    const std::string path = d + "/file";
    // fits is the path length plus its NUL. For a 60-character path, a size of 61 succeeds and 60
    // fails.
    const unsigned short fits = static_cast<unsigned short>(path.size() + 1);
    struct {
        unsigned short size;
        int expected;
    } cases[] = {
        {0, XKVDirectory::kEntryNone},
        {16, XKVDirectory::kEntryNone},
        {static_cast<unsigned short>(fits - 1), XKVDirectory::kEntryNone},
        {fits, XKVDirectory::kEntryFile},
        {static_cast<unsigned short>(fits + 10), XKVDirectory::kEntryFile},
    };
    CKVDirectory dir;
    dir.SetPath(d.c_str());
    for (const auto& c : cases) {
        char buffer[512];
        // Every byte from c.size onward must keep the 0x5A fill. A call that fails for a short
        // buffer must not write past the size it was given either.
        std::memset(buffer, 0x5A, sizeof buffer);
        EXPECT_EQ(dir.FindFirst("*", buffer, c.size), c.expected) << c.size;
        for (size_t i = c.size; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 0x5A) << "size " << c.size << " byte " << i;
        if (c.expected == XKVDirectory::kEntryFile) {
            EXPECT_EQ(std::string(buffer), path);
        }
    }
    // A null buffer fails whatever size is given.
    EXPECT_EQ(dir.FindFirst("*", nullptr, 100), XKVDirectory::kEntryNone);
}

}  // namespace
