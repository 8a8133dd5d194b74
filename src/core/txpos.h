// TXPOSITION: the opaque, pointer-sized cursor of the core containers.  It
// designates one element (a list node or a map entry); null means none.  Maps
// also use TXBeforeStartPosition(), the cursor in front of their first entry.
#ifndef KV_CORE_TXPOS_H
#define KV_CORE_TXPOS_H

#include <cstdint>

using TXPOSITION = struct TXPositionTag*;

// The all-ones pointer value: never the address of an element.
inline TXPOSITION TXBeforeStartPosition() {
    return reinterpret_cast<TXPOSITION>(~std::uintptr_t{0});
}

#endif  // KV_CORE_TXPOS_H
