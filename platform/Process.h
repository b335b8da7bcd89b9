#pragma once
// Processes: starting a program from a Windows-style command line, and waiting for a process
// to end with a time-out (the stand-ins for CreateProcess, OpenProcess and
// WaitForSingleObject).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zav::platform {

// Splits a command line by the Windows rules: the program name ends at the first blank or
// tab, or at the closing quote when it begins with one (no escapes there); every further
// argument is separated by blanks and tabs, double quotes group and are dropped, 2n
// backslashes before a quote give n backslashes and a grouping quote, 2n+1 give n backslashes
// and a literal quote, other backslashes are literal, and "" inside a quoted stretch gives a
// literal quote.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Starts the program that a command line names, with the rest of the line as its arguments,
// the caller's environment and current folder; does not wait for it. As Windows does for a
// command line whose program name is not quoted, the longest run up to a blank is not taken
// blindly: each prefix that ends before a blank is tried, shortest first, and the first that
// names an existing file is the program. A name without a separator is looked up in PATH.
// Returns the new process's identifier, or nothing when it could not be started.
std::optional<int> StartProcess(const std::string& commandLine);

enum class WaitResult {
    Ended,     // the process has ended (or ended while waited for)
    NotFound,  // no process has this identifier (or it cannot be opened)
    TimedOut,  // still running when the time-out ran out
};

// Waits up to `timeoutMs` milliseconds for process `pid` to end. The process need not be a
// child of the caller. An identifier of 0, or one beyond the system's range, is NotFound.
WaitResult WaitForProcess(uint32_t pid, int timeoutMs);

}  // namespace zav::platform
