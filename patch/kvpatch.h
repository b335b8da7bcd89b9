#pragma once
// The patch program: rebuilds the product's executable from the installed one and an update
// file, writes the update's files, swaps the executables and starts the product; or, in its
// restart mode, waits for a process to end and starts a program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patch/UpdateLayout.h"

namespace zav::kvpatch {

// The program's exit codes, so that a caller can tell the outcomes apart.
inline constexpr int kExitDone = 0;         // the update is in place and the product started
inline constexpr int kExitFailed = 1;       // a failure in a message box; an update was not applied
inline constexpr int kExitWrongCall = 2;    // a process id that is not a number: the usage text
inline constexpr int kExitNotStarted = 3;   // the update is in place, but the product did not start

// Runs the program with its arguments (the program's own path not among them) and returns its
// exit code. A failure after the command line has been accepted ends the process through
// ShowErrorAndHalt and does not return.
int KvPatchMain(const std::vector<std::string>& args);

// `path` with its extension (from the last point after the last separator) replaced by
// `text`; a name without a point gets `text` appended.
std::string ReplaceExtension(const std::string& path, const std::string& text);
// The folder that holds the executable's folder: the path cut after its last separator and a
// trailing separator removed, twice. A path that runs out of separators gives "".
std::string InstallRootOf(const std::string& path);
// A process identifier: decimal digits only, at least one, at most 4294967295. Any other text
// gives nothing (the caller refuses it as a wrong call rather than take it for an ended process).
std::optional<uint32_t> ParseProcessId(const std::string& text);
// The message box title once the header is read.
std::string CaptionFor(const TUpdateHeader& header);
// The backup suffix that "_gml" asks for: `fromVersion` with its last point or comma taken out.
std::string GmlSuffix(const std::string& fromVersion);

// The native path of a folder: the install root followed by the folder text, its backslashes
// turned into the native separator.
std::string FolderPath(const std::string& installRoot, std::string_view folderText);

}  // namespace zav::kvpatch
