// DLLAccess: one shared library loaded through the dynamic loader.
//
// The object is closed or open; open() on an open object is refused, close()
// makes it closed again and the same object may then open another library.
// Every operation records an error number (kNoError, kOpenError, kSymbolError)
// and an error text for the last failure (empty text after a success).
//
// On open, a library that exports "SetDLLAccessPath" (same form as the
// program's own, see platform/dllpath.h) receives the program's table of
// library directories, so that it can find its companions.
#ifndef KV_PLATFORM_DLLACCES_H
#define KV_PLATFORM_DLLACCES_H

#include <cstdint>

// When nonzero, every successful open prints the address of the library's
// "QSACreateInstance".  Exported to the loaded libraries; 0 at start.
extern "C" std::int32_t g_bReportQSACreateInstancePointer;

class DLLAccess {
public:
    enum : std::int32_t { kNoError = 0, kOpenError = 1, kSymbolError = 2 };

    // Room CreateName requires in the buffer beyond the long name's length.
    static constexpr std::uint32_t EXTRA_BUF_LEN = 32;

    DLLAccess();
    // Constructs, then open(dllName, type).
    DLLAccess(const char* dllName, unsigned short type);
    ~DLLAccess();
    DLLAccess(const DLLAccess&) = delete;
    DLLAccess& operator=(const DLLAccess&) = delete;

    // Loads `dllName`, placed in the program's directory for library `type`
    // when type is not 0 and such a directory is stored.  A null name is a
    // caller error (assertion).  Answers 0 on success, 1 on failure.
    int open(const char* dllName, unsigned short type);
    // Unloads the library; answers 0, or 1 when nothing was open.
    int close();
    // Address of `symbol` in the open library, or null (error 2).
    void* getSymbol(const char* symbol);

    // Replace the member with an owned copy; null changes nothing.
    void setErrorString(const char* text);
    void setDLLName(const char* name);
    void setVersion(const char* version);

    // Looks for `name` in each directory of LD_LIBRARY_PATH (split at ";")
    // and then /usr/lib and /lib, following symbolic links, and records the
    // non-letter tail of the resolved file name (libx.so.6.0 -> "6.0") as
    // the version.  The version is cleared first; it stays null when no
    // directory yields a file.
    void findVersion(const char* name);

    // Library file name "<longName>.so.<major>.<minor>" into `buffer` of
    // `length` bytes; `length` becomes the characters written, or 0 (and the
    // buffer empty) when the long name plus EXTRA_BUF_LEN exceeds it.
    // The short name is not used on this platform.
    static void CreateName(const char* shortName, const char* longName, char* buffer,
                           std::uint32_t& length);
    static void CreateName(const char* shortName, const char* longName, char* buffer,
                           std::uint32_t& length, std::uint32_t major, std::uint32_t minor);

    std::int32_t GetErrorNumber() const { return m_curError; }
    const char* GetErrorString() const { return m_pErrorString; }  // null before any operation
    const char* GetDLLName() const { return m_pDLLName; }
    const char* GetVersion() const { return m_pVersion; }  // null when none was found
    bool IsOpen() const { return m_bIsOpen != 0; }

private:
    void SetError(std::int32_t error, const char* text);

    void* m_handle;
    std::int32_t m_curError;
    char* m_pErrorString;
    std::int32_t m_bIsOpen;
    char* m_pDLLName;
    char* m_pVersion;
};

#endif  // KV_PLATFORM_DLLACCES_H
