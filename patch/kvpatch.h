#pragma once
// The patch program: rebuilds the product's executable from the installed one and an update
// file, writes the update's files, swaps the executables and starts the product; or, in its
// restart mode, waits for a process to end and starts a program.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "UpdateLayout.h"

namespace zav::kvpatch {

// Runs the program with its arguments (the program's own path not among them) and returns its
// exit code: 0 after success. Every failure ends the process through ShowErrorAndHalt with
// exit code 1 and does not return.
int KvPatchMain(const std::vector<std::string>& args);

// `path` with its extension (from the last point after the last separator) replaced by
// `text`; a name without a point gets `text` appended.
std::string ReplaceExtension(const std::string& path, const std::string& text);
// The folder that holds the executable's folder: the path cut after its last separator and a
// trailing separator removed, twice. A path that runs out of separators gives "".
std::string InstallRootOf(const std::string& path);
// The decimal digits of `text` taken left to right, every other character skipped.
uint32_t ProcessIdOf(const std::string& text);
// The message box title once the header is read.
std::string CaptionFor(const TUpdateHeader& header);
// The backup suffix that "_gml" asks for: `fromVersion` with its last point or comma taken out.
std::string GmlSuffix(const std::string& fromVersion);

// The native path of a folder: the install root followed by the folder text, its backslashes
// turned into the native separator.
std::string FolderPath(const std::string& installRoot, std::string_view folderText);

}  // namespace zav::kvpatch
