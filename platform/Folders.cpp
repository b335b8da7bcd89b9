// POSIX backend of the folders, the version test and the elevation query.

#include "platform/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <vector>

namespace zav::platform {

namespace {

// The Windows version this backend stands for: 6.1 (Windows 7), or 5.1 (Windows XP) when the
// older-system path is to be exercised.
constexpr unsigned kModernMajor = 6, kModernMinor = 1;
constexpr unsigned kOlderMajor = 5, kOlderMinor = 1;

std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// A user id as sudo and pkexec give it: decimal digits only, and not the "no user" value -1.
std::optional<uid_t> ParseId(const std::string& text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value >= std::numeric_limits<uid_t>::max()) return std::nullopt;
    return static_cast<uid_t>(value);
}

struct PasswdEntry {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

std::optional<PasswdEntry> LookUpUser(uid_t uid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || found == nullptr) return std::nullopt;
    return PasswdEntry{found->pw_uid, found->pw_gid, found->pw_dir ? found->pw_dir : ""};
}

// The user who raised the rights, when this process runs as root on behalf of another user:
// SUDO_UID (with SUDO_GID), else PKEXEC_UID (with that user's primary group). A user unknown to
// the password database does not count: without a home folder there is nothing to stand for.
std::optional<PasswdEntry> InvokingUser() {
    if (::geteuid() != 0) return std::nullopt;
    std::optional<uid_t> uid = ParseId(EnvText("SUDO_UID"));
    std::optional<gid_t> gid;
    if (uid) {
        gid = ParseId(EnvText("SUDO_GID"));
    } else {
        uid = ParseId(EnvText("PKEXEC_UID"));
    }
    if (!uid || *uid == 0) return std::nullopt;
    auto user = LookUpUser(*uid);
    if (!user) return std::nullopt;
    if (gid) user->gid = *gid;
    return user;
}

// $name when it holds an absolute path (the XDG rule: relative values are ignored), else the home
// folder followed by `fallback`.
std::string XdgFolder(const char* name, const char* fallback) {
    std::string value = EnvText(name);
    if (!value.empty() && value[0] == '/') return value;
    std::string home = HomeFolder();
    if (home.empty()) return {};
    if (home.back() == '/') home.pop_back();
    return home + fallback;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `path` is `base` or lies inside it, comparing the normal forms of both.
bool IsInside(const std::string& path, const std::string& base) {
    if (base.empty()) return false;
    namespace fs = std::filesystem;
    std::string p = fs::path(path).lexically_normal().string();
    std::string b = fs::path(base).lexically_normal().string();
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    if (b == "/") return false;  // a home of "/" would make every folder the user's
    return p == b || (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/');
}

}  // namespace

std::string HomeFolder() {
    if (auto user = InvokingUser()) {
        if (!user->home.empty()) return user->home;
    }
    std::string home = EnvText("HOME");
    if (!home.empty()) return home;
    auto self = LookUpUser(::getuid());
    return self ? self->home : std::string();
}

std::string AppDataFolder() { return XdgFolder("XDG_DATA_HOME", "/.local/share"); }

std::string ConfigFolder() { return XdgFolder("XDG_CONFIG_HOME", "/.config"); }

std::optional<std::string> TempFolder() {
    std::string dir = EnvText("TMPDIR");
    if (!dir.empty()) return dir;
    return std::string("/tmp");
}

bool CreateDirectories(const std::string& path) {
    if (path.empty()) return false;
    std::vector<std::string> created;
    // Every prefix that ends before a slash, then the whole path: "/a/b" gives "/a", "/a/b".
    for (size_t end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/') continue;
        if (path[end - 1] == '/') continue;  // "//" or a trailing slash adds no folder
        std::string part = path.substr(0, end);
        if (IsFolder(part)) continue;
        if (::mkdir(part.c_str(), 0777) == 0) {
            created.push_back(part);
        } else if (errno != EEXIST || !IsFolder(part)) {
            // EEXIST with a folder: another process made it at the same moment, which is fine.
            return false;
        }
    }
    if (!created.empty()) {
        if (auto user = InvokingUser()) {
            std::string data = AppDataFolder(), config = ConfigFolder();
            for (const auto& folder : created) {
                if (IsInside(folder, user->home) || IsInside(folder, data) || IsInside(folder, config))
                    ::lchown(folder.c_str(), user->uid, user->gid);
            }
        }
    }
    return IsFolder(path);
}

bool GiveToInvokingUser(const std::string& path) {
    auto user = InvokingUser();
    if (!user) return true;
    return ::lchown(path.c_str(), user->uid, user->gid) == 0;
}

void GiveNewFileToInvokingUser(int fd, const std::string& path) {
    auto user = InvokingUser();
    if (!user) return;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && st.st_uid == user->uid) (void)::fchown(fd, user->uid, user->gid);
}

std::optional<bool> OsVersionAtLeast(unsigned major, unsigned minor) {
    bool older = EnvText("ZAV_PRE_VISTA") == "1";
    unsigned sysMajor = older ? kOlderMajor : kModernMajor;
    unsigned sysMinor = older ? kOlderMinor : kModernMinor;
    return sysMajor != major ? sysMajor > major : sysMinor >= minor;
}

std::optional<bool> TokenElevation() { return ::geteuid() == 0; }

}  // namespace zav::platform
