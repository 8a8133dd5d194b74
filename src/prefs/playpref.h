// CPlayerPref: the store class through which the preference objects
// (prefs/qsapref.h) open their stores.  It adds nothing to CPref but a
// factory taking the versions as the objects keep them.
#ifndef KV_PREFS_PLAYPREF_H
#define KV_PREFS_PLAYPREF_H

#include <cstdint>

#include "prefs/pref.h"

class CPlayerPref : public CPref {
public:
    ~CPlayerPref() override;

    // CPref::open_pref with the same values; the caller owns the store.
    static CPref* open_pref(const char* company, const char* product, std::uint32_t major, std::uint32_t minor);
};

#endif  // KV_PREFS_PLAYPREF_H
