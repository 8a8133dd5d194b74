// Shell services: messages, options, free space, temporary directory,
// interrupts.
#include "shell/setupsvc.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Codes are looked up by a linear scan in table order, so where two entries share a code, the
// first one with a non-empty text wins.
const KVShellError gShellErrors[kKVShellErrorCount] = {
    {1,
     "Setup file corrupted, possible download error.\nPlease download this file again or contact "
     "your system administrator."},
    {2,
     "Setup decompression failed, possible download error.\nPlease download this file again or "
     "contact your system administrator."},
    {3,
     "Could not create %s directory for temporary files.\nPlease make sure the disk is not full or "
     "write-protected."},
    {4, "Setup Error"},
    {5, "Installer component %s is missing or corrupted."},
    {7,
     "Could not copy temporary files to %s directory: not enough free disk space.\nPlease increase "
     "the amount of free disk space and try again."},
    {8, "Another instance of this setup program is already running."},
};

void My_LoadString(std::uint32_t code, char* buffer, std::uint32_t bufferSize) {
    if (buffer == nullptr || bufferSize == 0) return;
    for (const KVShellError& entry : gShellErrors) {
        // Entries with a null or empty text are passed over, so a code that has only such entries
        // falls through to the "Unknown Error" text.
        if (entry.code != code || entry.text == nullptr || entry.text[0] == '\0') continue;
        std::size_t n = std::strlen(entry.text);
        // Texts are cut to fit, keeping room for the NUL: with bufferSize 16 and a 40-character
        // text, 15 characters are copied and buffer[15] becomes the NUL.
        if (n > bufferSize - 1) n = bufferSize - 1;
        std::memcpy(buffer, entry.text, n);
        buffer[n] = '\0';
        return;
    }
    // snprintf also cuts to bufferSize and always ends with a NUL, because bufferSize is at least
    // 1 here.
    std::snprintf(buffer, bufferSize, "Unknown Error #%d", static_cast<int>(code));
}

CTXString KVFormatShellError(std::uint32_t code, const char* argument) {
    // The texts of the table fit the usual 256 characters; the argument (a
    // path, a file name) may be of any length and is never read as a format.
    char title[256];
    char text[256];
    My_LoadString(kKVErrorTitle, title, sizeof title);
    My_LoadString(code, text, sizeof text);
    CTXString report(title);
    report += ": ";
    // Only the first "%s" is replaced; any later "%s" is copied as written. For code 3 with
    // "/tmp/kvsetup", the report reads "Setup Error: Could not create /tmp/kvsetup directory for
    // temporary files...".
    const char* slot = std::strstr(text, "%s");
    if (slot == nullptr) {
        report += text;
    } else {
        // The part of the text before the slot: slot - text characters.
        report += CTXString(text, static_cast<int>(slot - text));
        report += argument != nullptr ? argument : "";
        // Skips the two characters of "%s" and appends the rest of the text.
        report += slot + 2;
    }
    return report;
}

int KVGetOption(const char* commandLine, const char* option, CTXString* value) {
    if (commandLine == nullptr || option == nullptr || option[0] == '\0') return 0;
    const std::size_t optionLength = std::strlen(option);
    const char* p = commandLine;
    for (;;) {
        // Each search starts one character past the last rejected match. For "setup
        // -postponereboot -p" and "-p", the first hit is followed by 'o', so it is rejected, and
        // the next hit ends the string and is taken.
        p = std::strstr(p, option);
        if (p == nullptr) return 0;
        // p[-1] is read only when p is past the start of commandLine.
        const bool beginsWord = p == commandLine || p[-1] == ' ';
        const char after = p[optionLength];
        if (beginsWord && (after == '\0' || after == ' ')) break;
        ++p;  // not a word of its own: look further on
    }
    if (value != nullptr) {
        value->Empty();
        const char* rest = p + optionLength;
        if (*rest != '\0') {
            CTXString text(rest);
            text.TrimLeft();
            // The value stops at the next word that begins with '-': "-dest /opt/a b -s" gives
            // "/opt/a b", and a value that itself contains " -" is cut there.
            int cut = text.Find(" -");
            if (cut >= 0) text = text.Left(cut);
            text.TrimRight();
            *value = text;
        }
    }
    return 1;
}

std::uint32_t KVFreeDiskSpace(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    struct statvfs fs;
    if (statvfs(path, &fs) != 0) return 0xFFFFFFFFu;
    // f_frsize is the unit for f_bavail; f_bsize is used when the file system reports it as 0.
    const unsigned long long unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    const unsigned long long blocks = fs.f_bavail;
    // Checked before multiplying, so the product cannot pass 32 bits. With a 4096-byte unit the
    // limit is 1048575 blocks, so 1048576 blocks (4 GiB) already give the cap. A unit of 0 gives
    // 0.
    if (unit != 0 && blocks > 0xFFFFFFFFull / unit) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(blocks * unit);
}

// ---------------------------------------------------------------------------

namespace {

// Tests only the owner's write bit in the mode, not whether this process may write there; a path
// that stat cannot read counts as not writable.
bool OwnerWritable(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && (st.st_mode & S_IWUSR) != 0;
}

// $TMPDIR when it names an absolute directory this process may create
// entries in; null otherwise.  A relative one is refused: the working
// directory changes while the extraction directory is in use.
const char* UsableTmpDir() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || dir[0] != '/') return nullptr;
    struct stat st;
    // Write permission lets entries be created there, and search permission lets them be reached
    // by path.
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || access(dir, W_OK | X_OK) != 0) return nullptr;
    return dir;
}

}  // namespace

int KVTempDirectory::SetTempPath(std::uint32_t resourceHandle, const char* name) {
    if (name == nullptr || name[0] == '\0') return 0;
    CKVDirectory cwd;
    // The working directory is kept, through the base class, when it can be read and its owner
    // write bit is set. Only otherwise is $TMPDIR considered, and the base class is still used
    // when $TMPDIR is not usable.
    if (!(cwd.SetCurrentDir() && OwnerWritable(cwd.GetPath()))) {
        if (const char* dir = UsableTmpDir()) {
            m_strPath = dir;
            int length = m_strPath.GetLength();
            // Avoids a doubled or missing slash: "/var/tmp/" and "/var/tmp" both lead to
            // "/var/tmp/kvsetup". length is at least 1 because dir begins with '/'.
            if (m_strPath.GetAt(length - 1) != '/' && name[0] != '/') m_strPath += '/';
            m_strPath += name;
            return 1;
        }
    }
    return CKVDirectory::SetTempPath(resourceHandle, name);
}

int KVTempDirectory::CreateFresh() {
    const char* path = GetPath();
    // An empty path is refused without calling mkdir. The 0700 mode is further reduced by the
    // process umask.
    return path[0] != '\0' && mkdir(path, 0700) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------

namespace {

// Written by the handler and read by normal code, so it has the type and qualifier that signal
// handlers may set.
volatile sig_atomic_t g_interrupted = 0;
// Touched only outside the handler, so a plain bool is enough.
bool g_armed = false;

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};
// Indexed like kWatched: the action in force before arming, restored by KVDisarmInterrupts.
struct sigaction g_previous[sizeof kWatched / sizeof kWatched[0]];
bool g_installed[sizeof kWatched / sizeof kWatched[0]];

// Does nothing but set the flag, which keeps the handler async-signal-safe; C linkage matches the
// handler type sigaction expects.
extern "C" void NoteInterrupt(int) { g_interrupted = 1; }

}  // namespace

void KVArmInterrupts() {
    if (g_armed) return;
    // A flag left over from an earlier armed period would otherwise cancel the new run.
    g_interrupted = 0;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = NoteInterrupt;
    sigemptyset(&action.sa_mask);
    // System calls cut short by one of these signals are resumed rather than failing with EINTR,
    // so only the flag tells the run to stop.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < sizeof kWatched / sizeof kWatched[0]; ++i) {
        g_installed[i] = false;
        // When the current action cannot be read, the signal is left alone, and g_installed stays
        // false so disarming will not touch it.
        if (sigaction(kWatched[i], nullptr, &g_previous[i]) != 0) continue;
        if (g_previous[i].sa_handler == SIG_IGN) continue;  // e.g. started under nohup
        // g_installed becomes true only when the new handler actually took effect, so disarming
        // restores only signals this call changed.
        g_installed[i] = sigaction(kWatched[i], &action, nullptr) == 0;
    }
    g_armed = true;
}

void KVDisarmInterrupts() {
    if (!g_armed) return;
    for (std::size_t i = 0; i < sizeof kWatched / sizeof kWatched[0]; ++i)
        if (g_installed[i]) sigaction(kWatched[i], &g_previous[i], nullptr);
    g_armed = false;
}

bool KVInterruptPending() { return g_interrupted != 0; }
