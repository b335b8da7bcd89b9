// The form's logic driven in-process through a recording view, with the test pumping the message
// loop: pages and MoveControls, the error routine and its silent abort, the closing question, the
// beta switch, and a second run after TilbakeBtn.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>

#include "tests/support/TempDir.h"
#include "tests/transfer/TestServers.h"
#include "platform/Registry.h"
#include "wizard/hoved.h"
#include "wizard/hovedTexts.h"

namespace zav {
namespace {

using namespace std::chrono_literals;

// Records what the form shows and answers message boxes from a script (default: the first button).
class RecordingView : public TFormView {
public:
    void Refresh() override { ++refreshes; }
    // Each page the form reports is appended, so a repeated ShowPage of the current page shows up
    // as no new entry.
    void PageShown(int page) override { pages.push_back(page); }
    // The tests pump the loop until this is non-empty, which marks that the error routine has run.
    void ErrorShown(const std::string& text) override { errors.push_back(text); }
    platform::MessageAnswer MessageBox(const std::string& title, const std::string& text,
                                       platform::MessageButtons buttons) override {
        // Title and text are joined with "|" so a test can compare a whole box with one string,
        // such as kCaption + "|" + kCloseQuestion.
        boxes.push_back(title + "|" + text);
        // Scripted answers are used front first, one per box; once the script is empty, the first
        // button is the answer: Yes for YesNo, Ok for anything else.
        if (!answers.empty()) {
            auto a = answers.front();
            answers.pop_front();
            return a;
        }
        return buttons == platform::MessageButtons::YesNo ? platform::MessageAnswer::Yes : platform::MessageAnswer::Ok;
    }
    void SetCursor(TCursor c) override { cursor = c; }
    // Only the name of the last control given focus is kept.
    void FocusControl(TControl& c) override { focused = c.Name; }
    // Set when the form reports that it closed; the closing tests read it after AvbrytBtnClick.
    void FormClosed() override { closed = true; }

    int refreshes = 0;
    std::vector<int> pages;
    std::vector<std::string> errors;
    std::vector<std::string> boxes;
    std::deque<platform::MessageAnswer> answers;
    TCursor cursor = TCursor::Default;
    std::string focused;
    bool closed = false;
};

// Each test gets its own folders; SetUp points the registry and data folder there before Make
// builds the form.
class FormTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZAV_REGISTRY_MACHINE", dir.File("machine.reg").c_str(), 1);
        setenv("ZAV_REGISTRY_USER", dir.File("user.reg").c_str(), 1);
        setenv("XDG_DATA_HOME", dir.File("data").c_str(), 1);
        // A library path in the empty test folder, so the form runs with no database engine.
        setenv("ZAV_BDE_LIBRARY", dir.File("no-such-engine.so").c_str(), 1);
        // Removed so that a value in the caller's environment cannot change how the form behaves.
        unsetenv("ZAV_PRE_VISTA");
    }
    void TearDown() override {
        // The form is destroyed first so that WaitEnginesGone can check that no transfer engine
        // outlives it.
        form.reset();
        EXPECT_TRUE(test::WaitEnginesGone());
    }

    // Builds the form on the default settings with only the root URL changed, then routes the
    // loop's messages to it; the lambdas read `form` when they are called, so they always reach
    // the current form.
    void Make(const std::string& rootUrl, std::vector<std::string> args = {}) {
        TWizardSettings settings = TWizardSettings::Defaults();
        settings.RootUrl = rootUrl;
        form = std::make_unique<TInternettsjekk>(view, loop, settings, std::move(args));
        loop.Dispatch = [this](TMessage& m) { form->Dispatch(m); };
        // Collects what the loop could not handle; tests expect it empty to show that the error
        // routine's abort stays silent.
        loop.OnUnhandled = [this](const std::string& text) { unhandled.push_back(text); };
        // Guard runs the call as one event and returns false when the event was cut short, as
        // ShowError does.
        ASSERT_TRUE(loop.Guard([this] { form->FormShow(); }));
    }
    // Pumps the loop until `done` holds or 10 s have passed.
    bool PumpUntil(const std::function<bool()>& done) {
        // The deadline is checked only between pumps, so a `done` that already holds returns true
        // without pumping; each pump waits at most 20 ms.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            loop.PumpOnce(20ms);
        }
        return true;
    }
    // Runs one button handler as a guarded event; false means the handler ended early through the
    // error routine, as with a refused queue.
    bool Press(void (TInternettsjekk::*handler)()) {
        return loop.Guard([&] { (form.get()->*handler)(); });
    }
    // The form's direct children in their current order, which shows how MoveControls placed a
    // page.
    std::vector<std::string> FormChildren() const {
        std::vector<std::string> names;
        for (TControl* c : form->Control("Internettsjekk").Children()) names.push_back(c->Name);
        return names;
    }

    test::TempDir dir{"zav-form"};
    test::TempDir web{"zav-form-web"};
    // Only the tests that need a real web server create one.
    std::unique_ptr<test::Nginx> nginx;
    RecordingView view;
    TMessageLoop loop;
    std::unique_ptr<TInternettsjekk> form;
    std::vector<std::string> unhandled;
};

// A port where nothing listens: the update list fails at once.
std::string DeadRoot() { return "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/"; }

TEST_F(FormTest, PagesMoveTheirControlsOntoTheFormAndBack) {
    Make(DeadRoot());
    EXPECT_EQ(form->FPage, 0);
    // FormShow showed page 0 exactly once.
    EXPECT_EQ(view.pages, std::vector<int>{0});
    // Page 0's controls were walked from the last to the first: they stand on the form reversed,
    // after the panel and the page store, which never move.
    EXPECT_EQ(FormChildren(), (std::vector<std::string>{"PageControl1", "KnappePanel", "BetaLabel", "Label2",
                                                         "KundenummerEdit", "Label7", "Label1"}));
    // The sheet is empty because every one of its controls now stands on the form.
    EXPECT_TRUE(form->Control("TabSheet1").Children().empty());
    EXPECT_TRUE(form->Control("KundenummerEdit").Showing());
    EXPECT_FALSE(form->Control("MeldingLbl").Showing());
    EXPECT_EQ(view.focused, "KundenummerEdit");
    EXPECT_TRUE(form->Control("NesteBtn").Enabled);
    EXPECT_FALSE(form->Control("TilbakeBtn").Enabled);
    EXPECT_EQ(form->Control("AvbrytBtn").Caption, hoved_text::kAvslutt);

    // Showing the same page again changes nothing.
    ASSERT_TRUE(loop.Guard([&] { form->ShowPage(0); }));
    // Still one entry: ShowPage(0) on page 0 reported nothing new.
    EXPECT_EQ(view.pages.size(), 1u);

    ASSERT_TRUE(loop.Guard([&] { form->ShowPage(1); }));
    EXPECT_EQ(FormChildren(), (std::vector<std::string>{"PageControl1", "KnappePanel", "OppdateringerStatusGruppe",
                                                         "MeldingLbl"}));
    // Page 0 went back into its sheet, in its design order again.
    std::vector<std::string> sheet1;
    for (TControl* c : form->Control("TabSheet1").Children()) sheet1.push_back(c->Name);
    EXPECT_EQ(sheet1, (std::vector<std::string>{"Label1", "Label7", "KundenummerEdit", "Label2", "BetaLabel"}));
    EXPECT_EQ(form->Control("AvbrytBtn").Caption, hoved_text::kAvbryt);
    // Page 1 waits on the transfer, so the cursor changes; page 2 puts it back to Default.
    EXPECT_EQ(view.cursor, TCursor::AppStart);
    EXPECT_FALSE(form->Control("NesteBtn").Enabled);
    EXPECT_FALSE(form->Control("TilbakeBtn").Enabled);

    ASSERT_TRUE(loop.Guard([&] { form->ShowPage(2); }));
    EXPECT_TRUE(form->Control("Label3").Showing());
    EXPECT_TRUE(form->Control("NesteBtn").Enabled);
    EXPECT_TRUE(form->Control("TilbakeBtn").Enabled);
    EXPECT_EQ(form->Control("AvbrytBtn").Caption, hoved_text::kAvslutt);
    EXPECT_EQ(view.cursor, TCursor::Default);
}

TEST_F(FormTest, DemoHidesTheCustomerNumberEvenWhenTheRegistryHasOne) {
    {
        // The key is opened in its own block so that it is closed before the form reads the
        // registry.
        auto key = platform::RegistryKey::Open(platform::RegistryRoot::CurrentUser, "\\SOFTWARE\\Tornivo\\Zav\\2.50", true);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->WriteString("PlanKundenummer", "AB123"));
    }
    Make(DeadRoot(), {"-demo"});
    EXPECT_FALSE(form->Control("KundenummerEdit").Visible);
    EXPECT_EQ(form->Control("KundenummerEdit").Caption, "");
    // With the edit box hidden, Label2 stands at Top 92.
    EXPECT_EQ(form->Control("Label2").Top, 92);
    EXPECT_EQ(form->Control("Label1").Caption, hoved_text::kLabel1Intro);
    EXPECT_NE(view.focused, "KundenummerEdit");
}

TEST_F(FormTest, DemoCountsOnlyAsTheFirstArgument) {
    // "-demo" as a second argument is ignored, so the edit box stays visible.
    Make(DeadRoot(), {"--beta", "-demo"});
    EXPECT_TRUE(form->Control("KundenummerEdit").Visible);
}

TEST_F(FormTest, AFailedTransferEndsInTheErrorRoutine) {
    Make(DeadRoot());
    EXPECT_TRUE(Press(&TInternettsjekk::NesteBtnClick));
    EXPECT_EQ(form->FPage, 1);
    // The transfer engine exists while page 1 fetches the list.
    EXPECT_NE(InternetFile.load(), nullptr);
    // DeadRoot refuses the connection, so the error arrives after a few pumps.
    ASSERT_TRUE(PumpUntil([&] { return !view.errors.empty(); }));

    const TControl& label = form->Control("SjekkLabel");
    EXPECT_EQ(label.FontColor, kColorRed);
    EXPECT_EQ(label.Caption, view.errors[0]);
    EXPECT_FALSE(label.Caption.empty());
    EXPECT_EQ(form->FPage, 1);  // the wizard stays on page 1
    EXPECT_TRUE(form->Control("TilbakeBtn").Enabled);
    EXPECT_EQ(form->Control("AvbrytBtn").Caption, hoved_text::kAvslutt);
    // After the failure, the engine, the transfer count and the timer are all cleared, and the
    // outcome is 1.
    EXPECT_EQ(InternetFile.load(), nullptr);
    EXPECT_EQ(form->FTransferCount, 0);
    EXPECT_FALSE(loop.TimerEnabled());
    EXPECT_TRUE(unhandled.empty()) << "the abort is silent";
    EXPECT_EQ(form->Outcome(), 1);
}

TEST_F(FormTest, ShowErrorEndsTheEventAtOnce) {
    Make(DeadRoot());
    bool after = false;
    // ShowError ends the event at once: Guard returns false and the line after the call never
    // runs, yet nothing reaches `unhandled`.
    EXPECT_FALSE(loop.Guard([&] {
        form->ShowError("noe gikk galt");
        after = true;
    }));
    EXPECT_FALSE(after);
    EXPECT_TRUE(unhandled.empty());
    EXPECT_EQ(form->Control("SjekkLabel").Caption, "noe gikk galt");
}

TEST_F(FormTest, ClosingAsksOnlyWhileFilesArePlanned) {
    Make(DeadRoot());
    // AddFile puts a planned file into FFiles; the work folder is set first so the plan has a
    // place to go.
    form->FWorkDir = dir.File("work");
    form->AddFile("zav253.exe", 100, "Zav 2.53", "", "", 1);
    ASSERT_TRUE(form->FFiles);

    // The first box is answered Cancel, which keeps the form open; the second, Ok, closes it, and
    // each press asks once.
    view.answers = {platform::MessageAnswer::Cancel};
    EXPECT_TRUE(Press(&TInternettsjekk::AvbrytBtnClick));
    EXPECT_FALSE(view.closed);
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(view.boxes[0], std::string(hoved_text::kCaption) + "|" + hoved_text::kCloseQuestion);

    view.answers = {platform::MessageAnswer::Ok};
    EXPECT_TRUE(Press(&TInternettsjekk::AvbrytBtnClick));
    EXPECT_TRUE(view.closed);
    EXPECT_EQ(view.boxes.size(), 2u);
}

TEST_F(FormTest, ClosingWithoutPlannedFilesDoesNotAsk) {
    Make(DeadRoot());
    EXPECT_TRUE(Press(&TInternettsjekk::AvbrytBtnClick));
    EXPECT_TRUE(view.closed);
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(FormTest, ACustomerNumberOfTheWrongFormIsRefused) {
    Make(DeadRoot());
    struct Case {
        const char* typed;
        bool accepted;
        const char* number;
    };
    // Input is trimmed and upper-cased before it is checked: "  ab1234 " becomes "AB1234", while
    // too few letters, too short or a letter among the digits are refused, each with one box; an
    // empty box is accepted with no number.
    const Case cases[] = {
        {"", true, ""},
        {"  ab1234 ", true, "AB1234"},
        {"AB", false, ""},
        {"A1234", false, ""},
        {"AB12C4", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Cleared per case so that each case counts only its own boxes.
        view.boxes.clear();
        form->Control("KundenummerEdit").Caption = c.typed;
        bool accepted = false;
        ASSERT_TRUE(loop.Guard([&] { accepted = form->CheckCustomerNumber(); }));
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(form->FCustomerNumber, c.number);
        EXPECT_EQ(view.boxes.size(), c.accepted ? 0u : 1u);
    }
    // The accepted number was remembered exactly as typed, in the user's key.
    auto key = platform::RegistryKey::Open(platform::RegistryRoot::CurrentUser, "\\SOFTWARE\\Tornivo\\Zav\\2.50", false);
    ASSERT_TRUE(key);
    // The last accepted input is stored untrimmed; the refused cases after it leave it unchanged.
    EXPECT_EQ(key->ReadString("PlanKundenummer").value_or(""), "  ab1234 ");
}

TEST_F(FormTest, TheBetaSwitchNeedsCtrlAndAReleaseInsideTheLabel) {
    Make(DeadRoot());
    // Release points from 0 to w and from 0 to h count as inside, so the edges toggle while w + 1
    // or -1 do not.
    const int w = form->Control("BetaLabel").Width, h = form->Control("BetaLabel").Height;
    struct Case {
        TMouseButton down;
        bool ctrlDown;
        TMouseButton up;
        bool ctrlUp;
        int x, y;
        bool toggles;
    };
    const Case cases[] = {
        {TMouseButton::Left, true, TMouseButton::Left, true, 10, 10, true},
        {TMouseButton::Left, true, TMouseButton::Left, true, 0, 0, true},  // edges are inside
        {TMouseButton::Left, true, TMouseButton::Left, true, w, h, true},
        {TMouseButton::Left, true, TMouseButton::Left, true, w + 1, 10, false},
        {TMouseButton::Left, true, TMouseButton::Left, true, 10, h + 1, false},
        {TMouseButton::Left, true, TMouseButton::Left, true, -1, 10, false},
        {TMouseButton::Left, false, TMouseButton::Left, true, 10, 10, false},  // no Ctrl at the press
        {TMouseButton::Left, true, TMouseButton::Left, false, 10, 10, false},  // Ctrl let go
        {TMouseButton::Right, true, TMouseButton::Left, true, 10, 10, false},
    };
    for (const Case& c : cases) {
        // Traces the case by its index in the table.
        SCOPED_TRACE(&c - cases);
        // All cases run on the same form, so FBeta carries over; each case only checks whether it
        // changed.
        const bool before = form->FBeta;
        ASSERT_TRUE(loop.Guard([&] {
            form->BetaLabelMouseDown(c.down, c.ctrlDown);
            form->BetaLabelMouseUp(c.up, c.ctrlUp, c.x, c.y);
        }));
        EXPECT_EQ(form->FBeta != before, c.toggles);
        // Every case ends with the switch disarmed, whether or not it toggled, and the caption
        // follows FBeta.
        EXPECT_FALSE(form->FBetaArmed);
        EXPECT_EQ(form->Control("BetaLabel").Caption, form->FBeta ? hoved_text::kBetaCaption : "");
    }
}

// Switching on shows the warning box; switching off again adds no box, so the count stays at 1.
TEST_F(FormTest, TheBetaWarningShowsOnlyWhenSwitchingOn) {
    Make(DeadRoot());
    ASSERT_TRUE(loop.Guard([&] {
        form->BetaLabelMouseDown(TMouseButton::Left, true);
        // A release of another button leaves the armed press as it is.
        form->BetaLabelMouseUp(TMouseButton::Right, true, 5, 5);
        // A Right release leaves the Left press with Ctrl armed, so the next Left release still
        // switches.
        EXPECT_TRUE(form->FBetaArmed);
        form->BetaLabelMouseUp(TMouseButton::Left, true, 5, 5);
    }));
    EXPECT_TRUE(form->FBeta);
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(view.boxes[0], std::string(hoved_text::kWarningTitle) + "|" + hoved_text::kBetaWarning);
    ASSERT_TRUE(loop.Guard([&] {
        form->BetaLabelMouseDown(TMouseButton::Left, true);
        form->BetaLabelMouseUp(TMouseButton::Left, true, 5, 5);
    }));
    EXPECT_FALSE(form->FBeta);
    EXPECT_EQ(view.boxes.size(), 1u);
}

TEST_F(FormTest, ASecondRunAfterTilbakeStartsAfreshAndTheRedTextStays) {
    // The first run finds no update list on the server and fails.
    nginx = std::make_unique<test::Nginx>(web.Path());
    Make("http://127.0.0.1:" + std::to_string(nginx->Port()) + "/");
    EXPECT_TRUE(Press(&TInternettsjekk::NesteBtnClick));
    ASSERT_TRUE(PumpUntil([&] { return !view.errors.empty(); }));
    EXPECT_EQ(form->Control("SjekkLabel").FontColor, kColorRed);
    EXPECT_EQ(form->FPage, 1);

    // The list is written only after the failure, so the second run finds it.
    std::filesystem::create_directories(web.File("oppdat"));
    test::WriteFile(web.File("oppdat/oppdat.dtz"), test::Gzip("[Alle]\r\n[Zav]\r\n"));
    EXPECT_TRUE(Press(&TInternettsjekk::TilbakeBtnClick));
    EXPECT_EQ(form->FPage, 0);
    // TilbakeBtn ends the first run: no engine and no counted transfers are left.
    EXPECT_EQ(form->FTransferCount, 0);
    EXPECT_EQ(InternetFile.load(), nullptr);

    // The second run: a new engine, the list, and page 2; the status text stays red.
    EXPECT_TRUE(Press(&TInternettsjekk::NesteBtnClick));
    EXPECT_NE(InternetFile.load(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return form->FPage == 2; })) << form->Control("SjekkLabel").Caption;
    EXPECT_EQ(form->Control("Label3").Caption, hoved_text::kNothingNew);
    // The second run succeeds, yet the status label keeps the red colour of the first failure.
    EXPECT_EQ(form->Control("SjekkLabel").FontColor, kColorRed);
    ASSERT_TRUE(form->FUpdateList);
    EXPECT_EQ(InternetFile.load(), nullptr);  // shut down when the transfers finished

    // Once more from page 2: the list is fetched again.
    EXPECT_TRUE(Press(&TInternettsjekk::TilbakeBtnClick));
    EXPECT_TRUE(Press(&TInternettsjekk::NesteBtnClick));
    ASSERT_TRUE(PumpUntil([&] { return form->FPage == 2; }));
    // Three requests in all: the failed first run and two successful ones, so the list is not kept
    // between runs.
    EXPECT_EQ(nginx->AccessLog(3).size(), 3u);
}

TEST_F(FormTest, ARefusedQueueEndsTheRunInsteadOfWaiting) {
    // A root URL the engine cannot use: the queue is refused at once.
    Make("gopher://127.0.0.1/");
    // The refusal goes through the error routine, which ends the event, so Press returns false.
    EXPECT_FALSE(Press(&TInternettsjekk::NesteBtnClick));
    ASSERT_EQ(view.errors.size(), 1u);
    EXPECT_EQ(view.errors[0], hoved_text::kUnknownError);
    EXPECT_EQ(InternetFile.load(), nullptr);
    EXPECT_FALSE(loop.TimerEnabled());
}

}  // namespace
}  // namespace zav
