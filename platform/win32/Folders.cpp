// Win32 backend of the folders, the version test and the elevation query: SHGetFolderPathA,
// GetTempPathA, CreateDirectoryA, VerifyVersionInfoA and the process token.
//
// An elevated run on Windows is the logged-on user with more rights: its folders are that user's
// already, so nothing is ever handed over to another user here.

#include "platform/Folders.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <vector>

namespace zav::platform {

namespace {

// A handle that CloseHandle releases.
class OwnedHandle {
public:
    OwnedHandle() = default;
    ~OwnedHandle() {
        if (handle_ != nullptr) ::CloseHandle(handle_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE* Out() { return &handle_; }
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The length of the part of `path` that names no folder to create: "C:\" or "C:", the server and
// share of "\\server\share\", a leading separator. Zero for a relative path.
size_t RootLength(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // \\server\share: both names belong to the root.
        size_t end = path.find_first_of("\\/", 2);
        if (end == std::string::npos) return path.size();
        end = path.find_first_of("\\/", end + 1);
        return end == std::string::npos ? path.size() : end + 1;
    }
    return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

bool IsFolder(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A shell folder (CSIDL_) as it is now, or empty when the system has none.
std::string ShellFolder(int csidl) {
    char buffer[MAX_PATH + 1] = {};
    if (FAILED(::SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer))) return {};
    return buffer;
}

}  // namespace

std::string HomeFolder() {
    std::string home = ShellFolder(CSIDL_PROFILE);
    if (!home.empty()) return home;
    const char* profile = std::getenv("USERPROFILE");
    return profile != nullptr ? std::string(profile) : std::string();
}

std::string AppDataFolder() { return ShellFolder(CSIDL_APPDATA); }

// Windows keeps a program's settings in the registry, and its files in the application data.
std::string ConfigFolder() { return AppDataFolder(); }

std::optional<std::string> TempFolder() {
    char buffer[MAX_PATH + 2] = {};
    const DWORD length = ::GetTempPathA(sizeof buffer, buffer);
    if (length == 0 || length >= sizeof buffer) return std::nullopt;
    std::string dir(buffer, length);
    // GetTempPath ends the folder with a backslash; callers join names with a separator of their
    // own. A root ("C:\") keeps its backslash, since "C:" alone is the drive's current folder.
    if (dir.size() > RootLength(dir) && IsSeparator(dir.back())) dir.pop_back();
    return dir;
}

bool CreateDirectories(const std::string& path) {
    if (path.empty()) return false;
    // Every prefix that ends before a separator, then the whole path: "C:\a\b" gives "C:\a",
    // "C:\a\b"; the drive, the share and separators in a row add no folder.
    for (size_t end = RootLength(path) + 1; end <= path.size(); ++end) {
        if (end < path.size() && !IsSeparator(path[end])) continue;
        if (IsSeparator(path[end - 1])) continue;
        const std::string part = path.substr(0, end);
        if (IsFolder(part)) continue;
        // ERROR_ALREADY_EXISTS with a folder: another process made it at the same moment.
        if (!::CreateDirectoryA(part.c_str(), nullptr) && !IsFolder(part)) return false;
    }
    return IsFolder(path);
}

bool GiveToInvokingUser(const std::string&) { return true; }

void GiveNewFileToInvokingUser(int, const std::string&) {}

std::optional<bool> OsVersionAtLeast(unsigned major, unsigned minor) {
    // Looked up at run time: the programs must start on systems whose kernel32 lacks them.
    using VerifyVersionInfoProc = BOOL(WINAPI*)(OSVERSIONINFOEXA*, DWORD, DWORDLONG);
    using VerSetConditionMaskProc = ULONGLONG(WINAPI*)(ULONGLONG, DWORD, BYTE);
    HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr) return std::nullopt;
    // GetProcAddress hands out a generic function pointer; these are the functions' own types.
    auto verify = reinterpret_cast<VerifyVersionInfoProc>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "VerifyVersionInfoA")));
    auto conditionMask = reinterpret_cast<VerSetConditionMaskProc>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "VerSetConditionMask")));
    if (verify == nullptr || conditionMask == nullptr) return std::nullopt;

    OSVERSIONINFOEXA wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = major;
    wanted.dwMinorVersion = minor;
    // Greater-or-equal on both: the major is compared first, the minor only when the majors are
    // equal.
    ULONGLONG mask = conditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = conditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    if (verify(&wanted, VER_MAJORVERSION | VER_MINORVERSION, mask)) return true;
    if (::GetLastError() == ERROR_OLD_WIN_VERSION) return false;
    return std::nullopt;
}

std::optional<bool> TokenElevation() {
    OwnedHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Out())) return std::nullopt;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    // Systems before Vista know no elevation: the query fails there, and the answer is nothing.
    if (!::GetTokenInformation(token.Get(), ::TokenElevation, &elevation, sizeof elevation, &size)) {
        return std::nullopt;
    }
    return elevation.TokenIsElevated != 0;
}

}  // namespace zav::platform
