// CTXMapT: the hash table shared by the string-keyed maps (CTXMapStringToString,
// CTXMapStringToOb).  TDerived supplies the key rule, TValue the value type.
//
// TDerived must provide (possibly private, befriending CTXMapT):
//   std::uint32_t HashOf(const char* key) const;   // full hash of a key
//   bool KeysEqual(const char* a, const char* b) const;
//
// Invariants:
//  - An entry lives in bucket HashOf(key) % m_nHashTableSize and stores that
//    index; new entries go to the front of their bucket's chain.
//  - m_nCount is the number of entries reachable from the table.
//  - Every entry of every block is a constructed CAssoc, either in the table
//    or on the free chain (with an empty key and an empty value that holds no
//    memory).  Entries are never freed one by one; blocks are freed only by
//    RemoveAll and destruction.
//  - There is no table until the first insertion (or InitHashTable with
//    bAllocNow); RemoveAll returns to that state but keeps the table size.
//
// Iteration runs by bucket index and, within a bucket, newest first.  The map
// must not be changed while it is being iterated.
#ifndef KV_CORE_TXMAP_H
#define KV_CORE_TXMAP_H

#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/txplex.h"
#include "core/txpos.h"
#include "core/txstring.h"

template <class TDerived, class TValue>
class CTXMapT {
public:
    struct CAssoc {
        CAssoc* pNext;          // next entry in the same bucket (or free chain)
        std::uint32_t nBucket;  // bucket index the entry was filed under
        CTXString key;
        TValue value;
    };

    static constexpr std::uint32_t kDefaultHashTableSize = 17;

    explicit CTXMapT(int nBlockSize) : m_nBlockSize(nBlockSize) {}
    ~CTXMapT() { RemoveAll(); }
    CTXMapT(const CTXMapT&) = delete;
    CTXMapT& operator=(const CTXMapT&) = delete;

    int GetCount() const { return m_nCount; }

    // Drops the current table and sets the table size for the next one (a
    // size of 0 is taken as 1: there is always a bucket); with bAllocNow the
    // table is made at once.  Meant for an empty map.
    void InitHashTable(std::uint32_t nHashSize, int bAllocNow) {
        delete[] m_pHashTable;
        m_pHashTable = nullptr;
        m_nHashTableSize = nHashSize != 0 ? nHashSize : 1;
        if (bAllocNow != 0) {
            m_pHashTable = new (std::nothrow) CAssoc*[m_nHashTableSize]();
        }
    }

    // 1 and the value copied into `value` when `key` is present, else 0.
    int Lookup(const char* key, TValue& value) const {
        std::uint32_t nBucket;
        const CAssoc* pAssoc = GetAssocAt(key, nBucket);
        if (pAssoc == nullptr) {
            return 0;
        }
        value = pAssoc->value;
        return 1;
    }

    // The stored value of `key` (valid until the entry is removed), or null.
    const TValue* PLookup(const char* key) const {
        std::uint32_t nBucket;
        const CAssoc* pAssoc = GetAssocAt(key, nBucket);
        return pAssoc != nullptr ? &pAssoc->value : nullptr;
    }

    // The value of `key`, adding the key with an empty value when missing.
    // Running out of memory here aborts: there is no way to report it.
    TValue& operator[](const char* key) {
        std::uint32_t nBucket;
        CAssoc* pAssoc = GetAssocAt(key, nBucket);
        if (pAssoc != nullptr) {
            return pAssoc->value;
        }
        if (m_pHashTable == nullptr) {
            m_pHashTable = new (std::nothrow) CAssoc*[m_nHashTableSize]();
        }
        pAssoc = m_pHashTable != nullptr ? NewAssoc() : nullptr;
        if (pAssoc == nullptr) {
            std::abort();
        }
        pAssoc->nBucket = nBucket;
        pAssoc->key = key;
        pAssoc->pNext = m_pHashTable[nBucket];
        m_pHashTable[nBucket] = pAssoc;
        return pAssoc->value;
    }

    // 1 after removing `key`'s entry (its key and value emptied, their memory
    // released), 0 when there is none.
    int RemoveKey(const char* key) {
        if (m_pHashTable == nullptr) {
            return 0;
        }
        const std::uint32_t nBucket = Rule().HashOf(key) % m_nHashTableSize;
        for (CAssoc** ppLink = &m_pHashTable[nBucket]; *ppLink != nullptr; ppLink = &(*ppLink)->pNext) {
            CAssoc* pAssoc = *ppLink;
            if (Rule().KeysEqual(pAssoc->key, key)) {
                *ppLink = pAssoc->pNext;
                FreeAssoc(pAssoc);
                return 1;
            }
        }
        return 0;
    }

    // Empties the map and gives the table and every block back to the heap.
    void RemoveAll() {
        delete[] m_pHashTable;
        m_pHashTable = nullptr;
        m_nCount = 0;
        m_pFreeList = nullptr;
        if (m_pBlocks != nullptr) {
            for (CTXPlex* p = m_pBlocks; p != nullptr; p = p->pNext) {
                auto* pAssoc = static_cast<CAssoc*>(p->data());
                for (std::uint32_t i = 0; i < p->nCount; ++i) {
                    pAssoc[i].~CAssoc();
                }
            }
            m_pBlocks->FreeDataChain();
            m_pBlocks = nullptr;
        }
    }

    // TXBeforeStartPosition() for a non-empty map, null for an empty one.
    TXPOSITION GetStartPosition() const {
        return m_nCount == 0 ? nullptr : TXBeforeStartPosition();
    }

    // Copies the entry at `pos` and advances `pos` (null after the last).
    void GetNextAssoc(TXPOSITION& pos, CTXString& key, TValue& value) const {
        const CAssoc* pAssoc = Step(pos);
        key = pAssoc->key;
        value = pAssoc->value;
    }

    // The step underneath iteration: from `entry` (TXBeforeStartPosition()
    // cast to CAssoc* for the start) sets `entry` to the current entry and
    // `next` to its successor, or null after the last.
    void GetNextAssoc(CAssoc*& next, CAssoc*& entry) const {
        CAssoc* pAssoc = entry;
        if (pAssoc == reinterpret_cast<CAssoc*>(TXBeforeStartPosition())) {
            pAssoc = FirstInBucketFrom(0);
        }
        entry = pAssoc;
        next = pAssoc->pNext != nullptr ? pAssoc->pNext : FirstInBucketFrom(pAssoc->nBucket + 1);
    }

    // Observers for callers that tune the table (and for tests).
    std::uint32_t GetHashTableSize() const { return m_nHashTableSize; }
    bool HasHashTable() const { return m_pHashTable != nullptr; }
    int GetBlockCount() const {
        int n = 0;
        for (const CTXPlex* p = m_pBlocks; p != nullptr; p = p->pNext) {
            ++n;
        }
        return n;
    }

protected:
    // The entry holding `key`, or null; `nBucket` receives the key's bucket
    // even when there is no table yet.
    CAssoc* GetAssocAt(const char* key, std::uint32_t& nBucket) const {
        nBucket = Rule().HashOf(key) % m_nHashTableSize;
        if (m_pHashTable == nullptr) {
            return nullptr;
        }
        for (CAssoc* pAssoc = m_pHashTable[nBucket]; pAssoc != nullptr; pAssoc = pAssoc->pNext) {
            if (Rule().KeysEqual(pAssoc->key, key)) {
                return pAssoc;
            }
        }
        return nullptr;
    }

    // Advances `pos` and returns the entry it designated.
    const CAssoc* Step(TXPOSITION& pos) const {
        auto* pEntry = reinterpret_cast<CAssoc*>(pos);
        CAssoc* pNext;
        GetNextAssoc(pNext, pEntry);
        pos = reinterpret_cast<TXPOSITION>(pNext);
        return pEntry;
    }

private:
    static_assert(sizeof(CTXPlex) % alignof(CAssoc) == 0, "entries must be aligned behind the block header");

    const TDerived& Rule() const { return static_cast<const TDerived&>(*this); }

    CAssoc* FirstInBucketFrom(std::uint32_t nBucket) const {
        for (; nBucket < m_nHashTableSize; ++nBucket) {
            if (m_pHashTable[nBucket] != nullptr) {
                return m_pHashTable[nBucket];
            }
        }
        return nullptr;
    }

    // Takes an entry off the free chain, first filling the chain with a new
    // block (first entry on top) when it is empty.  Null when out of memory.
    CAssoc* NewAssoc() {
        if (m_pFreeList == nullptr) {
            CTXPlex* pBlock = CTXPlex::Create(m_pBlocks, static_cast<std::uint32_t>(m_nBlockSize), sizeof(CAssoc));
            if (pBlock == nullptr) {
                return nullptr;
            }
            auto* pEntries = static_cast<CAssoc*>(pBlock->data());
            for (std::uint32_t i = pBlock->nCount; i-- > 0;) {
                CAssoc* pAssoc = new (&pEntries[i]) CAssoc();
                pAssoc->pNext = m_pFreeList;
                m_pFreeList = pAssoc;
            }
            if (m_pFreeList == nullptr) {
                return nullptr;
            }
        }
        CAssoc* pAssoc = m_pFreeList;
        m_pFreeList = pAssoc->pNext;
        ++m_nCount;  // entries on the free chain already hold an empty value
        return pAssoc;
    }

    // Empty (not merely cleared) strings give their memory back at once.
    static void EmptyValue(CTXString& value) { value.Empty(); }
    template <class T>
    static void EmptyValue(T& value) {
        value = T();
    }

    void FreeAssoc(CAssoc* pAssoc) {
        pAssoc->key.Empty();
        EmptyValue(pAssoc->value);
        pAssoc->pNext = m_pFreeList;
        m_pFreeList = pAssoc;
        --m_nCount;
    }

    CAssoc** m_pHashTable = nullptr;
    std::uint32_t m_nHashTableSize = kDefaultHashTableSize;
    std::int32_t m_nCount = 0;
    CAssoc* m_pFreeList = nullptr;
    CTXPlex* m_pBlocks = nullptr;
    std::int32_t m_nBlockSize;
};

#endif  // KV_CORE_TXMAP_H
