// Wildcard matching (pmatch) and directory enumeration (CFindFile).
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/findfile.h"
#include "platform/unixff.h"
#include "support/testenv.h"

namespace {

// ---------------------------------------------------------------- matching

struct MatchCase {
    const char* pattern;
    const char* name;
    // 1 for a match and 0 otherwise, as pmatch returns.
    int expected;
};

// '*' takes any run including none, '?' exactly one character, and '[...]' one character from a
// set that may be negated with '!', hold ranges, and take ']' as its first member.
const MatchCase kMatchCases[] = {
    {"*", "anything", 1},
    {"*", ".", 1},
    {"*", "..", 1},
    {"*", "", 1},
    {"", "", 1},
    {"", "a", 0},
    {"*.so", "lib.so", 1},
    {"*.so", "lib.so.1", 0},
    {"lib*.so*", "lib.so", 1},
    {"lib*.so*", "lib.so.1", 1},
    {"lib*.so*", "libx.s", 0},
    {"?", "x", 1},
    {"?", "", 0},
    {"?", "xy", 0},
    {"a?", "a", 0},
    {"a?", "ab", 1},
    {"[abc]x", "bx", 1},
    {"[abc]x", "dx", 0},
    {"[!abc]x", "dx", 1},
    {"[!abc]x", "ax", 0},
    {"[!abc]", "", 0},   // a set needs a character, negated or not
    {"[abc]", "", 0},
    {"[a-c]x", "bx", 1},
    {"[a-c]x", "dx", 0},
    {"[c-a]", "b", 0},   // reversed range holds nothing
    {"[a-]", "-", 1},
    {"[a-]", "a", 1},
    {"[a-]", "b", 0},
    {"[]]", "]", 1},
    {"[!]]", "]", 0},
    {"[!]]", "a", 1},
    {"[]-a]", "^", 1},   // ']'..'a' is a range
    {"[ab", "[ab", 1},   // no closing ']': '[' is ordinary
    {"[ab", "a", 0},
    {"[", "[", 1},
    {"[!", "[!", 1},
    {"[]", "[]", 1},     // the first member never closes the set
    {"A*", "abc", 0},    // case matters
    {"a*", "abc", 1},
    {"\\*", "\\abc", 1}, // backslash is ordinary
    {"\\*", "*", 0},
    {"a\\?", "a\\b", 1},
    {"*/*", "dir/file", 1},  // '/' not special
    {"*rc", ".profilerc", 1},  // leading '.' not special
    {"*a*b", "xaybzb", 1},
    {"*a*b", "xaybzc", 0},
    {"**x", "abx", 1},
    {"*?", "", 0},
    {"*[ab]", "xxb", 1},
    {"a*a", "a", 0},
    {"a*a", "aa", 1},
};

class PmatchTable : public ::testing::TestWithParam<MatchCase> {};

// Each table row runs as its own test case, so one failing row does not hide the others.
TEST_P(PmatchTable, Matches) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(pmatch(c.pattern, c.name), c.expected) << c.pattern << " vs " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PmatchTable, ::testing::ValuesIn(kMatchCases));

// The matcher exactly as the rules read, recursion at every '*'.
int ReferenceMatch(const char* p, const char* s) {
    // Each step consumes one pattern element and, unless it is '*', the matching characters of s,
    // returning at the first mismatch.
    for (;;) {
        switch (*p) {
        case '\0':
            return *s == '\0';
        case '?':
            if (*s == '\0') return 0;
            ++p, ++s;
            continue;
        case '*': {
            char next = p[1];
            // When a literal follows '*', only positions where that character occurs can start a
            // match, so s jumps there; for a trailing '*' the next character is '\0', strchr finds
            // the terminator and the star takes the rest.
            if (next != '?' && next != '*' && next != '[') {
                s = std::strchr(s, next);
                if (s == nullptr) return 0;
            }
            // Tries the rest of the pattern at every start from s up to and including the end of
            // the string.
            for (;; ++s) {
                if (ReferenceMatch(p + 1, s)) return 1;
                if (*s == '\0') return 0;
            }
        }
        case '[': {
            const char* first = p + 1;
            bool negated = *first == '!';
            if (negated) ++first;
            // A set needs a member after the optional '!', and ']' is searched from the second
            // member on, so a ']' right after "[" or "[!" is a member, not the close.
            const char* close = *first != '\0' ? std::strchr(first + 1, ']') : nullptr;
            // With no closing ']', breaking out leaves the '[' to the literal comparison below.
            if (close == nullptr) break;  // ordinary
            if (*s == '\0') return 0;
            unsigned char c = static_cast<unsigned char>(*s);
            bool member = false;
            for (const char* m = first; m < close;) {
                // A '-' between two members forms a range unless ']' follows it: "[a-]" holds 'a'
                // and '-', while "[]-a]" holds ']' through 'a', which includes '^'; a reversed
                // range like "[c-a]" holds nothing.
                if (m[1] == '-' && m[2] != ']') {
                    member |= static_cast<unsigned char>(m[0]) <= c &&
                              c <= static_cast<unsigned char>(m[2]);
                    m += 3;
                } else {
                    member |= static_cast<unsigned char>(*m) == c;
                    ++m;
                }
            }
            // Fails when the character is outside a plain set or inside a negated one.
            if (member == negated) return 0;
            p = close + 1, ++s;
            continue;
        }
        default:
            break;
        }
        // At the end of s, *s is '\0' and differs from any remaining literal, so a longer pattern
        // fails here.
        if (*p != *s) return 0;
        ++p, ++s;
    }
}

// Every string over `alphabet` up to `maxLen` characters, the empty one first.
std::vector<std::string> AllStrings(const std::string& alphabet, size_t maxLen) {
    // Grows breadth-first while reading by index, as push_back may move the elements; for the
    // alphabets below, lengths up to 5 give 37449 patterns and up to 3 give 259 names, 9699291
    // pairs.
    std::vector<std::string> out{""};
    for (size_t from = 0; from < out.size(); ++from) {
        if (out[from].size() == maxLen) continue;
        for (char c : alphabet) out.push_back(out[from] + c);
    }
    return out;
}

// Names use the set syntax characters as plain text, so they test both literal matching and set
// membership; only patterns add '*' and '?'.
const std::string kPatternAlphabet = "ab-!][*?";
const std::string kNameAlphabet = "ab-!][";

TEST(Pmatch, AgreesWithRecursiveRules) {
    auto patterns = AllStrings(kPatternAlphabet, 5);
    auto names = AllStrings(kNameAlphabet, 3);
    for (const auto& p : patterns)
        for (const auto& n : names)
            ASSERT_EQ(pmatch(p.c_str(), n.c_str()), ReferenceMatch(p.c_str(), n.c_str()))
                << p << " vs " << n;

    // Longer ones at random (fixed seed).
    std::mt19937 rng(20240601);
    // The length is uniform from 0 to maxLen, then each character is drawn from the alphabet; the
    // fixed seed makes a failure repeat on every run.
    auto randomString = [&rng](const std::string& alphabet, size_t maxLen) {
        std::string s(rng() % (maxLen + 1), ' ');
        for (char& c : s) c = alphabet[rng() % alphabet.size()];
        return s;
    };
    // Longer patterns and names than the exhaustive pass can afford, 200000 random pairs.
    for (int i = 0; i < 200000; ++i) {
        std::string p = randomString(kPatternAlphabet, 10);
        std::string n = randomString(kNameAlphabet, 8);
        ASSERT_EQ(pmatch(p.c_str(), n.c_str()), ReferenceMatch(p.c_str(), n.c_str()))
            << p << " vs " << n;
    }
}

// Whether a '[' of the pattern has no closing ']', read as the matcher
// reads sets.
bool HasUnclosedBracket(const std::string& p) {
    // Reads sets as ReferenceMatch does: an optional '!', at least one member, then the first ']'
    // after that member; a closed set is skipped whole, so a '[' inside it is not examined again.
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '[') continue;
        size_t m = i + 1;
        if (m < p.size() && p[m] == '!') ++m;
        if (m >= p.size()) return true;
        size_t close = p.find(']', m + 1);
        if (close == std::string::npos) return true;
        i = close;
    }
    return false;
}

// fnmatch(FNM_NOESCAPE) in the C locale follows the same rules with one
// exception: when an unclosed '[' is followed by "x-" at the very end of the
// pattern, glibc reads a range cut off by the end and fails the match, where
// the '[' here is simply an ordinary character ("[a-" matches "[a-").  Those
// patterns are left out; '^' (another negation for fnmatch) and ':', '.', '='
// (class syntax inside sets) are not in the alphabet.
bool FnmatchDiffers(const std::string& p) {
    // Drops every pattern ending in '-' that has an unclosed '[' anywhere, which takes in the
    // differing shape along with some patterns that agree.
    return !p.empty() && p.back() == '-' && HasUnclosedBracket(p);
}

TEST(Pmatch, AgreesWithFnmatch) {
    auto patterns = AllStrings(kPatternAlphabet, 5);
    auto names = AllStrings(kNameAlphabet, 3);
    size_t compared = 0;
    for (const auto& p : patterns) {
        if (FnmatchDiffers(p)) continue;
        for (const auto& n : names) {
            // fnmatch returns 0 on a match; FNM_NOESCAPE makes backslash ordinary there too.
            int expected = fnmatch(p.c_str(), n.c_str(), FNM_NOESCAPE) == 0 ? 1 : 0;
            ASSERT_EQ(pmatch(p.c_str(), n.c_str()), expected) << p << " vs " << n;
            ++compared;
        }
    }
    // Checks that the exclusion removes fewer than a tenth of all pairs, so the comparison still
    // covers most of them.
    EXPECT_GT(compared, patterns.size() * names.size() * 9 / 10);
    // The excluded shape, as documented above.
    EXPECT_EQ(pmatch("[a-", "[a-"), 1);
}

TEST(Pmatch, HostilePatternsFinish) {
    std::string stars(100000, '*');
    // A hundred thousand stars would recurse that deeply in a matcher that recurses at each '*',
    // and thirty-one stars each followed by a literal against 200 'a's with no 'b' leave an
    // enormous number of splits to try; the test passes only when pmatch returns on both.
    EXPECT_EQ(pmatch((stars + "x").c_str(), "abcx"), 1);
    std::string many;
    for (int i = 0; i < 30; ++i) many += "*a";
    EXPECT_EQ(pmatch((many + "*b").c_str(), std::string(200, 'a').c_str()), 0);
    EXPECT_EQ(pmatch((many + "*b").c_str(), (std::string(200, 'a') + "b").c_str()), 1);
}

// ---------------------------------------------------------------- enumeration

class FindFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // d1 holds lib.so, lib.so.1, a, bx and directory sub; d2 holds lib.so.2 and z; each search
        // also lists "." and "..".
        root_ = tmp_.path();
        ASSERT_FALSE(root_.empty());
        d1_ = root_ + "/d1";
        d2_ = root_ + "/d2";
        ASSERT_EQ(mkdir(d1_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(d2_.c_str(), 0755), 0);
        for (const char* name : {"lib.so", "lib.so.1", "a", "bx"}) Touch(d1_ + "/" + name);
        ASSERT_EQ(mkdir((d1_ + "/sub").c_str(), 0755), 0);
        Touch(d2_ + "/lib.so.2");
        Touch(d2_ + "/z");
    }

    // Writes one byte; the temporary stream closes at the end of the statement, before the file is
    // read.
    static void Touch(const std::string& path) { std::ofstream(path).put('x'); }

    // Names of the whole search from FindFirst on.
    static std::multiset<std::string> All(CFindFile* f) {
        // A multiset because "." and ".." come once per directory and the directory's order is not
        // fixed.
        std::multiset<std::string> names;
        for (const char* n = f->FindFirst(); n != nullptr; n = f->FindNext()) names.insert(n);
        return names;
    }

    static std::unique_ptr<CFindFile> Make(const std::string& paths, const char* delims,
                                           const char* pattern) {
        // The caller owns the result; the arguments are the path list, the delimiter characters
        // and the pattern.
        return std::unique_ptr<CFindFile>(
            CFindFile::CreateFindFile(paths.c_str(), delims, pattern));
    }

    kvtest::TempDir tmp_{"findfile_test"};
    std::string root_, d1_, d2_;
};

using Names = std::multiset<std::string>;

TEST_F(FindFileTest, PatternsSelectNames) {
    struct {
        const char* pattern;
        Names expected;
    } cases[] = {
        {"*", {".", "..", "lib.so", "lib.so.1", "a", "bx", "sub"}},
        {"*.so", {"lib.so"}},
        {"lib*.so*", {"lib.so", "lib.so.1"}},
        {"?", {".", "a"}},
        {"[ab]*", {"a", "bx"}},
        {"nothing", {}},
    };
    // Directories are listed as well as files, and '?' matches the one-character name ".".
    for (const auto& c : cases) EXPECT_EQ(All(Make(d1_, nullptr, c.pattern).get()), c.expected)
        << c.pattern;
}

TEST_F(FindFileTest, CurrentPathHasOneSlash) {
    for (const std::string& dir : {d1_, d1_ + "/"}) {
        auto f = Make(dir, nullptr, "bx");
        ASSERT_STREQ(f->FindFirst(), "bx");
        EXPECT_EQ(std::string(f->GetCurFilePath()), d1_ + "/bx");
        // The file path holds one '/' whether or not the directory was given with a trailing one,
        // while the current directory is returned as given.
        EXPECT_STREQ(f->GetCurDirectory(), dir.c_str());
        EXPECT_STREQ(f->GetCurFilename(), "bx");
        EXPECT_EQ(f->FindNext(), nullptr);
        // Once the search ends, the current path and name become null, and further FindNext calls
        // keep returning null.
        EXPECT_EQ(f->GetCurFilePath(), nullptr);
        EXPECT_EQ(f->GetCurFilename(), nullptr);
        EXPECT_EQ(f->FindNext(), nullptr);
    }
}

TEST_F(FindFileTest, NothingToSearch) {
    // A missing directory, a regular file, an empty list and a null list all give nothing, as does
    // FindNext before FindFirst.
    EXPECT_EQ(Make(root_ + "/missing", nullptr, "*")->FindFirst(), nullptr);
    EXPECT_EQ(Make(d1_ + "/a", nullptr, "*")->FindFirst(), nullptr);  // a file
    EXPECT_EQ(Make("", nullptr, "*")->FindFirst(), nullptr);
    std::unique_ptr<CFindFile> none(CFindFile::CreateFindFile(nullptr, nullptr, "*"));
    EXPECT_EQ(none->FindFirst(), nullptr);
    EXPECT_EQ(Make(d1_, nullptr, "*")->FindNext(), nullptr);  // before FindFirst
}

TEST_F(FindFileTest, SeveralDirectories) {
    const Names both{".", "..", ".", "..", "lib.so", "lib.so.1", "a", "bx", "sub", "lib.so.2", "z"};
    const Names first{".", "..", "lib.so", "lib.so.1", "a", "bx", "sub"};
    std::string missing = root_ + "/missing";
    struct {
        std::string paths;
        const char* delims;
        Names expected;
    } cases[] = {
        {d1_ + ":" + d2_, ":", both},
        {d1_ + "::;" + d2_ + ";", ":;", both},
        {missing + ":" + d1_ + ":" + d2_, ":", both},  // FindFirst skips what will not open
        {d1_ + ":" + missing + ":" + d2_, ":", first},  // later on, the search ends there
        {d1_ + ":" + d2_, nullptr, {}},                 // without delimiters: one (missing) path
        {":::", ":", {}},
    };
    // Runs of delimiters leave empty segments that are skipped; without delimiters the whole
    // string is one path, which does not exist.
    for (const auto& c : cases) {
        auto f = Make(c.paths, c.delims, "*");
        EXPECT_EQ(All(f.get()), c.expected) << c.paths;
        EXPECT_EQ(f->FindNext(), nullptr);
    }

    // Paths follow the directory being read.
    auto f = Make(d1_ + ":" + d2_, ":", "z");
    // The reported path follows the directory being read, here the second one.
    ASSERT_STREQ(f->FindFirst(), "z");
    EXPECT_EQ(std::string(f->GetCurFilePath()), d2_ + "/z");
}

TEST_F(FindFileTest, ListSearchesAreIndependent) {
    auto a = Make(d1_ + ":" + d2_, ":", "lib*");
    auto b = Make(d2_ + ":" + d1_, ":", "lib*");
    Names seenA, seenB;
    const char* na = a->FindFirst();
    const char* nb = b->FindFirst();
    // The two searches advance alternately, so each keeps its own position and directory instead
    // of sharing state.
    while (na != nullptr || nb != nullptr) {
        if (na != nullptr) seenA.insert(na), na = a->FindNext();
        if (nb != nullptr) seenB.insert(nb), nb = b->FindNext();
    }
    const Names expected{"lib.so", "lib.so.1", "lib.so.2"};
    EXPECT_EQ(seenA, expected);
    EXPECT_EQ(seenB, expected);
}

TEST_F(FindFileTest, FindFirstStartsOver) {
    auto f = Make(d1_ + ":" + d2_, ":", "*");
    Names all = All(f.get());
    ASSERT_EQ(all.size(), 11u);
    // Mid-search, in the second directory, and after the end.
    for (int steps : {1, 8, 20}) {
        ASSERT_NE(f->FindFirst(), nullptr);
        for (int i = 0; i < steps; ++i) f->FindNext();
        EXPECT_EQ(All(f.get()), all) << steps;
    }
}

TEST_F(FindFileTest, NoPatternMatchesNothing) {
    // A null pattern yields no names, not every name.
    EXPECT_EQ(Make(d1_, nullptr, nullptr)->FindFirst(), nullptr);
}

}  // namespace
