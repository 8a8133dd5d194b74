/*
 * Tests CTXBuffer, a reference-counted byte buffer. Up to 16 bytes sit in an inline store; larger
 * contents move to allocated memory that grows but is not shrunk by Set or SetSize. Changes are
 * refused while more than one reference is held. The tests also build buffers from C strings and
 * adopted arrays, call them through the raw virtual table, and install an IMalloc that supplies
 * memory above the inline store and can be made to fail. Held keeps one reference so most tests
 * see an unshared buffer.
 */
#include "core/txbuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "core/txstring.h"
#include "longtext.h"

namespace {

// Fills n bytes counting up from first, wrapping past 255, so copies can be checked byte by byte.
std::vector<unsigned char> Pattern(std::uint32_t n, unsigned char first = 1) {
    std::vector<unsigned char> v(n);
    for (std::uint32_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
    return v;
}

// Reads the contents through Get; a buffer with no memory yields an empty vector instead of one
// built from a null pointer.
std::vector<unsigned char> Contents(CTXBuffer& b) {
    unsigned char* p = nullptr;
    std::uint32_t n = 0;
    EXPECT_EQ(S_OK, b.Get(p, n));
    return p == nullptr ? std::vector<unsigned char>() : std::vector<unsigned char>(p, p + n);
}

// Holds one reference for the test's lifetime.
struct Held {
    // The new buffer starts with no reference: the constructor takes the one that the destructor's
    // Release gives back, bringing the count to zero.
    CTXBuffer* b = new CTXBuffer();
    Held() { b->AddRef(); }
    ~Held() { b->Release(); }
    CTXBuffer* operator->() { return b; }
};

TEST(TXBuffer, NewBufferIsEmpty) {
    Held h;
    EXPECT_EQ(nullptr, h->GetBuffer());
    EXPECT_EQ(0u, h->GetSize());
    EXPECT_EQ(0u, h->GetAllocLength());
    // SetSize(0) on an empty buffer succeeds without creating any memory.
    EXPECT_EQ(S_OK, h->SetSize(0));
    EXPECT_EQ(nullptr, h->GetBuffer());
}

TEST(TXBuffer, SetZeroBytesTakesInlineStore) {
    Held h;
    // Unlike SetSize(0), Set with zero bytes switches to the inline store, so GetBuffer is no
    // longer null.
    EXPECT_EQ(S_OK, h->Set(nullptr, 0));
    EXPECT_NE(nullptr, h->GetBuffer());
    EXPECT_TRUE(h->UsesInlineStore());
    EXPECT_EQ(0u, h->GetSize());
}

TEST(TXBuffer, InlineStoreGrowsThenMoves) {
    Held h;
    auto ten = Pattern(10);
    ASSERT_EQ(S_OK, h->Set(ten.data(), 10));
    EXPECT_TRUE(h->UsesInlineStore());
    // While inline, the alloc length follows the bytes stored: 10 after ten bytes, not the inline
    // capacity.
    EXPECT_EQ(10u, h->GetAllocLength());

    ASSERT_EQ(S_OK, h->SetSize(16));
    EXPECT_TRUE(h->UsesInlineStore());
    EXPECT_EQ(16u, h->GetSize());
    EXPECT_EQ(0, std::memcmp(h->GetBuffer(), ten.data(), 10));

    // One byte past the inline capacity moves the contents to memory of exactly 17 bytes, keeping
    // the first ten.
    ASSERT_EQ(S_OK, h->SetSize(17));
    EXPECT_FALSE(h->UsesInlineStore());
    EXPECT_EQ(17u, h->GetAllocLength());
    EXPECT_EQ(17u, h->GetSize());
    EXPECT_EQ(0, std::memcmp(h->GetBuffer(), ten.data(), 10));
}

TEST(TXBuffer, SetNeverShrinksMemory) {
    Held h;
    auto big = Pattern(100);
    ASSERT_EQ(S_OK, h->Set(big.data(), 100));
    unsigned char* memory = h->GetBuffer();
    auto small = Pattern(5, 50);
    ASSERT_EQ(S_OK, h->Set(small.data(), 5));
    // Storing fewer bytes reuses the 100-byte block; only the size drops to 5.
    EXPECT_EQ(memory, h->GetBuffer());
    EXPECT_EQ(100u, h->GetAllocLength());
    EXPECT_EQ(small, Contents(*h.b));

    ASSERT_EQ(S_OK, h->SetSize(3));  // shrinking only changes the length
    EXPECT_EQ(memory, h->GetBuffer());
    EXPECT_EQ(100u, h->GetAllocLength());
}

TEST(TXBuffer, SetFromItsOwnInlineBytes) {
    Held h;
    auto ten = Pattern(10);
    ASSERT_EQ(S_OK, h->Set(ten.data(), 10));
    // The source is bytes 2 to 7 of the same inline store being overwritten, and the result must
    // still be those six bytes.
    ASSERT_EQ(S_OK, h->Set(h->GetBuffer() + 2, 6));
    EXPECT_EQ(std::vector<unsigned char>(ten.begin() + 2, ten.begin() + 8), Contents(*h.b));
}

TEST(TXBuffer, SharedBufferRefusesChanges) {
    Held h;
    auto before = Pattern(4);
    ASSERT_EQ(S_OK, h->Set(before.data(), 4));
    // A second reference makes the buffer shared: Set and SetSize then return KV_E_BADSTATE and
    // leave the four bytes as they were until the count drops back to one.
    EXPECT_EQ(2u, h->AddRef());
    auto other = Pattern(20);
    EXPECT_EQ(KV_E_BADSTATE, h->Set(other.data(), 20));
    EXPECT_EQ(KV_E_BADSTATE, h->SetSize(30));
    EXPECT_EQ(before, Contents(*h.b));
    EXPECT_EQ(1u, h->Release());
    EXPECT_EQ(S_OK, h->Set(other.data(), 20));
    EXPECT_EQ(S_OK, h->SetSize(30));
}

TEST(TXBuffer, QueryInterface) {
    Held h;
    void* p = nullptr;
    for (const GUID* iid : {&IID_IQSABuffer, &IID_IUnknown}) {
        ASSERT_EQ(S_OK, h->QueryInterface(*iid, &p));
        // Both interface ids yield the same IQSABuffer pointer, each adding a reference that the
        // loop gives back.
        EXPECT_EQ(static_cast<IQSABuffer*>(h.b), p);
        EXPECT_EQ(2, h->GetRefCount());
        static_cast<IQSABuffer*>(p)->Release();
    }
    // p is set to a non-null value first, so the test sees that a refused interface clears the out
    // pointer.
    p = &p;
    EXPECT_EQ(E_NOINTERFACE, h->QueryInterface(IID_IMalloc, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(1, h->GetRefCount());
    // A null out pointer is reported as E_POINTER.
    EXPECT_EQ(E_POINTER, h->QueryInterface(IID_IQSABuffer, nullptr));
}

// An installer library built separately reaches the buffer only through its
// table: slots 1-3 of IUnknown, then Get, Set, SetSize, GetSize, GetBuffer.
TEST(TXBuffer, SlotsCallableThroughRawTable) {
    IQSABuffer* buffer = nullptr;
    // FromCharArray counts the NUL, so "abc" gives a four-byte buffer holding one reference.
    ASSERT_EQ(S_OK, CTXBuffer::FromCharArray("abc", &buffer));
    // Indices are zero-based: table[1] is AddRef, table[2] Release, then table[3] Get through
    // table[7] GetBuffer. Each function takes the object as its first argument.
    void** table = *reinterpret_cast<void***>(buffer);
    using GetFn = std::int32_t (*)(void*, unsigned char*&, std::uint32_t&);
    using SetFn = std::int32_t (*)(void*, const unsigned char*, std::uint32_t);
    using SetSizeFn = std::int32_t (*)(void*, std::uint32_t);
    using GetSizeFn = std::uint32_t (*)(void*);
    using GetBufferFn = unsigned char* (*)(void*);
    using RefFn = std::uint32_t (*)(void*);

    EXPECT_EQ(4u, reinterpret_cast<GetSizeFn>(table[6])(buffer));
    unsigned char* data = nullptr;
    std::uint32_t length = 0;
    EXPECT_EQ(S_OK, reinterpret_cast<GetFn>(table[3])(buffer, data, length));
    EXPECT_EQ(4u, length);
    EXPECT_STREQ("abc", reinterpret_cast<const char*>(data));
    const auto bytes = Pattern(40);
    EXPECT_EQ(S_OK, reinterpret_cast<SetFn>(table[4])(buffer, bytes.data(), 40));
    // After a 40-byte Set, SetSize(10) keeps the first ten bytes, which are compared through
    // GetBuffer.
    EXPECT_EQ(S_OK, reinterpret_cast<SetSizeFn>(table[5])(buffer, 10));
    EXPECT_EQ(0, std::memcmp(bytes.data(), reinterpret_cast<GetBufferFn>(table[7])(buffer), 10));
    // From its one reference AddRef raises the count to 2, and the second Release frees the buffer
    // at 0.
    EXPECT_EQ(2u, reinterpret_cast<RefFn>(table[1])(buffer));
    EXPECT_EQ(1u, reinterpret_cast<RefFn>(table[2])(buffer));
    EXPECT_EQ(0u, reinterpret_cast<RefFn>(table[2])(buffer));
}

TEST(TXBuffer, AdoptedMemoryIsOwned) {
    auto* data = new unsigned char[20];
    std::memset(data, 7, 20);
    // The constructor takes the new[] array as it is: GetBuffer returns the same pointer.
    auto* b = new CTXBuffer(data, 20);
    b->AddRef();
    EXPECT_TRUE(b->HoldsAdoptedMemory());
    EXPECT_EQ(data, b->GetBuffer());
    EXPECT_EQ(20u, b->GetSize());
    ASSERT_EQ(S_OK, b->SetSize(40));  // moves out, deletes the adopted array
    EXPECT_FALSE(b->HoldsAdoptedMemory());
    // The adopted bytes were copied before the array was deleted, so byte 19 is still 7.
    EXPECT_EQ(7, b->GetBuffer()[19]);
    EXPECT_EQ(0u, b->Release());

    // Destroyed while still adopted: freed with delete[] (leak checking sees it).
    b = new CTXBuffer(new unsigned char[3], 3);
    b->AddRef();
    b->Release();
}

TEST(TXBuffer, FromCharArray) {
    IQSABuffer* b = nullptr;
    ASSERT_EQ(S_OK, CTXBuffer::FromCharArray("abc", &b));
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(4u, b->GetSize());
    EXPECT_STREQ("abc", reinterpret_cast<char*>(b->GetBuffer()));
    EXPECT_EQ(2u, b->AddRef());  // it came with exactly one reference
    b->Release();
    EXPECT_EQ(0u, b->Release());

    // With an explicit length the bytes are taken as given: the embedded NUL is kept and no
    // terminator is added, so the size is 4.
    ASSERT_EQ(S_OK, CTXBuffer::FromCharArray("xy\0z", 4, &b));
    EXPECT_EQ(4u, b->GetSize());
    b->Release();

    // The out pointer is preset to a non-null value so the test sees a null source clear it along
    // with E_FAIL.
    b = reinterpret_cast<IQSABuffer*>(&b);
    EXPECT_EQ(E_FAIL, CTXBuffer::FromCharArray(nullptr, &b));
    EXPECT_EQ(nullptr, b);
    b = reinterpret_cast<IQSABuffer*>(&b);
    EXPECT_EQ(E_FAIL, CTXBuffer::FromCharArray(nullptr, 3, &b));
    EXPECT_EQ(nullptr, b);
    // A null out pointer gives E_POINTER, while a null source gives E_FAIL.
    EXPECT_EQ(E_POINTER, CTXBuffer::FromCharArray("abc", 4, nullptr));
}

TEST(TXBuffer, TextsPastFourGigabytesAreRefused) {
    // The text and its NUL do not fit the 32-bit size: refused as an
    // allocation failure would be, never a short buffer.
    const std::size_t length = (std::size_t(1) << 32) + 3;  // with its NUL: wraps to 4
    kvtest::LongText big(length);
    // LongText needs only address space; without room for it the test is skipped instead of
    // failed.
    if (big.text() == nullptr) GTEST_SKIP() << "no address space for " << length;
    IQSABuffer* b = reinterpret_cast<IQSABuffer*>(&b);
    EXPECT_EQ(E_OUTOFMEMORY, CTXBuffer::FromCharArray(big.text(), &b));
    EXPECT_EQ(nullptr, b);
}

TEST(TXBuffer, AssignTextIncludesTerminator) {
    Held h;
    *h.b = CTXString("hello");
    // Assigned text is stored with its NUL: "hello" becomes 6 bytes, the 32-character text 33.
    EXPECT_EQ(6u, h->GetSize());
    EXPECT_STREQ("hello", reinterpret_cast<char*>(h->GetBuffer()));
    *h.b = "a longer text than sixteen bytes";
    EXPECT_EQ(33u, h->GetSize());
    EXPECT_STREQ("a longer text than sixteen bytes", reinterpret_cast<char*>(h->GetBuffer()));
    *h.b = reinterpret_cast<const unsigned char*>("");
    EXPECT_EQ(1u, h->GetSize());
    *h.b = CTXString();
    EXPECT_EQ(1u, h->GetSize());
    EXPECT_EQ(0, h->GetBuffer()[0]);
}

// An installed allocator that records what it hands out and can be told to
// fail.
class FakeMalloc : public IMalloc {
public:
    std::int32_t QueryInterface(const GUID& iid, void** ppv) override {
        if (iid == IID_IUnknown || iid == IID_IMalloc) {
            AddRef();
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return ++refs; }
    // Release never deletes; refs only counts, so TearDown can check that every reference was
    // returned.
    std::uint32_t Release() override { return --refs; }
    // Each call is counted even when it fails, and each block handed out is recorded in live so
    // Free and DidAlloc can check it.
    void* Alloc(std::uint32_t size) override {
        ++allocs;
        if (fail) return nullptr;
        void* p = ::operator new(size);
        live.insert(p);
        return p;
    }
    // Realloc always fails; in these tests growth shows up as a new Alloc and a Free of the old
    // block.
    void* Realloc(void*, std::uint32_t) override { return nullptr; }
    void Free(void* p) override {
        ++frees;
        EXPECT_EQ(1u, live.erase(p)) << "freed memory it did not hand out";
        ::operator delete(p);
    }
    std::uint32_t GetSize(void*) override { return 0; }
    int DidAlloc(void* p) override { return live.count(p) != 0; }
    void HeapMinimize() override {}

    std::uint32_t refs = 0;
    int allocs = 0;
    int frees = 0;
    bool fail = false;
    std::set<void*> live;
};

class TXBufferAllocator : public ::testing::Test {
protected:
    // Installing the allocator takes one reference on it, seen as refs == 1 in the first test.
    void SetUp() override { CTXBuffer::SetAllocator(&fake); }
    void TearDown() override {
        // After ReleaseAllocator the fake must hold no references and no blocks, so every buffer
        // in a test must have freed its memory before this runs.
        CTXBuffer::ReleaseAllocator();
        EXPECT_EQ(0u, fake.refs);
        EXPECT_TRUE(fake.live.empty());
    }
    FakeMalloc fake;
};

TEST_F(TXBufferAllocator, MemoryAboveInlineComesFromIt) {
    EXPECT_EQ(1u, fake.refs);
    {
        Held h;
        auto bytes = Pattern(16);
        ASSERT_EQ(S_OK, h->Set(bytes.data(), 16));
        EXPECT_EQ(0, fake.allocs);  // inline
        ASSERT_EQ(S_OK, h->SetSize(17));
        EXPECT_EQ(1, fake.allocs);
        EXPECT_TRUE(fake.DidAlloc(h->GetBuffer()));
        // Growing from 17 to 64 bytes allocates a new block, copies the contents and frees the old
        // block.
        ASSERT_EQ(S_OK, h->SetSize(64));
        EXPECT_EQ(2, fake.allocs);
        EXPECT_EQ(1, fake.frees);
        EXPECT_EQ(0, std::memcmp(h->GetBuffer(), bytes.data(), 16));
    }
    // Destroying the buffer frees the 64-byte block, the second Free.
    EXPECT_EQ(2, fake.frees);
}

TEST_F(TXBufferAllocator, FailureReportsOutOfMemory) {
    Held h;
    auto bytes = Pattern(40);
    ASSERT_EQ(S_OK, h->Set(bytes.data(), 20));
    unsigned char* memory = h->GetBuffer();
    fake.fail = true;

    // SetSize keeps what it had.
    EXPECT_EQ(E_OUTOFMEMORY, h->SetSize(30));
    // The failed SetSize leaves pointer, size and alloc length at their earlier values.
    EXPECT_EQ(memory, h->GetBuffer());
    EXPECT_EQ(20u, h->GetSize());
    EXPECT_EQ(20u, h->GetAllocLength());

    // Set gives up the old memory and is left empty and consistent.
    EXPECT_EQ(E_OUTOFMEMORY, h->Set(bytes.data(), 40));
    EXPECT_EQ(nullptr, h->GetBuffer());
    EXPECT_EQ(0u, h->GetSize());
    EXPECT_EQ(0u, h->GetAllocLength());
    // The single Free is the old 20-byte block given up by the failed Set.
    EXPECT_EQ(1, fake.frees);

    IQSABuffer* b = reinterpret_cast<IQSABuffer*>(&b);
    // FromCharArray reports the allocator failure as E_OUTOFMEMORY and nulls the out pointer.
    EXPECT_EQ(E_OUTOFMEMORY,
              CTXBuffer::FromCharArray(reinterpret_cast<const char*>(bytes.data()), 40, &b));
    EXPECT_EQ(nullptr, b);

    fake.fail = false;
    EXPECT_EQ(S_OK, h->Set(bytes.data(), 40));
    EXPECT_EQ(bytes, Contents(*h.b));
}

TEST_F(TXBufferAllocator, NullKeepsInstalledAllocatorAndReinstallIsSafe) {
    // Installing null is ignored, and reinstalling the same allocator still leaves a single
    // reference.
    CTXBuffer::SetAllocator(nullptr);
    CTXBuffer::SetAllocator(&fake);
    EXPECT_EQ(1u, fake.refs);
    Held h;
    auto bytes = Pattern(17);
    ASSERT_EQ(S_OK, h->Set(bytes.data(), 17));
    // 17 bytes exceed the inline store, so the one allocation shows the fake is still in use.
    EXPECT_EQ(1, fake.allocs);
}

}  // namespace
