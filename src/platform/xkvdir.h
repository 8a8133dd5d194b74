// XKVDirectory: the platform-independent half of the directory handle: the
// path, and recursive deletion built on the platform operations that
// CKVDirectory (kvdir.h) implements.  Operations answer 1 (done) / 0 (failed)
// unless noted, and change nothing when they fail.
//
// The path is empty after construction; the object never touches the disk
// when it is destroyed.  Objects are not copied.
#ifndef KV_PLATFORM_XKVDIR_H
#define KV_PLATFORM_XKVDIR_H

#include <cstdint>

#include "core/txstring.h"

class XKVDirectory {
public:
    // Entry kinds answered by FindFirst/FindNext.
    enum { kEntryFile = 0, kEntryDirectory = 1, kEntryNone = 2 };

    XKVDirectory() = default;
    XKVDirectory(const XKVDirectory&) = delete;
    XKVDirectory& operator=(const XKVDirectory&) = delete;

    // The path becomes `path`; null changes nothing.
    virtual void SetPath(const char* path);  // 1
    // The path becomes a writable parent (the working directory, else
    // "/tmp") joined with `name`.  `resourceHandle` is unused here.
    virtual int SetTempPath(std::uint32_t resourceHandle, const char* name) = 0;  // 2
    // Makes the directory (mode 0755 less the umask); 1 when it exists
    // afterwards, also when it existed before.
    virtual int Create() = 0;  // 3
    // 1 when the path names a directory that can be opened.
    virtual int IsValid() = 0;  // 4
    // Removes the directory, with everything in it when `recursive` is
    // non-zero (symbolic links are removed as links, never followed, and a
    // path that is itself a link is not emptied, however it is written; a
    // failed entry does not stop the rest).  1 when the directory is gone,
    // also when it was not there; without `recursive`, only an empty one goes.
    virtual int Destroy(int recursive);  // 5
    // Deletes one file, also a write-protected one, leaving its mode alone.
    // 1 when it is gone, also when it was not there; 0 on any other failure
    // (or a null `path`).
    virtual int DeleteFile(const char* path) = 0;  // 6
    // The path becomes the process's working directory (at most 1023
    // characters).
    virtual int SetCurrentDir() = 0;  // 7
    // The process's working directory becomes the path.
    virtual int MakeCurrentDir() = 0;  // 8
    virtual int IsRemovable();  // 9, always 0
    virtual int IsWritable();   // 10, always 1
    // Enumerates the entries matching `pattern` ("." and ".." left out),
    // writing each entry's full path into `buffer` (bufferSize bytes, NUL
    // included).  Answers the entry kind: kEntryFile (anything but a
    // directory, symbolic links included), kEntryDirectory, or kEntryNone
    // when there is no further entry or the next one cannot be examined or
    // its path does not fit into `buffer`.
    virtual int FindFirst(const char* pattern, char* buffer, unsigned short bufferSize) = 0;  // 11
    virtual int FindNext(char* buffer, unsigned short bufferSize) = 0;                        // 12
    // Moves file `from` over `to`: S_OK or E_FAIL.
    virtual std::int32_t Rename(const char* from, const char* to) = 0;  // 13
    // Removes the directory if it is empty.
    virtual int DeleteDirectory() = 0;  // 14
    virtual ~XKVDirectory();            // 15

    const char* GetPath() const { return m_strPath; }

protected:
    CTXString m_strPath;
};

#endif  // KV_PLATFORM_XKVDIR_H
