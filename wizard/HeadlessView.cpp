/*
 * Runs the wizard without a window: each page that shows is printed from the top down, Neste is
 * pressed through a call posted to the loop, and the loop quits when the run can go no further.
 * PageShown only schedules PressNeste, so the press runs later inside the loop's guard and finds
 * the form settled. Status refreshes and errors each print one line; an error, a closed form or an
 * unhandled error ends the loop.
 */
#include "wizard/HeadlessView.h"

#include <algorithm>
#include <vector>

#include "wizard/hovedTexts.h"

namespace zav {

THeadlessView::THeadlessView(TMessageLoop& loop, bool startProgram, std::FILE* out)
    : loop_(loop), startProgram_(startProgram), out_(out) {}

void THeadlessView::Print(const std::string& line) {
    std::fprintf(out_, "%s\n", platform::MessageLines(line).c_str());
    std::fflush(out_);
}

void THeadlessView::PageShown(int page) {
    Print("== Side " + std::to_string(page));
    // The texts of the page as they stand on the form now, from the top down.
    std::vector<TControl*> shown = form_->Control("Internettsjekk").Children();
    // Sorted by Top, then Left; equal positions keep the children's order. Two labels at Top 10,
    // with Left 40 and Left 5, print the Left 5 one first.
    std::stable_sort(shown.begin(), shown.end(), [](const TControl* a, const TControl* b) {
        return a->Top != b->Top ? a->Top < b->Top : a->Left < b->Left;
    });
    for (TControl* child : shown) {
        if (!child->Showing() || child->Name == "KnappePanel") continue;
        if (child->Kind == ControlKind::Label && !child->Caption.empty()) Print(child->Caption);
        if (child->Kind == ControlKind::Edit) Print(child->Name + ": " + child->Caption);
    }
    // Page 0 always advances, and page 2 advances only with startProgram_. Any other page waits
    // for the form to move on by itself.
    if (page == 0 || (page == 2 && startProgram_)) {
        loop_.PostCall([this, page] { PressNeste(page); });
    } else if (page == 2) {
        form_->MarkDoneWithoutStart();
        Print("(programmet startes ikke: --no-start)");
        loop_.Quit();
    }
}

void THeadlessView::PressNeste(int page) {
    // The press was queued earlier, so it is dropped if the page changed or the form closed in
    // between.
    if (form_->FPage != page || form_->Closed()) return;
    Print("[Neste >]");
    form_->NesteBtnClick();
    // Still on page 0: the customer number was refused. Still on page 2 and open: there was
    // nothing to start.
    if (page == 0 && form_->FPage == 0) {
        loop_.Quit();
    } else if (page == 2 && !form_->Closed()) {
        loop_.Quit();
    }
}

void THeadlessView::StatusRefreshed() {
    const std::string line = form_->Control("SjekkLabel").Caption + " | " +
                             std::to_string(form_->Control("ProgressBar1").Position) + " % | " +
                             form_->Control("StatusLabel").Caption;
    Print(line);
}

void THeadlessView::ErrorShown(const std::string& text) {
    Print("FEIL (rød tekst): " + text);
    loop_.Quit();
}

platform::MessageAnswer THeadlessView::MessageBox(const std::string& title, const std::string& text,
                                                  platform::MessageButtons buttons) {
    // Flushed so the lines printed so far come before whatever the message box writes.
    std::fflush(out_);
    return platform::ShowMessageBox(title, text, buttons);
}

void THeadlessView::FormClosed() { loop_.Quit(); }

void THeadlessView::UnhandledError(const std::string& text) {
    MessageBox(hoved_text::kCaption, text, platform::MessageButtons::Ok);
    loop_.Quit();
}

}  // namespace zav
