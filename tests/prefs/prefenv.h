// Shared by the preference suites: a fixture whose HOME is a fresh scratch
// directory, file helpers, and buffers that release themselves.
#ifndef KV_TESTS_PREFS_PREFENV_H
#define KV_TESTS_PREFS_PREFENV_H

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/txbuffer.h"
#include "support/testenv.h"

namespace preftest {

struct Releaser {
    void operator()(IUnknown* p) const {
        if (p != nullptr) p->Release();
    }
};
using BufferPtr = std::unique_ptr<IQSABuffer, Releaser>;

// A buffer holding exactly `bytes` (add the NUL yourself), one reference.
inline BufferPtr MakeBuffer(const std::string& bytes) {
    auto* b = new CTXBuffer();
    b->AddRef();
    b->Set(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    return BufferPtr(b);
}

// A buffer holding `text` and its NUL.
inline BufferPtr TextBuffer(const std::string& text) { return MakeBuffer(text + std::string(1, '\0')); }

// Every byte of the buffer.
inline std::string Bytes(IQSABuffer* b) {
    unsigned char* data = nullptr;
    std::uint32_t size = 0;
    b->Get(data, size);
    return data == nullptr ? std::string() : std::string(reinterpret_cast<char*>(data), size);
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
}

inline mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The names in a directory, "." and ".." left out.
inline std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// HOME is a fresh directory for each test; the product's file is File().
class HomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        home_ = tmp_.path();
        setenv("HOME", home_.c_str(), 1);
    }

    std::string Path(const std::string& name) const { return home_ + "/" + name; }
    // The store file of company "Corvane, Inc.", product "Orrery", 0.1.
    std::string File() const { return Path(".Corvane_Orrery_01"); }

    kvtest::TempDir tmp_{"prefs_test"};
    kvtest::EnvGuard homeGuard_{"HOME"};
    std::string home_;
};

}  // namespace preftest

#endif  // KV_TESTS_PREFS_PREFENV_H
