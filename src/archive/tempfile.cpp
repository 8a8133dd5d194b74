// KVTempFile: temporary files beside their final place, tracked for removal
// from a signal handler.
#include "archive/tempfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// mkostemp replaces the six X's; sizeof counts the null, so dir "out" gets 3 + 1 + 12 = 16 bytes,
// "out/.kzt.XXXXXX" and its terminator.
const char kPattern[] = ".kzt.XXXXXX";

// The table of files to remove on a signal.  A slot is taken (kWriting),
// filled, then published (kLive); RemoveAll reads only published slots.
enum : int { kFree = 0, kWriting = 1, kLive = 2 };
struct Tracked {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};
Tracked g_tracked[KVTempFile::kMaxTracked];

// Returns the slot, or -1 for a path too long or a full table; the compare-exchange gives a free
// slot to one caller only, and the path is copied before kLive is published, so a handler that
// sees kLive reads a whole path.
int Track(const char* path) {
    std::size_t length = std::strlen(path);
    if (length >= PATH_MAX) return -1;
    for (int i = 0; i < KVTempFile::kMaxTracked; ++i) {
        int expected = kFree;
        if (g_tracked[i].state.compare_exchange_strong(expected, kWriting)) {
            std::memcpy(g_tracked[i].path, path, length + 1);
            g_tracked[i].state.store(kLive);
            return i;
        }
    }
    return -1;
}

void Untrack(int slot) {
    if (slot >= 0) g_tracked[slot].state.store(kFree);
}

// Holds this thread's signals back while a file comes into existence and is
// tracked, or is removed and forgotten: a stop in between would leave it.
class SignalsHeld {
public:
    // Blocks every blockable signal; the destructor restores the saved mask, and whatever arrived
    // meanwhile is delivered then.
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &m_old);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t m_old;
};

}  // namespace

bool KVTempFile::Create(const char* dir, const char* mode) {
    Discard();
    std::size_t dirLength = std::strlen(dir);
    const bool slash = dirLength > 0 && dir[dirLength - 1] == '/';
    m_pPath = new (std::nothrow) char[dirLength + 1 + sizeof kPattern];
    if (m_pPath == nullptr) {
        errno = ENOMEM;
        return false;
    }
    std::memcpy(m_pPath, dir, dirLength);
    if (!slash) m_pPath[dirLength++] = '/';
    std::memcpy(m_pPath + dirLength, kPattern, sizeof kPattern);
    // Held until Track returns, so no handler runs while the file exists but is not yet in the
    // table.
    SignalsHeld held;
    int fd = mkostemp(m_pPath, O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        std::memcpy(m_pPath + dirLength, kPattern, sizeof kPattern);  // the pattern, for messages
        errno = error;
        return false;
    }
    // Set before Track, so Discard unlinks the file even when Track gave -1.
    m_bMade = true;
    m_nSlot = Track(m_pPath);
    // No stream owns the descriptor yet, so it is closed here; errno is saved because close and
    // Discard may change it.
    m_fp = fdopen(fd, mode);
    if (m_fp == nullptr) {
        int error = errno;
        close(fd);
        Discard();
        errno = error;
        return false;
    }
    return true;
}

bool KVTempFile::Close() {
    bool ok = m_fp == nullptr || std::fclose(m_fp) == 0;
    m_fp = nullptr;
    return ok;
}

// A failed Close stops before the rename and leaves the file temporary; after the rename the file
// is untracked and m_bMade cleared, so neither Discard nor RemoveAll unlinks the moved file.
bool KVTempFile::MoveTo(const char* path) {
    if (!Close() || !m_bMade) return false;
    if (rename(m_pPath, path) != 0) return false;
    m_bMade = false;
    Untrack(m_nSlot);
    m_nSlot = -1;
    return true;
}

void KVTempFile::Discard() {
    Close();
    SignalsHeld held;
    Untrack(m_nSlot);
    m_nSlot = -1;
    if (m_bMade) unlink(m_pPath);
    m_bMade = false;
    delete[] m_pPath;
    m_pPath = nullptr;
}

// Only atomic loads and unlink; slots still in kWriting are skipped.
void KVTempFile::RemoveAll() {
    for (Tracked& t : g_tracked)
        if (t.state.load() == kLive) unlink(t.path);
}

bool KVTempFile::ResolveTarget(const char* path, CTXString& target, CTXString& dir, int& error) {
    error = 0;
    target = path;
    struct stat st;
    if (*path == '\0' || path[std::strlen(path) - 1] == '/') {
        error = EISDIR;
        return false;
    }
    // A path lstat cannot reach is accepted as it stands; a link becomes its fully resolved
    // target, and a dangling one fails in realpath.
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char* real = realpath(path, nullptr);
            if (real == nullptr) {
                error = errno;
                return false;
            }
            target = real;
            std::free(real);
        }
        if (stat(target, &st) != 0) {
            error = errno;
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
            return false;
        }
    }
    // For example "a/b/c.tar" gives "a/b", "/c.tar" gives "/", and "c.tar" gives ".".
    int slash = target.ReverseFind('/');
    dir = slash < 0 ? CTXString(".") : target.Left(slash == 0 ? 1 : slash);
    return true;
}
