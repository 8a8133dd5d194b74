// Services of the setup shell that stand apart from the shell object: the
// message table and its formatting, option lookup in the command line, the
// free-space figure, the fresh temporary directory, and the interrupt watch
// that turns SIGINT, SIGTERM and SIGHUP into a cancellation.
#ifndef KV_SHELL_SETUPSVC_H
#define KV_SHELL_SETUPSVC_H

#include <cstdint>

#include "core/txstring.h"
#include "platform/kvdir.h"

// ---------------------------------------------------------------------------
// Messages.  The texts are format strings taking at most one "%s".  Code 4 is
// the title of every report; there is no code 6.
// ---------------------------------------------------------------------------
struct KVShellError {
    std::uint32_t code;
    const char* text;
};
constexpr int kKVShellErrorCount = 7;
extern const KVShellError gShellErrors[kKVShellErrorCount];

constexpr std::uint32_t kKVErrorTitle = 4;

// Fills `buffer` (bufferSize bytes, NUL included; nothing is written when it
// is 0) with the text of the first entry of `code` whose text is present and
// not empty, cut to fit; "Unknown Error #<code>" when no entry serves.
void My_LoadString(std::uint32_t code, char* buffer, std::uint32_t bufferSize);

// The report of `code` as ReportError prints it, without the line end:
// "<title>: <text>", the text's "%s" replaced by `argument` (by "" when
// null).  The result has whatever length it needs.
CTXString KVFormatShellError(std::uint32_t code, const char* argument);

// ---------------------------------------------------------------------------
// Option lookup.  An option counts where it is a whole word of
// `commandLine` (words are separated by single spaces); the first such
// occurrence wins.  A longer word that merely begins with the option, such
// as "-postponereboot" for "-p", is passed over.  Answers 1 when found, 0
// when not (`value` untouched).  When found and `value` is not null, it
// becomes the text after the option up to the next " -", white space
// trimmed at both ends (empty when nothing follows).
// ---------------------------------------------------------------------------
int KVGetOption(const char* commandLine, const char* option, CTXString* value);

// ---------------------------------------------------------------------------
// Bytes available to the user on the file system holding `path`, capped at
// 0xFFFFFFFF.  0 for a null or empty path; the cap when the file system
// cannot be examined (a shortage is never claimed that was not measured).
// ---------------------------------------------------------------------------
std::uint32_t KVFreeDiskSpace(const char* path);

// ---------------------------------------------------------------------------
// The extraction directory.  SetTempPath places the name in the working
// directory when its owner write bit is set, else in $TMPDIR when that names
// an absolute, writable directory, else in "/tmp" (when its owner write bit
// is set).  CreateFresh makes the directory with one mkdir, mode 0700, and
// succeeds only when that mkdir made it: an existing path of any kind -- a
// directory, a file, a symbolic link, dangling or not -- is never taken.
// ---------------------------------------------------------------------------
class KVTempDirectory : public CKVDirectory {
public:
    int SetTempPath(std::uint32_t resourceHandle, const char* name) override;
    // 1 when this call created the directory.
    int CreateFresh();
};

// ---------------------------------------------------------------------------
// Interrupt watch.  While armed, SIGINT, SIGTERM and SIGHUP only set a flag
// (a signal that was ignored when arming stays ignored); disarming puts the
// earlier handling back.  Arming clears the flag.  Neither call nests.
// ---------------------------------------------------------------------------
void KVArmInterrupts();
void KVDisarmInterrupts();
bool KVInterruptPending();

#endif  // KV_SHELL_SETUPSVC_H
