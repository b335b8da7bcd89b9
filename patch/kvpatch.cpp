// The patch program.

#include "kvpatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "ContentDecoder.h"
#include "NewFileWriter.h"
#include "kvpatchTexts.h"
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

uint32_t ProcessIdOf(const std::string& text) {
    uint32_t id = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') id = id * 10 + static_cast<uint32_t>(c - '0');
    }
    return id;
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
    std::string installedPath, updatePath, newPath, backupSuffix, installRoot;
    TUpdateHeader header;
    uint32_t installedChecksum = 0;
    TInputFile installed, update;
    P::File output;  // at most one file open for writing at a time
    TContentDecoder* decoder = nullptr;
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

[[noreturn]] void ShowErrorAndHalt(const std::string& text) {
    P::ShowMessageBox(Program().caption, text, P::MessageButtons::Ok);
    CloseAllFiles();
    std::exit(1);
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

void WaitForProcessEnd(const std::string& text) {
    // The product has 5 seconds to close before the patch program gives up.
    if (P::WaitForProcess(ProcessIdOf(text), 5000) == P::WaitResult::TimedOut) ShowErrorAndHalt(T::kStillRunning);
}

void LaunchProgram(const std::string& commandLine) {
    if (!P::StartProcess(commandLine)) ShowErrorAndHalt(T::kCannotStart);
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

// A: the version check, run when the header has been read and before anything is written.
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
}

void RequireOldCopyInside(uint32_t position, uint32_t length) {
    if (length > 0 && uint64_t(position) + length > Program().installed.map.Size()) {
        ShowErrorAndHalt(std::string(T::kOldCopyOutside) + T::kNotUpdated);
    }
}

// The first pass: walks the whole content without writing anything, so that a content that
// is cut short, breaks the layout, reaches outside the installed executable or names a place
// outside the install root is refused while the installation is still untouched.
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
    }
    void BeginEntry(const TArchiveEntry&, std::string_view name) override {
        if (!IsSafeEntryName(name)) ShowErrorAndHalt(T::kUnsafeName + std::string(name));
    }
    void EntryData(const uint8_t*, size_t) override {}
    void EndEntry(const TArchiveEntry&) override {}
    void ArchiveEnd() override {}
    void ContentRefused(ContentFault fault) override {
        ShowErrorAndHalt(std::string(FaultText(fault)) + T::kNotUpdated);
    }
};

// The second pass: B, C and D, the new executable and the archive's files.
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
        if (!created_) return;  // nothing was written: the swap will fail and say so
        if (!writer_.Flush()) ShowErrorAndHalt(T::kCannotWriteNew);
        g.output.Close();
        P::CopyAccessRights(g.installedPath, g.newPath);
        if (writer_.Checksum() != g.header.toChecksum) {
            P::DeleteFile(g.newPath);
            ShowErrorAndHalt(std::string(T::kWrongChecksum) + T::kNotUpdated);
        }
    }

    void BeginFolder(std::string_view folderText) override {
        TCheckingSink::BeginFolder(folderText);
        folderPath_ = FolderPath(Program().installRoot, folderText);
        // Only the last level; it often exists already.
        P::CreateDirectory(folderPath_);
    }

    void BeginEntry(const TArchiveEntry& entry, std::string_view name) override {
        TCheckingSink::BeginEntry(entry, name);
        entryPath_ = folderPath_ + P::kPathSeparator + std::string(name);
        auto file = P::File::Create(entryPath_);
        if (!file) ShowErrorAndHalt(T::kCannotCreate + entryPath_);
        Program().output = std::move(*file);
    }

    void EntryData(const uint8_t* data, size_t count) override {
        auto wrote = Program().output.Write(data, count);
        if (!wrote || *wrote != count) ShowErrorAndHalt(T::kCannotWriteFile + entryPath_);
    }

    void EndEntry(const TArchiveEntry& entry) override {
        TProgram& g = Program();
        g.output.Close();
        auto file = P::File::OpenExisting(entryPath_);
        if (!file) ShowErrorAndHalt(T::kCannotReopen + entryPath_);
        g.output = std::move(*file);
        if (auto when = P::DosDateTimeToTime(entry.date, entry.time)) g.output.SetLastWriteTime(*when);
        g.output.Close();
        P::SetFileAttributes(entryPath_, entry.attributes);
    }

private:
    // B.1: the new executable is created by the first command that writes to it.
    void OpenNew() {
        if (created_) return;
        TProgram& g = Program();
        auto file = P::File::Create(g.newPath);
        if (!file) ShowErrorAndHalt(T::kCannotCreate + g.newPath);
        g.output = std::move(*file);
        writer_.Attach(&g.output);
        created_ = true;
    }

    void WriteNew(const uint8_t* data, size_t count) {
        if (!writer_.Append(data, count)) ShowErrorAndHalt(T::kCannotWriteNew);
    }

    bool created_ = false;
    TNewFileWriter writer_;
    std::string folderPath_, entryPath_;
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

void RunRestartMode(const std::vector<std::string>& args) {
    WaitForProcessEnd(args[2]);
    LaunchProgram(args[1] + " /Q");
}

void RunPatchMode(const std::vector<std::string>& args) {
    TProgram& g = Program();
    g.installedPath = args[0];
    g.updatePath = args[1];
    g.backupSuffix = args[2];
    g.newPath = ReplaceExtension(g.installedPath, "_ny.exe");

    MapInputFile(g.installed, g.installedPath);
    g.installedChecksum = Crc32Of(g.installed.map.Data(), g.installed.map.Size());
    g.installRoot = InstallRootOf(P::AbsolutePath(g.installedPath));
    MapInputFile(g.update, g.updatePath);

    TCheckingSink check;
    UnpackUpdate(check);
    TApplyingSink apply;
    UnpackUpdate(apply);
    CloseAllFiles();

    if (args.size() > 3) WaitForProcessEnd(args[3]);

    std::string backupPath = ReplaceExtension(g.installedPath, g.backupSuffix + ".exe");
    // A backup name equal to the installed or the new name would delete the file it names.
    if (backupPath == g.installedPath || backupPath == g.newPath) ShowErrorAndHalt(T::kCannotSwap);
    if (P::IsExistingFile(backupPath)) P::DeleteFile(backupPath);
    // The installed name never goes missing: the old executable gets its backup name as a
    // second name, then the new one replaces the installed name in one step.
    if (!P::LinkFile(g.installedPath, backupPath)) ShowErrorAndHalt(T::kCannotSwap);
    if (!P::ReplaceFile(g.newPath, g.installedPath)) {
        P::DeleteFile(backupPath);
        ShowErrorAndHalt(T::kCannotSwap);
    }
    LaunchProgram(g.installedPath);
}

}  // namespace

int KvPatchMain(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--help") {
        std::printf(
            "usage: kvpatch INSTALLED_EXE UPDATE_FILE BACKUP_SUFFIX [PROCESS_ID]\n"
            "       kvpatch -upd PROGRAM PROCESS_ID\n\n"
            "Patch mode builds INSTALLED_EXE's new version from UPDATE_FILE beside it (<name>_ny.exe),\n"
            "writes the update's files under the install root, keeps the old executable as\n"
            "<name>BACKUP_SUFFIX.exe (\"_gml\": the update's from-version without its point), swaps\n"
            "and starts the product. With PROCESS_ID the swap waits up to 5 s for that process.\n"
            "Restart mode waits up to 5 s for PROCESS_ID to end and starts \"PROGRAM /Q\".\n"
            "Messages go to a dialog, or to standard error without a display or with ZAV_NO_GUI set.\n"
            "Exit code: 0 after success, 1 after any failure.\n");
        return 0;
    }
    if (args.size() < 3) ShowErrorAndHalt(T::kNotAlone);
    if (args[0] == "-upd") {
        RunRestartMode(args);
    } else {
        RunPatchMode(args);
    }
    CloseAllFiles();
    return 0;
}

}  // namespace zav::kvpatch
