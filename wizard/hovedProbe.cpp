// Probes of the installed product: the version number from its version resource and the
// checksum of its executable. (The database engine probe lives in hovedDatabase.cpp.)

#include "wizard/hovedProbe.h"

#include <algorithm>

#include "packed/GzUtil.h"
#include "platform/Files.h"
#include "platform/VersionInfo.h"

namespace zav {

std::optional<double> VersionFromFileVersion(const std::string& text) {
    // A number stops growing at this bound, so that a long run of digits cannot overflow; any
    // such number is far beyond a real version part.
    constexpr uint64_t kNumberCap = 0xFFFFFFFFu;
    uint64_t numbers[4] = {};
    int points = 0;
    for (char c : text) {
        if (c == '.') {
            // The fourth point ends the reading: a fifth number has no place, and the count
            // of points below makes such a text unreadable.
            if (++points == 4) break;
        } else if (c >= '0' && c <= '9') {
            numbers[points] = std::min<uint64_t>(numbers[points] * 10 + uint64_t(c - '0'), kNumberCap);
        }
    }
    if (points != 3) return std::nullopt;
    const uint64_t major = numbers[0], third = numbers[2];
    uint64_t minor = numbers[1];
    // 2.5.3 is version 2.53: one-digit minor and third parts are the two decimals.
    if (minor <= 9 && third <= 9) minor = minor * 10 + third;
    return static_cast<double>(major) + static_cast<double>(minor) * 0.01;
}

std::optional<double> GetProductVersion(const std::string& file) {
    auto block = platform::ReadFileVersionBlock(file);
    if (!block) return std::nullopt;
    auto info = platform::ParseVersionInfo(block->data(), block->size());
    // The table that the first Translation pair names, not the first table of the block.
    if (!info || info->translations.empty()) return std::nullopt;
    auto text = info->Query(platform::VersionTableName(info->translations.front()), "FileVersion");
    if (!text) return std::nullopt;
    return VersionFromFileVersion(*text);
}

std::optional<uint32_t> FileCrc32(const std::string& file) {
    platform::MappedFile mapped;
    // An empty file fails here too: there is nothing to map.
    if (mapped.Open(file) != platform::MappedFile::Step::None) return std::nullopt;
    Crc32 crc;
    return crc.Update(mapped.Data(), mapped.Size());
}

}  // namespace zav
