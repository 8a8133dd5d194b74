// CTXSimpleList: doubly linked list of untyped pointers, and CTXStringList, a
// list of strings it allocates and owns.  Positions (TXPOSITION) are node
// addresses; null means none.
//
// Invariants:
//  - m_nCount nodes are linked from m_pNodeHead to m_pNodeTail; head and tail
//    are both null exactly when the count is 0.
//  - Removed nodes are kept on the free chain (linked through pNext) for the
//    next insertion and deleted only by the destructor.
//  - Data pointers are never freed by CTXSimpleList; CTXStringList deletes
//    its strings when they leave the list.
//
// Operations with preconditions (non-empty list for GetHead/GetTail/Remove*,
// a valid position) do not check them.
#ifndef KV_CORE_TXSLIST_H
#define KV_CORE_TXSLIST_H

#include <cstdint>

#include "core/txpos.h"
#include "core/txstring.h"

class CTXSimpleList {
public:
    struct CNode {
        CNode* pNext;
        CNode* pPrev;
        void* data;
    };

    // A node position together with its list; End() holds null, and stepping
    // back from it reaches the tail.
    class iterator {
    public:
        iterator(TXPOSITION pos, CTXSimpleList* pList) : m_pos(pos), m_pList(pList) {}
        void*& operator*() const { return Node()->data; }
        iterator& operator++() {
            m_pos = reinterpret_cast<TXPOSITION>(Node()->pNext);
            return *this;
        }
        iterator& operator--() {
            m_pos = m_pos == nullptr ? m_pList->GetTailPosition() : reinterpret_cast<TXPOSITION>(Node()->pPrev);
            return *this;
        }
        bool operator==(const iterator& other) const { return m_pos == other.m_pos; }
        bool operator!=(const iterator& other) const { return m_pos != other.m_pos; }
        TXPOSITION GetPosition() const { return m_pos; }

    private:
        CNode* Node() const { return reinterpret_cast<CNode*>(m_pos); }

        TXPOSITION m_pos;
        CTXSimpleList* m_pList;
    };

    CTXSimpleList() = default;
    CTXSimpleList(const CTXSimpleList&) = delete;
    CTXSimpleList& operator=(const CTXSimpleList&) = delete;

    virtual ~CTXSimpleList();
    // 1 when head, tail and count agree (see the invariants), else 0.
    virtual int IsPtrListValid() const;
    // Moves every node to the free chain (when the list is consistent) and
    // clears head, tail and count.  Data pointers are left alone.
    virtual void RemoveAll();
    // Unlinks the node; returns the position of the node after it, or of the
    // one before it when it was the tail (null when the list became empty).
    virtual TXPOSITION RemoveAt(TXPOSITION pos);
    // Null `pos` means AddHead / AddTail respectively.
    virtual TXPOSITION InsertBefore(TXPOSITION pos, void* data);
    virtual TXPOSITION InsertAfter(TXPOSITION pos, void* data);
    // The first node after `startAfter` (from the head when null) holding
    // `data`, or null.
    virtual TXPOSITION Find(void* data, TXPOSITION startAfter = nullptr) const;
    // A node from the free chain or the heap, linked to nothing but carrying
    // the given links and null data; counts it.  Null when out of memory.
    virtual CNode* NewNode(CNode* pPrev, CNode* pNext);
    // Puts the node on the free chain and uncounts it; null is ignored.
    virtual void FreeNode(CNode* pNode);

    int IsEmpty() const { return m_nCount == 0; }
    int GetCount() const { return m_nCount; }

    TXPOSITION GetHeadPosition() const { return Pos(m_pNodeHead); }
    TXPOSITION GetTailPosition() const { return Pos(m_pNodeTail); }

    void*& GetHead() { return m_pNodeHead->data; }
    void* GetHead() const { return m_pNodeHead->data; }
    void*& GetTail() { return m_pNodeTail->data; }
    void* GetTail() const { return m_pNodeTail->data; }

    // Return the data at `pos` and move `pos` on (null past the end).
    void*& GetNext(TXPOSITION& pos) { return Advance(pos, Node(pos)->pNext)->data; }
    void* GetNext(TXPOSITION& pos) const { return Advance(pos, Node(pos)->pNext)->data; }
    void*& GetPrev(TXPOSITION& pos) { return Advance(pos, Node(pos)->pPrev)->data; }
    void* GetPrev(TXPOSITION& pos) const { return Advance(pos, Node(pos)->pPrev)->data; }

    // Move `pos` on first, then return the data there (null when none).
    void* GetAtNext(TXPOSITION& pos) const { return DataOrNull(pos = Pos(Node(pos)->pNext)); }
    void* GetAtPrev(TXPOSITION& pos) const { return DataOrNull(pos = Pos(Node(pos)->pPrev)); }

    void*& GetAt(TXPOSITION pos) { return Node(pos)->data; }
    void* GetAt(TXPOSITION pos) const { return Node(pos)->data; }
    void SetAt(TXPOSITION pos, void* data) { Node(pos)->data = data; }

    // Return the new node's position, or null when no node could be had.
    TXPOSITION AddHead(void* data);
    TXPOSITION AddTail(void* data);
    // Insert all of `other`'s data pointers, in order; `other` is unchanged
    // (or, when it is this list, doubled).
    void AddHead(const CTXSimpleList* other);
    void AddTail(const CTXSimpleList* other);

    void* RemoveHead();
    void* RemoveTail();

    // The node at 0-based `index`, or null when it is out of range.
    TXPOSITION FindIndex(int index) const;

    iterator Begin() { return iterator(GetHeadPosition(), this); }
    iterator End() { return iterator(nullptr, this); }
    iterator begin() { return Begin(); }
    iterator end() { return End(); }

    // Nodes waiting on the free chain.
    int GetFreeNodeCount() const;

protected:
    static CNode* Node(TXPOSITION pos) { return reinterpret_cast<CNode*>(pos); }
    static TXPOSITION Pos(CNode* pNode) { return reinterpret_cast<TXPOSITION>(pNode); }

    CNode* m_pNodeHead = nullptr;
    CNode* m_pNodeTail = nullptr;
    CNode* m_pNodeFree = nullptr;
    std::int32_t m_nCount = 0;

private:
    static CNode* Advance(TXPOSITION& pos, CNode* pTo) {
        CNode* pNode = Node(pos);
        pos = Pos(pTo);
        return pNode;
    }
    static void* DataOrNull(TXPOSITION pos) { return pos != nullptr ? Node(pos)->data : nullptr; }
    // Links a new node between pPrev and pNext (either may be null, meaning
    // the head or tail end) and stores `data`.
    TXPOSITION Link(CNode* pPrev, CNode* pNext, void* data);
    void Unlink(CNode* pNode);
};

// A list of CTXString objects allocated and owned by the list.
class CTXStringList : public CTXSimpleList {
public:
    CTXStringList() = default;
    ~CTXStringList() override;
    // Deletes every string, then empties the list.
    void RemoveAll() override;

    TXPOSITION AddHeadString(const char* text);
    TXPOSITION AddTailString(const char* text);
    // Only strings made by the list may enter it: these add nothing.
    TXPOSITION AddHead(void*) { return nullptr; }
    TXPOSITION AddTail(void*) { return nullptr; }
    // Inserts before the first string greater than `text` under strcasecmp
    // (after any equal ones), else at the tail.
    TXPOSITION AddStringAlphabetic(const char* text);

    void RemoveHeadString();
    void RemoveTailString();

    // From `start` itself (the head when null) toward the tail: the first
    // string equal to `text` (strcmp when bCaseSensitive, else strcasecmp).
    TXPOSITION FindString(const char* text, TXPOSITION start = nullptr, int bCaseSensitive = 1) const;
    // From `start` itself (the head when null): the first string beginning
    // with `text`, compared with case.  `mode` selects between two equivalent
    // tests and changes nothing.
    TXPOSITION FindPrefixSubstring(const char* text, TXPOSITION start = nullptr, int mode = 0) const;

    // The string at `pos`; moves `pos` to the next node.
    CTXString* GetNext(TXPOSITION& pos) const { return static_cast<CTXString*>(CTXSimpleList::GetNext(pos)); }

private:
    TXPOSITION Own(CTXString* pString, TXPOSITION pos);
    // The first position from `start` itself (the head when null) whose
    // string satisfies `match`, or null.
    template <class TMatch>
    TXPOSITION FindFrom(TXPOSITION start, TMatch match) const {
        for (CNode* pNode = start != nullptr ? Node(start) : m_pNodeHead; pNode != nullptr; pNode = pNode->pNext) {
            if (match(*static_cast<const CTXString*>(pNode->data))) {
                return Pos(pNode);
            }
        }
        return nullptr;
    }
};

#endif  // KV_CORE_TXSLIST_H
