// CTXMapStringToString: hash map from string keys to string values, keys
// compared with case (strcmp) and hashed with HashKey.  Entries come from
// blocks of `nBlockSize`; see core/txmap.h for the table's invariants.
//
//   CTXMapStringToString paths(10);
//   paths["lib"] = "/opt/lib/";          // operator[] adds missing keys
//   CTXString dir;
//   if (paths.Lookup("lib", dir)) ...
#ifndef KV_CORE_TXMAPSS_H
#define KV_CORE_TXMAPSS_H

#include "core/txmap.h"

class CTXMapStringToString : public CTXMapT<CTXMapStringToString, CTXString> {
public:
    explicit CTXMapStringToString(int nBlockSize = 10);

private:
    friend class CTXMapT<CTXMapStringToString, CTXString>;

    std::uint32_t HashOf(const char* key) const;
    bool KeysEqual(const char* a, const char* b) const;
};

#endif  // KV_CORE_TXMAPSS_H
