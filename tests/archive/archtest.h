// Doubles for the archive reader tests: a de-archive response that records
// every callback, a file object that delivers an archive in chosen pieces and
// records the requests, and a way to see what an extraction left on disk.
#ifndef KV_TESTS_ARCHIVE_ARCHTEST_H
#define KV_TESTS_ARCHIVE_ARCHTEST_H

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/archread.h"
#include "archive/kztbuild.h"
#include "core/txbuffer.h"

namespace kzt {

// Eight upper-case hex digits of the bit pattern: -1 gives "FFFFFFFF".
inline std::string Hex(std::int32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(v));
    return b;
}

// Records callbacks as short texts in `log`; each answer can be chosen.
// Without `second`, it answers only IKVFileDeArchiveResponse.
class Response : public IKVFileDeArchiveResponse2 {
public:
    // ownLog is declared before log, so its address is available when log is set up.
    explicit Response(std::vector<std::string>* sharedLog = nullptr) : log(sharedLog ? sharedLog : &ownLog) {}

    std::int32_t QueryInterface(const GUID& iid, void** ppv) override {
        // With second false, IID_IKVFileDeArchiveResponse2 is refused, so tests can drive the
        // reader through the first interface only. On refusal, *ppv is set to null and no
        // reference is taken.
        bool ok = iid == IID_IUnknown || iid == IID_IKVFileDeArchiveResponse ||
                  (second && iid == IID_IKVFileDeArchiveResponse2);
        *ppv = ok ? static_cast<IKVFileDeArchiveResponse2*>(this) : nullptr;
        if (!ok) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // The counts are only recorded; nothing is ever deleted. refs starts at 1, so balanced AddRef
    // and Release calls leave it at 1.
    std::uint32_t AddRef() override { return ++refs; }
    std::uint32_t Release() override { return --refs; }

    std::int32_t DeArchiveOpaqueDone(std::int32_t status, IQSABuffer* opaque) override {
        opaqueCalls++;
        opaqueNull = opaque == nullptr;
        opaqueText = opaque ? std::string(reinterpret_cast<char*>(opaque->GetBuffer()), opaque->GetSize()) : "";
        log->push_back("opaque " + Hex(status) + (opaqueNull ? " null" : " " + opaqueText));
        // opaqueAnswer lets a test make the reader stop right after the opaque text.
        return opaqueAnswer;
    }
    std::int32_t DeArchiveDone(std::int32_t status) override {
        doneCalls++;
        done = status;
        log->push_back("done " + Hex(status));
        return S_OK;
    }
    std::int32_t DeArchiveWarning(std::int32_t status) override {
        log->push_back("warning " + Hex(status));
        return S_OK;
    }
    std::int32_t DeArchiveSize(std::uint32_t total) override {
        log->push_back("size " + std::to_string(total));
        return sizeAnswer;
    }
    std::int32_t DeArchiveProgress(unsigned short value) override {
        progress.push_back(value);
        log->push_back("progress " + std::to_string(value));
        // The call whose 1-based number equals stopAtProgress answers progressAnswer. With
        // stopAtProgress 3, the third call answers it; with 0, no call matches, because the count
        // is at least 1 after push_back.
        return static_cast<int>(progress.size()) == stopAtProgress ? progressAnswer : S_OK;
    }
    std::int32_t GetArchiveSize(std::uint32_t& size) override {
        log->push_back("archivesize");
        size = archiveSize;
        return S_OK;
    }

    std::vector<std::string> ownLog;
    std::vector<std::string>* log;
    bool second = true;
    std::uint32_t refs = 1;
    std::uint32_t archiveSize = 0;
    std::int32_t sizeAnswer = S_OK;
    std::int32_t opaqueAnswer = S_OK;
    std::int32_t progressAnswer = S_OK;
    int stopAtProgress = 0;  // the 1-based progress call that answers progressAnswer
    int opaqueCalls = 0;
    bool opaqueNull = false;
    std::string opaqueText;
    int doneCalls = 0;
    // Stays at this value when DeArchiveDone is never called.
    std::int32_t done = 12345;
    std::vector<unsigned short> progress;
};

// A file object over `data` that answers like the memory file, but delivers
// `pieces(asked, index)` bytes for the index-th request (capped at what is
// left) and records "read N" / "close" in `log`.
class PieceFile : public IQSAFileObject {
public:
    PieceFile(Bytes bytes, std::vector<std::string>* sharedLog) : data(std::move(bytes)), log(sharedLog) {}

    std::int32_t QueryInterface(const GUID&, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return ++refs; }
    std::uint32_t Release() override { return --refs; }
    std::int32_t Init(std::uint32_t, IQSAFileResponse* r) override {
        response = r;
        log->push_back("init");
        // InitDone is called before Init returns, so the reader's response runs nested inside
        // Init.
        return r->InitDone(S_OK);
    }
    // Operations the reader tests do not use answer KV_E_BADSTATE.
    std::int32_t GetFilename(const char*&) override { return KV_E_BADSTATE; }
    std::int32_t Close() override {
        log->push_back("close");
        return S_OK;
    }
    std::int32_t Read(std::uint32_t count) override {
        log->push_back("read " + std::to_string(count));
        // Without pieces, each request gets the full count. index counts requests from 0, so
        // pieces can, for example, give 1 byte for request 0 and everything after that.
        std::size_t n = pieces ? pieces(count, requests) : count;
        ++requests;
        // A piece never goes past the end of data.
        if (n > data.size() - pos) n = data.size() - pos;
        if (n == 0) {
            // At the end of data the reader gets KV_S_NODATA with a null buffer, and Read returns
            // the same status.
            response->ReadDone(KV_S_NODATA, nullptr);
            return KV_S_NODATA;
        }
        CTXBuffer* b = new CTXBuffer();
        b->AddRef();
        b->Set(reinterpret_cast<const unsigned char*>(data.data() + pos), static_cast<std::uint32_t>(n));
        pos += n;
        std::int32_t hr = response->ReadDone(S_OK, b);
        // The buffer is released once ReadDone returns, so a reader that keeps the bytes must take
        // its own reference.
        b->Release();
        // The reader's own answer to ReadDone becomes Read's result.
        return hr;
    }
    std::int32_t Write(IQSABuffer*) override { return KV_E_BADSTATE; }
    std::int32_t Seek(std::uint32_t, int) override { return KV_E_BADSTATE; }
    std::int32_t Advise(std::uint32_t) override { return KV_E_BADSTATE; }

    Bytes data;
    std::size_t pos = 0;
    std::vector<std::string>* log;
    std::function<std::size_t(std::uint32_t asked, int index)> pieces;
    IQSAFileResponse* response = nullptr;
    std::uint32_t refs = 1;
    int requests = 0;
};

// Every file below `root` by relative path, with its content; directories
// as "dir/" entries holding their permission bits in octal.
inline std::map<std::string, std::string> Tree(const std::string& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    // The error_code overloads make a missing root give an empty map instead of an exception.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).string();
        struct stat st;
        // lstat examines a symbolic link itself, so a link shows up as "->link" whatever its
        // target, dangling or not.
        lstat(it->path().c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            char mode[8];
            // Permission bits, including setuid, setgid and sticky, in octal: a directory made
            // with mode 0700 under umask 022 shows "700".
            std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
            out[rel + "/"] = mode;
        } else if (S_ISLNK(st.st_mode)) {
            out[rel] = "->link";
        } else {
            std::FILE* f = std::fopen(it->path().c_str(), "rb");
            std::string s;
            char buf[4096];
            // Reads in chunks of 4096 bytes until fread returns 0; a file that cannot be opened
            // shows up as empty content.
            for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
            if (f) std::fclose(f);
            out[rel] = s;
        }
    }
    return out;
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
    // Binary mode writes the bytes exactly, and an existing file is replaced.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

}  // namespace kzt

#endif  // KV_TESTS_ARCHIVE_ARCHTEST_H
