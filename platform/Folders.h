#pragma once
// Folders and the system's version and rights: the stand-ins for SHGetFolderPath (CSIDL_APPDATA),
// GetTempPath, VerifyVersionInfo and the process token's elevation.
//
// An elevated run on Windows is still the logged-on user. Here a run as root under sudo or pkexec
// (SUDO_UID, PKEXEC_UID) stands for that: the user's folders are those of the user who raised the
// rights, and what the programs create there is given to that user.
//
// The Win32 backend answers with the calls themselves: SHGetFolderPathA (CSIDL_PROFILE for the
// home folder, CSIDL_APPDATA for the application data and the settings), GetTempPathA (without its
// trailing backslash), CreateDirectoryA, VerifyVersionInfoA and VerSetConditionMask looked up in
// kernel32 at run time, and the token's TokenElevation. An elevated run there is the same user,
// so the two calls that hand files to the invoking user do nothing.

#include <optional>
#include <string>

namespace zav::platform {

// The home folder of the user this run works for. As root on behalf of another user (SUDO_UID,
// else PKEXEC_UID, naming a user other than root), that user's folder from the password database;
// otherwise $HOME when set and not empty, else the real user's from the password database. Empty
// when none is known.
std::string HomeFolder();

// The user's application-data folder (CSIDL_APPDATA): $XDG_DATA_HOME when it is an absolute path,
// else HomeFolder() + "/.local/share"; empty when neither is known.
std::string AppDataFolder();

// The user's settings folder: $XDG_CONFIG_HOME when it is an absolute path, else HomeFolder() +
// "/.config"; empty when neither is known. The user's registry file lives below it.
std::string ConfigFolder();

// The system's temporary folder (GetTempPath): $TMPDIR when set and not empty, else "/tmp".
// Nothing when the system gives none (this backend always gives one).
std::optional<std::string> TempFolder();

// Creates `path` and every missing parent folder (ForceDirectories), each with mode 0777 less the
// umask. True when the folder exists afterwards; false for an empty path or when a part of it is
// not a folder. As root on behalf of another user, the folders it creates inside that user's
// AppDataFolder() or ConfigFolder() are given to that user.
bool CreateDirectories(const std::string& path);

// Gives `path` (not following a final symbolic link) to the user who raised the rights, with the
// group SUDO_GID or else that user's primary group, when this process runs as root on that user's
// behalf; does nothing otherwise. False only when the change was due and failed.
bool GiveToInvokingUser(const std::string& path);

// As root on behalf of another user: gives the open file `fd` (just made at `path`) to that user
// when the folder holding `path` belongs to that user, so that what the programs write into the
// user's folders is the user's. Does nothing otherwise.
void GiveNewFileToInvokingUser(int fd, const std::string& path);

// Whether the system is at least Windows `major`.`minor` (VerifyVersionInfo with greater-or-equal
// on the major and minor version, which compares the major first and the minor only when the
// majors are equal). This backend stands for a modern system (6.1) unless ZAV_PRE_VISTA=1, which
// makes it stand for Windows XP (5.1). Nothing when the test cannot be made.
std::optional<bool> OsVersionAtLeast(unsigned major, unsigned minor);

// Whether this process runs elevated (the token's TokenElevation): here, whether the effective
// user id is 0. Nothing when the token cannot be read.
std::optional<bool> TokenElevation();

}  // namespace zav::platform
