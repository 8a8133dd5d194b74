// KVMemFile: reads, seeks and end-of-data over a memory block, and the
// callbacks it makes.
#include "archive/memfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records every callback as text; ReadDone answers `readAnswer`.
class Recorder : public IQSAFileResponse {
public:
    // Answers only for IUnknown and the response interface, and takes a reference on success, so
    // `refs` shows every hold the file takes on the recorder.
    std::int32_t QueryInterface(const GUID& iid, void** ppv) override {
        *ppv = iid == IID_IUnknown || iid == IID_IQSAFileResponse ? this : nullptr;
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return ++refs; }
    std::uint32_t Release() override { return --refs; }
    std::int32_t InitDone(std::int32_t s) override { return Log("init", s); }
    std::int32_t CloseDone(std::int32_t s) override { return Log("close", s); }
    // Logs the status in hex and the delivered bytes, or "null" when no buffer comes. It returns
    // `readAnswer`, so a test can see whether Read hands back what the callback answered.
    std::int32_t ReadDone(std::int32_t s, IQSABuffer* data) override {
        std::string bytes = data != nullptr ? std::string(reinterpret_cast<char*>(data->GetBuffer()), data->GetSize())
                                            : std::string("null");
        events.push_back("read " + Hex(s) + " " + bytes);
        return readAnswer;
    }
    std::int32_t WriteDone(std::int32_t s) override { return Log("write", s); }
    std::int32_t SeekDone(std::int32_t s) override { return Log("seek", s); }

    // Formats the status as unsigned upper-case hex. S_OK shows as "0" and failure codes show as
    // their full eight digits.
    static std::string Hex(std::int32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%X", static_cast<unsigned>(v));
        return b;
    }
    std::int32_t Log(const char* what, std::int32_t s) {
        events.push_back(std::string(what) + " " + Hex(s));
        return S_OK;
    }

    // Starts at 1 for the recorder's own hold, so 2 means the file holds one reference and 1 means
    // it holds none.
    std::uint32_t refs = 1;
    std::int32_t readAnswer = S_OK;
    std::vector<std::string> events;
};

class MemFileTest : public ::testing::Test {
protected:
    // The length is sizeof data - 1 = 10, so the terminating NUL is not part of the file. TearDown
    // expects this one reference to be the last, so each test must give back every reference it
    // takes.
    void SetUp() override {
        file = new KVMemFile(data, sizeof data - 1, nullptr);  // "0123456789"
        file->AddRef();
    }
    void TearDown() override { EXPECT_EQ(0u, file->Release()); }

    unsigned char data[11] = "0123456789";
    KVMemFile* file = nullptr;
    Recorder r;
};

TEST_F(MemFileTest, ReadsInPiecesThenReportsEndOfData) {
    // Access 5 is accepted here, while 4 is refused in InitNeedsReadAccess. Trace: three reads of
    // 4 give "0123", "4567", then only the 2 bytes left, "89". The fourth read finds the position
    // at 10 and reports end of data.
    ASSERT_EQ(S_OK, file->Init(5, &r));
    EXPECT_EQ(2u, r.refs);  // held while initialised
    EXPECT_EQ(S_OK, file->Read(4));
    EXPECT_EQ(S_OK, file->Read(4));
    EXPECT_EQ(S_OK, file->Read(4));
    // At the end, Read returns KV_S_NODATA and hands ReadDone the same code with no buffer, logged
    // as "read 40042 null".
    EXPECT_EQ(KV_S_NODATA, file->Read(4));
    EXPECT_EQ(10u, file->GetPosition());
    EXPECT_EQ((std::vector<std::string>{"init 0", "read 0 0123", "read 0 4567", "read 0 89", "read 40042 null"}),
              r.events);
    EXPECT_EQ(S_OK, file->Close());
    EXPECT_EQ("close 0", r.events.back());
    EXPECT_EQ(1u, r.refs);  // dropped by Close
}

// A count of zero is treated as end of data even with 10 bytes left, and the position does not
// move.
TEST_F(MemFileTest, ReadOfZeroIsEndOfDataEvenWithBytesLeft) {
    file->Init(1, &r);
    EXPECT_EQ(KV_S_NODATA, file->Read(0));
    EXPECT_EQ("read 40042 null", r.events.back());
    EXPECT_EQ(0u, file->GetPosition());
}

TEST_F(MemFileTest, CountsNearTwoToThe32DoNotWrap) {
    file->Init(1, &r);
    file->Read(4);
    // After reading 4, a count of 0xFFFFFFFF yields the 6 remaining bytes rather than a count cut
    // down by 32-bit arithmetic.
    EXPECT_EQ(S_OK, file->Read(0xFFFFFFFFu));  // the rest, not a wrapped short count
    EXPECT_EQ("read 0 456789", r.events.back());
    file->Seek(0, 0);
    file->Read(4);
    // From position 4, an offset of 2^32 - 3 would land on 1 if added in 32 bits; it is refused
    // instead. Seek itself still returns S_OK, and the refusal shows only in SeekDone's code.
    EXPECT_EQ(S_OK, file->Seek(0xFFFFFFFDu, 1));  // 4 + (2^32 - 3) wraps to 1 in 32 bits
    EXPECT_EQ("seek 80004005", r.events.back());
    EXPECT_EQ(4u, file->GetPosition());
}

TEST_F(MemFileTest, SeekRules) {
    file->Init(1, &r);
    struct Case {
        std::uint32_t offset;
        int relative;
        std::uint32_t from;
        std::uint32_t expected;
        const char* event;
    } cases[] = {
        {10, 0, 0, 10, "seek 0"},         // the end itself is a position
        {11, 0, 3, 3, "seek 80004005"},   // beyond: refused, position stays
        {2, 1, 4, 6, "seek 0"},           // relative to the current position
        {7, 1, 4, 4, "seek 80004005"},
        {0, 0, 9, 0, "seek 0"},
    };
    for (const Case& c : cases) {
        // Each case first seeks absolutely to `from`, then applies its own seek. A relative flag
        // of 1 measures from the current position, e.g. 4 + 7 = 11 is past 10 and is refused.
        file->Seek(c.from, 0);
        EXPECT_EQ(S_OK, file->Seek(c.offset, c.relative));
        EXPECT_EQ(c.expected, file->GetPosition()) << c.offset << "/" << c.relative;
        EXPECT_EQ(c.event, r.events.back());
    }
}

TEST_F(MemFileTest, ReadAnswersWhatReadDoneAnswers) {
    file->Init(1, &r);
    r.readAnswer = KV_E_CANCELLED;
    EXPECT_EQ(KV_E_CANCELLED, file->Read(3));
}

TEST_F(MemFileTest, InitNeedsReadAccess) {
    EXPECT_EQ(KV_E_BADSTATE, file->Init(4, &r));
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(1u, r.refs);
}

// With no response object, a refused Seek still returns S_OK and leaves the position at 4.
// Read(100) takes the last 6 bytes, and the following read returns KV_S_NODATA.
TEST_F(MemFileTest, WithoutResponseAnswersCarryTheOutcome) {
    EXPECT_EQ(S_OK, file->Init(1, nullptr));
    EXPECT_EQ(S_OK, file->Read(4));
    EXPECT_EQ(S_OK, file->Seek(11, 0));
    EXPECT_EQ(4u, file->GetPosition());
    EXPECT_EQ(S_OK, file->Read(100));
    EXPECT_EQ(KV_S_NODATA, file->Read(1));
    EXPECT_EQ(S_OK, file->Close());
}

// Close does not rewind: after reading 4, a new Init reads on from position 4 and gets "45".
TEST_F(MemFileTest, CloseKeepsThePositionAndInitStartsAgain) {
    file->Init(1, &r);
    file->Read(4);
    file->Close();
    r.events.clear();
    file->Init(1, &r);
    file->Read(2);
    EXPECT_EQ((std::vector<std::string>{"init 0", "read 0 45"}), r.events);
    file->Close();
}

TEST_F(MemFileTest, UnsupportedOperationsAndInterfaces) {
    file->Init(1, &r);
    const char* name = nullptr;
    // Write, Advise and GetFilename each answer KV_E_BADSTATE without making any callback.
    EXPECT_EQ(KV_E_BADSTATE, file->Write(nullptr));
    EXPECT_EQ(KV_E_BADSTATE, file->Advise(0));
    EXPECT_EQ(KV_E_BADSTATE, file->GetFilename(name));
    EXPECT_EQ("init 0", r.events.back());  // no callback for any of them

    void* p = nullptr;
    EXPECT_EQ(S_OK, file->QueryInterface(IID_IQSAFileObject, &p));
    EXPECT_EQ(static_cast<IQSAFileObject*>(file), p);
    // Gives back the reference that the successful QueryInterface took, so TearDown's final
    // Release can reach zero.
    file->Release();
    EXPECT_EQ(E_NOINTERFACE, file->QueryInterface(IID_IQSAFileResponse, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(E_POINTER, file->QueryInterface(IID_IUnknown, nullptr));
    file->Close();
}

}  // namespace
