// DLLAccessPath: the table of library directories by library type, handed on
// to every library DLLAccess loads, and the PATH prefix for those libraries.
//
// Invariants:
//  - every stored directory is non-empty and ends in "/";
//  - keys are the type names of zm_pszDllTypeNames (or any name received in
//    a descriptor); one directory per name, a later SetPath replaces it;
//  - m_strSavedPath is empty, or the complete "PATH=..." entry as it was
//    before the first AddPathToEnvironment not yet undone by
//    RestoreEnvironment ("PATH" alone when it was unset).
//
// Access-path descriptor: entries "<type name>=<directory>", each followed by
// one NUL, the whole followed by one more NUL:
//   "DT_Plugins=/opt/x/plugins/\0\0"
//
// The reference count starts at 0; Release at 0 or below deletes the object.
// The program's one table is the global Setshell, declared below.
#ifndef KV_PLATFORM_DLLPATH_H
#define KV_PLATFORM_DLLPATH_H

#include <cstdint>

#include "core/txmapss.h"
#include "core/txstring.h"

// A receiver of an access-path descriptor: the program's SetDLLAccessPath and
// the one each loaded library may export answer through this form.
using DLLAccessPathSetter = std::int32_t (*)(const char* descriptor);

class DLLAccessPath {
public:
    // Library types: indexes into zm_pszDllTypeNames.
    enum : unsigned short {
        DT_NotDef = 0,
        DT_Plugins = 1,
        DT_Codecs = 2,
        DT_EncSDK = 3,
        DT_Common = 4,
        DT_Update = 5,
        kNumDllTypes = 6
    };
    static const char* const zm_pszDllTypeNames[kNumDllTypes];

    DLLAccessPath();
    // Restores PATH, then destroys the table.
    virtual ~DLLAccessPath();
    virtual std::uint32_t AddRef();
    virtual std::uint32_t Release();
    DLLAccessPath(const DLLAccessPath&) = delete;
    DLLAccessPath& operator=(const DLLAccessPath&) = delete;

    // Stores every "name=directory" entry of a descriptor (entries without
    // "=" are skipped).  A null descriptor answers S_OK.
    std::int32_t SetAccessPaths(const char* descriptor);
    // Stores `path` (with "/" appended when missing) under the type; a null
    // or empty path stores nothing.  A type index above 5 answers E_FAIL.
    std::int32_t SetPath(const char* typeName, const char* path);
    std::int32_t SetPath(unsigned short type, const char* path);
    // The stored directory (owned by the table, valid until it is replaced)
    // or null.
    const char* GetPath(const char* typeName);
    const char* GetPath(unsigned short type);
    // The type's name, or null for an index above 5.
    static const char* GetLibTypeName(unsigned short type);
    int GetNumPaths() const { return m_mapPaths.GetCount(); }
    // Forgets every stored directory.
    void RemoveAllPaths() { m_mapPaths.RemoveAll(); }

    // Calls `setter` with the descriptor of all entries (not at all when the
    // table is empty); the setter's answer is not examined.  E_FAIL when the
    // descriptor cannot be allocated.
    std::int32_t PassDLLAccessPath(DLLAccessPathSetter setter);

    // Puts `path` and ";" in front of PATH, saving the original entry the
    // first time.  E_FAIL when the environment cannot be changed.
    std::int32_t AddPathToEnvironment(const char* path);
    // Puts the saved PATH entry back (an originally unset PATH is unset
    // again, not left empty) and forgets it; nothing to do when nothing is
    // saved.
    std::int32_t RestoreEnvironment();

private:
    std::int32_t m_lRefCount;
    CTXMapStringToString m_mapPaths;
    CTXString m_strSavedPath;
};

// The program's one table, constructed before main and destroyed (restoring
// PATH) after it returns.
extern DLLAccessPath Setshell;

// The address of Setshell.
DLLAccessPath* GetDLLAccessPath();

// Stores the entries of an access-path descriptor in Setshell; answers the
// result of SetAccessPaths.  Exported from the program, so that a loaded
// library can hand directories back.
extern "C" std::int32_t SetDLLAccessPath(const char* descriptor);

#endif  // KV_PLATFORM_DLLPATH_H
