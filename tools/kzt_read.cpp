// kzt list and kzt extract: the archive reader driven from the command line.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "archive/kvztar.h"
#include "kzt.h"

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

// Runs the reader over the archive file into `dest`, answering through
// `response` (which must outlive the reader).  The archive object is handed
// back with one reference for the caller to release, or null when the
// archive cannot be opened or no object can be made (reported).
CKVZTarFile* RunReader(const std::string& archive, const std::string& dest, ToolResponse& response) {
    std::FILE* input = std::fopen(archive.c_str(), "rb");
    if (input == nullptr) {
        Fail("cannot open '" + Printable(archive) + "': " + std::strerror(errno));
        return nullptr;
    }
    std::setvbuf(input, nullptr, _IOFBF, kInputBufferSize);
    struct stat st;
    if (fstat(fileno(input), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 0xFFFFFFFF)
        response.SetArchiveSize(static_cast<std::uint32_t>(st.st_size));  // else no progress values

    CKVZTarFile* reader = new (std::nothrow) CKVZTarFile();
    if (reader == nullptr) {
        std::fclose(input);
        Fail("out of memory");
        return nullptr;
    }
    static_cast<IKVFileArchive*>(reader)->AddRef();
    // The reader takes the stream over and closes it when the run ends; a
    // set-up that failed is reported through DeArchiveDone like any failure.
    reader->ContinueDearchivingSetup(input, dest.c_str(), &response);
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

}  // namespace

int RunList(const Command& command, const std::vector<std::string>& args) {
    std::vector<std::string> operands;
    int exitCode = kExitOk;
    if (!ParseArgs(command, args, {}, 1, 1, operands, exitCode)) return exitCode;

    ToolResponse response(true, false);
    CKVZTarFile* reader = RunReader(operands[0], ".", response);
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
    if (!MakeDirectories(dest)) return Fail("cannot create directory '" + Printable(dest) + "': " + std::strerror(errno));

    ToolResponse response(false, !quiet && isatty(STDOUT_FILENO));
    CKVZTarFile* reader = RunReader(operands[0], dest, response);
    if (reader == nullptr) return kExitFailure;
    int result = response.Status() == S_OK ? kExitOk : Fail(Cause(operands[0], response.Status(), *reader));
    Release(reader);
    return result;
}

}  // namespace kzt
