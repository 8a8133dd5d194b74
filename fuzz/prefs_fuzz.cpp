// The preference file parser, and the store's round trip through its file.
//
// HOME is a scratch directory for the whole run.  Each input becomes the
// contents of a store's file, which is then opened three times:
//  1. read only: every entry of a plain model of the format (lines, first "="
//     splitting key from value, unescaping, keys alike but for the case of
//     A-Z merging, the first spelling and place kept, the last value winning)
//     reads back as the model says, the key listing names each entry once,
//     and the file is left exactly as it was;
//  2. one entry written (a key and value that need escaping): the file is
//     rewritten to exactly the model's lines;
//  3. opened on that file: every entry reads back unchanged (a round trip
//     that loses or changes an entry is a finding); the same write again
//     leaves the same bytes.
// Nothing but the store's file may be left in HOME.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/txbuffer.h"
#include "fuzzcheck.h"
#include "prefs/pref.h"

namespace {

const char kCompany[] = "Fuzz";
const char kProduct[] = "Prefs";
const char kFileName[] = ".Fuzz_Prefs_01";
const char kMarkerKey[] = "Fuzz\\Mark=%ed\nKey";
const char kMarkerValue[] = "a=b%25\nc\r";

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "%" and two bytes read as base 16 by strtol, a 0 so made ending the text;
// a "%" with fewer than two bytes after it dropped.
std::string Unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
        } else if (i + 2 < s.size()) {
            const char hex[3] = {s[i + 1], s[i + 2], '\0'};
            const char byte = static_cast<char>(std::strtol(hex, nullptr, 16) & 0xFF);
            if (byte == '\0') break;
            out += byte;
            i += 2;
        } else {
            if (i + 1 < s.size()) out += s[i + 1];
            break;
        }
    }
    return out;
}

std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? "%0a" : c == '=' ? "%3d" : c == '%' ? "%25" : std::string(1, c);
    return out;
}

// The entries a file holds, in file order.
struct Model {
    std::vector<std::pair<std::string, std::string>> entries;
    std::map<std::string, std::size_t> index;  // lowered key -> entry

    void Set(const std::string& key, const std::string& value) {
        const auto found = index.emplace(Lower(key), entries.size());
        if (found.second) entries.emplace_back(key, value);
        entries[found.first->second].second = value;
    }

    static Model Parse(const std::string& file) {
        Model m;
        std::istringstream lines(file.substr(0, file.find('\0')));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos) m.Set(Unescape(line.substr(0, equals)), Unescape(line.substr(equals + 1)));
        }
        return m;
    }

    std::string Text() const {
        std::string out;
        for (const auto& e : entries) out += Escape(e.first) + "=" + Escape(e.second) + "\n";
        return out;
    }
};

// A fresh directory under $TMPDIR (or /tmp) for the run, removed at its end.
struct Home {
    Home() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kvfuzz-prefs.XXXXXX";
        FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
        dir = templ;
        file = dir + "/" + kFileName;
    }
    ~Home() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::string file;
};
Home* g_home = nullptr;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Nothing in HOME but the store's file.
void OnlyTheFile() {
    DIR* d = opendir(g_home->dir.c_str());
    FUZZ_CHECK(d != nullptr);
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        FUZZ_CHECK(name == "." || name == ".." || name == kFileName);
    }
    closedir(d);
}

std::string TextOf(IQSABuffer* buffer) {
    unsigned char* data = nullptr;
    std::uint32_t size = 0;
    buffer->Get(data, size);
    FUZZ_CHECK(data != nullptr && size >= 1 && data[size - 1] == '\0');
    return std::string(reinterpret_cast<char*>(data), size - 1);
}

std::unique_ptr<CPref> Open() {
    std::unique_ptr<CPref> store(CPref::open_pref(kCompany, kProduct, 0, 1));
    FUZZ_CHECK(store != nullptr);
    return store;
}

// Every entry of the model, under its own spelling and upper-cased, and the
// key listing.
void ReadsAsModel(CPref& store, const Model& m) {
    for (const auto& e : m.entries) {
        std::string upper = e.first;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        for (const std::string* key : {&e.first, static_cast<const std::string*>(&upper)}) {
            IQSABuffer* value = nullptr;
            FUZZ_CHECK(store.read_pref(key->c_str(), value) == S_OK && value != nullptr);
            FUZZ_CHECK(TextOf(value) == e.second);
            value->Release();
        }
    }
    if (m.entries.size() > 200) return;  // the listing walks the map once per index
    std::vector<std::string> want, listed;
    for (const auto& e : m.entries)
        if (!e.first.empty()) want.push_back(e.first.substr(1));
    IQSABuffer* name = nullptr;
    for (std::uint32_t i = 0; store.GetPrefKey(i, name) == S_OK; ++i) {
        listed.push_back(TextOf(name));
        name->Release();
        FUZZ_CHECK(i <= m.entries.size());
    }
    FUZZ_CHECK(name == nullptr);
    std::sort(want.begin(), want.end());
    std::sort(listed.begin(), listed.end());
    FUZZ_CHECK(want == listed);
}

void WriteMarker(CPref& store) {
    auto* value = new CTXBuffer();
    value->AddRef();
    value->Set(reinterpret_cast<const unsigned char*>(kMarkerValue), sizeof kMarkerValue);
    FUZZ_CHECK(store.write_pref(kMarkerKey, value) == S_OK);
    value->Release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_home = new Home;
    setenv("HOME", g_home->dir.c_str(), 1);
    std::atexit([] { delete g_home; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::ofstream(g_home->file, std::ios::binary | std::ios::trunc) << input;
    Model model = Model::Parse(input);

    ReadsAsModel(*Open(), model);  // 1: the store goes without writing
    if (size == 0) {
        FUZZ_CHECK(!Exists(g_home->file));  // an empty file with no entries goes
    } else {
        FUZZ_CHECK(ReadFile(g_home->file) == input);
    }
    OnlyTheFile();

    WriteMarker(*Open());  // 2
    model.Set(kMarkerKey, kMarkerValue);
    const std::string rewritten = ReadFile(g_home->file);
    FUZZ_CHECK(rewritten == model.Text());
    OnlyTheFile();

    {  // 3
        const auto store = Open();
        ReadsAsModel(*store, model);
        WriteMarker(*store);
    }
    FUZZ_CHECK(ReadFile(g_home->file) == rewritten);
    OnlyTheFile();
    unlink(g_home->file.c_str());
    return 0;
}
