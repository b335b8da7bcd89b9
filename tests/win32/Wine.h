#pragma once
// What the Win32 backend's tests need to know about Wine, where they run in CI.

#include <fstream>
#include <string>

#include "platform/win32/Windows.h"

namespace zav::test {

// True under Wine: its ntdll exports wine_get_version.
inline bool UnderWine() {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// True under Wine run by the Linux root user. Wine keeps read-only in the file's write permission
// bits, which do not stop root: there, a read-only file can still be opened for writing.
inline bool UnderWineAsRoot() {
    if (!UnderWine()) return false;
    // Wine's drive Z: is the Linux root folder; /proc/self is the Wine process itself.
    std::ifstream status("Z:\\proc\\self\\status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) return line.find_first_not_of(" \t", 4) == line.find("0\t", 4);
    }
    return false;
}

}  // namespace zav::test
