// XKVDirectory: the path and recursive deletion.
#include "platform/xkvdir.h"

#include "platform/kvdir.h"

XKVDirectory::~XKVDirectory() = default;

void XKVDirectory::SetPath(const char* path) {
    if (path != nullptr) m_strPath = path;
}

// An invalid path answers 1 at once. Contents go first because DeleteDirectory removes only an
// empty directory; anything the walk leaves behind makes it answer 0.
int XKVDirectory::Destroy(int recursive) {
    if (!IsValid()) return 1;  // nothing to delete
    if (recursive) KVRemoveDirectoryContents(m_strPath);
    return DeleteDirectory();
}

int XKVDirectory::IsRemovable() { return 0; }

int XKVDirectory::IsWritable() { return 1; }
