#pragma once
// The update file writer: header, delta and file archive, packed as one gzip member at zlib
// level 9, written under a temporary name and renamed into place only when complete.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "delta/DeltaEncoder.h"
#include "patch/UpdateLayout.h"

namespace dtz {

// A refused input; the text says what and where.
class UpdateError : public std::runtime_error {
public:
    explicit UpdateError(const std::string& text) : std::runtime_error(text) {}
};

// What an update is made of.
struct UpdateSource {
    std::string product;      // shown in the patch program's title and messages
    std::string fromVersion;  // empty: the update applies to any installed executable
    std::string toVersion;
    std::string oldPath;      // the installed executable the update applies to
    std::string newPath;      // the executable it produces
    std::string filesDir;     // optional: a tree to place under the install root
};

// One file of the archive.
struct ArchiveFile {
    std::string path;  // where it is read from
    zav::TArchiveEntry entry;
};

// One folder group: the folder text ("" for the install root, else "\a\b") and its files.
struct ArchiveFolder {
    std::string text;
    std::vector<ArchiveFile> files;
};

// What was written.
struct UpdateSummary {
    uint64_t oldSize = 0, newSize = 0;
    uint32_t fromChecksum = 0, toChecksum = 0;  // equal ones: the patch program will always say
                                                // that the new version is installed already
    uint64_t deltaBytes = 0;    // the delta section, end command included
    uint64_t contentBytes = 0;  // the whole unpacked content
    uint64_t packedBytes = 0;   // the update file
    DeltaStats delta;
    uint32_t folders = 0, files = 0;
    uint64_t fileBytes = 0;
};

// Work done so far, by stage ("delta" or "archive"): `done` of `total` bytes.
using UpdateProgress = std::function<void(const char* stage, uint64_t done, uint64_t total)>;

// Lists the tree under `dir` as folder groups: the root's files first (when it has any), then
// every folder in name order, parents before their children, each with its files in name
// order. Refuses what the layout cannot carry: a name longer than 29 bytes or one that is no
// plain file name, a folder text longer than 132 bytes, a file of 2 GiB or more, anything
// that is neither a regular file nor a folder; and a file that NamesTheProductExecutable.
std::vector<ArchiveFolder> ScanArchiveTree(const std::string& dir);

// True when an archive file named `name` in the folder `folderText` ("\bin") would take the place
// of the product's executable bin\zav.exe (where the wizard installs it and from where it hands it
// to the patch program) or of a name the patch program gives it beside it: the new executable
// zav_ny.exe, or the backup zav<suffix>.exe, whose suffix is the installed version times 100, the
// from-version without its point, or "_gml". Such a file would destroy the old executable or the
// swap. Names compare without case, as on Windows.
bool NamesTheProductExecutable(const std::string& folderText, const std::string& name);

// Writes the update for `source` to `outPath`. Nothing appears at `outPath` unless the whole
// file was written; an existing file there stays as it was after a failure. Throws
// UpdateError with a clear text for any bad input or failed write.
UpdateSummary WriteUpdateFile(const UpdateSource& source, const std::string& outPath,
                              const UpdateProgress& progress = {});

// Packs `content` as one gzip member at zlib level 9 (for tests and tools that build contents
// by hand).
std::string PackContent(const std::string& content);

}  // namespace dtz
