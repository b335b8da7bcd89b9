// The test program's main, and the helpers of Win32TestSupport.h that need the Windows headers.
//
// Started as "<program> --write-args <file> <args...>" the program writes each of <args> on a
// line of its own into <file> and ends: the tests of the program start use it to see the
// arguments exactly as a started program receives them.

#include "tests/win32-services/Win32TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace zav::test {

bool UnderWine() {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string ThisProgram() {
    char path[MAX_PATH + 1] = {};
    const DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, length < sizeof path ? length : 0);
}

}  // namespace zav::test

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--write-args") == 0) {
        std::ofstream out(argv[2], std::ios::binary);
        for (int i = 3; i < argc; ++i) out << argv[i] << '\n';
        return out ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
