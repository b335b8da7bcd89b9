// The end of a run: the copies in the registry, the program to start and its arguments, the patch
// program written out of the wizard's own resource, page 2, and the start of the program.
#include <cmath>
#include <cstring>

#include "packed/GZip.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "util/VistaTools.h"
#include "wizard/hoved.h"
#include "wizard/hovedRules.h"
#include "wizard/hovedTexts.h"

namespace zav {

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The program as a command line names it: quoted as it stands, or quoted here when it is not, so
// that a path with blanks stays one program when the line is split again.
std::string QuotedProgram(const std::string& program) {
    if (program.size() >= 2 && program.front() == '"' && program.back() == '"') return program;
    return Quoted(program);
}

std::string Unquoted(const std::string& program) {
    if (program.size() >= 2 && program.front() == '"' && program.back() == '"') return program.substr(1, program.size() - 2);
    return program;
}

}  // namespace

void TInternettsjekk::WMTransfersFinished() {
    if (TkvInternetFile* engine = InternetFile.load()) {
        engine->Shutdown();
        InternetFile.store(nullptr);
    }
    if (FFiles && !FFiles->empty()) {
        const std::string customer = CustomerFromEdit();
        std::string copies;
        const TFileInfo* program = nullptr;
        for (const auto& file : *FFiles) {
            const std::string ext = FileExtension(file->LocalPath);
            if (ext == ".bak" || ext == ".zip") {
                if (!copies.empty()) copies += ';';
                copies += file->LocalPath + ';' + file->CopyName + ';' + file->CopyDate + ';' + customer;
            } else if (program == nullptr) {
                program = file.get();
            }
        }
        if (!copies.empty() || program != nullptr) WriteZavValue("Kopifiler", copies);
        FRunParams.clear();
        FRunProgram.clear();
        if (program != nullptr) {
            const std::string updateArguments = Quoted(FProductExe) + " " + Quoted(program->LocalPath) + " " +
                                                std::to_string(std::lround(FProductVersion * 100));
            const std::string ext = FileExtension(program->LocalPath);
            if (ext == ".dtz") {
                const std::string patchProgram = JoinPath(FWorkDir, "kvpatch.exe", platform::kPathSeparator);
                WritePatchProgram(patchProgram);
                FRunProgram = Quoted(patchProgram);
                FRunParams = updateArguments;
            } else if (ext == ".exe") {
                FRunProgram = Quoted(program->LocalPath);
                if (FUpdateMode) FRunParams = updateArguments;
            }
        }
    }

    namespace t = hoved_text;
    if (!FFiles || FFiles->empty()) {
        Control("Label3").Caption = t::kNothingNew;
    } else if (FRunProgram.empty()) {
        Control("Label3").Caption = t::kPlanFetched;
    } else {
        Control("Label3").Caption = t::kFilesFetched;
    }
    if (FRunProgram.empty()) {
        Control("Label8").Caption = t::kStartZav;
    } else if (FUpdateMode) {
        Control("Label8").Caption = t::kStartUpdate;
    } else {
        Control("Label8").Caption = t::kStartInstall;
    }
    ShowPage(2);
}

// Unpacks the patch program that the wizard carries as RCDATA 1 into `path`, replacing a file of
// that name. A failure removes the file written so far and raises the error.
void TInternettsjekk::WritePatchProgram(const std::string& path) {
    auto resource = platform::FindRcData(1);
    if (!resource) throw Exception("Finner ikke ressursen RCDATA 1 (oppdateringsprogrammet)");
    patchSource_ = resource->data();
    patchSourceSize_ = resource->size();
    patchSourcePos_ = 0;
    try {
        FPatchTarget = std::make_unique<TFileStream>(path, TFileStream::Mode::Create);
        UnpackStream([this](uint8_t* b, int32_t n, int32_t& actual) { ReadPatchResource(b, n, actual); },
                     [this](const uint8_t* b, int32_t n, int32_t& actual) { WritePatchFile(b, n, actual); });
    } catch (...) {
        const bool created = FPatchTarget != nullptr;
        FPatchTarget.reset();
        patchSource_ = nullptr;
        if (created) platform::DeleteFile(path);
        throw;
    }
    FPatchTarget.reset();
    patchSource_ = nullptr;
    platform::MakeExecutable(path);
}

void TInternettsjekk::ReadPatchResource(uint8_t* buffer, int32_t count, int32_t& actual) {
    const size_t left = patchSourceSize_ - patchSourcePos_;
    const size_t n = count <= 0 ? 0 : std::min(left, static_cast<size_t>(count));
    if (n > 0) std::memcpy(buffer, patchSource_ + patchSourcePos_, n);
    patchSourcePos_ += n;
    actual = static_cast<int32_t>(n);
}

void TInternettsjekk::WritePatchFile(const uint8_t* buffer, int32_t count, int32_t& actual) {
    FPatchTarget->Write(buffer, static_cast<size_t>(count));
    actual = count;
}

void TInternettsjekk::StartProgram(const std::string& program, const std::string& parameters) {
    // A fetched program starts on Windows as any .exe does; here it must be made executable.
    const std::string path = Unquoted(program);
    if (platform::IsExistingFile(path)) platform::MakeExecutable(path);
    const std::string quoted = QuotedProgram(program);
    if (FVista) {
        const bool started =
            LaunchAsStandardUser(0, quoted.c_str(), parameters.empty() ? nullptr : parameters.c_str(), nullptr);
        outcome_ = started ? 0 : 1;
        return;
    }
    if (!platform::StartProcess(quoted + " " + parameters)) {
        // ShowError writes to page 1, which is not on screen now: the box makes the failure seen.
        view_.MessageBox(hoved_text::kCaption, hoved_text::kCannotStart, platform::MessageButtons::Ok);
        ShowError(hoved_text::kCannotStart);
    }
    outcome_ = 0;
}

}  // namespace zav
