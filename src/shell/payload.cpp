// The payload stamp of this program.
#include "shell/payload.h"

#include <cstring>

// 13,671,154 is 0x00D09AF2.  Exported and marked used so that neither the
// compiler nor the linker drops it from a launcher.
extern "C" __attribute__((used, visibility("default"))) volatile const KVPayloadStamp
    g_kvPayloadStamp = {{'\x7f', 'K', 'V', 'S', 'E', 'T', 'U', 'P', '-', 'P', 'A', 'Y', 'L', 'O',
                         'A', 'D', '-', 'L', 'E', 'N', 'G', 'T', 'H', '-', 'v', '1', '\n', '\0'},
                        {0x00, 0xD0, 0x9A, 0xF2}};

namespace {
// Each byte is fetched through the volatile pointer when called; bytes 0x00, 0xD0, 0x9A, 0xF2 give
// 0x00D09AF2, which is 13,671,154.
std::uint32_t LoadBigEndian(const volatile unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// A plain copy of the marker, taken from the stamp object at run time.
struct MarkerCopy {
    char bytes[kKVPayloadMarkerSize];
    // A byte-by-byte loop reads the volatile stamp; memcpy would need the volatile qualifier cast
    // away.
    MarkerCopy() {
        for (std::size_t i = 0; i < kKVPayloadMarkerSize; ++i) bytes[i] = g_kvPayloadStamp.marker[i];
    }
};
}  // namespace

std::uint32_t KVPayloadLength() { return LoadBigEndian(g_kvPayloadStamp.length); }

const char* KVPayloadMarker() {
    // The function-local static is built once, on the first call, and the same pointer is answered
    // afterwards.
    static const MarkerCopy copy;
    return copy.bytes;
}

std::size_t KVFindPayloadStamp(const unsigned char* data, std::size_t size, std::size_t* first) {
    constexpr std::size_t kStampSize = sizeof(KVPayloadStamp);
    // A whole stamp is 32 bytes (28 of marker, 4 of length), so a smaller buffer answers 0 and
    // leaves *first untouched.
    if (data == nullptr || size < kStampSize) return 0;
    const char* marker = KVPayloadMarker();
    std::size_t count = 0;
    // For size 40, end is data + 9: starts 0 to 8 are tried, and a marker starting later would
    // leave no room for its four length bytes.
    const unsigned char* end = data + size - kStampSize + 1;  // last possible start + 1
    for (const unsigned char* p = data; p < end;) {
        // memchr jumps to the next byte equal to the marker's first one; the full 28-byte
        // comparison happens only there.
        const void* hit = std::memchr(p, marker[0], static_cast<std::size_t>(end - p));
        if (hit == nullptr) break;
        p = static_cast<const unsigned char*>(hit);
        if (std::memcmp(p, marker, kKVPayloadMarkerSize) == 0) {
            if (count == 0 && first != nullptr) *first = static_cast<std::size_t>(p - data);
            ++count;
            // The search resumes after the matched marker, so overlapping occurrences are counted
            // once.
            p += kKVPayloadMarkerSize;
        } else {
            ++p;
        }
    }
    return count;
}

// For offset 100 the length is read big-endian from data[128] to data[131]; no bounds are checked.
std::uint32_t KVReadPayloadStamp(const unsigned char* data, std::size_t offset) {
    return LoadBigEndian(data + offset + kKVPayloadMarkerSize);
}

void KVWritePayloadStamp(unsigned char* data, std::size_t offset, std::uint32_t length) {
    unsigned char* p = data + offset + kKVPayloadMarkerSize;
    // Most significant byte first, the order KVReadPayloadStamp and LoadBigEndian read back.
    p[0] = static_cast<unsigned char>(length >> 24);
    p[1] = static_cast<unsigned char>(length >> 16);
    p[2] = static_cast<unsigned char>(length >> 8);
    p[3] = static_cast<unsigned char>(length);
}
