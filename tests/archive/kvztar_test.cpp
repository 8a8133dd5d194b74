// CKVZTarFile reading: archives assembled byte by byte are unpacked through
// the memory file, a stdio stream and file objects that deliver odd pieces;
// the callbacks, progress values, failure codes and what lands on disk are
// checked, hostile archives included.
#include "archive/kvztar.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "archive/archtest.h"
#include "archive/kztbuild.h"
#include "archive/memfile.h"
#include "support/testenv.h"

namespace {

using kzt::Bytes;
using kzt::Member;
using Files = std::map<std::string, std::string>;

// Holds one reference to a new archive object, as the launcher does.
struct Reader {
    // AddRef takes the reference that the destructor gives back, so the reader's own hold on the
    // archive object ends with its scope; `object` reaches the class-only members, and `archive`
    // is the interface the runs go through.
    Reader() : object(new CKVZTarFile()), archive(object) { archive->AddRef(); }
    ~Reader() { archive->Release(); }
    CKVZTarFile* object;
    IKVFileArchive* archive;
};

// Runs `archive` through a memory file over a copy of `block`, as the
// launcher does; the memory file is gone afterwards.
std::int32_t DeArchiveBlock(IKVFileArchive* archive, Bytes block, const char* dest, kzt::Response& r) {
    // `block` is taken by value, so the memory file points into a copy that lives until this
    // function returns; releasing the file before returning keeps it from outliving those bytes.
    KVMemFile* file = new KVMemFile(reinterpret_cast<unsigned char*>(&block[0]),
                                    static_cast<std::uint32_t>(block.size()), nullptr);
    file->AddRef();
    // The file carries its own reference across the call, taken just before and given back right
    // after, so the archive only ever borrows it.
    std::int32_t hr = archive->DeArchive(file, dest, &r);
    file->Release();
    return hr;
}

class KZTarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A 022 mask makes every created level come out as 755, the mode that the expected trees
        // record; TearDown puts the caller's mask back.
        oldMask = umask(022);
        dest = root.path() + "/dest";
        mkdir(dest.c_str(), 0755);
    }
    void TearDown() override { umask(oldMask); }

    // Unpacks through a memory file over a copy of `archive`.
    std::int32_t FromMemory(const Bytes& archive, kzt::Response& r, const std::string& to = "") {
        // The reader lives in an inner scope so that it is destroyed before the response's
        // reference count is checked below.
        std::int32_t hr;
        {
            Reader reader;
            hr = DeArchiveBlock(reader.archive, archive, (to.empty() ? dest : to).c_str(), r);
        }
        // A count of 1 means only the test's own reference is left, so every reference the reader
        // took on the response was released.
        EXPECT_EQ(1u, r.refs);  // the reader let go of the response
        return hr;
    }
    // Unpacks the archive written to a file, by path.
    std::int32_t FromStream(const Bytes& archive, kzt::Response& r) {
        // The name "archive.kzt" is one of the two that Outside() skips, so the written archive
        // never counts as something that leaked out.
        std::string path = root.path() + "/archive.kzt";
        kzt::WriteFile(path, archive);
        Reader reader;
        return reader.archive->DeArchive(path.c_str(), dest.c_str(), &r);
    }
    // Unpacks through a file object that delivers `pieces` bytes per request.
    std::int32_t FromPieces(const Bytes& archive, kzt::Response& r,
                            std::function<std::size_t(std::uint32_t, int)> pieces) {
        // The callback gets the requested size and the request's index and returns how many bytes
        // to deliver; the other tests treat indexes 0 to 3 as the four preamble reads.
        kzt::PieceFile file(archive, r.log);
        file.pieces = std::move(pieces);
        Reader reader;
        return reader.archive->DeArchive(&file, dest.c_str(), &r);
    }
    Files DestTree() { return kzt::Tree(dest); }
    // Everything next to the destination: nothing may appear there.
    Files Outside() {
        Files all = kzt::Tree(root.path());
        Files out;
        for (auto& [k, v] : all)
            if (k.rfind("dest/", 0) != 0 && k.rfind("archive.kzt", 0) != 0) out[k] = v;
        return out;
    }

    kvtest::TempDir root;
    std::string dest;
    mode_t oldMask = 022;
};

// Sizes on either side of 512 bytes, so the members end exactly on, just past and inside 512-byte
// boundaries.
const std::string k513 = kzt::Content(513, 3);
const std::string k1000 = kzt::Content(1000, 4);

// The fields are name, data and prefix; each member sits one level deeper than the last, so the
// run has to create a, a/b and a/b/c itself.
std::vector<Member> SampleMembers() {
    return {
        {"top.txt", "hello\n", ""},
        {"empty", "", ""},
        {"block", kzt::Content(512, 2), "a"},
        {"block-and-one", k513, "a/b"},
        {"thousand", k1000, "a/b/c"},
    };
}

// Keys that end in '/' are levels and map to their mode, and all other keys are files mapped to
// their content; "empty" checks that a zero-length member still becomes a file.
const Files kSampleTree = {
    {"top.txt", "hello\n"}, {"empty", ""},      {"a/", "755"},           {"a/block", kzt::Content(512, 2)},
    {"a/b/", "755"},        {"a/b/block-and-one", k513}, {"a/b/c/", "755"}, {"a/b/c/thousand", k1000},
};

TEST_F(KZTarTest, UnpacksMembersAndMakesTheirLevels) {
    kzt::Response r;
    EXPECT_EQ(S_OK, FromMemory(kzt::Archive(SampleMembers(), "PRODUCT Sample 2.0|Suite\n"), r));
    EXPECT_EQ(S_OK, r.done);
    // DeArchiveDone must come exactly once, even on success.
    EXPECT_EQ(1, r.doneCalls);
    EXPECT_EQ(kSampleTree, DestTree());
}

TEST_F(KZTarTest, StreamInputUnpacksTheSame) {
    kzt::Response r;
    EXPECT_EQ(S_OK, FromStream(kzt::Archive(SampleMembers()), r));
    EXPECT_EQ(S_OK, r.done);
    EXPECT_EQ(kSampleTree, DestTree());
}

TEST_F(KZTarTest, AnyDeliverySizeInTheDataStateUnpacksTheSame) {
    Bytes archive = kzt::Archive(SampleMembers());
    // Preamble pieces exactly as asked; data in pieces of 1, 7 and 1000 bytes.
    for (std::size_t piece : {1u, 7u, 1000u}) {
        // A fresh directory per piece size, with `dest` pointed at it, so each run starts from an
        // empty tree and DestTree() sees only that run.
        kvtest::TempDir d;
        dest = d.path();
        kzt::Response r;
        // The first four requests get exactly what they ask for; after that every delivery has the
        // fixed size, whatever was asked.
        FromPieces(archive, r, [&](std::uint32_t asked, int index) { return index < 4 ? asked : piece; });
        EXPECT_EQ(S_OK, r.done) << piece;
        EXPECT_EQ(kSampleTree, DestTree()) << piece;
    }
}

TEST_F(KZTarTest, CallbackOrderAndProgressAsTheLauncherSeesThem) {
    // A file list, an opaque block and a deflated member stream are put together by hand, so the
    // expected log can be derived from the exact size of each part.
    Bytes list = kzt::FileList({{"x", 3000}});
    Bytes opaque = "PRODUCT Sample 2.0|Suite\n";
    Bytes stream = kzt::Deflate(kzt::MemberBytes({"x", kzt::Content(3000, 9), ""}));
    Bytes archive = kzt::Preamble(list, opaque) + stream;
    std::vector<std::string> log;
    // With a log vector, the file object's own events ("init", reads, "close") land in the same
    // sequence as the response callbacks.
    kzt::Response r(&log);
    r.archiveSize = static_cast<std::uint32_t>(archive.size());
    FromPieces(archive, r, nullptr);

    std::vector<std::string> expected = {"archivesize", "init"};
    std::uint32_t consumed = 0;
    // Each read adds the request, then the progress computed from the bytes consumed so far, then
    // any callback that the read triggers.
    auto read = [&](std::uint32_t asked, std::uint32_t got, const std::string& after) {
        expected.push_back("read " + std::to_string(asked));
        consumed += got;
        // Progress is consumed * 30 / archive size, truncated; for a 1,000-byte archive the first
        // 8-byte read gives 0.24, so 0.
        expected.push_back("progress " + std::to_string(static_cast<int>(consumed * 30.0 / archive.size())));
        if (!after.empty()) expected.push_back(after);
    };
    read(8, 8, "");
    // The file list is asked for at its full size in one request, and its decoding leads at once
    // to the size callback with the total of the member sizes.
    read(static_cast<std::uint32_t>(list.size()), static_cast<std::uint32_t>(list.size()), "size 3000");
    read(4, 4, "");
    read(static_cast<std::uint32_t>(opaque.size()), static_cast<std::uint32_t>(opaque.size()),
         "opaque 00000000 " + opaque);
    // Compressed data is always asked for in 512-byte requests; for a 1,300-byte stream that gives
    // deliveries of 512, 512 and 276, the last one short.
    for (std::size_t left = stream.size(); left > 0; left -= std::min<std::size_t>(left, 512))
        read(512, static_cast<std::uint32_t>(std::min<std::size_t>(left, 512)), "");
    expected.push_back("close");
    expected.push_back("done 00000000");
    EXPECT_EQ(expected, log);
    EXPECT_EQ(0, r.progress.front());
    EXPECT_EQ(30, r.progress.back());
}

TEST_F(KZTarTest, ProgressFollowsTheReportedArchiveSize) {
    // 1,000 reported bytes: 0 after the first 8, 15 at 500, 30 at 1,000,
    // and beyond it the value keeps growing with what is consumed.
    Bytes archive = kzt::Archive({{"f", kzt::Content(20000, 5), ""}});
    ASSERT_GT(archive.size(), 1200u);
    kzt::Response r;
    r.archiveSize = 1000;
    FromMemory(archive, r);
    EXPECT_EQ(S_OK, r.done);
    // The first three progress values follow the preamble's 8-byte, file-list and 4-byte reads;
    // every later one is modelled as following a 512-byte read.
    std::vector<std::uint32_t> reads = {8, static_cast<std::uint32_t>(kzt::FileList({{"f", 20000}}).size()), 4};
    std::uint32_t consumed = 0;
    ASSERT_GT(r.progress.size(), 3u);
    for (std::size_t i = 0; i < r.progress.size(); ++i) {
        // The cap at the real archive size covers the last, short delivery.
        consumed = std::min<std::uint32_t>(consumed + (i < reads.size() ? reads[i] : 512),
                                           static_cast<std::uint32_t>(archive.size()));
        // The divisor is the reported 1,000, not the real size, so consumed bytes of 1,200 give
        // 36, past 30.
        EXPECT_EQ(consumed * 30 / 1000, r.progress[i]) << i;
    }
    EXPECT_EQ(0, r.progress[0]);
}

TEST_F(KZTarTest, NoProgressWithoutTheSecondInterfaceOrASize) {
    Bytes archive = kzt::Archive(SampleMembers());
    kzt::Response first;
    // This response does not offer the second interface, so progress stays silent even with a
    // size.
    first.second = false;
    first.archiveSize = 100;
    FromMemory(archive, first);
    EXPECT_TRUE(first.progress.empty());
    EXPECT_EQ(S_OK, first.done);

    kvtest::TempDir d;
    kzt::Response zero;  // supports it, but reports size 0
    // A separate destination, because the first run already filled `dest`.
    FromMemory(archive, zero, d.path());
    EXPECT_TRUE(zero.progress.empty());
    EXPECT_EQ(S_OK, zero.done);
}

TEST_F(KZTarTest, OpaqueBlockIsHandedOverExactly) {
    struct Case {
        Bytes opaque;
        bool isNull;
    } cases[] = {{"", true}, {Bytes("a\0b\n", 4), false}, {Bytes(16384, 'z'), false}};
    for (const Case& c : cases) {
        kvtest::TempDir d;
        kzt::Response r;
        FromMemory(kzt::Archive({{"f", "1", ""}}, c.opaque), r, d.path());
        EXPECT_EQ(S_OK, r.done);
        EXPECT_EQ(1, r.opaqueCalls);
        EXPECT_EQ(c.isNull, r.opaqueNull);
        EXPECT_EQ(c.opaque, r.opaqueText);
    }
}

TEST_F(KZTarTest, EmptyArchiveSucceedsAndCreatesNothing) {
    // A file list with no entries and a zlib stream of no bytes.
    Bytes archive = kzt::Preamble(kzt::FileList({}), "") + kzt::Deflate("");
    kzt::Response r;
    EXPECT_EQ(S_OK, FromMemory(archive, r));
    EXPECT_EQ(S_OK, r.done);
    // With no members there is no "init", read or "close" in ownLog, which holds only the
    // response's callbacks, and there is no progress, since the reported size is 0.
    EXPECT_EQ((std::vector<std::string>{"archivesize", "size 0", "opaque 00000000 null", "done 00000000"}), r.ownLog);
    EXPECT_TRUE(DestTree().empty());
}

TEST_F(KZTarTest, BytesAfterTheStreamAreIgnored) {
    kzt::Response r;
    // Once the zlib stream ends, the 3,000 trailing bytes are neither read as members nor treated
    // as an error.
    FromMemory(kzt::Archive({{"f", "data", ""}}) + Bytes(3000, 'J'), r);
    EXPECT_EQ(S_OK, r.done);
    EXPECT_EQ((Files{{"f", "data"}}), DestTree());
}

// With a member function set, a run hands each member over instead of
// creating it, writes nothing, and says how far its archive went.
TEST_F(KZTarTest, AMemberFunctionTakesTheMembersAndNothingIsWritten) {
    struct Seen {
        std::vector<std::string> members;
        std::int32_t answer = S_OK;
        // The callback gets the prefix and name with their lengths, plus the member's size; its
        // return value decides whether the run goes on, so any answer other than S_OK stops it.
        static std::int32_t Take(const char* prefix, std::size_t prefixLength, const char* name, std::size_t nameLength,
                                 std::uint32_t size, void* context) {
            Seen& seen = *static_cast<Seen*>(context);
            seen.members.push_back(std::string(prefix, prefixLength) + "|" + std::string(name, nameLength) + "|" +
                                   std::to_string(size));
            return seen.answer;
        }
    };
    // The 70,000-byte member in the middle spans many reads, and the empty one last checks a size
    // of 0.
    const Bytes archive = kzt::Archive({{"a", "A", ""}, {"big", Bytes(70000, 'b'), "x/y"}, {"e", "", "x"}});
    const std::vector<std::string> all = {"|a|1", "x/y|big|70000", "x|e|0"};
    struct Case {
        const char* what;
        Bytes bytes;
        std::int32_t answer;
        std::int32_t done;
        std::vector<std::string> seen;
        std::uint64_t used;
        const char* problem;
    } cases[] = {
        {"whole", archive, S_OK, S_OK, all, archive.size(), ""},
        {"trailing bytes", archive + Bytes(3000, 'J'), S_OK, S_OK, all, archive.size(), ""},
        {"stopped by the function", archive, KV_E_BADFILE, KV_E_BADFILE, {"|a|1"}, 0, ""},
        {"cut", archive.substr(0, archive.size() - 5), S_OK, KV_E_BADFILE, all, 0,
         "truncated: the compressed data ends before its zlib stream does"},
        {"cut in the preamble", archive.substr(0, 10), S_OK, KV_E_BADFILE, {}, 0,
         "truncated: the archive ends inside its file list"},
    };
    for (const Case& c : cases) {
        for (bool stream : {false, true}) {
            const std::string what = std::string(c.what) + (stream ? " (stream)" : " (memory file)");
            Seen seen;
            seen.answer = c.answer;
            kzt::Response r;
            Reader reader;
            reader.object->SetMemberFunction(Seen::Take, &seen);
            // This directory is never created, and the stat below proves the member function route
            // made nothing, not even the destination.
            const std::string nowhere = root.path() + "/nowhere";  // a destination that is never made
            if (stream) {
                std::string path = root.path() + "/archive.kzt";
                kzt::WriteFile(path, c.bytes);
                reader.archive->DeArchive(path.c_str(), nowhere.c_str(), &r);
            } else {
                DeArchiveBlock(reader.archive, c.bytes, nowhere.c_str(), r);
            }
            EXPECT_EQ(kzt::Hex(c.done), kzt::Hex(r.done)) << what;
            EXPECT_EQ(c.seen, seen.members) << what;
            // The byte count is only checked after success.
            if (c.done == S_OK) {
                EXPECT_EQ(c.used, reader.object->GetBytesUsed()) << what;
            }
            // GetProblem gives an empty string on success and a description of where the input ran
            // out when it was cut.
            EXPECT_STREQ(c.problem, reader.object->GetProblem()) << what;
            EXPECT_TRUE(DestTree().empty()) << what;
            struct stat st;
            EXPECT_NE(0, stat(nowhere.c_str(), &st)) << what;
        }
    }
}

// Archives that must fail, with the code DeArchiveDone gets and what stays.
TEST_F(KZTarTest, FailureTable) {
    Bytes good = kzt::Archive({{"a", "A", ""}, {"b", "B", ""}});
    Bytes list = kzt::FileList({{"a", 1}});
    Bytes members = kzt::MemberBytes({"a", "A", ""});
    auto withStream = [&](const Bytes& stream) { return kzt::Preamble(list, "") + stream; };
    Bytes badCheck = kzt::Deflate(members);
    // The last bytes of a zlib stream hold its check value, so flipping the final byte leaves the
    // data readable and fails only at the end, after member a is written.
    badCheck[badCheck.size() - 1] ^= 0x55;
    // After member a, a deflate block of the reserved type 3.
    Bytes corrupt = kzt::Deflate(members, Z_FULL_FLUSH) + "\x07" + Bytes(100, 'g');
    Bytes over;
    // A list that declares 65,536 entries, each given as five zero bytes.
    kzt::PutBE32(over, 65536);
    for (int i = 0; i < 65536; ++i) over += Bytes("\0\0\0\0\0", 5);
    // Built by hand in the preamble's layout: magic, big-endian list length, list, big-endian
    // opaque length, then the opaque block and the stream.
    Bytes opaqueTooLong = ".kzt";
    kzt::PutBE32(opaqueTooLong, static_cast<std::uint32_t>(list.size()));
    opaqueTooLong += list;
    kzt::PutBE32(opaqueTooLong, 16385);
    opaqueTooLong += Bytes(16385, 'o') + kzt::Deflate(members);

    struct Case {
        const char* what;
        Bytes archive;
        std::int32_t code;
        // `left` is the tree that must remain after the failure, which shows how far the run got
        // before it stopped.
        Files left;
    } cases[] = {
        {"wrong magic", "xkzt" + good.substr(4), KV_E_BADFILE, {}},
        {"fifth byte not 0", good.substr(0, 4) + "\x01" + good.substr(5), KV_E_BADFILE, {}},
        {"header length 0", Bytes(".kzt\0\0\0\0", 8) + good.substr(8), KV_E_BADFILE, {}},
        {"list does not decode", kzt::Preamble(Bytes("\0\0\0\x05", 4), "") + kzt::Deflate(members), KV_E_BADFILE, {}},
        {"list of 65536 entries", kzt::Preamble(over, "") + kzt::Deflate(members), KV_E_BADFILE, {}},
        {"opaque length 16385", opaqueTooLong, KV_E_BADFILE, {}},
        {"not a zlib stream", withStream(members), KV_E_BADFILE, {}},
        {"stream that needs a dictionary", withStream(Bytes("\x78\x20\0\0\0\x01", 6) + kzt::Deflate(members).substr(2)),
         KV_E_BADFILE, {}},
        {"corrupt data after the first member", withStream(corrupt), KV_E_BADFILE, {{"a", "A"}}},
        {"wrong check value", withStream(badCheck), KV_E_BADFILE, {{"a", "A"}}},
        {"stream ends inside a block", withStream(kzt::Deflate(members + "xyz")), KV_E_BADFILE, {{"a", "A"}}},
        {"stream ends inside a member's data",
         withStream(kzt::Deflate(kzt::HeaderBlock({"big", Bytes(2000, 'q'), ""}) + Bytes(1024, 'q'))),
         KV_E_BADFILE, {{"big", Bytes(1024, 'q')}}},
        {"size field of 2^31", withStream(kzt::Deflate(members + kzt::HeaderBlock({"h", "", "", "20000000000 "}))),
         KV_E_BADFILE, {{"a", "A"}}},
        {"size field of 2^33-1", withStream(kzt::Deflate(kzt::HeaderBlock({"h", "", "", "77777777777 "}))),
         KV_E_BADFILE, {}},
        {"'..' in the prefix", kzt::Archive({{"a", "A", ""}, {"x", "X", "sub/../.."}}), KV_E_WRITEFILE, {{"a", "A"}}},
        {"'..' as the prefix", kzt::Archive({{"x", "X", ".."}}), KV_E_WRITEFILE, {}},
        {"'..' in the name", kzt::Archive({{"../x", "X", ""}}), KV_E_WRITEFILE, {}},
        {"name '..'", kzt::Archive({{"..", "X", "d"}}), KV_E_WRITEFILE, {}},  // refused before any level
        {"name ends in '/'", kzt::Archive({{"d/", "X", ""}}), KV_E_WRITEFILE, {}},
        {"empty name", kzt::Archive({{"", "X", "d"}}), KV_E_WRITEFILE, {{"d/", "755"}}},
        {"level inside the name missing", kzt::Archive({{"none/x", "X", ""}}), KV_E_WRITEFILE, {}},
        {"same member twice", kzt::Archive({{"a", "A", ""}, {"a", "B", ""}}), KV_E_WRITEFILE, {{"a", "A"}}},
        {"a level is a file", kzt::Archive({{"a", "A", ""}, {"x", "X", "a"}}), KV_E_WRITEFILE, {{"a", "A"}}},
    };
    // Each case unpacks into its own fresh directory, so `left` compares only that case's output.
    for (const Case& c : cases) {
        kvtest::TempDir d;
        dest = d.path();
        kzt::Response r;
        FromMemory(c.archive, r);
        EXPECT_EQ(kzt::Hex(c.code), kzt::Hex(r.done)) << c.what;
        EXPECT_EQ(1, r.doneCalls) << c.what;
        EXPECT_EQ(c.left, DestTree()) << c.what;
    }
}

TEST_F(KZTarTest, PathsThatStayInsideAreAccepted) {
    // Absolute prefixes and names, "." and doubled or trailing slashes all
    // stay below the destination.
    kzt::Response r;
    // Leading slashes are dropped, empty and "." components are skipped, and "..." is an ordinary
    // name, so every member lands below the destination.
    FromMemory(kzt::Archive({{"f1", "1", "/abs/dir"},
                             {"f2", "2", "x//y/./"},
                             {"f3", "3", "."},
                             {"/f5", "5", ""},
                             {"...", "6", "..."}}),
               r);
    EXPECT_EQ(S_OK, r.done);
    EXPECT_EQ((Files{{"abs/", "755"},
                     {"abs/dir/", "755"},
                     {"abs/dir/f1", "1"},
                     {"x/", "755"},
                     {"x/y/", "755"},
                     {"x/y/f2", "2"},
                     {"f3", "3"},
                     {"f5", "5"},
                     {".../", "755"},
                     {".../...", "6"}}),
              DestTree());
}

TEST_F(KZTarTest, NameLevelsAreEnteredWhenTheyExist) {
    // Levels that already exist are reused. The name's own level "sub" must already exist too, as
    // "level inside the name missing" shows.
    mkdir((dest + "/x").c_str(), 0755);
    mkdir((dest + "/x/sub").c_str(), 0755);
    kzt::Response r;
    FromMemory(kzt::Archive({{"sub/f", "4", "x"}}), r);
    EXPECT_EQ(S_OK, r.done);
    EXPECT_EQ("4", DestTree()["x/sub/f"]);
}

TEST_F(KZTarTest, PathLengthLimit) {
    // destination + '/' + prefix + '/' + name: at most 1,023 bytes.
    std::size_t base = dest.size() + 1;
    std::string prefix(150, 'p');
    kvtest::TempDir scratch;
    for (std::size_t total : {1023u, 1024u}) {
        // Long names need a long destination: nest it.
        std::string deep = scratch.path() + "/" + std::to_string(total);
        mkdir(deep.c_str(), 0755);
        std::string level(200, 'd');
        // Nested levels are added until the destination plus '/', 150 prefix bytes, '/' and a
        // 99-byte name reach the total; for a 40-byte start that gives 241, 442, 643, then 772,
        // since 772 + 251 = 1,023.
        while (deep.size() + 1 + 150 + 1 + 99 < total) {
            std::size_t room = total - (deep.size() + 1 + 150 + 1 + 99);
            // The minus one leaves room for the '/' that joins the new level; when only one byte
            // of room is left, the path overshoots by one and the name shrinks to 98.
            std::string next = level.substr(0, std::min<std::size_t>(200, room > 1 ? room - 1 : 1));
            deep += "/" + next;
            mkdir(deep.c_str(), 0755);
        }
        // The name takes whatever is left, so the full path comes to exactly 1,023 or 1,024 bytes.
        std::size_t nameLength = total - (deep.size() + 1 + prefix.size() + 1);
        ASSERT_LE(nameLength, 99u);
        kzt::Response r;
        FromMemory(kzt::Archive({{std::string(nameLength, 'n'), "x", prefix}}), r, deep);
        EXPECT_EQ(total <= 1023 ? S_OK : KV_E_WRITEFILE, r.done) << total;
    }
    (void)base;
}

TEST_F(KZTarTest, PlantedLinksAreNeverFollowed) {
    std::string outside = root.path() + "/outside";
    mkdir(outside.c_str(), 0755);
    // Three links are planted inside the destination, each pointing outside it: one as a level,
    // one dangling as a file, and one over an existing outside file.
    symlink(outside.c_str(), (dest + "/lvl").c_str());               // a level that is a link
    symlink((outside + "/new").c_str(), (dest + "/leaf").c_str());   // a dangling link as the file
    symlink((outside + "/old").c_str(), (dest + "/old").c_str());
    kzt::WriteFile(outside + "/old", "keep");
    struct Case {
        const char* what;
        Member member;
    } cases[] = {
        {"level", {"f", "X", "lvl"}},
        {"deeper level", {"f", "X", "lvl/deeper"}},
        {"dangling leaf", {"leaf", "X", ""}},
        {"leaf over a file", {"old", "X", ""}},
        {"level inside the name", {"lvl/f", "X", ""}},
    };
    for (const Case& c : cases) {
        kzt::Response r;
        FromMemory(kzt::Archive({c.member}), r);
        EXPECT_EQ(kzt::Hex(KV_E_WRITEFILE), kzt::Hex(r.done)) << c.what;
    }
    // No case may create anything outside or overwrite "old"; every refusal reports
    // KV_E_WRITEFILE.
    EXPECT_EQ((Files{{"old", "keep"}}), kzt::Tree(outside));
}

TEST_F(KZTarTest, AFileOrLevelThatCannotBeMadeStopsTheRun) {
    // A destination the extracting user may enter but not write to.
    chmod(root.path().c_str(), 0755);
    std::string locked = root.path() + "/locked";
    // A mode of 0555 means the directory can be entered but nothing can be created in it.
    mkdir(locked.c_str(), 0555);
    chmod(locked.c_str(), 0555);
    // The child counts the runs that did not end in KV_E_WRITEFILE, for both a plain file and a
    // file that needs a new level; 0 means both failed as they should.
    int result = kvtest::RunUnprivileged([&] {
        int bad = 0;
        for (const Member& m : std::vector<Member>{{"f", "1", ""}, {"f", "1", "level"}}) {
            kzt::Response r;
            Reader reader;
            DeArchiveBlock(reader.archive, kzt::Archive({m}), locked.c_str(), r);
            if (r.done != KV_E_WRITEFILE) ++bad;
        }
        return bad;
    });
    EXPECT_EQ(0, result);
    EXPECT_TRUE(kzt::Tree(locked).empty());
}

TEST_F(KZTarTest, AnExistingFileStopsTheRunAndEarlierFilesStay) {
    kzt::WriteFile(dest + "/second", "mine");
    kzt::Response r;
    FromMemory(kzt::Archive({{"first", "1", ""}, {"second", "2", ""}, {"third", "3", ""}}), r);
    EXPECT_EQ(kzt::Hex(KV_E_WRITEFILE), kzt::Hex(r.done));
    // The existing "second" keeps its content, "first" stays, and "third" is never written, since
    // the run stops at the first file that already exists.
    EXPECT_EQ((Files{{"first", "1"}, {"second", "mine"}}), DestTree());
}

TEST_F(KZTarTest, EveryTruncationFailsAndStaysInside) {
    Bytes archive = kzt::Archive({{"one", "1\n", "p/q"}, {"two", kzt::Content(600), ""}}, "OPAQUE");
    // Every prefix of the archive, from empty up to one byte short, has to fail.
    for (std::size_t n = 0; n < archive.size(); ++n) {
        // A new file each time: rewriting one in place makes the file system flush.
        std::string cut = root.path() + "/archive.kzt" + std::to_string(n);
        for (int stream = 0; stream < 2; ++stream) {
            // Each cut and each input kind gets its own destination under root/dest, which
            // Outside() skips; repeating the mkdir of root/dest only fails once it exists.
            dest = root.path() + "/dest/" + std::to_string(n) + (stream ? "s" : "m");
            mkdir((root.path() + "/dest").c_str(), 0755);
            mkdir(dest.c_str(), 0755);
            kzt::Response r;
            std::int32_t hr = 0;
            if (stream) {
                kzt::WriteFile(cut, archive.substr(0, n));
                Reader reader;
                hr = reader.archive->DeArchive(cut.c_str(), dest.c_str(), &r);
            } else {
                hr = FromMemory(archive.substr(0, n), r);
            }
            ASSERT_EQ(1, r.doneCalls) << n;
            ASSERT_EQ(kzt::Hex(KV_E_BADFILE), kzt::Hex(r.done)) << n << (stream ? " stream" : " memory");
            // Only the path entry point is checked for its return value; the memory route is
            // judged by DeArchiveDone alone.
            if (stream) {
                EXPECT_EQ(KV_E_BADFILE, hr) << n;
            }
        }
    }
    // No cut may write anything beside the destinations.
    EXPECT_TRUE(Outside().empty());
}

TEST_F(KZTarTest, PreambleDeliveriesMustBeExactlyWhatWasAsked) {
    Bytes archive = kzt::Archive({{"f", "1", ""}}, "OPAQUE");
    // States 0 to 3 are the four preamble requests; one byte short or one byte over in any of them
    // must fail before anything is written.
    for (int state = 0; state < 4; ++state) {
        for (int delta : {-1, +1}) {
            kvtest::TempDir d;
            dest = d.path();
            kzt::Response r;
            FromPieces(archive, r, [&](std::uint32_t asked, int index) {
                return index == state ? asked + delta : asked;
            });
            EXPECT_EQ(kzt::Hex(KV_E_BADFILE), kzt::Hex(r.done)) << state << " " << delta;
            EXPECT_TRUE(DestTree().empty());
        }
    }
}

TEST_F(KZTarTest, ResponseAnswersStopTheRun) {
    // The answer ends the run at once: the next event is DeArchiveDone with it.
    Bytes archive = kzt::Archive(SampleMembers(), "OPAQUE");
    struct Case {
        const char* event;  // the callback that answers
        int nth;            // its 1-based occurrence
        // Points at the response field that holds the answer for this event, so one loop can set
        // any of them.
        std::int32_t kzt::Response::*answer;
        std::int32_t code;
    } cases[] = {
        {"size", 1, &kzt::Response::sizeAnswer, KV_E_STOP},
        {"opaque", 1, &kzt::Response::opaqueAnswer, E_FAIL},
        {"progress", 2, &kzt::Response::progressAnswer, KV_E_CANCELLED},  // the file list's read
        {"progress", 4, &kzt::Response::progressAnswer, KV_E_CANCELLED},  // the opaque block's
        {"progress", 6, &kzt::Response::progressAnswer, KV_E_CANCELLED},  // compressed data
    };
    for (const Case& c : cases) {
        kvtest::TempDir d;
        dest = d.path();
        kzt::Response r;
        r.archiveSize = static_cast<std::uint32_t>(archive.size());
        r.*(c.answer) = c.code;
        r.stopAtProgress = std::string(c.event) == "progress" ? c.nth : 0;
        FromMemory(archive, r);
        EXPECT_EQ(kzt::Hex(c.code), kzt::Hex(r.done)) << c.event << c.nth;
        std::size_t at = 0;
        // This finds where the nth matching event sits in ownLog.
        for (int seen = 0; at < r.ownLog.size(); ++at)
            if (r.ownLog[at].rfind(c.event, 0) == 0 && ++seen == c.nth) break;
        // Exactly one entry may follow the answering event, and it must be DeArchiveDone with the
        // same code.
        ASSERT_EQ(at + 2, r.ownLog.size()) << c.event << c.nth;
        EXPECT_EQ("done " + kzt::Hex(c.code), r.ownLog.back());
    }
}

TEST_F(KZTarTest, AShortWriteReportsBadWrite) {
    // Run in a child with a small file-size limit, so the member's write fails.
    Bytes archive = kzt::Archive({{"small", "ok", ""}, {"large", kzt::Content(300000), ""}});
    std::string errPath = root.path() + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
        // With SIGXFSZ ignored, going past the file-size limit makes the write fail instead of
        // killing the child.
        signal(SIGXFSZ, SIG_IGN);
        // The 100,000-byte limit lets "small" through but not the 300,000-byte member.
        struct rlimit lim = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::freopen(errPath.c_str(), "w", stderr);
        kzt::Response r;
        FromMemory(archive, r);
        std::fflush(stderr);
        // The exit status carries the child's verdict, since its expectations do not reach the
        // parent.
        _exit(r.done == KV_E_WRITEFILE ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::FILE* f = std::fopen(errPath.c_str(), "r");
    char line[64] = {};
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, f));
    std::fclose(f);
    // The first line the child wrote to stderr must be the write-failure message.
    EXPECT_STREQ("Bad write\n", line);
    EXPECT_EQ("ok", DestTree()["small"]);
}

TEST_F(KZTarTest, DestinationDefaultsAndTrailingSlash) {
    // Declared before the reader so that it is destroyed after it.
    kzt::Response r;  // outlives the reader, which holds it
    Reader reader;
    // A null or empty destination becomes "./", and a missing trailing slash is added without
    // doubling an existing one.
    reader.object->DeArchiveSetup(nullptr, &r);
    EXPECT_STREQ("./", reader.object->GetDestDir());
    reader.object->DeArchiveSetup("", &r);
    EXPECT_STREQ("./", reader.object->GetDestDir());
    reader.object->DeArchiveSetup("some/dir/", &r);
    EXPECT_STREQ("some/dir/", reader.object->GetDestDir());
    reader.object->DeArchiveSetup("some/dir", &r);
    EXPECT_STREQ("some/dir/", reader.object->GetDestDir());
    // After set-up the first request is 8 bytes, and the state is back at its first value.
    EXPECT_EQ(8u, reader.object->GetReadSize());
    EXPECT_EQ(0, reader.object->GetState());

    // No destination: the working directory.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // Running from inside `dest` makes "the working directory" land where DestTree() looks.
    ASSERT_EQ(0, chdir(dest.c_str()));
    DeArchiveBlock(reader.archive, kzt::Archive({{"here", "h", ""}}), nullptr, r);
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(S_OK, r.done);
    EXPECT_EQ("h", DestTree()["here"]);
}

TEST_F(KZTarTest, MissingArchivePathIsReportedWithoutCallbacks) {
    kzt::Response r;  // outlives the reader, which holds it
    Reader reader;
    testing::internal::CaptureStderr();
    std::string path = root.path() + "/none.kzt";
    EXPECT_EQ(E_FAIL, reader.archive->DeArchive(path.c_str(), dest.c_str(), &r));
    // A missing path fails in set-up: E_FAIL is returned, the message goes to stderr, and
    // DeArchiveDone is never called.
    EXPECT_EQ("Can't open " + path + "\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::vector<std::string>{"archivesize"}, r.ownLog);  // set-up only; no DeArchiveDone

    // Null inputs are refused before anything happens.
    EXPECT_EQ(E_POINTER, reader.archive->DeArchive(static_cast<IQSAFileObject*>(nullptr), dest.c_str(), &r));
    EXPECT_EQ(E_POINTER, reader.archive->DeArchive(static_cast<const char*>(nullptr), dest.c_str(), &r));
    // Neither null input added a callback; only the earlier "archivesize" is left.
    EXPECT_EQ(1u, r.ownLog.size());
}

TEST_F(KZTarTest, OneObjectServesRunAfterRun) {
    // The array is declared before the reader, so each response outlives the object that may still
    // hold it.
    kzt::Response responses[3];  // each held until the next run replaces it
    Reader reader;
    Bytes block = kzt::Archive({{"f", "1", "d"}});
    for (int run = 0; run < 3; ++run) {
        kvtest::TempDir d;
        kzt::Response& r = responses[run];
        // The same object runs three times over one archive, each time into a new directory.
        DeArchiveBlock(reader.archive, block, d.path().c_str(), r);
        EXPECT_EQ(S_OK, r.done) << run;
        EXPECT_EQ("1", kzt::Tree(d.path())["d/f"]) << run;
    }
}

TEST_F(KZTarTest, ContinueDearchivingSetupThenDoDearchiving) {
    std::string path = root.path() + "/archive.kzt";
    kzt::WriteFile(path, kzt::Archive({{"f", "1", ""}}));
    kzt::Response r;  // outlives the reader, which holds it
    Reader reader;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    // The two-step entry takes an already open stream: set-up first, then DoDearchiving does the
    // unpacking.
    EXPECT_EQ(S_OK, reader.object->ContinueDearchivingSetup(in, dest.c_str(), &r));
    EXPECT_EQ(S_OK, reader.object->DoDearchiving());
    EXPECT_EQ(S_OK, r.done);
    EXPECT_EQ("1", DestTree()["f"]);
}

TEST_F(KZTarTest, DumpHeaderTextAndInterfaces) {
    kzt::Response r;
    Reader reader;
    testing::internal::CaptureStdout();
    reader.object->DumpHeaderText();
    // Before any run there is no header to show.
    EXPECT_EQ("KZT Header is invalid\n", testing::internal::GetCapturedStdout());

    Bytes block = kzt::Archive({{"readme", "0123456789", ""}});
    DeArchiveBlock(reader.archive, block, dest.c_str(), r);
    testing::internal::CaptureStdout();
    reader.object->DumpHeaderText();
    // After a run, the header text lists the member count and each name with its size.
    EXPECT_EQ("# files    : 1\n           : readme(10 bytes)\n", testing::internal::GetCapturedStdout());

    // A later run that fails before its list forgets the earlier one.
    DeArchiveBlock(reader.archive, "xkzt" + block.substr(4), dest.c_str(), r);
    testing::internal::CaptureStdout();
    reader.object->DumpHeaderText();
    EXPECT_EQ("KZT Header is invalid\n", testing::internal::GetCapturedStdout());
    EXPECT_STREQ(".kzt", reader.object->GetMagicString());
    // Archive refuses null input with E_POINTER.
    EXPECT_EQ(E_POINTER, reader.archive->Archive(nullptr, 0, nullptr, nullptr));

    void* unk1 = nullptr;
    void* unk2 = nullptr;
    void* resp = nullptr;
    void* none = nullptr;
    EXPECT_EQ(S_OK, reader.archive->QueryInterface(IID_IUnknown, &unk1));
    EXPECT_EQ(S_OK, static_cast<IQSAFileResponse*>(reader.object)->QueryInterface(IID_IUnknown, &unk2));
    // Asking for IUnknown through either interface returns the same pointer.
    EXPECT_EQ(unk1, unk2);
    EXPECT_EQ(S_OK, reader.archive->QueryInterface(IID_IQSAFileResponse, &resp));
    EXPECT_EQ(static_cast<IQSAFileResponse*>(reader.object), resp);
    // On failure the out pointer is set to null, not left as it was.
    EXPECT_EQ(E_NOINTERFACE, reader.archive->QueryInterface(IID_IKVStreamableObj, &none));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(E_POINTER, reader.archive->QueryInterface(IID_IUnknown, nullptr));
    // Each successful QueryInterface took a reference, so each is released once.
    static_cast<IUnknown*>(unk1)->Release();
    static_cast<IUnknown*>(unk2)->Release();
    static_cast<IQSAFileResponse*>(resp)->Release();

    IUnknown* made = nullptr;
    ASSERT_EQ(S_OK, CKVZTarFile::CreateInstance(&made));
    // The object from CreateInstance comes with one reference for the caller, and releasing it
    // brings the count to 0.
    EXPECT_EQ(0u, made->Release());
}

}  // namespace
