// CTXPlex: header of one allocation block of fixed-size elements.  A container
// keeps its blocks in a chain, newest first, and frees them all at once; the
// elements follow the header directly.  The block owns raw storage only:
// constructing and destroying the elements is the container's job.
#ifndef KV_CORE_TXPLEX_H
#define KV_CORE_TXPLEX_H

#include <cstdint>

struct CTXPlex {
    CTXPlex* pNext;          // next (older) block in the chain
    std::uint32_t nCount;    // elements in this block
    std::uint32_t nReserved; // always 0; keeps the elements 8-byte aligned

    void* data() { return this + 1; }

    // Allocates a block for nMax elements of cbElement bytes each and links it
    // in front of pHead.  Returns the block, or null (pHead unchanged) when the
    // heap is exhausted.
    static CTXPlex* Create(CTXPlex*& pHead, std::uint32_t nMax, std::uint32_t cbElement);

    // Frees this block and every block after it in the chain.
    void FreeDataChain();
};

#endif  // KV_CORE_TXPLEX_H
