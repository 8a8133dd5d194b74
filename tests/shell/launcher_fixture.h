// The surroundings of a packed launcher's run in the process-level tests: a
// temporary root holding a HOME and a working directory, and the file the
// recording installer library writes its log to.
#ifndef KV_TESTS_SHELL_LAUNCHER_FIXTURE_H
#define KV_TESTS_SHELL_LAUNCHER_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "kzt_builder.h"
#include "support/testenv.h"

namespace kvtest {

inline std::string FileBytes(const std::string& path) {
    Bytes b = ReadBytes(path);
    return std::string(b.begin(), b.end());
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class LauncherFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        home_ = root_.path() + "/home";
        work_ = root_.path() + "/work";
        log_ = root_.path() + "/record.log";
        ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    }

    TempDir root_;
    std::string home_, work_, log_;
};

}  // namespace kvtest

#endif  // KV_TESTS_SHELL_LAUNCHER_FIXTURE_H
