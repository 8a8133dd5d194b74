// kzt, the command-line face of the archive code: what its commands share.
//
// Each command is one row of the table in kzt.cpp (name, synopsis, summary,
// help text, entry point); a new command is a new row and a function, usually
// in a file of its own.  Conventions, as in tar and git:
//  - `kzt --help` and `kzt COMMAND --help` print help on standard output and
//    exit 0;
//  - a usage error prints what is wrong and the synopsis on standard error and
//    exits kExitUsage;
//  - a failure prints one line "kzt: ..." naming the cause on standard error
//    and exits kExitFailure.
#ifndef KV_TOOLS_KZT_H
#define KV_TOOLS_KZT_H

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kzt {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Command;
using Run = int (*)(const Command& command, const std::vector<std::string>& args);

struct Command {
    const char* name;
    const char* synopsis;  // "extract [-q] ARCHIVE [DEST]"
    const char* summary;   // one line for `kzt --help`
    const char* help;      // the rest of `kzt COMMAND --help`
    Run run;
};

// One option a command accepts: a flag (`flag` set) or one that takes a
// value (`value` set), spelled "-x" and/or "--long" ("-xVALUE" and
// "--long=VALUE" too).  `given` (may be null) is set when it was used.
struct Option {
    const char* shortName;  // or null
    const char* longName;   // or null
    bool* flag;
    std::string* value;
    bool* given = nullptr;
};

// Sorts `args` into options and operands ("--" ends the options; a lone "-"
// is an operand).  "-h"/"--help" prints the command's help and answers
// kExitOk through `exitCode`.  A usage error (unknown option, missing value,
// operand count outside [minOperands, maxOperands]) is reported and answers
// kExitUsage.  Answers true when the command should go on.
bool ParseArgs(const Command& command, const std::vector<std::string>& args, const std::vector<Option>& options,
               std::size_t minOperands, std::size_t maxOperands, std::vector<std::string>& operands, int& exitCode);

// Prints "kzt: <message>" on standard error; answers kExitFailure.
int Fail(const std::string& message);

// Prints "kzt COMMAND: <what>" and the synopsis on standard error; answers
// kExitUsage.
int UsageError(const Command& command, const std::string& what);

// `text` fit for a one-line message: control characters become '?'.
std::string Printable(const std::string& text);

// `text` safe to show on a terminal, as tar shows names: a backslash is
// doubled, the usual control characters become \n, \t and the like, every
// other byte outside printable ASCII becomes \ and three octal digits.
// Characters in `keep` pass unchanged.
std::string Escaped(const std::string& text, const char* keep = "");

// "'text'" fit for a one-line message (Printable).
std::string Quoted(const std::string& text);

// A descriptor closed when it goes.
struct Fd {
    explicit Fd(int descriptor) : fd(descriptor) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

// Reads exactly `length` bytes (fewer only at the end of the file); -1 on
// an error.
ssize_t ReadFull(int fd, unsigned char* data, std::size_t length);

// Commands defined in kzt_read.cpp.
int RunList(const Command& command, const std::vector<std::string>& args);
int RunExtract(const Command& command, const std::vector<std::string>& args);
int RunVerify(const Command& command, const std::vector<std::string>& args);
// Commands defined in kzt_write.cpp.
int RunCreate(const Command& command, const std::vector<std::string>& args);
int RunInstaller(const Command& command, const std::vector<std::string>& args);

}  // namespace kzt

#endif  // KV_TOOLS_KZT_H
