// KVZStreamWriter: one zlib stream, deflated on one thread or in blocks on
// several.
#include "archive/zwriter.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// Output buffer of the single deflater.
constexpr std::size_t kSingleOutSize = 64 * 1024;
// Stack of a compressing thread: deflate needs little.
constexpr std::size_t kThreadStack = 1024 * 1024;
// The zlib header of level 9, deflate, 15-bit window, no dictionary.
const unsigned char kZlibHeader[2] = {0x78, 0xDA};

}  // namespace

// A block goes from kFree to kFilling (calling thread), then kQueued, kCompressing (a worker),
// kDone, kWriting and back to kFree, each change made under m_lock; with no threads running,
// Submit takes it from kFilling straight to kDone.
struct KVZStreamWriter::Block {
    enum State { kFree, kFilling, kQueued, kCompressing, kDone, kWriting };

    State state = kFree;
    std::uint64_t index = 0;
    bool last = false;
    std::size_t dictionaryLength = 0;  // bytes before the block's own in `data`
    std::size_t length = 0;            // the block's own bytes
    unsigned char* data = nullptr;     // kDictionarySize + kBlockSize
    unsigned char* out = nullptr;
    std::size_t outCapacity = 0;
    std::size_t outLength = 0;
    // Adler-32 of the block's own bytes only; WriteFinished combines these into the whole
    // stream's.
    std::uint32_t adler = 1;
    int zlibError = Z_OK;  // or Z_MEM_ERROR when the output could not grow
    char zlibMessage[64] = {};

    ~Block() {
        delete[] data;
        delete[] out;
    }
};

// Holds one deflater; initialised and running are kept apart so End ends only deflaters that were
// made and joins only threads that started.
struct KVZStreamWriter::Worker {
    KVZStreamWriter* owner = nullptr;
    z_stream z{};
    bool initialised = false;
    pthread_t thread{};
    bool running = false;
};

namespace {

void CopyMessage(char (&to)[64], const char* message) {
    std::strncpy(to, message != nullptr ? message : "", sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

}  // namespace

// Only the first failure is kept; later codes are dropped, and the kept one is returned for
// callers to pass up.
std::int32_t KVZStreamWriter::Fail(std::int32_t code) {
    if (m_status == S_OK) m_status = code;
    return m_status;
}

// Z_MEM_ERROR becomes E_OUTOFMEMORY, any other zlib error E_FAIL; the zlib details are recorded
// only for the first failure.
std::int32_t KVZStreamWriter::FailZlib(int error, const char* message) {
    if (m_status == S_OK) {
        m_zlibError = error;
        CopyMessage(m_zlibMessage, message);
    }
    return Fail(error == Z_MEM_ERROR ? E_OUTOFMEMORY : E_FAIL);
}

// Returns m_status rather than S_OK, so a failure kept earlier still shows after a write that
// succeeds; a zero length skips fwrite.
std::int32_t KVZStreamWriter::WriteOut(const unsigned char* data, std::size_t length) {
    if (length > 0 && std::fwrite(data, 1, length, m_pOut) != length) {
        if (m_status == S_OK) m_nWriteError = errno;
        return Fail(KV_E_WRITEFILE);
    }
    return m_status;
}

// m_bStarted is set before any check, so after a failed Start later calls answer the kept failure
// rather than KV_E_BADSTATE, and End frees what was allocated. Any jobs value of 1 or less, zero
// and negatives included, takes the single-deflater path.
std::int32_t KVZStreamWriter::Start(std::FILE* out, int jobs) {
    End();
    m_pOut = out;
    m_status = S_OK;
    m_zlibError = Z_OK;
    m_zlibMessage[0] = '\0';
    m_nWriteError = 0;
    m_ullTotalIn = 0;
    m_nFill = 0;
    m_bStarted = true;
    if (out == nullptr) return Fail(E_POINTER);
    if (jobs > kMaxJobs) jobs = kMaxJobs;
    m_bParallel = jobs > 1;

    if (!m_bParallel) {
        m_pSingleIn = new (std::nothrow) unsigned char[kBlockSize];
        m_pSingleOut = new (std::nothrow) unsigned char[kSingleOutSize];
        if (m_pSingleIn == nullptr || m_pSingleOut == nullptr) return Fail(E_OUTOFMEMORY);
        m_z = z_stream();  // zlib's own allocation
        int r = deflateInit2(&m_z, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
        if (r != Z_OK) return FailZlib(r, m_z.msg);
        m_bDeflating = true;
        m_pFill = m_pSingleIn;
        return S_OK;
    }

    // Enough blocks that the filling thread rarely waits for a free one.
    m_nBlocks = 2 * jobs + 1;
    m_pBlocks = new (std::nothrow) Block[m_nBlocks];
    m_pDictionary = new (std::nothrow) unsigned char[kDictionarySize];
    m_pWorkers = new (std::nothrow) Worker[jobs];
    if (m_pBlocks == nullptr || m_pDictionary == nullptr || m_pWorkers == nullptr) return Fail(E_OUTOFMEMORY);
    for (int i = 0; i < m_nBlocks; ++i) {
        Block& b = m_pBlocks[i];
        b.data = new (std::nothrow) unsigned char[kDictionarySize + kBlockSize];
        // 131072 + 8192 + 1024 = 140288 bytes, room beyond a block for data that grows;
        // CompressBlock doubles it when even that runs out.
        b.outCapacity = kBlockSize + kBlockSize / 16 + 1024;
        b.out = new (std::nothrow) unsigned char[b.outCapacity];
        if (b.data == nullptr || b.out == nullptr) return Fail(E_OUTOFMEMORY);
    }
    for (int i = 0; i < jobs; ++i) {
        Worker& w = m_pWorkers[i];
        w.owner = this;
        // Negative window bits give raw deflate, without header or trailer; Start and Finish write
        // those once for the whole stream.
        int r = deflateInit2(&w.z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        if (r != Z_OK) return FailZlib(r, w.z.msg);
        w.initialised = true;
        ++m_nWorkers;
    }
    // Written before any thread starts, so a failed write leaves only allocations for End to free.
    if (WriteOut(kZlibHeader, sizeof kZlibHeader) != S_OK) return m_status;

    m_bStop = false;
    m_ullQueued = 0;
    m_ullWritten = 0;
    m_ulAdler = adler32(0, Z_NULL, 0);
    pthread_attr_t attr;
    // Without attributes threads get the default stack. A thread that fails to start is not
    // counted in m_nThreads, and with none running Submit compresses each block itself with the
    // first worker's deflater.
    bool haveAttr = pthread_attr_init(&attr) == 0;
    if (haveAttr) pthread_attr_setstacksize(&attr, kThreadStack);
    for (int i = 0; i < m_nWorkers; ++i) {
        Worker& w = m_pWorkers[i];
        w.running = pthread_create(&w.thread, haveAttr ? &attr : nullptr, WorkerMain, &w) == 0;
        if (w.running) ++m_nThreads;
    }
    if (haveAttr) pthread_attr_destroy(&attr);

    pthread_mutex_lock(&m_lock);
    m_pCurrent = TakeFreeBlock();
    pthread_mutex_unlock(&m_lock);
    if (m_pCurrent == nullptr) return Fail(E_FAIL);
    m_pCurrent->dictionaryLength = 0;
    m_pFill = m_pCurrent->data;
    return S_OK;
}

// A full block is handed on only when more room is asked for, so the final block, handed on by
// Finish, holds at least one byte unless the stream is empty. After 131072 bytes, the next call
// submits and returns a whole fresh block of 131072.
std::int32_t KVZStreamWriter::Reserve(unsigned char*& space, std::size_t& length) {
    space = nullptr;
    length = 0;
    if (!m_bStarted) return Fail(KV_E_BADSTATE);
    if (m_status != S_OK) return m_status;
    if (m_nFill == kBlockSize) {
        std::int32_t hr = m_bParallel ? Submit(false) : DeflateSingle(Z_NO_FLUSH);
        if (hr != S_OK) return hr;
    }
    space = m_pFill + m_nFill;
    length = kBlockSize - m_nFill;
    return S_OK;
}

// Each pass copies the lesser of the room and what is left: 200000 bytes into an empty block go as
// 131072, then 68928 after Reserve hands the first block on.
std::int32_t KVZStreamWriter::Put(const unsigned char* data, std::size_t length) {
    while (length > 0) {
        unsigned char* space;
        std::size_t room;
        std::int32_t hr = Reserve(space, room);
        if (hr != S_OK) return hr;
        std::size_t n = room < length ? room : length;
        if (data != nullptr) {
            std::memcpy(space, data, n);
            data += n;
        } else {
            std::memset(space, 0, n);
        }
        Commit(n);
        length -= n;
    }
    return m_status;
}

// Each pass writes what deflate produced. Without finishing, spare output room means all input was
// taken; with Z_FINISH only Z_STREAM_END ends the loop. Clearing m_nFill lets the next bytes
// refill m_pSingleIn from its start.
std::int32_t KVZStreamWriter::DeflateSingle(int flush) {
    m_z.next_in = m_pSingleIn;
    m_z.avail_in = static_cast<uInt>(m_nFill);
    for (;;) {
        m_z.next_out = m_pSingleOut;
        m_z.avail_out = static_cast<uInt>(kSingleOutSize);
        int r = deflate(&m_z, flush);
        // Z_BUF_ERROR only says that no progress was possible.
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return FailZlib(r, m_z.msg);
        if (WriteOut(m_pSingleOut, kSingleOutSize - m_z.avail_out) != S_OK) return m_status;
        bool done = flush == Z_FINISH ? r == Z_STREAM_END : m_z.avail_out != 0;
        if (done) break;
    }
    m_nFill = 0;
    return S_OK;
}

// A kept failure skips compression but still ends the writer. DeflateSingle's result needs no
// check, being kept in m_status; the parallel trailer is the combined Adler-32, most significant
// byte first as the zlib format puts it.
std::int32_t KVZStreamWriter::Finish() {
    if (!m_bStarted) return Fail(KV_E_BADSTATE);
    if (m_status == S_OK) {
        if (!m_bParallel) {
            DeflateSingle(Z_FINISH);
        } else if (Submit(true) == S_OK) {
            unsigned char trailer[4] = {static_cast<unsigned char>(m_ulAdler >> 24),
                                        static_cast<unsigned char>(m_ulAdler >> 16),
                                        static_cast<unsigned char>(m_ulAdler >> 8),
                                        static_cast<unsigned char>(m_ulAdler)};
            WriteOut(trailer, sizeof trailer);
        }
    }
    std::int32_t status = m_status;
    End();
    m_status = status;
    return status;
}

// Can be called before Start or twice. m_bStop is broadcast under the lock so every waiting worker
// wakes and leaves, even with blocks queued; each thread is joined before its deflater and the
// blocks it may be using are freed.
void KVZStreamWriter::End() {
    if (m_bDeflating) deflateEnd(&m_z);
    m_bDeflating = false;
    delete[] m_pSingleIn;
    delete[] m_pSingleOut;
    m_pSingleIn = m_pSingleOut = nullptr;

    if (m_pWorkers != nullptr) {
        pthread_mutex_lock(&m_lock);
        m_bStop = true;
        pthread_cond_broadcast(&m_work);
        pthread_mutex_unlock(&m_lock);
        for (int i = 0; i < m_nWorkers; ++i) {
            Worker& w = m_pWorkers[i];
            if (w.running) pthread_join(w.thread, nullptr);
            if (w.initialised) deflateEnd(&w.z);
        }
        delete[] m_pWorkers;
        m_pWorkers = nullptr;
    }
    m_nWorkers = 0;
    m_nThreads = 0;
    delete[] m_pBlocks;
    m_pBlocks = nullptr;
    m_nBlocks = 0;
    delete[] m_pDictionary;
    m_pDictionary = nullptr;
    m_pCurrent = nullptr;
    m_pFill = nullptr;
    m_nFill = 0;
    m_bStarted = false;
    m_bParallel = false;
    m_pOut = nullptr;
}

// Non-last blocks are always full, since Reserve submits only at kBlockSize. The dictionary is
// copied before queuing hands the block to a worker: with a 32768-byte dictionary the copy starts
// at 32768 + 131072 - 32768 = 131072, the last 32 KiB of the block's own bytes; for the first
// block at 98304.
std::int32_t KVZStreamWriter::Submit(bool last) {
    Block* current = m_pCurrent;
    current->length = m_nFill;
    current->last = last;
    if (!last) {
        // The next block's dictionary: the end of this one (always full here).
        std::memcpy(m_pDictionary, current->data + current->dictionaryLength + m_nFill - kDictionarySize,
                    kDictionarySize);
    }

    pthread_mutex_lock(&m_lock);
    current->index = m_ullQueued++;
    // No worker thread: the block is compressed here, with the lock released meanwhile.
    if (m_nThreads == 0) {
        pthread_mutex_unlock(&m_lock);
        CompressBlock(m_pWorkers[0].z, *current);
        pthread_mutex_lock(&m_lock);
        current->state = Block::kDone;
    } else {
        current->state = Block::kQueued;
        pthread_cond_signal(&m_work);
    }
    m_pCurrent = nullptr;
    std::int32_t hr = S_OK;
    if (last) {
        // The last block: waits until every block handed on has been written.
        hr = WriteFinished(m_ullQueued);
    } else {
        m_pCurrent = TakeFreeBlock();
        if (m_pCurrent == nullptr) hr = m_status != S_OK ? m_status : E_FAIL;
    }
    pthread_mutex_unlock(&m_lock);
    if (hr != S_OK) return Fail(hr);
    if (m_pCurrent != nullptr) {
        std::memcpy(m_pCurrent->data, m_pDictionary, kDictionarySize);
        m_pCurrent->dictionaryLength = kDictionarySize;
        m_pFill = m_pCurrent->data + kDictionarySize;
        m_nFill = 0;
    }
    return S_OK;
}

// Lowest index first, so blocks finish roughly in order and WriteFinished can write them sooner.
KVZStreamWriter::Block* KVZStreamWriter::NextQueued() {
    Block* next = nullptr;
    for (int i = 0; i < m_nBlocks; ++i) {
        Block& b = m_pBlocks[i];
        if (b.state == Block::kQueued && (next == nullptr || b.index < next->index)) next = &b;
    }
    return next;
}

// Only the block whose index equals m_ullWritten is written, so output follows the order of
// handing on, whatever order workers finish in. With until equal to m_ullWritten it never waits; a
// block that failed in zlib stops the loop and stays kDone.
std::int32_t KVZStreamWriter::WriteFinished(std::uint64_t until) {
    for (;;) {
        Block* next = nullptr;
        for (int i = 0; i < m_nBlocks && next == nullptr; ++i)
            if (m_pBlocks[i].state == Block::kDone && m_pBlocks[i].index == m_ullWritten) next = &m_pBlocks[i];
        if (next == nullptr) {
            if (m_ullWritten >= until) return S_OK;
            pthread_cond_wait(&m_done, &m_lock);
            continue;
        }
        if (next->zlibError != Z_OK) return FailZlib(next->zlibError, next->zlibMessage);
        // Written without the lock, so that the threads can go on meanwhile;
        // nothing else touches a block in this state.
        next->state = Block::kWriting;
        pthread_mutex_unlock(&m_lock);
        std::int32_t hr = WriteOut(next->out, next->outLength);
        m_ulAdler = adler32_combine(m_ulAdler, next->adler, static_cast<z_off_t>(next->length));
        pthread_mutex_lock(&m_lock);
        next->state = Block::kFree;
        ++m_ullWritten;
        if (hr != S_OK) return hr;
    }
}

// Writes ready blocks first, since writing frees them; when none is free, waits for a worker to
// finish one and tries again.
KVZStreamWriter::Block* KVZStreamWriter::TakeFreeBlock() {
    for (;;) {
        if (WriteFinished(m_ullWritten) != S_OK) return nullptr;
        for (int i = 0; i < m_nBlocks; ++i) {
            if (m_pBlocks[i].state == Block::kFree) {
                m_pBlocks[i].state = Block::kFilling;
                return &m_pBlocks[i];
            }
        }
        pthread_cond_wait(&m_done, &m_lock);
    }
}

// Holds the lock except while compressing. Stop is checked before taking work, so blocks still
// queued at End are abandoned. m_done is broadcast because both TakeFreeBlock and WriteFinished
// wait on it.
void* KVZStreamWriter::WorkerMain(void* arg) {
    Worker& w = *static_cast<Worker*>(arg);
    KVZStreamWriter& owner = *w.owner;
    pthread_mutex_lock(&owner.m_lock);
    for (;;) {
        Block* block = nullptr;
        while (!owner.m_bStop && (block = owner.NextQueued()) == nullptr) pthread_cond_wait(&owner.m_work, &owner.m_lock);
        if (owner.m_bStop) break;
        block->state = Block::kCompressing;
        pthread_mutex_unlock(&owner.m_lock);
        CompressBlock(w.z, *block);
        pthread_mutex_lock(&owner.m_lock);
        block->state = Block::kDone;
        pthread_cond_broadcast(&owner.m_done);
    }
    pthread_mutex_unlock(&owner.m_lock);
    return nullptr;
}

// deflateReset lets one deflater serve block after block, and the dictionary fills its window so
// matches reach into the previous 32 KiB. A full flush ends each block on a byte boundary with
// state reset, so raw outputs concatenate into one deflate stream; only Z_FINISH marks the final
// block. outLength is updated every pass, so output survives each doubling, e.g. 140288 to 280576
// bytes.
void KVZStreamWriter::CompressBlock(z_stream& z, Block& block) {
    block.outLength = 0;
    block.zlibError = Z_OK;
    block.adler = adler32(adler32(0, Z_NULL, 0), block.data + block.dictionaryLength,
                          static_cast<uInt>(block.length));
    int r = deflateReset(&z);
    if (r == Z_OK && block.dictionaryLength > 0)
        r = deflateSetDictionary(&z, block.data, static_cast<uInt>(block.dictionaryLength));
    if (r != Z_OK) {
        block.zlibError = r;
        CopyMessage(block.zlibMessage, z.msg);
        return;
    }
    const int flush = block.last ? Z_FINISH : Z_FULL_FLUSH;
    z.next_in = block.data + block.dictionaryLength;
    z.avail_in = static_cast<uInt>(block.length);
    for (;;) {
        z.next_out = block.out + block.outLength;
        z.avail_out = static_cast<uInt>(block.outCapacity - block.outLength);
        r = deflate(&z, flush);
        block.outLength = block.outCapacity - z.avail_out;
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
            block.zlibError = r;
            CopyMessage(block.zlibMessage, z.msg);
            return;
        }
        if (block.last ? r == Z_STREAM_END : z.avail_out != 0) return;
        if (z.avail_out == 0) {
            // Data that does not compress: give it more room.
            std::size_t capacity = block.outCapacity * 2;
            unsigned char* grown = new (std::nothrow) unsigned char[capacity];
            if (grown == nullptr) {
                block.zlibError = Z_MEM_ERROR;
                CopyMessage(block.zlibMessage, "out of memory");
                return;
            }
            std::memcpy(grown, block.out, block.outLength);
            delete[] block.out;
            block.out = grown;
            block.outCapacity = capacity;
        }
    }
}
