/*
 * Gives the string-to-string map exact, case-sensitive key hashing and comparison.
 */
#include "core/txmapss.h"

#include <cstring>

CTXMapStringToString::CTXMapStringToString(int nBlockSize) : CTXMapT(nBlockSize) {}

std::uint32_t CTXMapStringToString::HashOf(const char* key) const {
    return HashKey(key);
}

bool CTXMapStringToString::KeysEqual(const char* a, const char* b) const {
    return std::strcmp(a, b) == 0;
}
