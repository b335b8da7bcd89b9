#pragma once
// The wizard's window: an FLTK view of the form's control model. It draws the controls that are
// on the form now (the visible page and the button panel), keeps them in step with the model at
// every Refresh, and hands the user's actions to the form through the message loop's guard:
// button presses, the customer number typed, Enter as NesteBtn, Escape and the window's close
// button through FormCloseQuery, and the Ctrl + left click on BetaLabel. FLTK's own event wait
// becomes the loop's wait, so posted messages and the timer run beside the window's events.

#include <memory>
#include <string>

#include "wizard/hoved.h"

namespace zav {

// Whether a window can be opened here: FLTK is built in, ZAV_NO_GUI is unset, DISPLAY is set and
// the display opens.
bool WindowAvailable();

class TFltkView : public TFormView {
public:
    explicit TFltkView(TMessageLoop& loop);
    ~TFltkView() override;
    // Builds the window for `form` and plugs FLTK's wait into the loop.
    void Attach(TInternettsjekk& form);
    // Shows the window (centred on the screen).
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
