// The portable launcher as a file, read with binutils: it needs only the C
// library and the dynamic loader where it runs, and it exports to the
// libraries it loads exactly the symbols they look up.  Not built under the
// sanitizers, whose launcher links the runtime dynamically.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::string kLauncher = KV_LAUNCHER_PATH;

// Standard output of `command` (run through the shell, C locale).
std::string Capture(const std::string& command) {
    std::string out;
    if (std::FILE* p = popen(("LC_ALL=C " + command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        EXPECT_EQ(pclose(p), 0) << command << ": " << out;
    }
    return out;
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// The text between `open` and the next `close` after `marker`, on every line
// of `text` that holds `marker`.
std::set<std::string> Bracketed(const std::string& text, const std::string& marker, char open, char close) {
    std::set<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = line.find(marker);
        std::size_t b = at == std::string::npos ? at : line.find(open, at + marker.size());
        std::size_t e = b == std::string::npos ? b : line.find(close, b + 1);
        if (e != std::string::npos) found.insert(line.substr(b + 1, e - b - 1));
    }
    return found;
}

TEST(LauncherDepsTest, NeedsOnlyTheCLibraryAndTheLoader) {
    // The loader entry is its own file name, as the program header names it.
    std::set<std::string> interp =
        Bracketed(Capture("readelf -l " + Quoted(kLauncher)), "Requesting program interpreter:", ' ', ']');
    ASSERT_EQ(interp.size(), 1u);
    const std::string loader = interp.begin()->substr(interp.begin()->rfind('/') + 1);

    std::set<std::string> needed = Bracketed(Capture("readelf -d " + Quoted(kLauncher)), "(NEEDED)", '[', ']');
    EXPECT_EQ(needed.count("libc.so.6"), 1u);
    for (const std::string& library : needed)
        EXPECT_TRUE(library == "libc.so.6" || library == loader) << "needs " << library;

    // Nor does any symbol the launcher binds to come from another library
    // (versions of the C++ runtime, libgcc or zlib).
    for (const std::string& version : Bracketed(Capture("objdump -T " + Quoted(kLauncher)), "*UND*", '(', ')'))
        EXPECT_EQ(version.rfind("GLIBC_", 0), 0u) << "binds to a symbol of version " << version;
}

TEST(LauncherDepsTest, ExportsExactlyTheSymbolsLibrariesLookUp) {
    std::set<std::string> exported;
    std::istringstream lines(Capture("nm -D --defined-only " + Quoted(kLauncher)));
    for (std::string address, kind, name; lines >> address >> kind >> name;) exported.insert(name);
    const std::set<std::string> expected = {"SetDLLAccessPath", "g_bReportQSACreateInstancePointer",
                                            "g_kvPayloadStamp"};
    EXPECT_EQ(exported, expected);
}

}  // namespace
