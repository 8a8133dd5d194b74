// KVMemberPlaces: the reader's placing of members, step by step, at the
// limits of the header fields.
#include "archive/memberplace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Fault = KVMemberPlaces::Fault;

struct Step {
    std::string prefix;  // passed with their whole length, NULs included
    std::string name;
    Fault fault;
    std::string path;
    std::string level;  // "" : the path
};

// Runs the steps on one table; each placed member is claimed.
void RunSteps(const char* title, const std::vector<Step>& steps) {
    KVMemberPlaces places;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        Fault fault = places.Find(s.prefix.data(), s.prefix.size(), s.name.data(), s.name.size());
        EXPECT_EQ(s.fault, fault) << title << " step " << i;
        EXPECT_EQ(s.path, places.GetPath()) << title << " step " << i;
        EXPECT_EQ(s.level.empty() ? s.path : s.level, places.GetLevel()) << title << " step " << i;
        if (fault == KVMemberPlaces::kPlaced) places.Claim();
    }
}

std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(MemberPlaces, FollowsTheReadersRulesInOrder) {
    RunSteps("spellings", {
                         {"", "f", KVMemberPlaces::kPlaced, "f", ""},
                         {"/./d//", "f", KVMemberPlaces::kPlaced, "d/f", ""},
                         {"d", ".//f", KVMemberPlaces::kOverwritesFile, "d/f", ""},
                         {"d", "/f/", KVMemberPlaces::kNoFileName, "d/f/", ""},
                         {"", "d", KVMemberPlaces::kOverwritesDirectory, "d", ""},
                         {"", "d/./g", KVMemberPlaces::kPlaced, "d/g", ""},
                         {std::string("e\0junk", 6), std::string("h\0/..", 5), KVMemberPlaces::kPlaced, "e/h", ""},
                     });
    RunSteps("faults", {
                      {"a", "f", KVMemberPlaces::kPlaced, "a/f", ""},
                      // ".." first, whatever else is wrong.
                      {"a/f/..", "x", KVMemberPlaces::kOutside, "", ""},
                      {"a/f", "../x", KVMemberPlaces::kOutside, "", ""},
                      {"a/f", "..", KVMemberPlaces::kOutside, "", ""},
                      // Then the file name, then the levels in order.
                      {"a/f", ".", KVMemberPlaces::kNoFileName, "a/f/.", ""},
                      {"a/f/g", "b/x", KVMemberPlaces::kBelowFile, "a/f/g/b/x", "a/f"},
                      {"a", "f/x", KVMemberPlaces::kBelowFile, "a/f/x", "a/f"},
                      {"a", "b/f/x", KVMemberPlaces::kNoDirectory, "a/b/f/x", "a/b"},
                      // A refused member claims nothing: its levels stay unmade.
                      {"", "a/b/y", KVMemberPlaces::kNoDirectory, "a/b/y", "a/b"},
                  });
}

TEST(MemberPlaces, WholeFieldsAndTheMostLevels) {
    // Fields without a NUL, and lengths past the fields: cut at the fields'
    // sizes, the longest path there is.
    const std::string prefix = Repeat("p", 155) + "IGNORED";
    const std::string name = Repeat("n", 100) + "IGNORED";
    // 78 prefix levels, then 50 name levels and an empty file name.
    const std::string deep = Repeat("a/", 77) + "a";
    RunSteps("limits", {
                      {prefix, name, KVMemberPlaces::kPlaced, Repeat("p", 155) + "/" + Repeat("n", 100), ""},
                      {prefix, name, KVMemberPlaces::kOverwritesFile, Repeat("p", 155) + "/" + Repeat("n", 100), ""},
                      {deep, "f", KVMemberPlaces::kPlaced, deep + "/f", ""},
                      {deep, Repeat("x/", 50), KVMemberPlaces::kNoFileName, deep + "/" + Repeat("x/", 50), ""},
                      {deep, Repeat("x/", 49) + "y", KVMemberPlaces::kNoDirectory, deep + "/" + Repeat("x/", 49) + "y",
                       deep + "/x"},
                      {deep, Repeat("./", 49) + "g", KVMemberPlaces::kPlaced, deep + "/g", ""},
                  });
}

TEST(MemberPlaces, NullFieldsAreEmpty) {
    KVMemberPlaces places;
    EXPECT_EQ(KVMemberPlaces::kNoFileName, places.Find(nullptr, 10, nullptr, 10));
    EXPECT_STREQ("", places.GetPath());
    EXPECT_EQ(KVMemberPlaces::kPlaced, places.Find(nullptr, 0, "f", 1));
    EXPECT_STREQ("f", places.GetPath());
}

}  // namespace
