#pragma once
// What the window tests need around the wizard: a virtual X server (Xvfb) with the test's own
// connection to it, pictures of windows on it and PNG files of them, the programs the test runs
// (the wizard, xdotool) as owned child processes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace zav::test {

// The full path of `program` on PATH; empty when it is not there.
std::string FindProgram(const std::string& program);

// The environment of this process with `overrides` ("NAME=value") put in, and every variable
// named in `removed` taken out.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides,
                                         const std::vector<std::string>& removed = {});

// A program started by the test. Ends it (SIGTERM, then SIGKILL) when the test did not.
class ChildProcess {
public:
    // Starts `argv` with `env`; standard output and error go to `outputFile` (appended), standard
    // input is /dev/null. Started() says whether it runs.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& outputFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    // Waits up to `limit` for the program to end: its exit status, or -1 for a signal; nothing
    // while it still runs.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    bool Running();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs `argv` with `env` to its end (killed after `limit`): its exit status, -1 when it did not
// end normally; its output is appended to `outputFile`.
int RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& outputFile, std::chrono::milliseconds limit);

struct Rgb {
    uint8_t r, g, b;
};

// A picture of a window: rows of RGB pixels from the top left.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    Rgb At(int x, int y) const;
    // How many pixels of the rectangle (clipped to the picture) pass `test`.
    int Count(int x, int y, int w, int h, const std::function<bool(Rgb)>& test) const;
    bool operator==(const Picture& other) const = default;
};

// Writes `picture` as an 8-bit RGB PNG file; false when the file cannot be written.
bool WritePng(const Picture& picture, const std::string& path);

// Xvfb with one screen of `width` x `height` at 24 bits, on the first free display number (the
// server picks it and reports it), and the test's own connection to it.
class VirtualScreen {
public:
    VirtualScreen(int width, int height);
    ~VirtualScreen();
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;

    bool Started() const { return display_ != nullptr; }
    // Why the server did not start.
    const std::string& Error() const { return error_; }
    // The display name for DISPLAY, e.g. ":1".
    const std::string& Name() const { return name_; }

    // A mapped top-level window titled `title`, other than `except`; 0 when none shows within
    // `limit`.
    unsigned long WaitForWindow(const std::string& title, std::chrono::milliseconds limit,
                                unsigned long except = 0);
    // Waits up to `limit` until `window` is no longer mapped (or no longer exists).
    bool WaitUnmapped(unsigned long window, std::chrono::milliseconds limit);
    // The window's content as the screen shows it; nothing when it cannot be read.
    std::optional<Picture> Capture(unsigned long window);
    // Where the window's client area stands on the screen, and the size range it asks the window
    // manager for (a window that cannot be resized asks for one size only).
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
        int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    };
    std::optional<Geometry> GeometryOf(unsigned long window);
    // Asks the window to close the way a title bar's close button does (WM_DELETE_WINDOW).
    bool RequestClose(unsigned long window);

private:
    bool Mapped(unsigned long window);

    pid_t pid_ = -1;
    _XDisplay* display_ = nullptr;
    std::string name_;
    std::string error_;
};

}  // namespace zav::test
