/*
 * Exercises the Unix data-file class through its CVaDataFile interface. A fixture creates a
 * scratch directory holding a 100-byte file that cycles 'A' to 'Z', together with a fresh file
 * object from CVaDataFile::Construct. Tests open, seek, read, create and delete against that file
 * and check each result code along with the errno kept for GetLastError. This includes offsets and
 * sizes past 32 bits and paths too long for the caller's buffer. A last test checks the defaults
 * the base class gives a subclass that defines only the abstract calls.
 */
#include "platform/cunixf.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/txbuffer.h"
#include "support/testenv.h"
#include "com/guids.h"

namespace {

// A scratch directory with one file of known contents; removed afterwards.
class UnixFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp.path();
        ASSERT_FALSE(dir.empty());
        data = Path("data");
        // Byte i is 'A' + i % 26, so any read can be checked against a substring of contents.
        for (int i = 0; i < 100; ++i) contents.push_back(static_cast<char>('A' + i % 26));
        WriteFile(data, contents);
        // The unique_ptr owns the object and destroys it after each test; no file is open yet.
        file.reset(CVaDataFile::Construct(0));
        ASSERT_NE(nullptr, file);
    }

    std::string Path(const char* leaf) const { return dir + "/" + leaf; }
    static void WriteFile(const std::string& path, const std::string& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
    }
    // Every open through this helper is read-only.
    void OpenData() { ASSERT_EQ(S_OK, file->Open(data.c_str(), O_RDONLY, 0)); }

    kvtest::TempDir tmp{"cunixf_test"};
    std::string dir, data, contents;
    std::unique_ptr<CVaDataFile> file;
};

// With no file open, calls that return counts give -1 and calls that return a status give
// KV_E_BADFILE. The buffer out-parameter is cleared even though it held a bogus pointer, and no
// error is recorded.
TEST_F(UnixFileTest, FreshObjectHasNoFile) {
    char byte;
    IQSABuffer* buffer = reinterpret_cast<IQSABuffer*>(&byte);
    EXPECT_EQ(-1, file->Tell());
    EXPECT_EQ(-1, file->Read(&byte, 1));
    EXPECT_EQ(-1, file->Write(&byte, 1));
    EXPECT_EQ(KV_E_BADFILE, file->Close());
    EXPECT_EQ(KV_E_BADFILE, file->Seek(0, 0));
    EXPECT_EQ(KV_E_BADFILE, file->Rewind());
    EXPECT_EQ(0u, file->GetSize());
    EXPECT_LT(file->GetFd(), 0);
    EXPECT_EQ(E_FAIL, file->ReadToBuffer(10, &buffer));
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(0, file->GetLastError());
    EXPECT_EQ(S_OK, file->set_buffered_read(1));
    EXPECT_EQ(S_OK, file->set_buffered_write(1));
}

TEST_F(UnixFileTest, OpenMissingFile) {
    EXPECT_EQ(KV_E_FILEOPEN, file->Open(Path("missing").c_str(), 0, 0));
    EXPECT_EQ(ENOENT, file->GetLastError());
    EXPECT_LT(file->GetFd(), 0);
    EXPECT_EQ(KV_E_FILEOPEN, file->OpenShared(Path("missing").c_str(), 0, 0, 0));
    // A failed open leaves no file; later calls fail without touching the error.
    EXPECT_EQ(KV_E_BADFILE, file->Close());
    EXPECT_EQ(ENOENT, file->GetLastError());
}

TEST_F(UnixFileTest, SizeThroughSeekAndTell) {
    OpenData();
    EXPECT_EQ(100u, file->GetSize());
    ASSERT_EQ(S_OK, file->Seek(0, 2));
    std::int32_t size = file->Tell();
    EXPECT_EQ(100, size);
    // The setup shell's pattern: the last n bytes.
    for (std::int32_t n : {0, 1, 13, 100}) {
        SCOPED_TRACE(n);
        // Seeking to size - n from the start and reading n bytes gives the tail; for 13 that is
        // offset 87.
        ASSERT_EQ(S_OK, file->Seek(static_cast<std::uint32_t>(size - n), 0));
        std::vector<char> bytes(n + 1);
        ASSERT_EQ(n, file->Read(bytes.data(), n));
        EXPECT_EQ(contents.substr(size - n), std::string(bytes.data(), n));
    }
    // At end of file Read returns 0, not -1.
    EXPECT_EQ(0, file->Read(&contents[0], 1));  // at end of file
    EXPECT_EQ(S_OK, file->Rewind());
    EXPECT_EQ(0, file->Tell());
}

TEST_F(UnixFileTest, OffsetsAboveTwoGigabytesMoveBackwards) {
    OpenData();
    ASSERT_EQ(S_OK, file->Seek(0, 2));
    // The 32-bit offset is taken as signed relative to the current position, so from the end at
    // 100 it lands on 90.
    ASSERT_EQ(S_OK, file->Seek(0xFFFFFFF6u, 1));  // -10
    EXPECT_EQ(90, file->Tell());
}

TEST_F(UnixFileTest, SeekBeforeStartFails) {
    OpenData();
    ASSERT_EQ(S_OK, file->Seek(40, 0));
    // Each offset aims one byte before the start from position 40: -1 absolute, 40 - 41 relative,
    // 100 - 101 from the end; whence 0, 1 and 2 mean start, current and end.
    struct Case {
        std::uint32_t offset;
        unsigned short whence;
    } cases[] = {{static_cast<std::uint32_t>(-1), 0},
                 {static_cast<std::uint32_t>(-41), 1},
                 {static_cast<std::uint32_t>(-101), 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.whence);
        EXPECT_EQ(KV_E_BADFILE, file->Seek(c.offset, c.whence));
        EXPECT_EQ(EINVAL, file->GetLastError());
        // A refused seek records EINVAL and leaves the position at 40.
        EXPECT_EQ(40, file->Tell());
    }
}

TEST_F(UnixFileTest, ReadToBuffer) {
    OpenData();
    struct Case {
        std::uint32_t seekTo;
        std::uint32_t count;
        std::uint32_t expected;
    } cases[] = {
        {0, 10, 10},     // plain read
        {0, 1000, 100},  // count beyond the size: at most the size
        {60, 1000, 40},  // the bound is the whole size; read returns what is left
        {100, 50, 0},    // at end of file: an empty buffer
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seekTo);
        ASSERT_EQ(S_OK, file->Seek(c.seekTo, 0));
        IQSABuffer* buffer = nullptr;
        ASSERT_EQ(S_OK, file->ReadToBuffer(c.count, &buffer));
        ASSERT_NE(nullptr, buffer);
        EXPECT_EQ(c.expected, buffer->GetSize());
        EXPECT_EQ(contents.substr(c.seekTo, c.expected),
                  std::string(reinterpret_cast<char*>(buffer->GetBuffer()), buffer->GetSize()));
        EXPECT_EQ(0u, buffer->Release());  // the caller held the only reference
    }
    // A null out-parameter is refused with E_POINTER.
    EXPECT_EQ(E_POINTER, file->ReadToBuffer(1, nullptr));
}

TEST_F(UnixFileTest, SizesBeyondThirtyTwoBitsAreNotWrapped) {
    // A sparse file (no disk used) of 4 GiB and more: the size does not fit
    // the 32-bit answer, yet the bytes are there to read.
    for (off_t size : {off_t(1) << 32, (off_t(1) << 32) + 60}) {
        SCOPED_TRACE(size);
        // truncate extends the file with zero bytes and keeps the 100 written ones at the front.
        ASSERT_EQ(0, truncate(data.c_str(), size));
        OpenData();
        // The size does not fit, so GetSize answers 0 and records EOVERFLOW instead of a wrapped
        // value.
        EXPECT_EQ(0u, file->GetSize());
        EXPECT_EQ(EOVERFLOW, file->GetLastError());
        IQSABuffer* buffer = nullptr;
        ASSERT_EQ(S_OK, file->ReadToBuffer(10, &buffer));
        ASSERT_NE(nullptr, buffer);
        EXPECT_EQ(contents.substr(0, 10),
                  std::string(reinterpret_cast<char*>(buffer->GetBuffer()), buffer->GetSize()));
        buffer->Release();
        ASSERT_EQ(S_OK, file->Seek(0, 2));
        // The end position does not fit either, so Tell gives -1 with EOVERFLOW.
        EXPECT_EQ(-1, file->Tell());
        EXPECT_EQ(EOVERFLOW, file->GetLastError());
    }
}

TEST_F(UnixFileTest, ReadToBufferReportsFailedRead) {
    ASSERT_EQ(S_OK, file->Open(data.c_str(), O_WRONLY, 0));
    // The out-parameter starts non-null so the test can see it cleared; reading a write-only
    // descriptor fails with EBADF.
    IQSABuffer* buffer = reinterpret_cast<IQSABuffer*>(this);
    EXPECT_EQ(KV_E_BADFILE, file->ReadToBuffer(10, &buffer));
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(EBADF, file->GetLastError());
}

TEST_F(UnixFileTest, OpenWithCreateSetsMode0644) {
    ASSERT_EQ(0, chmod(data.c_str(), 0600));
    // O_CREAT sets the mode to 0644 even on an existing file, whose 100 bytes survive because
    // O_TRUNC is not given.
    ASSERT_EQ(S_OK, file->Open(data.c_str(), O_RDWR | O_CREAT, 0));
    struct stat st;
    ASSERT_EQ(0, stat(data.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(100u, file->GetSize());  // an existing file is not truncated

    // Without O_CREAT the mode is left alone.
    ASSERT_EQ(0, chmod(data.c_str(), 0600));
    OpenData();
    ASSERT_EQ(0, stat(data.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(UnixFileTest, CreateWriteAndReopen) {
    std::string path = Path("new");
    ASSERT_EQ(S_OK, file->Create(path.c_str(), 0600, 0));
    EXPECT_EQ(5, file->Write("hello", 5));
    EXPECT_EQ(5, file->Tell());
    OpenData();  // closes the created file first
    EXPECT_EQ(100u, file->GetSize());
    ASSERT_EQ(S_OK, file->Open(path.c_str(), 0, 0));
    EXPECT_EQ(5u, file->GetSize());

    // A missing parent directory fails with KV_E_FILEOPEN and keeps ENOENT as the last error.
    EXPECT_EQ(KV_E_FILEOPEN, file->Create(Path("no/such/dir").c_str(), 0600, 0));
    EXPECT_EQ(ENOENT, file->GetLastError());
}

TEST_F(UnixFileTest, CloseTwice) {
    OpenData();
    EXPECT_GE(file->GetFd(), 0);
    EXPECT_EQ(S_OK, file->Close());
    EXPECT_EQ(0, file->GetLastError());
    // The second close finds no file.
    EXPECT_EQ(KV_E_BADFILE, file->Close());
    EXPECT_LT(file->GetFd(), 0);
}

TEST_F(UnixFileTest, DeleteRemovesAndClosesHeldFile) {
    OpenData();
    EXPECT_EQ(S_OK, file->Delete(data.c_str()));
    EXPECT_LT(file->GetFd(), 0);
    EXPECT_NE(0, access(data.c_str(), F_OK));

    // Deleting a missing file records the result code KV_E_FILEOPEN as the last error, not an
    // errno.
    EXPECT_EQ(KV_E_FILEOPEN, file->Delete(data.c_str()));
    EXPECT_EQ(KV_E_FILEOPEN, file->GetLastError());
}

TEST_F(UnixFileTest, DeleteInReadOnlyDirectoryIsAccessDenied) {
    ASSERT_EQ(0, chmod(dir.c_str(), 0555));  // readable by all, writable by none
    // Root ignores directory permissions, so the delete is tried in an unprivileged child, which
    // returns 0 only when the result and the last error are both E_ACCESSDENIED.
    const int rc = kvtest::RunUnprivileged([&] {
        std::unique_ptr<CVaDataFile> f(CVaDataFile::Construct(0));
        const std::int32_t hr = f->Delete(data.c_str());
        return hr == E_ACCESSDENIED && f->GetLastError() == E_ACCESSDENIED ? 0 : 1;
    });
    // The mode is restored before any check, so the scratch directory can still be removed.
    chmod(dir.c_str(), 0700);
    if (rc < 0) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, access(data.c_str(), F_OK));
}

TEST_F(UnixFileTest, TemporaryFileNames) {
    char a[PATH_MAX];
    char b[PATH_MAX];
    // Each call creates a regular file under dir, with a different name each time.
    ASSERT_EQ(1, file->GetTemporaryFileName(dir.c_str(), a, sizeof a));
    ASSERT_EQ(1, file->GetTemporaryFileName(dir.c_str(), b, sizeof b));
    EXPECT_STRNE(a, b);
    EXPECT_EQ(0u, std::string(a).rfind(dir + "/", 0));
    for (const char* name : {a, b}) {
        struct stat st;
        ASSERT_EQ(0, stat(name, &st)) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }

    // A directory that does not exist falls back to TMPDIR or /tmp.
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string fallback = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    ASSERT_EQ(1, file->GetTemporaryFileName(Path("missing").c_str(), a, sizeof a));
    EXPECT_EQ(0u, std::string(a).rfind(fallback, 0)) << a;
    EXPECT_EQ(0, unlink(a));
    ASSERT_EQ(1, file->GetTemporaryFileName(nullptr, a, sizeof a));
    EXPECT_EQ(0, unlink(a));

    // A null output buffer gives 0.
    EXPECT_EQ(0, file->GetTemporaryFileName(dir.c_str(), nullptr, 100));
}

TEST_F(UnixFileTest, TemporaryFileNameTooLongIsRefused) {
    // A path that does not fit the caller's buffer is refused before anything
    // is created, and nothing is written past the buffer.
    std::string deep = dir;  // a real directory deeper than a 1024-byte buffer
    const std::string part(200, 'd');
    while (deep.size() < 1024) {
        deep += "/" + part;
        ASSERT_EQ(0, mkdir(deep.c_str(), 0700)) << deep;
    }
    // needed is the length of dir followed by "/kvtmpXXXXXX", plus one for the terminator that
    // sizeof counts; of the cases, only a buffer of exactly that size succeeds, and the deep
    // directory is longer than its 1024 bytes.
    const std::uint32_t needed = static_cast<std::uint32_t>(dir.size() + sizeof "/kvtmpXXXXXX");
    struct Case {
        const std::string& directory;
        std::uint32_t size;
    } cases[] = {{dir, 0}, {dir, 16}, {dir, needed - 1}, {dir, needed}, {deep, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> name(2048, 'u');
        const int made = file->GetTemporaryFileName(c.directory.c_str(), name.data(), c.size);
        EXPECT_EQ(c.size == needed ? 1 : 0, made);
        // Bytes from size on must keep their 'u' fill, showing that nothing is written past the
        // buffer.
        for (std::size_t i = c.size; i < name.size(); ++i) ASSERT_EQ('u', name[i]) << i;
        if (made) {
            EXPECT_EQ(0, unlink(name.data()));
        } else {
            EXPECT_EQ(ENAMETOOLONG, file->GetLastError());
            // On refusal even the first byte is left untouched.
            EXPECT_EQ('u', name[0]);
        }
    }
    // The refusals left nothing behind.
    for (const std::string& d : {dir, deep}) {
        DIR* listing = opendir(d.c_str());
        ASSERT_NE(nullptr, listing);
        while (const dirent* e = readdir(listing)) EXPECT_NE(0u, std::string(e->d_name).rfind("kvtmp", 0)) << e->d_name;
        closedir(listing);
    }
}

TEST(VaDataFileBase, DefaultsOfTheBaseClass) {
    // A minimal platform class that defines only the abstract operations.
    struct Bare : CVaDataFile {
        std::int32_t Create(const char*, unsigned short, int) override { return E_NOTIMPL; }
        // Open returns its flags so that OpenShared's forwarding shows in the result.
        std::int32_t Open(const char*, unsigned short flags, int) override { return flags; }
        std::int32_t Close() override { return E_NOTIMPL; }
        std::int32_t Seek(std::uint32_t, unsigned short) override { return E_NOTIMPL; }
        std::int32_t Tell() override { return -1; }
        std::int32_t Read(char*, std::uint32_t) override { return -1; }
        std::int32_t Write(const char*, std::uint32_t) override { return -1; }
        std::int32_t Rewind() override { return E_NOTIMPL; }
        std::int16_t GetFd() override { return -1; }
        std::int32_t Delete(const char*) override { return E_NOTIMPL; }
    } bare;
    char name[4] = "abc";
    // The base GetTemporaryFileName gives 0 and leaves the buffer as it was.
    EXPECT_EQ(0, bare.GetTemporaryFileName(nullptr, name, sizeof name));
    EXPECT_STREQ("abc", name);
    EXPECT_EQ(0u, bare.GetSize());
    EXPECT_EQ(7, bare.OpenShared("x", 7, 3, 0));  // forwards to Open, share ignored
}

}  // namespace
