// QSAPreferences and QSAPreferenceEnumerator: the interface views and their
// counts, opening and closing stores, the enumerator's view of the disk.
#include "prefs/qsapref.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prefs/prefenv.h"

namespace {

using preftest::BufferPtr;
using preftest::Bytes;
using preftest::Exists;
using preftest::ReadFile;
using preftest::Releaser;
using preftest::TextBuffer;
using preftest::WriteFile;

// Each upcast yields the object's pointer for one interface, which is the value QueryInterface
// must hand back for that interface's IID.
IQSAPreferences* P1(QSAPreferences* p) { return p; }
IQSAPreferences2* P2(QSAPreferences* p) { return p; }
IQSAPreferences3* P3(QSAPreferences* p) { return p; }

// One reference held for the test.
struct Held {
    // A new object's count starts at 0. The constructor's AddRef is what makes GetRefCount report
    // 1 in the first test.
    QSAPreferences* p = new QSAPreferences();
    Held() { p->AddRef(); }
    ~Held() {
        // After Drop, p is null, so the destructor does not release a second time.
        if (p != nullptr) p->Release();
    }
    QSAPreferences* operator->() const { return p; }
    // Drops the reference now (destroying the object and closing its store).
    void Drop() {
        // Releasing the only reference destroys the object, which closes its store and writes it
        // back. The file checks after each Drop depend on this happening here rather than at the
        // end of the scope.
        p->Release();
        p = nullptr;
    }
};

// The value of `key` as text, or "<missing>" for E_FAIL.
template <class Reader>
std::string Get(Reader* reader, const char* key) {
    // ReadPref hands the caller a buffer reference, and BufferPtr releases it on every return
    // path. Taking c_str of the bytes drops the stored NUL and anything after it, so a stored
    // "1\0" comes back as "1".
    IQSABuffer* value = nullptr;
    const std::int32_t hr = reader->ReadPref(key, value);
    if (hr == E_FAIL) return "<missing>";
    EXPECT_EQ(hr, S_OK);
    BufferPtr held(value);
    return value != nullptr ? Bytes(value).c_str() : "<null>";
}

// GetPrefKey is called with rising indices until it stops answering S_OK. The names are sorted so
// that the comparison does not depend on the order in which the enumerator lists them.
std::vector<std::string> Listed(IQSAPreferenceEnumerator* e) {
    std::vector<std::string> names;
    IQSABuffer* name = nullptr;
    for (std::uint32_t i = 0; e->GetPrefKey(i, name) == S_OK; ++i) {
        BufferPtr held(name);
        names.push_back(Bytes(name).c_str());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Deriving from HomeTest gives every test a fresh HOME, so each store file is absent unless the
// test writes it.
class QSAPrefTest : public preftest::HomeTest {};

// ------------------------------------------------------------ views

TEST_F(QSAPrefTest, EveryViewAnswersTheSameObjectAndCount) {
    Held h;
    EXPECT_EQ(h->GetRefCount(), 1);
    // Every IID is queried through every view, sixteen calls in all. Each call must succeed, raise
    // the shared count by one, and return the pointer for the requested interface, whichever view
    // was asked.
    const GUID* iids[] = {&IID_IUnknown, &IID_IQSAPreferences, &IID_IQSAPreferences2, &IID_IQSAPreferences3};
    IUnknown* views[] = {h->GetUnknown(), P1(h.p), P2(h.p), P3(h.p)};
    for (const GUID* iid : iids) {
        for (IUnknown* view : views) {
            void* got = nullptr;
            const std::int32_t before = h->GetRefCount();
            ASSERT_EQ(view->QueryInterface(*iid, &got), S_OK);
            EXPECT_EQ(h->GetRefCount(), before + 1);
            // The expected pointer depends only on the IID. For example, asking the
            // IQSAPreferences3 view for IID_IQSAPreferences must give P1(h.p), the same as asking
            // the IUnknown view.
            IUnknown* expected = *iid == IID_IUnknown ? h->GetUnknown()
                                 : *iid == IID_IQSAPreferences ? static_cast<IUnknown*>(P1(h.p))
                                 : *iid == IID_IQSAPreferences2 ? static_cast<IUnknown*>(P2(h.p))
                                                                : static_cast<IUnknown*>(P3(h.p));
            EXPECT_EQ(got, expected);
            // Release answers the new count, which must be back to the count from before the
            // query.
            EXPECT_EQ(static_cast<IUnknown*>(got)->Release(), static_cast<std::uint32_t>(before));
        }
    }
    for (IUnknown* view : views) {
        // The out pointer starts non-null so the test can see a refused query clear it to null.
        void* got = reinterpret_cast<void*>(1);
        EXPECT_EQ(view->QueryInterface(IID_IQSABuffer, &got), E_NOINTERFACE);
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(view->QueryInterface(IID_IQSAPreferenceEnumerator, &got), E_NOINTERFACE);
        // A null out pointer gives E_POINTER, even for an interface the object has.
        EXPECT_EQ(view->QueryInterface(IID_IQSAPreferences, nullptr), E_POINTER);
        // AddRef and Release through any view change the object's single count, from 1 to 2 and
        // back.
        EXPECT_EQ(view->AddRef(), 2u);
        EXPECT_EQ(view->Release(), 1u);
    }
    EXPECT_EQ(h->GetRefCount(), 1);
}

// CreateInstance gives one reference through IUnknown, and the query adds a second. Releasing unk
// therefore leaves 1, and releasing prefs reaches 0 and destroys the object. A created object has
// no store until it is opened, which is why ReadPref answers KV_E_BADSTATE.
TEST_F(QSAPrefTest, CreationPatternAndAggregation) {
    IUnknown* unk = nullptr;
    ASSERT_EQ(QSAPreferences::CreateInstance(&unk), S_OK);
    IQSAPreferences* prefs = nullptr;
    ASSERT_EQ(unk->QueryInterface(IID_IQSAPreferences, reinterpret_cast<void**>(&prefs)), S_OK);
    EXPECT_EQ(unk->Release(), 1u);
    IQSABuffer* out = nullptr;
    EXPECT_EQ(prefs->ReadPref("k", out), KV_E_BADSTATE) << "not opened";
    EXPECT_EQ(prefs->Release(), 0u);
    // A null out pointer is refused.
    EXPECT_EQ(QSAPreferences::CreateInstance(nullptr), E_POINTER);

    // Aggregated: counts go to the outer object.
    Held outer;
    // Given the outer object's IUnknown, the created object answers queries with the outer
    // object's own views. The returned inner pointer keeps a separate count, which its single
    // Release takes to 0.
    IUnknown* inner = nullptr;
    ASSERT_EQ(QSAPreferences::CreateInstance(outer->GetUnknown(), &inner), S_OK);
    IQSAPreferences2* p2 = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IQSAPreferences2, reinterpret_cast<void**>(&p2)), S_OK);
    EXPECT_EQ(outer->GetRefCount(), 2);
    void* again = nullptr;
    ASSERT_EQ(p2->QueryInterface(IID_IQSAPreferences, &again), S_OK);
    EXPECT_EQ(again, P1(outer.p)) << "queries on the embedded object reach the outer one";
    static_cast<IUnknown*>(again)->Release();
    p2->Release();
    EXPECT_EQ(outer->GetRefCount(), 1);
    EXPECT_EQ(inner->Release(), 0u);
}

// ------------------------------------------------------------ stores

TEST_F(QSAPrefTest, WithoutAStoreEveryOperationAnswersBadState) {
    // Out parameters start at the sentinel 1, so the checks show that every refused call leaves
    // them as they were.
    auto check = [](QSAPreferences* p) {
        IQSABuffer* sentinel = reinterpret_cast<IQSABuffer*>(1);
        IQSABuffer* value = sentinel;
        EXPECT_EQ(P1(p)->ReadPref("k", value), KV_E_BADSTATE);
        EXPECT_EQ(value, sentinel) << "untouched";
        EXPECT_EQ(P1(p)->WritePref("k", TextBuffer("v").get()), KV_E_BADSTATE);
        EXPECT_EQ(P3(p)->DeletePref("k"), KV_E_BADSTATE);
        IQSAPreferenceEnumerator* e = reinterpret_cast<IQSAPreferenceEnumerator*>(1);
        EXPECT_EQ(P2(p)->GetPreferenceEnumerator(e), KV_E_BADSTATE);
        EXPECT_EQ(e, reinterpret_cast<IQSAPreferenceEnumerator*>(1));
    };
    // Three ways of lacking a store follow: never opened, an Open that failed, and a store opened
    // and then closed.
    Held never;
    check(never.p);

    // With HOME unset no file name can be formed, so Open, OpenShared and ResetRoot each fail and
    // the object stays without a store.
    unsetenv("HOME");
    Held failed;
    EXPECT_EQ(failed->Open("Corvane, Inc.", "Orrery", 0, 1), KV_E_BADSTATE);
    check(failed.p);
    EXPECT_EQ(failed->OpenShared("Corvane, Inc."), KV_E_BADSTATE);
    EXPECT_EQ(P2(failed.p)->ResetRoot("Corvane", "Orrery", 0, 1), KV_E_BADSTATE);
    check(failed.p);

    // HOME is restored before this Open. Closing twice must be harmless, and a store that was
    // never written leaves no file behind.
    Held closed;
    setenv("HOME", home_.c_str(), 1);
    ASSERT_EQ(closed->Open("Corvane, Inc.", "Orrery", 0, 1), S_OK);
    closed->Close();
    closed->Close();
    check(closed.p);
    EXPECT_FALSE(Exists(File()));
}

TEST_F(QSAPrefTest, LauncherRecordsAndEmptiesPluginFilePath) {
    // The path written first is read back with the key in another case. It is then replaced by an
    // empty value before the store closes, so only the empty value reaches the file, in the key's
    // old line between First and Last.
    WriteFile(File(), "First=1\nPluginFilePath=stale\nLast=2\n");
    {
        Held h;
        ASSERT_EQ(h->Open("Corvane, Inc.", "Orrery", 0, 1), S_OK);
        CTXBuffer* buffer = new CTXBuffer();
        buffer->AddRef();
        *buffer = "/work/kvsetup";
        ASSERT_EQ(P1(h.p)->WritePref("PluginFilePath", buffer), S_OK);
        EXPECT_EQ(Get(P1(h.p), "pluginfilepath"), "/work/kvsetup");
        EXPECT_EQ(ReadFile(File()).find("/work/kvsetup"), std::string::npos) << "never on disk";
        const unsigned char nul = 0;
        // Set with one NUL byte gives the empty text.
        ASSERT_EQ(buffer->Set(&nul, 1), S_OK);
        ASSERT_EQ(P1(h.p)->WritePref("PluginFilePath", buffer), S_OK);
        buffer->Release();
    }
    EXPECT_EQ(ReadFile(File()), "First=1\nPluginFilePath=\nLast=2\n");

    // Without the key before: it comes last.
    WriteFile(File(), "First=1\n");
    {
        Held h;
        ASSERT_EQ(h->Open("Corvane, Inc.", "Orrery", 0, 1), S_OK);
        // A one-byte NUL buffer is the empty text. With no earlier line for the key, write-back
        // appends it after the existing lines.
        ASSERT_EQ(P1(h.p)->WritePref("PluginFilePath", preftest::MakeBuffer(std::string(1, '\0')).get()), S_OK);
    }
    EXPECT_EQ(ReadFile(File()), "First=1\nPluginFilePath=\n");
}

// DeletePref is refused with E_NOTIMPL and the key stays readable. A null key given to ReadPref
// gives E_INVALIDARG.
TEST_F(QSAPrefTest, DeletePrefIsNotAvailable) {
    WriteFile(File(), "Key=1\n");
    Held h;
    ASSERT_EQ(h->Open("Corvane, Inc.", "Orrery", 0, 1), S_OK);
    EXPECT_EQ(P3(h.p)->DeletePref("Key"), E_NOTIMPL);
    EXPECT_EQ(Get(P1(h.p), "Key"), "1");
    IQSABuffer* out = nullptr;
    EXPECT_EQ(P1(h.p)->ReadPref(nullptr, out), E_INVALIDARG);
}

// The shared file name is formed from the company alone. OpenShared with only the company's first
// word reaches the same shared file, because the name keeps only that word; reading S again
// afterwards proves this.
TEST_F(QSAPrefTest, SharedStoreAndSecondOpenWriteTheirFiles) {
    Held h;
    ASSERT_EQ(h->OpenShared("Corvane, Inc."), S_OK);
    ASSERT_EQ(P1(h.p)->WritePref("S", TextBuffer("1").get()), S_OK);
    // Opening again closes (writes back) the shared store first.
    ASSERT_EQ(h->Open("Corvane, Inc.", "Orrery", 0, 1), S_OK);
    EXPECT_EQ(ReadFile(Path(".Corvane_VelaShared_00")), "S=1\n");
    EXPECT_EQ(Get(P1(h.p), "S"), "<missing>");
    ASSERT_EQ(P1(h.p)->WritePref("P", TextBuffer("2").get()), S_OK);
    ASSERT_EQ(h->OpenShared("Corvane"), S_OK);
    EXPECT_EQ(ReadFile(File()), "P=2\n");
    EXPECT_EQ(Get(P1(h.p), "S"), "1");
}

// ResetRoot writes the current store back and then reads the file for the names it is given.
TEST_F(QSAPrefTest, ResetRootWritesTheFirstStoreBeforeReadingTheSecond) {
    Held h;
    ASSERT_EQ(h->Open("Corvane, Inc.", "Orrery", 0, 1), S_OK);
    ASSERT_EQ(P1(h.p)->WritePref("K", TextBuffer("1").get()), S_OK);
    // The same file again: the new store reads what the old one wrote.
    ASSERT_EQ(P2(h.p)->ResetRoot("Corvane, Inc.", "Orrery", 0, 1), S_OK);
    EXPECT_EQ(Get(P1(h.p), "K"), "1");
    ASSERT_EQ(P1(h.p)->WritePref("K", TextBuffer("2").get()), S_OK);
    // Switching to other names writes K=2 to the first file, and the new store starts without K.
    ASSERT_EQ(P2(h.p)->ResetRoot("Corvane", "Other", 2, 5), S_OK);
    EXPECT_EQ(ReadFile(File()), "K=2\n");
    EXPECT_EQ(Get(P1(h.p), "K"), "<missing>");
    ASSERT_EQ(P1(h.p)->WritePref("O", TextBuffer("3").get()), S_OK);
    // Dropping the object writes the second store back, to a file whose name puts major 2 and
    // minor 5 side by side.
    h.Drop();
    EXPECT_EQ(ReadFile(Path(".Corvane_Other_25")), "O=3\n");
}

// ------------------------------------------------------------ enumerator

TEST_F(QSAPrefTest, EnumeratorSeesTheFileOnDiskOnly) {
    // The file holds three keys, and the object then adds a fourth in memory only.
    WriteFile(File(), "\\Lvl\\a=1\n\\Lvl\\b=2\n\\Other\\c=3\n");
    Held h;
    ASSERT_EQ(h->Open("Corvane, Inc.", "Orrery", 0, 1), S_OK);
    ASSERT_EQ(P1(h.p)->WritePref("\\Lvl\\new", TextBuffer("4").get()), S_OK);

    IQSAPreferenceEnumerator* e = nullptr;
    ASSERT_EQ(P2(h.p)->GetPreferenceEnumerator(e), S_OK);
    std::unique_ptr<IQSAPreferenceEnumerator, Releaser> held(e);
    // At the top level each listed name lacks its first character, here the leading backslash.
    EXPECT_EQ(Listed(e), (std::vector<std::string>{"Lvl\\a", "Lvl\\b", "Other\\c"}));
    // Level names match regardless of case, so "lvl" selects the keys under "\Lvl".
    EXPECT_EQ(e->BeginSubPref("lvl"), S_OK);
    EXPECT_EQ(Listed(e), (std::vector<std::string>{"a", "b"}));
    // ReadPref takes the key as given: the level does not apply.
    EXPECT_EQ(Get(e, "a"), "<missing>");
    // Key case is ignored: "\LVL\A" finds "\Lvl\a".
    EXPECT_EQ(Get(e, "\\LVL\\A"), "1");
    EXPECT_EQ(Get(e, "\\Lvl\\new"), "<missing>") << "unsaved change of the object";
    EXPECT_EQ(e->EndSubPref(), S_OK);
    // With no level left to end, EndSubPref fails.
    EXPECT_EQ(e->EndSubPref(), E_FAIL);

    // The object's own store sees its change; the enumerator outlives it.
    EXPECT_EQ(Get(P1(h.p), "\\lvl\\NEW"), "4");
    // The enumerator keeps its own view of the file as it was read. After the object is destroyed
    // it still lists three keys, while the file now has the fourth key appended.
    h.Drop();
    EXPECT_EQ(Listed(e).size(), 3u);
    EXPECT_EQ(ReadFile(File()), "\\Lvl\\a=1\n\\Lvl\\b=2\n\\Other\\c=3\n\\Lvl\\new=4\n");
}

// The enumerator is created with one reference owned by the caller, and this test releases it by
// hand.
TEST_F(QSAPrefTest, EnumeratorCountsAndInterfaces) {
    Held h;
    ASSERT_EQ(h->Open("Corvane, Inc.", "Orrery", 0, 1), S_OK);
    IQSAPreferenceEnumerator* e = nullptr;
    ASSERT_EQ(P2(h.p)->GetPreferenceEnumerator(e), S_OK);
    auto* concrete = static_cast<QSAPreferenceEnumerator*>(e);
    EXPECT_EQ(concrete->GetRefCount(), 1);
    EXPECT_EQ(h->GetRefCount(), 1) << "the enumerator holds no reference to its maker";
    // Both supported IIDs return the enumerator's own pointer and add one to its count.
    for (const GUID* iid : {&IID_IUnknown, &IID_IQSAPreferenceEnumerator}) {
        void* got = nullptr;
        ASSERT_EQ(e->QueryInterface(*iid, &got), S_OK);
        EXPECT_EQ(got, e);
        EXPECT_EQ(concrete->GetRefCount(), 2);
        static_cast<IUnknown*>(got)->Release();
    }
    void* got = reinterpret_cast<void*>(1);
    EXPECT_EQ(e->QueryInterface(IID_IQSAPreferences, &got), E_NOINTERFACE);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(e->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(e->AddRef(), 2u);
    EXPECT_EQ(e->Release(), 1u);
    // The last Release reaches 0 and destroys the enumerator.
    EXPECT_EQ(e->Release(), 0u);
}

TEST_F(QSAPrefTest, EnumeratorOpensTheObjectsFileForNullNames) {
    // A name given as null forms another file than an empty one.
    WriteFile(Path(".Orrery_01"), "Mine=1\n");
    // This second file has the underscore of an empty company name; it would be read if a null
    // company were treated like an empty one.
    WriteFile(Path("._Orrery_01"), "NotMine=1\n");
    Held h;
    // Open with a null company reads the file without a company part.
    ASSERT_EQ(h->Open(nullptr, "Orrery", 0, 1), S_OK);
    EXPECT_EQ(Get(P1(h.p), "Mine"), "1");
    IQSAPreferenceEnumerator* e = nullptr;
    ASSERT_EQ(P2(h.p)->GetPreferenceEnumerator(e), S_OK);
    std::unique_ptr<IQSAPreferenceEnumerator, Releaser> held(e);
    // The enumerator opens that same file. Its one key is listed as "ine" because the top level
    // drops the first character.
    EXPECT_EQ(Listed(e), std::vector<std::string>{"ine"});
}

TEST_F(QSAPrefTest, EnumeratorWithoutItsOwnStoreAnswersBadState) {
    Held h;
    ASSERT_EQ(h->Open("Corvane, Inc.", "Orrery", 0, 1), S_OK);
    // HOME is removed after Open. The object's store is already read, but the enumerator cannot
    // form a file name of its own.
    unsetenv("HOME");
    IQSAPreferenceEnumerator* e = nullptr;
    // Creating the enumerator still succeeds. Each of its calls then answers KV_E_BADSTATE and
    // leaves the out pointer untouched.
    ASSERT_EQ(P2(h.p)->GetPreferenceEnumerator(e), S_OK);
    std::unique_ptr<IQSAPreferenceEnumerator, Releaser> held(e);
    IQSABuffer* out = reinterpret_cast<IQSABuffer*>(1);
    EXPECT_EQ(e->BeginSubPref("x"), KV_E_BADSTATE);
    EXPECT_EQ(e->EndSubPref(), KV_E_BADSTATE);
    EXPECT_EQ(e->GetPrefKey(0, out), KV_E_BADSTATE);
    EXPECT_EQ(e->ReadPref("k", out), KV_E_BADSTATE);
    EXPECT_EQ(out, reinterpret_cast<IQSABuffer*>(1));
}

}  // namespace
