// KVinet_addr against the C library's inet_aton, which it agrees with on
// every text: the same address, or both refusing (KVinet_addr answers
// 0xFFFFFFFF).  An address that parses is formatted again and must parse to
// itself, and its dotted text must equal inet_ntoa's.  IsNumericAddr is run
// over the raw input (not NUL-terminated) and checked against its rule.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "fuzzcheck.h"
#include "serial/netbyte.h"

namespace {

int NumericReference(const char* text, std::size_t length) {
    if (length == 0 || std::memchr(text, '\0', length) != nullptr) return 0;
    int dots = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 0;
        dots += c == '.';
    }
    return dots == 3 && text[length - 1] >= '0' && text[length - 1] <= '9' ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = kvfuzz::TextCopy(data, size);
    in_addr a{};
    const bool ok = inet_aton(text.get(), &a) != 0;
    const std::uint32_t got = KVinet_addr(text.get());
    if (ok) {
        FUZZ_CHECK(got == a.s_addr);
        const std::string dotted = KVInetNtoa(got);
        FUZZ_CHECK(dotted == inet_ntoa(a));
        FUZZ_CHECK(dotted == NetLongToAsciiStr(got));
        FUZZ_CHECK(KVinet_addr(dotted.c_str()) == got);
        FUZZ_CHECK(IsNumericAddr(dotted.c_str(), static_cast<std::uint32_t>(dotted.size())) == 1);
    } else {
        FUZZ_CHECK(got == 0xFFFFFFFFu);
    }

    const auto raw = kvfuzz::ExactCopy(data, size);
    const char* r = reinterpret_cast<const char*>(raw.get());
    FUZZ_CHECK(IsNumericAddr(r, static_cast<std::uint32_t>(size)) == NumericReference(r, size));
    return 0;
}
