// CUnixPref: file names, parsing and escaping, write-back and its safety,
// removal of an empty file, sub-levels.  HOME is always a scratch directory.
#include "prefs/unix_pref.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/txmapso.h"
#include "prefs/prefenv.h"

namespace {

using preftest::Bytes;
using preftest::BufferPtr;
using preftest::Entries;
using preftest::Exists;
using preftest::ModeOf;
using preftest::ReadFile;
using preftest::TextBuffer;
using preftest::WriteFile;

using StorePtr = std::unique_ptr<CPref>;

// Open wraps open_pref in a unique_ptr, so the store is destroyed, and written back, when the
// pointer leaves scope or is reset. The defaults name the fixture's File(). The result is null
// when no file name can be formed.
StorePtr Open(const char* company = "Corvane, Inc.", const char* product = "Orrery", int major = 0, int minor = 1) {
    return StorePtr(CPref::open_pref(company, product, major, minor));
}

// The cast relies on open_pref returning a CUnixPref.
const char* FileName(const StorePtr& p) { return static_cast<CUnixPref*>(p.get())->GetFileName(); }

// The stored text of `key` without its NUL, or "<missing>".
std::string Get(CPref& pref, const char* key) {
    // The out pointer starts at 1, so a missing key must visibly reset it to null. Stored values
    // keep their NUL, which is checked and then cut off: a stored "v\r\0" returns "v\r".
    IQSABuffer* value = reinterpret_cast<IQSABuffer*>(1);
    const std::int32_t hr = pref.read_pref(key, value);
    if (hr == E_FAIL) {
        EXPECT_EQ(value, nullptr);
        return "<missing>";
    }
    EXPECT_EQ(hr, S_OK);
    BufferPtr held(value);
    const std::string bytes = Bytes(value);
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\0') << "a value carries its NUL";
    return bytes.substr(0, bytes.size() - 1);
}

void Put(CPref& pref, const char* key, const std::string& value) {
    // TextBuffer appends the NUL, so the store receives the text and its terminator.
    EXPECT_EQ(pref.write_pref(key, TextBuffer(value).get()), S_OK) << key;
}

// Every name GetPrefKey lists below the current level, by index.
std::vector<std::string> Listed(CPref& pref) {
    std::vector<std::string> names;
    // The cap of 1000 ends the loop should GetPrefKey never fail. A failing call must set the out
    // pointer to null, and c_str cuts each name at its NUL.
    for (std::uint32_t i = 0; i < 1000; ++i) {
        IQSABuffer* name = reinterpret_cast<IQSABuffer*>(1);
        if (pref.GetPrefKey(i, name) != S_OK) {
            EXPECT_EQ(name, nullptr);
            break;
        }
        BufferPtr held(name);
        names.push_back(Bytes(name).c_str());
    }
    return names;
}

std::string Lower(std::string s) {
    // Only ASCII capitals are folded, matching the case-insensitive key handling the tests expect
    // of the store.
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
}

// The names a store holding `keys` (in that order) must list below `prefix`:
// the keys in the iteration order of the store's map, filtered and cut.
std::vector<std::string> InMapOrder(const std::vector<std::string>& keys, const std::string& prefix) {
    // The lowered keys go into a CTXMapStringToOb in the same order, so its iteration order stands
    // for the store's map. Each entry points back at the unlowered key, so listed names keep their
    // case. A key is listed when it starts with the lowered prefix and is longer than it. The name
    // drops the prefix plus one more character: with prefix "\a", "\a\Mixed" gives "Mixed"; with
    // an empty prefix, "Plain" gives "lain" and "r" gives "".
    CTXMapStringToOb map(10);
    for (const std::string& k : keys) map.SetAt(Lower(k).c_str(), const_cast<std::string*>(&k));
    std::vector<std::string> names;
    const std::string lowered = Lower(prefix);
    for (TXPOSITION pos = map.GetStartPosition(); pos != nullptr;) {
        const char* key = nullptr;
        void* original = nullptr;
        map.GetNextAssoc(pos, key, original);
        if (std::strncmp(key, lowered.c_str(), lowered.size()) == 0 && std::strlen(key) > lowered.size())
            names.push_back(static_cast<std::string*>(original)->substr(lowered.size() + 1));
    }
    return names;
}

class UnixPrefTest : public preftest::HomeTest {
protected:
    // Runs `body` as an unprivileged user when the suite runs as root, with
    // the scratch home (and all in it) handed to that user first.
    int AsUser(const std::function<int()>& body) {
        // Only root needs the hand-over: home and its entries go to the unprivileged user, and
        // lchown changes links themselves rather than their targets. The tests read a negative
        // result as being unable to switch users and skip.
        if (geteuid() == 0) {
            chown(home_.c_str(), kvtest::kNobody, kvtest::kNobody);
            for (const std::string& name : Entries(home_))
                lchown(Path(name).c_str(), kvtest::kNobody, kvtest::kNobody);
        }
        return kvtest::RunUnprivileged(body);
    }
};

// ------------------------------------------------------------ file names

TEST_F(UnixPrefTest, FileNameFromHomeNamesAndVersions) {
    // The file name is built from HOME and "/.", then the company's first word followed by "_",
    // then the product's first word followed by "_", then major and minor printed back to back (1
    // and 10 give "110"; -1 and -2 give "-1-2"). A word ends at a comma or blank, so a leading
    // comma or blank gives an empty word. A null name drops its part and its underscore, while an
    // empty name keeps the underscore. HOME is used as given, whether it has a trailing slash or
    // is empty.
    struct Case {
        const char* home;
        const char* company;
        const char* product;
        int major, minor;
        const char* expected;
    };
    const Case cases[] = {
        {"/home/u", "Corvane, Inc.", "Orrery", 0, 1, "/home/u/.Corvane_Orrery_01"},
        {"/home/J Doe", "Corvane, Inc.", "Orrery", 0, 1, "/home/J Doe/.Corvane_Orrery_01"},
        {"/home/a,b", "Corvane Inc", "My Product", 1, 10, "/home/a,b/.Corvane_My_110"},
        {"/home/u", "A,B C", "P C,D", 2, 0, "/home/u/.A_P_20"},
        {"/home/u", nullptr, nullptr, 0, 1, "/home/u/.01"},
        {"/home/u", nullptr, "Orrery", 0, 1, "/home/u/.Orrery_01"},
        {"/home/u", "", "Orrery", 0, 1, "/home/u/._Orrery_01"},
        {"/home/u", ",lead", " lead", 0, 0, "/home/u/.__00"},
        {"/home/u", "C", "P", -1, -2, "/home/u/.C_P_-1-2"},
        {"/home/u/", "C", "P", 0, 1, "/home/u//.C_P_01"},
        {"", "C", "P", 0, 1, "/.C_P_01"},
    };
    for (const Case& c : cases) {
        setenv("HOME", c.home, 1);
        StorePtr p = Open(c.company, c.product, c.major, c.minor);
        ASSERT_NE(p, nullptr) << c.expected;
        EXPECT_STREQ(FileName(p), c.expected);
    }
    // The shared file uses the company's first word, a fixed product part and version 00.
    setenv("HOME", "/home/u", 1);
    StorePtr shared(CPref::open_shared_pref("Corvane, Inc."));
    ASSERT_NE(shared, nullptr);
    EXPECT_STREQ(FileName(shared), "/home/u/.Corvane_VelaShared_00");
}

TEST_F(UnixPrefTest, NoStoreWithoutHomeOrForAnOverlongPath) {
    // Without HOME, neither kind of store is created.
    unsetenv("HOME");
    EXPECT_EQ(Open(), nullptr);
    EXPECT_EQ(CPref::open_shared_pref("Corvane"), nullptr);

    // "/.C_01" adds 6 characters to HOME: 255 in all fits, 256 does not.
    const std::string fits = "/" + std::string(248, 'h');
    // HOME here is 249 characters, so "C" makes a 255-character name and "CC" makes one that is
    // too long.
    setenv("HOME", fits.c_str(), 1);
    StorePtr p = Open("C", nullptr, 0, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::strlen(FileName(p)), 255u);
    EXPECT_EQ(Open("CC", nullptr, 0, 1), nullptr);
    // A 70000-character HOME also gives no store.
    setenv("HOME", std::string(70000, 'h').c_str(), 1);
    EXPECT_EQ(Open(), nullptr);
    // Built directly rather than through open_pref, the object records the failure as a negative
    // last_error and has no file name.
    CUnixPref direct("CC", nullptr, 0, 1);
    EXPECT_LT(direct.last_error(), 0);
    EXPECT_EQ(direct.GetFileName(), nullptr);
}

// ------------------------------------------------------------ parsing

TEST_F(UnixPrefTest, ParsesLinesAndUnescapes) {
    struct Case {
        std::string file;
        const char* key;
        const char* value;  // "<missing>" when not stored
    };
    // The two characters after a "%" are read by strtol as one hex byte: "%3d" is "=", "%0a" a
    // line feed, and "%25" a "%".
    const Case cases[] = {
        {"A=1\nB=2\n", "B", "2"},
        {"A=1\na=2\n", "A", "2"},                  // last value wins, any case
        {"junk\nk=v\n", "junk", "<missing>"},      // no "=": skipped
        {"junk\nk=v\n", "k", "v"},
        {"\n\n\nk=v", "k", "v"},                   // empty lines, no final line feed
        {"k=a=b\n", "k", "a=b"},
        {"=v\n", "", "v"},                         // empty key
        {"k=\n", "k", ""},
        {"k=v\r\nj=w\r\n", "k", "v\r"},            // carriage return stays in the value
        {"k=%zz\n", "k", ""},                      // no hex digits give 0, which ends the text
        {"k=abc%\n", "k", "abc"},                  // "%" last: dropped
        {"k=ab%4\n", "k", "ab4"},                  // "%" and one byte: the byte stays
        {"k=%3d%0a%25%41\n", "k", "=\n%A"},
        {"k=%4zrest\n", "k", "\x04rest"},          // conversion stops at the first non-digit
        {"k=% 1x\n", "k", "\x01x"},                // strtol skips a leading blank
        {"k=%-1\n", "k", "\xff"},                  // and takes a sign: low 8 bits
        {"k=a%00b\n", "k", "a"},
        {"%4b%3dx=v\n", "k=x", "v"},               // the key is unescaped too
        {"k=v\n", "K", "v"},
        {std::string("k=v\0x=y\n", 8), "x", "<missing>"},  // the text ends at a NUL
        {"k=1\nk=2\nK=3\n", "k", "3"},
    };
    // Each case rewrites the file and opens a new store, so every row is parsed from scratch.
    for (const Case& c : cases) {
        WriteFile(File(), c.file);
        StorePtr p = Open();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Get(*p, c.key), c.value) << "file: " << c.file;
    }
}

TEST_F(UnixPrefTest, DuplicateKeysKeepFirstSpellingAndPlace) {
    // Later lines overwrite earlier values of the same key in any case. Write-back keeps one line
    // per key, with the first spelling and place, so A=3 and B=4 stay on the first two lines. The
    // write to "c" is what makes the store rewrite the file.
    WriteFile(File(), "A=1\nB=2\na=3\nb=4\nC=5\n");
    {
        StorePtr p = Open();
        Put(*p, "c", "6");
    }
    EXPECT_EQ(ReadFile(File()), "A=3\nB=4\nC=6\n");
}

// EscapeNewLine returns 1 with a new[] string only when the text holds a line feed, "=" or "%".
// Each of these becomes "%" and two lowercase hex digits; otherwise the function returns 0 with a
// null out. The caller frees the result with delete[], and unescaping it must give the text back.
TEST_F(UnixPrefTest, EscapeAndUnescapeTexts) {
    struct Case {
        const char* text;
        const char* escaped;  // null: unchanged
    };
    const Case cases[] = {
        {"plain", nullptr},
        {"", nullptr},
        {"a\nb", "a%0ab"},
        {"k=v", "k%3dv"},
        {"100%", "100%25"},
        {"\n=%", "%0a%3d%25"},
        {"cr\r\\back\xe9", nullptr},  // nothing else is escaped
    };
    for (const Case& c : cases) {
        char* out = nullptr;
        EXPECT_EQ(CUnixPref::EscapeNewLine(c.text, out), c.escaped != nullptr ? 1 : 0) << c.text;
        if (c.escaped == nullptr) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.escaped);
        char* back = nullptr;
        EXPECT_EQ(CUnixPref::UnescapeNewLine(out, back), 1);
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back, c.text);
        delete[] out;
        delete[] back;
    }
    // Unescaping text without "%" returns 0 and clears the out pointer. Null input to either
    // function returns 0.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(CUnixPref::UnescapeNewLine("no percent", out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CUnixPref::EscapeNewLine(nullptr, out), 0);
    EXPECT_EQ(CUnixPref::UnescapeNewLine(nullptr, out), 0);
}

TEST_F(UnixPrefTest, KeysAndValuesRoundTripThroughTheFile) {
    // The long key mixes all three escaped characters into 100000 bytes, and its value is 70000
    // bytes, so no fixed-size line buffer may cut them short.
    const std::string longKey = std::string(100000, 'k') + "=\n%";
    struct Case {
        std::string key, value;
    };
    const Case cases[] = {
        {"k", "a\nb=c%d"},
        {"x=y", "1"},
        {"multi\nline\nkey", "v"},
        {"back\\slash", "C:\\dir\\"},
        {"cr", "\r\r"},
        {"%25", "%0a"},  // escapes are escaped again, not taken literally
        {"high\xff", "\x80\x01"},
        {longKey, std::string(70000, '=')},
        {"empty", ""},
    };
    {
        // All cases go into one store, and a second store must read every value back from the
        // written file.
        StorePtr p = Open();
        for (const Case& c : cases) Put(*p, c.key.c_str(), c.value);
    }
    StorePtr p = Open();
    for (const Case& c : cases) EXPECT_EQ(Get(*p, c.key.c_str()), c.value) << c.key.substr(0, 20);
    const std::string file = ReadFile(File());
    // The file starts with the escaped first lines in the order they were written; the "=" in the
    // key x=y becomes "%3d".
    EXPECT_EQ(file.substr(0, 30), "k=a%0ab%3dc%25d\nx%3dy=1\nmulti%");
    // Nine line feeds, one per key, show that no escaped key or value adds a line.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 9);
}

TEST_F(UnixPrefTest, WrittenValueIsTheBufferTextUpToItsFirstNul) {
    // write_pref stores the buffer's bytes up to the first NUL, or all of them when there is none.
    // An empty buffer stores the empty text.
    struct Case {
        std::string bytes;
        const char* stored;
    };
    const Case cases[] = {
        {std::string("abc\0def", 8), "abc"},
        {"no nul", "no nul"},  // all of the bytes
        {"", ""},              // a buffer without contents
        {std::string(1, '\0'), ""},
    };
    StorePtr p = Open();
    for (const Case& c : cases) {
        ASSERT_EQ(p->write_pref("k", preftest::MakeBuffer(c.bytes).get()), S_OK);
        EXPECT_EQ(Get(*p, "k"), c.stored);
    }
    // A buffer that was never given contents is also taken as the empty text.
    CTXBuffer* never = new CTXBuffer();  // never Set: no memory at all
    never->AddRef();
    EXPECT_EQ(p->write_pref("k", never), S_OK);
    never->Release();
    EXPECT_EQ(Get(*p, "k"), "");
}

TEST_F(UnixPrefTest, NullArgumentsAreRefused) {
    // A null key, value or level name gives E_INVALIDARG and leaves the out pointer untouched.
    // delete_pref and remove_indexed_pref give E_NOTIMPL, and A stays readable.
    WriteFile(File(), "A=1\n");
    {
        StorePtr p = Open();
        IQSABuffer* value = reinterpret_cast<IQSABuffer*>(1);
        EXPECT_EQ(p->read_pref(nullptr, value), E_INVALIDARG);
        EXPECT_EQ(value, reinterpret_cast<IQSABuffer*>(1)) << "untouched";
        EXPECT_EQ(p->write_pref(nullptr, TextBuffer("x").get()), E_INVALIDARG);
        EXPECT_EQ(p->write_pref("A", nullptr), E_INVALIDARG);
        EXPECT_EQ(p->remove_pref(nullptr), E_INVALIDARG);
        EXPECT_EQ(p->BeginSubPref(static_cast<const char*>(nullptr)), E_INVALIDARG);
        EXPECT_EQ(p->delete_pref("A"), E_NOTIMPL);
        EXPECT_EQ(p->remove_indexed_pref("A"), E_NOTIMPL);
        EXPECT_EQ(Get(*p, "A"), "1");
    }
    EXPECT_EQ(ReadFile(File()), "A=1\n") << "refused calls mark nothing for write-back";
}

// ------------------------------------------------------------ write-back

TEST_F(UnixPrefTest, WriteBackKeepsOrderAndFirstSpelling) {
    // Writing "a" updates A in its own line and keeps its spelling. "New" then "NEW" make one key,
    // spelled as first written and holding the last value. New keys follow the old lines in the
    // order of their first write.
    WriteFile(File(), "A=1\nB=2\n");
    {
        StorePtr p = Open();
        Put(*p, "a", "3");
        Put(*p, "New", "x");
        Put(*p, "NEW", "y");
        Put(*p, "Z", "z");
    }
    EXPECT_EQ(ReadFile(File()), "A=3\nB=2\nNew=y\nZ=z\n");
}

TEST_F(UnixPrefTest, NothingReachesTheFileWithoutAWrite) {
    // remove_pref changes memory only. Without a write, the file keeps its bytes, its junk line
    // and its inode, so it was neither rewritten nor replaced. Removing B twice fails the second
    // time.
    const std::string original = "A=1\njunk line\nB=2\n";
    WriteFile(File(), original);
    struct stat before;
    ASSERT_EQ(stat(File().c_str(), &before), 0);
    {
        StorePtr p = Open();
        EXPECT_EQ(p->remove_pref("a"), S_OK);
        EXPECT_EQ(p->remove_pref("B"), S_OK);
        EXPECT_EQ(p->remove_pref("B"), E_FAIL);
        EXPECT_EQ(Get(*p, "A"), "<missing>");
    }
    struct stat after;
    ASSERT_EQ(stat(File().c_str(), &after), 0);
    EXPECT_EQ(ReadFile(File()), original);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // A missing file read and left alone is not created.
    ASSERT_EQ(unlink(File().c_str()), 0);
    {
        // Reading alone does not create the file.
        StorePtr p = Open();
        EXPECT_EQ(Get(*p, "A"), "<missing>");
    }
    EXPECT_FALSE(Exists(File()));
}

TEST_F(UnixPrefTest, RemovalReachesTheFileWithAWriteAndAnEmptyFileGoes) {
    // A write plus a removal rewrites the file without the removed key.
    WriteFile(File(), "A=1\nB=2\nC=3\n");
    {
        StorePtr p = Open();
        Put(*p, "A", "9");
        EXPECT_EQ(p->remove_pref("b"), S_OK);
    }
    EXPECT_EQ(ReadFile(File()), "A=9\nC=3\n");
    {
        // Removing the last keys after a write leaves nothing, so the file is deleted instead of
        // being written empty, and no temporary file remains.
        StorePtr p = Open();
        Put(*p, "C", "4");
        EXPECT_EQ(p->remove_pref("A"), S_OK);
        EXPECT_EQ(p->remove_pref("C"), S_OK);
    }
    EXPECT_FALSE(Exists(File())) << "emptied file is deleted";
    EXPECT_EQ(Entries(home_), std::vector<std::string>{});

    // An existing empty file goes even without a change; one holding only
    // lines without "=" does not.
    WriteFile(File(), "");
    // reset() destroys each store right away, before the check that follows it.
    Open().reset();
    EXPECT_FALSE(Exists(File()));
    WriteFile(File(), "no equals\n");
    Open().reset();
    EXPECT_EQ(ReadFile(File()), "no equals\n");
}

TEST_F(UnixPrefTest, EmptyValueIsWrittenAsKeyAndEquals) {
    WriteFile(File(), "Other=1\nPluginFilePath=old\nLast=2\n");
    {
        StorePtr p = Open();
        Put(*p, "PluginFilePath", "/tmp/x/kvsetup");
        EXPECT_EQ(ReadFile(File()), "Other=1\nPluginFilePath=old\nLast=2\n") << "memory only until closed";
        // A one-byte NUL buffer stores the empty text, which is written back as "PluginFilePath="
        // in the key's old line.
        ASSERT_EQ(p->write_pref("PluginFilePath", preftest::MakeBuffer(std::string(1, '\0')).get()), S_OK);
        EXPECT_EQ(Get(*p, "PluginFilePath"), "");
    }
    EXPECT_EQ(ReadFile(File()), "Other=1\nPluginFilePath=\nLast=2\n");
}

TEST_F(UnixPrefTest, ReplacementKeepsModeAndOwnerAndNewFileFollowsUmask) {
    // The existing file has mode 0640 and, when the suite runs as root, another owner; the rewrite
    // must keep both. The owner is checked only as root, since only root can change it.
    WriteFile(File(), "A=1\n", 0640);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(File().c_str(), kvtest::kNobody, kvtest::kNobody), 0);
    }
    {
        StorePtr p = Open();
        Put(*p, "B", "2");
    }
    struct stat st;
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, kvtest::kNobody);
    }
    EXPECT_EQ(ReadFile(File()), "A=1\nB=2\n");

    // When there is no file, write-back creates one with 0666 minus the umask: 022 gives 0644, 077
    // gives 0600, and 0 gives 0666. The umask is restored right after the store closes.
    for (mode_t mask : {022, 077, 0}) {
        ASSERT_EQ(unlink(File().c_str()), 0);
        const mode_t old = umask(mask);
        {
            StorePtr p = Open();
            Put(*p, "A", "1");
        }
        umask(old);
        EXPECT_EQ(ModeOf(File()), 0666u & ~mask);
    }
    EXPECT_EQ(Entries(home_), std::vector<std::string>{".Corvane_Orrery_01"}) << "no temporary file left";
}

TEST_F(UnixPrefTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
    // The directory holds the link targets. Each case puts a link at the store's place, writes B,
    // and checks that the link survives while its target receives the whole contents.
    ASSERT_EQ(mkdir(Path("real").c_str(), 0755), 0);
    struct Case {
        const char* link;     // what the preference file points to
        const char* target;   // the file that receives the contents
        const char* before;   // its contents first (null: missing)
    };
    const Case cases[] = {
        {"real/prefs", "real/prefs", "A=1\n"},                 // relative
        {"real/new", "real/new", nullptr},                     // dangling: created
        {"chain", "real/chained", "A=1\n"},                    // a link to a link
    };
    // This relative link in home resolves to real/chained, so the third case follows two links.
    ASSERT_EQ(symlink("real/chained", Path("chain").c_str()), 0);
    for (const Case& c : cases) {
        // Each case first removes the previous link; the first pass finds nothing to remove.
        unlink(File().c_str());
        ASSERT_EQ(symlink(c.link, File().c_str()), 0);
        if (c.before != nullptr) WriteFile(Path(c.target), c.before);
        {
            StorePtr p = Open();
            EXPECT_EQ(Get(*p, "A"), c.before != nullptr ? "1" : "<missing>");
            Put(*p, "B", "2");
        }
        struct stat st;
        ASSERT_EQ(lstat(File().c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.link;
        EXPECT_EQ(ReadFile(Path(c.target)), std::string(c.before != nullptr ? c.before : "") + "B=2\n") << c.link;
    }
    // Absolute link.
    unlink(File().c_str());
    ASSERT_EQ(symlink(Path("real/abs").c_str(), File().c_str()), 0);
    // The unnamed store is destroyed at the end of this statement, which writes C to the absolute
    // target.
    Put(*Open(), "C", "3");
    EXPECT_EQ(ReadFile(Path("real/abs")), "C=3\n");
    // real now holds exactly the four targets: prefs, new, chained and abs.
    EXPECT_EQ(Entries(Path("real")).size(), 4u) << "no temporary file left";
}

TEST_F(UnixPrefTest, WhatIsNotARegularFileIsNeverReplaced) {
    // A link pointing to itself, and a directory, at the file's place.
    ASSERT_EQ(symlink(".Corvane_Orrery_01", File().c_str()), 0);
    {
        // The link that points to itself gives a read-only store. The write is accepted in memory
        // but never replaces the link.
        StorePtr p = Open();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(static_cast<CUnixPref*>(p.get())->IsReadOnly(), 1);
        Put(*p, "A", "1");
    }
    struct stat st;
    ASSERT_EQ(lstat(File().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A directory at the file's place is also left alone: it stays a directory, and home gains no
    // temporary file.
    unlink(File().c_str());
    ASSERT_EQ(mkdir(File().c_str(), 0755), 0);
    {
        StorePtr p = Open();
        ASSERT_NE(p, nullptr);
        Put(*p, "A", "1");
    }
    ASSERT_EQ(lstat(File().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Entries(home_).size(), 1u);
}

TEST_F(UnixPrefTest, FailedWriteBackLeavesTheOldFileIntact) {
    const std::string original = "Old=1\nKeep=2\n";
    // The child process may write at most 64 bytes per file; the new
    // contents are far longer, so the write fails part-way.
    auto runLimited = [&](rlim_t limit) {  // 0: no limit
        // Each run restores the old contents with mode 0640, then forks so the size limit applies
        // only to the child.
        WriteFile(File(), original, 0640);
        pid_t pid = fork();
        if (pid == 0) {
            // Ignoring SIGXFSZ makes an oversized write fail with an error instead of killing the
            // child.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {limit, limit};
            // The exit codes name the failing step: 2 for the limit and 3 for opening or writing
            // in memory. 0 means the store closed, whether or not its write-back succeeded.
            if (limit != 0 && setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
            {
                StorePtr p = Open();
                if (p == nullptr || p->write_pref("Big", TextBuffer(std::string(4096, 'x')).get()) != S_OK) _exit(3);
            }
            _exit(0);
        }
        int status = 0;
        // The parent requires a normal exit with 0, so a crash during the failed write-back fails
        // the test.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    };
    // With 64 bytes the write-back fails part-way, and the old file, its mode and a clean
    // directory must remain.
    runLimited(64);
    EXPECT_EQ(ReadFile(File()), original);
    EXPECT_EQ(ModeOf(File()), 0640u);
    EXPECT_EQ(Entries(home_), std::vector<std::string>{".Corvane_Orrery_01"}) << "temporary file removed";

    runLimited(0);  // the same run without the limit does write
    // The 17 characters are the 13 of the old contents plus "Big=", so the new key follows the old
    // lines.
    EXPECT_EQ(ReadFile(File()).substr(0, 17), original + "Big=");
}

TEST_F(UnixPrefTest, UnreadableFileIsNeverWrittenOrDeleted) {
    // Mode 0200 lets the owner write but not read, and the empty file with mode 0 cannot be read
    // either. Both files are handed to the unprivileged user, for whom these bits apply.
    WriteFile(File(), "Secret=1\n", 0200);
    WriteFile(Path(".Corvane_Empty_01"), "", 0);
    // The store must open read-only and not see Secret, yet keep writes in memory. Closing it must
    // not rewrite the file, and the unreadable empty file must survive its own store closing.
    const int rc = AsUser([&] {
        StorePtr p = Open();
        if (p == nullptr) return 1;
        if (static_cast<CUnixPref*>(p.get())->IsReadOnly() != 1) return 2;
        IQSABuffer* v = nullptr;
        if (p->read_pref("Secret", v) != E_FAIL) return 3;
        if (p->write_pref("Other", TextBuffer("2").get()) != S_OK) return 4;
        if (p->read_pref("Other", v) != S_OK) return 5;  // memory works as usual
        v->Release();
        p.reset();
        StorePtr empty = Open("Corvane", "Empty", 0, 1);
        return empty == nullptr ? 6 : 0;
    });
    // A negative code means the suite could not switch users.
    if (rc < 0) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(File()), "Secret=1\n");
    EXPECT_EQ(ModeOf(File()), 0200u);
    EXPECT_TRUE(Exists(Path(".Corvane_Empty_01")));
}

TEST_F(UnixPrefTest, FileOrDirectoryThatRefusesWritingKeepsTheOldFile) {
    // A read-only file in a writable directory, then a writable file in a
    // read-only directory: the changes are lost, the file stays as it was.
    WriteFile(File(), "A=1\n", 0444);
    // The body reads A, writes B and closes the store as the unprivileged user; the file must stay
    // as it was.
    auto writeAsUser = [&] {
        return AsUser([&] {
            StorePtr p = Open();
            if (p == nullptr || Get(*p, "A") != "1") return 1;
            Put(*p, "B", "2");
            return 0;
        });
    };
    int rc = writeAsUser();
    if (rc < 0) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(File()), "A=1\n");
    EXPECT_EQ(ModeOf(File()), 0444u);

    // Now the file is writable but home is 0555, so no file can be created beside it. Home gets
    // 0700 back right after, before the checks.
    chmod(File().c_str(), 0644);
    chmod(home_.c_str(), 0555);
    EXPECT_EQ(writeAsUser(), 0);
    chmod(home_.c_str(), 0700);
    EXPECT_EQ(ReadFile(File()), "A=1\n");
    // Home still holds only the store file, so no temporary file was made or left.
    EXPECT_EQ(Entries(home_).size(), 1u);
}

TEST_F(UnixPrefTest, HomeWithTrailingSlashWritesTheSameFile) {
    // With a trailing slash the path contains "//", which names the same file.
    setenv("HOME", (home_ + "/").c_str(), 1);
    Put(*Open(), "A", "1");
    EXPECT_EQ(ReadFile(File()), "A=1\n");
}

// ------------------------------------------------------------ sub-levels

TEST_F(UnixPrefTest, SubLevelPrefixBeginsAndEnds) {
    // EndSubPref with no level open fails.
    StorePtr p = Open();
    EXPECT_EQ(p->EndSubPref(), E_FAIL);
    EXPECT_EQ(p->BeginSubPref("A"), S_OK);
    // Nested levels join into the prefix "\A\B". The listing below it sees only "\A\B\k", and one
    // level up it sees both keys.
    EXPECT_EQ(p->BeginSubPref("B"), S_OK);
    Put(*p, "\\A\\B\\k", "1");
    Put(*p, "\\A\\k", "1");
    EXPECT_EQ(Listed(*p), std::vector<std::string>{"k"});
    EXPECT_EQ(p->EndSubPref(), S_OK);
    EXPECT_EQ(Listed(*p).size(), 2u);
    EXPECT_EQ(p->EndSubPref(), S_OK);
    EXPECT_EQ(p->EndSubPref(), E_FAIL);

    // The prefix holds at most 511 characters: "\" and 510 fit, one more not.
    EXPECT_EQ(p->BeginSubPref(std::string(510, 'x').c_str()), S_OK);
    // An empty level name is refused as well.
    EXPECT_EQ(p->BeginSubPref(""), E_INVALIDARG);
    EXPECT_EQ(p->EndSubPref(), S_OK);
    // 511 characters would make the prefix 512 characters, over the limit, and so would 1 MiB.
    EXPECT_EQ(p->BeginSubPref(std::string(511, 'x').c_str()), E_INVALIDARG);
    EXPECT_EQ(p->BeginSubPref(std::string(1u << 20, 'x').c_str()), E_INVALIDARG);
    EXPECT_EQ(p->EndSubPref(), E_FAIL) << "refusals change nothing";
}

TEST_F(UnixPrefTest, KeysAreListedBelowTheLevelInMapOrder) {
    // The keys include one without a leading backslash and two that are one byte long. All nine
    // are written at close into the file, which starts empty.
    const std::vector<std::string> keys = {"\\A\\x", "\\A\\y", "\\B\\z", "\\A\\Sub\\deep",
                                           "\\Levels\\X", "Plain", "\\a\\Mixed", "r", "a"};
    WriteFile(File(), "");
    {
        StorePtr p = Open();
        for (const std::string& k : keys) Put(*p, k.c_str(), "1");
    }
    struct Case {
        std::vector<std::string> levels;
        std::vector<std::string> expected;  // as a set; the order is the map's
    };
    const Case cases[] = {
        // One-byte keys are listed with an empty name at the top level.
        {{}, {"A\\x", "A\\y", "B\\z", "A\\Sub\\deep", "Levels\\X", "lain", "a\\Mixed", "", ""}},
        {{"a"}, {"x", "y", "Sub\\deep", "Mixed"}},
        {{"A", "SUB"}, {"deep"}},
        {{"Level"}, {"\\X"}},  // shares the first characters only
        {{"none"}, {}},
    };
    // Each case opens a fresh store from the file and enters its levels, building the same prefix
    // for InMapOrder. The exact order must match the map's, and the sorted list must match the
    // expected names.
    for (const Case& c : cases) {
        StorePtr p = Open();
        std::string prefix;
        for (const std::string& level : c.levels) {
            ASSERT_EQ(p->BeginSubPref(level.c_str()), S_OK);
            prefix += "\\" + level;
        }
        const std::vector<std::string> listed = Listed(*p);
        EXPECT_EQ(listed, InMapOrder(keys, prefix)) << prefix;
        std::vector<std::string> sortedListed = listed, sortedExpected = c.expected;
        std::sort(sortedListed.begin(), sortedListed.end());
        std::sort(sortedExpected.begin(), sortedExpected.end());
        EXPECT_EQ(sortedListed, sortedExpected) << prefix;
        IQSABuffer* name = reinterpret_cast<IQSABuffer*>(1);
        // An index past the end fails and resets the out pointer to null.
        EXPECT_EQ(p->GetPrefKey(0xFFFFFFFFu, name), E_FAIL);
        EXPECT_EQ(name, nullptr);
    }
}

TEST_F(UnixPrefTest, PostReadCutsAtTheFirstLineFeed) {
    // post_read cuts the text at its first line feed by putting a NUL there and shrinking the
    // buffer to end just after it: "ab\ncd\0" (6 bytes) becomes "ab\0" (3). Only the text before
    // the first NUL is searched. A buffer without a NUL gets one: "no nul\nx" (8) becomes "no
    // nul\0" (7).
    StorePtr p = Open();
    auto* unix = static_cast<CUnixPref*>(p.get());
    struct Case {
        std::string bytes, after;
    };
    const Case cases[] = {
        {std::string("ab\ncd\0", 6), std::string("ab\0", 3)},
        {std::string("\n", 1), std::string("\0", 1)},
        {std::string("plain\0", 6), std::string("plain\0", 6)},
        {std::string("a\0\nb", 4), std::string("a\0\nb", 4)},  // after the NUL: not the text
        {"no nul\nx", std::string("no nul\0", 7)},
    };
    for (const Case& c : cases) {
        BufferPtr b = preftest::MakeBuffer(c.bytes);
        unix->post_read(b.get());
        EXPECT_EQ(Bytes(b.get()), c.after);
    }
    // A null buffer must be accepted.
    unix->post_read(nullptr);
}

TEST_F(UnixPrefTest, InitAgainClosesTheFirstFile) {
    // init_pref on an open store writes the first file back before reading the second. A=2 reaches
    // the old file, the new store lacks A, and the file name changes.
    WriteFile(File(), "A=1\n");
    CUnixPref p("Corvane, Inc.", "Orrery", 0, 1);
    Put(p, "A", "2");
    EXPECT_EQ(p.init_pref("Corvane", "Other", 0, 1), S_OK);
    EXPECT_EQ(ReadFile(File()), "A=2\n") << "the first store was written back";
    EXPECT_EQ(Get(p, "A"), "<missing>");
    EXPECT_STREQ(p.GetFileName(), Path(".Corvane_Other_01").c_str());
}

}  // namespace
