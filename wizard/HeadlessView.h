#pragma once
// The headless view: the wizard without a window, for scripts, tests and machines without a
// display. It presses the buttons for the user (Neste on page 0, and on page 2 unless told not
// to start the program), and prints what a user would see: each page's texts when it shows, the
// status line at every refresh, the red error text and every message box (title, then the text
// with each carriage return as a line break, answered with its default button).

#include <cstdio>
#include <string>

#include "wizard/hoved.h"

namespace zav {

class THeadlessView : public TFormView {
public:
    // `out` receives the pages and the status; message boxes go where the platform puts them.
    THeadlessView(TMessageLoop& loop, bool startProgram, std::FILE* out = stdout);
    void Attach(TInternettsjekk& form) { form_ = &form; }

    void Refresh() override {}
    void PageShown(int page) override;
    void StatusRefreshed() override;
    void ErrorShown(const std::string& text) override;
    platform::MessageAnswer MessageBox(const std::string& title, const std::string& text,
                                       platform::MessageButtons buttons) override;
    void SetCursor(TCursor) override {}
    void FocusControl(TControl&) override {}
    void FormClosed() override;
    // An error that no handler caught: the application's error box, and the run ends.
    void UnhandledError(const std::string& text);

private:
    void Print(const std::string& line);
    void PressNeste(int page);

    TMessageLoop& loop_;
    bool startProgram_;
    std::FILE* out_;
    TInternettsjekk* form_ = nullptr;
};

}  // namespace zav
