// Typed preference tables: every accessor, its text form and its fall-back to
// the row's default, on a CPref and on an IQSAPreferences interface.
#include "prefs/pref.h"

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "prefs/prefenv.h"
#include "prefs/qsapref.h"

namespace {

using preftest::BufferPtr;
using preftest::Bytes;
using preftest::TextBuffer;

// Indices into g_rows, in its order. kCount is 7, the row count.
enum Row { kWidth, kRect, kPoint, kName, kColor, kText, kSize, kCount };

// Name has a null default, so a read finds no fallback when nothing is stored. Color's "-1" and
// Size's unpaired "7" give the colour and pair tests their edge cases.
_PrefTableEntry g_rows[] = {
    {"Width", "640"}, {"Rect", "10,20,30,40"}, {"Point", "5,6"}, {"Name", nullptr},
    {"Color", "-1"},  {"Text", "hello"},       {"Size", "7"},
};

// Every typed operation of `t` (a CPref or a CPrefTable) on `row`, in a
// fixed order: their results.
constexpr std::size_t kTypedOperations = 17;
// A braced list evaluates its elements left to right, so the operations always run in the order
// listed. The size check forces kTypedOperations to follow any change to the list.
template <class T>
std::vector<std::int32_t> AllTyped(T& t, std::int32_t row) {
    std::int32_t i = 0;
    std::uint32_t u = 0;
    _TXxRect r{};
    _TXxSize s{};
    _TXxPoint p{};
    // The array is four bytes, the size passed to ReadPrefString, so a read cannot overrun it.
    char text[4];
    IQSABuffer* b = nullptr;
    std::vector<std::int32_t> results = {
        t.ReadPrefInt(row, i),     t.ReadPrefColor(row, u),  t.ReadPrefRect(row, r),
        t.ReadPrefSize(row, s),    t.ReadPrefPoint(row, p),  t.ReadPrefString(row, text, 4),
        t.ReadPrefBuffer(row, b),  t.WritePrefInt(row, 1),   t.WritePrefColor(row, 1u),
        t.WritePrefRect(row, r),   t.WritePrefSize(row, s),  t.WritePrefPoint(row, p),
        t.WritePrefString(row, "x"), t.WritePrefBuffer(row, TextBuffer("x").get()),
        t.BeginSubPref(row),       t.RemovePref(row),        t.RemoveIndexedPref(row),
    };
    // A buffer returned by ReadPrefBuffer is owned by the caller and released here.
    if (b != nullptr) b->Release();
    EXPECT_EQ(results.size(), kTypedOperations);
    return results;
}

// The same tests run on a CPref with its table installed and on a table over
// the IQSAPreferences view of a QSAPreferences object.
class PrefTableTest : public preftest::HomeTest, public ::testing::WithParamInterface<bool> {
protected:
    // When true, the table reaches a QSAPreferences object through its interface. The test holds
    // one reference of its own. When false, a CPref is opened and the rows are installed in it.
    void SetUp() override {
        preftest::HomeTest::SetUp();
        if (OnInterface()) {
            object_ = new QSAPreferences();
            object_->AddRef();
            ASSERT_EQ(object_->Open("Corvane, Inc.", "Orrery", 0, 1), S_OK);
            table_ = std::make_unique<CPrefTable>(g_rows, kCount, static_cast<IQSAPreferences*>(object_));
        } else {
            store_.reset(CPref::open_pref("Corvane, Inc.", "Orrery", 0, 1));
            ASSERT_NE(store_, nullptr);
            ASSERT_EQ(store_->SetupPrefTable(g_rows, kCount), S_OK);
        }
    }
    // The table goes before the object is released, because the table holds a reference of its own
    // to the interface.
    void TearDown() override {
        table_.reset();
        store_.reset();
        if (object_ != nullptr) object_->Release();
        object_ = nullptr;
    }
    // A fresh side on a fresh file, for the next case of a table.
    void Reset() {
        TearDown();
        unlink(File().c_str());
        SetUp();
    }

    bool OnInterface() const { return GetParam(); }

    // Calls the same typed operation on whichever side is under test.
    template <class Op>
    auto Call(Op op) {
        // op is a generic lambda, instantiated for the CPrefTable and for the CPref. Both calls
        // must return the same type.
        return OnInterface() ? op(*table_) : op(*store_);
    }

    // Writes the raw text under its key, bypassing the table, on whichever side is under test.
    void Store(const char* key, const std::string& text) {
        BufferPtr b = TextBuffer(text);
        ASSERT_EQ(OnInterface() ? static_cast<IQSAPreferences*>(object_)->WritePref(key, b.get())
                                : store_->write_pref(key, b.get()),
                  S_OK);
    }

    // The stored text of `key`, or "<missing>".
    std::string Stored(const char* key) {
        IQSABuffer* value = nullptr;
        const std::int32_t hr = OnInterface() ? static_cast<IQSAPreferences*>(object_)->ReadPref(key, value)
                                              : store_->read_pref(key, value);
        if (hr != S_OK) return "<missing>";
        BufferPtr held(value);
        return Bytes(value).c_str();
    }

    // Only store_ is set on the store side. On the interface side, object_ and table_ are set
    // instead.
    std::unique_ptr<CPref> store_;
    QSAPreferences* object_ = nullptr;
    std::unique_ptr<CPrefTable> table_;
};

// ------------------------------------------------------------ integers

TEST_P(PrefTableTest, IntegerIsStoredValueOrDefault) {
    struct Case {
        Row row;
        const char* stored;  // null: nothing stored
        std::int32_t value;
        std::int32_t hr;
    };
    const Case cases[] = {
        {kWidth, nullptr, 640, S_OK},
        {kWidth, "800", 800, S_OK},
        {kWidth, " 12abc", 12, S_OK},               // atol: blanks, then digits
        {kWidth, "", 0, S_OK},                      // an empty value is a value
        {kWidth, "99999999999", INT32_MAX, S_OK},   // atol of a 32-bit long stops at the limits
        {kWidth, "-2147483649", INT32_MIN, S_OK},
        {kName, nullptr, 0, E_FAIL},
        {kName, "-3", -3, S_OK},
    };
    // value starts at 12345 so every case shows that it was written. A failed read of Name without
    // a default still sets it, to 0.
    for (const Case& c : cases) {
        Reset();
        if (c.stored != nullptr) Store(g_rows[c.row].pName, c.stored);
        std::int32_t value = 12345;
        EXPECT_EQ(Call([&](auto& t) { return t.ReadPrefInt(c.row, value); }), c.hr) << c.row;
        EXPECT_EQ(value, c.value) << g_rows[c.row].pName << " " << (c.stored ? c.stored : "-");
    }
}

TEST_P(PrefTableTest, ColourTravelsAsASignedInteger) {
    std::uint32_t colour = 0;
    ASSERT_EQ(Call([&](auto& t) { return t.ReadPrefColor(kColor, colour); }), S_OK);
    // The default "-1" reads back as all bits set.
    EXPECT_EQ(colour, 0xFFFFFFFFu) << "default '-1'";

    ASSERT_EQ(Call([&](auto& t) { return t.WritePrefColor(kColor, 0xFF00FF00u); }), S_OK);
    // The colour is written as a signed decimal. 0xFF00FF00 is stored as "-16711936", and
    // 0xFFFFFFFF as "-1".
    EXPECT_EQ(Stored("Color"), std::to_string(static_cast<std::int32_t>(0xFF00FF00u)));
    ASSERT_EQ(Call([&](auto& t) { return t.ReadPrefColor(kColor, colour); }), S_OK);
    EXPECT_EQ(colour, 0xFF00FF00u);

    ASSERT_EQ(Call([&](auto& t) { return t.WritePrefColor(kColor, 0xFFFFFFFFu); }), S_OK);
    EXPECT_EQ(Stored("Color"), "-1");
    Store("Color", "4294967295");  // beyond a 32-bit long
    ASSERT_EQ(Call([&](auto& t) { return t.ReadPrefColor(kColor, colour); }), S_OK);
    // 4294967295 saturates at the 32-bit long maximum, so it reads as 0x7FFFFFFF, not all bits
    // set.
    EXPECT_EQ(colour, 0x7FFFFFFFu);

    colour = 7;
    // A failed colour read zeroes the output, unlike a failed pair read, which leaves it alone.
    EXPECT_EQ(Call([&](auto& t) { return t.ReadPrefColor(kName, colour); }), E_FAIL);
    EXPECT_EQ(colour, 0u);
}

// ------------------------------------------------------------ pairs

TEST_P(PrefTableTest, PairsNeedTheirCountElseTheDefault) {
    enum Kind { kAsRect, kAsPoint, kAsSize };
    struct Case {
        Kind kind;
        Row row;
        const char* stored;
        std::vector<std::int32_t> expected;  // rect: 4 values, else 2
        std::int32_t hr;
    };
    const std::vector<std::int32_t> unchanged = {-9, -9, -9, -9};
    // A rectangle needs exactly two pairs, so fewer or more fall back to the default. Empty fields
    // are skipped before pairing. When the default itself is short of pairs, the missing values
    // read as 0. A row with no default fails and leaves the -9 fill in place.
    const Case cases[] = {
        {kAsRect, kRect, "1,2,3,4", {1, 2, 3, 4}, S_OK},
        {kAsRect, kRect, nullptr, {10, 20, 30, 40}, S_OK},
        {kAsRect, kRect, "1,2", {10, 20, 30, 40}, S_OK},
        {kAsRect, kRect, "1,2,3", {10, 20, 30, 40}, S_OK},  // unpaired number
        {kAsRect, kRect, "1,2,3,4,5,6", {10, 20, 30, 40}, S_OK},
        {kAsRect, kRect, "1,,2,3,,,4,", {1, 2, 3, 4}, S_OK},  // empty fields skipped
        {kAsRect, kPoint, nullptr, {5, 6, 0, 0}, S_OK},      // default short of pairs: 0
        {kAsRect, kName, "junk", unchanged, E_FAIL},
        {kAsPoint, kPoint, "8,9", {8, 9}, S_OK},
        {kAsPoint, kPoint, " 1 , -2 ", {1, -2}, S_OK},
        {kAsPoint, kPoint, "8", {5, 6}, S_OK},
        {kAsPoint, kPoint, "", {5, 6}, S_OK},
        {kAsPoint, kWidth, nullptr, {0, 0}, S_OK},  // default "640": no whole pair
        {kAsPoint, kName, nullptr, {-9, -9}, E_FAIL},
        {kAsSize, kSize, "3,4", {3, 4}, S_OK},
        {kAsSize, kSize, "3,4,", {3, 4}, S_OK},
        {kAsSize, kSize, nullptr, {0, 0}, S_OK},  // default "7": unpaired, not stored
        {kAsSize, kRect, nullptr, {10, 20}, S_OK},  // default with more pairs: the first
    };
    // Each case starts from an empty file, so `stored == nullptr` really means that nothing is
    // stored.
    for (const Case& c : cases) {
        Reset();
        if (c.stored != nullptr) Store(g_rows[c.row].pName, c.stored);
        std::vector<std::int32_t> got;
        std::int32_t hr = S_OK;
        if (c.kind == kAsRect) {
            _TXxRect r = {-9, -9, -9, -9};
            hr = Call([&](auto& t) { return t.ReadPrefRect(c.row, r); });
            got = {r.left, r.top, r.right, r.bottom};
        } else if (c.kind == kAsPoint) {
            _TXxPoint p = {-9, -9};
            hr = Call([&](auto& t) { return t.ReadPrefPoint(c.row, p); });
            got = {p.x, p.y};
        } else {
            _TXxSize s = {-9, -9};
            hr = Call([&](auto& t) { return t.ReadPrefSize(c.row, s); });
            got = {s.cx, s.cy};
        }
        EXPECT_EQ(hr, c.hr) << g_rows[c.row].pName << " " << (c.stored ? c.stored : "-");
        EXPECT_EQ(got, c.expected) << g_rows[c.row].pName << " " << (c.stored ? c.stored : "-");
    }
}

TEST(PrefTableReadPoints, SplitsAtCommasIntoPairs) {
    struct Case {
        const char* text;
        int count;
        int result;
        std::vector<std::int32_t> stored;  // x, y of each point written
    };
    // The result is 1 only when the whole pairs equal count. Pairs are stored up to count even
    // when the result is 0, and an unpaired number is never stored. atol-style parsing turns "a"
    // into 0, "1.9" into 1 and "-0x10" into 0.
    const Case cases[] = {
        {"1,2", 1, 1, {1, 2}},
        {"1,2,3,4", 2, 1, {1, 2, 3, 4}},
        {"1,2,3,4", 1, 0, {1, 2}},  // more pairs than asked: the first stored
        {"1,2,3", 2, 0, {1, 2}},    // an unpaired number is not stored
        {"", 0, 1, {}},
        {",,,", 1, 0, {}},
        {"a,b", 1, 1, {0, 0}},
        {"1.9,-0x10", 1, 1, {1, 0}},
    };
    for (const Case& c : cases) {
        // Four slots preset to -7. The slot after the last expected pair must keep x = -7.
        std::vector<_TXxPoint> points(4, _TXxPoint{-7, -7});
        EXPECT_EQ(CPrefTable::ReadPoints(c.text, points.data(), c.count), c.result) << c.text;
        for (std::size_t i = 0; i < c.stored.size() / 2; ++i) {
            EXPECT_EQ(points[i].x, c.stored[2 * i]) << c.text;
            EXPECT_EQ(points[i].y, c.stored[2 * i + 1]) << c.text;
        }
        EXPECT_EQ(points[c.stored.size() / 2].x, -7) << c.text << ": nothing beyond";
    }
    _TXxPoint p = {-7, -7};
    EXPECT_EQ(CPrefTable::ReadPoints(nullptr, &p, 1), 0);
    EXPECT_EQ(CPrefTable::ReadPoints("1,2", nullptr, 1), 0);
    // At most 1023 characters: the longest text is parsed, a longer one not.
    const std::string longest = "1," + std::string(1019, '0') + "2";
    ASSERT_EQ(longest.size(), 1022u);
    EXPECT_EQ(CPrefTable::ReadPoints((longest + " ").c_str(), &p, 1), 1);
    EXPECT_EQ(p.y, 2);
    p = {-7, -7};
    EXPECT_EQ(CPrefTable::ReadPoints((longest + "  ").c_str(), &p, 1), 0);
    EXPECT_EQ(p.x, -7);
}

// ------------------------------------------------------------ writes and names

TEST_P(PrefTableTest, WritesStoreTheTextForms) {
    using Write = std::function<std::int32_t()>;
    struct Case {
        Write write;
        const char* key;
        const char* text;
    };
    // A positive index is appended in decimal to the row name. Index 0 or -1 uses the plain name,
    // and INT32_MAX appends all ten digits.
    const Case cases[] = {
        {[&] { return Call([](auto& t) { return t.WritePrefInt(kWidth, INT32_MIN); }); }, "Width", "-2147483648"},
        {[&] { return Call([](auto& t) { return t.WritePrefRect(kRect, _TXxRect{1, 2, 3, 4}); }); }, "Rect", "1,2,3,4"},
        {[&] { return Call([](auto& t) { return t.WritePrefSize(kSize, _TXxSize{3, -4}); }); }, "Size", "3,-4"},
        {[&] { return Call([](auto& t) { return t.WritePrefPoint(kPoint, _TXxPoint{-5, 6}); }); }, "Point", "-5,6"},
        {[&] { return Call([](auto& t) { return t.WritePrefString(kText, "a=b\nc"); }); }, "Text", "a=b\nc"},
        {[&] { return Call([](auto& t) { return t.WritePrefBuffer(kText, TextBuffer("buf").get()); }); }, "Text", "buf"},
        {[&] { return Call([](auto& t) { return t.WritePrefInt(kName, 7, 3); }); }, "Name3", "7"},
        {[&] { return Call([](auto& t) { return t.WritePrefInt(kName, 8, 0); }); }, "Name", "8"},
        {[&] { return Call([](auto& t) { return t.WritePrefInt(kName, 9, -1); }); }, "Name", "9"},
        {[&] { return Call([](auto& t) { return t.WritePrefInt(kName, 1, INT32_MAX); }); }, "Name2147483647", "1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.write(), S_OK) << c.key;
        EXPECT_EQ(Stored(c.key), c.text) << c.key;
    }
    std::int32_t value = 0;
    // Reading with index 3 finds "Name3", written by the cases above.
    EXPECT_EQ(Call([&](auto& t) { return t.ReadPrefInt(kName, value, 3); }), S_OK);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(Call([](auto& t) { return t.WritePrefString(kText, nullptr); }), E_INVALIDARG);
    EXPECT_EQ(Call([](auto& t) { return t.WritePrefBuffer(kText, nullptr); }), E_INVALIDARG);
    // Null text or a null buffer is refused before anything is written, so "buf" is still stored.
    EXPECT_EQ(Stored("Text"), "buf");
}

TEST_P(PrefTableTest, FormedNamesHoldAtMost255Characters) {
    // 245 characters plus the ten digits of 1234567890 make exactly 255.
    std::string name(245, 'n');
    _PrefTableEntry rows[] = {{name.c_str(), "1"}};
    std::unique_ptr<CPrefTable> table;
    if (OnInterface()) {
        table = std::make_unique<CPrefTable>(rows, 1, static_cast<IQSAPreferences*>(object_));
    } else {
        table = std::make_unique<CPrefTable>(rows, 1, store_.get());
    }
    EXPECT_EQ(table->WritePrefInt(0, 5, 1234567890), S_OK);  // 245 + 10 = 255
    EXPECT_EQ(Stored((name + "1234567890").c_str()), "5");
    // name may move its characters when it grows, so the row pointer is set again from the new
    // buffer. At 256 characters the write is refused, and the read falls back to the default "1".
    name += "x";  // the rows point at it
    rows[0].pName = name.c_str();
    EXPECT_EQ(table->WritePrefInt(0, 5, 1234567890), E_INVALIDARG);
    std::int32_t value = 0;
    EXPECT_EQ(table->ReadPrefInt(0, value, 1234567890), S_OK) << "falls back to the default";
    EXPECT_EQ(value, 1);
    // The plain name is used as it is, whatever its length.
    const std::string plain(4000, 'p');
    // Index 0 uses the name as given, so a 4000-character name is not subject to the 255 limit.
    rows[0].pName = plain.c_str();
    EXPECT_EQ(table->WritePrefInt(0, 6, 0), S_OK);
    EXPECT_EQ(Stored(plain.c_str()), "6");
}

// ------------------------------------------------------------ strings and buffers

TEST_P(PrefTableTest, StringIsCopiedWithStrncpySemantics) {
    Store("Text", "abcdef");
    char text[8];
    std::memset(text, '#', sizeof text);
    // With size 4, exactly four bytes are copied and no NUL is written. With size 7, "abcdef" and
    // one NUL fill seven bytes, and the eighth keeps '#'.
    ASSERT_EQ(Call([&](auto& t) { return t.ReadPrefString(kText, text, 4); }), S_OK);
    EXPECT_EQ(std::string(text, 8), "abcd####") << "four bytes, no NUL";
    ASSERT_EQ(Call([&](auto& t) { return t.ReadPrefString(kText, text, 7); }), S_OK);
    EXPECT_EQ(std::string(text, 8), std::string("abcdef\0#", 8));

    std::memset(text, '#', sizeof text);
    // A size of zero or less, or a null buffer, is refused before anything is written. So text[0]
    // keeps '#'.
    EXPECT_EQ(Call([&](auto& t) { return t.ReadPrefString(kText, text, 0); }), E_INVALIDARG);
    EXPECT_EQ(Call([&](auto& t) { return t.ReadPrefString(kText, text, -1); }), E_INVALIDARG);
    EXPECT_EQ(Call([&](auto& t) { return t.ReadPrefString(kText, nullptr, 4); }), E_INVALIDARG);
    EXPECT_EQ(text[0], '#');

    // A failed read still writes a NUL at the start, and the byte after it keeps '#'.
    ASSERT_EQ(Call([&](auto& t) { return t.ReadPrefString(kName, text, 8); }), E_FAIL);
    EXPECT_EQ(std::string(text, 2), std::string("\0#", 2)) << "made empty first";
    Store("Text", "");
    // An empty stored value pads the whole size with NULs, as strncpy does.
    ASSERT_EQ(Call([&](auto& t) { return t.ReadPrefString(kText, text, 8); }), S_OK);
    EXPECT_EQ(std::string(text, 8), std::string(8, '\0'));
    Reset();  // nothing stored: the default
    ASSERT_EQ(Call([&](auto& t) { return t.ReadPrefString(kText, text, 8); }), S_OK);
    EXPECT_EQ(std::string(text, 8), std::string("hello\0\0\0", 8));
}

TEST_P(PrefTableTest, BufferIsTheStoredOneOrANewDefault) {
    // The pointer is preset to a non-null value that is never dereferenced, so the test sees that
    // it is overwritten. The default buffer carries "hello" with its NUL.
    IQSABuffer* buffer = reinterpret_cast<IQSABuffer*>(1);
    ASSERT_EQ(Call([&](auto& t) { return t.ReadPrefBuffer(kText, buffer); }), S_OK);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(Bytes(buffer), std::string("hello\0", 6));
    buffer->Release();

    Store("Text", "stored");
    ASSERT_EQ(Call([&](auto& t) { return t.ReadPrefBuffer(kText, buffer); }), S_OK);
    EXPECT_EQ(Bytes(buffer), std::string("stored\0", 7));
    buffer->Release();

    buffer = reinterpret_cast<IQSABuffer*>(1);
    // A row without a default fails and sets the out pointer to null.
    EXPECT_EQ(Call([&](auto& t) { return t.ReadPrefBuffer(kName, buffer); }), E_FAIL);
    EXPECT_EQ(buffer, nullptr);
}

// ------------------------------------------------------------ rows

TEST_P(PrefTableTest, BadRowsAnswerAtOnce) {
    const std::vector<std::int32_t> invalid(kTypedOperations, E_INVALIDARG);
    // Rows at or past kCount, negative rows and the extremes are each refused with E_INVALIDARG by
    // all 17 operations.
    for (std::int32_t row : {static_cast<std::int32_t>(kCount), -1, INT32_MAX, INT32_MIN})
        EXPECT_EQ(Call([&](auto& t) { return AllTyped(t, row); }), invalid) << "row " << row;
    // A table without rows.
    if (OnInterface()) {
        // A table with zero rows (interface side) and a store given null rows (store side) answer
        // KV_E_BADSTATE, even for row 0.
        table_ = std::make_unique<CPrefTable>(g_rows, 0, static_cast<IQSAPreferences*>(object_));
    } else {
        ASSERT_EQ(store_->SetupPrefTable(nullptr, 5), S_OK);
    }
    EXPECT_EQ(Call([&](auto& t) { return AllTyped(t, 0); }),
              std::vector<std::int32_t>(kTypedOperations, KV_E_BADSTATE));
}

TEST_P(PrefTableTest, LevelAndRemovalNeedAStore) {
    Store("Width", "1");
    // Through an interface table there is no store to open a level in or remove from. All three
    // calls answer KV_E_BADSTATE and the value stays.
    if (OnInterface()) {
        EXPECT_EQ(table_->BeginSubPref(kWidth), KV_E_BADSTATE);
        EXPECT_EQ(table_->RemovePref(kWidth), KV_E_BADSTATE);
        EXPECT_EQ(table_->RemoveIndexedPref(kWidth), KV_E_BADSTATE);
        EXPECT_EQ(Stored("Width"), "1");
        return;
    }
    // A removed key reads as missing, and removing it again fails. BeginSubPref opens a level
    // named from the row, which must be closed again with EndSubPref.
    EXPECT_EQ(store_->RemoveIndexedPref(kWidth), E_NOTIMPL);
    EXPECT_EQ(store_->RemovePref(kWidth), S_OK);
    EXPECT_EQ(Stored("Width"), "<missing>");
    EXPECT_EQ(store_->RemovePref(kWidth), E_FAIL);
    Store("Rect\\child", "1");
    EXPECT_EQ(store_->BeginSubPref(kRect), S_OK);  // the level is "\Rect"
    IQSABuffer* name = nullptr;
    EXPECT_EQ(store_->GetPrefKey(0, name), E_FAIL) << "'Rect\\child' does not begin with '\\Rect'";
    EXPECT_EQ(store_->EndSubPref(), S_OK);
}

// The name generator labels the two instances "OnInterface" and "OnStore" instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Sides, PrefTableTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnInterface" : "OnStore";
                         });

// ------------------------------------------------------------ no table, no store

class PrefTableStoreTest : public preftest::HomeTest {};

// A CPref without SetupPrefTable has no rows, so all 17 typed operations fail with E_FAIL.
TEST_F(PrefTableStoreTest, StoreWithoutTableAnswersFail) {
    std::unique_ptr<CPref> store(CPref::open_pref("Corvane, Inc.", "Orrery", 0, 1));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(AllTyped(*store, 0), std::vector<std::int32_t>(kTypedOperations, E_FAIL));
}

TEST_F(PrefTableStoreTest, WithoutAStoreReadsFallBackAndWritesFail) {
    // With a null interface, reads still fall back to the row defaults. Raw reads and all writes
    // report KV_E_BADSTATE.
    CPrefTable table(g_rows, kCount, static_cast<IQSAPreferences*>(nullptr));
    std::int32_t value = 0;
    EXPECT_EQ(table.ReadPrefInt(kWidth, value, 0), S_OK);
    EXPECT_EQ(value, 640);
    _TXxRect r{};
    EXPECT_EQ(table.ReadPrefRect(kRect, r, 0), S_OK);
    EXPECT_EQ(r.bottom, 40);
    EXPECT_EQ(table.ReadPrefInt(kName, value, 0), E_FAIL);
    IQSABuffer* b = nullptr;
    EXPECT_EQ(table.ReadPref(kWidth, 0, b), KV_E_BADSTATE);
    EXPECT_EQ(table.WritePrefInt(kWidth, 1, 0), KV_E_BADSTATE);
    EXPECT_EQ(table.WritePrefString(kText, "x", 0), KV_E_BADSTATE);
    EXPECT_EQ(table.BeginSubPref(kWidth), KV_E_BADSTATE);
}

// An interface that answers with buffers as a foreign component might.
class ForeignPrefs : public IQSAPreferences {
public:
    // No other interface is offered. ppv is cleared so the caller never gets a stale pointer.
    std::int32_t QueryInterface(const GUID&, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // count tracks references, so the test can check that the table takes one and gives it back.
    std::uint32_t AddRef() override { return ++count; }
    std::uint32_t Release() override { return --count; }
    // Records the formed key. With no answer set, it reports success with a null buffer.
    std::int32_t ReadPref(const char* key, IQSABuffer*& value) override {
        lastKey = key;
        if (answer == nullptr) {
            value = nullptr;
            return S_OK;  // success, but no buffer
        }
        // The buffer carries the answer's bytes. In the test below, "1234" has no trailing NUL.
        value = preftest::MakeBuffer(*answer).release();
        return S_OK;
    }
    std::int32_t WritePref(const char* key, IQSABuffer* value) override {
        lastKey = key;
        // Keeps every byte written, including a trailing NUL, for comparison.
        written = Bytes(value);
        return S_OK;
    }

    std::uint32_t count = 0;
    const std::string* answer = nullptr;
    std::string lastKey, written;
};

TEST_F(PrefTableStoreTest, TableOnAForeignInterface) {
    ForeignPrefs foreign;
    {
        CPrefTable table(g_rows, kCount, &foreign);
        EXPECT_EQ(foreign.count, 1u) << "one reference held";

        // A value without a NUL is parsed only up to the buffer's size. The key is formed with
        // index 2, so "Width2" is asked for.
        const std::string noNul = "1234";  // a buffer without NUL is read to its size
        foreign.answer = &noNul;
        std::int32_t value = 0;
        EXPECT_EQ(table.ReadPrefInt(kWidth, value, 2), S_OK);
        EXPECT_EQ(value, 1234);
        EXPECT_EQ(foreign.lastKey, "Width2");
        char text[8] = {};
        EXPECT_EQ(table.ReadPrefString(kText, text, 8), S_OK);
        EXPECT_STREQ(text, "1234");

        // A successful read with a null buffer is treated like nothing stored, so the default 640
        // is used.
        foreign.answer = nullptr;  // success without a buffer: the default
        EXPECT_EQ(table.ReadPrefInt(kWidth, value, 0), S_OK);
        EXPECT_EQ(value, 640);

        EXPECT_EQ(table.WritePrefPoint(kPoint, _TXxPoint{1, 2}, 0), S_OK);
        // A point is written as its text plus a trailing NUL: four bytes.
        EXPECT_EQ(foreign.written, std::string("1,2\0", 4));
    }
    EXPECT_EQ(foreign.count, 0u) << "released with the table";
}

// The second SetupPrefTable replaces the first table, so only row 0 remains. Row 1 is then refused
// as out of range.
TEST_F(PrefTableStoreTest, TableIsReplacedAndDeletedWithTheStore) {
    {
        std::unique_ptr<CPref> store(CPref::open_pref("Corvane", "Other", 0, 1));
        ASSERT_EQ(store->SetupPrefTable(g_rows, kCount), S_OK);
        ASSERT_EQ(store->SetupPrefTable(g_rows, 1), S_OK);
        std::int32_t value = 0;
        EXPECT_EQ(store->ReadPrefInt(kRect, value), E_INVALIDARG) << "the second table has one row";
        EXPECT_EQ(store->WritePrefInt(kWidth, 3), S_OK);
    }
    // After the store is destroyed, its file holds just the one line that was written.
    EXPECT_EQ(preftest::ReadFile(Path(".Corvane_Other_01")), "Width=3\n");
}

}  // namespace
