// Win32 backend of the program's own resources: FindResource, LoadResource, LockResource and
// SizeofResource on the running program's module.

#include "platform/Resources.h"

#include <windows.h>

namespace zav::platform {

std::optional<std::span<const uint8_t>> FindRcData(int id) {
    // Resource ids are 16-bit numbers; MAKEINTRESOURCE of anything else would name another id.
    if (id < 0 || id > 0xFFFF) return std::nullopt;
    // The .exe's own module: a resource that a library carries is not the program's.
    HMODULE module = ::GetModuleHandleA(nullptr);
    HRSRC info = ::FindResourceA(module, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(10));  // RT_RCDATA
    if (info == nullptr) return std::nullopt;
    // A loaded resource lives as long as the module and needs no release.
    HGLOBAL loaded = ::LoadResource(module, info);
    if (loaded == nullptr) return std::nullopt;
    const void* bytes = ::LockResource(loaded);
    const DWORD size = ::SizeofResource(module, info);
    if (bytes == nullptr && size != 0) return std::nullopt;
    return std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), size);
}

}  // namespace zav::platform
