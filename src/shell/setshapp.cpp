// CKVSetupShellApp: reading the archive, and the platform services.
#include "shell/setshapp.h"

#include <cstdio>
#include <new>

#include "platform/cvadataf.h"
#include "shell/payload.h"
#include "shell/setupsvc.h"

namespace {

constexpr char kOwnProgram[] = "/proc/self/exe";

// Each failure text ends in a newline because InitInstance prints it unchanged.
constexpr char kOutOfMemory[] = "Error: Out of Memory!\n";
constexpr char kCannotOpen[] = "Error: Could not open archive.kzt file!\n";
constexpr char kCannotRead[] = "Error: Unable to read archive file!\n";

// Deletes the file object on every path out of ReadArchive.
struct DataFileOwner {
    CVaDataFile* file;
    // The file object is deleted on every return, early or not; Close is called only on the
    // success path.
    ~DataFileOwner() { delete file; }
};

// The launcher's path as invoked: the command line's first word, delimited
// by a space or a newline.
CTXString FirstWord(const char* commandLine) {
    // A null command line is treated as empty, which yields an empty path.
    CTXString line(commandLine != nullptr ? commandLine : "");
    int end = line.FindOneOf(" \n");
    // "./kvsetup -s" gives "./kvsetup"; a line with no space or newline is taken whole.
    return end >= 0 ? line.Left(end) : line;
}

}  // namespace

CKVSetupShellApp::CKVSetupShellApp(std::uint32_t resourceHandle) : XKVSetupShellApp(resourceHandle) {}

CKVSetupShellApp::~CKVSetupShellApp() = default;

const char* CKVSetupShellApp::ReadArchive(const char* path) {
    DataFileOwner owner{CVaDataFile::Construct(0)};
    CVaDataFile* file = owner.file;
    if (file == nullptr) return kOutOfMemory;
    // The given path is opened only when opening the running program fails.
    if (file->Open(kOwnProgram, 0, 0) != S_OK && file->Open(path, 0, 0) != S_OK) return kCannotOpen;

    const std::uint32_t length = KVPayloadLength();
    file->Seek(0, 2);
    // Tell after seeking to the end is the file size; a negative answer is treated as a read
    // failure.
    const std::int32_t size = file->Tell();
    // A file shorter than the archive has no archive to read.
    if (size < 0 || static_cast<std::uint32_t>(size) < length) return kCannotRead;
    // The archive is the file's tail: a 14,000,000-byte file with length 13,671,154 is read from
    // offset 328,846.
    file->Seek(static_cast<std::uint32_t>(size) - length, 0);

    // One extra byte holds the NUL stored at the end, so the block can also be read as text.
    unsigned char* block = new (std::nothrow) unsigned char[static_cast<std::size_t>(length) + 1];
    if (block == nullptr) return kOutOfMemory;
    std::uint32_t got = 0;
    // Read may deliver fewer bytes than asked, so it loops; a result of 0 or below stops it, and
    // the shortfall then gives kCannotRead.
    while (got < length) {
        std::int32_t n = file->Read(reinterpret_cast<char*>(block) + got, length - got);
        if (n <= 0) break;
        got += static_cast<std::uint32_t>(n);
    }
    if (got < length) {
        delete[] block;
        return kCannotRead;
    }
    block[length] = '\0';
    // The block now belongs to the shell and is freed with delete[] in DisposeArchive.
    m_pArchiveData = block;
    m_ulArchiveSize = length;
    file->Close();
    return nullptr;
}

int CKVSetupShellApp::InitInstance(const char* commandLine) {
    if (const char* failure = ReadArchive(FirstWord(commandLine))) {
        std::fputs(failure, stdout);
        std::fflush(stdout);
        // The report is silenced by "-s"; the line above is not.
        m_strCommandLine = commandLine != nullptr ? commandLine : "";
        ReportError(1, nullptr);
        return 0;
    }
    return XKVSetupShellApp::InitInstance(commandLine);
}

void CKVSetupShellApp::ReportError(std::uint32_t code, const char* argument) {
    if (GetOption("-s", nullptr)) return;
    CTXString report = KVFormatShellError(code, argument);
    std::printf("%s\n", static_cast<const char*>(report));
    std::fflush(stdout);
}

void CKVSetupShellApp::CloseApp() {}

void CKVSetupShellApp::DisposeArchive() {
    delete[] m_pArchiveData;
    // Nulling the pointer makes a second call a no-op, since delete[] of null does nothing.
    m_pArchiveData = nullptr;
}

int CKVSetupShellApp::PeekMessages() { return KVInterruptPending() ? 1 : 0; }

// An empty string gives 0, because its first character is the NUL.
int CKVSetupShellApp::IsFullPathName(const char* path) { return path != nullptr && path[0] == '/' ? 1 : 0; }

void CKVSetupShellApp::MakeFullPathName(CTXString* path, const CTXString& base) {
    // "bin" with base "/opt/x" becomes "/opt/x/bin"; the path is prefixed even if it is already
    // absolute, and a base ending in "/" gives a doubled slash.
    if (path != nullptr) *path = base + "/" + *path;
}

std::uint32_t CKVSetupShellApp::GetFreeDiskSpace(const char* path) { return KVFreeDiskSpace(path); }
