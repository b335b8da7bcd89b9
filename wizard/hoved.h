#pragma once
// The wizard's form TInternettsjekk: its three pages, the state of a run, the handling of the
// engine's notifications, the planning of the files to fetch and the hand-over to the program
// that the run ends with.
//
// The form drives a control model (Controls.h) and talks to the user through a TFormView: a
// window, or the headless view. Every event runs on the main thread inside the message loop's
// guard (MessageLoop.h).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/MessageBox.h"
#include "transfer/kvIntFile.h"
#include "wizard/Controls.h"
#include "wizard/MessageLoop.h"
#include "wizard/Settings.h"
#include "wizard/kvIniFile.h"

namespace zav {

// The form's own message: all planned files have arrived (posted by the form to itself).
constexpr uint32_t WM_TRANSFERS_FINISHED = WM_USER + 2;

// The product's registry key, and the key of an older installation.
inline constexpr char kZavKey[] = "\\SOFTWARE\\Tornivo\\Zav\\2.50";
inline constexpr char kOldZavKey[] = "\\SOFTWARE\\Tornivo\\Zav\\2.0";

enum class TCursor { Default, AppStart };

// What the form needs from the screen.
class TFormView {
public:
    virtual ~TFormView() = default;
    // The control model changed: captions, states, parents, positions.
    virtual void Refresh() = 0;
    // Page `page` is now shown (after its controls were moved onto the form).
    virtual void PageShown(int page) = 0;
    // The status of page 1 was refreshed (every 500 ms while the transfer runs).
    virtual void StatusRefreshed() {}
    // ShowError has put `text` in red on page 1.
    virtual void ErrorShown(const std::string& text) { (void)text; }
    // A message box; a carriage return in `text` breaks the line.
    virtual platform::MessageAnswer MessageBox(const std::string& title, const std::string& text,
                                               platform::MessageButtons buttons) = 0;
    virtual void SetCursor(TCursor cursor) = 0;
    virtual void FocusControl(TControl& control) = 0;
    // The form has closed.
    virtual void FormClosed() = 0;
};

// One file that the run fetches.
struct TFileInfo {
    uint8_t IsMain = 0;        // 1 for the product file, 0 for the copy file
    int32_t Size = 0;          // expected size in bytes
    std::string RemotePath;    // remote name or URL, as the list gives it
    std::string LocalPath;     // in the working folder
    std::string Description;
    std::string CopyName;      // copy file only
    std::string CopyDate;      // copy file only
};

// Mouse buttons of the beta switch.
enum class TMouseButton { Left, Right, Middle };

class TInternettsjekk : public TTransferOwner {
public:
    // `args` are the command-line arguments after the program name.
    TInternettsjekk(TFormView& view, TMessageLoop& loop, TWizardSettings settings, std::vector<std::string> args);
    ~TInternettsjekk() override;  // FormDestroy
    TInternettsjekk(const TInternettsjekk&) = delete;
    TInternettsjekk& operator=(const TInternettsjekk&) = delete;

    // ---- events of the form and its controls (each inside the loop's guard) ----
    void FormShow();
    void NesteBtnClick();
    void TilbakeBtnClick();
    void AvbrytBtnClick();
    // Asks before closing while files are planned; false keeps the form open.
    bool FormCloseQuery();
    void Timer1Timer();
    void BetaLabelMouseDown(TMouseButton button, bool ctrl);
    void BetaLabelMouseUp(TMouseButton button, bool ctrl, int x, int y);
    // Closes the form (after FormCloseQuery).
    void Close();

    // ---- posted messages ----
    void Dispatch(TMessage& message);
    void WMTransferDone(TMessage& message);
    void WMTransfersFinished();

    // The engine's notification, from the engine's thread: queued for the main thread.
    void PostTransferDone(std::unique_ptr<TStream> stream, int status) override;

    // ---- form operations ----
    void ShowPage(int index);
    void MoveControls(TControl& source, TControl& target);
    bool CheckCustomerNumber();
    void ResetTransfers();
    [[noreturn]] void ShowError(const std::string& text);
    void UpdateBetaLabel();

    // ---- planning ----
    void HandleUpdateList(TStream* stream);
    void HandlePlanFile(TStream* stream);
    void PlanProductFiles();
    bool FindUpdate(std::string& remoteName, std::string& versionText, int32_t& size);
    bool IsNewerEntry(const std::string& key);
    void AddFile(const std::string& remoteName, int32_t size, const std::string& description,
                 const std::string& copyName, const std::string& copyDate, uint8_t isMain);
    void StartNextFile(int index);

    // ---- hand-over ----
    void StartProgram(const std::string& program, const std::string& parameters);
    void ReadPatchResource(uint8_t* buffer, int32_t count, int32_t& actual);
    void WritePatchFile(const uint8_t* buffer, int32_t count, int32_t& actual);

    // ---- for the views and the tests ----
    TControl& Control(const std::string& name) const;
    const TControlSet& Controls() const { return controls_; }
    TMessageLoop& Loop() { return loop_; }
    // Whether the form has closed.
    bool Closed() const { return closed_; }
    // 0 once page 2 has started its program (or had none); 1 otherwise.
    int Outcome() const { return outcome_; }
    // Page 2 was reached and the program it chose, or none, was left unstarted on purpose.
    void MarkDoneWithoutStart() { outcome_ = 0; }

    // State of the run.
    int32_t FPage = -1;
    int32_t FTransferCount = 0;
    bool FUpdateMode = false;
    bool FVista = false;
    std::string FCustomerNumber;
    std::string FPlanPrefix;
    std::string FBaseUrl;
    std::string FPlanUrl;
    std::string FProductExe;
    std::string FWorkDir;
    std::string FInstallDir;
    std::string FDataDir;
    std::string FRunProgram;
    std::string FRunParams;
    std::unique_ptr<TStringList> FUpdateList;
    std::unique_ptr<std::vector<std::unique_ptr<TFileInfo>>> FFiles;
    uint32_t FProductCrc = 0;
    double FProductVersion = 0;
    bool FBetaArmed = false;
    bool FBeta = false;

private:
    void CreateControls();
    void FormCreate();
    void SetTimer1(bool enabled);
    std::string CustomerFromEdit() const;
    std::string ValueOf(const std::string& key) const;
    void WriteZavValue(const std::string& name, const std::string& value);
    void WritePatchProgram(const std::string& path);
    std::string FullUrl(const TFileInfo& file) const;

    TFormView& view_;
    TMessageLoop& loop_;
    TWizardSettings settings_;
    std::vector<std::string> args_;
    TControlSet controls_;
    TControl* form_ = nullptr;
    std::unique_ptr<TStream> FPatchTarget;
    size_t patchSourcePos_ = 0;
    const uint8_t* patchSource_ = nullptr;
    size_t patchSourceSize_ = 0;
    bool closed_ = false;
    int outcome_ = 1;
};

}  // namespace zav
