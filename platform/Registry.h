#pragma once
// The registry (HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, string values under a key path).
//
// On this backend each root is one file in the registry export layout that Windows users know:
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\SOFTWARE\Tornivo\Zav\2.50]
//   @="default value"
//   "PlanKundenummer"="AB123"
// UTF-8 (a BOM is accepted and kept), CR LF or LF line ends, string values with \\ and \" escapes.
// Key and value names compare without case, as on Windows (the letters of ASCII and Latin-1,
// æ, ø and å among them). A key exists when its own [..] line exists, as in an export; a key line
// that names another root is kept but never matches. A file that is empty counts as a registry
// without keys.
//
// A write keeps every other line byte for byte: other keys and values, values of types the
// programs do not use (dword:, hex:, hex(2): with their backslash-continued lines), comments (';')
// and blank lines. The lines it adds end as the file's first line does (CR LF or LF); a new file
// gets LF. It is atomic: the file is written under another name beside it and renamed over the old
// one (keeping the old file's mode, and its owner when run as root), while an advisory lock on
// "<file>.lock" keeps two writers, in one process or in several, from losing each other's changes.
//
// A file that cannot be parsed (no header line, a line that is neither blank, comment, key nor
// value, an unclosed quote, a value before the first key, a deletion line "[-..]" or "=-", a
// continued line at the end of the file) is never read and never written: opening a key in it
// fails, and so does every write, which leaves it as it is. So does a file over 16 MiB.
//
// ZAV_REGISTRY_MACHINE and ZAV_REGISTRY_USER name the files; see RegistryFile for the defaults.
//
// The Win32 backend uses the registry itself (RegOpenKeyExA, RegCreateKeyExA, RegQueryValueExA,
// RegSetValueExA; texts are ANSI bytes). There a key reads the registry as it is at each call,
// string values are REG_SZ (REG_EXPAND_SZ is read as stored), and RegistryFile gives the root's
// name.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zav::platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

// The file that holds `root`: $ZAV_REGISTRY_MACHINE when set and not empty, default
// "/etc/zav/HKEY_LOCAL_MACHINE.reg"; $ZAV_REGISTRY_USER when set and not empty, default
// ConfigFolder() + "/zav/HKEY_CURRENT_USER.reg" ($XDG_CONFIG_HOME, else "~/.config"; under sudo or
// pkexec the invoking user's). Empty when the user's file has no known place. On Windows the root's
// name, "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
std::string RegistryFile(RegistryRoot root);

// An open key. Values are read from the file as it was when the key was opened (or when this key
// last wrote it); a write reads the file again under the lock, changes the one value and writes
// the file back.
class RegistryKey {
public:
    // Opens `path` ("\SOFTWARE\Tornivo\Zav\2.50"; leading and trailing backslashes are optional;
    // an empty part such as "a\\b" is refused; "" is the root itself, which always exists) under
    // `root`. With `create` false it fails when the key does not exist (or the file cannot be read
    // or parsed); with `create` true a missing key (with its missing parent keys, as RegCreateKey
    // makes them, and a missing file and folders) is created at once, and it fails only when that
    // cannot be written. The user's file and folders that a run as root under sudo or pkexec
    // creates are given to the invoking user.
    static std::optional<RegistryKey> Open(RegistryRoot root, const std::string& path, bool create);

    // The string value `name` ("" is the default value, written @ in the file), or nothing when
    // the key has no such string value.
    std::optional<std::string> ReadString(const std::string& name) const;
    // Sets the string value `name` (replacing a value of that name of any type, keeping the name's
    // spelling in the file). A key that has gone from the file meanwhile is created again. False
    // when the file cannot be read, parsed or written, or when the name or value holds a line break
    // or a NUL, which a string line cannot carry; the file is then as it was.
    bool WriteString(const std::string& name, const std::string& value);

private:
    RegistryKey() = default;
    RegistryRoot root_ = RegistryRoot::LocalMachine;
    std::string path_;  // without the leading and trailing backslashes
    std::string file_;
    // The key's string values: name as written in the file, and value. A later line of the same
    // name (in a second section of the key) replaces an earlier one, as an import would.
    std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace zav::platform
