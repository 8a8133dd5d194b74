// DLLAccessPath.  PATH is changed with setenv, which copies the value, so no
// string handed to the environment has to outlive this object.
#include "platform/dllpath.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "com/guids.h"
#include "platform/dllacces.h"

namespace {
// The saved PATH entry has the form "PATH=<value>"; kPathEntryLen (5) is the prefix
// RestoreEnvironment skips to get the value back.
constexpr char kPathName[] = "PATH";
constexpr char kPathEntry[] = "PATH=";
constexpr std::size_t kPathEntryLen = sizeof kPathEntry - 1;
}  // namespace

// Indexed by the type enum; these names are the table's keys for the numeric SetPath and GetPath.
const char* const DLLAccessPath::zm_pszDllTypeNames[kNumDllTypes] = {
    "DT_NotDef", "DT_Plugins", "DT_Codecs", "DT_EncSDK", "DT_Common", "DT_Update"};

DLLAccessPath::DLLAccessPath() : m_lRefCount(0), m_mapPaths(10) {}

DLLAccessPath::~DLLAccessPath() { RestoreEnvironment(); }

std::uint32_t DLLAccessPath::AddRef() { return static_cast<std::uint32_t>(++m_lRefCount); }

std::uint32_t DLLAccessPath::Release() {
    if (--m_lRefCount <= 0) {
        delete this;
        return 0;
    }
    return static_cast<std::uint32_t>(m_lRefCount);
}

std::int32_t DLLAccessPath::SetAccessPaths(const char* descriptor) {
    if (descriptor == nullptr) return S_OK;
    // Each entry ends at its own NUL, so stepping strlen+1 reaches the next one; the extra NUL
    // reads as an empty entry and stops the loop, e.g. "DT_Plugins=/opt/x/plugins/\0\0" yields one
    // entry.
    for (const char* entry = descriptor; *entry != '\0'; entry += std::strlen(entry) + 1) {
        const char* eq = std::strchr(entry, '=');
        if (eq == nullptr) continue;
        // The name is the text before the first "=", so a directory containing "=" is kept whole.
        CTXString typeName(entry, static_cast<int>(eq - entry));
        std::int32_t hr = SetPath(typeName, eq + 1);
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

std::int32_t DLLAccessPath::SetPath(const char* typeName, const char* path) {
    if (typeName == nullptr || path == nullptr || *path == '\0') return S_OK;
    CTXString value(path);  // `path` may be a stored directory itself
    // The path is non-empty here, so its last character exists; "/opt/x" is stored as "/opt/x/".
    if (path[std::strlen(path) - 1] != '/') value += '/';
    m_mapPaths[typeName] = value;
    return S_OK;
}

std::int32_t DLLAccessPath::SetPath(unsigned short type, const char* path) {
    const char* typeName = GetLibTypeName(type);
    return typeName != nullptr ? SetPath(typeName, path) : E_FAIL;
}

const char* DLLAccessPath::GetPath(const char* typeName) {
    if (typeName == nullptr) return nullptr;
    const CTXString* found = m_mapPaths.PLookup(typeName);
    return found != nullptr ? static_cast<const char*>(*found) : nullptr;
}

const char* DLLAccessPath::GetPath(unsigned short type) {
    const char* typeName = GetLibTypeName(type);
    return typeName != nullptr ? GetPath(typeName) : nullptr;
}

const char* DLLAccessPath::GetLibTypeName(unsigned short type) {
    // The type is unsigned, so only the upper bound needs checking.
    return type < kNumDllTypes ? zm_pszDllTypeNames[type] : nullptr;
}

std::int32_t DLLAccessPath::PassDLLAccessPath(DLLAccessPathSetter setter) {
    if (m_mapPaths.GetCount() == 0) return S_OK;

    CTXString key, value;
    // Each entry takes key, "=", value and a NUL, hence 2 beyond the two lengths: "DT_Plugins"
    // (10) with "/opt/x/plugins/" (15) gives 27, plus the final NUL makes 28.
    std::size_t total = 1;  // final NUL
    for (TXPOSITION pos = m_mapPaths.GetStartPosition(); pos != nullptr;) {
        m_mapPaths.GetNextAssoc(pos, key, value);
        total += static_cast<std::size_t>(key.GetLength() + value.GetLength()) + 2;
    }
    char* descriptor = new (std::nothrow) char[total];
    if (descriptor == nullptr) return E_FAIL;

    char* out = descriptor;
    // The second pass walks the unchanged map in the same order, so it writes exactly the bytes
    // the first pass counted.
    for (TXPOSITION pos = m_mapPaths.GetStartPosition(); pos != nullptr;) {
        m_mapPaths.GetNextAssoc(pos, key, value);
        std::size_t keyLen = static_cast<std::size_t>(key.GetLength());
        std::size_t valueLen = static_cast<std::size_t>(value.GetLength());
        std::memcpy(out, static_cast<const char*>(key), keyLen);
        out += keyLen;
        *out++ = '=';
        std::memcpy(out, static_cast<const char*>(value), valueLen + 1);  // with its NUL
        out += valueLen + 1;
    }
    *out = '\0';

    // The descriptor is freed as soon as the setter returns, so a setter must copy whatever it
    // keeps; SetAccessPaths copies into the table.
    setter(descriptor);
    delete[] descriptor;
    return S_OK;
}

std::int32_t DLLAccessPath::AddPathToEnvironment(const char* path) {
    if (path == nullptr) return S_OK;
    const char* env = std::getenv(kPathName);
    CTXString old(env != nullptr ? env : "");
    // An unset PATH is saved as the bare name, as putenv takes it for removal.
    if (m_strSavedPath.IsEmpty()) m_strSavedPath = env != nullptr ? kPathEntry + old : CTXString(kPathName);
    CTXString value(path);
    // Path "/a/" with PATH "/usr/bin" gives "/a/;/usr/bin"; with an empty or unset PATH it is
    // "/a/" alone.
    if (!old.IsEmpty()) value += ";" + old;
    return setenv(kPathName, value, 1) == 0 ? S_OK : E_FAIL;
}

std::int32_t DLLAccessPath::RestoreEnvironment() {
    if (m_strSavedPath.IsEmpty()) return S_OK;
    // An empty PATH would search the current directory: an unset one stays unset.
    int rc = m_strSavedPath == kPathName
                 ? unsetenv(kPathName)
                 : setenv(kPathName, static_cast<const char*>(m_strSavedPath) + kPathEntryLen, 1);
    // Forgetting the entry makes a second restore, such as the destructor's, do nothing.
    m_strSavedPath.Empty();
    return rc == 0 ? S_OK : E_FAIL;
}

// The program's table and the symbols exported to the libraries it loads.
DLLAccessPath Setshell;

// C linkage from the declaration in platform/dllacces.h.
__attribute__((visibility("default"))) std::int32_t g_bReportQSACreateInstancePointer = 0;

DLLAccessPath* GetDLLAccessPath() { return &Setshell; }

// Forwards a library's descriptor into the program's global table, using the same form the
// libraries receive.
extern "C" __attribute__((visibility("default"))) std::int32_t SetDLLAccessPath(const char* descriptor) {
    return Setshell.SetAccessPaths(descriptor);
}
