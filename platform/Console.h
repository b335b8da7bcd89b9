#pragma once
// The console a command-line tool writes to (GetConsoleMode on Windows; isatty here).

#include <cstdio>

#include <unistd.h>

namespace zav::platform {

// True when `stream` is an interactive terminal, where a line can be redrawn in place.
inline bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

}  // namespace zav::platform
