/*
 * Supplies the string-keyed map's hashing and key comparison, switching between exact and ASCII
 * case-folded matching on m_bCaseSensitive, plus an iteration step that hands out the stored key
 * pointer rather than a copy.
 */
#include "core/txmapso.h"

#include <cstring>
#include <strings.h>

CTXMapStringToOb::CTXMapStringToOb(int nBlockSize) : CTXMapT(nBlockSize) {}

void CTXMapStringToOb::GetNextAssoc(TXPOSITION& pos, const char*& key, void*& value) const {
    const CAssoc* pAssoc = Step(pos);
    key = pAssoc->key;
    value = pAssoc->value;
}

std::uint32_t CTXMapStringToOb::HashOf(const char* key) const {
    // Any nonzero flag selects the exact rule, not only 1.
    if (m_bCaseSensitive != 0) {
        return HashKey(key);
    }
    // HashKey's rule over the key with A-Z folded to a-z.
    std::uint32_t h = 0;
    for (const char* p = key; *p != '\0'; ++p) {
        char c = *p;
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        // Folding before the same 33*h step puts keys that differ only in ASCII letter case into
        // one bucket: "AB" and "ab" both give 33*97+98 = 3299; bytes above 127 add negative
        // values, as in HashKey.
        h = 33 * h + static_cast<std::uint32_t>(static_cast<signed char>(c));
    }
    return h;
}

bool CTXMapStringToOb::KeysEqual(const char* a, const char* b) const {
    // Must agree with HashOf under the same flag, or equal keys could sit in different buckets.
    return (m_bCaseSensitive != 0 ? std::strcmp(a, b) : strcasecmp(a, b)) == 0;
}
