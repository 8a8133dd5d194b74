// Component model: identity, shared counts, creation and aggregation.
#include "com/guids.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// Two test interfaces; their identifiers only need to be unique here.
const GUID IID_ITestA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from IID_ITestA only in its last byte, which is enough for the two to compare unequal.
const GUID IID_ITestB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

class ITestA : public IUnknown {
public:
    // Each test interface pairs one method with a static GetIID returning its identifier, and
    // CThing lists both interfaces as KVComponent arguments.
    static const GUID& GetIID() { return IID_ITestA; }
    virtual int A() = 0;
};

class ITestB : public IUnknown {
public:
    static const GUID& GetIID() { return IID_ITestB; }
    virtual int B() = 0;
};

// Global counters, reset by ComponentTest::SetUp. `failConstructWith` is what
// CThing::FinalConstruct returns, so a test can make creation fail with a chosen code.
struct Events {
    int constructed = 0;
    int finalReleased = 0;
    int destroyed = 0;
    std::int32_t failConstructWith = S_OK;
};
Events g_events;

class CThing : public KVComponent<CThing, ITestA, ITestB> {
public:
    CThing() { ++g_events.constructed; }
    ~CThing() override { ++g_events.destroyed; }
    int A() override { return 1; }
    int B() override { return 2; }
    std::int32_t FinalConstruct() override { return g_events.failConstructWith; }
    void FinalRelease() override { ++g_events.finalReleased; }
    // Reads the inherited count directly, so tests can check that an aggregated object's own count
    // stays untouched.
    std::int32_t Count() const { return m_lRefCount; }
};

// A minimal outer object for aggregation: counts its own references.
class COuter : public IUnknown {
public:
    // Hands back itself for any identifier and counts the reference. Queries forwarded from an
    // embedded object therefore land here, visible in `count`.
    std::int32_t QueryInterface(const GUID&, void** ppv) override {
        *ppv = this;
        ++count;
        return S_OK;
    }
    std::uint32_t AddRef() override { return ++count; }
    std::uint32_t Release() override { return --count; }
    // Starts at 1 for the stack owner, so 1 again means every forwarded reference was given back.
    std::uint32_t count = 1;
};

class ComponentTest : public ::testing::Test {
protected:
    void SetUp() override { g_events = Events(); }
};

TEST(GuidTest, PublishedValuesAndUniqueness) {
    const GUID unk = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    const GUID mal = {2, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    EXPECT_EQ(IID_IUnknown, unk);
    EXPECT_EQ(IID_IMalloc, mal);

    const std::vector<const GUID*> all = {
        &IID_IUnknown, &IID_IMalloc, &IID_IQSABuffer, &IID_IQSAFileObject, &IID_IQSAFileResponse,
        &IID_IKVFileArchive, &IID_IKVFileDeArchiveResponse, &IID_IKVFileDeArchiveResponse2,
        &IID_IKVStreamableObj, &IID_IKVObjInStream, &IID_IKVObjOutStream, &IID_IQSAPreferences,
        &IID_IQSAPreferences2, &IID_IQSAPreferences3, &IID_IQSAPreferenceEnumerator};
    // Compares every pair once, so any two equal identifiers in the list fail.
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(*all[i], *all[j]) << i << " vs " << j;
}

TEST(ResultCodeTest, ValuesAndSign) {
    EXPECT_EQ(static_cast<std::uint32_t>(E_NOINTERFACE), 0x80004002u);
    EXPECT_EQ(static_cast<std::uint32_t>(E_OUTOFMEMORY), 0x8007000Eu);
    EXPECT_EQ(static_cast<std::uint32_t>(KV_E_BADFILE), 0x80040081u);
    // Failure codes have the high bit set, while KV_S_NODATA still counts as success.
    EXPECT_TRUE(KVFailed(E_FAIL));
    EXPECT_TRUE(KVSucceeded(KV_S_NODATA));
}

TEST_F(ComponentTest, CreateInstanceGivesOneReferenceAndReleaseDestroysOnce) {
    IUnknown* unk = nullptr;
    // CreateInstance hands out one reference. Dropping it to zero calls FinalRelease, then
    // destroys the object exactly once.
    ASSERT_EQ(CThing::CreateInstance(&unk), S_OK);
    ASSERT_NE(unk, nullptr);
    EXPECT_EQ(unk->AddRef(), 2u);
    EXPECT_EQ(unk->Release(), 1u);
    EXPECT_EQ(unk->Release(), 0u);
    EXPECT_EQ(g_events.finalReleased, 1);
    EXPECT_EQ(g_events.destroyed, 1);
}

TEST_F(ComponentTest, CreateObjectStartsAtZero) {
    CThing* p = nullptr;
    ASSERT_EQ(CThing::CreateObject(&p), S_OK);
    // CreateObject returns the object with a count of 0, so one AddRef and one Release destroy it.
    EXPECT_EQ(p->Count(), 0);
    p->AddRef();
    EXPECT_EQ(p->Release(), 0u);
    EXPECT_EQ(g_events.destroyed, 1);

    CThing* q = CThing::CreateObject();
    ASSERT_NE(q, nullptr);
    // The AddRef through ITestA and the Release through ITestB use one shared count, so their
    // pairing destroys the object.
    static_cast<ITestA*>(q)->AddRef();
    static_cast<ITestB*>(q)->Release();
    EXPECT_EQ(g_events.destroyed, 2);
}

TEST_F(ComponentTest, FinalConstructFailureDestroysAndPassesCode) {
    g_events.failConstructWith = E_ACCESSDENIED;
    // The out pointers start non-null so the test can see creation clear them on failure. All
    // three creations construct and destroy an object, and FinalRelease is never called for them.
    CThing* p = reinterpret_cast<CThing*>(0x1);
    EXPECT_EQ(CThing::CreateObject(&p), E_ACCESSDENIED);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CThing::CreateObject(), nullptr);
    IUnknown* unk = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(CThing::CreateInstance(&unk), E_ACCESSDENIED);
    EXPECT_EQ(unk, nullptr);
    EXPECT_EQ(g_events.constructed, 3);
    EXPECT_EQ(g_events.destroyed, 3);
    EXPECT_EQ(g_events.finalReleased, 0);
}

TEST_F(ComponentTest, NullOutPointers) {
    // Null out pointers are refused with E_POINTER.
    EXPECT_EQ(CThing::CreateInstance(nullptr, nullptr), E_POINTER);
    CThing* p = CThing::CreateObject();
    p->AddRef();
    EXPECT_EQ(p->QueryInterface(IID_ITestA, nullptr), E_POINTER);
    EXPECT_EQ(p->SetupAggregation(nullptr, nullptr), E_POINTER);
    p->Release();
}

TEST_F(ComponentTest, IdentityAndInterfaceLookup) {
    IUnknown* unk = nullptr;
    ASSERT_EQ(CThing::CreateInstance(&unk), S_OK);

    void* pv = nullptr;
    ASSERT_EQ(unk->QueryInterface(IID_ITestA, &pv), S_OK);
    ITestA* a = static_cast<ITestA*>(pv);
    ASSERT_EQ(unk->QueryInterface(IID_ITestB, &pv), S_OK);
    ITestB* b = static_cast<ITestB*>(pv);
    EXPECT_EQ(a->A(), 1);
    EXPECT_EQ(b->B(), 2);

    void* ua = nullptr;
    void* ub = nullptr;
    ASSERT_EQ(a->QueryInterface(IID_IUnknown, &ua), S_OK);
    ASSERT_EQ(b->QueryInterface(IID_IUnknown, &ub), S_OK);
    EXPECT_EQ(ua, ub);
    EXPECT_EQ(ua, static_cast<void*>(unk));

    pv = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(a->QueryInterface(IID_IQSABuffer, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);

    // One count shared by every interface: 1 + 2 queries + 2 identities.
    EXPECT_EQ(a->Release(), 4u);
    EXPECT_EQ(b->Release(), 3u);
    static_cast<IUnknown*>(ua)->Release();
    static_cast<IUnknown*>(ub)->Release();
    EXPECT_EQ(g_events.destroyed, 0);
    EXPECT_EQ(unk->Release(), 0u);
    EXPECT_EQ(g_events.destroyed, 1);
}

TEST_F(ComponentTest, SetupAggregationRefusedOnceInUse) {
    // Set up once (aggregated or not), the object refuses a second set-up,
    // with or without an outer object, and changes nothing.
    for (bool aggregated : {false, true}) {
        for (bool secondOuter : {false, true}) {
            SCOPED_TRACE(testing::Message() << aggregated << secondOuter);
            g_events = Events();
            COuter outer;
            IUnknown* first = nullptr;
            ASSERT_EQ(CThing::CreateInstance(aggregated ? &outer : nullptr, &first), S_OK);
            void* pv = nullptr;
            ASSERT_EQ(first->QueryInterface(IID_ITestA, &pv), S_OK);
            CThing* thing = static_cast<CThing*>(static_cast<ITestA*>(pv));
            const std::int32_t count = thing->Count();
            const std::uint32_t outerCount = outer.count;

            COuter other;
            IUnknown* inner = reinterpret_cast<IUnknown*>(0x1);
            // A second set-up fails with E_FAIL and sets `inner` to null. It leaves both counts as
            // they were, does not touch `other`, and keeps the first outer.
            EXPECT_EQ(thing->SetupAggregation(secondOuter ? &other : nullptr, &inner), E_FAIL);
            EXPECT_EQ(inner, nullptr);
            EXPECT_EQ(thing->Count(), count);
            EXPECT_EQ(outer.count, outerCount);
            EXPECT_EQ(other.count, 1u);
            EXPECT_EQ(thing->GetOuter(), aggregated ? &outer : nullptr);

            static_cast<ITestA*>(pv)->Release();
            EXPECT_EQ(first->Release(), 0u);
            EXPECT_EQ(g_events.destroyed, 1);
        }
    }
}

TEST_F(ComponentTest, AggregatedObjectForwardsToOuter) {
    COuter outer;
    IUnknown* inner = nullptr;
    ASSERT_EQ(CThing::CreateInstance(&outer, &inner), S_OK);
    ASSERT_NE(inner, nullptr);

    // The outer object obtains the embedded object's interface through the
    // inner unknown; the reference goes to the outer object.
    void* pv = nullptr;
    // When aggregated, the reference from the inner query goes to the outer object (1 → 2), and
    // the embedded object's own count stays 0.
    ASSERT_EQ(inner->QueryInterface(IID_ITestA, &pv), S_OK);
    ITestA* a = static_cast<ITestA*>(pv);
    CThing* thing = static_cast<CThing*>(a);
    EXPECT_EQ(outer.count, 2u);
    EXPECT_EQ(thing->Count(), 0);

    // AddRef and Release through the embedded interface are forwarded to the outer object: 3 after
    // AddRef, and back to 1 after two Releases.
    a->AddRef();
    EXPECT_EQ(outer.count, 3u);
    EXPECT_EQ(thing->Count(), 0);
    a->Release();
    a->Release();
    EXPECT_EQ(outer.count, 1u);

    // Queries on the embedded interface go to the outer object.
    ASSERT_EQ(a->QueryInterface(IID_ITestB, &pv), S_OK);
    // COuter answers every query with itself and takes a count, which the outer.Release() right
    // after gives back.
    EXPECT_EQ(pv, static_cast<void*>(&outer));
    outer.Release();

    EXPECT_EQ(g_events.destroyed, 0);
    // Releasing the inner unknown, not the outer one, destroys the embedded object and runs
    // FinalRelease once.
    EXPECT_EQ(inner->Release(), 0u);  // the aggregate deletes the embedded object
    EXPECT_EQ(g_events.destroyed, 1);
    EXPECT_EQ(g_events.finalReleased, 1);
}

// A library built separately calls through the table: slot 1 QueryInterface,
// slot 2 AddRef, slot 3 Release, with the object as the first argument.
TEST_F(ComponentTest, IUnknownSlotsCallableThroughRawTable) {
    IUnknown* unk = nullptr;
    ASSERT_EQ(CThing::CreateInstance(&unk), S_OK);
    void* pv = nullptr;
    unk->QueryInterface(IID_ITestB, &pv);  // a secondary interface part

    using QIFn = std::int32_t (*)(void*, const GUID&, void**);
    using RefFn = std::uint32_t (*)(void*);
    // The entries sit at indices 0, 1 and 2 of the table. Count trace: 1 from creation, 2 after
    // the ITestB query, 3 after AddRef through index 1, and 4 after the query through index 0.
    // Release through ITestA's index 2 gives 3, and index 2 of ITestB's table gives 2. The last
    // two Releases bring it to 0.
    void** table = *static_cast<void***>(pv);
    EXPECT_EQ(reinterpret_cast<RefFn>(table[1])(pv), 3u);
    void* a = nullptr;
    EXPECT_EQ(reinterpret_cast<QIFn>(table[0])(pv, IID_ITestA, &a), S_OK);
    EXPECT_EQ(static_cast<ITestA*>(a)->A(), 1);
    void** tableA = *static_cast<void***>(a);
    EXPECT_EQ(reinterpret_cast<RefFn>(tableA[2])(a), 3u);
    EXPECT_EQ(reinterpret_cast<RefFn>(table[2])(pv), 2u);
    static_cast<ITestB*>(pv)->Release();
    unk->Release();
    EXPECT_EQ(g_events.destroyed, 1);
}

}  // namespace
