// The patch program.

#include "patch/kvpatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "patch/ContentDecoder.h"
#include "patch/NewFileWriter.h"
#include "patch/StagedFiles.h"
#include "patch/kvpatchTexts.h"
#include "packed/GZip.h"
#include "packed/GzUtil.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"

namespace zav::kvpatch {

namespace T = kvpatch_texts;
namespace P = platform;

// ---- Rules on names and paths ----

std::string ReplaceExtension(const std::string& path, const std::string& text) {
    size_t lastSep = std::string::npos;
    for (size_t i = 0; i < path.size(); ++i) {
        if (P::IsPathDelimiter(path[i])) lastSep = i;
    }
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && (lastSep == std::string::npos || dot > lastSep)) {
        return path.substr(0, dot) + text;
    }
    return path + text;
}

std::string InstallRootOf(const std::string& path) {
    std::string root = path;
    for (int round = 0; round < 2; ++round) {
        size_t cut = std::string::npos;
        for (size_t i = 0; i < root.size(); ++i) {
            if (P::IsPathDelimiter(root[i])) cut = i;
        }
        if (cut == std::string::npos) return {};
        root.resize(cut + 1);
        if (!root.empty() && root.back() == P::kPathSeparator) root.pop_back();
    }
    return root;
}

std::optional<uint32_t> ParseProcessId(const std::string& text) {
    if (text.empty()) return std::nullopt;
    uint64_t id = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<uint64_t>(c - '0');
        if (id > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<uint32_t>(id);
}

std::string CaptionFor(const TUpdateHeader& header) {
    if (header.fromVersion.empty()) return header.productName + " " + header.toVersion + T::kUpdateWord;
    return header.productName + T::kUpdateWordFrom + header.fromVersion + T::kArrow + header.toVersion;
}

std::string GmlSuffix(const std::string& fromVersion) {
    std::string suffix = fromVersion;
    size_t at = suffix.find_last_of(".,");
    if (at != std::string::npos) suffix.erase(at, 1);
    return suffix;
}


std::string FolderPath(const std::string& installRoot, std::string_view folderText) {
    std::string path = installRoot;
    for (char c : folderText) path += c == '\\' ? P::kPathSeparator : c;
    return path;
}

// ---- Program state ----

namespace {

// One input file: the installed executable or the update file, read through its view.
struct TInputFile {
    P::MappedFile map;
    uint32_t position = 0;  // read position (the update file)
};

struct TProgram {
    std::string caption = T::kDefaultCaption;
    std::string installedPath, updatePath, newPath, backupSuffix, backupPath, installRoot;
    TUpdateHeader header;
    uint32_t installedChecksum = 0;
    TInputFile installed, update;
    P::File output;  // at most one file open for writing at a time
    TContentDecoder* decoder = nullptr;
    // Everything the update writes, kept beside its target until the update is put in place.
    TStagedFiles staged;
};

TProgram& Program() {
    static TProgram program;
    return program;
}

// Releases every handle: the update file, then the installed executable, then the output
// file. Each is marked closed, so running it again does nothing.
void CloseAllFiles() {
    TProgram& g = Program();
    g.update.map.Close();
    g.installed.map.Close();
    g.output.Close();
}

// Every failure ends here. What the update has written so far is removed before the box is
// shown, so that the installation is as it was while the user reads that it was not updated.
// After the update has been put in place nothing is left to remove.
[[noreturn]] void ShowErrorAndHalt(const std::string& text, int exitCode = kExitFailed) {
    CloseAllFiles();
    Program().staged.Discard();
    P::ShowMessageBox(Program().caption, text, P::MessageButtons::Ok);
    std::exit(exitCode);
}

void MapInputFile(TInputFile& file, const std::string& path) {
    switch (file.map.Open(path)) {
        case P::MappedFile::Step::None:
            file.position = 0;
            return;
        case P::MappedFile::Step::Open:
            ShowErrorAndHalt(T::kCannotOpenInput + path);
        case P::MappedFile::Step::Size:
            ShowErrorAndHalt(T::kCannotSizeInput + path);
        case P::MappedFile::Step::Mapping:
            ShowErrorAndHalt(T::kCannotMapInput + path);
        case P::MappedFile::Step::View:
            ShowErrorAndHalt(T::kCannotViewInput + path);
    }
}

void WaitForProcessEnd(uint32_t processId) {
    // The product has 5 seconds to close before the patch program gives up.
    if (P::WaitForProcess(processId, 5000) == P::WaitResult::TimedOut) ShowErrorAndHalt(T::kStillRunning);
}

void LaunchProgram(const std::string& commandLine, int exitCodeOnFailure = kExitFailed) {
    if (!P::StartProcess(commandLine)) ShowErrorAndHalt(T::kCannotStart, exitCodeOnFailure);
}

// The unpacker's read callback: copies out of the update file's view.
void ReadUpdateFile(uint8_t* buffer, uint16_t count, uint16_t& actual) {
    TInputFile& f = Program().update;
    uint32_t left = f.map.Size() - f.position;
    actual = static_cast<uint16_t>(count < left ? count : left);
    if (actual > 0) std::copy_n(f.map.Data() + f.position, actual, buffer);
    f.position += actual;
}

void DecodeContent(const uint8_t* buffer, uint16_t count, uint16_t& actual) {
    Program().decoder->DecodeContent(buffer, count, actual);
}

void UnpackErrorHalt(const std::string& text) { ShowErrorAndHalt(text); }

const char* FaultText(ContentFault fault) {
    switch (fault) {
        case ContentFault::HeaderIncomplete: return T::kHeaderIncomplete;
        case ContentFault::DeltaIncomplete: return T::kDeltaIncomplete;
        case ContentFault::ArchiveIncomplete: return T::kArchiveIncomplete;
        case ContentFault::FolderTextTooLong: return T::kFolderTextTooLong;
        case ContentFault::EntryCountsInvalid: return T::kEntryCountsInvalid;
        case ContentFault::None: break;
    }
    return T::kArchiveIncomplete;
}

// A native path split at its last separator: the folder ("/" for a name at the top) and the name.
std::pair<std::string, std::string> SplitFolderAndName(const std::string& path) {
    size_t cut = std::string::npos;
    for (size_t i = 0; i < path.size(); ++i) {
        if (P::IsPathDelimiter(path[i])) cut = i;
    }
    if (cut == std::string::npos) return {".", path};
    return {cut == 0 ? path.substr(0, 1) : path.substr(0, cut), path.substr(cut + 1)};
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// True when the file `name` in `folder` is the installed executable, the new executable or the
// backup: an archive entry there would destroy the old executable or the swap. Names compare
// without case, as Windows, where the update is meant to run, compares them; folders compare by
// identity, so that no spelling of the path gets past.
bool IsProgramFile(const std::string& folder, std::string_view name) {
    const TProgram& g = Program();
    for (const std::string* path : {&g.installedPath, &g.newPath, &g.backupPath}) {
        auto [programFolder, programName] = SplitFolderAndName(P::AbsolutePath(*path));
        if (SameNameIgnoringCase(name, programName) && P::IsSameFolder(folder, programFolder)) return true;
    }
    return false;
}

// The version check, run when the header has been read and before anything is written.
void CheckVersions(const TUpdateHeader& header) {
    TProgram& g = Program();
    g.header = header;
    g.caption = CaptionFor(header);
    if (g.installedChecksum == header.toChecksum) {
        ShowErrorAndHalt(T::kAlreadyInstalled + header.productName + " " + header.toVersion + T::kAlreadyInstalledEnd);
    }
    if (!header.fromVersion.empty() && g.installedChecksum != header.fromChecksum) {
        ShowErrorAndHalt(T::kOnlyFor + header.productName + " " + header.fromVersion + T::kOnlyForMiddle +
                         T::kOnlyForEnd);
    }
    if (g.backupSuffix == "_gml" && !header.fromVersion.empty()) g.backupSuffix = GmlSuffix(header.fromVersion);
    g.backupPath = ReplaceExtension(g.installedPath, g.backupSuffix + ".exe");
    // A backup name equal to the installed or the new name would take the place of the file
    // that it names.
    if (g.backupPath == g.installedPath || g.backupPath == g.newPath) ShowErrorAndHalt(T::kCannotSwap);
}

void RequireOldCopyInside(uint32_t position, uint32_t length) {
    if (length > 0 && uint64_t(position) + length > Program().installed.map.Size()) {
        ShowErrorAndHalt(std::string(T::kOldCopyOutside) + T::kNotUpdated);
    }
}

// The first pass: walks the whole content without writing anything, so that a content that
// is cut short, breaks the layout, reaches outside the installed executable, names a place
// outside the install root or names the program's own files is refused while the installation
// is still untouched.
class TCheckingSink : public IContentSink {
public:
    void HeaderRead(const TUpdateHeader& header) override { CheckVersions(header); }
    void AppendLiteral(const uint8_t*, size_t) override {}
    void CopyOld(uint32_t position, uint32_t length) override { RequireOldCopyInside(position, length); }
    void CopyNew(uint32_t, uint32_t) override {}
    void DeltaFinished() override {}
    void BeginFolder(std::string_view folderText) override {
        // An empty root would put the files at the top of the file system.
        if (Program().installRoot.empty() || !IsSafeFolderText(folderText)) {
            ShowErrorAndHalt(T::kUnsafeFolder + std::string(folderText));
        }
        folderPath_ = FolderPath(Program().installRoot, folderText);
    }
    void BeginEntry(const TArchiveEntry&, std::string_view name) override {
        if (!IsSafeEntryName(name)) ShowErrorAndHalt(T::kUnsafeName + std::string(name));
        entryPath_ = folderPath_ + P::kPathSeparator + std::string(name);
        if (IsProgramFile(folderPath_, name)) ShowErrorAndHalt(T::kNamesTheProgram + entryPath_ + T::kNotUpdated);
    }
    void EntryData(const uint8_t*, size_t) override {}
    void EndEntry(const TArchiveEntry&) override {}
    void ArchiveEnd() override {}
    void ContentRefused(ContentFault fault) override {
        ShowErrorAndHalt(std::string(FaultText(fault)) + T::kNotUpdated);
    }

protected:
    std::string folderPath_, entryPath_;  // the current folder and entry where they are to go
};

// The second pass builds the new executable and makes the archive's folders and files. The new
// executable is built under its own name beside the installed one; each archive file is written
// under a temporary name beside its target. None of them replaces anything yet.
class TApplyingSink : public TCheckingSink {
public:
    void AppendLiteral(const uint8_t* data, size_t count) override {
        OpenNew();
        WriteNew(data, count);
    }

    void CopyOld(uint32_t position, uint32_t length) override {
        RequireOldCopyInside(position, length);
        OpenNew();
        // Straight from the view.
        WriteNew(Program().installed.map.Data() + position, length);
    }

    void CopyNew(uint32_t distance, uint32_t length) override {
        OpenNew();
        // Steps of at most 4096 bytes, each read from `distance` bytes before the current
        // end: a source that overlaps the bytes produced works only step by step.
        switch (writer_.CopyFromEnd(distance, length)) {
            case TNewFileWriter::CopyResult::Ok:
                break;
            case TNewFileWriter::CopyResult::ReadFailed:
                ShowErrorAndHalt(T::kCannotReadNew);
            case TNewFileWriter::CopyResult::WriteFailed:
                ShowErrorAndHalt(T::kCannotWriteNew);
        }
    }

    void DeltaFinished() override {
        TProgram& g = Program();
        if (!created_) return;  // nothing was written: there is nothing to swap in
        if (!writer_.Flush()) ShowErrorAndHalt(T::kCannotWriteNew);
        g.output.Close();
        P::CopyAccessRights(g.installedPath, g.newPath);
        // The wrong file is removed with the rest on the way out.
        if (writer_.Checksum() != g.header.toChecksum) {
            ShowErrorAndHalt(std::string(T::kWrongChecksum) + T::kNotUpdated);
        }
    }

    void BeginFolder(std::string_view folderText) override {
        TCheckingSink::BeginFolder(folderText);
        // Only the last level; it often exists already. A folder made here stays after a
        // failure: it is empty and harmless.
        P::CreateDirectory(folderPath_);
    }

    void BeginEntry(const TArchiveEntry& entry, std::string_view name) override {
        TCheckingSink::BeginEntry(entry, name);
        TProgram& g = Program();
        // Writing the file itself would fail on a read-only file or a folder; so does staging
        // its replacement, although a rename could replace a read-only file.
        bool isFolder = P::IsExistingDirectory(entryPath_);
        bool exists = !isFolder && P::IsExistingFile(entryPath_);
        if (isFolder || (exists && (P::GetFileAttributes(entryPath_).value_or(0) & P::kAttrReadOnly))) {
            ShowErrorAndHalt(T::kCannotCreate + entryPath_);
        }
        stagedPath_ = g.staged.Stage(entryPath_);
        auto file = P::File::Create(stagedPath_);
        if (!file) ShowErrorAndHalt(T::kCannotCreate + entryPath_);
        g.output = std::move(*file);
        // A file that is replaced keeps its access rights, as when it is overwritten.
        if (exists) P::CopyAccessRights(entryPath_, stagedPath_);
    }

    void EntryData(const uint8_t* data, size_t count) override {
        auto wrote = Program().output.Write(data, count);
        if (!wrote || *wrote != count) ShowErrorAndHalt(T::kCannotWriteFile + entryPath_ + T::kNotUpdated);
    }

    void EndEntry(const TArchiveEntry& entry) override {
        TProgram& g = Program();
        g.output.Close();
        // The time and the attributes go on the staged file; the rename keeps them.
        auto file = P::File::OpenExisting(stagedPath_);
        if (!file) ShowErrorAndHalt(T::kCannotReopen + entryPath_);
        g.output = std::move(*file);
        if (auto when = P::DosDateTimeToTime(entry.date, entry.time)) g.output.SetLastWriteTime(*when);
        g.output.Close();
        P::SetFileAttributes(stagedPath_, entry.attributes);
    }

    bool CreatedNew() const { return created_; }

private:
    // The new executable is created by the first command that writes to it.
    void OpenNew() {
        if (created_) return;
        TProgram& g = Program();
        auto file = P::File::Create(g.newPath);
        if (!file) ShowErrorAndHalt(T::kCannotCreate + g.newPath);
        // From here on it is the update's: removed on failure, swapped in at the commit.
        g.staged.AddMove(g.newPath, g.installedPath);
        g.output = std::move(*file);
        writer_.Attach(&g.output);
        created_ = true;
    }

    void WriteNew(const uint8_t* data, size_t count) {
        if (!writer_.Append(data, count)) ShowErrorAndHalt(T::kCannotWriteNew);
    }

    bool created_ = false;
    TNewFileWriter writer_;
    std::string stagedPath_;
};

void UnpackUpdate(IContentSink& sink) {
    TProgram& g = Program();
    TContentDecoder decoder(sink);
    g.decoder = &decoder;
    g.update.position = 0;
    decoder.ResetContentDecoder();
    UnpackPatchStream(ReadUpdateFile, DecodeContent, UnpackErrorHalt);
    decoder.Finish();  // a content cut short is refused through the sink
    g.decoder = nullptr;
}

// The message for a commit that failed and was undone.
std::string CommitFailureText(const TStagedFiles::CommitResult& result) {
    const TProgram& g = Program();
    std::string text = result.failedTarget == g.installedPath || result.failedTarget == g.backupPath
                           ? std::string(T::kCannotSwap)
                           : T::kCannotPlace + result.failedTarget + T::kNotUpdated;
    if (!result.notRestored.empty()) {
        text += T::kNotRestored;
        for (size_t i = 0; i < result.notRestored.size(); ++i) {
            text += "\r  " + result.notRestored[i];
            if (!result.oldKeptAt[i].empty()) text += T::kOldKeptAt + result.oldKeptAt[i] + ")";
        }
    }
    return text;
}

std::string AppliedText() {
    const TProgram& g = Program();
    std::string text = g.header.productName + T::kApplied;
    if (!g.header.fromVersion.empty()) text += T::kAppliedFrom + g.header.fromVersion;
    return text + T::kAppliedTo + g.header.toVersion + T::kAppliedBackup + P::AbsolutePath(g.backupPath);
}

void RunRestartMode(const std::vector<std::string>& args, uint32_t processId) {
    WaitForProcessEnd(processId);
    LaunchProgram(args[1] + " /Q");
}

void RunPatchMode(const std::vector<std::string>& args, std::optional<uint32_t> processId) {
    TProgram& g = Program();
    g.installedPath = args[0];
    g.updatePath = args[1];
    g.backupSuffix = args[2];
    g.newPath = ReplaceExtension(g.installedPath, "_ny.exe");
    g.backupPath = ReplaceExtension(g.installedPath, g.backupSuffix + ".exe");

    MapInputFile(g.installed, g.installedPath);
    g.installedChecksum = Crc32Of(g.installed.map.Data(), g.installed.map.Size());
    g.installRoot = InstallRootOf(P::AbsolutePath(g.installedPath));
    MapInputFile(g.update, g.updatePath);

    TCheckingSink check;
    UnpackUpdate(check);
    TApplyingSink apply;
    UnpackUpdate(apply);
    CloseAllFiles();
    // A delta of only the end command builds nothing to swap in.
    if (!apply.CreatedNew()) ShowErrorAndHalt(T::kCannotSwap);

    if (processId) WaitForProcessEnd(*processId);

    // The old executable gets a second name beside the backup name; the commit moves it over
    // the backup name, so that an earlier backup is replaced only when the update goes in.
    const std::string oldLink = P::PartialNameBeside(g.backupPath);
    P::DeleteFile(oldLink);  // left by an earlier run that had the same process id
    if (!P::LinkFile(g.installedPath, oldLink)) ShowErrorAndHalt(T::kCannotSwap);
    g.staged.AddMove(oldLink, g.backupPath);
    // The archive's files, the new executable and the backup go in together, or none of them.
    TStagedFiles::CommitResult result = g.staged.Commit();
    if (!result.ok) ShowErrorAndHalt(CommitFailureText(result));

    // The update is applied. Without a window nothing else would say so.
    if (!P::MessageBoxesAreDialogs()) {
        std::printf("%s\n", AppliedText().c_str());
        std::fflush(stdout);
    }
    // The line is split again by the Windows rules: a path with a blank must be quoted, and a
    // relative one would be looked up in PATH rather than in the current folder.
    LaunchProgram("\"" + P::AbsolutePath(g.installedPath) + "\"", kExitNotStarted);
}

void PrintHelp() {
    std::printf(
        "%s\n"
        "Patch mode builds INSTALLED_EXE's new version from UPDATE_FILE beside it (<name>_ny.exe) and\n"
        "writes the update's files under the install root, each under a temporary name beside the\n"
        "file it replaces. Only when all of it is written and checked (and, with PROCESS_ID, that\n"
        "process has ended within 5 s) does everything go in together: the files take their places,\n"
        "the old executable is kept as <name>BACKUP_SUFFIX.exe (\"_gml\": the update's from-version\n"
        "without its point) and the new one takes the installed name. A failure before that leaves the\n"
        "installation as it was (a folder the update made may stay). Then the product starts.\n"
        "Restart mode waits up to 5 s for PROCESS_ID to end and starts \"PROGRAM /Q\".\n"
        "PROCESS_ID is a decimal number.\n\n"
        "Messages go to a dialog, or to standard error without a display or with ZAV_NO_GUI set; then\n"
        "a successful update also prints one line on standard output: the product, the versions and\n"
        "the backup's name.\n\n"
        "Exit code: 0 after success; 1 after a failure shown in a message box (an update is then not\n"
        "applied); 2 for a process id that is not a number; 3 when the update was applied but the\n"
        "product could not be started.\n",
        T::kUsage);
}

}  // namespace

int KvPatchMain(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--help") {
        PrintHelp();
        return kExitDone;
    }
    if (args.size() < 3) {
        P::ShowMessageBox(Program().caption, T::kNotAlone, P::MessageButtons::Ok);
        std::fprintf(stderr, "%s\n", T::kSeeHelp);
        return kExitFailed;
    }
    const bool restart = args[0] == "-upd";
    // A process id is checked before anything else: a text that is no number is a wrong call,
    // not a process that has ended.
    std::optional<uint32_t> processId;
    if (restart || args.size() > 3) {
        const std::string& text = restart ? args[2] : args[3];
        processId = ParseProcessId(text);
        if (!processId) {
            std::fprintf(stderr, T::kNotAProcessId, text.c_str());
            std::fprintf(stderr, "%s%s\n", T::kUsage, T::kSeeHelp);
            return kExitWrongCall;
        }
    }
    if (restart) {
        RunRestartMode(args, *processId);
    } else {
        RunPatchMode(args, processId);
    }
    CloseAllFiles();
    return kExitDone;
}

}  // namespace zav::kvpatch
