// The wizard's native window under Wine on a virtual X server, pressed through its three pages with
// real X input (xdotool): Enter for the default button, typing into the edit box, Escape through
// the form's close query. The tests tell the pages apart by what the window shows (the edit box,
// which buttons have black text) and keep a picture of each page in <build>/artefacts.

#include <filesystem>
#include <memory>
#include <thread>

#include "tests/win32-wizard/WineFixture.h"
#include "tests/wizard-window/WindowHarness.h"

namespace zav::test {
namespace {

using namespace std::chrono_literals;

// Where the tests look in the window's 372 x 253 client area: just inside controls of the form.
struct Area {
    int x, y, w, h;
};
constexpr Area kEditInside{19, 121, 115, 16};   // KundenummerEdit, 16,118 121 x 22 on page 0
constexpr Area kTilbakeText{128, 226, 67, 17};  // TilbakeBtn, 124,222 75 x 25 (on the button panel)
constexpr Area kNesteText{203, 226, 67, 17};    // NesteBtn, 199,222 75 x 25
constexpr Area kTopText{16, 12, 340, 72};       // Label1 (page 0), MeldingLbl (page 1), Label3 (page 2)
constexpr Area kSjekkLabel{26, 110, 320, 30};   // in the status group of page 1
constexpr Area kBetaLabel{310, 166, 50, 39};

// The edit box's white; Wine's window background is a light grey (245, 245, 245).
bool IsWhite(Rgb c) { return c.r >= 252 && c.g >= 252 && c.b >= 252; }
// Black text; the text of a disabled control is grey and does not count.
bool IsInk(Rgb c) { return c.r < 90 && c.g < 90 && c.b < 90; }
bool IsRed(Rgb c) { return c.r >= 150 && c.g < 100 && c.b < 100; }

int Count(const Picture& p, Area a, bool (*test)(Rgb)) { return p.Count(a.x, a.y, a.w, a.h, test); }
bool EditShows(const Picture& p) { return Count(p, kEditInside, IsWhite) > kEditInside.w * kEditInside.h / 2; }
bool HasText(const Picture& p, Area a) { return Count(p, a, IsInk) >= 10; }

// A message box once its text is drawn.
bool HasAnyText(const Picture& p) { return p.Count(0, 0, p.width, p.height, IsInk) >= 100; }

bool OnPage0(const Picture& p) { return EditShows(p) && HasText(p, kNesteText) && !HasText(p, kTilbakeText); }
// Page 1 once the engine's activity shows inside the group box (the timer's first refresh).
bool OnPage1(const Picture& p) {
    return !EditShows(p) && !HasText(p, kNesteText) && !HasText(p, kTilbakeText) && HasText(p, kSjekkLabel);
}
bool BetaShows(const Picture& p) { return OnPage0(p) && Count(p, kBetaLabel, IsRed) >= 20; }
bool OnPage2(const Picture& p) { return !EditShows(p) && HasText(p, kNesteText) && HasText(p, kTilbakeText); }

class WineWindowTest : public WineFixture {
protected:
    void SetUp() override {
        WineFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"Xvfb", "xdotool"}) {
            if (FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed: the window cannot be driven";
        }
        screen_ = std::make_unique<VirtualScreen>(800, 600);
        ASSERT_TRUE(screen_->Started()) << screen_->Error();
        RestartServer();  // a session whose desktop the wizard's window opens on
        std::filesystem::create_directories(WineSetting("ZAV_ARTEFACTS_DIR"));
    }

    void StartWizard(const std::string& rootUrl) {
        const std::vector<std::string> env =
            WineEnvironment({"DISPLAY=" + screen_->Name(), "ZAV_ROOT_URL=" + rootUrl,
                             "ZAV_BDE_LIBRARY=" + WindowsPath(Path("no-idapi32.dll"))});
        wizard_ = std::make_unique<ChildProcess>(std::vector<std::string>{WineSetting("ZAV_WINE"), Wizard(false)}, env,
                                                 LogFile());
        ASSERT_TRUE(wizard_->Started());
        window_ = screen_->WaitForWindow(wine_texts::kCaption, 60s);
        ASSERT_NE(window_, 0u) << "no window; the wizard said: " << ReadFile(LogFile());
    }
    std::string LogFile() const { return Path("runs/window.out"); }

    void Xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), FindProgram("xdotool"));
        const int status =
            RunToEnd(args, EnvironmentWith({"DISPLAY=" + screen_->Name()}), Path("runs/xdotool.log"), 15s);
        ASSERT_EQ(status, 0) << "xdotool failed: " << ReadFile(Path("runs/xdotool.log"));
    }
    void Keys(const std::vector<std::string>& keys) {
        std::vector<std::string> args = {"windowfocus", "--sync", std::to_string(window_), "key", "--delay", "50"};
        args.insert(args.end(), keys.begin(), keys.end());
        Xdotool(args);
    }
    void Type(const std::string& text) {
        Xdotool({"windowfocus", "--sync", std::to_string(window_), "type", "--delay", "50", text});
    }

    // The window once it shows what `shows` looks for and has stopped changing (two equal pictures
    // in a row), kept as <name>.png; fails the test after 30 s, keeping the last picture.
    Picture WaitForPicture(bool (*shows)(const Picture&), const std::string& name) {
        return WaitForPicture(window_, shows, name);
    }
    Picture WaitForPicture(unsigned long window, bool (*shows)(const Picture&), const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::optional<Picture> last;
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<Picture> now = screen_->Capture(window);
            if (now && shows(*now) && last && *now == *last) {
                Keep(*now, name + ".png");
                return *now;
            }
            last = std::move(now);
            std::this_thread::sleep_for(150ms);
        }
        if (last) Keep(*last, name + "-timeout.png");
        ADD_FAILURE() << "the window never showed " << name << "; the wizard said: " << ReadFile(LogFile());
        return last ? *last : Picture{};
    }
    void Keep(const Picture& picture, const std::string& file) {
        EXPECT_TRUE(WritePng(picture, WineSetting("ZAV_ARTEFACTS_DIR") + "/" + file)) << file;
    }

    void TearDown() override {
        wizard_.reset();  // ends the wizard if the test did not
        if (screen_) RestartServer();  // before the screen goes, and the session's desktop with it
        screen_.reset();
    }

    std::unique_ptr<VirtualScreen> screen_;
    std::unique_ptr<ChildProcess> wizard_;
    unsigned long window_ = 0;
};

// The three pages: the customer number typed, Enter for "Neste >", page 1 while the server takes
// its time, the last page once the (up-to-date) list has come, Enter there (nothing to start) and
// Escape to close.
TEST_F(WineWindowTest, EnterRunsThroughTheThreePages) {
    // Page 1 stays for a few seconds: the server waits before it answers.
    const std::string list = "[Alle]\r\nURLHttp=http://127.0.0.1:1/filer/\r\n[Zav]\r\n";
    const std::string body = Gzip(list);
    ScriptedServer server({{Read(), PauseMs(4000),
                            SendText("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body),
                            CloseConn()}});
    StartWizard("http://127.0.0.1:" + std::to_string(server.Port()) + "/");

    const Picture page0 = WaitForPicture(OnPage0, "win32-wizard-page0");
    EXPECT_EQ(page0.width, 372);
    EXPECT_EQ(page0.height, 253);
    EXPECT_GE(Count(page0, kTopText, IsInk), 300) << "the introduction is missing";

    Type("AB123");
    Keys({"Return"});
    const Picture page1 = WaitForPicture(OnPage1, "win32-wizard-page1");
    EXPECT_GE(Count(page1, kTopText, IsInk), 300) << "the transfer text is missing";

    const Picture page2 = WaitForPicture(OnPage2, "win32-wizard-page2");
    EXPECT_GE(Count(page2, kTopText, IsInk), 100) << "the result text is missing";
    // The number went from the edit box into the form, which stored it as typed.
    EXPECT_EQ(UserValue("PlanKundenummer"), "AB123");
    ASSERT_EQ(server.Connections(), 1u);
    const std::vector<std::string> requests = server.Requests(0);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /oppdat/oppdat.dtz HTTP/1.1\r\n", 0), 0u) << requests[0];

    // Enter on the last page presses "Neste >", which with nothing to start marks the run done;
    // Escape closes the window.
    Keys({"Return", "Escape"});
    const std::optional<int> ended = wizard_->Wait(30s);
    ASSERT_TRUE(ended.has_value()) << "the wizard did not end; it said: " << ReadFile(LogFile());
    EXPECT_EQ(*ended, 0) << ReadFile(LogFile());
}

// The keys of a dialog and the mouse on the first page: Tab goes from the edit box past the
// disabled "< Tilbake" to "Neste >" and then "Avslutt"; a Ctrl + left click on the (empty) beta
// field switches beta on, with the warning as a message box owned by the window; Space on
// "Avslutt" closes the wizard before it has fetched anything.
TEST_F(WineWindowTest, TabOrderBetaSwitchAndAvslutt) {
    ScriptedServer server({{Read(), HoldOpen()}});
    StartWizard("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
    WaitForPicture(OnPage0, "win32-wizard-page0-before-beta");

    Xdotool({"mousemove", "--window", std::to_string(window_), std::to_string(kBetaLabel.x + 25),
             std::to_string(kBetaLabel.y + 20), "keydown", "ctrl", "click", "1", "keyup", "ctrl"});
    const unsigned long warning = screen_->WaitForWindow("Advarsel", 30s, window_);
    ASSERT_NE(warning, 0u) << "no warning box; the wizard said: " << ReadFile(LogFile());
    WaitForPicture(warning, HasAnyText, "win32-wizard-beta-warning");
    Xdotool({"windowfocus", "--sync", std::to_string(warning), "key", "Return"});
    ASSERT_TRUE(screen_->WaitUnmapped(warning, 15s)) << "the warning box stayed open";
    WaitForPicture(BetaShows, "win32-wizard-page0-beta");

    Keys({"Tab", "Tab", "space"});
    const std::optional<int> ended = wizard_->Wait(30s);
    ASSERT_TRUE(ended.has_value()) << "Space did not press Avslutt; the wizard said: " << ReadFile(LogFile());
    EXPECT_EQ(*ended, 1) << "the wizard closed on page 0 counts as not done";
    EXPECT_EQ(server.Connections(), 0u) << "Space pressed \"Neste >\"";
}

// Closing while a file is planned asks first, in a box owned by the window: Escape (Cancel) keeps
// the wizard, and the window still answers; the close box asks again, and OK closes it.
TEST_F(WineWindowTest, ClosingWithAFilePlannedAsksFirst) {
    // The installer's server holds its reply; the list names it as the base of the files.
    ScriptedServer files({{Read(), HoldOpen()}});
    const std::string list = "[Alle]\r\nURLHttp=http://127.0.0.1:" + std::to_string(files.Port()) +
                             "/filer/\r\n[Zav]\r\nFull=2.53;$00000000;ZavSetup.exe;1000\r\n";
    const std::string body = Gzip(list);
    ScriptedServer listServer({{Read(),
                                SendText("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\nConnection: close\r\n\r\n" + body),
                                CloseConn()}});
    StartWizard("http://127.0.0.1:" + std::to_string(listServer.Port()) + "/");
    WaitForPicture(OnPage0, "win32-wizard-page0-full");
    Keys({"Return"});
    // The installer's request arrives and is held: page 1 with one file planned.
    ASSERT_TRUE(files.WaitScriptDone(0, 30s)) << ReadFile(LogFile());
    ASSERT_EQ(files.Requests(0).size(), 1u);
    EXPECT_EQ(files.Requests(0)[0].rfind("GET /filer/ZavSetup.exe HTTP/1.1\r\n", 0), 0u) << files.Requests(0)[0];
    WaitForPicture(OnPage1, "win32-wizard-page1-fetching");

    Keys({"Escape"});
    const unsigned long question = screen_->WaitForWindow(wine_texts::kCaption, 30s, window_);
    ASSERT_NE(question, 0u) << "no question; the wizard said: " << ReadFile(LogFile());
    WaitForPicture(question, HasAnyText, "win32-wizard-close-question");
    Xdotool({"windowfocus", "--sync", std::to_string(question), "key", "Escape"});  // Cancel
    ASSERT_TRUE(screen_->WaitUnmapped(question, 20s));
    EXPECT_TRUE(wizard_->Running()) << "Cancel closed the wizard";

    ASSERT_TRUE(screen_->RequestClose(window_));
    const unsigned long again = screen_->WaitForWindow(wine_texts::kCaption, 30s, window_);
    ASSERT_NE(again, 0u) << "the close box asked nothing; the wizard said: " << ReadFile(LogFile());
    Xdotool({"windowfocus", "--sync", std::to_string(again), "key", "Return"});  // OK
    const std::optional<int> ended = wizard_->Wait(30s);
    ASSERT_TRUE(ended.has_value()) << "OK did not close the wizard; it said: " << ReadFile(LogFile());
    EXPECT_EQ(*ended, 1) << ReadFile(LogFile());
}

}  // namespace
}  // namespace zav::test
