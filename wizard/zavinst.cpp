// zavinst: the wizard's program entry. With a display it opens the window (native controls on
// Windows, FLTK on Linux); without one (or with ZAV_NO_GUI set) it runs headless and presses the
// buttons itself.

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wizard/HeadlessView.h"
#include "wizard/hoved.h"
#if defined(_WIN32)
#include "wizard/Win32View.h"
#define ZAV_HAVE_WINDOW
#elif defined(ZAV_HAVE_FLTK)
#include "wizard/FltkView.h"
#define ZAV_HAVE_WINDOW
#endif

namespace {

#if defined(_WIN32)
using TWindowView = zav::TWin32View;
bool WindowWanted() { return zav::Win32WindowWanted(); }
#elif defined(ZAV_HAVE_FLTK)
using TWindowView = zav::TFltkView;
bool WindowWanted() { return zav::WindowAvailable(); }
#endif

const char kUsage[] =
    "Usage: zavinst [-demo] [--customer NUMBER] [--beta] [--no-start]\n"
    "\n"
    "ZAV internett installasjon: fetches the update list from the maker's web server, works out\n"
    "which files this machine needs (a full installer, the newest or beta version, a patch for the\n"
    "installed executable, the customer's plan data), downloads them into the working folder and\n"
    "starts the installer, the patch program or the product.\n"
    "\n"
    "  -demo              as the first argument only: a demo run, without customer number\n"
    "  --customer NUMBER  type NUMBER as the customer number (replaces the one remembered)\n"
    "  --beta             switch beta versions on (as Ctrl + left click on the beta field)\n"
    "  --no-start         headless: stop on the last page without starting the program\n"
    "  --help             this text\n"
    "\n"
    "With a display the wizard opens its window; without one, or with ZAV_NO_GUI set, it runs\n"
    "headless: it presses \"Neste >\" itself and prints the pages, the status and message boxes.\n"
    "\n"
    "Settings (environment): ZAV_ROOT_URL, ZAV_FTP_PASSWORD, ZAV_PLAN_LETTERS,\n"
    "ZAV_REGISTRY_MACHINE, ZAV_REGISTRY_USER, XDG_DATA_HOME, TMPDIR, ZAV_PRE_VISTA,\n"
    "ZAV_BDE_LIBRARY. See README.md.\n"
    "\n"
    "Exit status: 0 when the last page was reached and its program started (or there was none);\n"
    "1 when the run failed, the customer number was refused or the program could not start;\n"
    "2 for a bad command line or unusable settings.\n";

int BadUsage(const std::string& message) {
    std::fprintf(stderr, "zavinst: %s\nTry 'zavinst --help'.\n", message.c_str());
    return 2;
}

// Waits a few seconds at most for the engine's thread to end, so that nothing runs against
// memory that the program's exit frees.
void WaitForEngines() {
    // The wait is capped at five seconds, checked every 10 ms, and ends early once no engine is
    // live; if engines are still running at the deadline, main returns anyway.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (zav::TkvInternetFile::LiveEngines() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // The program name is left out, but the whole list, including any "-demo", goes to the form,
    // which checks only the first element for it.
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string customer;
    bool haveCustomer = false, beta = false, startProgram = true;
    // Arguments are handled in order, so "--help --bogus" prints the usage and exits 0, while
    // "--bogus --help" exits 2.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "-demo") {
            // Counts only as the first argument (the form looks there); elsewhere it is ignored.
        } else if (a == "--customer") {
            // The next argument is taken as the number even if it looks like an option:
            // "--customer --beta" sets the customer to "--beta" and does not switch beta on.
            if (i + 1 >= args.size()) return BadUsage("--customer needs a NUMBER");
            customer = args[++i];
            haveCustomer = true;
        } else if (a == "--beta") {
            beta = true;
        } else if (a == "--no-start") {
            startProgram = false;
        } else {
            return BadUsage("unknown argument '" + a + "'");
        }
    }
    std::string settingsError;
    auto settings = zav::TWizardSettings::FromEnvironment(settingsError);
    // Settings that cannot be read from the environment count as unusable and give exit status 2,
    // as the usage text says.
    if (!settings) return BadUsage(settingsError);

    int outcome = 1;
    {
        zav::TMessageLoop loop;
        std::unique_ptr<zav::THeadlessView> headless;
#ifdef ZAV_HAVE_WINDOW
        std::unique_ptr<TWindowView> window;
        // On platforms without a window view, or when no window is wanted, view stays null and the
        // headless view below is used.
        if (WindowWanted()) window = std::make_unique<TWindowView>(loop);
#endif
        zav::TFormView* view = nullptr;
#ifdef ZAV_HAVE_WINDOW
        view = window.get();
#endif
        if (view == nullptr) {
            // Only the headless view receives startProgram, so "--no-start" has no effect when the
            // window is open.
            headless = std::make_unique<zav::THeadlessView>(loop, startProgram);
            view = headless.get();
        }
        std::unique_ptr<zav::TInternettsjekk> form;
        // If the form cannot be built, the run ends with status 1 before any dispatch or error
        // handler is wired to it.
        if (!loop.Guard([&] { form = std::make_unique<zav::TInternettsjekk>(*view, loop, *settings, args); })) {
            std::fprintf(stderr, "zavinst: the wizard could not start\n");
            return 1;
        }
        // This is set only after the form exists, because the lambda calls through form.
        loop.Dispatch = [&](zav::TMessage& m) { form->Dispatch(m); };
        // Exactly one of headless and window is set here, so OnUnhandled reports to whichever view
        // is on screen.
        if (headless) {
            headless->Attach(*form);
            loop.OnUnhandled = [&](const std::string& text) { headless->UnhandledError(text); };
        }
#ifdef ZAV_HAVE_WINDOW
        if (window) {
            window->Attach(*form);
            loop.OnUnhandled = [&](const std::string& text) { window->UnhandledError(text); };
        }
#endif
        // The number is typed in before FormShow runs, so the form starts with it instead of the
        // remembered one.
        if (haveCustomer) form->Control("KundenummerEdit").Caption = customer;
        if (beta) {
            // A press followed by a release with the flag set stands in for Ctrl + left click on
            // the beta field.
            loop.Guard([&] {
                form->BetaLabelMouseDown(zav::TMouseButton::Left, true);
                form->BetaLabelMouseUp(zav::TMouseButton::Left, true, 1, 1);
            });
        }
#ifdef ZAV_HAVE_WINDOW
        // The window is shown before FormShow, so the first page appears in a visible window.
        if (window) window->Show();
#endif
        loop.Guard([&] { form->FormShow(); });
        // Run returns only when the loop ends; only then is the form's Outcome read.
        loop.Run();
        outcome = form->Outcome();
        // The form is released inside the block while the loop and view it was built with still
        // exist.
        form.reset();  // FormDestroy: the engine is shut down
    }
    WaitForEngines();
    return outcome;
}
