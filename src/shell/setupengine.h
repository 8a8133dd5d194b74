// The installer-library interface: what the kvsetup launcher hands an
// installer library it unpacks, and what it relies on in return.  This is
// the one header an author of a setup engine (seteng.so.6.0) or of a stub
// user interface (stubui.so.0.1) needs; copy it into your product's sources.
// It stands alone (C++11 or later, no other header of this project), and the
// launcher itself compiles these very declarations.
//
// Contract, in the order the launcher follows it:
//   1. The working directory is the launcher's temporary directory, which
//      holds every file of the archive, for as long as the library is loaded.
//   2. The launcher calls the library's entry point (C linkage, the name
//      below) with the address of a null IUnknown pointer; the entry stores
//      the engine there with one reference that the launcher owns.  The
//      pointer is used as an ISetupEngine directly: no QueryInterface.  The
//      entry's result is not used.
//   3. SetUIMode(0) with "-s", else SetUIMode(1) with "-p"; neither: no call.
//      SetPostponeReboot(1) with "-postponereboot".
//   4. Init(product text, configuration path or null, 0).  The product text
//      is the archive's opaque block as it was packed (a buffer of exactly
//      its bytes, not necessarily NUL-terminated; null when the archive has
//      none).  The configuration path is the "-cfg" value made absolute
//      against the directory the launcher was started in, NUL included.
//   5. Only when Init answered 0: SetDestination(value of "-dest", with one
//      pair of enclosing double quotes removed) when "-dest" has a value;
//      then Install(): 0 installed, 0x80040088 cancelled, anything else
//      failed.
//   6. Close() once, whatever Init and Install answered; IsRebootPending();
//      Release() -- the engine must be gone before the library is unloaded.
//   7. The library is unloaded, then the temporary directory is deleted.
//
// Slots 7, 8 and 10 to 13 are never called by the launcher; they are
// declared so that the table lines up with engines built elsewhere.  An
// engine answers them E_NOTIMPL (0x80004001).
//
// Interfaces are tables of virtual functions laid out as in the published
// component object model: never add a virtual function, a data member or a
// virtual destructor to them.  Objects are destroyed by their last Release.
// No exception may leave a call into the library.
#ifndef KV_SHELL_SETUPENGINE_H
#define KV_SHELL_SETUPENGINE_H

#include <cstdint>

// Inside the launcher's own build the root interface and the buffer interface
// come from its component model and buffer headers, which declare them with
// exactly this layout.  Everywhere else this header declares them itself.
#if !defined(KV_COM_GUIDS_H)

// 16-byte interface identifier.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    unsigned char Data4[8];
};

// The published identifier of IUnknown.
static const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000,
                                  {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IUnknown {
public:
    virtual std::int32_t QueryInterface(const GUID& iid, void** ppv) = 0;  // slot 1
    virtual std::uint32_t AddRef() = 0;                                     // slot 2
    virtual std::uint32_t Release() = 0;                                    // slot 3

protected:
    ~IUnknown() = default;
};

#endif  // !KV_COM_GUIDS_H

#if !defined(KV_CORE_TXBUFFER_H)

// A reference-counted block of bytes.  A text travels with its NUL counted
// in the size.
class IQSABuffer : public IUnknown {
public:
    virtual std::int32_t Get(unsigned char*& data, std::uint32_t& length) = 0;     // slot 4
    virtual std::int32_t Set(const unsigned char* data, std::uint32_t length) = 0;  // slot 5
    virtual std::int32_t SetSize(std::uint32_t length) = 0;                         // slot 6
    virtual std::uint32_t GetSize() = 0;                                            // slot 7
    virtual unsigned char* GetBuffer() = 0;                                         // slot 8

protected:
    ~IQSABuffer() = default;
};

#endif  // !KV_CORE_TXBUFFER_H

// Result codes the launcher tells apart (signed 32-bit; high bit: failure).
constexpr std::int32_t KVSETUP_S_OK = 0;
constexpr std::int32_t KVSETUP_E_NOTIMPL = static_cast<std::int32_t>(0x80004001u);
constexpr std::int32_t KVSETUP_E_NOINTERFACE = static_cast<std::int32_t>(0x80004002u);
constexpr std::int32_t KVSETUP_E_FAIL = static_cast<std::int32_t>(0x80004005u);
constexpr std::int32_t KVSETUP_E_CANCELLED = static_cast<std::int32_t>(0x80040088u);

// Identifier an engine may answer for ISetupEngine in its QueryInterface (the
// launcher never asks).
static const GUID IID_ISetupEngine = {0x6b76e9a1, 0x53e2, 0x4c07,
                                      {0x9a, 0x31, 0x5e, 0x70, 0x11, 0xc2, 0x8d, 0x06}};

class ISetupEngine : public IUnknown {
public:
    // Product text, configuration path (NUL included) or null, and the
    // launcher's resource handle (0).  0 lets the installation proceed.
    virtual std::int32_t Init(IQSABuffer* productText, IQSABuffer* configPath,
                              std::uint32_t resourceHandle) = 0;  // slot 4
    virtual std::int32_t Close() = 0;                             // slot 5
    virtual std::int32_t Install() = 0;                           // slot 6
    virtual std::int32_t Reserved7() = 0;                         // slot 7, not called
    virtual std::int32_t Reserved8() = 0;                         // slot 8, not called
    // 0 silent, 1 progress only ("-p").
    virtual std::int32_t SetUIMode(int mode) = 0;       // slot 9
    virtual std::int32_t Reserved10() = 0;              // slot 10, not called
    virtual std::int32_t Reserved11() = 0;              // slot 11, not called
    virtual std::int32_t Reserved12() = 0;              // slot 12, not called
    virtual std::int32_t Reserved13() = 0;              // slot 13, not called
    virtual std::int32_t SetDestination(const char* path) = 0;  // slot 14
    virtual std::int32_t SetPostponeReboot(int flag) = 0;       // slot 15
    // Nonzero turns a successful installation into "installed, reboot
    // pending".
    virtual int IsRebootPending() = 0;  // slot 16

protected:
    ~ISetupEngine() = default;
};

// The entry points, looked up by name with C linkage:
//   seteng.so.6.0  exports  QSACreateInstance
//   stubui.so.0.1  exports  StubCreateInstance
// Before the stub library is loaded the launcher records its temporary
// directory under the key "PluginFilePath" of the preference store
// "Corvane, Inc." / "Orrery" 0.1, and empties the value after the engine has
// been released.
typedef std::int32_t (*KVSetupEntryPoint)(IUnknown** engine);

#define KVSETUP_ENGINE_ENTRY "QSACreateInstance"
#define KVSETUP_STUB_ENTRY "StubCreateInstance"

#endif  // KV_SHELL_SETUPENGINE_H
