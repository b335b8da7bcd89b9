// The run's steps: the update list, the plan file, the choice of the product file and the queue of
// files to fetch.
#include <cctype>

#include "platform/Files.h"
#include "platform/Folders.h"
#include "wizard/FetchRecord.h"
#include "wizard/hoved.h"
#include "wizard/hovedProbe.h"
#include "wizard/hovedRules.h"
#include "wizard/hovedTexts.h"

namespace zav {

namespace {

// Reads from the start up to the stream's reported size and stops early on a zero-length read. A
// short read therefore yields a shorter text, and a null stream yields an empty one.
std::string StreamText(TStream* stream) {
    std::string text;
    if (stream == nullptr) return text;
    stream->Seek(0);
    text.resize(static_cast<size_t>(stream->Size()));
    size_t done = 0;
    while (done < text.size()) {
        size_t n = stream->Read(text.data() + done, text.size() - done);
        if (n == 0) break;
        done += n;
    }
    text.resize(done);
    return text;
}

std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A local name from the server must stay a plain name in the working folder and must not break
// the command line that starts it.
bool IsSafeLocalName(const std::string& name) {
    // Control bytes and path, wildcard, quote and list separators are rejected. For example,
    // "../x" fails on '/', and "a;b.exe" fails on ';'.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) return false;
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case ';':
                return false;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

// Keys are read from the Zav section of the update list. An empty string is returned before the
// list has arrived.
std::string TInternettsjekk::ValueOf(const std::string& key) const {
    return FUpdateList ? ReadListValue(*FUpdateList, "Zav", key, 0, "") : std::string();
}

void TInternettsjekk::WMTransferDone(TMessage& message) {
    // The stream in WParam belongs to the message and goes with it, however this handler ends.
    const int status = message.LParam & 0xFF;
    // Only an arrived transfer is accepted, except that a missing file is tolerated at step 1, the
    // plan file. ShowError throws, so the counter is not advanced on failure.
    if (status != kTransferArrived && !(FTransferCount == 1 && status == kTransferMissing)) {
        TkvInternetFile* engine = InternetFile.load();
        ShowError(engine != nullptr ? engine->ErrorText() : std::string(hoved_text::kUnknownError));
    }
    // The counter numbers the transfers: 0 is the update list, 1 is the plan file, and 2 onwards
    // are planned files. Step 2 arrival, for instance, starts file 1.
    const int32_t step = FTransferCount++;
    if (step == 0) {
        HandleUpdateList(message.WParam.get());
    } else if (step == 1) {
        if (status != kTransferArrived) {
            PlanProductFiles();
        } else {
            HandlePlanFile(message.WParam.get());
        }
    } else {
        StartNextFile(step - 1);
    }
}

void TInternettsjekk::HandleUpdateList(TStream* stream) {
    if (!FUpdateList) FUpdateList = std::make_unique<TStringList>();
    *FUpdateList = SplitLines(StreamText(stream));

    // With no URLHttp in the Alle section, the base URL falls back to the settings' root plus
    // ftp/tornivo.
    FBaseUrl = ReadListValue(*FUpdateList, "Alle", "URLHttp", 0, "");
    if (FBaseUrl.empty()) FBaseUrl = settings_.RootUrl + "ftp/tornivo";

    TkvInternetFile* engine = InternetFile.load();
    // When no plan file is fetched, the counter skips step 1, so the first planned file still
    // arrives as step 2.
    if (FCustomerNumber.empty() || engine == nullptr) {
        ++FTransferCount;
        PlanProductFiles();
        return;
    }
    // The per-prefix URL is preferred. Otherwise the common URL has the prefix appended, e.g.
    // common "x" with prefix "P" gives "x/P".
    FPlanUrl = ValueOf("Planer." + FPlanPrefix + "Http");
    if (FPlanUrl.empty()) {
        std::string common = ValueOf("PlanerHttp");
        if (!common.empty()) FPlanUrl = common + "/" + FPlanPrefix;
    }
    if (FPlanUrl.empty()) {
        ++FTransferCount;
        PlanProductFiles();
        return;
    }
    // The customer number is lowercased in the name, e.g. "AB12" gives "zav_ab12_" followed by the
    // suffix and ".dtz".
    const std::string name =
        "zav_" + LowerCase(FCustomerNumber) + "_" + PlanFileSuffix(FCustomerNumber, settings_.PlanLetters) + ".dtz";
    if (!engine->QueueTransfer(FPlanUrl, name, std::make_unique<TMemoryStream>(), true, 0, 0)) {
        std::string text = engine->ErrorText();
        ShowError(text.empty() ? hoved_text::kUnknownError : text);
    }
}

void TInternettsjekk::HandlePlanFile(TStream* stream) {
    const std::string customer = CustomerFromEdit();
    const TStringList plan = SplitLines(StreamText(stream));
    const std::string copy = ReadListValue(plan, "Zav", "Kopi", 0, "");
    TStringList fields;
    SplitFields(copy, ';', fields);
    // Kopi holds four fields: name, date, remote name and size. Any other field count plans no
    // copy file.
    if (!copy.empty() && fields.size() == 4) {
        const std::string& copyName = fields[0];
        const std::string& copyDate = fields[1];
        std::string storedDate, storedCustomer;
        if (!FInstallDir.empty()) {
            TKvIniFile ini(JoinPath(FInstallDir, "data001/Oppdatering.ini", platform::kPathSeparator));
            storedDate = ini.ReadString("Oppdateringer", copyName, "");
            storedCustomer = ini.ReadString("Oppdateringer", copyName + ".Kunde", "");
        }
        // The copy is fetched unless Oppdatering.ini records it for this same customer with a date
        // no older than the plan's. Without an installation folder, both stored values are empty.
        if (!(storedCustomer == customer && CompareDates(storedDate, copyDate) >= 0)) {
            const std::string remote = JoinPath(FPlanUrl, fields[2], '/');
            const int32_t size = StrToInt(fields[3]);
            const std::string owner = ReadListValue(plan, "Zav", "Eier", 0, "");
            std::string description = copyName + " " + copyDate;
            if (!owner.empty()) description += " - " + owner;
            AddFile(remote, size, description, copyName, copyDate, 0);
        }
    }
    PlanProductFiles();
}

// The product file is chosen here. No ready database engine means Full. An installed product whose
// version and CRC can be read means an update via FindUpdate. An exception means Siste, and an
// unreadable product means Full.
void TInternettsjekk::PlanProductFiles() {
    std::string remoteName, versionText, key;
    int32_t size = 0;
    bool installed = false;

    if (!DatabaseEngineReady()) {
        key = "Full";
    } else if (!FInstallDir.empty()) {
        FProductExe = JoinPath(FInstallDir, "bin/zav.exe", platform::kPathSeparator);
        try {
            if (platform::IsExistingFile(FProductExe)) {
                auto version = GetProductVersion(FProductExe);
                if (version) {
                    FProductVersion = *version;
                    auto crc = FileCrc32(FProductExe);
                    if (crc) {
                        FProductCrc = *crc;
                        installed = true;
                        if (!FindUpdate(remoteName, versionText, size)) {
                            size = 0;
                            remoteName.clear();
                        }
                    }
                }
            }
        } catch (const std::exception&) {
            key = "Siste";
        }
        if (!installed && key.empty()) key = "Full";
    }

    if (key.empty()) {
        FUpdateMode = true;
    } else {
        const std::string value = ValueOf(key);
        TStringList fields;
        SplitFields(value, ';', fields);
        // List entries hold version, checksum, remote name and size, separated by ';'. Only an
        // entry with exactly four fields is used.
        if (!value.empty() && fields.size() == 4) {
            remoteName = fields[2];
            versionText = fields[0];
            size = StrToInt(fields[3]);
        }
    }
    // The product file is queued only with both a name and a nonzero size. A size of 0 from
    // FindUpdate's failure therefore adds nothing.
    if (!remoteName.empty() && size != 0) AddFile(remoteName, size, "Zav " + versionText, "", "", 1);
    if (FFiles && !FFiles->empty()) platform::CreateDirectories(FWorkDir);
    // This runs even when nothing is planned. StartNextFile then posts WM_TRANSFERS_FINISHED
    // straight away.
    StartNextFile(0);
}

bool TInternettsjekk::FindUpdate(std::string& remoteName, std::string& versionText, int32_t& size) {
    std::string key;
    // Beta is considered only when the switch is on and its entry is newer. Otherwise Siste is
    // used if it is newer; if neither is, there is no update.
    if (FBeta && IsNewerEntry("Beta")) {
        key = "Beta";
    } else if (IsNewerEntry("Siste")) {
        key = "Siste";
    } else {
        return false;
    }
    TStringList fields;
    SplitFields(ValueOf(key), ';', fields);
    versionText = fields[0];
    remoteName = fields[2];
    size = StrToInt(fields[3]);
    if (key == "Siste") {
        // For Siste, up to 100 Oppdat entries are scanned in order. The first whose checksum
        // equals the installed CRC replaces the full file with that patch. The scan ends at the
        // first empty entry and skips entries with fewer than four fields.
        for (int n = 0; n < 100; ++n) {
            const std::string patch = ReadListValue(*FUpdateList, "Zav", "Oppdat", n, "");
            if (patch.empty()) break;
            TStringList patchFields;
            SplitFields(patch, ';', patchFields);
            if (patchFields.size() < 4) continue;
            if (ParseHexChecksum(patchFields[1]) == FProductCrc) {
                remoteName = patchFields[2];
                size = StrToInt(patchFields[3]);
                break;
            }
        }
    }
    return true;
}

bool TInternettsjekk::IsNewerEntry(const std::string& key) {
    const std::string value = ValueOf(key);
    if (value.empty()) return false;
    TStringList fields;
    SplitFields(value, ';', fields);
    // An entry counts as newer when its checksum differs and its version is not below the
    // installed one. The small tolerance lets an equal version, e.g. 2.51 against 2.51, pass
    // despite rounding.
    return fields.size() >= 4 && ParseHexChecksum(fields[1]) != FProductCrc &&
           ParseDecimal(fields[0]) + 0.0000000001 >= FProductVersion;
}

void TInternettsjekk::AddFile(const std::string& remoteName, int32_t size, const std::string& description,
                              const std::string& copyName, const std::string& copyDate, uint8_t isMain) {
    const std::string name = LastSegment(remoteName);
    // Files with unsafe names or with extensions other than .dtz, .exe, .bak and .zip are dropped
    // silently. The list is created on the first file.
    if (!IsSafeLocalName(name)) return;
    const std::string localPath = JoinPath(FWorkDir, name, platform::kPathSeparator);
    const std::string ext = FileExtension(localPath);
    if (ext != ".dtz" && ext != ".exe" && ext != ".bak" && ext != ".zip") return;
    auto file = std::make_unique<TFileInfo>();
    file->IsMain = isMain;
    file->Size = size;
    file->RemotePath = remoteName;
    file->LocalPath = localPath;
    file->Description = description;
    file->CopyName = copyName;
    file->CopyDate = copyDate;
    if (!FFiles) FFiles = std::make_unique<std::vector<std::unique_ptr<TFileInfo>>>();
    FFiles->push_back(std::move(file));
}

std::string TInternettsjekk::FullUrl(const TFileInfo& file) const {
    // The URL the engine makes of the base and the remote name (a name with a colon is whole).
    if (file.RemotePath.find(':') != std::string::npos) return file.RemotePath;
    return JoinPath(FBaseUrl, file.RemotePath, '/');
}

// Each call queues one file, and the next is queued from WMTransferDone when it arrives. Past the
// last index, the finished message is posted.
void TInternettsjekk::StartNextFile(int index) {
    if (FFiles && index < static_cast<int>(FFiles->size())) {
        const TFileInfo& file = *(*FFiles)[static_cast<size_t>(index)];
        TkvInternetFile* engine = InternetFile.load();
        // ShowError throws, so the engine is never dereferenced while null.
        if (engine == nullptr) ShowError(hoved_text::kUnknownError);
        TFetchRecord record(FWorkDir);
        // The fetch record is written before the transfer is queued. A folder that cannot be
        // written ends the run with that folder's name.
        if (!record.Prepare(LastSegment(file.LocalPath), file.LocalPath, FullUrl(file), file.Size))
            ShowError("Klarer ikke å skrive til mappen " + FWorkDir);
        if (!engine->QueueFileTransfer(FBaseUrl, file.RemotePath, file.LocalPath, file.Size)) {
            std::string text = engine->ErrorText();
            ShowError(text.empty() ? hoved_text::kUnknownError : text);
        }
        return;
    }
    Control("SjekkLabel").Caption = hoved_text::kTransferDone;
    loop_.Post(TMessage{WM_TRANSFERS_FINISHED, nullptr, 0});
}

}  // namespace zav
