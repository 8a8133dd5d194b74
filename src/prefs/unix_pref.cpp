// CUnixPref: the preference file, read at open and rewritten at close.
#include "prefs/unix_pref.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/dbcs.h"
#include "core/txmapso.h"
#include "core/txslist.h"

struct CUnixPref::PrefEntry {
    char* pKey;    // spelling of the first appearance, unescaped
    char* pValue;  // unescaped

    ~PrefEntry() {
        delete[] pKey;
        delete[] pValue;
    }
};

namespace {

constexpr std::size_t kReadChunk = 16000;

// A NUL-terminated copy of n bytes, or null when out of memory.
char* CopyText(const char* text, std::size_t n) {
    char* copy = new (std::nothrow) char[n + 1];
    if (copy != nullptr) {
        if (n != 0) std::memcpy(copy, text, n);  // text may be null then
        copy[n] = '\0';
    }
    return copy;
}

// A new buffer with one reference holding `text` and its NUL.  A text too
// long for a buffer's 32-bit size is refused rather than cut.
std::int32_t NewTextBuffer(const char* text, IQSABuffer*& buffer) {
    const std::size_t n = std::strlen(text);
    if (n >= UINT32_MAX) return E_OUTOFMEMORY;
    return CTXBuffer::FromCharArray(text, static_cast<std::uint32_t>(n + 1), &buffer);
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A key with A-Z lowered, the form the map files entries under.  Short keys
// stay on the stack; ok() is false when a long one found no memory.
class LoweredKey {
public:
    LoweredKey(const char* key, std::size_t n) : m_pText(n < sizeof m_small ? m_small : new (std::nothrow) char[n + 1]) {
        if (m_pText == nullptr) return;
        std::transform(key, key + n, m_pText, LowerAscii);
        m_pText[n] = '\0';
    }
    explicit LoweredKey(const char* key) : LoweredKey(key, std::strlen(key)) {}
    ~LoweredKey() {
        if (m_pText != m_small) delete[] m_pText;
    }
    LoweredKey(const LoweredKey&) = delete;
    LoweredKey& operator=(const LoweredKey&) = delete;

    bool ok() const { return m_pText != nullptr; }
    const char* get() const { return m_pText; }

private:
    char m_small[256];
    char* m_pText;
};

// The escape of one byte ("%0a", "%3d", "%25"), or null when it stands as is.
const char* EscapeOf(char c) {
    switch (c) {
        case '\n': return "%0a";
        case '=': return "%3d";
        case '%': return "%25";
        default: return nullptr;
    }
}

// Unescapes `src` into `dst`, which may be `src` itself (the result is never
// longer).  Answers the length written before the NUL.
std::size_t UnescapeInto(char* dst, const char* src) {
    std::size_t n = 0;
    for (const char* p = src; *p != '\0'; ++p) {
        if (*p != '%') {
            dst[n++] = *p;
            continue;
        }
        if (p[1] == '\0') break;  // "%" last: dropped
        if (p[2] == '\0') {       // "%" and one byte: the byte stays
            dst[n++] = p[1];
            break;
        }
        // strtol over exactly the two bytes, with its leniencies (leading
        // blanks, a sign, "0x"): the file may have been written by others.
        const char hex[3] = {p[1], p[2], '\0'};
        const char byte = static_cast<char>(std::strtol(hex, nullptr, 16) & 0xFF);
        if (byte == '\0') break;
        dst[n++] = byte;
        p += 2;
    }
    dst[n] = '\0';
    return n;
}

// Follows symbolic links from `path` to the name that is not one (which may
// not exist yet), into `out` (PATH_MAX bytes).  False for a loop, a name that
// does not fit, or a link that cannot be read.
bool ResolveLinks(const char* path, char* out) {
    if (std::strlen(path) >= PATH_MAX) return false;
    std::strcpy(out, path);
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char link[PATH_MAX];
        const ssize_t n = readlink(out, link, sizeof link - 1);
        if (n < 0) return false;
        link[n] = '\0';
        // A relative link is relative to the directory holding it.
        const char* slash = std::strrchr(out, '/');
        const std::size_t dirLength = link[0] == '/' || slash == nullptr ? 0 : static_cast<std::size_t>(slash - out) + 1;
        if (dirLength + static_cast<std::size_t>(n) >= PATH_MAX) return false;
        std::memcpy(out + dirLength, link, static_cast<std::size_t>(n) + 1);
    }
    return false;
}

// Creates a new file beside `target` under an unpredictable name, with mode
// 0666 less the umask (and any default ACL), as a plain fopen would.  The
// name goes to `temp` (PATH_MAX bytes).  The descriptor, or -1.
int CreateSibling(const char* target, char* temp) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::size_t kRandom = 8;
    const std::size_t n = std::strlen(target);
    if (n + 2 + kRandom >= PATH_MAX) return -1;
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char bytes[kRandom];
        if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
            // No entropy yet: O_EXCL still keeps the name from being taken over.
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            unsigned long mix = static_cast<unsigned long>(ts.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 16) ^
                                (++counter * 2654435761u);
            for (unsigned char& b : bytes) b = static_cast<unsigned char>(mix >>= 5);
        }
        std::memcpy(temp, target, n);
        temp[n] = '.';
        for (std::size_t i = 0; i < kRandom; ++i) temp[n + 1 + i] = kChars[bytes[i] % (sizeof kChars - 1)];
        temp[n + 1 + kRandom] = '\0';
        const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

CUnixPref::CUnixPref(const char* company, const char* product, int major, int minor)
    : m_pFileName(nullptr),
      m_nFd(-1),
      m_pFile(nullptr),
      m_bDirty(0),
      m_pPrefList(nullptr),
      m_pPrefMap(nullptr),
      m_szSubPref(),
      m_bUnreadable(0) {
    init_pref(company, product, major, minor);
}

CUnixPref::~CUnixPref() { Close(); }

CPref* CUnixPref::open_pref(const char* company, const char* product, int major, int minor) {
    CUnixPref* pref = new (std::nothrow) CUnixPref(company, product, major, minor);
    if (pref != nullptr && pref->last_error() < 0) {
        delete pref;
        pref = nullptr;
    }
    return pref;
}

void CUnixPref::Close() {
    WriteBack();
    RemoveIfEmpty();
    CloseFile();
    if (m_pPrefList != nullptr) {
        for (void* entry : *m_pPrefList) delete static_cast<PrefEntry*>(entry);
    }
    delete m_pPrefMap;
    delete m_pPrefList;
    delete[] m_pFileName;
    m_pPrefMap = nullptr;
    m_pPrefList = nullptr;
    m_pFileName = nullptr;
    m_bDirty = 0;
    m_bUnreadable = 0;
    m_szSubPref[0] = '\0';
}

void CUnixPref::CloseFile() {
    if (m_pFile != nullptr) std::fclose(m_pFile);
    m_pFile = nullptr;
    m_nFd = -1;
}

std::int32_t CUnixPref::init_pref(const char* company, const char* product, int major, int minor) {
    Close();  // a store opened again first closes what it held
    m_lLastError = FormPath(company, product, major, minor);
    if (m_lLastError >= 0) {
        m_pPrefList = new (std::nothrow) CTXSimpleList();
        m_pPrefMap = new (std::nothrow) CTXMapStringToOb(10);
        if (m_pPrefList == nullptr || m_pPrefMap == nullptr) {
            m_lLastError = E_OUTOFMEMORY;
        } else {
            Load();
        }
    }
    return m_lLastError;
}

std::int32_t CUnixPref::FormPath(const char* company, const char* product, int major, int minor) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return E_FAIL;

    char path[kMaxPathLength + 1];
    std::size_t length = 0;
    auto append = [&](const char* text, std::size_t n) {
        if (length > kMaxPathLength || n > kMaxPathLength - length) {
            length = kMaxPathLength + 1;  // stays too long
            return;
        }
        std::memcpy(path + length, text, n);
        length += n;
    };
    // A name contributes its text up to the first "," or space, and "_".
    auto appendName = [&](const char* name) {
        if (name == nullptr) return;
        const char* comma = TXFindChar(name, ',');
        const char* space = TXFindChar(name, ' ');
        const char* end = comma == nullptr ? space : space == nullptr ? comma : std::min(comma, space);
        append(name, end != nullptr ? static_cast<std::size_t>(end - name) : std::strlen(name));
        append("_", 1);
    };
    append(home, std::strlen(home));
    append("/.", 2);
    appendName(company);
    appendName(product);
    char versions[32];
    const int n = std::snprintf(versions, sizeof versions, "%d%d", major, minor);
    append(versions, static_cast<std::size_t>(n));
    if (length > kMaxPathLength) return E_INVALIDARG;

    m_pFileName = CopyText(path, length);
    return m_pFileName != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---------------------------------------------------------------------------
// Loading

void CUnixPref::Load() {
    m_pFile = std::fopen(m_pFileName, "re");
    if (m_pFile == nullptr) {
        // Only a missing file is an empty store; one that is there but cannot
        // be opened holds data this store cannot see.
        if (errno != ENOENT) m_bUnreadable = 1;
        return;
    }
    m_nFd = fileno(m_pFile);

    struct stat st;
    char* text = nullptr;
    std::size_t got = 0;
    if (fstat(m_nFd, &st) != 0) {
        m_bUnreadable = 1;
    } else if (st.st_size > 0) {
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        text = size <= SIZE_MAX - 10 ? new (std::nothrow) char[size + 10] : nullptr;
        if (text == nullptr) {
            m_bUnreadable = 1;
        } else {
            while (got < size + 9) {
                const std::size_t n = std::fread(text + got, 1, std::min(kReadChunk, size + 9 - got), m_pFile);
                if (n == 0) break;
                got += n;
            }
            if (std::ferror(m_pFile) != 0) m_bUnreadable = 1;
            text[got] = '\0';
        }
    }
    CloseFile();
    if (m_bUnreadable == 0 && got > 0) Parse(text);
    delete[] text;
}

void CUnixPref::Parse(char* text) {
    for (char* line = text; line != nullptr && *line != '\0';) {
        char* end = std::strchr(line, '\n');
        if (end != nullptr) *end++ = '\0';
        char* equals = std::strchr(line, '=');
        if (equals != nullptr) {
            *equals = '\0';
            const std::size_t keyLength = UnescapeInto(line, line);
            char* value = equals + 1;
            const std::size_t valueLength = UnescapeInto(value, value);
            PrefEntry* entry = FindOrAdd(line, keyLength);
            char* copy = entry != nullptr ? CopyText(value, valueLength) : nullptr;
            if (copy == nullptr) {
                // Out of memory: what is held is not the whole file.
                m_bUnreadable = 1;
                return;
            }
            delete[] entry->pValue;
            entry->pValue = copy;
        }
        line = end;
    }
}

// ---------------------------------------------------------------------------
// Entries

CUnixPref::PrefEntry* CUnixPref::Find(const char* lowered) const {
    void* entry = nullptr;
    if (m_pPrefMap == nullptr || m_pPrefMap->Lookup(lowered, entry) == 0) return nullptr;
    return static_cast<PrefEntry*>(entry);
}

CUnixPref::PrefEntry* CUnixPref::FindOrAdd(const char* key, std::size_t keyLength) {
    LoweredKey lowered(key, keyLength);
    if (!lowered.ok() || m_pPrefMap == nullptr) return nullptr;
    if (PrefEntry* found = Find(lowered.get())) return found;

    PrefEntry* entry = new (std::nothrow) PrefEntry{CopyText(key, keyLength), CopyText("", 0)};
    if (entry == nullptr) return nullptr;
    if (entry->pKey == nullptr || entry->pValue == nullptr || m_pPrefList->AddTail(entry) == nullptr) {
        delete entry;
        return nullptr;
    }
    m_pPrefMap->SetAt(lowered.get(), entry);
    return entry;
}

std::int32_t CUnixPref::read_pref(const char* key, IQSABuffer*& value) {
    if (key == nullptr) return E_INVALIDARG;
    value = nullptr;
    LoweredKey lowered(key);
    if (!lowered.ok()) return E_OUTOFMEMORY;
    const PrefEntry* entry = Find(lowered.get());
    if (entry == nullptr) return E_FAIL;
    return NewTextBuffer(entry->pValue, value);
}

std::int32_t CUnixPref::write_pref(const char* key, IQSABuffer* value) {
    if (key == nullptr || value == nullptr) return E_INVALIDARG;
    if (m_pPrefMap == nullptr) return KV_E_BADSTATE;  // init_pref failed
    unsigned char* data = nullptr;
    std::uint32_t size = 0;
    value->Get(data, size);
    std::size_t length = 0;
    if (data != nullptr) {
        const void* nul = std::memchr(data, '\0', size);
        length = nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - data) : size;
    }
    char* text = CopyText(reinterpret_cast<const char*>(data), length);
    PrefEntry* entry = text != nullptr ? FindOrAdd(key, std::strlen(key)) : nullptr;
    if (entry == nullptr) {
        delete[] text;
        return E_OUTOFMEMORY;
    }
    delete[] entry->pValue;
    entry->pValue = text;
    m_bDirty = 1;
    return S_OK;
}

std::int32_t CUnixPref::delete_pref(const char*) { return E_NOTIMPL; }

std::int32_t CUnixPref::remove_indexed_pref(const char*) { return E_NOTIMPL; }

std::int32_t CUnixPref::remove_pref(const char* key) {
    if (key == nullptr) return E_INVALIDARG;
    LoweredKey lowered(key);
    if (!lowered.ok()) return E_OUTOFMEMORY;
    PrefEntry* entry = Find(lowered.get());
    if (entry == nullptr) return E_FAIL;
    m_pPrefMap->RemoveKey(lowered.get());
    m_pPrefList->RemoveAt(m_pPrefList->Find(entry));
    delete entry;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Sub-levels

std::int32_t CUnixPref::BeginSubPref(const char* name) {
    if (name == nullptr) return E_INVALIDARG;
    const std::size_t length = std::strlen(m_szSubPref);
    const std::size_t n = std::strlen(name);
    if (n >= kSubPrefSize - 1 - length) return E_INVALIDARG;  // "\" + name must fit
    m_szSubPref[length] = '\\';
    std::memcpy(m_szSubPref + length + 1, name, n + 1);
    return S_OK;
}

std::int32_t CUnixPref::EndSubPref() {
    char* last = const_cast<char*>(TXReverseFindChar(m_szSubPref, '\\'));
    if (last == nullptr) return E_FAIL;
    *last = '\0';
    return S_OK;
}

std::int32_t CUnixPref::GetPrefKey(std::uint32_t index, IQSABuffer*& name) {
    name = nullptr;
    if (m_pPrefMap == nullptr) return E_FAIL;
    const std::size_t prefixLength = std::strlen(m_szSubPref);
    LoweredKey prefix(m_szSubPref, prefixLength);
    if (!prefix.ok()) return E_OUTOFMEMORY;
    std::uint32_t counted = 0;
    for (TXPOSITION pos = m_pPrefMap->GetStartPosition(); pos != nullptr;) {
        const char* key = nullptr;
        void* entry = nullptr;
        m_pPrefMap->GetNextAssoc(pos, key, entry);
        if (std::strncmp(key, prefix.get(), prefixLength) != 0 || key[prefixLength] == '\0') continue;
        if (counted++ == index) {
            return NewTextBuffer(static_cast<PrefEntry*>(entry)->pKey + prefixLength + 1, name);
        }
    }
    return E_FAIL;
}

// ---------------------------------------------------------------------------
// Escaping

int CUnixPref::EscapeNewLine(const char* text, char*& escaped) {
    escaped = nullptr;
    if (text == nullptr) return 0;
    const std::size_t n = std::strlen(text);
    if (std::find_if(text, text + n, EscapeOf) == text + n) return 0;
    escaped = new (std::nothrow) char[3 * n + 1];
    if (escaped == nullptr) return 0;
    char* out = escaped;
    for (const char* p = text; *p != '\0'; ++p) {
        const char* escape = EscapeOf(*p);
        if (escape != nullptr) {
            std::memcpy(out, escape, 3);
            out += 3;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    return 1;
}

int CUnixPref::UnescapeNewLine(const char* text, char*& unescaped) {
    unescaped = nullptr;
    if (text == nullptr || TXFindChar(text, '%') == nullptr) return 0;
    unescaped = new (std::nothrow) char[std::strlen(text) + 1];
    if (unescaped == nullptr) return 0;
    UnescapeInto(unescaped, text);
    return 1;
}

void CUnixPref::post_read(IQSABuffer* value) {
    if (value == nullptr) return;
    unsigned char* data = nullptr;
    std::uint32_t size = 0;
    value->Get(data, size);
    for (std::uint32_t i = 0; data != nullptr && i < size && data[i] != '\0'; ++i) {
        if (data[i] == '\n') {
            data[i] = '\0';
            value->SetSize(i + 1);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Write-back

bool CUnixPref::WriteEntries() {
    auto writeEscaped = [this](const char* text) {
        for (const char* c = text; *c != '\0'; ++c) {
            const char* escape = EscapeOf(*c);
            if (escape != nullptr) {
                std::fputs(escape, m_pFile);
            } else {
                std::putc(*c, m_pFile);
            }
        }
    };
    for (void* p : *m_pPrefList) {
        const PrefEntry* entry = static_cast<const PrefEntry*>(p);
        writeEscaped(entry->pKey);
        std::putc('=', m_pFile);
        writeEscaped(entry->pValue);
        std::putc('\n', m_pFile);
    }
    return std::ferror(m_pFile) == 0;
}

void CUnixPref::WriteBack() {
    if (m_bDirty == 0 || m_bUnreadable != 0 || m_pFileName == nullptr || m_pPrefList == nullptr) return;

    char target[PATH_MAX];
    if (!ResolveLinks(m_pFileName, target)) return;
    struct stat st;
    const bool exists = lstat(target, &st) == 0;
    if (exists ? !S_ISREG(st.st_mode) : errno != ENOENT) return;
    // A file this process may not write stays as it is, as it would for a
    // plain rewrite: the rename must not get round its permissions.
    if (exists && faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) return;

    char temp[PATH_MAX];
    const int fd = CreateSibling(target, temp);
    if (fd < 0) return;
    bool ok = true;
    if (exists) {
        // The replacement is the same file to its owner: owner first (which
        // may clear set-id bits), then the permission bits.  Only root can
        // give a file away; otherwise it stays ours.
        const int chowned = fchown(fd, st.st_uid, st.st_gid);
        (void)chowned;
        ok = fchmod(fd, st.st_mode & 07777) == 0;
    }
    m_pFile = ok ? fdopen(fd, "w") : nullptr;
    if (m_pFile == nullptr) {
        close(fd);
        unlink(temp);
        return;
    }
    m_nFd = fd;
    ok = WriteEntries() && std::fflush(m_pFile) == 0 && fsync(fd) == 0;
    ok = std::fclose(m_pFile) == 0 && ok;
    m_pFile = nullptr;
    m_nFd = -1;
    if (!ok || rename(temp, target) != 0) unlink(temp);
}

void CUnixPref::RemoveIfEmpty() {
    if (m_bUnreadable != 0 || m_pFileName == nullptr || m_pPrefList == nullptr || !m_pPrefList->IsEmpty()) return;
    struct stat st;
    if (stat(m_pFileName, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(m_pFileName);
}
