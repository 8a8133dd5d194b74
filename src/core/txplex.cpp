#include "core/txplex.h"

#include <cstddef>
#include <cstdlib>

CTXPlex* CTXPlex::Create(CTXPlex*& pHead, std::uint32_t nMax, std::uint32_t cbElement) {
    // Both factors are 32-bit, so the product cannot overflow a 64-bit size_t;
    // on a 32-bit size_t refuse rather than allocate a short block.
    const unsigned long long cbData = static_cast<unsigned long long>(nMax) * cbElement;
    if (cbData > SIZE_MAX - sizeof(CTXPlex)) {
        return nullptr;
    }
    auto* p = static_cast<CTXPlex*>(std::malloc(sizeof(CTXPlex) + static_cast<std::size_t>(cbData)));
    if (p == nullptr) {
        return nullptr;
    }
    p->pNext = pHead;
    p->nCount = nMax;
    p->nReserved = 0;
    pHead = p;
    return p;
}

void CTXPlex::FreeDataChain() {
    CTXPlex* p = this;
    while (p != nullptr) {
        CTXPlex* pNext = p->pNext;
        std::free(p);
        p = pNext;
    }
}
