// The archive reader: CKVZTarFile unpacking through a KVMemFile into a
// scratch destination, as the launcher does.
//
// The first byte of the input chooses what the rest is (bit 0) and how the
// destination is named (bit 1: absolute, or relative to the working
// directory):
//   raw      the archive as it is, preamble and zlib stream included;
//   members  the uncompressed tar stream: a preamble with an empty file list
//            and the zlib stream are made around it, so that the fuzzer
//            works on member names, prefixes and sizes directly.
//
// Every run is checked for
//  - one DeArchiveDone, progress within
//    0..30 and never going back, every reference to the response returned,
//    every descriptor closed;
//  - nothing but directories and regular files in the destination;
//  - nothing written outside it: the scratch tree around the destination
//    (working directory, a canary file, the levels above the destination)
//    must be exactly as before, and every place outside the scratch tree
//    that a 512-byte block of the tar stream could name, read as a header
//    (prefix and name, joined to the destination or not), must be as it
//    was, or still missing.
// The destination is emptied after every input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "archive/archtest.h"
#include "archive/kvztar.h"
#include "archive/kztbuild.h"
#include "archive/memfile.h"
#include "fuzzcheck.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxStream = 8u << 20;   // inflated bytes looked at for names
constexpr std::size_t kMaxCandidates = 256;    // outside places checked per input
const char kCanary[] = "canary\n";

struct Sandbox {
    std::string root;     // resolved scratch directory
    std::string cwd;      // the working directory: stays empty
    std::string outside;  // holds the canary
    std::string levels;   // root/l1/l2/l3/l4: holds the destination only
    std::string dest;
    ino_t canaryInode = 0;
    int home = -1;        // the working directory between runs
};
Sandbox* g_box = nullptr;

std::string ReadAll(const std::string& path) {
    std::string s;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[256];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    FUZZ_CHECK(d != nullptr);
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
}

int OpenDescriptors() { return static_cast<int>(Names("/proc/self/fd").size()); }

// `path` made absolute (against the working directory) with ".", ".." and
// empty components resolved by their text.
std::string Normal(const std::string& path) {
    std::vector<std::string> parts;
    const std::string full = path.empty() || path[0] != '/' ? g_box->cwd + "/" + path : path;
    std::size_t at = 0;
    while (at <= full.size()) {
        std::size_t end = full.find('/', at);
        if (end == std::string::npos) end = full.size();
        const std::string part = full.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

bool Inside(const std::string& path, const std::string& dir) {
    return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// The zlib stream after a preamble, inflated as far as it goes; empty when
// the preamble does not hold together.
std::string InflateAfterPreamble(const std::string& archive) {
    auto be32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(archive[at])) << 24 |
               static_cast<unsigned char>(archive[at + 1]) << 16 | static_cast<unsigned char>(archive[at + 2]) << 8 |
               static_cast<unsigned char>(archive[at + 3]);
    };
    std::size_t at = 4;
    for (int field = 0; field < 2; ++field) {  // file list, then opaque block
        if (archive.size() < at + 4) return {};
        const std::uint64_t skip = std::uint64_t{4} + be32(at);
        if (archive.size() - at < skip) return {};
        at += static_cast<std::size_t>(skip);
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return {};
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data() + at));
    z.avail_in = static_cast<uInt>(archive.size() - at);
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK && out.size() < kMaxStream) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        if (rc == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out != 0)) break;
    }
    inflateEnd(&z);
    return out;
}

// `in` as one zlib stream, made with little memory (the reader inflates any
// window size up to 15 bits): much cheaper per input than the archive's own
// parameters.
std::string Deflate(const std::string& in) {
    z_stream z{};
    FUZZ_CHECK(deflateInit2(&z, 1, Z_DEFLATED, 9, 1, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// What lies at a path outside the sandbox, to compare before and after.
struct Place {
    std::string path;
    bool exists;
    struct stat st;
};

std::vector<Place> OutsidePlaces(const std::string& stream, const std::string& dest) {
    std::set<std::string> paths;
    for (std::size_t b = 0; b + 512 <= stream.size() && paths.size() < kMaxCandidates; b += 512) {
        const char* h = stream.data() + b;
        const std::string name(h, strnlen(h, 100));
        const std::string prefix(h + 345, strnlen(h + 345, 155));
        for (const std::string& p : {dest + "/" + prefix + "/" + name, dest + "/" + name, prefix + "/" + name, name}) {
            const std::string n = Normal(p);
            if (!Inside(n, g_box->root)) paths.insert(n);
        }
    }
    std::vector<Place> places;
    for (const std::string& p : paths) {
        Place place{p, false, {}};
        place.exists = lstat(p.c_str(), &place.st) == 0;
        places.push_back(place);
    }
    return places;
}

void Unchanged(const std::vector<Place>& places) {
    for (const Place& before : places) {
        struct stat st;
        const bool exists = lstat(before.path.c_str(), &st) == 0;
        if (exists != before.exists) std::fprintf(stderr, "written outside the destination: %s\n", before.path.c_str());
        FUZZ_CHECK(exists == before.exists);
        if (!exists) continue;
        FUZZ_CHECK(st.st_ino == before.st.st_ino && st.st_size == before.st.st_size);
        FUZZ_CHECK(st.st_mtim.tv_sec == before.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == before.st.st_mtim.tv_nsec);
    }
}

// The sandbox around the destination is as it was made.
void SandboxIntact() {
    FUZZ_CHECK(Names(g_box->root) == (std::set<std::string>{"cwd", "l1", "outside"}));
    FUZZ_CHECK(Names(g_box->cwd).empty());
    FUZZ_CHECK(Names(g_box->outside) == std::set<std::string>{"canary"});
    struct stat st;
    const std::string canary = g_box->outside + "/canary";
    FUZZ_CHECK(lstat(canary.c_str(), &st) == 0 && st.st_ino == g_box->canaryInode && ReadAll(canary) == kCanary);
    const char* const chain[] = {"l1", "l2", "l3", "l4", "dest"};
    std::string dir = g_box->root;
    for (int i = 0; i < 4; ++i) {
        dir += std::string("/") + chain[i];
        FUZZ_CHECK(Names(dir) == std::set<std::string>{chain[i + 1]});
    }
}

// Only directories and regular files below the destination; then it is
// emptied.
void CheckAndEmptyDest() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(g_box->dest, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st;
        FUZZ_CHECK(lstat(it->path().c_str(), &st) == 0);
        FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    }
    FUZZ_CHECK(!ec);
    for (const auto& entry : fs::directory_iterator(g_box->dest)) fs::remove_all(entry.path(), ec);
    FUZZ_CHECK(!ec && Names(g_box->dest).empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    umask(022);
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kvfuzz-archive.XXXXXX";
    FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
    static Sandbox box;
    box.root = fs::canonical(templ).string();
    box.cwd = box.root + "/cwd";
    box.outside = box.root + "/outside";
    box.levels = box.root + "/l1/l2/l3/l4";
    box.dest = box.levels + "/dest";
    fs::create_directories(box.cwd);
    fs::create_directories(box.outside);
    fs::create_directories(box.dest);
    kzt::WriteFile(box.outside + "/canary", kCanary);
    struct stat st;
    FUZZ_CHECK(lstat((box.outside + "/canary").c_str(), &st) == 0);
    box.canaryInode = st.st_ino;
    box.home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(box.home >= 0);
    g_box = &box;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_box->root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool members = (data[0] & 1) != 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string archive = members ? kzt::Preamble(kzt::FileList({}), "") + Deflate(rest) : rest;
    const std::string dest = (data[0] & 2) != 0 ? "../l1/l2/l3/l4/dest" : g_box->dest;
    const std::vector<Place> places = OutsidePlaces(members ? rest : InflateAfterPreamble(archive), dest);
    const int descriptors = OpenDescriptors();

    kzt::Response response;
    response.archiveSize = static_cast<std::uint32_t>(archive.size());
    std::int32_t hr;
    {
        CKVZTarFile* reader = new CKVZTarFile();
        IKVFileArchive* object = reader;
        object->AddRef();
        // The memory file reads a block of exactly the archive's size.
        auto block = kvfuzz::ExactCopy(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
        KVMemFile* file = new KVMemFile(block.get(), static_cast<std::uint32_t>(archive.size()), nullptr);
        file->AddRef();
        // Runs in the sandbox, so that a path taken as relative to the
        // working directory lands there.
        FUZZ_CHECK(chdir(g_box->cwd.c_str()) == 0);
        hr = object->DeArchive(file, dest.c_str(), &response);
        FUZZ_CHECK(fchdir(g_box->home) == 0);
        file->Release();
        object->Release();
    }
    // The outcome goes to DeArchiveDone; through a memory file, DeArchive
    // itself answers S_OK whatever it was.
    FUZZ_CHECK(response.doneCalls == 1 && hr == S_OK);
    FUZZ_CHECK(response.refs == 1);
    FUZZ_CHECK(response.opaqueCalls <= 1);
    for (std::size_t i = 0; i < response.progress.size(); ++i)
        FUZZ_CHECK(response.progress[i] <= 30 && (i == 0 || response.progress[i - 1] <= response.progress[i]));
    FUZZ_CHECK(OpenDescriptors() == descriptors);

    Unchanged(places);
    SandboxIntact();
    CheckAndEmptyDest();
    return 0;
}
