/*
 * Implements a doubly linked list of untyped pointers whose removed nodes go to a free chain for
 * reuse, and a string list on top of it that allocates one CTXString per entry. Insertions go
 * through Link, which takes a node from NewNode (free chain first, then the heap) and patches the
 * neighbours or the head and tail. Single-node removals go through Unlink, which patches them back
 * and hands the node to FreeNode; RemoveAll hands nodes to FreeNode directly. NewNode and FreeNode
 * adjust m_nCount one node at a time, and RemoveAll zeroes it. CTXStringList inserts through the
 * base class's own AddHead/AddTail and deletes its strings before the base empties the nodes.
 */
#include "core/txslist.h"

#include <cstring>
#include <new>
#include <strings.h>

// ---------------------------------------------------------------------------
// CTXSimpleList
// ---------------------------------------------------------------------------

CTXSimpleList::~CTXSimpleList() {
    // For a CTXStringList its own destructor has already emptied the list, so the count is 0 here
    // and its strings are not touched again.
    if (m_nCount != 0) {
        CTXSimpleList::RemoveAll();
    }
    // The free chain is the only place nodes are returned to the heap.
    while (m_pNodeFree != nullptr) {
        CNode* pNext = m_pNodeFree->pNext;
        delete m_pNodeFree;
        m_pNodeFree = pNext;
    }
}

int CTXSimpleList::IsPtrListValid() const {
    if (m_nCount == 0) {
        return m_pNodeHead == nullptr && m_pNodeTail == nullptr;
    }
    if (m_pNodeHead == nullptr || m_pNodeTail == nullptr) {
        return 0;
    }
    // One node means head and tail coincide, more means they differ; the links between nodes are
    // not walked.
    return (m_nCount == 1) == (m_pNodeHead == m_pNodeTail);
}

void CTXSimpleList::RemoveAll() {
    // An inconsistent list is not walked: its nodes are abandoned rather than
    // risk following a bad link.
    if (IsPtrListValid()) {
        CNode* pNode = m_pNodeHead;
        while (pNode != nullptr) {
            CNode* pNext = pNode->pNext;
            FreeNode(pNode);
            pNode = pNext;
        }
    }
    m_pNodeHead = nullptr;
    m_pNodeTail = nullptr;
    m_nCount = 0;
}

TXPOSITION CTXSimpleList::RemoveAt(TXPOSITION pos) {
    CNode* pNode = Node(pos);
    // Taken before Unlink, because FreeNode overwrites pNext with the free-chain link.
    CNode* pFollowing = pNode->pNext != nullptr ? pNode->pNext : pNode->pPrev;
    Unlink(pNode);
    return Pos(pFollowing);
}

TXPOSITION CTXSimpleList::InsertBefore(TXPOSITION pos, void* data) {
    if (pos == nullptr) {
        return AddHead(data);
    }
    // The new node goes between pos and its predecessor; a null predecessor makes it the head.
    return Link(Node(pos)->pPrev, Node(pos), data);
}

TXPOSITION CTXSimpleList::InsertAfter(TXPOSITION pos, void* data) {
    if (pos == nullptr) {
        return AddTail(data);
    }
    return Link(Node(pos), Node(pos)->pNext, data);
}

TXPOSITION CTXSimpleList::Find(void* data, TXPOSITION startAfter) const {
    // startAfter itself is skipped, unlike CTXStringList's searches, which test their start node.
    CNode* pNode = startAfter == nullptr ? m_pNodeHead : Node(startAfter)->pNext;
    for (; pNode != nullptr; pNode = pNode->pNext) {
        if (pNode->data == data) {
            return Pos(pNode);
        }
    }
    return nullptr;
}

CTXSimpleList::CNode* CTXSimpleList::NewNode(CNode* pPrev, CNode* pNext) {
    // Reused nodes are popped off the front of the free chain through pNext.
    CNode* pNode = m_pNodeFree;
    if (pNode != nullptr) {
        m_pNodeFree = pNode->pNext;
    } else {
        pNode = new (std::nothrow) CNode;
        if (pNode == nullptr) {
            return nullptr;
        }
    }
    pNode->pPrev = pPrev;
    pNode->pNext = pNext;
    // A reused node still carries its old data, so it is cleared here.
    pNode->data = nullptr;
    // Counted before it is linked, so every NewNode must be followed by linking the node, as Link
    // does.
    ++m_nCount;
    return pNode;
}

void CTXSimpleList::FreeNode(CNode* pNode) {
    if (pNode == nullptr) {
        return;
    }
    // pPrev and data are left stale until NewNode reuses the node.
    pNode->pNext = m_pNodeFree;
    m_pNodeFree = pNode;
    --m_nCount;
}

TXPOSITION CTXSimpleList::AddHead(void* data) {
    return Link(nullptr, m_pNodeHead, data);
}

TXPOSITION CTXSimpleList::AddTail(void* data) {
    return Link(m_pNodeTail, nullptr, data);
}

// Both walk exactly the nodes `other` has at the start, so a list added to
// itself never reaches the nodes being inserted.

void CTXSimpleList::AddHead(const CTXSimpleList* other) {
    // Walking `other` backwards keeps its order in front of our head.
    CNode* pNode = other->m_pNodeTail;
    // The counter, fixed at the start, stops the walk: adding [A,B] to itself inserts B then A in
    // front, giving [A,B,A,B], and stops before the original head's pPrev (now a new node) is
    // followed.
    for (std::int32_t n = other->m_nCount; n > 0 && pNode != nullptr; --n, pNode = pNode->pPrev) {
        AddHead(pNode->data);
    }
}

void CTXSimpleList::AddTail(const CTXSimpleList* other) {
    CNode* pNode = other->m_pNodeHead;
    // Same bound forwards: [A,B] added to itself gives [A,B,A,B], even though the original tail's
    // pNext now leads to the copies.
    for (std::int32_t n = other->m_nCount; n > 0 && pNode != nullptr; --n, pNode = pNode->pNext) {
        AddTail(pNode->data);
    }
}

void* CTXSimpleList::RemoveHead() {
    CNode* pNode = m_pNodeHead;
    // The node itself goes back to the free chain; only the data pointer leaves the list.
    void* data = pNode->data;
    Unlink(pNode);
    return data;
}

void* CTXSimpleList::RemoveTail() {
    CNode* pNode = m_pNodeTail;
    void* data = pNode->data;
    Unlink(pNode);
    return data;
}

TXPOSITION CTXSimpleList::FindIndex(int index) const {
    if (index < 0 || index >= m_nCount) {
        return nullptr;
    }
    CNode* pNode = m_pNodeHead;
    // Walks from the head on every call: index 2 takes two pNext steps.
    while (index-- > 0) {
        pNode = pNode->pNext;
    }
    return Pos(pNode);
}

int CTXSimpleList::GetFreeNodeCount() const {
    int n = 0;
    for (const CNode* pNode = m_pNodeFree; pNode != nullptr; pNode = pNode->pNext) {
        ++n;
    }
    return n;
}

TXPOSITION CTXSimpleList::Link(CNode* pPrev, CNode* pNext, void* data) {
    CNode* pNode = NewNode(pPrev, pNext);
    if (pNode == nullptr) {
        return nullptr;
    }
    // A null pPrev makes the node the new head and a null pNext the new tail; on an empty list
    // both are null and it becomes both.
    pNode->data = data;
    (pPrev != nullptr ? pPrev->pNext : m_pNodeHead) = pNode;
    (pNext != nullptr ? pNext->pPrev : m_pNodeTail) = pNode;
    return Pos(pNode);
}

// Mirrors Link: a missing neighbour means the node was at that end, so the end moves to the other
// neighbour; unlinking the only node leaves head and tail null.
void CTXSimpleList::Unlink(CNode* pNode) {
    (pNode->pPrev != nullptr ? pNode->pPrev->pNext : m_pNodeHead) = pNode->pNext;
    (pNode->pNext != nullptr ? pNode->pNext->pPrev : m_pNodeTail) = pNode->pPrev;
    FreeNode(pNode);
}

// ---------------------------------------------------------------------------
// CTXStringList
// ---------------------------------------------------------------------------

CTXStringList::~CTXStringList() {
    CTXStringList::RemoveAll();
}

void CTXStringList::RemoveAll() {
    // Strings are deleted while the nodes are still linked, since the base RemoveAll only moves
    // nodes and never frees data.
    for (CNode* pNode = m_pNodeHead; pNode != nullptr; pNode = pNode->pNext) {
        delete static_cast<CTXString*>(pNode->data);
        pNode->data = nullptr;
    }
    CTXSimpleList::RemoveAll();
}

TXPOSITION CTXStringList::Own(CTXString* pString, TXPOSITION pos) {
    // A null position means no node could be had, so the string nobody holds is deleted here.
    if (pos == nullptr) {
        delete pString;
    }
    return pos;
}

TXPOSITION CTXStringList::AddHeadString(const char* text) {
    auto* pString = new (std::nothrow) CTXString(text);
    // Qualified because this class's AddHead(void*) hides the base one and adds nothing.
    return pString != nullptr ? Own(pString, CTXSimpleList::AddHead(pString)) : nullptr;
}

TXPOSITION CTXStringList::AddTailString(const char* text) {
    auto* pString = new (std::nothrow) CTXString(text);
    return pString != nullptr ? Own(pString, CTXSimpleList::AddTail(pString)) : nullptr;
}

TXPOSITION CTXStringList::AddStringAlphabetic(const char* text) {
    auto* pString = new (std::nothrow) CTXString(text);
    if (pString == nullptr) {
        return nullptr;
    }
    CNode* pNode = m_pNodeHead;
    // Stepping past strings that compare <= 0 puts a new string after its equals: with "apple",
    // "Banana", "cherry", adding "banana" passes "Banana" and lands before "cherry".
    while (pNode != nullptr && strcasecmp(*static_cast<CTXString*>(pNode->data), *pString) <= 0) {
        pNode = pNode->pNext;
    }
    // Reaching the end means no string is greater, so the new one goes to the tail.
    TXPOSITION pos = pNode != nullptr ? InsertBefore(Pos(pNode), pString) : CTXSimpleList::AddTail(pString);
    return Own(pString, pos);
}

void CTXStringList::RemoveHeadString() {
    delete static_cast<CTXString*>(RemoveHead());
}

void CTXStringList::RemoveTailString() {
    delete static_cast<CTXString*>(RemoveTail());
}

TXPOSITION CTXStringList::FindString(const char* text, TXPOSITION start, int bCaseSensitive) const {
    // FindFrom tests the start node itself, so a caller resuming a search must step past the last
    // hit first.
    return FindFrom(start, [&](const CTXString& s) {
        return (bCaseSensitive != 0 ? std::strcmp(s, text) : strcasecmp(s, text)) == 0;
    });
}

TXPOSITION CTXStringList::FindPrefixSubstring(const char* text, TXPOSITION start, int /*mode*/) const {
    const std::size_t nLength = std::strlen(text);
    return FindFrom(start, [&](const CTXString& s) {
        // A string shorter than text cannot start with it; an empty text matches the first string
        // reached.
        return static_cast<std::size_t>(s.GetLength()) >= nLength && std::strncmp(s, text, nLength) == 0;
    });
}
