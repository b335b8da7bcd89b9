#pragma once
// The registry (HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, string values under a key path).
//
// On this backend each root is one file in the registry export layout that Windows users know:
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\SOFTWARE\Tornivo\Zav\2.50]
//   "PlanKundenummer"="AB123"
// UTF-8 (a BOM is accepted), CR LF or LF line ends, string values with \\ and \" escapes. Key and
// value names compare without case, as on Windows. A write keeps every other key and value,
// including values of types the programs do not use (they are kept as their lines stand), and is
// atomic: the file is written under another name and renamed over the old one while a lock file
// beside it keeps two writers from losing each other's changes.
//
// ZAV_REGISTRY_MACHINE and ZAV_REGISTRY_USER name the files; see RegistryFile for the defaults.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zav::platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

// The file that holds `root`: $ZAV_REGISTRY_MACHINE, default "/etc/zav/HKEY_LOCAL_MACHINE.reg";
// $ZAV_REGISTRY_USER, default "$XDG_CONFIG_HOME/zav/HKEY_CURRENT_USER.reg" with XDG_CONFIG_HOME
// defaulting to "~/.config".
std::string RegistryFile(RegistryRoot root);

// An open key. Values are read from the file as it was when the key was opened; a write reads
// the file again under the lock, changes the one value and writes the file back.
class RegistryKey {
public:
    // Opens `path` ("\SOFTWARE\Tornivo\Zav\2.50"; the leading backslash is optional) under `root`.
    // With `create` false it fails when the key does not exist (or the file cannot be read);
    // with `create` true a missing key (and missing file and folders) is created at once, and it
    // fails only when that cannot be written.
    static std::optional<RegistryKey> Open(RegistryRoot root, const std::string& path, bool create);

    // The string value `name`, or nothing when the key has no such string value.
    std::optional<std::string> ReadString(const std::string& name) const;
    // Sets the string value `name` (replacing a value of that name of any type). False when the
    // file cannot be written; the file is then as it was.
    bool WriteString(const std::string& name, const std::string& value);

private:
    RegistryKey() = default;
    RegistryRoot root_ = RegistryRoot::LocalMachine;
    std::string path_;  // without the leading backslash
    std::string file_;
    // The key's string values when it was opened: name as written in the file, and value.
    std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace zav::platform
