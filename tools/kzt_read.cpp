// kzt list, kzt extract and kzt verify: the archive reader driven from the
// command line, on a plain archive or on the one a packed installer carries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/kvztar.h"
#include "archive/memberplace.h"
#include "archive/tarblock.h"
#include "kzt.h"
#include "shell/payload.h"

namespace kzt {
namespace {

// Stdio buffer of the archive stream: the reader asks for 512 bytes at a time.
constexpr std::size_t kInputBufferSize = 64 * 1024;

// The response of a command-line run: keeps the outcome and the product
// text, and draws the progress bar.  Lives on the stack of its command.
class ToolResponse final : public IKVFileDeArchiveResponse2 {
public:
    ToolResponse(bool stopAfterOpaque, bool showProgress)
        : m_stopAfterOpaque(stopAfterOpaque), m_showProgress(showProgress) {}

    std::int32_t QueryInterface(const GUID& iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        bool known = iid == IID_IUnknown || iid == IID_IKVFileDeArchiveResponse ||
                     iid == IID_IKVFileDeArchiveResponse2;
        *ppv = known ? static_cast<IKVFileDeArchiveResponse2*>(this) : nullptr;
        if (!known) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return ++m_refs; }
    std::uint32_t Release() override { return --m_refs; }

    std::int32_t DeArchiveOpaqueDone(std::int32_t, IQSABuffer* opaque) override {
        if (opaque != nullptr) m_opaque.assign(reinterpret_cast<const char*>(opaque->GetBuffer()), opaque->GetSize());
        m_listed = true;
        // Listing needs nothing past the preamble.
        return m_stopAfterOpaque ? KV_E_STOP : S_OK;
    }
    std::int32_t DeArchiveDone(std::int32_t status) override {
        m_status = status;
        if (m_barShown) {
            if (status == S_OK) Draw(30);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        return S_OK;
    }
    std::int32_t DeArchiveWarning(std::int32_t) override { return S_OK; }
    std::int32_t DeArchiveSize(std::uint32_t) override { return S_OK; }
    std::int32_t DeArchiveProgress(unsigned short progress) override {
        if (m_showProgress) Draw(progress);
        return S_OK;
    }
    std::int32_t GetArchiveSize(std::uint32_t& size) override {
        size = m_archiveSize;
        return S_OK;
    }

    void SetArchiveSize(std::uint32_t size) { m_archiveSize = size; }
    std::int32_t Status() const { return m_status; }
    bool Listed() const { return m_listed; }
    const std::string& Opaque() const { return m_opaque; }

private:
    // "[#######.............]  35%": redrawn only when the percentage moves.
    void Draw(unsigned short progress) {
        int percent = progress >= 30 ? 100 : progress * 100 / 30;
        if (percent == m_lastPercent) return;
        m_lastPercent = percent;
        char bar[41];
        int filled = percent * 40 / 100;
        for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
        bar[40] = '\0';
        std::printf("\r[%s] %3d%%", bar, percent);
        std::fflush(stdout);
        m_barShown = true;
    }

    std::uint32_t m_refs = 1;
    std::uint32_t m_archiveSize = 0;
    bool m_stopAfterOpaque;
    bool m_showProgress;
    bool m_barShown = false;
    bool m_listed = false;
    int m_lastPercent = -1;
    std::int32_t m_status = E_FAIL;
    std::string m_opaque;
};

// Fail for the steps that answer true or false.
bool Refuse(const std::string& message) {
    Fail(message);
    return false;
}

// Payload stamps in the first `limit` bytes of a file: how many, where the
// first one starts and the length it holds.
struct StampScan {
    std::size_t count = 0;
    std::uint64_t first = 0;
    std::uint32_t length = 0;
};

// Reads the file from its start in pieces, each piece scanned together with
// the last bytes of the one before, so that a stamp across two pieces is
// found once.  False (errno set) when the file cannot be read.
bool ScanStamps(int fd, std::uint64_t limit, bool stopAtFirst, StampScan& scan) {
    constexpr std::size_t kPiece = 1024 * 1024;
    constexpr std::size_t kCarry = sizeof(KVPayloadStamp) - 1;  // too short to hold a whole stamp
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kCarry + kPiece]);
    if (buffer == nullptr) {
        errno = ENOMEM;
        return false;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) return false;
    std::size_t kept = 0;
    for (std::uint64_t at = 0; at < limit;) {
        std::size_t want = limit - at < kPiece ? static_cast<std::size_t>(limit - at) : kPiece;
        ssize_t got = ReadFull(fd, buffer.get() + kept, want);
        if (got < 0) return false;
        if (got == 0) break;
        std::size_t size = kept + static_cast<std::size_t>(got);
        std::size_t first = 0;
        std::size_t found = KVFindPayloadStamp(buffer.get(), size, &first);
        if (found > 0 && scan.count == 0) {
            scan.first = at - kept + first;
            scan.length = KVReadPayloadStamp(buffer.get(), first);
        }
        scan.count += found;
        if (scan.count > 0 && stopAtFirst) break;
        at += static_cast<std::uint64_t>(got);
        kept = size < kCarry ? size : kCarry;
        std::memmove(buffer.get(), buffer.get() + size - kept, kept);
    }
    return true;
}

// Where the archive of the packed installer `path` (`size` bytes) starts:
// its launcher's one stamp gives the archive's length, and the archive
// fills the end of the file.  False when it cannot be found (reported).
bool LocateInstallerArchive(int fd, const std::string& path, std::uint64_t size, std::uint64_t& offset) {
    StampScan scan;
    if (!ScanStamps(fd, size, true, scan)) return Refuse("cannot read " + Quoted(path) + ": " + std::strerror(errno));
    if (scan.count == 0) return Refuse(Quoted(path) + " is a program without a payload stamp, not an installer");
    // The stamp lies in the launcher, before the archive.
    const std::uint64_t after = size - scan.first - sizeof(KVPayloadStamp);
    if (scan.length > after)
        return Refuse("installer " + Quoted(path) + " is incomplete: its stamp gives an archive of " +
                    std::to_string(scan.length) + " bytes, but only " + std::to_string(after) +
                    " bytes follow the stamp");
    offset = size - scan.length;
    StampScan launcher;
    if (!ScanStamps(fd, offset, false, launcher))
        return Refuse("cannot read " + Quoted(path) + ": " + std::strerror(errno));
    if (launcher.count != 1)
        return Refuse("installer " + Quoted(path) + " carries " + std::to_string(launcher.count) +
                    " payload stamps before its archive; it must carry exactly one");
    return true;
}

// The archive a command was given, open at its first byte.
struct ArchiveInput {
    std::FILE* stream = nullptr;  // the reader takes it over
    std::uint64_t length = 0;     // from the archive's start to the end of the file
    bool lengthKnown = false;     // false for a pipe or a device
    bool installer = false;
};

// Opens `path`: a plain archive (a ".kzt" file, or whatever is not a
// program), or a packed installer, an ELF program with a payload stamp whose
// archive is read from its end.  A file that starts with the archive magic
// is always a plain archive, whatever its contents hold.  Opening never
// waits for a FIFO's writer; `regularOnly` refuses anything but a regular
// file.  False when the input cannot be had (reported).
bool OpenArchive(const std::string& path, bool regularOnly, ArchiveInput& input) {
    Fd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0) return Refuse("cannot open " + Quoted(path) + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return Refuse("cannot read " + Quoted(path) + ": " + std::strerror(EISDIR));
    std::uint64_t offset = 0;
    if (S_ISREG(st.st_mode)) {
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        unsigned char head[4] = {};
        if (ReadFull(file.fd, head, sizeof head) == sizeof head && std::memcmp(head, "\x7f" "ELF", 4) == 0) {
            if (!LocateInstallerArchive(file.fd, path, size, offset)) return false;
            input.installer = true;
        }
        if (lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
            return Refuse("cannot read " + Quoted(path) + ": " + std::strerror(errno));
        input.length = size - offset;
        input.lengthKnown = true;
    } else if (regularOnly) {
        return Refuse(Quoted(path) + " is not a regular file");
    } else {
        // A pipe is read as it comes: it blocks from here on, like any read.
        int flags = fcntl(file.fd, F_GETFL);
        if (flags != -1) fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    input.stream = fdopen(file.fd, "rb");
    if (input.stream == nullptr) return Refuse("cannot open " + Quoted(path) + ": " + std::strerror(errno));
    file.fd = -1;  // the stream has it
    std::setvbuf(input.stream, nullptr, _IOFBF, kInputBufferSize);
    return true;
}

// What kzt verify learns of the members while the reader runs, and the first
// problem it finds with them.
struct MemberCheck {
    const CKVZTarFile* reader = nullptr;
    TXPOSITION next = nullptr;  // the list entry the next member must match
    std::uint32_t members = 0;
    std::uint64_t bytes = 0;
    KVMemberPlaces places;  // where extraction puts the members so far
    std::string problem;
};

// A list entry's name agrees with a member's name field when they are the
// same, or when the field holds the first 99 bytes of a longer name: the
// header cuts names there, the list keeps them whole.
bool SameName(const TarFileEntry& entry, const char* name, std::size_t nameLength) {
    const std::string listed(static_cast<const char*>(entry.m_strName), static_cast<std::size_t>(entry.m_strName.GetLength()));
    constexpr std::size_t kCut = KVTarBlock::kNameSize - 1;
    if (listed.size() > kCut && nameLength == kCut) return listed.compare(0, kCut, name, nameLength) == 0;
    return listed.compare(0, std::string::npos, name, nameLength) == 0;
}

// "1 file", "2 files".
std::string Count(std::uint64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

std::string Entry(const std::string& name, std::uint32_t size) { return "'" + name + "' (" + Count(size, "byte") + ")"; }

// Why extraction into an empty directory refuses `member` after the members
// placed so far, or "" when it makes the file (recorded in `places`).
std::string PlaceProblem(KVMemberPlaces& places, const char* prefix, std::size_t prefixLength, const char* name,
                         std::size_t nameLength, const std::string& member) {
    const KVMemberPlaces::Fault fault = places.Find(prefix, prefixLength, name, nameLength);
    const std::string level = places.GetLevel();
    switch (fault) {
        case KVMemberPlaces::kPlaced:
            places.Claim();
            return "";
        case KVMemberPlaces::kOutside:
            return member + " would unpack outside the destination ('..')";
        case KVMemberPlaces::kNoFileName:
            return member + " has no file name";
        case KVMemberPlaces::kBelowFile:
            return member + " lies below the file '" + level + "' made by an earlier member";
        case KVMemberPlaces::kNoDirectory:
            return member + " needs the directory '" + level + "', which no earlier member makes";
        case KVMemberPlaces::kOverwritesFile:
            return member + " would overwrite the file '" + level + "' made by an earlier member";
        case KVMemberPlaces::kOverwritesDirectory:
            return member + " would overwrite the directory '" + level + "' made by an earlier member";
    }
    return member + " cannot be placed";
}

std::int32_t CheckMember(const char* prefix, std::size_t prefixLength, const char* name, std::size_t nameLength,
                         std::uint32_t size, void* context) {
    MemberCheck& check = *static_cast<MemberCheck*>(context);
    const TarFileHeader* list = check.reader->GetHeader();
    if (list == nullptr) return E_FAIL;  // members come after the list
    if (check.members == 0) check.next = list->GetHeadPosition();
    ++check.members;
    check.bytes += size;
    const std::string path =
        (prefixLength > 0 ? std::string(prefix, prefixLength) + "/" : std::string()) + std::string(name, nameLength);
    const std::string member = "member " + std::to_string(check.members) + " " + Entry(path, size);
    check.problem = PlaceProblem(check.places, prefix, prefixLength, name, nameLength, member);
    if (!check.problem.empty()) return KV_E_BADFILE;
    if (check.next == nullptr) {
        check.problem = member + " is not in the file list, which names " + Count(list->GetFileCount(), "file");
    } else {
        const TarFileEntry* entry = list->GetNext(check.next);
        if (!SameName(*entry, name, nameLength) || entry->m_ulSize != size)
            check.problem = "the file list disagrees with " + member + ": the list has " +
                            Entry(static_cast<const char*>(entry->m_strName), entry->m_ulSize) + " there";
    }
    return check.problem.empty() ? S_OK : KV_E_BADFILE;
}

// Runs the reader over `input` into `dest`, answering through `response`
// (which must outlive the reader); with `check`, the members go to it in
// place of `dest`, and nothing is written.  The archive object is handed
// back with one reference for the caller to release, or null when no object
// can be made (reported).
CKVZTarFile* RunReader(ArchiveInput& input, const std::string& dest, ToolResponse& response,
                       MemberCheck* check = nullptr) {
    if (input.lengthKnown && input.length <= 0xFFFFFFFF)
        response.SetArchiveSize(static_cast<std::uint32_t>(input.length));  // else no progress values
    CKVZTarFile* reader = new (std::nothrow) CKVZTarFile();
    if (reader == nullptr) {
        std::fclose(input.stream);
        input.stream = nullptr;
        Fail("out of memory");
        return nullptr;
    }
    static_cast<IKVFileArchive*>(reader)->AddRef();
    if (check != nullptr) {
        check->reader = reader;
        reader->SetMemberFunction(CheckMember, check);
    }
    // The reader takes the stream over and closes it when the run ends; a
    // set-up that failed is reported through DeArchiveDone like any failure.
    reader->ContinueDearchivingSetup(input.stream, dest.c_str(), &response);
    input.stream = nullptr;
    reader->DoDearchiving();
    return reader;
}

void Release(CKVZTarFile* reader) { static_cast<IKVFileArchive*>(reader)->Release(); }

// The one-line cause of a failed extraction.
std::string Cause(const std::string& archive, std::int32_t status, const CKVZTarFile& reader) {
    std::string member = Printable(reader.GetFailedMember());
    int error = reader.GetFailedError();
    switch (status) {
        case KV_E_BADFILE:
            return "invalid or incomplete archive '" + Printable(archive) + "'";
        case KV_E_WRITEFILE:
            if (error == KVDestTree::kRefusedOutside) return "refusing '" + member + "': its path leaves the destination";
            if (error == KVDestTree::kRefusedTooLong) return "cannot create '" + member + "': path too long";
            if (error == EEXIST) return "cannot create '" + member + "': file already exists";
            if (error == ELOOP || error == ENOTDIR)
                return "cannot create '" + member + "': a directory on its path is a symbolic link or not a directory";
            return "cannot create or write '" + member + "': " + (error != 0 ? std::strerror(error) : "short write");
        case E_OUTOFMEMORY:
            return "out of memory";
        default: {
            char code[32];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
            return "extraction failed (" + std::string(code) + ")";
        }
    }
}

// mkdir -p: every missing level of `path`.
bool MakeDirectories(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string level = path.substr(0, i);
        if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    errno = ENOTDIR;
    return S_ISDIR(st.st_mode);
}

// The file list as TarFileHeader::DumpHeaderText prints it, with every name
// escaped for the terminal.
void PrintList(const TarFileHeader& header) {
    std::printf("# files    : %u\n", static_cast<unsigned>(header.GetFileCount()));
    for (TXPOSITION pos = header.GetHeadPosition(); pos != nullptr;) {
        const TarFileEntry* entry = header.GetNext(pos);
        std::printf("           : %s(%u bytes)\n", Escaped(static_cast<const char*>(entry->m_strName)).c_str(),
                    static_cast<unsigned>(entry->m_ulSize));
    }
}

// The first problem of a verification run that ended with `status`, or ""
// when the archive is sound.
std::string FirstProblem(const std::string& path, std::int32_t status, const CKVZTarFile& reader,
                         const MemberCheck& check, const ArchiveInput& input) {
    if (!check.problem.empty()) return check.problem;
    if (status != S_OK) return *reader.GetProblem() != '\0' ? reader.GetProblem() : Cause(path, status, reader);
    const TarFileHeader* list = reader.GetHeader();
    if (list != nullptr && list->GetFileCount() > check.members) {
        const TarFileEntry* missing = list->GetEntry(check.members);
        return "the file list names " + Count(list->GetFileCount(), "file") + ", the archive holds " +
               std::to_string(check.members) + ": " + Entry(static_cast<const char*>(missing->m_strName), missing->m_ulSize) +
               " has no member";
    }
    if (input.length > reader.GetBytesUsed())
        return Count(input.length - reader.GetBytesUsed(), "byte") + " of trailing data after the compressed data";
    return "";
}

}  // namespace

int RunList(const Command& command, const std::vector<std::string>& args) {
    std::vector<std::string> operands;
    int exitCode = kExitOk;
    if (!ParseArgs(command, args, {}, 1, 1, operands, exitCode)) return exitCode;

    ArchiveInput input;
    if (!OpenArchive(operands[0], false, input)) return kExitFailure;
    ToolResponse response(true, false);
    CKVZTarFile* reader = RunReader(input, ".", response);
    if (reader == nullptr) return kExitFailure;
    int result = kExitOk;
    if (response.Listed()) {
        PrintList(*reader->GetHeader());
        // Lines stay lines; nothing else of a hostile archive reaches the terminal.
        std::string text = Escaped(response.Opaque(), "\n");
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    } else {
        result = Fail(Cause(operands[0], response.Status(), *reader));
    }
    Release(reader);
    return result;
}

int RunExtract(const Command& command, const std::vector<std::string>& args) {
    std::vector<std::string> operands;
    bool quiet = false;
    int exitCode = kExitOk;
    if (!ParseArgs(command, args, {{"-q", "--quiet", &quiet, nullptr}}, 1, 2, operands, exitCode)) return exitCode;
    std::string dest = operands.size() > 1 ? operands[1] : ".";
    if (dest.empty()) dest = ".";
    ArchiveInput input;
    if (!OpenArchive(operands[0], false, input)) return kExitFailure;
    if (!MakeDirectories(dest)) {
        std::fclose(input.stream);
        return Fail("cannot create directory '" + Printable(dest) + "': " + std::strerror(errno));
    }

    ToolResponse response(false, !quiet && isatty(STDOUT_FILENO));
    CKVZTarFile* reader = RunReader(input, dest, response);
    if (reader == nullptr) return kExitFailure;
    int result = response.Status() == S_OK ? kExitOk : Fail(Cause(operands[0], response.Status(), *reader));
    Release(reader);
    return result;
}

int RunVerify(const Command& command, const std::vector<std::string>& args) {
    std::vector<std::string> operands;
    int exitCode = kExitOk;
    if (!ParseArgs(command, args, {}, 1, 1, operands, exitCode)) return exitCode;
    const std::string& path = operands[0];

    ArchiveInput input;
    if (!OpenArchive(path, true, input)) return kExitFailure;
    ToolResponse response(false, false);
    MemberCheck check;
    CKVZTarFile* reader = RunReader(input, ".", response, &check);
    if (reader == nullptr) return kExitFailure;
    const std::string problem = FirstProblem(path, response.Status(), *reader, check, input);
    Release(reader);
    if (!problem.empty()) {
        // The archive of an installer is its last bytes, as many as its stamp
        // says: a damaged or cut installer shows there.
        const std::string where =
            input.installer ? " (in the installer's archive, its last " + Count(input.length, "byte") + ")" : "";
        return Fail(Printable(path) + ": " + Escaped(problem) + where);
    }
    std::string report = Printable(path) + ": OK, " + Count(check.members, "file") + ", " + Count(check.bytes, "byte");
    if (input.installer) report += " (the installer's archive: " + Count(input.length, "byte") + ")";
    std::printf("%s\n", report.c_str());
    return kExitOk;
}

}  // namespace kzt
