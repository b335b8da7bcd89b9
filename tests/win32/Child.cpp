// A small program for the process tests: waits, writes its arguments to a file, and ends with a
// chosen exit code. Usage: win32_child MS CODE [FILE [ARGS...]]; FILE gets the ARGS one a line.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    ::Sleep(static_cast<DWORD>(std::atoi(argv[1])));
    if (argc >= 4) {
        std::FILE* out = std::fopen(argv[3], "wb");
        if (out == nullptr) return 101;
        for (int i = 4; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
        std::fclose(out);
    }
    return std::atoi(argv[2]);
}
