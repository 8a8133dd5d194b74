// LongText: a read-only C string of any length (2^31, 2^32 characters and
// more) that costs address space rather than memory: one small block of 'x'
// is mapped again and again, and only the last stretch with the terminating
// NUL is memory of its own.  text() is null when the mapping could not be made
// (tests then skip).
#ifndef KV_TESTS_CORE_LONGTEXT_H
#define KV_TESTS_CORE_LONGTEXT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace kvtest {

class LongText {
public:
    explicit LongText(std::size_t length) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size_ = (length + 1 + page - 1) / page * page;
        void* base = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<char*>(base);
        int fd = memfd_create("kvtest-longtext", MFD_CLOEXEC);
        bool ok = fd >= 0 && ftruncate(fd, kChunk) == 0;
        if (ok) {
            void* chunk = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ok = chunk != MAP_FAILED;
            if (ok) {
                std::memset(chunk, 'x', kChunk);
                munmap(chunk, kChunk);
            }
        }
        const std::size_t tail = length / kChunk * kChunk;
        for (std::size_t at = 0; ok && at < tail; at += kChunk)
            ok = mmap(base_ + at, kChunk, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) != MAP_FAILED;
        if (fd >= 0) close(fd);
        if (ok) {
            void* rest = mmap(base_ + tail, size_ - tail, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            ok = rest != MAP_FAILED;
            if (ok) {
                std::memset(rest, 'x', length - tail);
                base_[length] = '\0';
            }
        }
        if (ok) text_ = base_;
    }
    ~LongText() {
        if (base_ != nullptr) munmap(base_, size_);
    }
    LongText(const LongText&) = delete;
    LongText& operator=(const LongText&) = delete;

    const char* text() const { return text_; }

private:
    static constexpr std::size_t kChunk = std::size_t(4) << 20;

    char* base_ = nullptr;
    const char* text_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kvtest

#endif  // KV_TESTS_CORE_LONGTEXT_H
