// The patch program's version resource: file version 1.6, internal name KVPATCH, carried in
// the executable's version section.

#include "platform/VersionInfo.h"

namespace {

constexpr zav::platform::VersionString kStrings[] = {
    {"CompanyName", "Tornivo"},
    {"FileDescription", "Tornivo patch program"},
    {"FileVersion", "1.6"},
    {"InternalName", "KVPATCH"},
    {"OriginalFilename", "kvpatch.exe"},
};
constexpr zav::platform::VersionBlock kBlock = zav::platform::BuildVersionInfo(1, 6, 0, 0, kStrings);

}  // namespace

// The section name must match platform::kVersionInfoSection; `used` keeps the otherwise
// unreferenced data in the executable.
extern const std::array<uint8_t, kBlock.size> kKvPatchVersionInfo;
[[gnu::used, gnu::section(".zav_version")]] const std::array<uint8_t, kBlock.size> kKvPatchVersionInfo =
    zav::platform::VersionBytes<kBlock.size>(kBlock);
