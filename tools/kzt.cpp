// kzt: the command table, help and argument handling.
#include "kzt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "archive/tempfile.h"

namespace kzt {
namespace {

// The help of the commands that read an archive.
#define KZT_INSTALLER_INPUT                                                        \
    "\n"                                                                          \
    "ARCHIVE may also be a packed installer, as 'kzt installer' makes: the\n"     \
    "archive is read from its end, by the length stamped into its launcher (the\n" \
    "launcher's default length when none was stamped).  Nothing of it is run.\n"

// The command table: main finds a command here by its name, `kzt --help` lists the rows in this
// order, and ParseArgs and UsageError print a row's synopsis, summary and help. A row's help ends
// with KZT_INSTALLER_INPUT when the command also reads packed installers.
const Command kCommands[] = {
    {"list", "list ARCHIVE", "Show an archive's file list and product text",
     "Prints the number of files and each file's name and size as the archive's\n"
     "file list records them, then the archive's product text as it is stored.\n"
     KZT_INSTALLER_INPUT,
     RunList},
    {"extract", "extract [-q] ARCHIVE [DEST]", "Unpack an archive into a directory",
     "Unpacks every file of ARCHIVE below DEST (default: the current directory),\n"
     "making DEST and the files' directories as needed.  Existing files are never\n"
     "overwritten, and nothing is written outside DEST: a file that exists, or a\n"
     "name that would leave DEST, stops the extraction with an error.\n"
     "\n"
     "A progress bar is shown when standard output is a terminal.\n"
     "\n"
     "  -q, --quiet   no progress bar\n"
     KZT_INSTALLER_INPUT,
     RunExtract},
    {"verify", "verify ARCHIVE", "Check that an archive is complete and intact",
     "Reads the whole of ARCHIVE and writes nothing anywhere: the preamble, the\n"
     "file list, every member and the zlib check value at the end.  ARCHIVE is\n"
     "sound when all of it is there and undamaged, its file list names the\n"
     "members in order with their names and sizes, no member's path leads out of\n"
     "the destination ('..'), and nothing follows the compressed data.\n"
     "\n"
     "When it is sound, prints \"ARCHIVE: OK, N files, B bytes\" (B: the files'\n"
     "total size) and exits 0; otherwise prints \"kzt: ARCHIVE: PROBLEM\",\n"
     "naming the first problem found, on standard error and exits 1.  ARCHIVE\n"
     "must be a regular file.\n"
     KZT_INSTALLER_INPUT,
     RunVerify},
    {"create", "create ARCHIVE [--opaque FILE] [-C DIR] [-j N] PATTERN...", "Build an archive from files",
     "Builds ARCHIVE from the files that PATTERNs name.  A PATTERN is a directory\n"
     "part and a last component that may hold the wildcards * ? and [...]\n"
     "(quote them from the shell): 'dir/*' takes everything in dir, a directory\n"
     "it matches is taken whole.  Files keep their directory as written in the\n"
     "pattern, or relative to the working directory when the pattern has none;\n"
     "empty directories are not stored.  Patterns are taken in order up to the\n"
     "first empty one; with none, the archive is empty.  Files that cannot be\n"
     "read are skipped with a warning.  One line per file is printed as it is\n"
     "archived.  An existing ARCHIVE is replaced only once the new one is whole.\n"
     "\n"
     "  --opaque FILE    store FILE's bytes (at most 16384) as the product text\n"
     "  -C, --directory DIR\n"
     "                   take the patterns from DIR (ARCHIVE stays relative to\n"
     "                   where kzt was started)\n"
     "  -j, --jobs N     compress on N threads (1 to 64, default 1).  With N > 1\n"
     "                   the archive is slightly larger, and the same for every\n"
     "                   such N; with 1 it is exactly what zlib gives.\n",
     RunCreate},
    {"installer", "installer OUTPUT ARCHIVE [--launcher PATH]", "Make an installer from a launcher and an archive",
     "Writes OUTPUT, an executable installer: a copy of the launcher program with\n"
     "ARCHIVE's length stamped into it, followed by ARCHIVE byte for byte.  The\n"
     "launcher must carry exactly one payload stamp.  OUTPUT is replaced only\n"
     "once it is whole.\n"
     "\n"
     "  --launcher PATH  the launcher (default: kvsetup beside kzt)\n",
     RunInstaller},
};

#undef KZT_INSTALLER_INPUT

// %-10s pads each name to ten columns so the summaries line up.
void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: kzt COMMAND [ARGS]\n"
                 "\n"
                 "Reads and writes \".kzt\" installer archives.\n"
                 "\n"
                 "Commands:\n");
    for (const Command& c : kCommands) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
    std::fprintf(out, "\nRun 'kzt COMMAND --help' for a command's usage.\n");
}

// A null name never matches, so an option may have only a short or only a long spelling.
bool Matches(const char* name, const std::string& arg) { return name != nullptr && arg == name; }

// A stop by signal removes the temporary files of a job in progress, then
// ends the program as the signal would have.
void StopBySignal(int signal) {
    KVTempFile::RemoveAll();
    // The handler is put back to the default before raising again, so the program ends by the
    // signal itself and its parent sees that status.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

// One "kzt: " line on standard error, then kExitFailure for the command to return as its exit
// status.
int Fail(const std::string& message) {
    std::fprintf(stderr, "kzt: %s\n", message.c_str());
    return kExitFailure;
}

int UsageError(const Command& command, const std::string& what) {
    std::fprintf(stderr, "kzt %s: %s\nusage: kzt %s\n", command.name, what.c_str(), command.synopsis);
    return kExitUsage;
}

// Escaped builds the shown form byte by byte. The check order matters: a byte in `keep` passes
// first, even a control one; then the named escapes; then any other byte below 0x20 or from 0x7F
// up becomes a backslash and three octal digits. So "a\tb" followed by byte 0x01 becomes a\tb\001,
// and the UTF-8 bytes 0xC3 0xA9 become \303\251.
std::string Escaped(const std::string& text, const char* keep) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        char letter = 0;
        switch (c) {
            case '\a': letter = 'a'; break;
            case '\b': letter = 'b'; break;
            case '\f': letter = 'f'; break;
            case '\n': letter = 'n'; break;
            case '\r': letter = 'r'; break;
            case '\t': letter = 't'; break;
            case '\v': letter = 'v'; break;
            case '\\': letter = '\\'; break;
            default: break;
        }
        // '\0' is excluded because strchr finds the terminator of `keep` for it, which would let
        // every NUL through.
        if (c != '\0' && std::strchr(keep, c) != nullptr) {
            out += c;
        } else if (letter != 0) {
            out += '\\';
            out += letter;
        } else if (u < 0x20 || u >= 0x7F) {
            // Five bytes: a backslash, three digits and the NUL; 0xFF is 377 in octal, so three
            // digits always suffice.
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", u);
            out += octal;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Quoted(const std::string& text) { return "'" + Printable(text) + "'"; }

// ReadFull loops because read may return fewer bytes than asked: it retries after EINTR, stops
// early only at end of file and then answers the count read, so a 100-byte request on a 60-byte
// file answers 60. Any other error answers -1, dropping the count already read.
ssize_t ReadFull(int fd, unsigned char* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Printable keeps the length and changes only bytes below 0x20 and 0x7F to '?'; bytes from 0x80
// up, such as UTF-8, pass unchanged, unlike in Escaped.
std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// ParseArgs walks the arguments once, filling the options' targets as it goes and collecting
// operands; the operand counts are checked only after the walk, so an unknown option is reported
// before a missing operand.
bool ParseArgs(const Command& command, const std::vector<std::string>& args, const std::vector<Option>& options,
               std::size_t minOperands, std::size_t maxOperands, std::vector<std::string>& operands, int& exitCode) {
    auto usageError = [&](const std::string& what) {
        exitCode = UsageError(command, what);
        return false;
    };
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An argument is an operand after "--", when it is shorter than two characters (an empty
        // argument or a lone "-"), or when it does not start with '-'.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            // Help ends parsing with false and kExitOk, so the command stops without an error even
            // when later arguments are wrong.
            std::printf("usage: kzt %s\n\n%s.\n\n%s", command.synopsis, command.summary, command.help);
            exitCode = kExitOk;
            return false;
        }
        std::string spelled = arg;
        std::string inlineValue;
        bool hasInlineValue = false;
        std::size_t eq = arg.find('=');
        // Only a long option is split at '=': "--jobs=4" gives the spelling "--jobs" and the value
        // "4", while a short "-j=4" is not split here.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            spelled = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
            hasInlineValue = true;
        }
        const Option* found = nullptr;
        // When two options share a spelling, the last one listed is the one used.
        for (const Option& o : options)
            if (Matches(o.shortName, spelled) || Matches(o.longName, spelled)) found = &o;
        // "-xVALUE": a short option that takes a value, with the value attached.
        for (const Option& o : options) {
            // Tried only when no spelling matched, for a value option with a short name, and never
            // for an argument starting with "--". "-j4" compares its first two characters with
            // "-j" and yields the value "4"; "-Cdir" yields "dir".
            if (found != nullptr || o.value == nullptr || o.shortName == nullptr || arg[1] == '-') continue;
            if (arg.compare(0, 2, o.shortName) == 0 && arg.size() > 2) {
                found = &o;
                spelled = o.shortName;
                inlineValue = arg.substr(2);
                hasInlineValue = true;
            }
        }
        if (found == nullptr) return usageError("unknown option '" + Printable(spelled) + "'");
        // `given` is set as soon as the option is recognised, before its value is checked.
        if (found->given != nullptr) *found->given = true;
        // A flag refuses an attached value; a value option takes an attached one first, else the
        // next argument whatever it looks like (so "-C --" makes "--" the directory), and fails
        // only when none is left.
        if (found->flag != nullptr) {
            if (hasInlineValue) return usageError("option '" + spelled + "' takes no value");
            *found->flag = true;
        } else if (hasInlineValue) {
            *found->value = inlineValue;
        } else if (i + 1 < args.size()) {
            *found->value = args[++i];
        } else {
            return usageError("option '" + spelled + "' needs a value");
        }
    }
    // Counts are checked after every argument is read, against the bounds each command passes.
    if (operands.size() < minOperands) return usageError("too few arguments");
    if (operands.size() > maxOperands) return usageError("too many arguments");
    return true;
}

}  // namespace kzt

// main installs the signal handling before anything else, then picks the command by argv[1] and
// hands it the remaining arguments; the command's answer is the exit status.
int main(int argc, char** argv) {
    using namespace kzt;
    // SIGINT, SIGTERM and SIGHUP go through StopBySignal so a stopped job leaves no temporary
    // files.
    for (int stop : {SIGINT, SIGTERM, SIGHUP}) std::signal(stop, StopBySignal);
    // A closed output pipe must not stop a job halfway: writes to it fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Without a command the overview goes to standard error, as a usage error.
    if (argc < 2) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintUsage(stdout);
        return kExitOk;
    }
    for (const Command& c : kCommands)
        if (name == c.name) return c.run(c, std::vector<std::string>(argv + 2, argv + argc));
    // Printable keeps control characters in an unknown name from reaching the terminal.
    std::fprintf(stderr, "kzt: '%s' is not a kzt command. See 'kzt --help'.\n", Printable(name).c_str());
    return kExitUsage;
}
