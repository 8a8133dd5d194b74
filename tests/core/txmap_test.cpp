/*
 * Tests the string-keyed hash maps CTXMapStringToString and CTXMapStringToOb. The table is built
 * on the first insert, with 17 buckets unless InitHashTable set another size. Entries are iterated
 * bucket by bucket, newest first within a bucket, and removed entries are reused from the map's
 * blocks. The object map can fold case. FirstBucket reads the bucket index stored in the first
 * entry, so tests can check where keys land.
 */
#include "core/txmapso.h"
#include "core/txmapss.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Walks the map by position and copies every pair in the map's iteration order.
Pairs Contents(const CTXMapStringToString& map) {
    Pairs out;
    CTXString key;
    CTXString value;
    for (TXPOSITION pos = map.GetStartPosition(); pos != nullptr;) {
        map.GetNextAssoc(pos, key, value);
        out.emplace_back(static_cast<const char*>(key), static_cast<const char*>(value));
    }
    return out;
}

// Bucket index stored in the first entry the map iterates.
template <class TMap>
std::uint32_t FirstBucket(const TMap& map) {
    // Starting from the before-start marker makes GetNextAssoc return the first entry; its nBucket
    // field is the bucket it was hashed to.
    auto* entry = reinterpret_cast<typename TMap::CAssoc*>(TXBeforeStartPosition());
    typename TMap::CAssoc* next;
    map.GetNextAssoc(next, entry);
    return entry->nBucket;
}

TEST(TXMap, NewMapHasNoTable) {
    CTXMapStringToString strings(10);
    CTXString value("untouched");
    // A failed Lookup leaves the value unchanged.
    EXPECT_EQ(strings.Lookup("k", value), 0);
    EXPECT_EQ(value, "untouched");
    EXPECT_FALSE(strings.HasHashTable());
    // The table size reads 17 even before any table exists.
    EXPECT_EQ(strings.GetHashTableSize(), 17u);
    EXPECT_EQ(strings.GetStartPosition(), nullptr);
    EXPECT_EQ(strings.RemoveKey("k"), 0);

    CTXMapStringToOb objects(10);
    void* object = &value;
    EXPECT_EQ(objects.Lookup("k", object), 0);
    EXPECT_FALSE(objects.HasHashTable());
    EXPECT_EQ(objects.IsCaseSensitive(), 1);
}

TEST(TXMap, OperatorIndexAddsOnce) {
    CTXMapStringToString map(10);
    // operator[] inserts an empty value for a missing key and builds the table; a second call
    // returns the same value object.
    CTXString& value = map["k"];
    EXPECT_TRUE(value.IsEmpty());
    EXPECT_EQ(map.GetCount(), 1);
    EXPECT_TRUE(map.HasHashTable());
    EXPECT_EQ(map.GetHashTableSize(), 17u);
    value = "v";
    EXPECT_EQ(&map["k"], &value);
    EXPECT_EQ(map.GetCount(), 1);
    CTXString found;
    EXPECT_EQ(map.Lookup("k", found), 1);
    EXPECT_EQ(found, "v");
    // With one entry the start position is the before-start marker, not null, so iteration has an
    // entry to step to.
    EXPECT_EQ(map.GetStartPosition(), TXBeforeStartPosition());
}

TEST(TXMap, KeysLandInHashBuckets) {
    // Expected buckets in a default 17-bucket table; "a" and "r" share bucket 12, which the
    // iteration test relies on.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"abc", 13}, {"a", 12}, {"r", 12}, {"", 0}, {"\xE9", 12}, {"Ab", 16}, {"x", 1},
    };
    for (const auto& c : cases) {
        CTXMapStringToString map(10);
        map[c.first] = "v";
        EXPECT_EQ(FirstBucket(map), c.second) << c.first;
    }
}

TEST(TXMap, CaseSensitivityOfObjectMap) {
    int objects[2];
    for (int caseSensitive = 0; caseSensitive < 2; ++caseSensitive) {
        SCOPED_TRACE(caseSensitive);
        CTXMapStringToOb map(10);
        map.SetCaseSensitive(caseSensitive);
        map.SetAt("Path", &objects[0]);
        // With case folding, "Path" hashes as "path" to bucket 7; case-sensitive it lands in 5.
        EXPECT_EQ(FirstBucket(map), caseSensitive ? 5u : 7u);  // folded: bucket of "path"
        map.SetAt("PATH", &objects[1]);
        // Folded, "PATH" replaces the value stored under "Path" instead of adding a second entry.
        EXPECT_EQ(map.GetCount(), caseSensitive ? 2 : 1);
        void* found = nullptr;
        EXPECT_EQ(map.Lookup("Path", found), 1);
        EXPECT_EQ(found, caseSensitive ? &objects[0] : &objects[1]);
        EXPECT_EQ(map.Lookup("path", found), caseSensitive ? 0 : 1);
        EXPECT_EQ(map.RemoveKey("pAtH"), caseSensitive ? 0 : 1);
    }
}

TEST(TXMap, IteratesByBucketNewestFirst) {
    CTXMapStringToString map(10);
    for (const char* key : {"a", "Ab", "r", "x"}) {  // buckets 12, 16, 12, 1
        map[key] = CTXString(key) + "!";
    }
    // "x" in bucket 1 comes first, then bucket 12 with "r" before the older "a", then "Ab" in
    // bucket 16.
    EXPECT_EQ(Contents(map), (Pairs{{"x", "x!"}, {"r", "r!"}, {"a", "a!"}, {"Ab", "Ab!"}}));

    int objects[2];
    CTXMapStringToOb obs(10);
    obs.SetAt("a", &objects[0]);
    obs.SetAt("r", &objects[1]);
    std::vector<std::pair<std::string, void*>> seen;
    for (TXPOSITION pos = obs.GetStartPosition(); pos != nullptr;) {
        const char* key;
        void* value;
        obs.GetNextAssoc(pos, key, value);
        seen.emplace_back(key, value);
    }
    // The object map orders the same way: "r", added after "a" in the same bucket, comes first.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, void*>>{{"r", &objects[1]}, {"a", &objects[0]}}));
}

TEST(TXMap, EntriesComeFromBlocksAndAreReused) {
    CTXMapStringToString map(10);
    for (int i = 0; i < 10; ++i) {
        map[std::to_string(i).c_str()] = "v";
    }
    // All ten entries come from a single block.
    EXPECT_EQ(map.GetBlockCount(), 1);
    CTXString* removed = &map["3"];
    *removed = CTXString('v', 4000);
    EXPECT_EQ(map.RemoveKey("3"), 1);
    // Removing a key frees its value's memory at once, not only when the entry is reused.
    EXPECT_EQ(removed->GetAllocLength(), 0);  // the value's memory went with it
    EXPECT_EQ(map.RemoveKey("3"), 0);
    EXPECT_EQ(map.GetCount(), 9);
    CTXString* reused = &map["new"];
    // A new key takes the freed entry, with a fresh empty value.
    EXPECT_EQ(reused, removed);
    EXPECT_TRUE(reused->IsEmpty());  // the old value went with the old key
    EXPECT_EQ(map.GetBlockCount(), 1);
    map["eleventh"];
    EXPECT_EQ(map.GetCount(), 11);
    // Eleven live entries need a second block.
    EXPECT_EQ(map.GetBlockCount(), 2);

    CTXMapStringToOb obs(10);
    int object;
    obs.SetAt("k", &object);
    obs.RemoveKey("k");
    // In the object map a reused entry yields a null pointer, not the removed object.
    EXPECT_EQ(obs["other"], nullptr);
}

TEST(TXMap, RemoveAllKeepsTableSize) {
    CTXMapStringToString map(10);
    // With allocNow 0 only the size of 31 is recorded; the table is built on the first insert.
    map.InitHashTable(31, 0);
    EXPECT_FALSE(map.HasHashTable());
    map["abc"] = "v";
    // The bucket is now taken modulo 31. 108966 leaves 13 modulo 17, the bucket "abc" gets in the
    // default table.
    EXPECT_EQ(FirstBucket(map), 108966u % 31);
    map.RemoveAll();
    EXPECT_EQ(map.GetCount(), 0);
    // RemoveAll drops the table and blocks but keeps the size, so the next insert builds 31
    // buckets again.
    EXPECT_FALSE(map.HasHashTable());
    EXPECT_EQ(map.GetBlockCount(), 0);
    EXPECT_EQ(map.GetStartPosition(), nullptr);
    map["k"];
    EXPECT_TRUE(map.HasHashTable());
    EXPECT_EQ(map.GetHashTableSize(), 31u);
    EXPECT_EQ(map.GetBlockCount(), 1);

}

TEST(TXMap, InitHashTableSizes) {
    // A size of 0 is taken as 1: every key then shares the one bucket.
    const struct {
        std::uint32_t size;
        int allocNow;
        std::uint32_t expected;
    } cases[] = {{5, 1, 5}, {31, 0, 31}, {1, 1, 1}, {0, 0, 1}, {0, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        CTXMapStringToOb obs(10);
        obs.InitHashTable(c.size, c.allocNow);
        // allocNow decides only whether the table exists at once; inserts, lookups and removals
        // work either way.
        EXPECT_EQ(obs.HasHashTable(), c.allocNow != 0);
        EXPECT_EQ(obs.GetHashTableSize(), c.expected);
        int objects[2];
        obs.SetAt("a", &objects[0]);
        obs.SetAt("b", &objects[1]);
        void* found = nullptr;
        EXPECT_EQ(obs.Lookup("b", found), 1);
        EXPECT_EQ(found, &objects[1]);
        EXPECT_EQ(obs.RemoveKey("a"), 1);
        EXPECT_EQ(obs.GetCount(), 1);
    }
}

}  // namespace
