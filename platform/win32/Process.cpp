// Win32 backend of the process calls: CreateProcessA, and OpenProcess with WaitForSingleObject.

#include "platform/Process.h"

#include <vector>

#include "platform/win32/Windows.h"

namespace zav::platform {

std::optional<int> StartProcess(const std::string& commandLine) {
    if (commandLine.empty()) return std::nullopt;
    // CreateProcessA applies the system's own rules to the line: an unquoted program name with
    // blanks is tried prefix by prefix, a name without a folder is searched for (the program's
    // folder, the current one, the system's, then PATH), and ".exe" is added. It may write into
    // the buffer, so it gets a copy.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        return std::nullopt;
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return static_cast<int>(info.dwProcessId);
}

WaitResult WaitForProcess(uint32_t pid, int timeoutMs) {
    if (pid == 0) return WaitResult::NotFound;
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return WaitResult::NotFound;
    const DWORD rc = ::WaitForSingleObject(process, timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs));
    ::CloseHandle(process);
    if (rc == WAIT_OBJECT_0) return WaitResult::Ended;
    if (rc == WAIT_TIMEOUT) return WaitResult::TimedOut;
    return WaitResult::NotFound;
}

}  // namespace zav::platform
