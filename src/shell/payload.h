// The payload stamp: how a launcher knows the length of the archive appended
// to its own file.
//
// A launcher carries one stamp object, a fixed marker followed by the archive
// length as four big-endian bytes.  A freshly built launcher holds the
// default length; `kzt installer` finds the marker exactly once in a copy of
// the launcher and rewrites the four bytes after it, so an installer is made
// for any archive without a compiler on the packaging machine.  The launcher
// reads the length through a volatile access, so the compiler can neither
// fold the default into the code nor drop the object.
//
// The marker's bytes appear nowhere else in a launcher: the functions below
// compare against the process's own stamp object, never against a second
// copy of the marker.
#ifndef KV_SHELL_PAYLOAD_H
#define KV_SHELL_PAYLOAD_H

#include <cstddef>
#include <cstdint>

// Length of the archive of a launcher that was never stamped.
constexpr std::uint32_t kKVDefaultPayloadLength = 13671154;

constexpr std::size_t kKVPayloadMarkerSize = 28;

struct KVPayloadStamp {
    char marker[kKVPayloadMarkerSize];
    unsigned char length[4];  // big-endian
};

// The archive length stamped into this program.
std::uint32_t KVPayloadLength();

// The marker bytes (kKVPayloadMarkerSize of them, not NUL-terminated).
const char* KVPayloadMarker();

// Counts the occurrences of the marker followed by four length bytes in
// `data`; `*first` (may be null) receives the offset of the first one's
// marker, and is left alone when there is none.
std::size_t KVFindPayloadStamp(const unsigned char* data, std::size_t size, std::size_t* first);

// The length stored in the stamp whose marker starts at `data[offset]`, and
// its rewrite.  The caller has found the stamp with KVFindPayloadStamp.
std::uint32_t KVReadPayloadStamp(const unsigned char* data, std::size_t offset);
void KVWritePayloadStamp(unsigned char* data, std::size_t offset, std::uint32_t length);

#endif  // KV_SHELL_PAYLOAD_H
