#pragma once
// File version resources: the VS_VERSIONINFO block of Windows executables. On Linux the
// programs carry the same block in an ELF section of their own (kVersionInfoSection); a
// constexpr builder lets a program embed its block at compile time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zav::platform {

// The ELF section that holds a Linux executable's VS_VERSIONINFO block.
inline constexpr const char* kVersionInfoSection = ".zav_version";

// One string of the block's string table (ASCII).
struct VersionString {
    const char* key;
    const char* value;
};

// A block built at compile time: `size` bytes of `bytes` are used.
struct VersionBlock {
    std::array<uint8_t, 2048> bytes{};
    size_t size = 0;
};

namespace version_detail {

constexpr void Put16(VersionBlock& b, uint16_t v) {
    b.bytes[b.size++] = static_cast<uint8_t>(v);
    b.bytes[b.size++] = static_cast<uint8_t>(v >> 8);
}
constexpr void Put32(VersionBlock& b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}
constexpr void Align(VersionBlock& b) {
    while (b.size % 4 != 0) b.bytes[b.size++] = 0;
}
constexpr size_t Length(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}
constexpr void PutText(VersionBlock& b, const char* s) {  // UTF-16LE with its terminator
    for (size_t i = 0; s[i] != '\0'; ++i) Put16(b, static_cast<uint8_t>(s[i]));
    Put16(b, 0);
}
// Opens a node: length (patched by Close), value length, type and key; returns its start.
constexpr size_t Open(VersionBlock& b, uint16_t valueLength, uint16_t type, const char* key) {
    size_t start = b.size;
    Put16(b, 0);
    Put16(b, valueLength);
    Put16(b, type);
    PutText(b, key);
    Align(b);
    return start;
}
constexpr void Close(VersionBlock& b, size_t start) {
    size_t length = b.size - start;
    b.bytes[start] = static_cast<uint8_t>(length);
    b.bytes[start + 1] = static_cast<uint8_t>(length >> 8);
}

}  // namespace version_detail

// Builds a VS_VERSIONINFO block: the fixed part with file and product version
// major.minor.build.revision (an application for 32-bit Windows), a string table for
// `language` and code page `codePage`, and the matching translation.
template <size_t N>
constexpr VersionBlock BuildVersionInfo(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision,
                                        const VersionString (&strings)[N], uint16_t language = 0x0414,
                                        uint16_t codePage = 1252) {
    using namespace version_detail;
    VersionBlock b;
    size_t root = Open(b, 52, 0, "VS_VERSION_INFO");
    const uint32_t ms = uint32_t(major) << 16 | minor, ls = uint32_t(build) << 16 | revision;
    for (uint32_t v : {0xFEEF04BDu, 0x00010000u, ms, ls, ms, ls, 0x3Fu, 0u, 0x00040004u, 1u, 0u, 0u, 0u}) Put32(b, v);
    Align(b);
    size_t stringInfo = Open(b, 0, 1, "StringFileInfo");
    char table[9] = {};
    const char* hex = "0123456789ABCDEF";
    const uint32_t id = uint32_t(language) << 16 | codePage;
    for (int i = 0; i < 8; ++i) table[i] = hex[(id >> (28 - 4 * i)) & 15];
    size_t stringTable = Open(b, 0, 1, table);
    for (const auto& s : strings) {
        size_t node = Open(b, static_cast<uint16_t>(Length(s.value) + 1), 1, s.key);
        PutText(b, s.value);
        Align(b);
        Close(b, node);
    }
    Close(b, stringTable);
    Close(b, stringInfo);
    size_t varInfo = Open(b, 0, 1, "VarFileInfo");
    size_t var = Open(b, 4, 0, "Translation");
    Put16(b, language);
    Put16(b, codePage);
    Close(b, var);
    Close(b, varInfo);
    Close(b, root);
    return b;
}

// The first `Size` bytes of a block, as an array to place in a section.
template <size_t Size>
constexpr std::array<uint8_t, Size> VersionBytes(const VersionBlock& block) {
    std::array<uint8_t, Size> out{};
    for (size_t i = 0; i < Size; ++i) out[i] = block.bytes[i];
    return out;
}

// What a block says.
struct VersionInfo {
    uint16_t fileVersion[4] = {};     // major, minor, build, revision
    uint16_t productVersion[4] = {};
    std::map<std::string, std::string> strings;  // of the first string table; values in UTF-8
};

// Parses a VS_VERSIONINFO block; nothing when it is malformed. Every length is checked
// against the block.
std::optional<VersionInfo> ParseVersionInfo(const uint8_t* data, size_t size);

// Reads the VS_VERSIONINFO block of a Linux executable (the section kVersionInfoSection of a
// 64-bit little-endian ELF file); nothing when the file has none.
std::optional<std::vector<uint8_t>> ReadVersionSection(const std::string& path);

}  // namespace zav::platform
