// The wizard's window end to end: zavinst on a virtual X server, driven by real X input through
// xdotool (keys, typing, Ctrl + click), fetching its update list from servers on loopback. The
// tests tell the pages apart by what the window shows (the edit box, which buttons are enabled,
// red text) and keep a picture of each page in <build>/artefacts for a person to look at.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "tests/transfer/TestServers.h"
#include "tests/wizard-window/WindowHarness.h"

namespace zav {
namespace {

using namespace std::chrono_literals;
using test::Picture;
using test::Rgb;

constexpr char kTitle[] = "ZAV internett installasjon";
constexpr char kWarningTitle[] = "Advarsel";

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

bool IsWhite(Rgb c) { return c.r >= 245 && c.g >= 245 && c.b >= 245; }
// Black text; the text of a disabled control is grey and does not count.
bool IsInk(Rgb c) { return c.r < 90 && c.g < 90 && c.b < 90; }
bool IsRed(Rgb c) { return c.r >= 150 && c.g < 100 && c.b < 100; }

int Count(const Picture& p, Area a, bool (*test)(Rgb)) { return p.Count(a.x, a.y, a.w, a.h, test); }
bool EditShows(const Picture& p) { return Count(p, kEditInside, IsWhite) > kEditInside.w * kEditInside.h / 2; }
bool HasText(const Picture& p, Area a) { return Count(p, a, IsInk) >= 10; }
// A message box once its text is drawn.
bool HasAnyText(const Picture& p) { return p.Count(0, 0, p.width, p.height, IsInk) >= 100; }

bool OnPage0(const Picture& p) { return EditShows(p) && HasText(p, kNesteText) && !HasText(p, kTilbakeText); }
bool OnPage1(const Picture& p) { return !EditShows(p) && !HasText(p, kNesteText); }
bool FailedOnPage1(const Picture& p) {
    return OnPage1(p) && HasText(p, kTilbakeText) && Count(p, kSjekkLabel, IsRed) >= 20;
}
bool OnPage2(const Picture& p) { return !EditShows(p) && HasText(p, kNesteText) && HasText(p, kTilbakeText); }

// An HTTP reply that carries `body` and closes the connection.
std::string Reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

class WizardWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"Xvfb", "xdotool"}) {
            if (test::FindProgram(tool).empty()) missing_ += std::string(missing_.empty() ? "" : ", ") + tool;
        }
        if (missing_.empty()) screen_ = std::make_unique<test::VirtualScreen>(800, 600);
    }
    static void TearDownTestSuite() { screen_.reset(); }

    void SetUp() override {
        if (!missing_.empty()) GTEST_SKIP() << missing_ << " not installed: the window cannot be driven";
        ASSERT_TRUE(screen_->Started()) << screen_->Error();
        std::filesystem::create_directories(ZAV_ARTEFACTS_DIR);
    }

    // Starts the wizard with its window, against the web server at `rootUrl`, with the registry,
    // the data folder and the temporary folder in the test's own folder and no database engine,
    // and waits for its window.
    void StartWizard(const std::string& rootUrl) {
        const std::vector<std::string> env = test::EnvironmentWith(
            {"DISPLAY=" + screen_->Name(), "ZAV_ROOT_URL=" + rootUrl, "ZAV_REGISTRY_MACHINE=" + dir.File("machine.reg"),
             "ZAV_REGISTRY_USER=" + dir.File("user.reg"), "XDG_DATA_HOME=" + dir.File("data"),
             "XDG_CONFIG_HOME=" + dir.File("config"), "TMPDIR=" + dir.Path(),
             "ZAV_BDE_LIBRARY=" + dir.File("no-idapi32.so")},
            {"ZAV_NO_GUI", "ZAV_PRE_VISTA", "ZAV_FTP_PASSWORD", "ZAV_PLAN_LETTERS", "SUDO_UID", "SUDO_GID",
             "PKEXEC_UID"});
        wizard_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{ZAVINST}, env, dir.File("zavinst.log"));
        ASSERT_TRUE(wizard_->Started());
        window_ = screen_->WaitForWindow(kTitle, 20s);
        ASSERT_NE(window_, 0u) << "no window; the wizard said: " << Log();
    }

    std::string Log() const { return test::ReadFile(dir.File("zavinst.log")); }

    // Runs xdotool on the virtual screen with `args`.
    void Xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), test::FindProgram("xdotool"));
        const int status = test::RunToEnd(args, test::EnvironmentWith({"DISPLAY=" + screen_->Name()}),
                                          dir.File("xdotool.log"), 15s);
        ASSERT_EQ(status, 0) << "xdotool failed: " << test::ReadFile(dir.File("xdotool.log"));
    }
    // Gives `window` the keyboard, then presses `keys` (xdotool key names) there.
    void Keys(unsigned long window, const std::vector<std::string>& keys) {
        std::vector<std::string> args = {"windowfocus", "--sync", std::to_string(window), "key", "--delay", "30"};
        args.insert(args.end(), keys.begin(), keys.end());
        Xdotool(args);
    }
    void Type(unsigned long window, const std::string& text) {
        Xdotool({"windowfocus", "--sync", std::to_string(window), "type", "--delay", "30", text});
    }

    // The window once it shows what `shows` looks for and has stopped changing (two equal pictures
    // in a row); fails the test after 20 s, keeping the last picture as <name>-timeout.png.
    Picture WaitForPicture(unsigned long window, bool (*shows)(const Picture&), const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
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
        ADD_FAILURE() << "the window never showed " << name << "; the wizard said: " << Log();
        return last ? *last : Picture{};
    }
    void Keep(const Picture& picture, const std::string& file) {
        EXPECT_TRUE(test::WritePng(picture, std::string(ZAV_ARTEFACTS_DIR) + "/" + file)) << file;
    }

    // Waits for the wizard to end and checks its exit status.
    void ExpectExit(int status) {
        const std::optional<int> ended = wizard_->Wait(20s);
        ASSERT_TRUE(ended.has_value()) << "the wizard did not end; it said: " << Log();
        EXPECT_EQ(*ended, status) << Log();
    }

    static inline std::string missing_;
    static inline std::unique_ptr<test::VirtualScreen> screen_;
    test::TempDir dir{"zav-window"};
    std::unique_ptr<test::ChildProcess> wizard_;
    unsigned long window_ = 0;
};

// The main path with a real web server: the customer number typed into the window, Enter for
// "Neste >", the update list fetched, the last page, Enter there (nothing to start) and Escape.
TEST_F(WizardWindowTest, TypedNumberAndEnterRunThroughToTheLastPage) {
    test::TempDir www{"zav-window-www"};
    test::Nginx nginx(www.Path());
    ASSERT_TRUE(nginx.Started()) << nginx.Error();
    const std::string root = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/";
    std::filesystem::create_directories(www.File("oppdat"));
    // An up-to-date list: nothing to fetch.
    const std::string list = "[Alle]\r\nURLHttp=" + root + "ftp/tornivo\r\n[Zav]\r\n";
    test::WriteFile(www.File("oppdat/oppdat.dtz"), test::Gzip(list));

    StartWizard(root);
    const Picture page0 = WaitForPicture(window_, OnPage0, "wizard-page0");
    // The form's client area, in the middle of the 800 x 600 screen, in one size only.
    const auto geometry = screen_->GeometryOf(window_);
    ASSERT_TRUE(geometry.has_value());
    EXPECT_EQ(geometry->width, 372);
    EXPECT_EQ(geometry->height, 253);
    EXPECT_EQ(geometry->x, (800 - 372) / 2);
    EXPECT_EQ(geometry->y, (600 - 253) / 2);
    EXPECT_EQ(geometry->minWidth, 372);
    EXPECT_EQ(geometry->maxWidth, 372);
    EXPECT_EQ(geometry->minHeight, 253);
    EXPECT_EQ(geometry->maxHeight, 253);
    EXPECT_GE(Count(page0, kTopText, IsInk), 300) << "the introduction is missing";
    EXPECT_EQ(Count(page0, kBetaLabel, IsRed), 0) << "the beta field shows before it is switched on";

    Type(window_, "AB123");
    Keys(window_, {"Return"});
    const Picture page2 = WaitForPicture(window_, OnPage2, "wizard-page2");
    EXPECT_GE(Count(page2, kTopText, IsInk), 100) << "the result text is missing";

    // The number went from the edit box into the model and was checked and stored as typed.
    EXPECT_NE(test::ReadFile(dir.File("user.reg")).find("\"PlanKundenummer\"=\"AB123\""), std::string::npos)
        << test::ReadFile(dir.File("user.reg"));
    const std::vector<std::string> log = nginx.AccessLog(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("\"GET /oppdat/oppdat.dtz HTTP/1.1\""), std::string::npos) << log[0];

    // Enter on the last page presses "Neste >", which with nothing to start marks the run done
    // (exit status 0); Escape closes the window.
    Keys(window_, {"Return", "Escape"});
    ExpectExit(0);
}

// Page 1 while the server holds its reply, then the red failure text when the connection ends,
// a click on "< Tilbake" back to page 0, and the window's close button.
TEST_F(WizardWindowTest, PendingReplyShowsPage1AndAFailureTurnsItRed) {
    test::ScriptedServer server({{test::Read(), test::HoldOpen()}});
    StartWizard("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
    WaitForPicture(window_, OnPage0, "wizard-page0-empty");

    Keys(window_, {"Return"});  // an empty customer number is accepted: no plan is fetched
    ASSERT_TRUE(server.WaitScriptDone(0, 20s)) << Log();
    ASSERT_EQ(server.Requests(0).size(), 1u);
    EXPECT_EQ(server.Requests(0)[0].rfind("GET /oppdat/oppdat.dtz HTTP/1.1\r\n", 0), 0u) << server.Requests(0)[0];
    const Picture page1 = WaitForPicture(window_, OnPage1, "wizard-page1");
    EXPECT_GE(Count(page1, kTopText, IsInk), 300) << "the transfer message is missing";
    EXPECT_EQ(Count(page1, kSjekkLabel, IsRed), 0);

    server.Stop();  // the connection ends without a reply
    WaitForPicture(window_, FailedOnPage1, "wizard-page1-error");

    Xdotool({"mousemove", "--window", std::to_string(window_), "161", "234", "click", "1"});  // TilbakeBtn
    WaitForPicture(window_, OnPage0, "wizard-page0-after-error");

    ASSERT_TRUE(screen_->RequestClose(window_));
    ExpectExit(1);  // the run failed
}

// Ctrl + left click on the (empty) beta field switches beta on: the warning box, then "BETA TEST"
// in red. A plain click does not switch it back. After the box the window still takes input.
TEST_F(WizardWindowTest, CtrlClickOnBetaFieldWarnsAndTheWindowKeepsWorking) {
    test::ScriptedServer server({{test::Read(), test::SendText(Reply(test::Gzip("[Zav]\r\n"))), test::CloseConn()}});
    StartWizard("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
    WaitForPicture(window_, OnPage0, "wizard-page0-before-beta");

    const std::string id = std::to_string(window_);
    Xdotool({"mousemove", "--window", id, "335", "185", "keydown", "ctrl", "click", "1", "keyup", "ctrl"});
    const unsigned long warning = screen_->WaitForWindow(kWarningTitle, 20s);
    ASSERT_NE(warning, 0u) << "no warning box; the wizard said: " << Log();
    WaitForPicture(warning, HasAnyText, "wizard-beta-warning");
    Keys(warning, {"Return"});  // OK
    ASSERT_TRUE(screen_->WaitUnmapped(warning, 20s));
    const Picture beta = WaitForPicture(window_, [](const Picture& p) { return Count(p, kBetaLabel, IsRed) >= 20; },
                                        "wizard-page0-beta");

    // A click without Ctrl changes nothing. The number typed after it shows that the click was
    // handled (events arrive in order), and that the window still reads the keyboard.
    Xdotool({"click", "1"});  // the pointer is still on the field
    Type(window_, "AB123");
    const Picture typed = WaitForPicture(window_, [](const Picture& p) { return HasText(p, kEditInside); },
                                         "wizard-page0-typed");
    EXPECT_EQ(Count(typed, kBetaLabel, IsRed), Count(beta, kBetaLabel, IsRed)) << "the plain click switched beta";
    EXPECT_EQ(screen_->WaitForWindow(kWarningTitle, 0ms), 0u);

    Keys(window_, {"Return"});
    WaitForPicture(window_, OnPage2, "wizard-page2-beta");
    Keys(window_, {"Escape"});
    ExpectExit(1);  // closed on the last page without pressing "Neste >"
}

// Closing while a file is planned asks first: Cancel keeps the wizard, and the window still
// answers; OK closes it.
TEST_F(WizardWindowTest, ClosingWithAFilePlannedAsksFirst) {
    // The installer's server holds its reply; the list names it as the base of the files.
    test::ScriptedServer server({{test::Read(), test::HoldOpen()}});
    const std::string files = "http://127.0.0.1:" + std::to_string(server.Port()) + "/ftp";
    const std::string list = "[Alle]\r\nURLHttp=" + files + "\r\n[Zav]\r\nFull=2.50;$00000000;zavfull.exe;1000\r\n";
    test::ScriptedServer listServer({{test::Read(), test::SendText(Reply(test::Gzip(list))), test::CloseConn()}});
    StartWizard("http://127.0.0.1:" + std::to_string(listServer.Port()) + "/");
    WaitForPicture(window_, OnPage0, "wizard-page0-full");
    Keys(window_, {"Return"});
    // The installer's request arrives and is held: page 1 with one file planned.
    ASSERT_TRUE(server.WaitScriptDone(0, 20s)) << Log();
    ASSERT_EQ(server.Requests(0).size(), 1u);
    EXPECT_EQ(server.Requests(0)[0].rfind("GET /ftp/zavfull.exe HTTP/1.1\r\n", 0), 0u) << server.Requests(0)[0];
    WaitForPicture(window_, OnPage1, "wizard-page1-fetching");

    Keys(window_, {"Escape"});
    const unsigned long question = screen_->WaitForWindow(kTitle, 20s, window_);
    ASSERT_NE(question, 0u) << "no question; the wizard said: " << Log();
    WaitForPicture(question, HasAnyText, "wizard-close-question");
    Keys(question, {"Escape"});  // Cancel
    ASSERT_TRUE(screen_->WaitUnmapped(question, 20s));
    EXPECT_TRUE(wizard_->Running()) << "Cancel closed the wizard";

    ASSERT_TRUE(screen_->RequestClose(window_));
    const unsigned long again = screen_->WaitForWindow(kTitle, 20s, window_);
    ASSERT_NE(again, 0u) << "the window no longer answers after the first question; the wizard said: " << Log();
    Keys(again, {"Return"});  // OK
    ExpectExit(1);
}

}  // namespace
}  // namespace zav
