/*
 * Tests CTXSimpleList, a doubly linked list of void pointers addressed by TXPOSITION, and
 * CTXStringList, which holds its own strings. Removed nodes go to a free list and are handed out
 * again by later adds; RemoveAll moves the list's nodes there. ProbeList writes head, tail and
 * count directly, so IsPtrListValid and RemoveAll can be checked on inconsistent states. Items and
 * Strings read a list from head to tail through GetNext.
 */
#include "core/txslist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The items are addresses in this array, so comparing pointers tells which item is where.
int g_items[6];
void* Item(int i) { return &g_items[i]; }

std::vector<void*> Items(const CTXSimpleList& list) {
    std::vector<void*> out;
    for (TXPOSITION pos = list.GetHeadPosition(); pos != nullptr;) {
        // GetNext returns the item at pos and then advances pos, to null after the tail.
        out.push_back(list.GetNext(pos));
    }
    return out;
}

void Filled(CTXSimpleList& list, std::initializer_list<int> items) {
    for (int i : items) {
        list.AddTail(Item(i));
    }
}

std::vector<std::string> Strings(const CTXStringList& list) {
    std::vector<std::string> out;
    for (TXPOSITION pos = list.GetHeadPosition(); pos != nullptr;) {
        out.emplace_back(static_cast<const char*>(*list.GetNext(pos)));
    }
    return out;
}

// Lets a test put the list into states the public operations never produce.
class ProbeList : public CTXSimpleList {
public:
    // Overwrites the members without touching any nodes, so the caller must restore an empty state
    // before the list is destroyed.
    void Force(CNode* head, CNode* tail, int count) {
        m_pNodeHead = head;
        m_pNodeTail = tail;
        m_nCount = count;
    }
};

TEST(TXSimpleList, TraversalAndAccess) {
    CTXSimpleList list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetHeadPosition(), nullptr);
    Filled(list, {0, 1, 2});
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list.GetHead(), Item(0));
    EXPECT_EQ(list.GetTail(), Item(2));

    std::vector<void*> backward;
    for (TXPOSITION pos = list.GetTailPosition(); pos != nullptr;) {
        backward.push_back(list.GetPrev(pos));
    }
    EXPECT_EQ(backward, (std::vector<void*>{Item(2), Item(1), Item(0)}));

    std::vector<void*> viaIterator;
    // Range-for walks the list's iterators; stepping back once from End reaches the tail.
    for (void* p : list) {
        viaIterator.push_back(p);
    }
    EXPECT_EQ(viaIterator, Items(list));
    auto it = list.End();
    --it;
    EXPECT_EQ(*it, Item(2));

    // GetAtNext/GetAtPrev step first, then read.
    TXPOSITION pos = list.GetHeadPosition();
    EXPECT_EQ(list.GetAtNext(pos), Item(1));
    EXPECT_EQ(list.GetAtNext(pos), Item(2));
    // Stepping past the tail gives null and leaves pos null.
    EXPECT_EQ(list.GetAtNext(pos), nullptr);
    EXPECT_EQ(pos, nullptr);
    pos = list.GetHeadPosition();
    // From the head, GetAtPrev steps off the front at once.
    EXPECT_EQ(list.GetAtPrev(pos), nullptr);
    EXPECT_EQ(pos, nullptr);

    pos = list.FindIndex(1);
    list.SetAt(pos, Item(5));
    // GetHead returns a reference, so assigning to it replaces the head item.
    list.GetHead() = Item(4);
    EXPECT_EQ(Items(list), (std::vector<void*>{Item(4), Item(5), Item(2)}));
}

TEST(TXSimpleList, InsertAndRemoveAtEnds) {
    CTXSimpleList list;
    TXPOSITION mid = list.InsertBefore(nullptr, Item(1));  // null: at the head
    list.InsertAfter(nullptr, Item(3));                     // null: at the tail
    // Positions stay valid across inserts, so mid still names item 1.
    list.InsertBefore(mid, Item(0));
    list.InsertAfter(mid, Item(2));
    list.AddHead(Item(5));
    EXPECT_EQ(Items(list), (std::vector<void*>{Item(5), Item(0), Item(1), Item(2), Item(3)}));
    EXPECT_EQ(list.RemoveHead(), Item(5));
    EXPECT_EQ(list.RemoveTail(), Item(3));
    EXPECT_EQ(Items(list), (std::vector<void*>{Item(0), Item(1), Item(2)}));
    // IsPtrListValid checks that head, tail and count agree.
    EXPECT_TRUE(list.IsPtrListValid());
}

TEST(TXSimpleList, RemoveAtReturnsFollowingOrPrevious) {
    struct Case {
        int index;      // node removed from a, b, c
        int expected;   // item at the returned position
        std::vector<int> remaining;
    };
    // Removing the tail returns the new tail; removing any other node returns the node that
    // followed it.
    const Case cases[] = {
        {0, 1, {1, 2}},
        {1, 2, {0, 2}},
        {2, 1, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        CTXSimpleList list;
        Filled(list, {0, 1, 2});
        TXPOSITION pos = list.RemoveAt(list.FindIndex(c.index));
        ASSERT_NE(pos, nullptr);
        EXPECT_EQ(list.GetAt(pos), Item(c.expected));
        std::vector<void*> expected;
        for (int i : c.remaining) {
            expected.push_back(Item(i));
        }
        EXPECT_EQ(Items(list), expected);
        EXPECT_TRUE(list.IsPtrListValid());
    }

    CTXSimpleList single;
    // Removing the only node leaves nothing to return, so the result is null and the list is
    // empty.
    EXPECT_EQ(single.RemoveAt(single.AddTail(Item(0))), nullptr);
    EXPECT_TRUE(single.IsEmpty());
    EXPECT_EQ(single.GetHeadPosition(), nullptr);
    EXPECT_EQ(single.GetTailPosition(), nullptr);
}

TEST(TXSimpleList, FindSearchesAfterStart) {
    CTXSimpleList list;
    Filled(list, {0, 1, 0});
    TXPOSITION first = list.FindIndex(0);
    TXPOSITION third = list.FindIndex(2);
    // Without a start Find begins at the head. With a start it looks only after that node, so
    // starting at the last match finds nothing.
    EXPECT_EQ(list.Find(Item(0)), first);
    EXPECT_EQ(list.Find(Item(0), first), third);
    EXPECT_EQ(list.Find(Item(0), third), nullptr);
    EXPECT_EQ(list.Find(Item(4)), nullptr);
}

TEST(TXSimpleList, FindIndexBounds) {
    CTXSimpleList list;
    Filled(list, {0, 1, 2});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list.GetAt(list.FindIndex(i)), Item(i));
    }
    // An index equal to the count is past the end and gives null.
    EXPECT_EQ(list.FindIndex(3), nullptr);
}

TEST(TXSimpleList, FreeNodesAreReused) {
    CTXSimpleList list;
    Filled(list, {0, 1, 2});
    TXPOSITION head = list.GetHeadPosition();
    // RemoveHead keeps the node on the free list, and the next AddTail hands back that node, so
    // its position equals the old head's.
    list.RemoveHead();
    EXPECT_EQ(list.GetFreeNodeCount(), 1);
    EXPECT_EQ(list.AddTail(Item(3)), head);
    EXPECT_EQ(list.GetFreeNodeCount(), 0);

    list.RemoveAll();
    EXPECT_EQ(list.GetCount(), 0);
    // RemoveAll moves all three nodes to the free list instead of freeing them.
    EXPECT_EQ(list.GetFreeNodeCount(), 3);
    list.AddHead(Item(0));
    EXPECT_EQ(list.GetFreeNodeCount(), 2);
}

TEST(TXSimpleList, AddListKeepsOrder) {
    CTXSimpleList list;
    CTXSimpleList other;
    Filled(list, {0, 1});
    Filled(other, {2, 3});
    list.AddTail(&other);
    EXPECT_EQ(Items(list), (std::vector<void*>{Item(0), Item(1), Item(2), Item(3)}));
    // Adding another list copies its items, so other keeps its two.
    list.AddHead(&other);
    EXPECT_EQ(Items(list), (std::vector<void*>{Item(2), Item(3), Item(0), Item(1), Item(2), Item(3)}));
    EXPECT_EQ(Items(other), (std::vector<void*>{Item(2), Item(3)}));
    EXPECT_EQ(list.GetCount(), 6);

    // A list added to itself doubles, in order.
    other.AddTail(&other);
    EXPECT_EQ(Items(other), (std::vector<void*>{Item(2), Item(3), Item(2), Item(3)}));
    other.RemoveTail();
    // AddHead of itself prepends a copy of its current three items 2, 3, 2.
    other.AddHead(&other);
    EXPECT_EQ(Items(other), (std::vector<void*>{Item(2), Item(3), Item(2), Item(2), Item(3), Item(2)}));
    EXPECT_EQ(other.GetCount(), 6);
}

TEST(TXSimpleList, IsPtrListValid) {
    CTXSimpleList::CNode a{};
    CTXSimpleList::CNode b{};
    struct Case {
        CTXSimpleList::CNode* head;
        CTXSimpleList::CNode* tail;
        int count;
        int valid;
    };
    // Valid rows are the empty list (null, null, 0), one node with head equal to tail and count 1,
    // and distinct head and tail with count 2; every other combination is invalid.
    const Case cases[] = {
        {nullptr, nullptr, 0, 1}, {&a, nullptr, 0, 0}, {nullptr, &a, 0, 0},
        {&a, &a, 1, 1},           {&a, &b, 1, 0},      {nullptr, nullptr, 1, 0},
        {&a, &b, 2, 1},           {&a, &a, 2, 0},      {&a, nullptr, 2, 0},
    };
    for (const Case& c : cases) {
        ProbeList list;
        list.Force(c.head, c.tail, c.count);
        EXPECT_EQ(list.IsPtrListValid(), c.valid) << "count " << c.count;
        if (!c.valid) {
            // RemoveAll does not walk an inconsistent list, but clears it.
            list.RemoveAll();
            EXPECT_EQ(list.GetHeadPosition(), nullptr);
            EXPECT_EQ(list.GetTailPosition(), nullptr);
            EXPECT_EQ(list.GetCount(), 0);
            EXPECT_EQ(list.GetFreeNodeCount(), 0);
        }
        // Restores the empty state so the destructor touches none of the stack nodes.
        list.Force(nullptr, nullptr, 0);
    }
}

TEST(TXStringList, AddsOnlyItsOwnStrings) {
    CTXStringList list;
    // Raw pointers are refused: AddTail and AddHead return null and add nothing.
    EXPECT_EQ(list.AddTail(Item(0)), nullptr);
    EXPECT_EQ(list.AddHead(Item(0)), nullptr);
    EXPECT_EQ(list.GetCount(), 0);
    list.AddTailString("b");
    list.AddHeadString("a");
    list.AddTailString("c");
    EXPECT_EQ(Strings(list), (std::vector<std::string>{"a", "b", "c"}));
    list.RemoveHeadString();
    list.RemoveTailString();
    EXPECT_EQ(Strings(list), (std::vector<std::string>{"b"}));
    list.AddTailString("d");
    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
    // The destructor must free this string.
    list.AddTailString("left for the destructor");
}

TEST(TXStringList, AddStringAlphabetic) {
    CTXStringList list;
    // AddStringAlphabetic inserts in sorted order, with "Alpha" before "alpha" and both before
    // "beta", and returns a non-null position each time.
    for (const char* s : {"beta", "Alpha", "gamma", "alpha"}) {
        ASSERT_NE(list.AddStringAlphabetic(s), nullptr);
    }
    EXPECT_EQ(Strings(list), (std::vector<std::string>{"Alpha", "alpha", "beta", "gamma"}));
}

TEST(TXStringList, FindStringExaminesStart) {
    CTXStringList list;
    TXPOSITION x1 = list.AddTailString("x");
    TXPOSITION y = list.AddTailString("y");
    TXPOSITION x2 = list.AddTailString("x");
    struct Case {
        const char* text;
        TXPOSITION start;
        int caseSensitive;
        TXPOSITION expected;
    };
    // Unlike Find, FindString examines the start node itself: from x1 it finds x1, and from y it
    // finds x2. With caseSensitive 0, "X" from y also finds x2.
    const Case cases[] = {
        {"x", nullptr, 1, x1}, {"x", x1, 1, x1},     {"x", y, 1, x2},
        {"y", x2, 1, nullptr}, {"X", nullptr, 1, nullptr}, {"X", y, 0, x2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list.FindString(c.text, c.start, c.caseSensitive), c.expected) << c.text;
    }
}

TEST(TXStringList, FindPrefixSubstring) {
    CTXStringList list;
    TXPOSITION ab = list.AddTailString("ab");
    TXPOSITION abcd = list.AddTailString("abcd");
    TXPOSITION Abc = list.AddTailString("Abc");
    for (int mode = 0; mode < 2; ++mode) {
        EXPECT_EQ(list.FindPrefixSubstring("abc", nullptr, mode), abcd);  // "ab" is too short
        EXPECT_EQ(list.FindPrefixSubstring("ab", ab, mode), ab);
        EXPECT_EQ(list.FindPrefixSubstring("ab", abcd, mode), abcd);
        // In both modes "Ab" finds only "Abc", so here the prefix comparison respects case.
        EXPECT_EQ(list.FindPrefixSubstring("Ab", nullptr, mode), Abc);
        EXPECT_EQ(list.FindPrefixSubstring("abd", nullptr, mode), nullptr);
    }
}

}  // namespace
