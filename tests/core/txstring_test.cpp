/*
 * Checks the reference-counted string CTXString through its public calls. Every empty value points
 * at one shared static block whose count never moves, and copies share a block until one of them
 * is written. Capacity, searching, field splitting, trimming, replacing, buffer access,
 * formatting, comparison and hashing are held to the listed results. Tables of cases are walked in
 * loops, with the case streamed into each failure message. Several tests end by checking that the
 * shared empty block still holds its fixed count, zero lengths and a NUL first character, which
 * any stray write to it would break.
 */
#include "core/txstring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "longtext.h"

namespace {

// Compares character pointers rather than contents, so it is true only when the string uses the
// shared empty block, not when it owns a block of length zero.
bool IsEmptyBlock(const CTXString& s) {
    return static_cast<const char*>(s) == afxPchNil;
}

// A string of n copies of 'x' built through the C-string constructor.
CTXString Xs(int n) {
    // The temporary std::string lives until the end of the full expression, which covers the
    // constructor call.
    return CTXString(std::string(static_cast<std::size_t>(n), 'x').c_str());
}

TEST(TXStringEmpty, EveryEmptyStringSharesTheStaticBlock) {
    // Covers the routes to an empty value: default, empty and null C strings, a zero count, a zero
    // or negative repeat, concatenation of empties, and a Mid that starts at the end (3 on "abc").
    const CTXString made[] = {CTXString(), CTXString(""), CTXString(nullptr),
                              CTXString("abc", 0), CTXString('x', 0), CTXString('x', -3),
                              CTXString() + "" + nullptr, CTXString("abc").Mid(3)};
    for (const CTXString& s : made) {
        EXPECT_TRUE(IsEmptyBlock(s));
        EXPECT_EQ(s.GetLength(), 0);
        EXPECT_TRUE(s.IsEmpty());
        // kTXEmptyBlockRefs is a fixed count; handing out the empty block must neither add to it
        // nor subtract from it.
        EXPECT_EQ(s.GetRefCount(), kTXEmptyBlockRefs);
    }
    EXPECT_TRUE(IsEmptyBlock(TXEmptyString));
    EXPECT_TRUE(IsEmptyBlock(AfxGetEmptyString()));
    // The characters sit right after the block header, so one header past afxDataNil is the empty
    // string's first character.
    EXPECT_EQ(reinterpret_cast<const char*>(afxDataNil + 1), afxPchNil);
}

// Runs the copying and editing paths 1000 times on empty strings; if any of them counted
// references on the shared block, the count or the lengths would drift and the checks after the
// loop would fail.
TEST(TXStringEmpty, CountNeverChanges) {
    CTXString e;
    for (int i = 0; i < 1000; ++i) {
        CTXString copy(e);
        CTXString assigned;
        assigned = copy;
        assigned = e;
        std::vector<CTXString> v(3, copy);
        v[1] = v[0] + v[2];
        v[2].Empty();
        v[0].TrimLeft();
        v[0].TrimRight();
        v[0].MakeUpper();
        v[0].FreeExtra();
        v[0].ReleaseBuffer();
        v[0].GetBufferSetLength(0);
        v[0] += v[1];
    }
    EXPECT_EQ(afxDataNil->nRefs, kTXEmptyBlockRefs);
    EXPECT_EQ(afxDataNil->nDataLength, 0);
    EXPECT_EQ(afxDataNil->nAllocLength, 0);
    EXPECT_EQ(*afxPchNil, '\0');
}

TEST(TXStringEmpty, ZeroFilledStorageActsEmpty) {
    using Op = std::function<void(CTXString&)>;
    const std::vector<std::pair<Op, const char*>> ops = {
        {[](CTXString&) {}, ""},
        {[](CTXString& s) { s += "ab"; }, "ab"},
        {[](CTXString& s) { s = "cd"; }, "cd"},
        {[](CTXString& s) { s = CTXString(); }, ""},
        {[](CTXString& s) { s = CTXString("ef"); }, "ef"},
        {[](CTXString& s) { s.TrimLeft(); }, ""},
        {[](CTXString& s) { s.MakeUpper(); }, ""},
        {[](CTXString& s) { s.Empty(); }, ""},
        {[](CTXString& s) { std::strcpy(s.GetBuffer(3), "xyz"); s.ReleaseBuffer(); }, "xyz"},
        {[](CTXString& s) { s.SetMinBufSize(8); }, ""},
        {[](CTXString& s) { s.FreeExtra(); }, ""},
    };
    for (const auto& [op, expected] : ops) {
        // The bytes are zeroed and no constructor runs, so every member of the object starts as
        // zero bits; each call below must read that as an empty string, and the writing ops must
        // still give the expected text.
        alignas(CTXString) unsigned char raw[sizeof(CTXString)] = {};
        auto* s = reinterpret_cast<CTXString*>(raw);
        EXPECT_EQ(s->GetLength(), 0);
        EXPECT_STREQ(*s, "");
        EXPECT_EQ(s->Find('a'), -1);
        // An empty string still counts as one field.
        EXPECT_EQ(s->CountFields(','), 1);
        op(*s);
        EXPECT_STREQ(*s, expected);
        CTXString copy(*s);
        EXPECT_STREQ(copy, expected);
        // The destructor is called by hand because nothing constructed the object, so whatever op
        // allocated is released before raw goes out of scope.
        s->~CTXString();
    }
    EXPECT_EQ(afxDataNil->nRefs, kTXEmptyBlockRefs);
}

TEST(TXStringEmpty, ConstructAndDestructElements) {
    alignas(CTXString) unsigned char raw[3 * sizeof(CTXString)];
    // Filling with 0xA5 shows that ConstructElements sets each element itself instead of relying
    // on zeroed memory.
    std::memset(raw, 0xA5, sizeof raw);
    auto* p = reinterpret_cast<CTXString*>(raw);
    ConstructElements(p, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsEmptyBlock(p[i]));
    p[1] = "held";
    p[2] = p[1];
    // p[2] shares p[1]'s block, so the count is 2.
    EXPECT_EQ(p[1].GetRefCount(), 2);
    p[1].NthField(',', 1);
    // Destroying both sharers releases the "held" block; afterwards every element must read as the
    // empty block again.
    DestructElements(p, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsEmptyBlock(p[i]));
    EXPECT_EQ(afxDataNil->nRefs, kTXEmptyBlockRefs);
}

TEST(TXStringAlloc, Capacities) {
    struct Case {
        int length;
        int capacity;
    };
    // Up to 16 characters get 32; from 17 to 2047 the capacity is twice the length (17 gives 34,
    // 2047 gives 4094); from 2048 on it is the length plus 16 (2048 gives 2064, 5000 gives 5016).
    const Case cases[] = {{1, 32}, {5, 32}, {16, 32}, {17, 34},
                          {100, 200}, {2047, 4094}, {2048, 2064}, {5000, 5016}};
    for (const Case& c : cases) {
        const CTXString s = Xs(c.length);
        EXPECT_EQ(s.GetLength(), c.length);
        EXPECT_EQ(s.GetAllocLength(), c.capacity) << c.length;
        EXPECT_EQ(s.GetRefCount(), 1);
    }
    // The pointer-with-count and repeat constructors size the block exactly, unlike the C-string
    // constructor.
    EXPECT_EQ(CTXString("abcdef", 3).GetAllocLength(), 3);
    EXPECT_STREQ(CTXString("abcdef", 3), "abc");
    EXPECT_EQ(CTXString('z', 4).GetAllocLength(), 4);
    EXPECT_STREQ(CTXString('z', 4), "zzzz");
}

TEST(TXStringAlloc, PointerCountKeepsEmbeddedNul) {
    const CTXString s("a\0b", 3);
    EXPECT_EQ(s.GetLength(), 3);
    EXPECT_EQ(s.GetAt(2), 'b');
    // GetAt at the length reads the terminating NUL.
    EXPECT_EQ(s.GetAt(3), '\0');
}

TEST(TXStringAlloc, AppendGrowsOnlyAtDoublingPoints) {
    CTXString s("a");
    const char* before = s;
    // 31 appends bring "a" to 32 characters, which still fits the capacity of 32, so the pointer
    // stays the same.
    for (int i = 1; i < 32; ++i) s += 'b';
    EXPECT_EQ(static_cast<const char*>(s), before);
    // The 33rd character exceeds the capacity of 32, so the block is replaced with one of twice
    // the new length, 66.
    s += 'c';
    EXPECT_EQ(s.GetLength(), 33);
    EXPECT_EQ(s.GetAllocLength(), 66);
}

TEST(TXStringShare, CopiesShareUntilWritten) {
    using Op = std::function<void(CTXString&)>;
    // Every kind of write must first detach b from a, including ones that leave the text as it
    // was, such as TrimLeft here, SetMinBufSize and FreeExtra.
    const std::vector<std::pair<Op, const char*>> ops = {
        {[](CTXString& s) { s += "!"; }, "Hello !"},
        {[](CTXString& s) { s += 'x'; }, "Hello x"},
        {[](CTXString& s) { s.MakeUpper(); }, "HELLO "},
        {[](CTXString& s) { s.MakeLower(); }, "hello "},
        {[](CTXString& s) { s.TrimRight(); }, "Hello"},
        {[](CTXString& s) { s.TrimLeft(); }, "Hello "},
        {[](CTXString& s) { s.ReleaseBuffer(2); }, "He"},
        {[](CTXString& s) { s.GetBuffer(0)[0] = 'J'; }, "Jello "},
        {[](CTXString& s) { s.GetBufferSetLength(3); }, "Hel"},
        {[](CTXString& s) { s.SetMinBufSize(100); }, "Hello "},
        {[](CTXString& s) { s.FreeExtra(); }, "Hello "},
        {[](CTXString& s) { s = "other"; }, "other"},
        {[](CTXString& s) { s.FindAndReplace("l", "L", 1); }, "HeLLo "},
        {[](CTXString& s) { s.Empty(); }, ""},
    };
    for (const auto& [op, expected] : ops) {
        CTXString a("Hello ");
        CTXString b(a);
        EXPECT_EQ(a.GetRefCount(), 2);
        EXPECT_EQ(static_cast<const char*>(a), static_cast<const char*>(b));
        op(b);
        EXPECT_STREQ(b, expected);
        EXPECT_STREQ(a, "Hello ");
        // After the write a is alone on the original block, so its count drops back to 1 for every
        // op.
        EXPECT_EQ(a.GetRefCount(), 1) << expected;
    }
}

TEST(TXStringShare, AssignmentShares) {
    CTXString a("abc");
    CTXString b("xyz");
    b = a;
    EXPECT_EQ(static_cast<const char*>(a), static_cast<const char*>(b));
    EXPECT_EQ(a.GetRefCount(), 2);
    // Self-assignment keeps the count at 2 rather than releasing the block and taking it again.
    b = b;
    EXPECT_EQ(a.GetRefCount(), 2);
    b = "q";
    EXPECT_EQ(a.GetRefCount(), 1);
    EXPECT_STREQ(b, "q");
    b = 'c';
    EXPECT_STREQ(b, "c");
    b = static_cast<const char*>(nullptr);
    EXPECT_TRUE(b.IsEmpty());
}

TEST(TXStringShare, AssigningEmpty) {
    CTXString held("hello");
    ASSERT_EQ(held.GetAllocLength(), 32);
    // Assigning an empty string to an unshared string keeps the old block at length 0, so its
    // capacity of 32 stays for reuse.
    held = CTXString();
    EXPECT_EQ(held.GetLength(), 0);
    EXPECT_EQ(held.GetAllocLength(), 32);
    EXPECT_FALSE(IsEmptyBlock(held));

    CTXString shared("hello");
    CTXString other(shared);
    // A shared target cannot keep its block, so it moves to the empty block and the other copy
    // becomes the only owner.
    shared = TXEmptyString;
    EXPECT_TRUE(IsEmptyBlock(shared));
    EXPECT_EQ(other.GetRefCount(), 1);
}

TEST(TXStringShare, AssignFromOwnCharacters) {
    CTXString s("hello world");
    // The source points 6 characters into s's own buffer; assignment must read "world" before it
    // replaces or overwrites that buffer.
    s = static_cast<const char*>(s) + 6;
    EXPECT_STREQ(s, "world");
    EXPECT_EQ(s.GetLength(), 5);
}

TEST(TXStringConcat, Forms) {
    const CTXString ab("ab");
    // A null C string on either side is treated as empty.
    const std::pair<CTXString, const char*> cases[] = {
        {ab + CTXString("cd"), "abcd"}, {ab + "cd", "abcd"},  {"cd" + ab, "cdab"},
        {ab + 'c', "abc"},              {'c' + ab, "cab"},    {ab + static_cast<const char*>(nullptr), "ab"},
        {static_cast<const char*>(nullptr) + ab, "ab"},       {CTXString() + CTXString(), ""},
    };
    for (const auto& [got, want] : cases) EXPECT_STREQ(got, want);
    // The 4-character result gets a new block sized by the short-string rule, 32.
    EXPECT_EQ((ab + "cd").GetAllocLength(), 32);
    // Concatenation leaves no extra reference on its operand.
    EXPECT_EQ(ab.GetRefCount(), 1);
}

TEST(TXStringConcat, SelfAppend) {
    for (int n : {3, 20}) {  // in place, and through a new block
        CTXString s = Xs(n);
        s += s;
        EXPECT_EQ(s.GetLength(), 2 * n);
        EXPECT_EQ(std::string(s), std::string(static_cast<std::size_t>(2 * n), 'x'));
    }
    CTXString s("ab");
    // The source points into s's own characters, which the append must not read after moving or
    // overwriting them.
    s += static_cast<const char*>(s);
    EXPECT_STREQ(s, "abab");
    CTXString shared("cd");
    CTXString keep(shared);
    // shared has a count of 2, so the append must give it a new block and leave keep's text alone.
    shared += shared;
    EXPECT_STREQ(shared, "cdcd");
    EXPECT_STREQ(keep, "cd");
}

TEST(TXStringConcat, LengthsPastInt32MaxAreRefused) {
    // A result longer than INT32_MAX characters is refused as an allocation
    // failure would be: the target keeps what it had, a new string is empty.
    {
        CTXString half;  // twice this is INT32_MAX + 1
        // A string stops the process when memory runs out; see first whether
        // there is room for this one.
        void* room = std::malloc((std::size_t{1} << 30) + 64);
        if (room == nullptr) GTEST_SKIP() << "no memory for 1 GiB";
        std::free(room);
        half = CTXString('x', 1 << 30);
        // 2^30 + 2^30 is 2^31, one past INT32_MAX, so the sum is refused and comes back empty.
        EXPECT_TRUE((half + half).IsEmpty());
        half += half;
        // The refused += leaves half at its old 2^30 characters.
        EXPECT_EQ(half.GetLength(), 1 << 30);
    }
    // A C string too long on its own, here one that would wrap to 1.
    kvtest::LongText big((std::size_t(1) << 32) + 1);
    if (big.text() == nullptr) GTEST_SKIP() << "no address space for 4 GiB";
    // The constructor and the assignment both refuse it: the new string is empty and s keeps "ab".
    EXPECT_TRUE(CTXString(big.text()).IsEmpty());
    CTXString s("ab");
    s = big.text();
    EXPECT_STREQ(s, "ab");
}

TEST(TXStringExtract, Table) {
    const CTXString hello("hello");
    // Counts past the end are clipped: Mid(2, 100) stops at the end, Left(10) and Right(10) give
    // the whole string, and a start at or past the length gives empty.
    const std::pair<CTXString, const char*> cases[] = {
        {hello.Mid(2, 100), "llo"}, {hello.Mid(9), ""},        {hello.Mid(1), "ello"},
        {hello.Mid(1, 2), "el"},    {hello.Mid(5, 1), ""},     {hello.Mid(0, 0), ""},
        {hello.Left(10), "hello"},  {hello.Left(2), "he"},     {hello.Left(0), ""},
        {hello.Right(3), "llo"},    {hello.Right(10), "hello"}, {hello.Right(0), ""},
        {hello.SpanIncluding("leh"), "hell"},                 {hello.SpanIncluding("x"), ""},
        {hello.SpanExcluding("lo"), "he"},                    {hello.SpanExcluding("xyz"), "hello"},
    };
    for (const auto& [got, want] : cases) {
        EXPECT_STREQ(got, want);
        // A non-empty result gets its own block with the short capacity 32 and never a share of
        // hello's; an empty result uses the shared empty block.
        if (got.GetLength() > 0) {
            EXPECT_NE(static_cast<const char*>(got), static_cast<const char*>(hello));
            EXPECT_EQ(got.GetRefCount(), 1);
            EXPECT_EQ(got.GetAllocLength(), 32);
        } else {
            EXPECT_TRUE(IsEmptyBlock(got));
        }
    }
    // None of the extractions left a reference on hello.
    EXPECT_EQ(hello.GetRefCount(), 1);
}

TEST(TXStringSearch, Table) {
    const CTXString s("hello");
    struct Case {
        int got;
        int want;
    };
    // Find('\0') and ReverseFind('\0') return the length, 5, because the terminator matches.
    // Find("") matches at 0 while FindOneOf("") finds nothing. FindOneOf("ol") returns the 'l' at
    // 2, which comes before the 'o' at 4.
    const Case cases[] = {
        {s.Find('l'), 2},         {s.Find('\0'), 5},       {s.Find('z'), -1},
        {s.ReverseFind('l'), 3},  {s.ReverseFind('\0'), 5}, {s.ReverseFind('z'), -1},
        {s.Find(""), 0},          {s.Find("llo"), 2},      {s.Find("lol"), -1},
        {s.FindOneOf("ol"), 2},   {s.FindOneOf("xyz"), -1}, {s.FindOneOf(""), -1},
        {s.FindOneOf("h"), 0},    {CTXString().Find('a'), -1}, {CTXString().FindOneOf("a"), -1},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(TXStringFields, Count) {
    // There is one more field than separators, so "" and "a" have one field, "," two, and "a,b,"
    // three, the last one empty.
    const std::pair<const char*, int> cases[] = {
        {"", 1}, {"a", 1}, {"a,,b", 3}, {",", 2}, {"a,b,", 3}};
    for (const auto& [text, n] : cases) EXPECT_EQ(CTXString(text).CountFields(','), n) << text;
}

TEST(TXStringFields, Nth) {
    struct Case {
        const char* text;
        std::uint32_t n;
        const char* want;
    };
    // Field numbers start at 1 and 0 is treated as 1; adjacent separators give an empty field, and
    // a number past the last field also gives "", as "a,b" with 3 shows.
    const Case cases[] = {
        {"a,,b", 0, "a"}, {"a,,b", 1, "a"}, {"a,,b", 2, ""},  {"a,,b", 3, "b"},
        {"a,,b", 4, ""},  {",x", 1, ""},    {",x", 2, "x"},   {"a,b", 3, ""},
        {"", 1, ""},      {"", 2, ""},      {"a,", 2, ""},    {"one,two", 2, "two"},
    };
    for (const Case& c : cases) {
        CTXString s(c.text);
        EXPECT_STREQ(s.NthField(',', c.n), c.want) << c.text << " " << c.n;
    }
}

TEST(TXStringFields, MemoSequencesMatchSingleCalls) {
    const char* texts[] = {"a,,b", ",x", "a,b", "ab,cd,,ef,", ""};
    // The sequences go forward, backward, repeat a number and start past the end, so any position
    // kept between calls on memo must give the same answer as a fresh string.
    const std::vector<std::vector<std::uint32_t>> sequences = {
        {1, 2, 3, 4, 5}, {2, 3}, {1, 3}, {3, 1, 2}, {2, 2, 4}, {0, 1, 2}};
    for (const char* text : texts) {
        for (const auto& seq : sequences) {
            CTXString memo(text);
            for (std::uint32_t n : seq) {
                CTXString fresh(text);
                EXPECT_STREQ(memo.NthField(',', n), fresh.NthField(',', n)) << text << " " << n;
            }
        }
    }
}

TEST(TXStringFields, MemoAfterPastEndField) {
    CTXString s("a,b");
    // Asking for a field past the end and then going back must still give "b".
    EXPECT_STREQ(s.NthField(',', 2), "b");
    EXPECT_STREQ(s.NthField(',', 3), "");
    EXPECT_STREQ(s.NthField(',', 2), "b");
    EXPECT_STREQ(s.NthField(',', 3), "");
}

TEST(TXStringFields, MemoForgottenOnChange) {
    using Op = std::function<void(CTXString&)>;
    // Each op changes "  1,2,3" after field 2 was asked for, and field 3 must come from the new
    // text. FindAndReplace gives "  1;;,2;;,3", whose fields are "  1;;", "2;;" and "3".
    // GetBufferSetLength(2) leaves "  ", which has no third field.
    const std::vector<std::pair<Op, const char*>> ops = {
        {[](CTXString& s) { s = "p,q,r,s"; }, "r"},
        {[](CTXString& s) { s = CTXString("k,l,m"); }, "m"},
        {[](CTXString& s) { s = 'z'; }, ""},
        {[](CTXString& s) { s.Empty(); }, ""},
        {[](CTXString& s) { s += ",4"; }, "3"},
        {[](CTXString& s) { s.TrimLeft(); }, "3"},
        {[](CTXString& s) { s.MakeUpper(); }, "3"},
        {[](CTXString& s) { s.FindAndReplace(",", ";;,", 1); }, "3"},
        {[](CTXString& s) { std::strcpy(s.GetBuffer(20), "x,y,zz"); s.ReleaseBuffer(); }, "zz"},
        {[](CTXString& s) { s.GetBufferSetLength(2); }, ""},
        {[](CTXString& s) { s.FreeExtra(); }, "3"},
        {[](CTXString& s) { s.SetMinBufSize(1000); }, "3"},
        {[](CTXString& s) { s.Format("%s", "u,v,w"); }, "w"},
    };
    for (const auto& [op, want] : ops) {
        CTXString s("  1,2,3");
        EXPECT_STREQ(s.NthField(',', 2), "2");
        op(s);
        EXPECT_STREQ(s.NthField(',', 3), want) << s;
    }
}

TEST(TXStringEdit, Trim) {
    struct Case {
        void (CTXString::*trim)();
        const char* in;
        const char* out;
    };
    const auto R = &CTXString::TrimRight;
    const auto L = &CTXString::TrimLeft;
    // Only the space and '\t' through '\r' are trimmed; 0xA0 stays on either side.
    const Case cases[] = {
        {R, "ab \t ", "ab"}, {R, "   ", ""},   {R, "", ""},         {R, "a b", "a b"},
        {R, "ab\xA0", "ab\xA0"}, {R, " a\n\r\v\f", " a"},
        {L, "  ab", "ab"},    {L, "   ", ""},   {L, "", ""},         {L, "ab ", "ab "},
        {L, "\xA0" "ab", "\xA0" "ab"},        {L, "\t\n x", "x"},
    };
    for (const Case& c : cases) {
        CTXString s(c.in);
        (s.*c.trim)();
        EXPECT_STREQ(s, c.out);
        EXPECT_EQ(s.GetLength(), static_cast<int>(std::strlen(c.out)));
    }
}

TEST(TXStringEdit, IsSpace) {
    // Covers negative char values too; only the space and '\t' through '\r' count as space.
    for (int c = -128; c < 128; ++c) {
        const bool want = c == ' ' || (c >= '\t' && c <= '\r');
        EXPECT_EQ(safe_isspace(static_cast<char>(c)) != 0, want) << c;
    }
}

TEST(TXStringEdit, Case) {
    // '@' and '[' sit just outside 'A'..'Z', and '`' and '{' just outside 'a'..'z', so only the
    // four ASCII letters change; 0xE9 is left alone both ways.
    CTXString s("aZ\xE9q@[`{");
    s.MakeUpper();
    EXPECT_STREQ(s, "AZ\xE9Q@[`{");
    s.MakeLower();
    EXPECT_STREQ(s, "az\xE9q@[`{");
}

TEST(TXStringEdit, FindAndReplace) {
    struct Case {
        const char* text;
        const char* find;
        const char* replace;
        int all;
        const char* want;
        int result;
    };
    // With all=1 every match is replaced left to right and inserted text is not rescanned, so "a"
    // to "aa" gives "baanaanaa" and "ana" matches only once, giving "b-na"; all=0 stops after the
    // first. A null find or replace leaves the text and returns 0, and an empty find inserts once
    // at the front either way.
    const Case cases[] = {
        {"banana", "a", "aa", 1, "baanaanaa", 1},
        {"banana", "a", "aa", 0, "baanana", 1},
        {"banana", "x", "y", 1, "banana", 0},
        {"banana", "ana", "-", 1, "b-na", 1},
        {"banana", "banana", "", 1, "", 1},
        {"banana", nullptr, "y", 1, "banana", 0},
        {"banana", "a", nullptr, 1, "banana", 0},
        {"banana", "", ">", 0, ">banana", 1},
        {"banana", "", ">", 1, ">banana", 1},  // would never end if repeated
        {"", "a", "b", 1, "", 0},
    };
    for (const Case& c : cases) {
        CTXString s(c.text);
        EXPECT_EQ(s.FindAndReplace(c.find, c.replace, c.all), c.result) << c.text;
        EXPECT_STREQ(s, c.want);
    }
}

TEST(TXStringEdit, Center) {
    struct Case {
        const char* text;
        short width;
        const char* want;
    };
    // The text is trimmed on both sides, then (width - length) / 2 spaces go in front and none
    // behind. " ab " with 10 becomes "ab" with (10 - 2) / 2 = 4 spaces, and "abcd" with 9 gets (9
    // - 4) / 2 = 2. A width at or below the trimmed length, negative ones included, leaves just
    // the trimmed text.
    const Case cases[] = {
        {" ab ", 10, "    ab"}, {"abc", 2, "abc"}, {"  abc  ", 3, "abc"},
        {"", 4, "  "},         {"abcd", 9, "  abcd"}, {"x", -6, "x"},
    };
    for (const Case& c : cases) {
        CTXString s(c.text);
        s.Center(c.width);
        EXPECT_STREQ(s, c.want) << c.text << " " << c.width;
    }
}

TEST(TXStringEdit, Appends) {
    CTXString s("n=");
    s.AppendULONG(42);
    EXPECT_STREQ(s, "n=42");
    s.AppendEndOfLine();
    EXPECT_STREQ(s, "n=42\n");
    CTXString big;
    // 4294967295 is the largest 32-bit unsigned value, so all ten digits must come out.
    big.AppendULONG(4294967295u);
    EXPECT_STREQ(big, "4294967295");
}

TEST(TXStringBuffer, GetAndRelease) {
    CTXString s("abc", 3);
    // Asking for 10 on a block sized 3 gives a block of exactly 10 that still holds "abc".
    char* p = s.GetBuffer(10);
    EXPECT_EQ(s.GetAllocLength(), 10);
    EXPECT_EQ(s.GetLength(), 3);
    EXPECT_STREQ(p, "abc");
    std::strcpy(p, "abcdefgh");
    // With no argument ReleaseBuffer takes the length from the text up to its NUL, 8 here.
    s.ReleaseBuffer();
    EXPECT_EQ(s.GetLength(), 8);
    // A given length truncates: 4 leaves "abcd".
    s.ReleaseBuffer(4);
    EXPECT_STREQ(s, "abcd");
    const char* before = s;
    // A request no larger than the capacity reuses the block and does not shrink it.
    EXPECT_EQ(s.GetBuffer(2), before);  // big enough: same block
    EXPECT_EQ(s.GetAllocLength(), 10);

    char* q = s.GetBufferSetLength(6);
    EXPECT_EQ(s.GetLength(), 6);
    // GetBufferSetLength sets the length and writes a terminator at it.
    EXPECT_EQ(q[6], '\0');
    q = s.GetBufferSetLength(20);
    // Growing to 20 gives a capacity of exactly 20 and a length of 20; q is the string's current
    // buffer.
    EXPECT_EQ(q, static_cast<const char*>(s));
    EXPECT_EQ(s.GetAllocLength(), 20);
    EXPECT_EQ(s.GetLength(), 20);
}

TEST(TXStringBuffer, ZeroLengthReadOnEmpty) {
    // A reader that fills GetBuffer(n) and terminates at n, with n = 0.
    CTXString s;
    char* p = s.GetBuffer(0);
    // GetBuffer(0) on an empty string hands out the shared empty block's character; writing the
    // NUL it already holds and releasing must leave the block and its counts untouched.
    p[0] = '\0';
    s.ReleaseBuffer(-1);
    EXPECT_TRUE(IsEmptyBlock(s));
    EXPECT_EQ(afxDataNil->nDataLength, 0);
    EXPECT_EQ(afxDataNil->nRefs, kTXEmptyBlockRefs);
}

TEST(TXStringBuffer, FreeExtraAndMinSize) {
    CTXString s("hello");
    // FreeExtra shrinks the capacity from 32 to the length, 5.
    s.FreeExtra();
    EXPECT_EQ(s.GetAllocLength(), 5);
    EXPECT_STREQ(s, "hello");
    // SetMinBufSize returns the capacity it leaves and never shrinks it: 3 keeps 5, and 50 grows
    // the block to 50 with the text kept.
    EXPECT_EQ(s.SetMinBufSize(3), 5);
    EXPECT_EQ(s.SetMinBufSize(50), 50);
    EXPECT_EQ(s.GetAllocLength(), 50);
    EXPECT_STREQ(s, "hello");

    CTXString held("x");
    held = CTXString();  // length 0, capacity 32
    // A block with capacity but no characters is released entirely, back to the shared empty
    // block.
    held.FreeExtra();
    EXPECT_TRUE(IsEmptyBlock(held));

    CTXString e;
    // A zero minimum on an empty string allocates nothing; 7 then gives an empty string with
    // capacity 7.
    EXPECT_EQ(e.SetMinBufSize(0), 0);
    EXPECT_TRUE(IsEmptyBlock(e));
    EXPECT_EQ(e.SetMinBufSize(7), 7);
    EXPECT_EQ(e.GetLength(), 0);
    EXPECT_STREQ(e, "");
}

TEST(TXStringFormat, ShortAndLong) {
    CTXString s;
    s.Format("%s=%d", "n", 42);
    EXPECT_STREQ(s, "n=42");
    // Format leaves a capacity of at least 512, even for the 4-character "n=42".
    EXPECT_EQ(s.GetAllocLength(), 512);

    for (int n : {511, 512, 3000}) {
        const std::string arg(static_cast<std::size_t>(n), 'y');
        s.Format("<%s>", arg.c_str());
        EXPECT_EQ(std::string(s), "<" + arg + ">");
        // 511 plus the two brackets is 513 characters, just past 512, so from there the capacity
        // is the output length, n + 2.
        EXPECT_EQ(s.GetAllocLength(), std::max(512, n + 2));
    }
    s.Format("%s", "");
    EXPECT_TRUE(s.IsEmpty());
}

TEST(TXStringFormat, ArgumentFromItself) {
    CTXString s("base");
    // The capacity of 600 is above Format's floor of 512, so the argument points into a block big
    // enough for the result and must still read as "base".
    s.SetMinBufSize(600);
    s.Format("%s/%s", static_cast<const char*>(s), "leaf");
    EXPECT_STREQ(s, "base/leaf");
    CTXString copy(s);
    // The block is now shared with copy, so formatting must detach s and leave copy's text as it
    // was.
    s.Format("[%s]", static_cast<const char*>(s));
    EXPECT_STREQ(s, "[base/leaf]");
    EXPECT_STREQ(copy, "base/leaf");
}

TEST(TXStringCompare, Operators) {
    const CTXString a("abc");
    EXPECT_TRUE(a == CTXString("abc"));
    EXPECT_TRUE(a == "abc");
    EXPECT_TRUE("abc" == a);
    EXPECT_TRUE(a != "abd");
    EXPECT_TRUE("ab" != a);
    EXPECT_TRUE(a != CTXString());
    // A null C string compares equal to an empty string.
    EXPECT_TRUE(CTXString() == static_cast<const char*>(nullptr));
}

TEST(TXStringHash, Table) {
    // The expected values fit h = h * 33 + c over signed chars, starting from 0. "Ab" is 65 * 33 +
    // 98 = 2243, and 0xE9 read as -23 wraps to 2^32 - 23 = 4294967273. Empty and null keys both
    // hash to 0.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"a", 97u}, {"abc", 108966u}, {"Ab", 2243u}, {"\xE9", 4294967273u}, {"", 0u},
        {nullptr, 0u}};
    for (const auto& [key, h] : cases) EXPECT_EQ(HashKey(key), h) << (key ? key : "(null)");
}

}  // namespace
