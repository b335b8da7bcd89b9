#pragma once
// The console a command-line tool writes to (GetConsoleMode on Windows; isatty here).

#include <cstdio>
#include <string>

#include <unistd.h>

namespace zav::platform {

// True when `stream` is an interactive terminal, where a line can be redrawn in place.
inline bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

// A progress line on `stream`: redrawn in place on a terminal, one plain line per Show
// otherwise. The line is ended by End or when the object goes.
class ProgressLine {
public:
    explicit ProgressLine(std::FILE* stream = stderr) : stream_(stream), terminal_(IsTerminal(stream)) {}
    ~ProgressLine() { End(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool OnTerminal() const { return terminal_; }
    void Show(const std::string& text) {
        if (terminal_) {
            std::fprintf(stream_, "\r%s\x1b[K", text.c_str());
            shown_ = true;
        } else {
            std::fprintf(stream_, "%s\n", text.c_str());
        }
        std::fflush(stream_);
    }
    // Ends a line drawn in place, so that what follows starts on a line of its own.
    void End() {
        if (terminal_ && shown_) std::fputc('\n', stream_);
        shown_ = false;
    }

private:
    std::FILE* stream_;
    bool terminal_;
    bool shown_ = false;
};

}  // namespace zav::platform
