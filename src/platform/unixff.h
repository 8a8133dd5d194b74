// CUnixFindFile: CFindFile over the POSIX directory stream, matching names
// with pmatch.  The stream is open only while a directory is being read.
#ifndef KV_PLATFORM_UNIXFF_H
#define KV_PLATFORM_UNIXFF_H

#include <dirent.h>

#include "platform/findfile.h"

// 1 when the whole `string` matches the whole wildcard `pattern`, else 0.
//   ?       any one character
//   *       any run of characters, the empty one included
//   [set]   one character of the set; [!set] one character not in it.  A ']'
//           right after '[' or '[!' is a member; "x-y" is the range of codes
//           x..y unless y is the closing ']'; a '[' without a closing ']' is
//           an ordinary character.
// Everything else matches itself: case matters, there is no escape character
// and neither '/' nor a leading '.' is special.
int pmatch(const char* pattern, const char* string);

class CUnixFindFile : public CFindFile {
public:
    CUnixFindFile(const char* paths, const char* delimiters, const char* pattern);
    ~CUnixFindFile() override;

protected:
    int OS_OpenDirectory(const char* dir) override;
    const char* OS_GetNextFile() override;
    void OS_CloseDirectory() override;
    int OS_InitPattern() override;
    // pmatch; a finder made without a pattern matches no name.
    int OS_FileMatchesPattern(const char* name) override;
    void OS_FreePattern() override;

    DIR* m_pDir;                  // the directory being read, or null
    struct dirent* m_pDirEntry;   // entry last read from m_pDir
};

#endif  // KV_PLATFORM_UNIXFF_H
