// DLLAccess over dlopen/dlsym/dlclose/dlerror.
#include "platform/dllacces.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/txstring.h"
#include "platform/dllpath.h"
#include "platform/kvassert.h"

namespace {

// Replaces an owned character array with a copy of `text`; null keeps it.
void ReplaceOwned(char*& member, const char* text) {
    // A null text, or a failed allocation, leaves the member exactly as it was.
    if (text == nullptr) return;
    std::size_t len = std::strlen(text);
    char* copy = new (std::nothrow) char[len + 1];
    if (copy == nullptr) return;
    std::memcpy(copy, text, len + 1);
    // The old array is freed only after the copy exists, so `member` always points at a whole
    // string or at null.
    delete[] member;
    member = copy;
}

// Search candidates and link texts longer than this are skipped.
constexpr std::size_t kMaxCandidate = 1024;
// Chains of symbolic links longer than this are taken as loops (the kernel's
// own limit).
constexpr int kMaxLinkHops = 40;

// dir + "/" + text into buf (kMaxCandidate + 1 bytes); false when too long.
bool JoinPath(char* buf, const char* dir, std::size_t dirLen, const char* text) {
    // "%.*s" reads only dirLen bytes of dir, so dir may be a field inside a longer string;
    // snprintf reports the full length it wanted, and a length above kMaxCandidate means the
    // output was cut short. For example, ("/lib", 4, "x.so") gives "/lib/x.so", n 9.
    int n = std::snprintf(buf, kMaxCandidate + 1, "%.*s/%s", static_cast<int>(dirLen), dir, text);
    return n >= 0 && static_cast<std::size_t>(n) <= kMaxCandidate;
}

bool IsLetter(char c) {
    // Setting bit 0x20 folds ASCII upper case to lower, so 'A' (0x41) becomes 'a' (0x61);
    // characters that are not letters still fall outside the range.
    char lower = static_cast<char>(c | 0x20);
    return lower >= 'a' && lower <= 'z';
}

// Resolves dir/name, following symbolic links, into `resolved` (PATH_MAX
// bytes).  False when the file is missing, a link cannot be read, or the
// chain is too long.
bool ResolveCandidate(const char* dir, std::size_t dirLen, const char* name, char* resolved) {
    char candidate[kMaxCandidate + 1];
    if (!JoinPath(candidate, dir, dirLen, name)) return false;
    for (int hops = 0;; ++hops) {
        struct stat st;
        // lstat does not follow the link, so each hop is seen on its own, and a missing target
        // ends the search.
        if (lstat(candidate, &st) != 0) return false;
        if (!S_ISLNK(st.st_mode)) break;
        // The check comes after lstat, so 40 links are followed and a 41st is refused.
        if (hops == kMaxLinkHops) return false;
        char text[kMaxCandidate + 1];
        ssize_t n = readlink(candidate, text, sizeof text);
        // readlink writes no terminator, and a result filling the whole buffer may have been cut
        // short, so it is refused.
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) return false;
        text[n] = '\0';
        if (text[0] == '/') {
            std::memcpy(candidate, text, static_cast<std::size_t>(n) + 1);
        } else {
            // Relative link text names a file in the link's own directory.
            const char* slash = std::strrchr(candidate, '/');
            std::size_t linkDirLen = static_cast<std::size_t>(slash - candidate);
            char next[kMaxCandidate + 1];
            // The join is built in a separate buffer because its source is `candidate` itself.
            if (!JoinPath(next, candidate, linkDirLen, text)) return false;
            std::memcpy(candidate, next, sizeof next);
        }
    }
    // realpath then resolves "." and ".." and any links in the directory part; `resolved` needs
    // PATH_MAX bytes.
    return realpath(candidate, resolved) != nullptr;
}

}  // namespace

DLLAccess::DLLAccess()
    : m_handle(nullptr),
      m_curError(kNoError),
      m_pErrorString(nullptr),
      m_bIsOpen(0),
      m_pDLLName(nullptr),
      m_pVersion(nullptr) {}

// The result of open is only visible afterwards through the error state and the open flag.
DLLAccess::DLLAccess(const char* dllName, unsigned short type) : DLLAccess() { open(dllName, type); }

DLLAccess::~DLLAccess() {
    if (m_bIsOpen) close();
    delete[] m_pErrorString;
    delete[] m_pDLLName;
    delete[] m_pVersion;
}

void DLLAccess::SetError(std::int32_t error, const char* text) {
    m_curError = error;
    setErrorString(text);
}

int DLLAccess::open(const char* dllName, unsigned short type) {
    KV_ASSERT(dllName);
    // A second open fails and keeps the handle already loaded.
    if (m_bIsOpen) {
        SetError(kOpenError, "DLL already open");
        return 1;
    }

    DLLAccessPath* paths = GetDLLAccessPath();
    const char* dir = type != 0 ? paths->GetPath(type) : nullptr;
    // The directory is joined with no separator, so "/opt/kv/" + "libfoo.so" gives
    // "/opt/kv/libfoo.so"; the path GetPath returns must end with its own slash.
    CTXString path = dir != nullptr ? CTXString(dir) + dllName : CTXString(dllName);

    m_handle = dlopen(path, RTLD_LAZY);
    if (m_handle == nullptr) {
        // ReplaceOwned copies the loader's message before any later dl call can overwrite it.
        SetError(kOpenError, dlerror());
        return 1;
    }
    m_bIsOpen = 1;
    SetError(kNoError, "");
    setDLLName(path);
    findVersion(path);

    // SetDLLAccessPath is an optional export; when the library has it, the process's path table is
    // handed to it.
    void* setter = dlsym(m_handle, "SetDLLAccessPath");
    if (setter != nullptr) {
        paths->PassDLLAccessPath(reinterpret_cast<DLLAccessPathSetter>(setter));
    }
    if (g_bReportQSACreateInstancePointer != 0) {
        std::printf("    Entry Point %s %p\n", dllName, dlsym(m_handle, "QSACreateInstance"));
    }
    m_curError = kNoError;
    return 0;
}

int DLLAccess::close() {
    if (!m_bIsOpen) {
        SetError(kOpenError, "DLL not loaded");
        return 1;
    }
    dlclose(m_handle);
    m_handle = nullptr;
    m_bIsOpen = 0;
    SetError(kNoError, "");
    // The name is cleared, but the version from the last open is kept.
    setDLLName("");
    return 0;
}

void* DLLAccess::getSymbol(const char* symbol) {
    if (!m_bIsOpen) {
        SetError(kSymbolError, "DLL not loaded");
        return nullptr;
    }
    // Clearing dlerror first pairs any message with this dlsym; a symbol whose value is null
    // yields no message, so the error text becomes "" while the code is still kSymbolError.
    dlerror();  // forget any earlier loader message
    void* address = dlsym(m_handle, symbol);
    if (address == nullptr) {
        const char* text = dlerror();
        SetError(kSymbolError, text != nullptr ? text : "");
    }
    return address;
}

void DLLAccess::setErrorString(const char* text) { ReplaceOwned(m_pErrorString, text); }
void DLLAccess::setDLLName(const char* name) { ReplaceOwned(m_pDLLName, name); }
void DLLAccess::setVersion(const char* version) { ReplaceOwned(m_pVersion, version); }

void DLLAccess::findVersion(const char* name) {
    delete[] m_pVersion;
    m_pVersion = nullptr;
    if (name == nullptr) return;

    CTXString list;
    if (const char* env = std::getenv("LD_LIBRARY_PATH")) {
        list = env;
        list += ";";
    }
    // Fields are split at ';', with LD_LIBRARY_PATH's fields searched before /usr/lib and /lib.
    list += "/usr/lib;/lib";

    const char* p = list;
    while (*p != '\0') {
        const char* end = std::strchr(p, ';');
        std::size_t len = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        const char* dir = p;
        p += len;
        if (*p == ';') ++p;
        if (len == 0) continue;  // empty fields are skipped, as strtok does

        char resolved[PATH_MAX];
        if (!ResolveCandidate(dir, len, name, resolved)) continue;
        const char* tail = resolved + std::strlen(resolved);
        while (tail > resolved && !IsLetter(tail[-1])) --tail;
        // The first directory where the name resolves decides the version; later directories are
        // not tried.
        setVersion(*tail != '\0' ? tail + 1 : tail);
        return;
    }
}

void DLLAccess::CreateName(const char* shortName, const char* longName, char* buffer,
                           std::uint32_t& length) {
    // The defaults are version 6.0.
    CreateName(shortName, longName, buffer, length, 6, 0);
}

void DLLAccess::CreateName(const char* /*shortName*/, const char* longName, char* buffer,
                           std::uint32_t& length, std::uint32_t major, std::uint32_t minor) {
    // `length` is the buffer's capacity on entry and the count of characters written on return, 0
    // when nothing is written.
    if (length == 0) return;  // no room even for the terminator
    buffer[0] = '\0';
    if (std::strlen(longName) + EXTRA_BUF_LEN > length) {
        length = 0;
        return;
    }
    // For example, "libkv" with 6 and 0 gives "libkv.so.6.0", and length becomes 12.
    int n = std::snprintf(buffer, length, "%s.so.%u.%u", longName, major, minor);
    length = n > 0 ? static_cast<std::uint32_t>(n) : 0;
}
