// CPlayerPref: the preference objects' way to a store.
#include "prefs/playpref.h"

CPlayerPref::~CPlayerPref() = default;

CPref* CPlayerPref::open_pref(const char* company, const char* product, std::uint32_t major, std::uint32_t minor) {
    return CPref::open_pref(company, product, static_cast<int>(major), static_cast<int>(minor));
}
