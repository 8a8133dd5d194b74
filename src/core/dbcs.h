// Character functions: the seam for multi-byte character sets.  Multi-byte
// mode is never on here, so each is the single-byte operation.
#ifndef KV_CORE_DBCS_H
#define KV_CORE_DBCS_H

extern int DBCSEnabled;  // -1 until TXIsDBCSEnabled first runs, then 0

int TXIsDBCSEnabled();
const char* TXGetNextChar(const char* p);
const char* TXGetPrevChar(const char* start, const char* p);
int TXIsEqual(const char* p, char c);
const char* TXFindChar(const char* s, char c);
const char* TXReverseFindChar(const char* s, char c);
const char* TXFindString(const char* s, const char* sub);
int TXCompareStrings(const char* a, const char* b, unsigned n);
int TXIsLeadByte(char c);
int GetDBCSCodePage();

#endif  // KV_CORE_DBCS_H
