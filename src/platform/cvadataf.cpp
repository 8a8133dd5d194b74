// CVaDataFile: the operations every platform shares.  Construct is defined by
// the platform implementation (cunixf.cpp).
#include "platform/cvadataf.h"

#include <cerrno>
#include <memory>
#include <new>

#include "core/txbuffer.h"
#include "com/guids.h"

CVaDataFile::~CVaDataFile() = default;

std::int32_t CVaDataFile::GetLastError() { return m_lLastError; }

int CVaDataFile::GetTemporaryFileName(const char*, char*, std::uint32_t) { return 0; }

std::int32_t CVaDataFile::OpenShared(const char* name, unsigned short flags, unsigned short,
                                     int options) {
    return Open(name, flags, options);
}

std::uint32_t CVaDataFile::GetSize() { return 0; }

std::int32_t CVaDataFile::ReadToBuffer(std::uint32_t count, IQSABuffer** buffer) {
    if (buffer == nullptr) return E_POINTER;
    *buffer = nullptr;
    if (GetFd() < 0) return E_FAIL;

    // Bounded by the whole file's size, not by what remains after the
    // current position.  A size beyond 32 bits exceeds every count.
    m_lLastError = 0;
    std::uint32_t size = GetSize();
    if (count > size && !(size == 0 && m_lLastError == EOVERFLOW)) count = size;

    CTXBuffer* result = new (std::nothrow) CTXBuffer();
    if (result == nullptr) return E_OUTOFMEMORY;
    result->AddRef();
    std::unique_ptr<char[]> array(new (std::nothrow) char[count]);
    if (array == nullptr) {
        result->Release();
        return E_OUTOFMEMORY;
    }

    std::int32_t n = Read(array.get(), count);
    if (n < 0) {
        result->Release();
        return KV_E_BADFILE;
    }
    if (KVFailed(result->Set(reinterpret_cast<const unsigned char*>(array.get()),
                             static_cast<std::uint32_t>(n)))) {
        result->Release();
        return E_FAIL;
    }
    *buffer = result;
    return S_OK;
}

std::int32_t CVaDataFile::set_buffered_read(char) { return S_OK; }

std::int32_t CVaDataFile::set_buffered_write(char) { return S_OK; }
