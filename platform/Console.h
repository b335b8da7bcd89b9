#pragma once
// The console a command-line tool writes to (GetConsoleMode on Windows; isatty here).

#include <cstdio>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace zav::platform {

// True when `stream` is an interactive terminal, where a line can be redrawn in place.
#ifdef _WIN32
bool IsTerminal(std::FILE* stream);  // platform/win32/Console.cpp: a console handle
#else
inline bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }
#endif

// Makes a standard stream carry bytes as they are, for a tool that writes or reads a file's
// contents through it. Windows' C run time opens them in text mode, where "\n" becomes CR LF on
// output and CR LF becomes "\n" on input; POSIX streams have no such mode.
#ifdef _WIN32
void UseBinaryMode(std::FILE* stream);  // platform/win32/Console.cpp: _setmode
#else
inline void UseBinaryMode(std::FILE*) {}
#endif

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
