// kzt create and kzt installer: the archive writer and the packing of an
// installer (launcher + archive) driven from the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/kvztar.h"
#include "archive/tempfile.h"
#include "archive/zwriter.h"
#include "core/txbuffer.h"
#include "kzt.h"
#include "shell/payload.h"

namespace kzt {
namespace {

// The largest launcher read into memory: far above any real one, and a
// guard against naming a huge file by mistake.
constexpr off_t kMaxLauncherSize = 256 * 1024 * 1024;
// An installer's archive length is stamped in 32 bits.
constexpr std::uint64_t kMaxStampedLength = 0xFFFFFFFFu;

// Why a file cannot be created or written.
std::string ErrorText(int error) {
    // An EEXIST reaching this text is shown as a name already taken by something other than a
    // regular file; an error of zero carries no errno text, so a plain "write failed" stands in
    // its place.
    if (error == EEXIST) return "it exists and is not a regular file";
    return error != 0 ? std::strerror(error) : "write failed";
}

// The working directory, or "" when it cannot be had.
std::string WorkingDirectory() {
    // With a null buffer and a size of zero, getcwd allocates a buffer that fits the path; it is
    // freed through std::free, and on failure errno is left for the caller's message.
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    return cwd != nullptr ? std::string(cwd.get()) : std::string();
}

// Reads the whole of a small file; false (errno set) when it cannot.
bool ReadSmallFile(const std::string& path, std::size_t limit, std::string& out, bool& tooLong) {
    // Reading stops once more than `limit` bytes are held, so `out` may hold up to one 4096-byte
    // piece past the limit; the caller must check `tooLong` whenever the result is true.
    tooLong = false;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return false;
    char buffer[4096];
    out.clear();
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
        out.append(buffer, n);
        if (out.size() > limit) {
            tooLong = true;
            break;
        }
    }
    bool ok = !std::ferror(in);
    // errno is saved across fclose so that a false result reports the read error and not whatever
    // fclose leaves behind.
    int error = errno;
    std::fclose(in);
    errno = error;
    return ok;
}

// "-j N": a whole number from 1 to the writer's maximum.
bool ParseJobs(const std::string& text, int& jobs) {
    // Only one to three plain digits get through, so atoi cannot overflow and signs or spaces are
    // refused; "007" gives 7, while "0" fails the range check.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    jobs = std::atoi(text.c_str());
    return jobs >= 1 && jobs <= KVZStreamWriter::kMaxJobs;
}

// True when the directory part of `pattern` holds a ".." component.
bool LeavesTheTree(const std::string& pattern) {
    // Only the part before the last slash is checked: "a/../b" and "../x" are refused, but ".."
    // alone and "a/..b" pass.
    std::size_t slash = pattern.rfind('/');
    if (slash == std::string::npos) return false;
    std::string dir = pattern.substr(0, slash);
    // The loop runs while start <= dir.size(), so the last component, after the final slash, is
    // compared too; "/x" gives an empty dir, whose single empty component is not "..".
    for (std::size_t start = 0; start <= dir.size();) {
        std::size_t end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        if (dir.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// DoForFiles callback that stops at the first entry found.
std::int32_t StopAtFirst(const char*, const char*, void* found) {
    *static_cast<bool*>(found) = true;
    return -1;
}

bool MatchesSomething(const std::string& pattern) {
    std::size_t slash = pattern.rfind('/');
    std::string dir = slash == std::string::npos ? "" : pattern.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    bool found = false;
    CKVZTarFile::DoForFiles(dir.c_str(), name.c_str(), &found, StopAtFirst);
    return found;
}

// Holds one reference to a new archive object.
struct ArchiveObject {
    // The object is null when allocation fails, which callers must check before use; the AddRef
    // here is matched by the single Release in the destructor, and copying is deleted so that it
    // happens once.
    ArchiveObject() : object(new (std::nothrow) CKVZTarFile()) {
        if (object != nullptr) static_cast<IKVFileArchive*>(object)->AddRef();
    }
    ~ArchiveObject() {
        if (object != nullptr) static_cast<IKVFileArchive*>(object)->Release();
    }
    ArchiveObject(const ArchiveObject&) = delete;
    ArchiveObject& operator=(const ArchiveObject&) = delete;
    CKVZTarFile* object;
};

// Holds one reference to a buffer.
struct BufferRef {
    // Same ownership rule as ArchiveObject: one AddRef on creation, one Release on destruction,
    // and a null buffer when allocation fails.
    BufferRef() : buffer(new (std::nothrow) CTXBuffer()) {
        if (buffer != nullptr) buffer->AddRef();
    }
    ~BufferRef() {
        if (buffer != nullptr) buffer->Release();
    }
    BufferRef(const BufferRef&) = delete;
    BufferRef& operator=(const BufferRef&) = delete;
    CTXBuffer* buffer;
};

bool WriteAll(int fd, const unsigned char* data, std::size_t length) {
    // Short writes are continued from where they stopped, and EINTR retries; a write that returns
    // zero is reported as ENOSPC so that callers' strerror text names a cause.
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The directory part of `path` ("." without one, "/" for a file in the root).
std::string DirectoryOf(const std::string& path) {
    // "a/b" gives "a", "/b" gives "/", and "b" gives ".".
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The kvsetup beside the running program, or "" when its own path is unknown.
std::string DefaultLauncher() {
    char self[PATH_MAX];
    // readlink does not add a terminator, so one byte is kept free for it; "/usr/bin/kzt" gives
    // "/usr/bin/kvsetup".
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    return DirectoryOf(self) + "/kvsetup";
}

}  // namespace

int RunCreate(const Command& command, const std::vector<std::string>& args) {
    std::vector<std::string> operands;
    std::string opaquePath, directory, jobsText;
    bool hasOpaque = false, hasDirectory = false, hasJobs = false;
    int exitCode = kExitOk;
    // One ARCHIVE plus at most 65535 patterns, the most the unsigned short count passed to Archive
    // can carry.
    if (!ParseArgs(command, args,
                   {{nullptr, "--opaque", nullptr, &opaquePath, &hasOpaque},
                    {"-C", "--directory", nullptr, &directory, &hasDirectory},
                    {"-j", "--jobs", nullptr, &jobsText, &hasJobs}},
                   1, 1 + 65535, operands, exitCode))
        return exitCode;
    int jobs = 1;
    if (hasJobs && !ParseJobs(jobsText, jobs))
        return UsageError(command, "-j needs a whole number from 1 to " + std::to_string(KVZStreamWriter::kMaxJobs));

    const std::string archive = operands[0];
    if (archive.empty()) return UsageError(command, "ARCHIVE is empty");
    std::vector<std::string> patterns(operands.begin() + 1, operands.end());
    // The writer stops at the first empty pattern.
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        // With the patterns "a", "" and "b", only "a" remains, so later patterns are also left out
        // of the '..' check and the match warnings.
        if (patterns[i].empty()) {
            patterns.resize(i);
            break;
        }
    }
    // This is checked before anything is read, so a refused pattern leaves no archive behind.
    for (const std::string& p : patterns)
        if (LeavesTheTree(p))
            return Fail("refusing " + Quoted(p) +
                        ": files from a directory with '..' would unpack outside the destination; use -C DIR");

    std::string opaque;
    if (hasOpaque) {
        bool tooLong = false;
        if (!ReadSmallFile(opaquePath, CKVZTarFile::kMaxOpaqueLength, opaque, tooLong))
            return Fail("cannot read " + Quoted(opaquePath) + ": " + std::strerror(errno));
        if (tooLong)
            return Fail("product text " + Quoted(opaquePath) + " is longer than " +
                        std::to_string(CKVZTarFile::kMaxOpaqueLength) + " bytes, the most an archive holds");
    }

    // ARCHIVE is named from where kzt was started, the patterns from DIR.
    std::string archivePath = archive;
    // A relative ARCHIVE is made absolute before any -C chdir: started in /home/x with -C src,
    // "out.kzt" is still written as /home/x/out.kzt.
    if (!archive.empty() && archive[0] != '/') {
        std::string cwd = WorkingDirectory();
        if (cwd.empty()) return Fail(std::string("cannot tell the working directory: ") + std::strerror(errno));
        archivePath = cwd + "/" + archive;
    }
    if (hasDirectory && chdir(directory.c_str()) != 0)
        return Fail("cannot change to directory " + Quoted(directory) + ": " + std::strerror(errno));
    // Checked after the chdir, so patterns resolve inside DIR; a pattern with no match only warns
    // and is still handed to the writer.
    for (const std::string& p : patterns)
        if (!MatchesSomething(p)) std::fprintf(stderr, "kzt: warning: nothing matches %s\n", Quoted(p).c_str());

    ArchiveObject writer;
    BufferRef product;
    // The array has one more entry than there are patterns; its last entry stays
    // default-constructed.
    std::unique_ptr<CTXString[]> paths(new (std::nothrow) CTXString[patterns.size() + 1]);
    if (writer.object == nullptr || product.buffer == nullptr || paths == nullptr) return Fail("out of memory");
    for (std::size_t i = 0; i < patterns.size(); ++i) paths[i] = patterns[i].c_str();
    // The product buffer is filled only for --opaque; without it, a null buffer goes to Archive.
    if (hasOpaque &&
        product.buffer->Set(reinterpret_cast<const unsigned char*>(opaque.data()), static_cast<std::uint32_t>(opaque.size())) != S_OK)
        return Fail("out of memory");
    writer.object->SetCompressionJobs(jobs);
    std::fflush(stdout);
    std::int32_t hr = writer.object->Archive(archivePath.c_str(), static_cast<unsigned short>(patterns.size()),
                                             paths.get(), hasOpaque ? product.buffer : nullptr);
    std::fflush(stdout);
    switch (hr) {
        case S_OK:
            return kExitOk;
        case KV_E_WRITEFILE:
            // Only a write failure consults the writer's recorded error; any other failing code is
            // shown in hex, and "0x" plus eight digits fits the 16-byte buffer.
            return Fail("cannot create " + Quoted(archive) + ": " + ErrorText(writer.object->GetFailedError()));
        case E_OUTOFMEMORY:
            return Fail("out of memory");
        default: {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
            return Fail("cannot create " + Quoted(archive) + " (" + code + ")");
        }
    }
}

int RunInstaller(const Command& command, const std::vector<std::string>& args) {
    std::vector<std::string> operands;
    std::string launcher;
    int exitCode = kExitOk;
    if (!ParseArgs(command, args, {{nullptr, "--launcher", nullptr, &launcher}}, 2, 2, operands, exitCode))
        return exitCode;
    const std::string& output = operands[0];
    const std::string& archive = operands[1];
    // An empty --launcher value is treated like no option, and the launcher found beside kzt is
    // used.
    bool defaultLauncher = launcher.empty();
    if (defaultLauncher) launcher = DefaultLauncher();

    // The launcher, whole, with its one stamp.
    Fd launcherFile(open(launcher.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));  // a FIFO must not block
    struct stat launcherStat;
    if (launcherFile.fd < 0 || fstat(launcherFile.fd, &launcherStat) != 0) {
        // The hint about building kvsetup is given only when the default launcher is missing, not
        // when a named one is.
        if (defaultLauncher && errno == ENOENT)
            return Fail("no launcher " + Quoted(launcher) + " beside kzt; build kvsetup or name one with --launcher");
        return Fail("cannot open launcher " + Quoted(launcher) + ": " + std::strerror(errno));
    }
    // A FIFO, a device or a file over 256 MiB is refused before anything is read into memory.
    if (!S_ISREG(launcherStat.st_mode) || launcherStat.st_size > kMaxLauncherSize)
        return Fail("launcher " + Quoted(launcher) + " is not a program file");
    const std::size_t launcherSize = static_cast<std::size_t>(launcherStat.st_size);
    std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[launcherSize + 1]);
    if (image == nullptr) return Fail("out of memory");
    if (ReadFull(launcherFile.fd, image.get(), launcherSize) != static_cast<ssize_t>(launcherSize))
        return Fail("cannot read launcher " + Quoted(launcher));
    std::size_t stampAt = 0;
    // `stampAt` is where the archive length gets written; a launcher needs exactly one stamp,
    // which is also what LocateInstallerArchive demands when the installer is read.
    std::size_t stamps = KVFindPayloadStamp(image.get(), launcherSize, &stampAt);
    if (stamps != 1)
        return Fail("launcher " + Quoted(launcher) + " carries " + std::to_string(stamps) +
                    " payload stamps; it must carry exactly one");

    // The archive: a ".kzt" file whose length fits the stamp.
    Fd archiveFile(open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat archiveStat;
    if (archiveFile.fd < 0 || fstat(archiveFile.fd, &archiveStat) != 0)
        return Fail("cannot open " + Quoted(archive) + ": " + std::strerror(errno));
    // The five magic bytes read here are written out from `magic` at the copy step, so the copy
    // loop starts after them.
    unsigned char magic[5] = {};
    if (!S_ISREG(archiveStat.st_mode) || ReadFull(archiveFile.fd, magic, sizeof magic) != sizeof magic ||
        std::memcmp(magic, ".kzt\0", sizeof magic) != 0)
        return Fail(Quoted(archive) + " is not a .kzt archive");
    const std::uint64_t archiveSize = static_cast<std::uint64_t>(archiveStat.st_size);
    if (archiveSize > kMaxStampedLength)
        return Fail(Quoted(archive) + " is " + std::to_string(archiveSize) + " bytes; an installer carries at most " +
                    std::to_string(kMaxStampedLength));

    // OUTPUT, or the regular file a link there leads to, is replaced whole.
    CTXString target, outputDir;
    int error = 0;
    if (!KVTempFile::ResolveTarget(output.c_str(), target, outputDir, error))
        return Fail("cannot create " + Quoted(output) + ": " + ErrorText(error));
    struct stat outputStat;
    // The check is made only when the target exists, and compares device and inode: an OUTPUT that
    // links to the archive or the launcher is refused before the temporary file is made.
    if (stat(target, &outputStat) == 0) {
        auto same = [&](const struct stat& other) {
            return outputStat.st_dev == other.st_dev && outputStat.st_ino == other.st_ino;
        };
        if (same(archiveStat) || same(launcherStat))
            return Fail("refusing to write " + Quoted(output) + " over the " +
                        (same(archiveStat) ? "archive" : "launcher") + " it is made from");
    }

    // Written beside OUTPUT and renamed into place: a failure leaves no
    // half-written installer, and an existing OUTPUT stays as it was.
    KVTempFile temp;
    if (!temp.Create(outputDir, "wb"))
        return Fail("cannot create a file in " + Quoted(static_cast<const char*>(outputDir)) + ": " + std::strerror(errno));
    const int out = fileno(temp.Get());
    // Only the in-memory copy of the launcher gets the stamp; its value is the whole archive
    // length, magic included. For a 100000-byte launcher and a 5000-byte archive, the reader finds
    // the archive at offset 105000 - 5000 = 100000.
    KVWritePayloadStamp(image.get(), stampAt, static_cast<std::uint32_t>(archiveSize));
    if (!WriteAll(out, image.get(), launcherSize) || !WriteAll(out, magic, sizeof magic))
        return Fail("cannot write " + Quoted(output) + ": " + std::strerror(errno));
    unsigned char buffer[64 * 1024];
    // archiveSize is at least 5 here, because the magic read succeeded, so the subtraction cannot
    // wrap.
    for (std::uint64_t left = archiveSize - sizeof magic; left > 0;) {
        std::size_t want = left < sizeof buffer ? static_cast<std::size_t>(left) : sizeof buffer;
        ssize_t got = ReadFull(archiveFile.fd, buffer, want);
        if (got < 0) return Fail("cannot read " + Quoted(archive) + ": " + std::strerror(errno));
        // A short read means the archive shrank after fstat; the byte read after the loop catches
        // one that grew, so the stamped length always matches the bytes copied.
        if (static_cast<std::size_t>(got) != want) return Fail(Quoted(archive) + " changed while it was read");
        if (!WriteAll(out, buffer, want)) return Fail("cannot write " + Quoted(output) + ": " + std::strerror(errno));
        left -= want;
    }
    if (ReadFull(archiveFile.fd, buffer, 1) != 0) return Fail(Quoted(archive) + " changed while it was read");

    // umask can only be read by setting it, so it is put straight back; with a mask of 022, the
    // installer gets mode 0755, like a freshly built program.
    const mode_t mask = umask(0);
    umask(mask);
    // The mode is set before MoveTo, so OUTPUT never appears without its final permissions.
    if (fchmod(out, 0777 & ~mask) != 0 || !temp.MoveTo(target))
        return Fail("cannot create " + Quoted(output) + ": " + std::strerror(errno));
    return kExitOk;
}

}  // namespace kzt
