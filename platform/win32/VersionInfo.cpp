// Win32 backend of the version reader: GetFileVersionInfo and VerQueryValue. The block itself is
// parsed by the shared, portable code (ParseVersionInfo), as on Linux.

#include "platform/VersionInfo.h"

#include <cstring>

#include "platform/Files.h"
#include "platform/win32/Windows.h"

namespace zav::platform {

std::optional<std::vector<uint8_t>> ReadFileVersionBlock(const std::string& path) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size != 0) {
        std::vector<uint8_t> buffer(size);
        if (::GetFileVersionInfoA(path.c_str(), 0, size, buffer.data())) {
            // The root must hold a VS_FIXEDFILEINFO, as VerQueryValue finds it.
            void* fixed = nullptr;
            UINT fixedLength = 0;
            if (::VerQueryValueW(buffer.data(), L"\\", &fixed, &fixedLength) && fixed != nullptr &&
                fixedLength >= sizeof(VS_FIXEDFILEINFO) &&
                static_cast<const VS_FIXEDFILEINFO*>(fixed)->dwSignature == 0xFEEF04BD) {
                // The buffer starts with the resource's block; the system's working space follows
                // it. The block's first word is its length.
                const size_t length = static_cast<size_t>(buffer[0] | buffer[1] << 8);
                if (length >= 6 && length <= buffer.size()) {
                    buffer.resize(length);
                    return buffer;
                }
            }
        }
    }
    // The system reads only PE files; a Linux executable's block is in its ELF section.
    return ReadVersionSection(path);
}

}  // namespace zav::platform
