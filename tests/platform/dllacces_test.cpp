/*
 * Exercises DLLAccess, which loads a shared library, looks up its symbols and keeps an error
 * number and message, together with the program-wide directory table Setshell that open consults
 * for a library type. Tests open a prebuilt test library by absolute path or by bare name plus
 * type, then call its exports to see what it was handed, such as the descriptor of stored
 * directories. FindVersionTest builds files and symbolic links in a temporary directory and checks
 * the version findVersion takes from the name a link chain ends at, searching LD_LIBRARY_PATH.
 * Fixtures touching Setshell require it empty on entry and clear it on exit, so tests sharing it
 * stay independent.
 */
#include "platform/dllacces.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/testenv.h"
#include "platform/dllpath.h"
#include "com/guids.h"

namespace {

const std::string kLibPath = KV_TESTLIB_PATH;
// Both names split the library path at its last '/', so "/x/y/libt.so" gives "/x/y" and "libt.so";
// with no '/' at all, rfind yields npos and both become the whole path.
const std::string kLibDir = kLibPath.substr(0, kLibPath.rfind('/'));
const std::string kLibName = kLibPath.substr(kLibPath.rfind('/') + 1);

// The test library's exported functions, reached through a DLLAccess.
struct TestLib {
    // Each export is looked up by name, and a missing one leaves its pointer null, which is why
    // callers check ok() before calling any of them.
    explicit TestLib(DLLAccess& dll)
        : calls(reinterpret_cast<int (*)()>(dll.getSymbol("kvtest_calls"))),
          descriptor(reinterpret_cast<const char* (*)(std::size_t*)>(dll.getSymbol("kvtest_descriptor"))),
          reset(reinterpret_cast<void (*)()>(dll.getSymbol("kvtest_reset"))),
          callHost(reinterpret_cast<DLLAccessPathSetter>(dll.getSymbol("kvtest_call_host"))) {}
    bool ok() const { return calls && descriptor && reset && callHost; }
    // The library reports the descriptor's length separately; building the string from that length
    // keeps the embedded NULs that separate and end the entries, which a plain C-string copy would
    // cut off at the first one.
    std::string received() const {
        std::size_t len = 0;
        const char* p = descriptor(&len);
        return std::string(p, len);
    }

    int (*calls)();
    const char* (*descriptor)(std::size_t*);
    void (*reset)();
    // Typed as the program's own setter, so the library can hand a descriptor back to the
    // program's exported setter, as LibraryReachesProgramsExport does.
    DLLAccessPathSetter callHost;
};

// Tests leave Setshell as they found it: empty.
class DLLAccessTest : public ::testing::Test {
protected:
    // Asserting here rather than clearing makes a test that leaked entries into Setshell show up
    // instead of being silently hidden.
    void SetUp() override { ASSERT_EQ(Setshell.GetNumPaths(), 0); }
    void TearDown() override { Setshell.RemoveAllPaths(); }
};

// The result is "<longName>.so.<major>.<minor>"; length carries the buffer size in and the result
// length out, and the short name never appears in any expected result. A name is rejected when its
// length plus 32 exceeds size: 224 + 32 = 256 fits, 225 + 32 = 257 does not, giving an empty
// string and length 0.
TEST(DLLAccessCreateName, Table) {
    const std::string n224(224, 'a'), n225(225, 'a');
    struct Case {
        const char* shortName;
        std::string longName;
        std::uint32_t size, major, minor;
        std::string expected;
    } cases[] = {
        {"sete", "seteng", 256, 6, 0, "seteng.so.6.0"},
        {"stub", "stubui", 256, 0, 1, "stubui.so.0.1"},
        {"x", "lib", 64, 12, 345, "lib.so.12.345"},
        {"x", n224, 256, 6, 0, n224 + ".so.6.0"},
        {"x", n225, 256, 6, 0, ""},
        {"x", "lib", 34, 6, 0, ""},  // 3 + 32 > 34
    };
    for (const Case& c : cases) {
        char buffer[256];
        // Filling with 'x' means a result missing its terminating NUL would not compare equal.
        std::memset(buffer, 'x', sizeof buffer);
        std::uint32_t length = c.size;
        DLLAccess::CreateName(c.shortName, c.longName.c_str(), buffer, length, c.major, c.minor);
        // Comparing a char buffer with a std::string compares contents, so a failed case must
        // leave buffer[0] as NUL to equal "".
        EXPECT_EQ(buffer, c.expected) << c.longName;
        EXPECT_EQ(length, c.expected.size()) << c.longName;
    }

    char buffer[256];
    std::uint32_t length = sizeof buffer;
    // Without version arguments the defaults give 6.0; "seteng.so.6.0" is 13 characters.
    DLLAccess::CreateName("sete", "seteng", buffer, length);
    EXPECT_STREQ(buffer, "seteng.so.6.0");
    EXPECT_EQ(length, 13u);
}

TEST(DLLAccessDeathTest, NullNameAsserts) {
    // The regex expects the assertion message to name the source file, a line number and the
    // dllName argument.
    EXPECT_DEATH(DLLAccess().open(nullptr, 0), "dllacces.*line [0-9]+.*dllName");
}

TEST_F(DLLAccessTest, FreshObjectHasNothing) {
    DLLAccess dll;
    EXPECT_FALSE(dll.IsOpen());
    EXPECT_EQ(dll.GetErrorNumber(), 0);
    // On a fresh object the strings are null, whereas after a close they are empty strings.
    EXPECT_EQ(dll.GetErrorString(), nullptr);
    EXPECT_EQ(dll.GetDLLName(), nullptr);
    EXPECT_EQ(dll.GetVersion(), nullptr);
}

TEST_F(DLLAccessTest, OpenAbsolutePathSymbolsAndClose) {
    DLLAccess dll;
    ASSERT_EQ(dll.open(kLibPath.c_str(), 0), 0) << dll.GetErrorString();
    EXPECT_TRUE(dll.IsOpen());
    EXPECT_EQ(dll.GetErrorNumber(), 0);
    // A successful open sets the error string to "" rather than leaving it null, and the name is
    // kept exactly as passed.
    EXPECT_STREQ(dll.GetErrorString(), "");
    EXPECT_EQ(dll.GetDLLName(), kLibPath);

    auto answer = reinterpret_cast<int (*)()>(dll.getSymbol("kvtest_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(dll.GetErrorNumber(), 0);

    EXPECT_EQ(dll.getSymbol("kvtest_no_such_symbol"), nullptr);
    // A failed lookup sets error 2 and a message naming the symbol that was not found.
    EXPECT_EQ(dll.GetErrorNumber(), 2);
    EXPECT_NE(std::strstr(dll.GetErrorString(), "kvtest_no_such_symbol"), nullptr) << dll.GetErrorString();

    // A found symbol leaves the last error as it was.
    EXPECT_NE(dll.getSymbol("kvtest_answer"), nullptr);
    EXPECT_EQ(dll.GetErrorNumber(), 2);

    // Closing resets the error and empties the name, leaving "" instead of the null of a fresh
    // object.
    EXPECT_EQ(dll.close(), 0);
    EXPECT_FALSE(dll.IsOpen());
    EXPECT_EQ(dll.GetErrorNumber(), 0);
    EXPECT_STREQ(dll.GetErrorString(), "");
    EXPECT_STREQ(dll.GetDLLName(), "");

    // A second close is refused with error 1; a lookup on the closed object reports error 2 but
    // carries the same "DLL not loaded" text.
    EXPECT_EQ(dll.close(), 1);
    EXPECT_EQ(dll.GetErrorNumber(), 1);
    EXPECT_STREQ(dll.GetErrorString(), "DLL not loaded");

    EXPECT_EQ(dll.getSymbol("kvtest_answer"), nullptr);
    EXPECT_EQ(dll.GetErrorNumber(), 2);
    EXPECT_STREQ(dll.GetErrorString(), "DLL not loaded");
}

TEST_F(DLLAccessTest, OpenTwiceIsRefused) {
    DLLAccess dll(kLibPath.c_str(), 0);
    ASSERT_TRUE(dll.IsOpen());
    // A second open on an open object fails with error 1 and leaves the first library loaded and
    // usable.
    EXPECT_EQ(dll.open(kLibPath.c_str(), 0), 1);
    EXPECT_EQ(dll.GetErrorNumber(), 1);
    EXPECT_STREQ(dll.GetErrorString(), "DLL already open");
    EXPECT_TRUE(dll.IsOpen());
    EXPECT_NE(dll.getSymbol("kvtest_answer"), nullptr);
}

TEST_F(DLLAccessTest, MissingFileThenReopenWithSameObject) {
    kvtest::TempDir tmp;
    const std::string missing = tmp.path() + "/libmissing.so.6.0";
    DLLAccess dll;
    EXPECT_EQ(dll.open(missing.c_str(), 0), 1);
    EXPECT_FALSE(dll.IsOpen());
    EXPECT_EQ(dll.GetErrorNumber(), 1);
    EXPECT_NE(std::strstr(dll.GetErrorString(), "libmissing.so.6.0"), nullptr) << dll.GetErrorString();
    // A failed open stores no name; the same object can then open successfully, which clears the
    // error.
    EXPECT_EQ(dll.GetDLLName(), nullptr);

    EXPECT_EQ(dll.open(kLibPath.c_str(), 0), 0) << dll.GetErrorString();
    EXPECT_EQ(dll.GetErrorNumber(), 0);
    EXPECT_STREQ(dll.GetErrorString(), "");
}

TEST_F(DLLAccessTest, OpenByTypeAndDescriptorHandOver) {
    // A first reference keeps the library (and its record) loaded.
    DLLAccess first(kLibPath.c_str(), 0);
    ASSERT_TRUE(first.IsOpen());
    TestLib lib(first);
    ASSERT_TRUE(lib.ok());
    // Zeroing the library's call counter here makes the count below reflect only the open by type.
    lib.reset();

    ASSERT_EQ(Setshell.SetPath(DLLAccessPath::DT_Plugins, kLibDir.c_str()), S_OK);
    DLLAccess byType;
    ASSERT_EQ(byType.open(kLibName.c_str(), DLLAccessPath::DT_Plugins), 0) << byType.GetErrorString();
    // SetPath stored the directory with a trailing '/', so the resolved name is that directory
    // joined to the bare name.
    EXPECT_EQ(byType.GetDLLName(), kLibDir + "/" + kLibName);
    EXPECT_EQ(lib.calls(), 1);
    // Opening called the library's setter once with "DT_Plugins=<dir>/" followed by two NULs: one
    // ending the entry and one forming the empty entry that ends the list.
    EXPECT_EQ(lib.received(), std::string("DT_Plugins=") + kLibDir + "/" + std::string("\0\0", 2));
}

TEST_F(DLLAccessTest, TypeSelectsDirectory) {
    kvtest::TempDir tmp;
    // The library is reachable only through this link inside the temporary directory, so a
    // bare-name open succeeds only when a type supplies that directory.
    ASSERT_EQ(symlink(kLibPath.c_str(), (tmp.path() + "/libkvlinked.so").c_str()), 0);
    ASSERT_EQ(Setshell.SetPath(DLLAccessPath::DT_Codecs, tmp.path().c_str()), S_OK);

    DLLAccess dll;
    // Type 0 ignores the table, and so do a type with no stored directory
    // and an invalid type.
    const unsigned short types[] = {0, DLLAccessPath::DT_Update, 7};
    for (unsigned short type : types) {
        // Each of these types opens the bare name unchanged, which the loader does not find, and
        // the error text names the file.
        EXPECT_EQ(dll.open("libkvlinked.so", type), 1) << type;
        EXPECT_NE(std::strstr(dll.GetErrorString(), "libkvlinked.so"), nullptr) << dll.GetErrorString();
    }
    ASSERT_EQ(dll.open("libkvlinked.so", DLLAccessPath::DT_Codecs), 0) << dll.GetErrorString();
    // The stored name is the link's path as built from the directory, not the file the link points
    // to.
    EXPECT_EQ(dll.GetDLLName(), tmp.path() + "/libkvlinked.so");
}

TEST_F(DLLAccessTest, LibraryNotCalledWithoutEntries) {
    DLLAccess first(kLibPath.c_str(), 0);
    TestLib lib(first);
    ASSERT_TRUE(lib.ok());
    lib.reset();
    DLLAccess second(kLibPath.c_str(), 0);
    ASSERT_TRUE(second.IsOpen());
    // With Setshell empty, opening another reference does not call the library's setter, so the
    // counter stays 0.
    EXPECT_EQ(lib.calls(), 0);
}

TEST_F(DLLAccessTest, LibraryReachesProgramsExport) {
    DLLAccess dll(kLibPath.c_str(), 0);
    TestLib lib(dll);
    ASSERT_TRUE(lib.ok());
    // The literal's embedded NULs plus its implicit one form two entries and the empty terminating
    // entry; "/opt/codecs" gains a trailing '/', "/upd/" keeps its single one.
    EXPECT_EQ(lib.callHost("DT_Codecs=/opt/codecs\0DT_Update=/upd/\0"), S_OK);
    EXPECT_STREQ(Setshell.GetPath(DLLAccessPath::DT_Codecs), "/opt/codecs/");
    EXPECT_STREQ(Setshell.GetPath(DLLAccessPath::DT_Update), "/upd/");
    EXPECT_EQ(GetDLLAccessPath(), &Setshell);
}

TEST_F(DLLAccessTest, EntryPointReport) {
    // With this global set, open prints the library's QSACreateInstance address to stdout.
    g_bReportQSACreateInstancePointer = 1;
    DLLAccess dll;
    testing::internal::CaptureStdout();
    int rc = dll.open(kLibPath.c_str(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // The flag is cleared before the ASSERT so a failing open, which returns early, cannot leave
    // it set for later tests.
    g_bReportQSACreateInstancePointer = 0;
    ASSERT_EQ(rc, 0);
    char expected[2048];
    std::snprintf(expected, sizeof expected, "    Entry Point %s %p\n", kLibPath.c_str(),
                  dll.getSymbol("QSACreateInstance"));
    EXPECT_EQ(out, expected);
}

// findVersion over a directory of links and files built by each case.
class FindVersionTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the LD_LIBRARY_PATH guard exists before the
    // directory and restores the variable when the test ends.
    void SetUp() override { ASSERT_FALSE(tmp.path().empty()); }
    std::string at(const std::string& name) const { return tmp.path() + "/" + name; }
    void file(const std::string& name) const {
        FILE* f = std::fopen(at(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    void link(const std::string& name, const std::string& target) const {
        ASSERT_EQ(symlink(target.c_str(), at(name).c_str()), 0);
    }
    // Version found for `name` with LD_LIBRARY_PATH set to `searchPath`;
    // "<null>" when none.
    std::string find(const std::string& searchPath, const std::string& name) const {
        setenv("LD_LIBRARY_PATH", searchPath.c_str(), 1);
        DLLAccess dll;
        dll.findVersion(name.c_str());
        // "<null>" keeps "no version found" apart from an empty version "", which a name ending in
        // ".so" or ".so." yields.
        return dll.GetVersion() != nullptr ? dll.GetVersion() : "<null>";
    }

    kvtest::EnvGuard env{"LD_LIBRARY_PATH"};
    kvtest::TempDir tmp;
};

TEST_F(FindVersionTest, LinksFilesAndSearchPath) {
    // libA.so links through libA.so.3 to libA.so.3.4, so its version is the text after ".so." in
    // the final name, "3.4"; libB.so's link text is absolute and still followed.
    file("libA.so.3.4");
    link("libA.so.3", "libA.so.3.4");
    link("libA.so", "libA.so.3");
    ASSERT_EQ(mkdir(at("real").c_str(), 0700), 0);
    file("real/libB.so.7.1");
    link("libB.so", at("real/libB.so.7.1"));  // absolute link text
    link("loop.so", "loop2.so");
    link("loop2.so", "loop.so");
    link("dangling.so", "nothing.so.1");
    file("libplain.so");
    file("libdot.so.");

    const std::string d = tmp.path();
    struct Case {
        std::string searchPath, name, version;
    } cases[] = {
        {d, "libA.so", "3.4"},
        {d, "libA.so.3.4", "3.4"},
        {d, "libB.so", "7.1"},
        {d, "real/libB.so.7.1", "7.1"},
        {d, "libplain.so", ""},
        {d, "libdot.so.", ""},
        {d, "loop.so", "<null>"},
        {d, "dangling.so", "<null>"},
        {d, "libnone.so", "<null>"},
        {"/nonexistent;" + d, "libA.so", "3.4"},
        {";;" + d + ";", "libA.so", "3.4"},
        {d + ":/usr/lib", "libA.so", "<null>"},  // one directory name
        {d, std::string(1100, 'n'), "<null>"},   // candidate too long
        {d, d + "/libA.so", "<null>"},           // absolute name is appended
    };
    for (const Case& c : cases) {
        // Search paths split on ';' only, skipping empty and missing directories, so "d:/usr/lib"
        // is one nonexistent directory; loops, dangling links and overlong candidates give no
        // version, and an absolute name is still appended to each directory.
        EXPECT_EQ(find(c.searchPath, c.name), c.version) << c.searchPath << " " << c.name;
    }
}

TEST_F(FindVersionTest, LinkChainsEndAtForty) {
    file("libC.so.2.5");
    std::string target = "libC.so.2.5";
    // c1 links to the file and each later ci to c(i-1), so c40 reaches the file through 40 links
    // and c41 needs 41.
    for (int i = 1; i <= 41; ++i) {
        std::string name = "c" + std::to_string(i);
        link(name, target);
        target = name;
    }
    EXPECT_EQ(find(tmp.path(), "c40"), "2.5");
    // One link beyond forty ends the resolution without a version.
    EXPECT_EQ(find(tmp.path(), "c41"), "<null>");
}

TEST_F(FindVersionTest, ClearedByANewSearch) {
    file("libD.so.1.0");
    setenv("LD_LIBRARY_PATH", tmp.path().c_str(), 1);
    DLLAccess dll;
    dll.findVersion("libD.so.1.0");
    EXPECT_STREQ(dll.GetVersion(), "1.0");
    dll.findVersion("libmissing.so");
    // A failed search clears the version found by the previous one instead of keeping it.
    EXPECT_EQ(dll.GetVersion(), nullptr);
}

TEST_F(FindVersionTest, OpenOfAbsolutePathFindsNoVersion) {
    setenv("LD_LIBRARY_PATH", kLibDir.c_str(), 1);
    DLLAccess dll;
    ASSERT_EQ(dll.open(kLibPath.c_str(), 0), 0);
    // Opening by absolute path does not derive a version; a later search by bare name through
    // LD_LIBRARY_PATH finds the test library's name ending in ".so.1.2".
    EXPECT_EQ(dll.GetVersion(), nullptr);
    dll.findVersion(kLibName.c_str());
    EXPECT_STREQ(dll.GetVersion(), "1.2");
}

}  // namespace
