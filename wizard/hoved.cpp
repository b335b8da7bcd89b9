// The form: its controls, start, pages, status refresh, error routine, closing and beta switch.
#include "wizard/hoved.h"

#include <algorithm>
#include <cctype>

#include "platform/Folders.h"
#include "platform/Registry.h"
#include "util/VistaTools.h"
#include "wizard/hovedRules.h"
#include "wizard/hovedTexts.h"

namespace zav {

namespace {

std::string Trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    return text.substr(begin, end - begin);
}

std::string UpperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// CreateControls must run before FormCreate, because FormCreate reaches controls through
// Control(), which throws Exception for any name that is not yet in the set.
TInternettsjekk::TInternettsjekk(TFormView& view, TMessageLoop& loop, TWizardSettings settings,
                                 std::vector<std::string> args)
    : view_(view), loop_(loop), settings_(std::move(settings)), args_(std::move(args)) {
    CreateControls();
    FormCreate();
}

// The timer is killed first so that Timer1Timer cannot fire on a form that is being torn down. The
// engine is shut down and its pointer cleared, so any later load of InternetFile sees null.
TInternettsjekk::~TInternettsjekk() {
    loop_.KillTimer();
    ResetTransfers();
    FUpdateList.reset();
    if (TkvInternetFile* engine = InternetFile.load()) {
        engine->Shutdown();
        InternetFile.store(nullptr);
    }
}

// The form as designed: the button panel, and the three pages stored in the invisible page
// control. Positions are those of the form's 372 x 253 client area.
void TInternettsjekk::CreateControls() {
    namespace t = hoved_text;
    using K = ControlKind;
    // form_ keeps the root control; ShowPage and MoveControls move each page's children onto it
    // and back.
    TControl& form = controls_.Add("Internettsjekk", K::Form, nullptr, 0, 0, 372, 253, t::kCaption);
    form_ = &form;
    // The page control stays invisible and only stores the three sheets. A page is shown by moving
    // a sheet's children onto the form, not by showing the sheet.
    TControl& pages = controls_.Add("PageControl1", K::PageControl, &form, 0, 0, 372, 213);
    pages.Visible = false;
    TControl& sheet1 = controls_.Add("TabSheet1", K::TabSheet, &pages, 0, 0, 372, 213);
    TControl& sheet2 = controls_.Add("TabSheet2", K::TabSheet, &pages, 0, 0, 372, 213);
    TControl& sheet3 = controls_.Add("TabSheet3", K::TabSheet, &pages, 0, 0, 372, 213);

    TControl& panel = controls_.Add("KnappePanel", K::Panel, &form, 0, 213, 372, 40);
    controls_.Add("Bevel1", K::Bevel, &panel, 0, 0, 372, 2);
    TControl& back = controls_.Add("TilbakeBtn", K::Button, &panel, 124, 9, 75, 25, t::kTilbake);
    back.Enabled = false;
    back.TabOrder = 0;
    // Tab order 0..2 on the panel runs Tilbake, Neste, Avbryt. Tilbake starts disabled and is
    // enabled only on page 2 or after an error.
    controls_.Add("NesteBtn", K::Button, &panel, 199, 9, 75, 25, t::kNeste).TabOrder = 1;
    controls_.Add("AvbrytBtn", K::Button, &panel, 285, 9, 75, 25, t::kAvslutt).TabOrder = 2;

    // Label1 joins the intro and the customer sentence. Demo mode in FormCreate cuts it back to
    // the intro alone.
    TControl& label1 = controls_.Add("Label1", K::Label, &sheet1, 16, 12, 340, 72,
                                     std::string(t::kLabel1Intro) + t::kLabel1Customer);
    label1.WordWrap = true;
    controls_.Add("Label7", K::Label, &sheet1, 16, 100, 120, 16, t::kLabel7);
    controls_.Add("KundenummerEdit", K::Edit, &sheet1, 16, 118, 121, 22).TabOrder = 0;
    controls_.Add("Label2", K::Label, &sheet1, 16, 163, 280, 40, t::kLabel2).WordWrap = true;
    // BetaLabel starts with the beta caption, but FormCreate calls UpdateBetaLabel first, which
    // empties it while FBeta is false.
    TControl& beta = controls_.Add("BetaLabel", K::Label, &sheet1, 310, 166, 50, 39, t::kBetaCaption);
    beta.FontColor = kColorRed;
    beta.Bold = true;
    beta.WordWrap = true;

    controls_.Add("MeldingLbl", K::Label, &sheet2, 16, 8, 340, 78, t::kMelding).WordWrap = true;
    TControl& group = controls_.Add("OppdateringerStatusGruppe", K::GroupBox, &sheet2, 16, 90, 340, 116, t::kStatusGroup);
    controls_.Add("SjekkLabel", K::Label, &group, 10, 20, 320, 30).WordWrap = true;
    controls_.Add("Label5", K::Label, &group, 10, 58, 24, 16, "0 %");
    controls_.Add("ProgressBar1", K::ProgressBar, &group, 38, 56, 250, 18);
    controls_.Add("Label29", K::Label, &group, 292, 58, 40, 16, "100 %");
    controls_.Add("StatusLabel", K::Label, &group, 10, 86, 320, 16, t::kStatusStart);

    controls_.Add("Label3", K::Label, &sheet3, 16, 12, 340, 72).WordWrap = true;
    controls_.Add("Label8", K::Label, &sheet3, 16, 92, 340, 72).WordWrap = true;
}

TControl& TInternettsjekk::Control(const std::string& name) const {
    TControl* c = controls_.Find(name);
    if (c == nullptr) throw Exception("Ukjent kontroll: " + name);
    return *c;
}

// FPage is set to -1 so the first ShowPage has no previous sheet to move controls back to.
void TInternettsjekk::FormCreate() {
    UpdateBetaLabel();
    FPage = -1;
    FInstallDir.clear();
    FDataDir.clear();

    FVista = IsVistaOrLater();
    // The current key is searched before the older one. The first key with a Katalog value wins; a
    // key without that value is passed over.
    for (const char* keyPath : {kZavKey, kOldZavKey}) {
        auto key = platform::RegistryKey::Open(platform::RegistryRoot::LocalMachine, keyPath, false);
        if (!key) continue;
        if (auto value = key->ReadString("Katalog")) {
            FInstallDir = *value;
            break;
        }
    }

    // The key that PlanKundenummer is read from: the user's when the system keeps settings per
    // user and the user has the key, else the machine's.
    std::optional<platform::RegistryKey> planKey =
        platform::RegistryKey::Open(platform::RegistryRoot::LocalMachine, kZavKey, false);
    // Where settings are kept per user, data lives under the user's application-data folder.
    // Otherwise it lives in the installation folder, which may be empty if no key gave Katalog.
    if (FVista) {
        FDataDir = platform::AppDataFolder();
        if (!FDataDir.empty()) FDataDir = JoinPath(FDataDir, "Tornivo/Zav", platform::kPathSeparator);
        if (auto userKey = platform::RegistryKey::Open(platform::RegistryRoot::CurrentUser, kZavKey, false))
            planKey = std::move(userKey);
    } else {
        FDataDir = FInstallDir;
    }
    if (planKey) {
        if (auto number = planKey->ReadString("PlanKundenummer")) Control("KundenummerEdit").Caption = *number;
    }

    // The working folder is chosen in order: data folder plus temp, else the system temp folder
    // plus zav, else a fixed path.
    if (!FDataDir.empty()) {
        FWorkDir = JoinPath(FDataDir, "temp", platform::kPathSeparator);
    } else if (auto temp = platform::TempFolder()) {
        FWorkDir = JoinPath(*temp, "zav", platform::kPathSeparator);
    } else {
        FWorkDir = "/tmp/zav";  // the system gives no temporary folder
    }

    // Only the first argument is tested. In demo mode the edit is hidden and emptied, so
    // CheckCustomerNumber sees an empty number, accepts it, and no plan file is fetched.
    if (!args_.empty() && args_[0] == "-demo") {
        Control("Label1").Caption = hoved_text::kLabel1Intro;
        Control("Label2").Top = 92;
        Control("Label7").Visible = false;
        TControl& edit = Control("KundenummerEdit");
        edit.Visible = false;
        edit.Caption.clear();
    }
}

void TInternettsjekk::FormShow() { ShowPage(0); }

// Showing the page that is already shown does nothing, so the cursor, captions and timer are left
// untouched.
void TInternettsjekk::ShowPage(int index) {
    if (index == FPage) return;
    static const char* const kSheets[] = {"TabSheet1", "TabSheet2", "TabSheet3"};
    // The controls of the current page go back to its sheet before the new sheet's controls come
    // onto the form. Without this step, two pages' controls would share the form.
    if (FPage != -1) MoveControls(*form_, Control(kSheets[FPage]));
    MoveControls(Control(kSheets[index]), *form_);
    FPage = index;

    if (index == 1) {
        view_.SetCursor(TCursor::AppStart);
        Control("AvbrytBtn").Caption = hoved_text::kAvbryt;
    } else {
        // Leaving page 1 stops the status timer and does one last Timer1Timer, so the status
        // labels keep the engine's final state.
        if (index == 0) {
            TControl& edit = Control("KundenummerEdit");
            edit.TabOrder = 0;
            if (edit.Showing()) view_.FocusControl(edit);
        }
        view_.SetCursor(TCursor::Default);
        Control("AvbrytBtn").Caption = hoved_text::kAvslutt;
        SetTimer1(false);
        Timer1Timer();
    }
    // Neste is disabled only while the transfer page is up. Tilbake is enabled only on the result
    // page; ShowError also enables it on page 1.
    Control("NesteBtn").Enabled = index != 1;
    Control("TilbakeBtn").Enabled = index == 2;
    view_.Refresh();
    view_.PageShown(index);
}

void TInternettsjekk::MoveControls(TControl& source, TControl& target) {
    // From the last child to the first, so that the order of the children is turned around once
    // per move; the panel of buttons and the page store stay where they are.
    std::vector<TControl*> children = source.Children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        TControl* child = *it;
        if (child->Name == "KnappePanel" || child->Name == "PageControl1") continue;
        child->SetParent(&target);
    }
}

// The number is trimmed and uppercased for checking, e.g. " ab12 " becomes "AB12".
std::string TInternettsjekk::CustomerFromEdit() const { return UpperCase(Trim(Control("KundenummerEdit").Caption)); }

void TInternettsjekk::NesteBtnClick() {
    if (FPage == 2) {
        // Page 2: start the program the run chose, or the installed product.
        if (FRunProgram.empty() && !FInstallDir.empty())
            FRunProgram = JoinPath(FInstallDir, "bin/zav.exe", platform::kPathSeparator);
        if (FRunProgram.empty()) {
            outcome_ = 0;  // nothing to start: the run is done
            return;
        }
        StartProgram(FRunProgram, FRunParams);
        ResetTransfers();
        Close();
        return;
    }
    if (FPage != 0) return;  // page 1: the button is disabled

    // A rejected number leaves the wizard on page 0. The engine is created on the first run only
    // and is reused after Tilbake.
    if (!CheckCustomerNumber()) return;
    ShowPage(1);
    if (InternetFile.load() == nullptr) InternetFile.store(new TkvInternetFile(this, settings_.FtpPassword));
    TkvInternetFile* engine = InternetFile.load();
    // The update list is fetched into memory. Its arrival reaches WMTransferDone as transfer step
    // 0.
    std::unique_ptr<TStream> list = std::make_unique<TMemoryStream>();
    if (!engine->QueueTransfer(settings_.RootUrl, "oppdat/oppdat.dtz", std::move(list), true, 0, 0)) {
        // A refused transfer never reports back: end the run here rather than wait for ever.
        std::string text = engine->ErrorText();
        ShowError(text.empty() ? hoved_text::kUnknownError : text);
    }
    // The status is refreshed at once, then every 500 ms. ShowError throws, so after a refused
    // transfer neither step runs.
    Timer1Timer();
    SetTimer1(true);
}

// An empty number is accepted and means no plan file. A number is valid when CustomerPrefix
// succeeds, which also fills FPlanPrefix.
bool TInternettsjekk::CheckCustomerNumber() {
    FCustomerNumber = CustomerFromEdit();
    if (FCustomerNumber.empty()) return true;
    if (CustomerPrefix(FCustomerNumber, FPlanPrefix)) {
        // The edit's text is stored as typed, not the trimmed, uppercased form that was checked.
        WriteZavValue("PlanKundenummer", Control("KundenummerEdit").Caption);
        return true;
    }
    // On a bad number the box is shown, the stored number is cleared and focus returns to the
    // edit, so the user can correct it.
    view_.MessageBox(hoved_text::kCaption, hoved_text::kBadCustomerNumber, platform::MessageButtons::Ok);
    FCustomerNumber.clear();
    TControl& edit = Control("KundenummerEdit");
    if (edit.Showing()) view_.FocusControl(edit);
    return false;
}

void TInternettsjekk::WriteZavValue(const std::string& name, const std::string& value) {
    // The user's own key where the system keeps settings per user, else the machine's. Nothing is
    // written when the key cannot be opened.
    const auto root = FVista ? platform::RegistryRoot::CurrentUser : platform::RegistryRoot::LocalMachine;
    if (auto key = platform::RegistryKey::Open(root, kZavKey, true)) key->WriteString(name, value);
}

void TInternettsjekk::SetTimer1(bool enabled) {
    if (enabled) {
        loop_.SetTimer(std::chrono::milliseconds(500), [this] { Timer1Timer(); });
    } else {
        loop_.KillTimer();
    }
}

// Without an engine there is nothing to report, so the labels keep their text. The percentage is
// clamped, e.g. 130 shows as 100 and -5 as 0.
void TInternettsjekk::Timer1Timer() {
    TkvInternetFile* engine = InternetFile.load();
    if (engine == nullptr) return;
    Control("SjekkLabel").Caption = engine->ActivityText();
    int32_t percent = 0;
    std::string text;
    engine->GetProgress(percent, text);
    Control("ProgressBar1").Position = std::clamp(percent, 0, 100);
    Control("StatusLabel").Caption = text;
    view_.Refresh();
    view_.StatusRefreshed();
}

// The order matters here. The timer stops and the status is refreshed first, so that SjekkLabel's
// error text is not overwritten by a later tick.
void TInternettsjekk::ShowError(const std::string& text) {
    SetTimer1(false);
    Timer1Timer();
    Control("AvbrytBtn").Caption = hoved_text::kAvslutt;
    view_.SetCursor(TCursor::Default);
    Control("TilbakeBtn").Enabled = true;
    TControl& label = Control("SjekkLabel");
    label.Caption = text;
    label.FontColor = kColorRed;  // stays red until the program ends
    ResetTransfers();
    if (TkvInternetFile* engine = InternetFile.load()) {
        engine->Shutdown();
        InternetFile.store(nullptr);
    }
    FTransferCount = 0;
    // Outcome 1 marks the run as failed. The EAbort thrown next ends the calling handler, so none
    // of its later steps run.
    outcome_ = 1;
    view_.Refresh();
    view_.ErrorShown(text);
    throw EAbort();
}

// Dropping FFiles also means FormCloseQuery no longer asks before closing.
void TInternettsjekk::ResetTransfers() {
    FTransferCount = 0;
    FUpdateMode = false;
    FRunParams.clear();
    FRunProgram.clear();
    FFiles.reset();
}

void TInternettsjekk::TilbakeBtnClick() {
    ResetTransfers();
    ShowPage(0);
}

void TInternettsjekk::AvbrytBtnClick() { Close(); }

// Confirmation is needed only while files are planned. Cancel in the box returns false and keeps
// the form open.
bool TInternettsjekk::FormCloseQuery() {
    if (FFiles && !FFiles->empty()) {
        return view_.MessageBox(hoved_text::kCaption, hoved_text::kCloseQuestion, platform::MessageButtons::OkCancel) ==
               platform::MessageAnswer::Ok;
    }
    return true;
}

// closed_ makes any later Close a no-op. Once it is set, Dispatch also drops posted messages.
void TInternettsjekk::Close() {
    if (closed_ || !FormCloseQuery()) return;
    closed_ = true;
    loop_.KillTimer();
    view_.FormClosed();
}

void TInternettsjekk::UpdateBetaLabel() { Control("BetaLabel").Caption = FBeta ? hoved_text::kBetaCaption : ""; }

// The switch is armed only by a left press with Ctrl held; any other press disarms it.
void TInternettsjekk::BetaLabelMouseDown(TMouseButton button, bool ctrl) {
    FBetaArmed = button == TMouseButton::Left && ctrl;
}

// The beta switch toggles only when the left button is released with Ctrl still held and inside
// the label. Its bounds include the edges, from 0 to Width and 0 to Height. Any left release
// disarms it.
void TInternettsjekk::BetaLabelMouseUp(TMouseButton button, bool ctrl, int x, int y) {
    if (button != TMouseButton::Left) return;
    const TControl& label = Control("BetaLabel");
    if (FBetaArmed && ctrl && x >= 0 && x <= label.Width && y >= 0 && y <= label.Height) {
        FBeta = !FBeta;
        UpdateBetaLabel();
        view_.Refresh();
        // The warning appears only when beta is switched on, not when it is switched off.
        if (FBeta) view_.MessageBox(hoved_text::kWarningTitle, hoved_text::kBetaWarning, platform::MessageButtons::Ok);
    }
    FBetaArmed = false;
}

// This runs on the engine's thread. The stream's ownership moves into the posted message, and the
// form's state is touched only later on the main thread.
void TInternettsjekk::PostTransferDone(std::unique_ptr<TStream> stream, int status) {
    loop_.Post(TMessage{WM_TRANSFER_DONE, std::move(stream), status});
}

// Messages that arrive after Close are ignored, so late transfer notifications cannot restart
// planning.
void TInternettsjekk::Dispatch(TMessage& message) {
    if (closed_) return;
    if (message.Msg == WM_TRANSFER_DONE) {
        WMTransferDone(message);
    } else if (message.Msg == WM_TRANSFERS_FINISHED) {
        WMTransfersFinished();
    }
}

}  // namespace zav
