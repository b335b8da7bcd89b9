#pragma once
// Probes of the installed product: its version resource, the checksum of its executable and the
// database engine it needs.

#include <cstdint>
#include <optional>
#include <string>

namespace zav {

// The version number that a FileVersion text gives: up to four numbers separated by points (other
// characters are ignored; reading stops at the fourth point). Exactly three points must be seen.
// With major, minor and third the first three numbers, a minor and a third of at most 9 each make
// minor := minor * 10 + third; the version is major + minor / 100. "2.5.3.0" and "2.53.0.0" give
// 2.53, "2.5.12.0" gives 2.05; "2.5.3" and "2,5,3,0" are unreadable (nothing).
std::optional<double> VersionFromFileVersion(const std::string& text);

// The product's version from the version resource of `file`: the FileVersion string of the
// string table that the first Translation pair names. Nothing when the file, its resource, the
// pair, that table or its FileVersion is missing, or the text is unreadable.
std::optional<double> GetProductVersion(const std::string& file);

// The CRC-32 of the whole file, read through a read-only mapping; nothing when it cannot be
// opened, sized or mapped (an empty file cannot be mapped, so it fails too).
std::optional<uint32_t> FileCrc32(const std::string& file);

// Whether a database engine of version 500 or later is installed: the engine's library loads,
// DbiInitFn(500, env) answers 0 or 0x2A07, and after DbiExit, DbiGetSysVersion answers 0 with a
// version of at least 500.
bool DatabaseEngineReady();

}  // namespace zav
