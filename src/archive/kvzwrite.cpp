// CKVZTarFile: the writing side -- the walk, the member header blocks, the
// compressed stream and the assembly of the archive.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "archive/kvztar.h"
#include "archive/memberplace.h"
#include "archive/tarblock.h"
#include "archive/tempfile.h"
#include "archive/zwriter.h"
#include "platform/kvdir.h"
#include "serial/kvinfcod.h"

namespace {

// Room for one found path (the directory enumeration's buffer).
constexpr unsigned short kPathBufferSize = 4096;

// An octal number right-aligned in `width` characters (only the lowest
// `width` digits of a larger one), leading zeros written as spaces, the last
// character always a digit.
void PutOctal(unsigned char* field, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) {
        field[i] = static_cast<unsigned char>('0' + (value & 7));
        value >>= 3;
    }
    for (std::size_t i = 0; i + 1 < width && field[i] == '0'; ++i) field[i] = ' ';
}

// A "6-digit octal field": six characters, a space and a NUL.
void PutNumber(unsigned char* field, std::uint64_t value) {
    PutOctal(field, value, 6);
    field[6] = ' ';
    field[7] = '\0';
}

// An 11-character number and a space (size, mtime).
void PutLongNumber(unsigned char* field, std::uint64_t value) {
    PutOctal(field, value, 11);
    field[11] = ' ';
}

// Copies at most fieldSize - 1 bytes of `text`; the rest of the field stays NUL.
void PutText(unsigned char* field, const char* text, std::size_t fieldSize) {
    std::size_t n = std::strlen(text);
    std::memcpy(field, text, n < fieldSize - 1 ? n : fieldSize - 1);
}

char TypeFlag(mode_t mode, bool& known) {
    known = true;
    if (S_ISREG(mode)) return '0';
    if (S_ISDIR(mode)) return '5';
    if (S_ISFIFO(mode)) return '6';
    if (S_ISCHR(mode)) return '3';
    if (S_ISBLK(mode)) return '4';
    known = false;
    return '0';
}

// `name` cut to what an owner field holds.
void CopyName(char (&to)[KVTarBlock::kOwnerSize], const char* name) {
    std::strncpy(to, name, KVTarBlock::kOwnerSize - 1);
    to[KVTarBlock::kOwnerSize - 1] = '\0';
}

struct Identity {
    bool set = false;
    dev_t dev = 0;
    ino_t ino = 0;

    void Take(const struct stat& st) {
        set = true;
        dev = st.st_dev;
        ino = st.st_ino;
    }
    bool Is(const struct stat& st) const { return set && st.st_dev == dev && st.st_ino == ino; }
};

// Copies what is left of `in` to `out`.
std::int32_t CopyStream(std::FILE* out, std::FILE* in) {
    unsigned char buffer[64 * 1024];
    for (;;) {
        std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
        if (n > 0 && std::fwrite(buffer, 1, n, out) != n) return KV_E_WRITEFILE;
        if (n < sizeof buffer) return std::ferror(in) ? KV_E_BADFILE : S_OK;
    }
}

// The directory walk shared by the writer and DoForFiles.  `visit` answers
// File(dirPart, name), Directory(path) (before its content) and
// Unreadable(dir); a negative answer stops the walk and is returned.
template <class Visitor>
std::int32_t Walk(const char* dir, const char* pattern, Visitor& visit) {
    CKVDirectory directory;
    directory.SetPath(dir);
    std::size_t strip = 0;
    if (!directory.IsValid()) {
        // Rooted in the working directory W: found paths lose "W/".
        if (!directory.SetCurrentDir()) return visit.Unreadable(dir);
        CTXString path = directory.GetPath();
        const bool endsInSlash = path.GetAt(path.GetLength() - 1) == '/';  // W is "/"
        strip = static_cast<std::size_t>(path.GetLength()) + (endsInSlash ? 0 : 1);
        if (*dir != '\0') {
            if (!endsInSlash) path += '/';
            path += dir;
        }
        directory.SetPath(path);
        if (!directory.IsValid()) return visit.Unreadable(dir);
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPathBufferSize]);
    if (buffer == nullptr) return E_OUTOFMEMORY;
    std::int32_t result = 0;
    for (int kind = directory.FindFirst(pattern, buffer.get(), kPathBufferSize);
         kind != XKVDirectory::kEntryNone && result >= 0; kind = directory.FindNext(buffer.get(), kPathBufferSize)) {
        char* relative = buffer.get() + strip;
        if (kind == XKVDirectory::kEntryDirectory) {
            result = visit.Directory(relative);
            if (result >= 0) result = Walk(relative, "*", visit);
            continue;
        }
        char* slash = std::strrchr(relative, '/');
        if (slash == nullptr) {
            result = visit.File("", relative);
        } else {
            *slash = '\0';
            result = visit.File(relative, slash + 1);
        }
    }
    return result < 0 ? result : 0;
}

}  // namespace

// What one Archive call holds while it runs.
struct CKVZTarFile::WriteJob {
    KVZStreamWriter stream;
    std::int32_t status = S_OK;
    const char* streamPath = "";  // the temporary file of the compressed stream
    Identity streamFile;
    Identity existingArchive;
    // Where a reader puts the members so far.
    KVMemberPlaces places;
    // The owner names last looked up.
    bool haveUser = false;
    uid_t uid = 0;
    char userName[KVTarBlock::kOwnerSize] = {};
    bool haveGroup = false;
    gid_t gid = 0;
    char groupName[KVTarBlock::kOwnerSize] = {};
    char lookup[16384];  // the user and group databases' scratch space

    // Records a failure of the stream (printing what it was) and ends the job.
    bool StreamFailed(std::int32_t hr, const char* deflateFormat) {
        if (hr == E_FAIL) {
            std::fprintf(stderr, deflateFormat, stream.GetZlibError(), stream.GetZlibMessage());
        } else if (hr == KV_E_WRITEFILE) {
            std::fprintf(stderr, "can't write file %s\n", streamPath);
        }
        status = hr != S_OK ? hr : E_FAIL;
        return false;
    }

    const char* UserName(uid_t id) {
        if (!haveUser || id != uid) {
            struct passwd entry;
            struct passwd* found = nullptr;
            int r = getpwuid_r(id, &entry, lookup, sizeof lookup, &found);
            CopyName(userName, r == 0 && found != nullptr ? found->pw_name : "");
            haveUser = true;
            uid = id;
        }
        return userName;
    }
    const char* GroupName(gid_t id) {
        if (!haveGroup || id != gid) {
            struct group entry;
            struct group* found = nullptr;
            int r = getgrgid_r(id, &entry, lookup, sizeof lookup, &found);
            CopyName(groupName, r == 0 && found != nullptr ? found->gr_name : "");
            haveGroup = true;
            gid = id;
        }
        return groupName;
    }
};

namespace {

// Fills the header block of a file (its name and prefix are there already).
void FillHeader(unsigned char* block, const struct stat& st, std::uint32_t size, char type, const char* user,
                const char* group) {
    block[KVTarBlock::kType] = static_cast<unsigned char>(type);
    PutNumber(block + KVTarBlock::kMode, st.st_mode);
    PutNumber(block + KVTarBlock::kUid, st.st_uid);
    PutNumber(block + KVTarBlock::kGid, st.st_gid);
    PutLongNumber(block + KVTarBlock::kFileSize, size);
    PutLongNumber(block + KVTarBlock::kMtime, st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0);
    std::memcpy(block + KVTarBlock::kMagic, "ustar", 6);
    block[KVTarBlock::kVersion] = '0';
    block[KVTarBlock::kVersion + 1] = '0';
    PutText(block + KVTarBlock::kUser, user, KVTarBlock::kOwnerSize);
    PutText(block + KVTarBlock::kGroup, group, KVTarBlock::kOwnerSize);
    PutNumber(block + KVTarBlock::kDevMajor, 0);
    PutNumber(block + KVTarBlock::kDevMinor, 0);
    std::memset(block + KVTarBlock::kChecksum, ' ', 8);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < KVTarBlock::kSize; ++i) sum += block[i];
    PutNumber(block + KVTarBlock::kChecksum, sum);
}

// Closes a descriptor when it goes.
struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    int fd;
};

ssize_t ReadSome(int fd, void* buffer, std::size_t length) {
    ssize_t n;
    do {
        n = read(fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

bool CKVZTarFile::AddFileToArchive(const char* dir, const char* name) {
    WriteJob& job = *m_pJob;
    std::printf("CKVZTF::AFTA(%s - %s)\n", dir, name);

    char path[2 * kPathBufferSize];
    int length = *dir != '\0' ? std::snprintf(path, sizeof path, "%s/%s", dir, name)
                              : std::snprintf(path, sizeof path, "%s", name);
    // Opened without blocking: a FIFO with no writer must not stop the job.
    Descriptor file(length >= 0 && static_cast<std::size_t>(length) < sizeof path
                        ? open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                        : -1);
    if (file.fd < 0) {
        std::fprintf(stderr, "Can't open file %s for reading, skipping\n", name);
        return true;
    }
    struct stat st;
    if (fstat(file.fd, &st) != 0) {
        std::fprintf(stderr, "Can't stat %s, skipping\n", name);
        return true;
    }
    if (job.streamFile.Is(st)) return true;  // this job's own temporary file
    if (job.existingArchive.Is(st)) {
        std::fprintf(stderr, "Skipping %s: it is the archive being written\n", path);
        return true;
    }
    const bool regular = S_ISREG(st.st_mode);
    if (regular && static_cast<std::uint64_t>(st.st_size) > KVTarBlock::kMaxMemberSize) {
        std::fprintf(stderr, "Can't archive %s: 2 GiB or larger, skipping\n", path);
        return true;
    }
    if (std::strlen(name) > TarFileHeader::kMaxNameLength) {
        std::fprintf(stderr, "Can't archive %s: its name is longer than %u bytes, skipping\n", path,
                     static_cast<unsigned>(TarFileHeader::kMaxNameLength));
        return true;
    }

    unsigned char* block = m_blockBuffer;
    std::memset(block, 0, KVTarBlock::kSize);
    PutText(block, name, KVTarBlock::kNameSize);
    PutText(block + KVTarBlock::kPrefix, dir, KVTarBlock::kPrefixSize);

    // Where a reader would put it: never outside, never where an earlier
    // member went.
    // A walked name holds no '/' and is never "" or ".", so the only other
    // faults are a file, or a level, where an earlier member went.
    const KVMemberPlaces::Fault fault =
        job.places.Find(reinterpret_cast<const char*>(block + KVTarBlock::kPrefix), KVTarBlock::kPrefixSize,
                        reinterpret_cast<const char*>(block), KVTarBlock::kNameSize);
    if (fault == KVMemberPlaces::kOutside) {
        std::fprintf(stderr, "Can't archive %s: its directory leads out of the archive (..), skipping\n", path);
        return true;
    }
    if (fault != KVMemberPlaces::kPlaced) {
        std::fprintf(stderr, "Can't archive %s: the archive already holds %s, skipping\n", path,
                     job.places.GetPath());
        return true;
    }

    const std::uint32_t size = regular ? static_cast<std::uint32_t>(st.st_size) : 0;
    std::int32_t hr = m_pHeader->AddFile(name, size);
    if (hr == KV_E_BADSTATE) {
        std::fprintf(stderr, "Too many files for one archive (at most %u, in a file list of at most %u bytes), "
                             "stopping at %s\n",
                     static_cast<unsigned>(TarFileHeader::kMaxEntries),
                     static_cast<unsigned>(TarFileHeader::kMaxListLength), path);
        job.status = E_FAIL;
        return false;
    }
    if (hr != S_OK) {
        job.status = hr;
        return false;
    }
    job.places.Claim();

    bool knownType = true;
    const char type = TypeFlag(st.st_mode, knownType);
    if (!knownType) std::fprintf(stderr, "Warning: file %s has unknown type\n", name);
    FillHeader(block, st, size, type, job.UserName(st.st_uid), job.GroupName(st.st_gid));
    hr = job.stream.Put(block, KVTarBlock::kSize);
    if (hr != S_OK) return job.StreamFailed(hr, "*Error deflating : %d(%s)\n");
    if (!regular) return true;  // never read: it could block

    // Exactly `size` bytes, whatever the file does meanwhile: its header and
    // the file list already say how many follow.
    const char* kDataFailure = "Error deflating : %d(%s)\n";
    std::uint32_t remaining = size;
    int readError = 0;
    while (remaining > 0) {
        unsigned char* space;
        std::size_t room;
        hr = job.stream.Reserve(space, room);
        if (hr != S_OK) return job.StreamFailed(hr, kDataFailure);
        ssize_t got = ReadSome(file.fd, space, room < remaining ? room : remaining);
        if (got <= 0) {
            readError = got < 0 ? errno : 0;
            break;
        }
        job.stream.Commit(static_cast<std::size_t>(got));
        remaining -= static_cast<std::uint32_t>(got);
    }
    bool changed = remaining > 0;
    if (changed) {
        hr = job.stream.PutZeros(remaining);
        if (hr != S_OK) return job.StreamFailed(hr, kDataFailure);
    } else {
        unsigned char probe;
        changed = ReadSome(file.fd, &probe, 1) > 0;  // it grew
    }
    if (readError != 0) {
        std::fprintf(stderr, "Warning: error reading %s (%s), the rest of it is archived as zeros\n", path,
                     std::strerror(readError));
    } else if (changed) {
        std::fprintf(stderr, "Warning: file %s changed size while being read, archived as %u bytes\n", path,
                     static_cast<unsigned>(size));
    }
    hr = job.stream.PutZeros((KVTarBlock::kSize - size % KVTarBlock::kSize) % KVTarBlock::kSize);
    if (hr != S_OK) return job.StreamFailed(hr, kDataFailure);
    return true;
}

bool CKVZTarFile::AddFilesToArchive(const char* dir, const char* pattern) {
    struct Visitor {
        CKVZTarFile& self;
        std::int32_t File(const char* fileDir, const char* name) { return self.AddFileToArchive(fileDir, name) ? 0 : -1; }
        std::int32_t Directory(const char*) { return 0; }
        std::int32_t Unreadable(const char* unreadable) {
            std::fprintf(stderr, "Can't open directory %s, skipping\n", *unreadable != '\0' ? unreadable : ".");
            return 0;
        }
    } visit{*this};
    std::int32_t result = Walk(dir, pattern, visit);
    if (result < 0 && m_pJob->status == S_OK) m_pJob->status = result;
    return result >= 0;
}

std::int32_t CKVZTarFile::DoForFiles(const char* dir, const char* pattern, void* context, WalkFunction fn) {
    if (dir == nullptr || pattern == nullptr || fn == nullptr) return E_POINTER;
    struct Visitor {
        void* context;
        WalkFunction fn;
        std::int32_t File(const char* fileDir, const char* name) { return fn(fileDir, name, context); }
        std::int32_t Directory(const char* path) { return fn(path, "", context); }
        std::int32_t Unreadable(const char*) { return 0; }
    } visit{context, fn};
    return Walk(dir, pattern, visit);
}

std::int32_t CKVZTarFile::WriteStream(std::FILE* out, unsigned short count, CTXString* paths) {
    WriteJob& job = *m_pJob;
    std::int32_t hr = job.stream.Start(out, m_nJobs);
    if (hr != S_OK) {
        if (hr == E_FAIL) std::fprintf(stderr, "Could not init zlib\n");
        return hr;
    }
    for (unsigned i = 0; i < count && !paths[i].IsEmpty(); ++i) {
        // "dir/pattern"; "pattern" is looked for in the working directory,
        // "/pattern" in the root.
        const CTXString& path = paths[i];
        int slash = path.ReverseFind('/');
        CTXString dir = slash < 0 ? CTXString() : path.Left(slash == 0 ? 1 : slash);
        CTXString pattern = path.Mid(slash + 1);
        if (!AddFilesToArchive(dir, pattern)) return job.status != S_OK ? job.status : E_FAIL;
    }
    hr = job.stream.Finish();
    if (hr != S_OK) {
        job.StreamFailed(hr, "Error deflating: %d(%s)\n");
        return job.status;
    }
    if (std::fflush(out) != 0) {
        m_nFailedError = errno;
        std::fprintf(stderr, "can't write file %s\n", job.streamPath);
        return KV_E_WRITEFILE;
    }
    return S_OK;
}

std::int32_t CKVZTarFile::Archive(const char* archivePath, unsigned short count, CTXString* paths,
                                  IQSABuffer* opaque) {
    if (archivePath == nullptr || (count > 0 && paths == nullptr)) return E_POINTER;
    if (opaque != nullptr) opaque->AddRef();
    if (m_pOpaque != nullptr) m_pOpaque->Release();
    m_pOpaque = opaque;
    delete m_pHeader;
    m_pHeader = new (std::nothrow) TarFileHeader();
    if (m_pHeader == nullptr) return E_OUTOFMEMORY;
    m_strFailedMember.Empty();
    m_nFailedError = 0;
    // A longer block would make an archive no reader accepts.
    if (opaque != nullptr && opaque->GetSize() > kMaxOpaqueLength) return E_INVALIDARG;

    // The temporary files go into the archive's own directory.
    CTXString target, dir;
    int error = 0;
    if (!KVTempFile::ResolveTarget(archivePath, target, dir, error)) {
        m_nFailedError = error;
        return KV_E_WRITEFILE;
    }
    std::unique_ptr<WriteJob> job(new (std::nothrow) WriteJob());
    if (job == nullptr) return E_OUTOFMEMORY;
    struct stat st;
    if (stat(target, &st) == 0) job->existingArchive.Take(st);
    // The archive gets the mode a new file gets.
    const mode_t mask = umask(0);
    umask(mask);

    KVTempFile streamFile;
    if (!streamFile.Create(dir, "w+b")) {
        m_nFailedError = errno;
        std::fprintf(stderr, "can't create file %s\n", streamFile.GetPath());
        return KV_E_WRITEFILE;
    }
    if (fstat(fileno(streamFile.Get()), &st) == 0) job->streamFile.Take(st);
    job->streamPath = streamFile.GetPath();

    m_pJob = job.get();
    std::int32_t hr = WriteStream(streamFile.Get(), count, paths);
    m_pJob = nullptr;
    job->stream.End();
    if (hr != S_OK) {
        if (hr == KV_E_WRITEFILE && job->stream.GetWriteError() != 0) m_nFailedError = job->stream.GetWriteError();
        return hr;
    }

    // The archive is assembled beside its place and renamed into it.
    KVTempFile archiveFile;
    if (!archiveFile.Create(dir, "wb")) {
        m_nFailedError = errno;
        return KV_E_WRITEFILE;
    }
    fchmod(fileno(archiveFile.Get()), 0666 & ~mask);
    std::rewind(streamFile.Get());
    hr = WriteHeader(archiveFile.Get());
    if (hr == S_OK) hr = CopyStream(archiveFile.Get(), streamFile.Get());
    if (hr == S_OK && !archiveFile.Close()) hr = KV_E_WRITEFILE;
    if (hr != S_OK) {
        m_nFailedError = errno;
        std::fprintf(stderr, "can't write file %s\n", archivePath);
        return KV_E_WRITEFILE;
    }
    if (!archiveFile.MoveTo(target)) {
        m_nFailedError = errno;
        return KV_E_WRITEFILE;
    }
    return S_OK;
}

std::int32_t CKVZTarFile::WriteHeader(std::FILE* out) {
    if (out == nullptr) return E_POINTER;
    if (m_pHeader == nullptr) return KV_E_BADSTATE;
    if (m_pHeader->Write(out) < 0) return KV_E_WRITEFILE;
    const std::uint32_t length = m_pOpaque != nullptr ? m_pOpaque->GetSize() : 0;
    CKVInfoEncoder encoder;
    encoder.WriteUINT32(length);
    if (length > 0) encoder.WriteBuffer(reinterpret_cast<const char*>(m_pOpaque->GetBuffer()), length);
    if (encoder.HasFailed() || encoder.GetLength() != 4 + length) return E_OUTOFMEMORY;
    return std::fwrite(encoder.GetBuffer(), 1, encoder.GetLength(), out) == encoder.GetLength() ? S_OK
                                                                                                : KV_E_WRITEFILE;
}

std::int32_t CKVZTarFile::Copy(std::FILE* out, const char* path) {
    if (out == nullptr || path == nullptr) return E_POINTER;
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return KV_E_FILEOPEN;
    std::int32_t hr = CopyStream(out, in);
    std::fclose(in);
    return hr;
}
