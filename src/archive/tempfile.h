// KVTempFile: a temporary file made safely beside the file it stands in for
// (so it needs no room in "/tmp" and can be renamed into place), removed
// whatever happens to the job that made it.
//
// The file is "<dir>/.kzt.XXXXXX", made with mkstemp: a fresh name, created
// exclusively, mode 0600.  It is removed when the object goes, unless it was
// moved into place with MoveTo.  While it exists its path is also kept in a
// process-wide table, so that a program stopped by a signal can remove every
// such file from its handler with RemoveAll (async-signal-safe).  Paths of
// PATH_MAX bytes or more, and files beyond kMaxTracked at once, are not
// tracked.  A signal that arrives while this thread makes or removes a file
// is held back until the table says whether the file exists.
#ifndef KV_ARCHIVE_TEMPFILE_H
#define KV_ARCHIVE_TEMPFILE_H

#include <cstdio>

#include "core/txstring.h"

class KVTempFile {
public:
    static constexpr int kMaxTracked = 16;

    KVTempFile() = default;
    KVTempFile(const KVTempFile&) = delete;
    KVTempFile& operator=(const KVTempFile&) = delete;
    ~KVTempFile() { Discard(); }

    // Makes the file in `dir` and opens it as a stdio stream with `mode`.
    // False when it cannot be made (errno set; GetPath() is then the pattern
    // of the name it was to have).
    bool Create(const char* dir, const char* mode);
    std::FILE* Get() const { return m_fp; }
    const char* GetPath() const { return m_pPath != nullptr ? m_pPath : ""; }
    // Closes the stream; false when that failed (a write that could not be
    // completed).
    bool Close();
    // Closes the stream and renames the file to `path`, replacing what is
    // there in one step; false (errno set) when either failed, the file then
    // still being temporary.
    bool MoveTo(const char* path);
    // Closes and removes the file.
    void Discard();

    // Removes every temporary file of the process that still exists.  Safe in
    // a signal handler.
    static void RemoveAll();

    // The file that a temporary file moved to `path` replaces, and the
    // directory to make that temporary file in: `path` itself, or, when
    // `path` is a symbolic link, the file it leads to (as opening `path` for
    // writing would reach it).  False, with `error` set (EISDIR, EEXIST for
    // anything else that is not a regular file, or the errno of resolving a
    // link), when what is there cannot be replaced by a file.
    static bool ResolveTarget(const char* path, CTXString& target, CTXString& dir, int& error);

private:
    char* m_pPath = nullptr;
    std::FILE* m_fp = nullptr;
    bool m_bMade = false;
    int m_nSlot = -1;  // in the table of tracked files, or -1
};

#endif  // KV_ARCHIVE_TEMPFILE_H
