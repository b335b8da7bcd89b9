// Win32 backend of the console test.

#include "platform/Console.h"

#include <fcntl.h>
#include <io.h>

#include "platform/win32/Windows.h"

namespace zav::platform {

bool IsTerminal(std::FILE* stream) {
    // _isatty is true for any character device; only a console has a console mode (NUL and a
    // printer have none), and only there can a line be redrawn.
    const int fd = ::_fileno(stream);
    if (fd < 0 || !::_isatty(fd)) return false;
    DWORD mode = 0;
    return ::GetConsoleMode(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &mode) != 0;
}

void UseBinaryMode(std::FILE* stream) {
    std::fflush(stream);
    ::_setmode(::_fileno(stream), _O_BINARY);
}

}  // namespace zav::platform
