// CTXMapStringToOb: hash map from string keys to untyped pointers, which it
// does not own.  Case-sensitive by default; with SetCaseSensitive(0) keys are
// compared with strcasecmp and hashed as if A-Z were lower case.  Change the
// rule only while the map is empty: entries stay in the bucket of the rule
// they were added under.  See core/txmap.h for the table's invariants.
#ifndef KV_CORE_TXMAPSO_H
#define KV_CORE_TXMAPSO_H

#include "core/txmap.h"

class CTXMapStringToOb : public CTXMapT<CTXMapStringToOb, void*> {
public:
    explicit CTXMapStringToOb(int nBlockSize = 10);

    void SetCaseSensitive(int bCaseSensitive) { m_bCaseSensitive = bCaseSensitive; }
    int IsCaseSensitive() const { return m_bCaseSensitive; }

    void SetAt(const char* key, void* value) { (*this)[key] = value; }

    using CTXMapT::GetNextAssoc;
    // As GetNextAssoc(pos, CTXString&, void*&), giving the key's characters
    // (valid until the entry is removed) without copying them.
    void GetNextAssoc(TXPOSITION& pos, const char*& key, void*& value) const;

private:
    friend class CTXMapT<CTXMapStringToOb, void*>;

    std::uint32_t HashOf(const char* key) const;
    bool KeysEqual(const char* a, const char* b) const;

    std::int32_t m_bCaseSensitive = 1;
};

#endif  // KV_CORE_TXMAPSO_H
