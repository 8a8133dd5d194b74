// seteng.so.6.0: a small but complete setup engine.
//
// Init reads the product text the launcher hands over:
//     PRODUCT <name and version>|<kind>
//     COMPONENT <name>|<version>|<file>[|<octal mode>]
// and, when "-cfg" was given, a configuration file of "key=value" lines
// ('#' starts a comment line; keys: "destination").  Install copies each
// component's file from the working directory (the launcher's temporary
// directory, where the archive was unpacked) to the same relative path below
// the destination -- the "-dest" value, else the configuration's -- creating
// directories as needed, and prints one line per component unless the UI
// mode is silent.
//
// Every file is written to a fresh temporary name in its target directory
// and renamed into place only once it is complete, so a failure never leaves
// a half-copied file behind.  Component files must be relative paths without
// ".." components; the destination must be absolute (the working directory
// during the run is the temporary directory, which is deleted afterwards).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine_base.h"

namespace {

struct Component {
    std::string name, version, file;
    mode_t mode = 0644;
};

std::string Trim(const std::string& s) {
    const char* ws = " \t\r\n";
    std::size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines = Split(text, '\n');
    for (std::string& line : lines)
        if (!line.empty() && line.back() == '\r') line.pop_back();
    return lines;
}

// A relative path whose components are neither empty, "." nor "..".
bool IsSafeRelativePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    for (const std::string& part : Split(path, '/'))
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

// Makes `path` and every missing level above it (mode 0755 less the umask).
bool MakeDirectories(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string level = path.substr(0, i);
        struct stat st;
        if (stat(level.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            continue;
        }
        if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the regular file `from` to `to` through a temporary file next to
// `to`.  On failure nothing new is left at either name and `why` says what
// went wrong.
bool CopyFile(const std::string& from, const std::string& to, mode_t mode, std::string& why) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = in < 0 && errno == ENOENT ? "is missing" : "cannot be read";
        if (in >= 0) close(in);
        return false;
    }
    std::string temp = to.substr(0, to.rfind('/') + 1) + ".kvsetup-XXXXXX";
    int out = mkstemp(&temp[0]);
    if (out < 0) {
        why = std::string("cannot be written: ") + std::strerror(errno);
        close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = "cannot be read";
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteAll(out, buffer, static_cast<std::size_t>(n))) {
            why = std::string("cannot be written: ") + std::strerror(errno);
            ok = false;
            break;
        }
    }
    close(in);
    if (ok && fchmod(out, mode) != 0) ok = false, why = "cannot be written";
    if (close(out) != 0 && ok) ok = false, why = std::string("cannot be written: ") + std::strerror(errno);
    if (ok && rename(temp.c_str(), to.c_str()) != 0)
        ok = false, why = std::string("cannot be written: ") + std::strerror(errno);
    if (!ok) unlink(temp.c_str());
    return ok;
}

class SetupEngine final : public KVEngineBase<SetupEngine> {
public:
    std::int32_t Init(IQSABuffer* productText, IQSABuffer* configPath, std::uint32_t) override {
        try {
            return DoInit(productText, configPath);
        } catch (...) {
            return KVSETUP_E_FAIL;
        }
    }

    std::int32_t Close() override {
        m_components.clear();
        return KVSETUP_S_OK;
    }

    std::int32_t Install() override {
        try {
            return DoInstall();
        } catch (...) {
            return KVSETUP_E_FAIL;
        }
    }

    std::int32_t SetDestination(const char* path) override {
        if (path == nullptr) return KVSETUP_E_FAIL;
        try {
            m_destination = path;
        } catch (...) {
            return KVSETUP_E_FAIL;
        }
        return KVSETUP_S_OK;
    }

    std::int32_t SetPostponeReboot(int) override { return KVSETUP_S_OK; }
    int IsRebootPending() override { return 0; }

private:
    std::int32_t Fail(const std::string& message) {
        if (!Silent()) {
            std::printf("Setup: %s\n", message.c_str());
            std::fflush(stdout);
        }
        return KVSETUP_E_FAIL;
    }

    std::int32_t DoInit(IQSABuffer* productText, IQSABuffer* configPath) {
        if (productText == nullptr || productText->GetBuffer() == nullptr)
            return Fail("the installer carries no product description");
        std::string text(reinterpret_cast<const char*>(productText->GetBuffer()), productText->GetSize());
        text = text.substr(0, text.find('\0'));
        for (const std::string& line : Lines(text)) {
            if (line.compare(0, 8, "PRODUCT ") == 0) {
                m_product = Trim(line.substr(8, line.find('|') == std::string::npos
                                                    ? std::string::npos
                                                    : line.find('|') - 8));
            } else if (line.compare(0, 10, "COMPONENT ") == 0) {
                std::vector<std::string> f = Split(line.substr(10), '|');
                if (f.size() < 3 || f.size() > 4) return Fail("bad component line: " + line);
                Component c;
                c.name = Trim(f[0]);
                c.version = Trim(f[1]);
                c.file = Trim(f[2]);
                if (!IsSafeRelativePath(c.file)) return Fail("bad component file name: " + c.file);
                if (f.size() == 4) {
                    char* end = nullptr;
                    unsigned long mode = std::strtoul(f[3].c_str(), &end, 8);
                    if (end == f[3].c_str() || *end != '\0' || mode > 07777)
                        return Fail("bad component mode: " + line);
                    c.mode = static_cast<mode_t>(mode);
                }
                m_components.push_back(c);
            }
        }
        if (m_product.empty()) return Fail("the product description has no PRODUCT line");

        if (configPath != nullptr && configPath->GetBuffer() != nullptr && configPath->GetSize() > 0) {
            std::string path(reinterpret_cast<const char*>(configPath->GetBuffer()), configPath->GetSize());
            path = path.substr(0, path.find('\0'));
            std::FILE* f = std::fopen(path.c_str(), "r");
            if (f == nullptr) return Fail("cannot read the configuration file " + path);
            std::string contents;
            char chunk[4096];
            std::size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) contents.append(chunk, n);
            std::fclose(f);
            for (const std::string& raw : Lines(contents)) {
                std::string line = Trim(raw);
                if (line.empty() || line[0] == '#') continue;
                std::size_t eq = line.find('=');
                if (eq == std::string::npos) return Fail("bad configuration line: " + line);
                if (Trim(line.substr(0, eq)) == "destination") m_configDestination = Trim(line.substr(eq + 1));
            }
        }
        return KVSETUP_S_OK;
    }

    std::int32_t DoInstall() {
        std::string dest = !m_destination.empty() ? m_destination : m_configDestination;
        if (dest.empty())
            return Fail("no destination directory (give -dest DIR or destination=DIR in the configuration)");
        if (dest[0] != '/') return Fail("the destination must be an absolute path: " + dest);
        while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
        if (!MakeDirectories(dest)) return Fail("cannot create the destination directory " + dest);
        if (!Silent()) {
            std::printf("Installing %s into %s\n", m_product.c_str(), dest.c_str());
            std::fflush(stdout);
        }
        for (const Component& c : m_components) {
            std::string target = (dest == "/" ? "" : dest) + "/" + c.file;
            std::string why;
            if (!MakeDirectories(target.substr(0, target.rfind('/')))) {
                why = "cannot be written: its directory cannot be created";
            } else if (CopyFile(c.file, target, c.mode, why)) {
                if (!Silent()) {
                    std::printf("  %s %s: %s\n", c.name.c_str(), c.version.c_str(), target.c_str());
                    std::fflush(stdout);
                }
                continue;
            }
            return Fail("component " + c.name + ": " + c.file + " " + why);
        }
        return KVSETUP_S_OK;
    }

    std::string m_product;
    std::vector<Component> m_components;
    std::string m_destination;        // from SetDestination
    std::string m_configDestination;  // from the configuration file
};

}  // namespace

KVSETUP_EXPORT std::int32_t QSACreateInstance(IUnknown** engine) { return SetupEngine::Create(engine); }
