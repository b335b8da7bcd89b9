#pragma once
// Runs the Windows build's programs under Wine from a Linux test: the folder of the .exe files
// comes from ZAV_WIN32_BIN, Wine's prefix from WINEPREFIX (both set by the Windows build's ctest).

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/transfer/TestServers.h"

namespace zav::test {

// The folder of the Windows programs, or empty when the test runs outside the Windows build.
inline std::string Win32Bin() {
    const char* bin = std::getenv("ZAV_WIN32_BIN");
    return bin != nullptr ? bin : "";
}

// A Linux path as Wine's drive Z: shows it (Z: is the root folder): "/tmp/x" is "Z:\tmp\x".
inline std::string WinePath(const std::string& path) {
    std::string out = "Z:";
    for (char c : path) out += c == '/' ? '\\' : c;
    return out;
}

// Single quotes for the shell.
inline std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct WineResult {
    int status;
    std::string out, err;
};

// Runs `program` (a name in Win32Bin(), e.g. "kvpatch.exe") under Wine with `args` (already quoted
// for the shell), with `env` (shell assignments) before it; standard output and error go to files
// in `scratch`.
inline WineResult RunUnderWine(const TempDir& scratch, const std::string& program, const std::string& args,
                               const std::string& env = "") {
    const std::string out = scratch.File("wine-stdout"), err = scratch.File("wine-stderr");
    const std::string command = env + " WINEDEBUG=-all wine " + Quoted(Win32Bin() + "/" + program) + " " + args +
                                " >" + Quoted(out) + " 2>" + Quoted(err) + " </dev/null";
    const int raw = std::system(command.c_str());
    // Standard error is a text stream on Windows: its lines end in CR LF. Standard output is kept as
    // it came, for the programs that write a file's bytes there.
    std::string text = ReadFile(err), lines;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
    }
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out), lines};
}

}  // namespace zav::test
