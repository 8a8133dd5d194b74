// Character functions, single-byte forms.  Multi-byte mode is never switched
// on, so each function is the plain C-string operation.
#include "core/dbcs.h"

#include <cstring>

int DBCSEnabled = -1;

int TXIsDBCSEnabled() {
    DBCSEnabled = 0;
    return 0;
}

const char* TXGetNextChar(const char* p) {
    return p != nullptr ? p + 1 : nullptr;
}

// No check against start: callers never step back past the first character.
const char* TXGetPrevChar(const char* /*start*/, const char* p) {
    return p != nullptr ? p - 1 : nullptr;
}

int TXIsEqual(const char* p, char c) {
    return p != nullptr && *p == c ? 1 : 0;
}

const char* TXFindChar(const char* s, char c) {
    return std::strchr(s, c);
}

const char* TXReverseFindChar(const char* s, char c) {
    return std::strrchr(s, c);
}

const char* TXFindString(const char* s, const char* sub) {
    return std::strstr(s, sub);
}

int TXCompareStrings(const char* a, const char* b, unsigned n) {
    if (a == nullptr || b == nullptr) {
        if (a == b) return 0;
        return a == nullptr ? -1 : 1;
    }
    return std::strncmp(a, b, n);
}

int TXIsLeadByte(char /*c*/) {
    TXIsDBCSEnabled();
    return 0;
}

int GetDBCSCodePage() {
    return 0;
}
