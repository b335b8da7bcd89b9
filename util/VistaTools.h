#pragma once
// Version and elevation queries, COM set-up, starting a program through the shell, and starting
// a program with the user's standard rights through a one-off scheduled task.

#include <cstdint>
#include <string>

#include "packed/Exception.h"

namespace zav {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;

// The broken-precondition error: its text names the unit "util\VistaTools" and the line. It is
// raised in every build, release included.
class AssertionError : public Exception {
public:
    using Exception::Exception;
};

// True on Windows 6.0 (Vista) and later; false on older systems and when the test cannot be made.
bool IsVistaOrLater();

// S_OK when this process runs elevated, S_FALSE when not. Raises AssertionError on a system
// older than Vista and when the process token cannot be read.
HRESULT QueryProcessElevation();

// Initialises COM once per process: the first call's result, S_OK for every later call.
HRESULT InitializeComOnce();

// Starts `file` through the shell with `parameters` in `directory` (each may be null). True
// when the program started. Without `noUi` a failure is also shown to the user.
bool ShellExecuteProgram(uintptr_t window, const char* verb, const char* file, bool noUi,
                         const char* parameters, const char* directory);

// Starts `file` (required; null raises AssertionError) with `parameters` and `directory` (null =
// not given) with the rights of the interactive user: through the shell when the system is older
// than Vista or the process is not elevated, else through the one-off task "RunAsStdUser Task"
// with a registration trigger. True when the program was started or the task registered; a
// failing step of the task raises zav::Exception with its text ("ITaskService.Connect feilet", ...).
bool LaunchAsStandardUser(uintptr_t window, const char* file, const char* parameters, const char* directory);

}  // namespace zav
