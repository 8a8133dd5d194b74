/*
 * Checks that the DBCS helpers run in single-byte mode. No byte counts as a lead byte, stepping
 * moves one byte at a time, and searches behave like the C string functions. Null pointers give
 * null or zero instead of being dereferenced.
 */
#include "core/dbcs.h"

#include <gtest/gtest.h>

namespace {

TEST(Dbcs, ModeIsSingleByte) {
    EXPECT_EQ(TXIsDBCSEnabled(), 0);
    EXPECT_EQ(DBCSEnabled, 0);
    EXPECT_EQ(TXIsLeadByte('a'), 0);
    // A high byte is no lead byte either while DBCS is off.
    EXPECT_EQ(TXIsLeadByte('\x81'), 0);
    EXPECT_EQ(GetDBCSCodePage(), 0);
}

TEST(Dbcs, Stepping) {
    const char s[] = "abc";
    EXPECT_EQ(TXGetNextChar(s), s + 1);
    EXPECT_EQ(TXGetNextChar(nullptr), nullptr);
    EXPECT_EQ(TXGetPrevChar(s, s + 2), s + 1);
    EXPECT_EQ(TXGetPrevChar(s, nullptr), nullptr);
    EXPECT_EQ(TXIsEqual(s + 1, 'b'), 1);
    EXPECT_EQ(TXIsEqual(s + 1, 'c'), 0);
    EXPECT_EQ(TXIsEqual(nullptr, 'a'), 0);
}

TEST(Dbcs, Searches) {
    const char s[] = "abcabc";
    struct Case {
        const char* got;
        const char* want;
    };
    // Searching for the NUL finds the terminator at s + 6, and an empty needle matches at the
    // start.
    const Case cases[] = {
        {TXFindChar(s, 'b'), s + 1},        {TXFindChar(s, 'z'), nullptr},
        {TXFindChar(s, '\0'), s + 6},       {TXReverseFindChar(s, 'b'), s + 4},
        {TXReverseFindChar(s, 'z'), nullptr}, {TXReverseFindChar(s, '\0'), s + 6},
        {TXFindString(s, "ca"), s + 2},     {TXFindString(s, ""), s},
        {TXFindString(s, "cc"), nullptr},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(Dbcs, CompareStrings) {
    struct Case {
        const char* a;
        const char* b;
        unsigned n;
        int sign;
    };
    const Case cases[] = {
        {nullptr, nullptr, 5, 0}, {nullptr, "a", 5, -1}, {"a", nullptr, 5, 1},
        {"abc", "abd", 2, 0},     {"abc", "abd", 3, -1}, {"b", "a", 1, 1},
        {"", "", 0, 0},
    };
    for (const Case& c : cases) {
        const int r = TXCompareStrings(c.a, c.b, c.n);
        // Only the sign of the result is compared, so any negative or positive value passes. A
        // null string sorts before any non-null one, and with n of 2 "abc" and "abd" are equal.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

}  // namespace
