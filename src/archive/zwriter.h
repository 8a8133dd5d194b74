// KVZStreamWriter: compresses a byte stream (an archive's tar members) into
// one zlib stream written to a stdio file -- on the calling thread, or on
// several threads.
//
// One thread (jobs <= 1): a single deflater with the archive's parameters
// (level 9, deflate, 15-bit window, memory level 9, default strategy), fed
// without flushing and finished once, so the output is byte for byte what
// zlib gives for the whole stream.
//
// Several threads (jobs > 1): the stream is cut into blocks of kBlockSize
// bytes.  Each block is deflated on its own at level 9 as raw deflate data,
// with the 32 KiB before it as its dictionary, and ended with a full flush
// (the last block with the finishing flush); the blocks are written in order
// under one zlib header (78 DA) and followed by the Adler-32 of the whole
// stream, combined from the blocks' own.  The result is one ordinary zlib
// stream any inflater reads.  It depends only on the bytes given: the cut
// points are fixed, so it is the same for every number of threads above one,
// whatever the timing.  A block is handed on only once a byte beyond it
// arrives, so the last block is never empty unless the whole stream is.
//
// Usage: Start, then Reserve/Commit (or Put/PutZeros) for the bytes, then
// Finish -- or End at any point to stop (also done by the destructor).  A
// failure is kept: every later call answers it.  Failures: E_FAIL (zlib;
// GetZlibError names it), KV_E_WRITEFILE (the file took fewer bytes),
// E_OUTOFMEMORY.  Nothing throws; a thread that cannot be started leaves its
// share to the others (with none, blocks are deflated on the calling thread,
// to the same bytes).
#ifndef KV_ARCHIVE_ZWRITER_H
#define KV_ARCHIVE_ZWRITER_H

#include <pthread.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "com/guids.h"

class KVZStreamWriter {
public:
    static constexpr std::size_t kBlockSize = 128 * 1024;
    static constexpr std::size_t kDictionarySize = 32 * 1024;
    static constexpr int kMaxJobs = 64;

    KVZStreamWriter() = default;
    KVZStreamWriter(const KVZStreamWriter&) = delete;
    KVZStreamWriter& operator=(const KVZStreamWriter&) = delete;
    ~KVZStreamWriter() { End(); }

    // Begins a stream into `out` with `jobs` threads (clamped to 1..kMaxJobs).
    std::int32_t Start(std::FILE* out, int jobs);
    // Room for the next bytes: at least one byte, at most what is left of the
    // current block.  Compresses or hands on a full block first.
    std::int32_t Reserve(unsigned char*& space, std::size_t& length);
    // Takes `length` bytes written into the room Reserve gave.
    void Commit(std::size_t length) { m_nFill += length; m_ullTotalIn += length; }
    // Copies `length` bytes in (zero bytes for a null `data`).
    std::int32_t Put(const unsigned char* data, std::size_t length);
    std::int32_t PutZeros(std::size_t length) { return Put(nullptr, length); }
    // Compresses what is left, writes the stream's end, and ends the writer.
    std::int32_t Finish();
    // Stops the threads and frees everything; the stream stays unfinished.
    void End();

    // The failure kept, or S_OK.
    std::int32_t GetStatus() const { return m_status; }
    // zlib's result and message for an E_FAIL (message never null).
    int GetZlibError() const { return m_zlibError; }
    const char* GetZlibMessage() const { return m_zlibMessage; }
    // errno of the write that failed (KV_E_WRITEFILE), else 0.
    int GetWriteError() const { return m_nWriteError; }
    // Bytes given so far.
    std::uint64_t GetTotalIn() const { return m_ullTotalIn; }
    // Threads compressing (0 when one deflater runs on the calling thread).
    int GetThreadCount() const { return m_nThreads; }

private:
    struct Block;
    struct Worker;

    std::int32_t Fail(std::int32_t code);
    std::int32_t FailZlib(int error, const char* message);
    std::int32_t WriteOut(const unsigned char* data, std::size_t length);

    // One thread: deflates the current block's bytes with `flush`.
    std::int32_t DeflateSingle(int flush);

    // Several threads: hands the current block on and takes a fresh one
    // (with the current block's last 32 KiB as its dictionary).
    std::int32_t Submit(bool last);
    // Writes every compressed block that is next in order, waiting for
    // blocks until `until` of them have been written.  Called with the lock
    // held (released while writing).
    std::int32_t WriteFinished(std::uint64_t until);
    // A free block for filling, writing and waiting as needed; null on a
    // failure.  Called with the lock held.
    Block* TakeFreeBlock();
    // The queued block with the lowest index, or null.  Lock held.
    Block* NextQueued();
    static void* WorkerMain(void* arg);
    static void CompressBlock(z_stream& z, Block& block);

    std::FILE* m_pOut = nullptr;
    std::int32_t m_status = S_OK;
    int m_zlibError = 0;
    char m_zlibMessage[64] = {};
    int m_nWriteError = 0;
    std::uint64_t m_ullTotalIn = 0;
    bool m_bStarted = false;
    bool m_bParallel = false;

    // The block being filled: its data start and fill level.
    unsigned char* m_pFill = nullptr;
    std::size_t m_nFill = 0;

    // One thread.
    z_stream m_z{};
    bool m_bDeflating = false;
    unsigned char* m_pSingleIn = nullptr;
    unsigned char* m_pSingleOut = nullptr;

    // Several threads.
    pthread_mutex_t m_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t m_work = PTHREAD_COND_INITIALIZER;  // a block was queued, or stop
    pthread_cond_t m_done = PTHREAD_COND_INITIALIZER;  // a block was compressed
    Block* m_pBlocks = nullptr;
    int m_nBlocks = 0;
    Worker* m_pWorkers = nullptr;
    int m_nWorkers = 0;  // deflaters made
    int m_nThreads = 0;  // threads running
    bool m_bStop = false;
    Block* m_pCurrent = nullptr;
    std::uint64_t m_ullQueued = 0;   // blocks handed on
    std::uint64_t m_ullWritten = 0;  // blocks written
    std::uint32_t m_ulAdler = 1;
    unsigned char* m_pDictionary = nullptr;  // the last kDictionarySize bytes handed on
};

#endif  // KV_ARCHIVE_ZWRITER_H
