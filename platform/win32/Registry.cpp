// Win32 backend of the registry: RegOpenKeyExA, RegCreateKeyExA, RegQueryValueExA and
// RegSetValueExA under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER.
//
// A RegistryKey keeps the root and the path, not an open handle: each read and write opens the
// key for just that call. So a value is read as the registry holds it at that moment (which is
// what Windows programs see), and a key that has gone meanwhile is created again by a write.
// Texts go through the A calls: they are bytes in the ANSI code page, as the programs keep them.

#include "platform/Registry.h"

#include <windows.h>

namespace zav::platform {

namespace {

// The largest string value read: the programs keep short texts, and this stops a value that
// grows between two calls from making the loop below run on.
constexpr DWORD kMaxValueSize = 1u << 20;

const char* RootName(RegistryRoot root) {
    return root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

HKEY RootKey(RegistryRoot root) { return root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// An open key that RegCloseKey releases.
class OpenKey {
public:
    OpenKey() = default;
    ~OpenKey() {
        if (key_ != nullptr) ::RegCloseKey(key_);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY* Out() { return &key_; }
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// The key path without its leading and trailing backslashes; nothing when a part is empty
// (RegCreateKeyEx would refuse a leading backslash, and "a\\b" names no key).
std::optional<std::string> NormalPath(const std::string& path) {
    size_t begin = 0, end = path.size();
    while (begin < end && path[begin] == '\\') ++begin;
    while (end > begin && path[end - 1] == '\\') --end;
    std::string inner = path.substr(begin, end - begin);
    if (inner.find("\\\\") != std::string::npos || inner.find('\0') != std::string::npos) return std::nullopt;
    return inner;
}

// Opens `path` under `root` with `access`; with `create`, makes it (and its missing parents)
// first. An empty path opens the root itself.
bool OpenPath(RegistryRoot root, const std::string& path, bool create, REGSAM access, OpenKey& key) {
    LONG status;
    if (create) {
        status = ::RegCreateKeyExA(RootKey(root), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                                   key.Out(), nullptr);
    } else {
        status = ::RegOpenKeyExA(RootKey(root), path.c_str(), 0, access, key.Out());
    }
    return status == ERROR_SUCCESS;
}

// The same texts are refused on every backend, so that what one accepts the other keeps too.
bool CarriesAsStringLine(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

std::string RegistryFile(RegistryRoot root) { return RootName(root); }

std::optional<RegistryKey> RegistryKey::Open(RegistryRoot root, const std::string& path, bool create) {
    auto normal = NormalPath(path);
    if (!normal) return std::nullopt;
    OpenKey key;
    // Read rights on the key: one that this user may read but not write opens when it exists (its
    // writes fail later), while creating a missing one needs the right to create it in its parent.
    if (!OpenPath(root, *normal, create, KEY_READ, key)) return std::nullopt;

    RegistryKey opened;
    opened.root_ = root;
    opened.path_ = *normal;
    opened.file_ = RootName(root);
    return opened;
}

std::optional<std::string> RegistryKey::ReadString(const std::string& name) const {
    if (name.find('\0') != std::string::npos) return std::nullopt;
    OpenKey key;
    if (!OpenPath(root_, path_, false, KEY_QUERY_VALUE, key)) return std::nullopt;

    std::string data;
    DWORD type = 0, size = 0;
    LONG status = ::RegQueryValueExA(key.Get(), name.c_str(), nullptr, &type, nullptr, &size);
    // The value may grow between asking for its size and reading it: ask again then.
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
        if (size > kMaxValueSize) return std::nullopt;
        data.assign(size + 1, '\0');
        DWORD got = size;
        status = ::RegQueryValueExA(key.Get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                    &got);
        if (status == ERROR_SUCCESS) {
            if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
            data.resize(got);
            // A stored string may or may not carry its terminating NUL; the text ends at the first.
            const size_t nul = data.find('\0');
            if (nul != std::string::npos) data.resize(nul);
            return data;
        }
        size = got;
    }
    return std::nullopt;
}

bool RegistryKey::WriteString(const std::string& name, const std::string& value) {
    if (!CarriesAsStringLine(name) || !CarriesAsStringLine(value)) return false;
    if (value.size() >= kMaxValueSize) return false;
    OpenKey key;
    if (!OpenPath(root_, path_, true, KEY_SET_VALUE, key)) return false;
    // REG_SZ data is the text with its terminating NUL.
    const LONG status = ::RegSetValueExA(key.Get(), name.c_str(), 0, REG_SZ,
                                         reinterpret_cast<const BYTE*>(value.c_str()),
                                         static_cast<DWORD>(value.size() + 1));
    return status == ERROR_SUCCESS;
}

}  // namespace zav::platform
