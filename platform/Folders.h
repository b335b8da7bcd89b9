#pragma once
// Folders and the system's version and rights: the stand-ins for SHGetFolderPath (CSIDL_APPDATA),
// GetTempPath, VerifyVersionInfo and the process token's elevation.

#include <optional>
#include <string>

namespace zav::platform {

// The user's application-data folder (CSIDL_APPDATA): $XDG_DATA_HOME, else $HOME/.local/share;
// empty when neither is known.
std::string AppDataFolder();

// The system's temporary folder (GetTempPath): $TMPDIR when set and not empty, else "/tmp".
// Nothing when the system gives none.
std::optional<std::string> TempFolder();

// Creates `path` and every missing parent folder (ForceDirectories). True when the folder
// exists afterwards.
bool CreateDirectories(const std::string& path);

// Whether the system is at least Windows `major`.`minor` (VerifyVersionInfo with greater-or-equal
// on both). This backend stands for a modern system (6.1) unless ZAV_PRE_VISTA=1, which makes it
// stand for Windows XP (5.1). Nothing when the test cannot be made.
std::optional<bool> OsVersionAtLeast(unsigned major, unsigned minor);

// Whether this process runs elevated (the token's TokenElevation): here, whether the effective
// user id is 0. Nothing when the token cannot be read.
std::optional<bool> TokenElevation();

}  // namespace zav::platform
