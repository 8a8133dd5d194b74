// Shared by the serial suites: streamable objects for tests and byte helpers.
#ifndef KV_TESTS_SERIAL_STREAMTEST_H
#define KV_TESTS_SERIAL_STREAMTEST_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serial/kvinfcod.h"

namespace kvtest {

using Bytes = std::vector<unsigned char>;

inline Bytes EncodedBytes(CKVInfoEncoder& enc) {
    const unsigned char* p = enc.GetBuffer();
    return p == nullptr ? Bytes() : Bytes(p, p + enc.GetLength());
}

// An exactly sized heap copy, so that the sanitizer build catches a read
// past its end.
inline std::unique_ptr<unsigned char[]> HeapCopy(const Bytes& b) {
    std::unique_ptr<unsigned char[]> p(new unsigned char[b.empty() ? 1 : b.size()]);
    if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
    return p;
}

// A plain streamable object (not counted) whose two operations are supplied
// by the test; by default they do nothing and succeed.
class ScriptObj : public IKVStreamableObj {
public:
    std::function<std::int32_t(IKVObjOutStream*)> write;
    std::function<std::int32_t(IKVObjInStream*)> read;
    int calls = 0;

    std::int32_t QueryInterface(const GUID& iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = iid == IID_IUnknown || iid == IID_IKVStreamableObj ? this : nullptr;
        return *ppv != nullptr ? S_OK : E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    std::int32_t WriteObjToBits(IKVObjOutStream* out) override {
        ++calls;
        return write ? write(out) : S_OK;
    }
    std::int32_t ReadObjFromBits(IKVObjInStream* in) override {
        ++calls;
        return read ? read(in) : S_OK;
    }
};

// A file list as the archive keeps it: a 32-bit count, then per entry a
// String name and a 32-bit size.  Reading stops at the first refused read
// and succeeds only when the data ends after the counted entries.
struct Entry {
    std::string name;
    std::uint32_t size;
    bool operator==(const Entry& o) const { return name == o.name && size == o.size; }
};

class FileList : public ScriptObj {
public:
    std::vector<Entry> entries;

    FileList() {
        write = [this](IKVObjOutStream* out) {
            out->WriteUINT32(static_cast<std::uint32_t>(entries.size()));
            for (const Entry& e : entries) {
                out->WriteString(e.name.c_str());
                out->WriteUINT32(e.size);
            }
            return S_OK;
        };
        read = [this](IKVObjInStream* in) {
            std::uint32_t count = 0;
            if (in->ReadUINT32(count) == 0) return E_FAIL;
            for (std::uint32_t i = 0; i < count; ++i) {
                CTXString name;
                std::uint32_t size = 0;
                if (in->ReadString(name) == 0 || in->ReadUINT32(size) == 0) return E_FAIL;
                entries.push_back({static_cast<const char*>(name), size});
            }
            return in->IsEndOfData() ? S_OK : E_FAIL;
        };
    }
};

}  // namespace kvtest

#endif  // KV_TESTS_SERIAL_STREAMTEST_H
