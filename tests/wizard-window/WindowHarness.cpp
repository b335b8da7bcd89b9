/*
 * Helpers for tests that run a program under a private X server and look at its windows.
 * ChildProcess starts a program with posix_spawn, sends its output to a file, polls it with
 * non-blocking waitpid, and on destruction ends a program that is still running. VirtualScreen
 * starts Xvfb, reads the display number Xvfb chooses over a pipe, and connects to it. It then
 * finds top-level windows by title, waits for them to unmap, reads their pixels into a Picture,
 * reads their geometry and size hints, and asks them to close. WritePng saves a Picture as a PNG
 * file using only zlib.
 */
#include "tests/wizard-window/WindowHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Last: the X headers define macros (None, Status, Bool) that must not meet other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace zav::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Splits PATH at ':' and skips empty entries. When PATH is unset it searches "/usr/bin:/bin". It
// returns the first candidate that is executable, or an empty string if none is. For PATH "a::b"
// it tries a/<program>, skips the empty piece, then tries b/<program>. After the last piece, start
// becomes size()+1 and the loop ends.
std::string FindProgram(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start);
        if (!candidate.empty()) {
            candidate += "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

// Copies the current environment but drops every name in `removed` and every name that an override
// sets. It then appends the overrides at the end. So with HOME=/x in the environment and the
// override HOME=/y, the result holds only HOME=/y, as its last entry.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides,
                                         const std::vector<std::string>& removed) {
    // The name is the text before the first '='. An entry with no '=' counts as all name.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = nameOf(entry);
        bool drop = false;
        for (const std::string& r : removed) drop = drop || r == name;
        for (const std::string& o : overrides) drop = drop || nameOf(o) == name;
        if (!drop) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

namespace {

// The pointers point into `strings`, so they stay valid only while that vector lives and is not
// changed. The final nullptr ends the list, as posix_spawn requires for argv and envp.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts `argv`; stdin from /dev/null, stdout and stderr appended to `outputFile`. -1 on failure.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& outputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // fd 1 is opened first and then duplicated onto 2. Both streams therefore share one O_APPEND
    // file description, and their output interleaves in one file instead of overwriting.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args = Pointers(argv), vars = Pointers(env);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must already be a path, for example one returned
    // by FindProgram.
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), vars.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// A program ended by a signal yields -1. A normal exit always yields 0 to 255, so -1 cannot be
// mistaken for an exit code.
int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& outputFile)
    : pid_(Spawn(argv, env, outputFile)) {}

ChildProcess::~ChildProcess() {
    // Does nothing when the program never started or has already been reaped.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM gets two seconds to work. After that, SIGKILL and a blocking waitpid make sure the
    // child is reaped and no zombie is left.
    if (!Wait(2s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
    // Once reaped, the cached status is returned and waitpid is not called again for this pid. A
    // pid_ that is not positive gives nothing.
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = StatusOf(raw);
            return status_;
        }
        // The deadline is checked after the waitpid call, so a limit of 0 ms still checks once.
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Wait(0ms) checks once without blocking, and reaps the child if it has exited.
bool ChildProcess::Running() { return pid_ > 0 && !Wait(0ms); }

int RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& outputFile, std::chrono::milliseconds limit) {
    ChildProcess child(argv, env, outputFile);
    if (!child.Started()) return -1;
    auto status = child.Wait(limit);
    // Returns -1 when the program did not start, ran past the limit, or was ended by a signal.
    return status ? *status : -1;  // the destructor ends a program that hangs
}

Rgb Picture::At(int x, int y) const {
    // Pixels are stored row by row with 3 bytes each, and there is no bounds check. In a picture
    // 10 wide, (2,1) starts at byte (1*10+2)*3 = 36.
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

int Picture::Count(int x, int y, int w, int h, const std::function<bool(Rgb)>& test) const {
    int n = 0;
    // The rectangle is clipped to the picture. With x=-5 and w=10, only columns 0 to 4 are
    // counted.
    for (int row = std::max(y, 0); row < std::min(y + h, height); ++row)
        for (int col = std::max(x, 0); col < std::min(x + w, width); ++col)
            if (test(At(col, row))) ++n;
    return n;
}

namespace {

// PNG stores all integers most significant byte first.
void PutBigEndian(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The length covers only the data. The CRC from zlib covers the type and the data together,
// starting from 0.
void PutChunk(std::string& out, const char* type, const std::string& data) {
    PutBigEndian(out, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    PutBigEndian(out, static_cast<uint32_t>(
                          crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

bool WritePng(const Picture& picture, const std::string& path) {
    // Each row is stored unfiltered: a 0 byte, then its pixels.
    std::string raw;
    // Assumes rgb holds width*height*3 bytes, in the layout that At uses.
    const size_t rowBytes = static_cast<size_t>(picture.width) * 3;
    for (int y = 0; y < picture.height; ++y) {
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(picture.rgb.data()) + static_cast<size_t>(y) * rowBytes, rowBytes);
    }
    // compressBound gives the worst-case size. compress2 at level 9 then sets packedSize to the
    // real length, and the buffer is cut to that length.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 9) != Z_OK)
        return false;
    packed.resize(packedSize);

    std::string header;
    PutBigEndian(header, static_cast<uint32_t>(picture.width));
    PutBigEndian(header, static_cast<uint32_t>(picture.height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter choice, no interlace
    // The fixed eight-byte PNG signature.
    std::string file = "\x89PNG\r\n\x1a\n";
    PutChunk(file, "IHDR", header);
    PutChunk(file, "IDAT", packed);
    PutChunk(file, "IEND", "");

    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    // fclose is checked as well, because buffered data may only fail to reach the file when it is
    // closed.
    return std::fclose(out) == 0 && written;
}

namespace {

// A window that goes away between two requests gives an X error; Xlib's default handler would
// end the test program.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// The bit position and width of a colour mask (0xFF0000: 16 and 8).
void MaskShape(unsigned long mask, int& shift, int& bits) {
    shift = 0;
    bits = 0;
    if (mask == 0) return;
    while ((mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    while ((mask & 1) != 0) {
        mask >>= 1;
        ++bits;
    }
}

// Scales a channel to 0 to 255 using the mask's width. With a 5-bit mask, 31 becomes 255 and 16
// becomes 16*255/31 = 131.
uint8_t Channel(unsigned long pixel, unsigned long mask) {
    int shift = 0, bits = 0;
    MaskShape(mask, shift, bits);
    if (bits == 0) return 0;
    const unsigned long value = (pixel & mask) >> shift;
    return static_cast<uint8_t>(value * 255 / ((1ul << bits) - 1));
}

}  // namespace

VirtualScreen::VirtualScreen(int width, int height) {
    const std::string xvfb = FindProgram("Xvfb");
    if (xvfb.empty()) {
        error_ = "Xvfb is not on PATH";
        return;
    }
    // Xvfb picks the first free display number itself and writes it to this pipe.
    int fds[2];
    // O_CLOEXEC keeps both ends out of Xvfb. Only the write end reaches it, as fd 3, through dup2.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "no pipe";
        return;
    }
    const int readEnd = fds[0], writeEnd = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 3);  // dup2 clears close-on-exec
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::vector<std::string> argv = {xvfb, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> args = Pointers(argv);
    const int rc = ::posix_spawn(&pid_, xvfb.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(writeEnd);
    if (rc != 0) {
        pid_ = -1;
        ::close(readEnd);
        error_ = "Xvfb cannot be started";
        return;
    }
    std::string number;
    const auto deadline = Clock::now() + 15s;
    // Reads until a newline arrives, for at most 15 s. A poll timeout of 100 ms just repeats the
    // loop, while end of file or a read error stops it.
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{readEnd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        const ssize_t n = ::read(readEnd, buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    ::close(readEnd);
    if (number.find('\n') == std::string::npos) {
        error_ = "Xvfb reported no display number";
        return;
    }
    // For example, "1\n" becomes ":1".
    name_ = ":" + number.substr(0, number.find('\n'));
    // The handler applies to the whole process and is set before connecting, so errors on this
    // connection do not end the tests.
    XSetErrorHandler(IgnoreXError);
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) error_ = "cannot connect to Xvfb on " + name_;
}

VirtualScreen::~VirtualScreen() {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// False also when the window has gone away: the attribute query fails, and IgnoreXError swallows
// the error.
bool VirtualScreen::Mapped(unsigned long window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// Polls every 50 ms for a root child whose name equals `title` exactly and that is viewable.
// `except` skips one known window, for example so a caller can find a second window with the same
// title. Returns 0 when the limit passes.
unsigned long VirtualScreen::WaitForWindow(const std::string& title, std::chrono::milliseconds limit,
                                           unsigned long except) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        ::Window root = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        unsigned long found = 0;
        // With no window manager the programs' top-level windows are the root's own children.
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) != 0) {
            for (unsigned int i = 0; i < count && found == 0; ++i) {
                if (children[i] == except) continue;
                char* name = nullptr;
                if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
                    if (title == name && Mapped(children[i])) found = children[i];
                    XFree(name);
                }
            }
            if (children != nullptr) XFree(children);
        }
        if (found != 0 || Clock::now() >= deadline) return found;
        std::this_thread::sleep_for(50ms);
    }
}

// Returns true at once when the window is already unmapped or gone.
bool VirtualScreen::WaitUnmapped(unsigned long window, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Mapped(window)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Reads the window from the server one pixel at a time. Each pixel is split through the image's
// own colour masks, so the Picture is plain RGB whatever the server's pixel format.
std::optional<Picture> VirtualScreen::Capture(unsigned long window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0 || attributes.map_state != IsViewable)
        return std::nullopt;
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    Picture picture;
    picture.width = attributes.width;
    picture.height = attributes.height;
    picture.rgb.reserve(static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            picture.rgb.push_back(Channel(pixel, image->red_mask));
            picture.rgb.push_back(Channel(pixel, image->green_mask));
            picture.rgb.push_back(Channel(pixel, image->blue_mask));
        }
    }
    XDestroyImage(image);
    return picture;
}

// The position comes from translating the window's origin into root coordinates. The minimum and
// maximum sizes stay at Geometry's defaults unless the window's normal hints set them.
std::optional<VirtualScreen::Geometry> VirtualScreen::GeometryOf(unsigned long window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return std::nullopt;
    Geometry g;
    ::Window child = 0;
    if (XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &g.x, &g.y, &child) == 0)
        return std::nullopt;
    g.width = attributes.width;
    g.height = attributes.height;
    XSizeHints hints;
    long supplied = 0;
    if (XGetWMNormalHints(display_, window, &hints, &supplied) != 0) {
        if ((hints.flags & PMinSize) != 0) {
            g.minWidth = hints.min_width;
            g.minHeight = hints.min_height;
        }
        if ((hints.flags & PMaxSize) != 0) {
            g.maxWidth = hints.max_width;
            g.maxHeight = hints.max_height;
        }
    }
    return g;
}

// Sends the WM_DELETE_WINDOW message that a window manager sends for a close request; the program
// decides what to do with it. The result tells only whether the event was sent. XFlush pushes it
// to the server at once, because nothing else here flushes.
bool VirtualScreen::RequestClose(unsigned long window) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display_, window, False, NoEventMask, &event) != 0;
    XFlush(display_);
    return sent;
}

}  // namespace zav::test
