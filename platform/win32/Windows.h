#pragma once
// <windows.h> for the Win32 backend. Include this in place of <windows.h> in any file that also
// includes a platform header: the A/W macros of the names below would otherwise rename the
// platform functions of the same names (zav::platform::DeleteFile would become DeleteFileA).
// Call the system's own functions by their A or W names.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef CreateDirectory
#undef DeleteFile
#undef ReplaceFile
#undef SetFileAttributes
#undef GetFileAttributes
