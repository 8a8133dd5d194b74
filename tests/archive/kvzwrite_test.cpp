// CKVZTarFile writing: archives built from trees in temporary directories are
// taken apart independently (kztparse.h), read by Python's tarfile and by the
// archive reader, and checked field by field -- hostile trees and failing
// archive paths included.
#include "archive/kvztar.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archtest.h"
#include "archive/kztbuild.h"
#include "archive/kztparse.h"
#include "core/txbuffer.h"
#include "support/testenv.h"

namespace {

using kzt::Bytes;
using Files = std::map<std::string, std::string>;

// The archive of no files: the preamble, and a stream that inflates to nothing.
const Bytes kEmptyArchive(".kzt\0\0\0\x04\0\0\0\0\0\0\0\0\x78\xDA\x03\0\0\0\0\x01", 24);

std::string OwnerName(uid_t uid) {
    struct passwd* pw = getpwuid(uid);
    return pw != nullptr ? std::string(pw->pw_name).substr(0, 31) : "";
}

std::string GroupName(gid_t gid) {
    struct group* gr = getgrgid(gid);
    return gr != nullptr ? std::string(gr->gr_name).substr(0, 31) : "";
}

void SetMtime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The header block the format prescribes for a file.
Bytes ExpectedHeader(const std::string& name, const std::string& prefix, const struct stat& st, std::uint64_t size,
                     char type) {
    Bytes b(512, '\0');
    auto put = [&](std::size_t at, const std::string& s) { b.replace(at, s.size(), s); };
    put(0, name.substr(0, 99));
    put(100, kzt::OctalField(st.st_mode, 6, std::string(" \0", 2)));
    put(108, kzt::OctalField(st.st_uid, 6, std::string(" \0", 2)));
    put(116, kzt::OctalField(st.st_gid, 6, std::string(" \0", 2)));
    put(124, kzt::OctalField(size, 11, " "));
    put(136, kzt::OctalField(st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0, 11, " "));
    b[156] = type;
    put(257, std::string("ustar\0", 6));
    put(263, "00");
    put(265, OwnerName(st.st_uid));
    put(297, GroupName(st.st_gid));
    put(329, kzt::OctalField(0, 6, std::string(" \0", 2)));
    put(337, kzt::OctalField(0, 6, std::string(" \0", 2)));
    put(345, prefix.substr(0, 154));
    put(148, kzt::OctalField(kzt::HeaderSum(b), 6, std::string(" \0", 2)));
    return b;
}

// What a child process left: its exit status (-1 when it did not exit) and
// its standard output and error.
struct Child {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `body` in a child process -- as an unprivileged user when asked and
// running as root, after `limits` (may be null) -- and answers what it left.
// A child that runs for more than 30 s is killed.
Child InChild(const std::string& scratch, const std::function<int()>& body, bool unprivileged = false,
              const std::function<void()>& limits = nullptr) {
    std::string outPath = scratch + "/child.out", errPath = scratch + "/child.err";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        if (std::freopen(outPath.c_str(), "w", stdout) == nullptr || std::freopen(errPath.c_str(), "w", stderr) == nullptr)
            _exit(250);
        if (unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kvtest::kNobody) != 0 || setuid(kvtest::kNobody) != 0))
            _exit(251);
        if (limits) limits();
        int r = body();
        std::fflush(nullptr);
        _exit(r);
    }
    Child c;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) c.status = WEXITSTATUS(status);
    c.out = kzt::ReadFile(outPath);
    c.err = kzt::ReadFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return c;
}

// Writes beyond `bytes` fail (EFBIG) instead of stopping the process.
std::function<void()> FileSizeLimit(rlim_t bytes) {
    return [bytes] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &lim);
    };
}

// Holds one reference to a new archive object, as a caller does.
struct Writer {
    Writer() : object(new CKVZTarFile()), archive(object) { archive->AddRef(); }
    ~Writer() { archive->Release(); }
    CKVZTarFile* object;
    IKVFileArchive* archive;
};

// Archive(archive, patterns) on `object`; answers its result.
std::int32_t Build(CKVZTarFile* object, const std::string& archive, const std::vector<std::string>& patterns,
                   int jobs = 1, const Bytes* opaque = nullptr) {
    std::vector<CTXString> paths;
    for (const std::string& p : patterns) paths.emplace_back(p.c_str());
    CTXBuffer* product = nullptr;
    if (opaque != nullptr) {
        product = new CTXBuffer();
        product->AddRef();
        product->Set(reinterpret_cast<const unsigned char*>(opaque->data()), static_cast<std::uint32_t>(opaque->size()));
    }
    object->SetCompressionJobs(jobs);
    std::int32_t hr = static_cast<IKVFileArchive*>(object)->Archive(
        archive.c_str(), static_cast<unsigned short>(paths.size()), paths.data(), product);
    if (product != nullptr) product->Release();
    return hr;
}

// Names in a directory ("." and ".." left out).
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

bool HavePython() {
    static const bool have = std::system("python3 -c 'import tarfile' >/dev/null 2>&1") == 0;
    return have;
}

class ArchiveWriter : public ::testing::Test {
protected:
    void SetUp() override {
        mask = umask(022);
        char here[PATH_MAX];
        cwd = getcwd(here, sizeof here) != nullptr ? here : "/";
        chmod(root.path().c_str(), 0755);
        ASSERT_EQ(0, chdir(root.path().c_str()));
    }
    void TearDown() override {
        EXPECT_EQ(0, chdir(cwd.c_str()));
        umask(mask);
    }

    std::string P(const std::string& rel) const { return root.path() + "/" + rel; }
    void MakeDirs(const std::string& rel) {
        for (std::size_t i = 0; i <= rel.size(); ++i)
            if (i == rel.size() || rel[i] == '/') mkdir(P(rel.substr(0, i)).c_str(), 0755);
    }
    void Make(const std::string& rel, const Bytes& content, mode_t mode = 0644) {
        std::size_t slash = rel.rfind('/');
        if (slash != std::string::npos) MakeDirs(rel.substr(0, slash));
        kzt::WriteFile(P(rel), content);
        chmod(P(rel).c_str(), mode);
    }

    struct Result {
        std::int32_t hr = 12345;
        std::string out;
        std::string err;
        Bytes bytes;
        kzt::ParsedArchive archive;
    };
    // Builds `archive` (relative to the root) with a new object, standard
    // output and error captured, and takes it apart.
    Result Write(const std::string& archive, const std::vector<std::string>& patterns, int jobs = 1,
                 const Bytes* opaque = nullptr) {
        Result r;
        Writer w;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        r.hr = Build(w.object, archive, patterns, jobs, opaque);
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        const std::string path = archive[0] == '/' ? archive : P(archive);
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) r.bytes = kzt::ReadFile(path);
        r.archive = kzt::Parse(r.bytes);
        return r;
    }
    // Unpacks `archive` with the archive reader into a new directory `dest`.
    std::int32_t Unpack(const std::string& archive, const std::string& dest) {
        MakeDirs(dest);
        kzt::Response response;
        Writer reader;
        reader.archive->DeArchive(P(archive).c_str(), P(dest).c_str(), &response);
        return response.done;
    }

    kvtest::TempDir root;
    std::string cwd;
    mode_t mask = 022;
};

TEST_F(ArchiveWriter, HeaderBlocksAreWrittenAsTheFormatSays) {
    const Bytes thousand = kzt::Content(1000, 1), block = kzt::Content(512, 2), more = kzt::Content(513, 3);
    Make("d/thousand", thousand, 0755);
    Make("d/empty", "");
    Make("d/sub/block", block);
    Make("d/sub/one-more", more);
    ASSERT_EQ(0, mkfifo(P("d/fifo").c_str(), 0644));
    SetMtime(P("d/thousand"), 1752);
    SetMtime(P("d/empty"), 0);

    Result r = Write("out.kzt", {"d/*"});
    ASSERT_EQ(S_OK, r.hr) << r.err;
    EXPECT_EQ("", r.err);
    ASSERT_TRUE(r.archive.ok) << r.archive.error;

    struct Case {
        const char* name;
        const char* prefix;
        const Bytes* data;
        char type;
    } cases[] = {
        {"thousand", "d", &thousand, '0'}, {"empty", "d", nullptr, '0'},   {"block", "d/sub", &block, '0'},
        {"one-more", "d/sub", &more, '0'}, {"fifo", "d", nullptr, '6'},
    };
    ASSERT_EQ(std::size(cases), r.archive.members.size());
    for (const Case& c : cases) {
        const kzt::ParsedMember* m = r.archive.Find(c.name);
        ASSERT_NE(nullptr, m) << c.name;
        struct stat st;
        ASSERT_EQ(0, stat(P(std::string(c.prefix) + "/" + c.name).c_str(), &st));
        Bytes data = c.data != nullptr ? *c.data : Bytes();
        EXPECT_EQ(ExpectedHeader(c.name, c.prefix, st, data.size(), c.type), m->header) << c.name;
        EXPECT_EQ(data, m->data) << c.name;
        EXPECT_EQ(Bytes((512 - data.size() % 512) % 512, '\0'), m->padding) << c.name;
        EXPECT_NE(std::string::npos, r.out.find(std::string("CKVZTF::AFTA(") + c.prefix + " - " + c.name + ")\n"));
    }
    // The fields spelled out once.
    const Bytes& h = r.archive.Find("thousand")->header;
    EXPECT_EQ(Bytes("100755 \0", 8), h.substr(100, 8));
    EXPECT_EQ("       1750 ", h.substr(124, 12));  // 1000
    EXPECT_EQ("       3330 ", h.substr(136, 12));  // 1752
    EXPECT_EQ(Bytes("     0 \0", 8), h.substr(329, 8));
    EXPECT_EQ("          0 ", r.archive.Find("empty")->header.substr(136, 12));
    EXPECT_EQ(Bytes(" 10644 \0", 8), r.archive.Find("fifo")->header.substr(100, 8));
    // A thousand bytes: a header and two data blocks, the second with 488.
    EXPECT_EQ(1024u, r.archive.Find("thousand")->data.size() + r.archive.Find("thousand")->padding.size());

    // The file list names the members, in their order, with their sizes.
    ASSERT_EQ(r.archive.members.size(), r.archive.list.size());
    for (std::size_t i = 0; i < r.archive.list.size(); ++i) {
        EXPECT_EQ(r.archive.members[i].name, r.archive.list[i].name);
        EXPECT_EQ(r.archive.members[i].size, r.archive.list[i].size);
    }
}

TEST_F(ArchiveWriter, OctalFieldsTable) {
    // Digits right-aligned, leading zeros as spaces, the last always a digit,
    // only the lowest digits of a number too long for its field.
    struct Case {
        const char* name;
        time_t mtime;
        const char* field;  // null: computed from what stat reports
    } cases[] = {
        {"zero", 0, "          0 "},   {"seven", 7, "          7 "},   {"eight", 8, "         10 "},
        {"y1752", 1752, "       3330 "}, {"negative", -5, "          0 "}, {"max", 077777777777, nullptr},
        {"wraps", 0100000000001, nullptr},
    };
    for (const Case& c : cases) {
        Make(std::string("m/") + c.name, "x");
        SetMtime(P(std::string("m/") + c.name), c.mtime);
    }
    // Owner ids can be set only by root: uid 1752 is written 3330, an id of
    // more than six digits keeps its lowest six.
    const bool root = geteuid() == 0;
    if (root) {
        chown(P("m/y1752").c_str(), 1752, 1752);
        chown(P("m/wraps").c_str(), 2097153, 2097153);
    }
    Result r = Write("out.kzt", {"m/*"});
    ASSERT_EQ(S_OK, r.hr);
    for (const Case& c : cases) {
        const kzt::ParsedMember* m = r.archive.Find(c.name);
        ASSERT_NE(nullptr, m) << c.name;
        struct stat st;
        stat(P(std::string("m/") + c.name).c_str(), &st);
        if (c.field != nullptr && st.st_mtime == c.mtime) {
            EXPECT_EQ(c.field, m->header.substr(136, 12)) << c.name;
        }
        EXPECT_EQ(ExpectedHeader(c.name, "m", st, 1, '0'), m->header) << c.name;
    }
    if (root) {
        EXPECT_EQ(Bytes("  3330 \0", 8), r.archive.Find("y1752")->header.substr(108, 8));
        EXPECT_EQ(Bytes("     1 \0", 8), r.archive.Find("wraps")->header.substr(116, 8));
    }
}

TEST_F(ArchiveWriter, EachFileGetsItsOwnOwnerAndGroupNames) {
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's group to another needs root";
    Make("g/mine", "1");
    Make("g/other", "2");
    gid_t other = 0;
    for (gid_t g = 1; g < 100 && other == 0; ++g)
        if (getgrgid(g) != nullptr) other = g;
    ASSERT_NE(0u, other);
    chown(P("g/mine").c_str(), 0, 0);
    chown(P("g/other").c_str(), kvtest::kNobody, other);
    Result r = Write("out.kzt", {"g/*"});
    ASSERT_EQ(S_OK, r.hr);
    EXPECT_EQ(GroupName(0), kzt::FieldText(r.archive.Find("mine")->header, 297, 32));
    EXPECT_EQ(GroupName(other), kzt::FieldText(r.archive.Find("other")->header, 297, 32));
    EXPECT_EQ(OwnerName(kvtest::kNobody), kzt::FieldText(r.archive.Find("other")->header, 265, 32));
    EXPECT_NE(kzt::FieldText(r.archive.Find("mine")->header, 297, 32),
              kzt::FieldText(r.archive.Find("other")->header, 297, 32));
}

TEST_F(ArchiveWriter, PreambleListOpaqueAndZlibsOwnStream) {
    Make("a", "alpha");
    Make("b", kzt::Content(3000, 7));
    const Bytes opaque = "PRODUCT Sample 2.0|Suite\nCOMPONENT a|1|a\n";
    Result r = Write("out.kzt", {"a", "b"}, 1, &opaque);
    ASSERT_EQ(S_OK, r.hr);
    ASSERT_TRUE(r.archive.ok) << r.archive.error;
    const Bytes list = kzt::FileList({{"a", 5}, {"b", 3000}});  // patterns are taken in order
    Bytes head = ".kzt";
    kzt::PutBE32(head, static_cast<std::uint32_t>(list.size()));
    head += list;
    kzt::PutBE32(head, static_cast<std::uint32_t>(opaque.size()));
    head += opaque;
    EXPECT_EQ(head, r.bytes.substr(0, head.size()));
    EXPECT_EQ(opaque, r.archive.opaque);
    // Byte for byte what zlib gives for the whole member stream.
    EXPECT_EQ(kzt::Deflate(r.archive.stream), r.archive.compressed);
    EXPECT_EQ("\x78\xDA", r.archive.compressed.substr(0, 2));

    // The longest opaque block there is, and one byte more.
    const Bytes longest(16384, 'o'), tooLong(16385, 'o');
    Result max = Write("max.kzt", {"a"}, 1, &longest);
    EXPECT_EQ(S_OK, max.hr);
    EXPECT_EQ(longest, max.archive.opaque);
    Result over = Write("over.kzt", {"a"}, 1, &tooLong);
    EXPECT_EQ(E_INVALIDARG, over.hr);
    EXPECT_EQ(0u, Names(root.path()).count("over.kzt"));
}

TEST_F(ArchiveWriter, EmptyArchives) {
    Make("a", "1");
    struct Case {
        const char* what;
        std::vector<std::string> patterns;
    } cases[] = {
        {"no paths", {}},
        {"an empty first path", {"", "a"}},
        {"a pattern that matches nothing", {"nothing*"}},
    };
    for (int jobs : {1, 2}) {
        for (const Case& c : cases) {
            Result r = Write("e.kzt", c.patterns, jobs);
            EXPECT_EQ(S_OK, r.hr) << c.what;
            EXPECT_EQ(kEmptyArchive, r.bytes) << c.what << " jobs " << jobs;
            EXPECT_EQ("", r.out) << c.what;
        }
    }
    EXPECT_EQ(S_OK, Unpack("e.kzt", "x"));
    EXPECT_TRUE(Names(P("x")).empty());
}

TEST_F(ArchiveWriter, PrefixesFollowThePatterns) {
    Make("top/f1", "1");
    Make("top/sub/f2", "2");
    struct Case {
        const char* what;
        std::string from;  // working directory, relative to the root
        std::string pattern;
        std::string prefix1, prefix2;  // "-": not archived
    } cases[] = {
        {"'*' inside the directory", "top", "*", "", "sub"},
        {"dir/* from its parent", "", "top/*", "top", "top/sub"},
        {"an absolute directory", "", P("top") + "/*", P("top"), P("top") + "/sub"},
        {"a directory named alone", "", "top", "top", "top/sub"},
        {"a subdirectory by its pattern", "", "top/su?", "-", "top/sub"},
        {"a file named alone", "top/sub", "f2", "-", ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, chdir(P(c.from).c_str()));
        Result r = Write(P("out.kzt"), {c.pattern});
        ASSERT_EQ(S_OK, r.hr) << c.what;
        const kzt::ParsedMember* f1 = r.archive.Find("f1");
        const kzt::ParsedMember* f2 = r.archive.Find("f2");
        if (c.prefix1 == "-") {
            EXPECT_EQ(nullptr, f1) << c.what;
        } else {
            ASSERT_NE(nullptr, f1) << c.what;
            EXPECT_EQ(c.prefix1.substr(0, 154), f1->prefix) << c.what;
        }
        ASSERT_NE(nullptr, f2) << c.what;
        EXPECT_EQ(c.prefix2.substr(0, 154), f2->prefix) << c.what;
    }
    ASSERT_EQ(0, chdir(root.path().c_str()));
    Result missing = Write("out.kzt", {"nosuch/*"});
    EXPECT_EQ(S_OK, missing.hr);
    EXPECT_EQ("Can't open directory nosuch, skipping\n", missing.err);
    EXPECT_EQ(kEmptyArchive, missing.bytes);
}

TEST_F(ArchiveWriter, ForeignAndOwnReadersFindTheSameFiles) {
    Files files = {
        {"tree/readme", "hello\n"},
        {"tree/empty", ""},
        {"tree/lib/one.bin", kzt::Content(70000, 4)},
        {"tree/lib/deep/er/two.txt", kzt::Content(513, 5)},
        {"tree/lib/deep/block", kzt::Content(512, 6)},
    };
    std::uint32_t x = 1;
    Bytes noise(300000, '\0');
    for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    files["tree/noise"] = noise;
    for (const auto& [path, content] : files) Make(path, content);

    for (int jobs : {1, 3}) {
        const std::string name = "out" + std::to_string(jobs);
        Result r = Write(name + ".kzt", {"tree/*"}, jobs);
        ASSERT_EQ(S_OK, r.hr) << jobs;
        ASSERT_TRUE(r.archive.ok) << r.archive.error;

        // The reader of this format unpacks the same tree.
        EXPECT_EQ(S_OK, Unpack(name + ".kzt", name)) << jobs;
        EXPECT_EQ(kzt::Tree(P("tree")), kzt::Tree(P(name + "/tree"))) << jobs;

        if (!HavePython()) continue;
        kzt::WriteFile(P(name + ".tar"), r.archive.stream);
        std::vector<std::string> expected;
        for (const auto& [path, content] : files)
            expected.push_back(path + " " + std::to_string(content.size()) + " 0 " + kzt::Crc(content));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, Lines(kzt::PythonListing(P(name + ".tar")))) << jobs;
    }
}

TEST_F(ArchiveWriter, SeveralThreadsGiveTheSameArchiveEveryTime) {
    for (int i = 0; i < 6; ++i) Make("p/f" + std::to_string(i), kzt::Content(100000 + 77777 * i, i));
    Make("p/s/small", "small");
    Result single = Write("one.kzt", {"p/*"}, 1);
    Result first = Write("two.kzt", {"p/*"}, 2);
    ASSERT_EQ(S_OK, single.hr);
    ASSERT_EQ(S_OK, first.hr);
    ASSERT_TRUE(first.archive.ok) << first.archive.error;
    for (int jobs : {2, 3, 5, 64}) {
        Result again = Write("again.kzt", {"p/*"}, jobs);
        EXPECT_EQ(first.bytes, again.bytes) << jobs;
    }
    // The same members and list; only the compressed bytes differ.
    EXPECT_EQ(single.archive.stream, first.archive.stream);
    EXPECT_EQ(single.bytes.substr(0, 8 + single.archive.listLength + 4),
              first.bytes.substr(0, 8 + first.archive.listLength + 4));
    EXPECT_NE(single.archive.compressed, first.archive.compressed);
    EXPECT_EQ(S_OK, Unpack("two.kzt", "x"));
    EXPECT_EQ(kzt::Tree(P("p")), kzt::Tree(P("x/p")));

    // No thread can be started: the blocks are compressed on the calling
    // thread, to the same bytes.  (Only root can make a user that may run no
    // further thread.)
    if (geteuid() != 0) return;
    MakeDirs("out");
    chmod(P("out").c_str(), 0777);
    Child alone = InChild(root.path(), [&] {
        Writer w;
        return Build(w.object, "out/alone.kzt", {"p/*"}, 4) == S_OK ? 0 : 1;
    }, true, [] {
        struct rlimit lim = {1, 1};
        setrlimit(RLIMIT_NPROC, &lim);
    });
    EXPECT_EQ(0, alone.status) << alone.err;
    EXPECT_EQ(first.bytes, kzt::ReadFile(P("out/alone.kzt")));
}

TEST_F(ArchiveWriter, FilesThatCannotBeReadAreSkippedAndTheArchiveStaysSound) {
    Make("d/ok", "fine");
    Make("d/secret", "x", 0000);
    symlink("nowhere", P("d/dangling").c_str());
    symlink("loop", P("d/loop").c_str());
    Make("d/locked/inside", "y");
    chmod(P("d/locked").c_str(), 0000);
    int big = open(P("d/big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(big, 0);
    bool haveBig = ftruncate(big, off_t{1} << 31) == 0;  // sparse
    close(big);
    MakeDirs("out");
    chmod(P("out").c_str(), 0777);

    Child c = InChild(root.path(), [&] {
        Writer w;
        return Build(w.object, "out/a.kzt", {"d/*"}) == S_OK ? 0 : 1;
    }, true);
    ASSERT_EQ(0, c.status) << c.err;
    std::vector<std::string> expected = {
        "Can't open file dangling for reading, skipping",
        "Can't open file loop for reading, skipping",
        "Can't open file secret for reading, skipping",
        "Can't open directory d/locked, skipping",
    };
    if (haveBig) expected.push_back("Can't archive d/big: 2 GiB or larger, skipping");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, Lines(c.err));
    // Every file was traced, the skipped ones included.
    EXPECT_NE(std::string::npos, c.out.find("CKVZTF::AFTA(d - secret)\n"));
    kzt::ParsedArchive a = kzt::Parse(kzt::ReadFile(P("out/a.kzt")));
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(1u, a.members.size());
    EXPECT_EQ("ok", a.members[0].name);
    ASSERT_EQ(1u, a.list.size());
    EXPECT_EQ("ok", a.list[0].name);
    EXPECT_EQ(S_OK, Unpack("out/a.kzt", "x"));
    chmod(P("d/locked").c_str(), 0755);
}

TEST_F(ArchiveWriter, FifosAndDevicesAreRecordedWithoutReadingThem) {
    Make("d/after", "x");
    ASSERT_EQ(0, mkfifo(P("d/fifo").c_str(), 0644));  // nobody writes to it
    Child c = InChild(root.path(), [&] {
        Writer w;
        return Build(w.object, "a.kzt", {"d/*", "/dev/null"}) == S_OK ? 0 : 1;
    });
    ASSERT_EQ(0, c.status) << "the writer blocked or failed: " << c.err;
    EXPECT_EQ("", c.err);
    kzt::ParsedArchive a = kzt::Parse(kzt::ReadFile(P("a.kzt")));
    ASSERT_TRUE(a.ok) << a.error;
    struct Case {
        const char* name;
        const char* prefix;
        char type;
        std::uint64_t size;
    } cases[] = {{"fifo", "d", '6', 0}, {"null", "/dev", '3', 0}, {"after", "d", '0', 1}};
    for (const Case& k : cases) {
        const kzt::ParsedMember* m = a.Find(k.name);
        ASSERT_NE(nullptr, m) << k.name;
        EXPECT_EQ(k.type, m->header[156]) << k.name;
        EXPECT_EQ(k.size, m->size) << k.name;
        EXPECT_EQ(k.prefix, m->prefix) << k.name;
    }
    EXPECT_EQ(S_OK, Unpack("a.kzt", "x"));
}

TEST_F(ArchiveWriter, LinksAreReadButNeverDescended) {
    Make("real/inside", "data");
    Make("d/file", "x");
    symlink("../real", P("d/dirlink").c_str());
    symlink("file", P("d/filelink").c_str());
    symlink("..", P("d/up").c_str());  // a loop, were it followed
    Result r = Write("a.kzt", {"d/*"});
    ASSERT_EQ(S_OK, r.hr) << r.err;
    ASSERT_EQ(4u, r.archive.members.size());
    EXPECT_EQ("x", r.archive.Find("filelink")->data);
    EXPECT_EQ('0', r.archive.Find("filelink")->header[156]);
    for (const char* link : {"dirlink", "up"}) {
        EXPECT_EQ('5', r.archive.Find(link)->header[156]) << link;
        EXPECT_EQ(0u, r.archive.Find(link)->size) << link;
    }
    EXPECT_EQ(nullptr, r.archive.Find("inside"));
}

TEST_F(ArchiveWriter, AFileThatChangesSizeKeepsTheSizeItWasExaminedWith) {
    // Files of /proc say size 0 and yield more; some of /sys say 4096 and
    // yield less.
    Result grew = Write("grew.kzt", {"/proc/self/status"});
    ASSERT_EQ(S_OK, grew.hr);
    EXPECT_EQ("Warning: file /proc/self/status changed size while being read, archived as 0 bytes\n", grew.err);
    ASSERT_EQ(1u, grew.archive.members.size());
    EXPECT_EQ(0u, grew.archive.members[0].size);
    EXPECT_EQ(S_OK, Unpack("grew.kzt", "g"));

    for (const char* path : {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        struct stat st;
        Bytes content = kzt::ReadFile(path);
        if (stat(path, &st) != 0 || content.empty() || static_cast<std::size_t>(st.st_size) <= content.size()) continue;
        Result shrank = Write("shrank.kzt", {path});
        ASSERT_EQ(S_OK, shrank.hr);
        EXPECT_EQ(std::string("Warning: file ") + path + " changed size while being read, archived as " +
                      std::to_string(st.st_size) + " bytes\n",
                  shrank.err);
        ASSERT_EQ(1u, shrank.archive.members.size());
        EXPECT_EQ(content + Bytes(st.st_size - content.size(), '\0'), shrank.archive.members[0].data);
        EXPECT_EQ(S_OK, Unpack("shrank.kzt", "s"));
        break;
    }
}

TEST_F(ArchiveWriter, LongNamesAndDirectoriesAreCutAndNeverCollide) {
    const std::string n99(99, 'n'), n100(100, 'm'), n255(255, 'l');
    const std::string c1 = std::string(99, 'c') + "1", c2 = std::string(99, 'c') + "2";
    const std::string p154 = "d/" + std::string(152, 'p'), p155 = "d/" + std::string(153, 'q');
    const std::string r1 = "d/" + std::string(152, 'r') + "A", r2 = "d/" + std::string(152, 'r') + "B";
    for (const std::string& name : {n99, n100, n255, c1, c2}) Make("d/" + name, name.substr(0, 3));
    Make(p154 + "/f", "f");
    Make(p155 + "/g", "g");
    Make(r1 + "/h", "h1");
    Make(r2 + "/h", "h2");

    Result r = Write("a.kzt", {"d/*"});
    ASSERT_EQ(S_OK, r.hr);
    ASSERT_TRUE(r.archive.ok) << r.archive.error;
    // Header names are cut to 99 bytes, the list keeps them whole.
    std::map<std::string, std::string> listed;  // list name -> header name
    ASSERT_EQ(r.archive.list.size(), r.archive.members.size());
    for (std::size_t i = 0; i < r.archive.list.size(); ++i) listed[r.archive.list[i].name] = r.archive.members[i].name;
    EXPECT_EQ(n99, listed[n99]);
    EXPECT_EQ(n100.substr(0, 99), listed[n100]);
    EXPECT_EQ(n255.substr(0, 99), listed[n255]);
    EXPECT_EQ(p154, r.archive.Find("f")->prefix);
    EXPECT_EQ(p155.substr(0, 154), r.archive.Find("g")->prefix);
    // Of two files that would land on the same path once cut, the second is
    // skipped: the archive unpacks whole.
    EXPECT_EQ(1u, listed.count(c1) + listed.count(c2));
    int hs = 0;
    for (const kzt::ParsedMember& m : r.archive.members) hs += m.name == "h";
    EXPECT_EQ(1, hs);
    std::vector<std::string> err = Lines(r.err);
    ASSERT_EQ(2u, err.size()) << r.err;
    EXPECT_NE(std::string::npos, err[0].find("the archive already holds d/" + std::string(99, 'c') + ", skipping"));
    EXPECT_NE(std::string::npos, err[1].find("the archive already holds d/" + std::string(152, 'r') + "/h, skipping"));
    EXPECT_EQ(S_OK, Unpack("a.kzt", "x"));
    if (HavePython()) {
        kzt::WriteFile(P("a.tar"), r.archive.stream);
        EXPECT_EQ(r.archive.members.size(), Lines(kzt::PythonListing(P("a.tar"))).size());
    }
}

TEST_F(ArchiveWriter, MembersThatWouldLeaveOrRepeatAreSkipped) {
    Make("d/a", "1");
    Make("d/s/b", "2");
    Make("d/" + std::string(149, 'e') + "/..z/c", "3");  // its directory, cut to 154 bytes, ends in ".."
    Result r = Write("x.kzt", {"d/*", "d/*", "d/s/*"});
    ASSERT_EQ(S_OK, r.hr);
    std::multiset<std::string> names;
    for (const kzt::ParsedMember& m : r.archive.members) names.insert(m.name);
    EXPECT_EQ((std::multiset<std::string>{"a", "b"}), names);
    std::vector<std::string> expected = {
        "Can't archive d/" + std::string(149, 'e') + "/..z/c: its directory leads out of the archive (..), skipping",
        "Can't archive d/" + std::string(149, 'e') + "/..z/c: its directory leads out of the archive (..), skipping",
        "Can't archive d/a: the archive already holds d/a, skipping",
        "Can't archive d/s/b: the archive already holds d/s/b, skipping",
        "Can't archive d/s/b: the archive already holds d/s/b, skipping",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, Lines(r.err));
    EXPECT_EQ(S_OK, Unpack("x.kzt", "out"));

    // A directory written with "..": readers refuse such members.
    ASSERT_EQ(0, chdir(P("d/s").c_str()));
    Result up = Write(P("y.kzt"), {"../a"});
    EXPECT_EQ(S_OK, up.hr);
    EXPECT_EQ("Can't archive ../a: its directory leads out of the archive (..), skipping\n", up.err);
    EXPECT_EQ(kEmptyArchive, up.bytes);
}

TEST_F(ArchiveWriter, TheArchiveAndItsTemporaryFilesAreNeverArchived) {
    Make("t/f", "1");
    for (int jobs : {1, 2}) {
        unlink(P("t/out.kzt").c_str());
        Result first = Write("t/out.kzt", {"t/*"}, jobs);
        ASSERT_EQ(S_OK, first.hr);
        EXPECT_EQ("", first.err);
        ASSERT_EQ(1u, first.archive.members.size());
        Result again = Write("t/out.kzt", {"t/*"}, jobs);
        ASSERT_EQ(S_OK, again.hr);
        EXPECT_EQ("Skipping t/out.kzt: it is the archive being written\n", again.err);
        EXPECT_EQ(first.bytes, again.bytes);
        EXPECT_EQ((std::set<std::string>{"f", "out.kzt"}), Names(P("t")));
    }
}

TEST_F(ArchiveWriter, FailedJobsLeaveNoArchiveAndNoTemporaryFile) {
    Make("t/f", "1");
    MakeDirs("ro");
    chmod(P("ro").c_str(), 0555);
    mkfifo(P("fifo").c_str(), 0644);
    symlink("nowhere/x.kzt", P("dangling").c_str());
    const std::set<std::string> before = Names(root.path());
    struct Case {
        const char* what;
        std::string archive;
        const char* err;
    } cases[] = {
        {"a missing directory", "nosuch/out.kzt", "can't create file nosuch/.kzt.XXXXXX\n"},
        {"a directory", "t", ""},
        {"a trailing slash", "new/", ""},
        {"an empty path", "", ""},
        {"a FIFO", "fifo", ""},
        {"a link to nowhere", "dangling", ""},
    };
    for (const Case& c : cases) {
        Result r = Write(c.archive, {"t/*"});
        EXPECT_EQ(KV_E_WRITEFILE, r.hr) << c.what;
        EXPECT_EQ(c.err, r.err) << c.what;
        EXPECT_EQ(before, Names(root.path())) << c.what;
    }
    EXPECT_EQ((std::set<std::string>{"f"}), Names(P("t")));

    // A directory the user may not write to.
    Child ro = InChild(root.path(), [&] {
        Writer w;
        return Build(w.object, "ro/out.kzt", {"t/*"}) == KV_E_WRITEFILE ? 0 : 1;
    }, true);
    EXPECT_EQ(0, ro.status);
    EXPECT_EQ("can't create file ro/.kzt.XXXXXX\n", ro.err);
    EXPECT_TRUE(Names(P("ro")).empty());
}

TEST_F(ArchiveWriter, ALinkAtTheArchivePathIsWrittenThrough) {
    Make("t/f", "1");
    MakeDirs("store");
    kzt::WriteFile(P("store/v2.kzt"), "old");
    symlink("store/v2.kzt", P("latest.kzt").c_str());
    Result r = Write("latest.kzt", {"t/*"});
    ASSERT_EQ(S_OK, r.hr);
    struct stat st;
    ASSERT_EQ(0, lstat(P("latest.kzt").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(r.archive.ok);
    EXPECT_EQ((std::set<std::string>{"v2.kzt"}), Names(P("store")));  // the temporary files went there, and went
}

TEST_F(ArchiveWriter, AWriteThatFailsLeavesTheOldArchiveAndNoTemporaryFile) {
    Bytes noise(300000, '\0');
    std::uint32_t x = 7;
    for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    Make("big/noise", noise);
    kzt::WriteFile(P("out.kzt"), "old");
    const std::set<std::string> before = Names(root.path());

    // The compressed stream cannot be written.
    Child stream = InChild(root.path(), [&] {
        Writer w;
        return Build(w.object, "out.kzt", {"big/*"}) == KV_E_WRITEFILE ? 0 : 1;
    }, false, FileSizeLimit(100000));
    EXPECT_EQ(0, stream.status) << stream.err;
    EXPECT_EQ(0u, stream.err.find("can't write file ./.kzt.")) << stream.err;
    EXPECT_EQ("old", kzt::ReadFile(P("out.kzt")));
    EXPECT_EQ(before, Names(root.path()));

    // The stream fits, the archive (with a long opaque block) does not.
    const Bytes opaque(16384, 'o');
    Result sized = Write("sized.kzt", {"big/*"});
    ASSERT_EQ(S_OK, sized.hr);
    unlink(P("sized.kzt").c_str());
    const rlim_t limit = sized.archive.compressed.size() + 8000;
    Child assembly = InChild(root.path(), [&] {
        Writer w;
        return Build(w.object, "out.kzt", {"big/*"}, 1, &opaque) == KV_E_WRITEFILE ? 0 : 1;
    }, false, FileSizeLimit(limit));
    EXPECT_EQ(0, assembly.status) << assembly.err;
    EXPECT_EQ("can't write file out.kzt\n", assembly.err);
    EXPECT_EQ("old", kzt::ReadFile(P("out.kzt")));
    EXPECT_EQ(before, Names(root.path()));
}

TEST_F(ArchiveWriter, AJobNeedingMoreThan65535FilesStops) {
    // On a memory file system when there is one: 65,536 files.
    const std::set<std::string> before = Names(root.path());
    std::string base = access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : root.path();
    std::string dir = base + "/kzt-many." + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < 65536; ++i) {
        int fd = open((dir + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        close(fd);
    }
    Result full = Write("many.kzt", {dir + "/*"});
    EXPECT_EQ(E_FAIL, full.hr);
    EXPECT_NE(std::string::npos,
              full.err.find("Too many files for one archive (at most 65535, in a file list of at most 16777215 "
                            "bytes), stopping at " + dir + "/"))
        << full.err.substr(0, 300);
    EXPECT_EQ(before, Names(root.path()));  // no archive, no temporary file

    unlink((dir + "/0").c_str());
    Result fits = Write("many.kzt", {dir + "/*"});
    EXPECT_EQ(S_OK, fits.hr);
    EXPECT_EQ(65535u, fits.archive.list.size());
    std::filesystem::remove_all(dir);
}

// Records the calls of DoForFiles as "dir|name"; answers `stopAt` on the
// call of that number (1-based), else 0.
struct WalkLog {
    std::vector<std::string> calls;
    int stopAt = 0;
    static std::int32_t Record(const char* dir, const char* name, void* context) {
        WalkLog* log = static_cast<WalkLog*>(context);
        log->calls.push_back(std::string(dir) + "|" + name);
        return static_cast<int>(log->calls.size()) == log->stopAt ? -7 : 0;
    }
};

TEST_F(ArchiveWriter, DoForFilesWalksAsTheWriterDoes) {
    Make("w/a", "1");
    Make("w/s/b", "2");
    WalkLog all;
    EXPECT_EQ(0, CKVZTarFile::DoForFiles("w", "*", &all, WalkLog::Record));
    std::vector<std::string> calls = all.calls;
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ((std::vector<std::string>{"w/s|", "w/s|b", "w|a"}), calls);
    // A directory is reported before its content.
    EXPECT_LT(std::find(all.calls.begin(), all.calls.end(), "w/s|"), std::find(all.calls.begin(), all.calls.end(), "w/s|b"));

    WalkLog fromHere;
    EXPECT_EQ(0, CKVZTarFile::DoForFiles("", "w", &fromHere, WalkLog::Record));
    EXPECT_EQ(4u, fromHere.calls.size());
    EXPECT_EQ("w|", fromHere.calls[0]);

    WalkLog stopped;
    stopped.stopAt = 1;
    EXPECT_EQ(-7, CKVZTarFile::DoForFiles("w", "*", &stopped, WalkLog::Record));
    EXPECT_EQ(1u, stopped.calls.size());

    // From the root directory, paths keep their first character.
    ASSERT_EQ(0, chdir("/"));
    WalkLog fromRoot;
    fromRoot.stopAt = 1;
    EXPECT_EQ(-7, CKVZTarFile::DoForFiles("", "proc", &fromRoot, WalkLog::Record));
    EXPECT_EQ((std::vector<std::string>{"proc|"}), fromRoot.calls);

    EXPECT_EQ(E_POINTER, CKVZTarFile::DoForFiles(nullptr, "*", nullptr, WalkLog::Record));
    EXPECT_EQ(E_POINTER, CKVZTarFile::DoForFiles("w", "*", nullptr, nullptr));
}

TEST_F(ArchiveWriter, HeaderCopyAndOneObjectForBothDirections) {
    Make("a", "alpha");
    kzt::Response r;  // outlives the object, which holds it after unpacking
    Writer w;
    EXPECT_EQ(KV_E_BADSTATE, w.object->WriteHeader(stdout));  // no list yet
    testing::internal::CaptureStdout();
    ASSERT_EQ(S_OK, Build(w.object, "one.kzt", {"a"}));
    testing::internal::GetCapturedStdout();
    ASSERT_NE(nullptr, w.object->GetHeader());
    EXPECT_EQ(1u, w.object->GetHeader()->GetFileCount());

    // WriteHeader and Copy rebuild the archive from its parts.
    Bytes whole = kzt::ReadFile(P("one.kzt"));
    kzt::ParsedArchive parts = kzt::Parse(whole);
    kzt::WriteFile(P("stream"), parts.compressed);
    std::FILE* out = std::fopen(P("copy.kzt").c_str(), "wb");
    EXPECT_EQ(S_OK, w.object->WriteHeader(out));
    EXPECT_EQ(S_OK, CKVZTarFile::Copy(out, P("stream").c_str()));
    EXPECT_EQ(KV_E_FILEOPEN, CKVZTarFile::Copy(out, P("missing").c_str()));
    EXPECT_EQ(E_POINTER, CKVZTarFile::Copy(nullptr, P("stream").c_str()));
    std::fclose(out);
    EXPECT_EQ(whole, kzt::ReadFile(P("copy.kzt")));

    // The same object unpacks, then writes again.
    kvtest::TempDir dest;
    EXPECT_EQ(S_OK, w.archive->DeArchive(P("one.kzt").c_str(), dest.path().c_str(), &r));
    EXPECT_EQ(S_OK, r.done);
    EXPECT_EQ("alpha", kzt::Tree(dest.path())["a"]);
    testing::internal::CaptureStdout();
    EXPECT_EQ(S_OK, Build(w.object, "two.kzt", {"a"}));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(whole, kzt::ReadFile(P("two.kzt")));
    EXPECT_EQ(E_POINTER, w.archive->Archive(nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(E_POINTER, w.archive->Archive("x.kzt", 1, nullptr, nullptr));
}

}  // namespace
