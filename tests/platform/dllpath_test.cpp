/*
 * Tests DLLAccessPath, a table from library type numbers to directories, and its program-wide
 * instance Setshell. SetPath and GetPath store and read one directory per type by number or by
 * name, adding a trailing '/' when missing. SetAccessPaths parses a descriptor of NUL-ended
 * "Name=dir" entries closed by an empty entry, and PassDLLAccessPath builds such a descriptor from
 * the table and hands it to a setter, here FakeSetter, which records it. The table also prepends
 * to PATH and later restores it, and counts references.
 */
#include "platform/dllpath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/testenv.h"
#include "com/guids.h"

namespace {

// Descriptors received by FakeSetter, each up to and including its final NUL.
std::vector<std::string> g_received;

// Scans to the first NUL at index 0 or straight after another NUL, the empty entry ending the
// descriptor, and records up to and including it: for "A=b\0\0", n stops at 4 and 5 bytes are
// stored.
std::int32_t FakeSetter(const char* descriptor) {
    std::size_t n = 0;
    while (!(descriptor[n] == '\0' && (n == 0 || descriptor[n - 1] == '\0'))) ++n;
    g_received.emplace_back(descriptor, n + 1);
    return -1;  // not examined
}

std::string Bytes(const char* s, std::size_t n) { return std::string(s, n); }

TEST(DLLAccessPath, TypeNames) {
    const char* names[] = {"DT_NotDef", "DT_Plugins", "DT_Codecs", "DT_EncSDK", "DT_Common", "DT_Update"};
    // Type numbers 0 to 5 map to these names; 6 and 7 yield null.
    for (unsigned short t = 0; t < 6; ++t) EXPECT_STREQ(DLLAccessPath::GetLibTypeName(t), names[t]);
    EXPECT_EQ(DLLAccessPath::GetLibTypeName(6), nullptr);
    EXPECT_EQ(DLLAccessPath::GetLibTypeName(7), nullptr);
}

TEST(DLLAccessPath, SetAndGetPath) {
    DLLAccessPath table;
    EXPECT_EQ(table.GetNumPaths(), 0);
    struct Case {
        const char* path;
        const char* stored;  // null: nothing stored
    } cases[] = {{"/opt/a", "/opt/a/"}, {"/opt/b/", "/opt/b/"}, {"rel", "rel/"}, {"/", "/"},
                 {"", nullptr},         {nullptr, nullptr}};
    for (const Case& c : cases) {
        DLLAccessPath t;
        // Every case returns S_OK, even an empty or null path, which stores nothing and leaves the
        // count at 0; "/" already ends in '/' and is kept as is.
        EXPECT_EQ(t.SetPath(DLLAccessPath::DT_Codecs, c.path), S_OK);
        if (c.stored != nullptr) {
            EXPECT_STREQ(t.GetPath(DLLAccessPath::DT_Codecs), c.stored);
            EXPECT_STREQ(t.GetPath("DT_Codecs"), c.stored);
        } else {
            EXPECT_EQ(t.GetPath(DLLAccessPath::DT_Codecs), nullptr);
            EXPECT_EQ(t.GetNumPaths(), 0);
        }
    }

    // Types 6 and above are rejected with E_FAIL and leave the table unchanged.
    EXPECT_EQ(table.SetPath(7, "/x"), E_FAIL);
    EXPECT_EQ(table.SetPath(6, "/x"), E_FAIL);
    EXPECT_EQ(table.GetNumPaths(), 0);
    EXPECT_EQ(table.GetPath(7), nullptr);
    EXPECT_EQ(table.GetPath("DT_Plugins"), nullptr);

    // A later SetPath replaces; a stored directory can be set again from itself.
    EXPECT_EQ(table.SetPath("DT_Plugins", "/one"), S_OK);
    EXPECT_EQ(table.SetPath("DT_Plugins", "/two"), S_OK);
    // The source here is the table's own stored string, so storing must still work when it reads
    // from what it replaces; the count stays 1 across replacements.
    EXPECT_EQ(table.SetPath("DT_Plugins", table.GetPath("DT_Plugins")), S_OK);
    EXPECT_STREQ(table.GetPath(DLLAccessPath::DT_Plugins), "/two/");
    EXPECT_EQ(table.GetNumPaths(), 1);
}

TEST(DLLAccessPath, SetAccessPaths) {
    DLLAccessPath table;
    // A null descriptor and one holding only the empty terminating entry are both accepted and
    // store nothing.
    EXPECT_EQ(table.SetAccessPaths(nullptr), S_OK);
    EXPECT_EQ(table.SetAccessPaths("\0"), S_OK);
    EXPECT_EQ(table.GetNumPaths(), 0);

    const char descriptor[] = "DT_Plugins=/opt/x/plugins\0no-equals-sign\0DT_Common=/a=b/\0DT_Update=\0\0";
    EXPECT_EQ(table.SetAccessPaths(descriptor), S_OK);
    // Entries without '=' are skipped, the value is taken after the first '=' so "/a=b/" survives
    // whole, and an empty value stores nothing, leaving two entries.
    EXPECT_EQ(table.GetNumPaths(), 2);
    EXPECT_STREQ(table.GetPath(DLLAccessPath::DT_Plugins), "/opt/x/plugins/");
    EXPECT_STREQ(table.GetPath(DLLAccessPath::DT_Common), "/a=b/");
    EXPECT_EQ(table.GetPath(DLLAccessPath::DT_Update), nullptr);
}

TEST(DLLAccessPath, PassDLLAccessPath) {
    g_received.clear();
    DLLAccessPath table;
    EXPECT_EQ(table.PassDLLAccessPath(FakeSetter), S_OK);
    // An empty table does not call the setter at all.
    EXPECT_TRUE(g_received.empty());

    table.SetPath(DLLAccessPath::DT_Plugins, "/opt/x/plugins");
    EXPECT_EQ(table.PassDLLAccessPath(FakeSetter), S_OK);
    ASSERT_EQ(g_received.size(), 1u);
    const char single[] = "DT_Plugins=/opt/x/plugins/\0";  // plus the literal's NUL
    // sizeof counts the literal's implicit NUL, so the expected bytes are the entry, its NUL and
    // the terminating NUL.
    EXPECT_EQ(g_received[0], Bytes(single, sizeof single));

    // Two entries: both in the descriptor, which reads back into an equal table.
    table.SetPath(DLLAccessPath::DT_Codecs, "/c");
    EXPECT_EQ(table.PassDLLAccessPath(FakeSetter), S_OK);
    ASSERT_EQ(g_received.size(), 2u);
    const std::string& two = g_received[1];
    // Two entries take their text plus three NULs: one after each entry and one for the empty
    // entry; their order is not fixed, so the result is checked by parsing it back.
    EXPECT_EQ(two.size(), std::strlen("DT_Plugins=/opt/x/plugins/") + std::strlen("DT_Codecs=/c/") + 3);
    DLLAccessPath copy;
    EXPECT_EQ(copy.SetAccessPaths(two.c_str()), S_OK);
    EXPECT_EQ(copy.GetNumPaths(), 2);
    EXPECT_STREQ(copy.GetPath(DLLAccessPath::DT_Plugins), "/opt/x/plugins/");
    EXPECT_STREQ(copy.GetPath(DLLAccessPath::DT_Codecs), "/c/");
}

TEST(DLLAccessPath, ReferenceCount) {
    DLLAccessPath* table = new DLLAccessPath;
    EXPECT_EQ(table->AddRef(), 1u);
    EXPECT_EQ(table->AddRef(), 2u);
    EXPECT_EQ(table->Release(), 1u);
    // The count starts at 0 and each call returns the new count; reaching 0 deletes the table, so
    // it is not touched afterwards.
    EXPECT_EQ(table->Release(), 0u);  // deleted
}

TEST(DLLAccessPath, PathEnvironmentRoundTrip) {
    kvtest::EnvGuard guard("PATH");
    struct Case {
        const char* initial;  // null: unset
        const char* afterOne;
        const char* afterTwo;
        const char* restored;  // null: unset (an empty PATH would search ".")
    } cases[] = {
        {"/bin:/usr/bin", "/opt/x;/bin:/usr/bin", "/opt/y;/opt/x;/bin:/usr/bin", "/bin:/usr/bin"},
        {nullptr, "/opt/x", "/opt/y;/opt/x", nullptr},
        {"", "/opt/x", "/opt/y;/opt/x", ""},
    };
    // A directory is prepended with ';' to a set, non-empty PATH; an unset or empty PATH becomes
    // the directory alone. Restoring returns to the value before the first prepend, keeping unset
    // apart from empty, and a second restore or one with nothing saved changes nothing.
    for (const Case& c : cases) {
        if (c.initial != nullptr) {
            setenv("PATH", c.initial, 1);
        } else {
            unsetenv("PATH");
        }
        DLLAccessPath table;
        EXPECT_EQ(table.RestoreEnvironment(), S_OK);  // nothing saved
        // A null directory leaves PATH exactly as it was.
        EXPECT_EQ(table.AddPathToEnvironment(nullptr), S_OK);
        if (c.initial != nullptr) {
            EXPECT_STREQ(std::getenv("PATH"), c.initial);
        } else {
            EXPECT_EQ(std::getenv("PATH"), nullptr);
        }
        EXPECT_EQ(table.AddPathToEnvironment("/opt/x"), S_OK);
        EXPECT_STREQ(std::getenv("PATH"), c.afterOne);
        EXPECT_EQ(table.AddPathToEnvironment("/opt/y"), S_OK);
        EXPECT_STREQ(std::getenv("PATH"), c.afterTwo);
        EXPECT_EQ(table.RestoreEnvironment(), S_OK);
        EXPECT_STREQ(std::getenv("PATH"), c.restored);
        EXPECT_EQ(table.RestoreEnvironment(), S_OK);
        EXPECT_STREQ(std::getenv("PATH"), c.restored);
    }

    // The destructor restores.
    setenv("PATH", "/orig", 1);
    {
        DLLAccessPath table;
        table.AddPathToEnvironment("/tmp/lib");
        EXPECT_STREQ(std::getenv("PATH"), "/tmp/lib;/orig");
    }
    // Leaving the scope destroys the table, which restores PATH.
    EXPECT_STREQ(std::getenv("PATH"), "/orig");
}

TEST(DLLAccessPath, ProgramTable) {
    ASSERT_EQ(Setshell.GetNumPaths(), 0);
    EXPECT_EQ(GetDLLAccessPath(), &Setshell);
    EXPECT_EQ(SetDLLAccessPath("DT_EncSDK=/enc\0\0"), S_OK);
    EXPECT_STREQ(Setshell.GetPath(DLLAccessPath::DT_EncSDK), "/enc/");
    EXPECT_EQ(SetDLLAccessPath(nullptr), S_OK);
    Setshell.RemoveAllPaths();
    // Clearing Setshell here leaves it empty, as the fixtures elsewhere expect.
    EXPECT_EQ(Setshell.GetNumPaths(), 0);
}

}  // namespace
