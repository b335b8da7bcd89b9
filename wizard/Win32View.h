#pragma once
// The wizard's window on Windows: a dialog-style window of native controls (BUTTON, STATIC, EDIT,
// group box, PROGRESS_CLASS progress bar) that renders the form's control model. It keeps the
// controls in step with the model at every Refresh, in the form's font ("MS Sans Serif", 8 points),
// sizes and tab order, and hands the user's actions to the form inside the message loop's guard:
// button presses, the customer number typed, Enter as NesteBtn (the default button), Escape and
// the close box through FormCloseQuery, and the Ctrl + left click on BetaLabel. The message loop
// runs on the window's own queue (TMessageLoop::UseWindow). Texts are UTF-8 in the model and go to
// the wide (W) calls.

#include <memory>
#include <string>

#include "wizard/hoved.h"

namespace zav {

// A caption as the wide (W) calls take it. The form's own texts are UTF-8; texts that come from
// outside (the update list, file names, server replies) are bytes in the ANSI code page, and one
// caption may join both: each valid UTF-8 sequence is read as UTF-8, every other byte through
// CP_ACP.
std::wstring CaptionText(const std::string& text);

// Whether the wizard opens its window: ZAV_NO_GUI is unset and a top-level window can be made (not
// so under Wine without a display).
bool Win32WindowWanted();

class TWin32View : public TFormView {
public:
    explicit TWin32View(TMessageLoop& loop);
    // Takes the loop back to its own queue, then destroys the window.
    ~TWin32View() override;
    TWin32View(const TWin32View&) = delete;
    TWin32View& operator=(const TWin32View&) = delete;

    // Builds the window and its controls for `form` and puts the loop on the window's queue.
    // Throws Exception when the window cannot be made.
    void Attach(TInternettsjekk& form);
    // Shows the window, centred on the screen.
    void Show();

    void Refresh() override;
    void PageShown(int page) override;
    platform::MessageAnswer MessageBox(const std::string& title, const std::string& text,
                                       platform::MessageButtons buttons) override;
    void SetCursor(TCursor cursor) override;
    void FocusControl(TControl& control) override;
    void FormClosed() override;
    // An error that no handler caught: the application's error box; the wizard stays open.
    void UnhandledError(const std::string& text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    TMessageLoop& loop_;
};

}  // namespace zav
