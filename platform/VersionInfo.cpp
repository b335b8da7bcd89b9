// VS_VERSIONINFO parsing and the ELF section reader.

#include "VersionInfo.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace zav::platform {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | uint32_t(Get16(p + 2)) << 16; }
uint64_t Get64(const uint8_t* p) { return Get32(p) | uint64_t(Get32(p + 4)) << 32; }

// One node of the tree, checked to lie within [data, end).
struct Node {
    size_t start = 0, end = 0;    // the node's bytes
    uint16_t valueLength = 0, type = 0;
    std::string key;
    size_t value = 0;             // offset of the value
    size_t children = 0;          // offset of the first child
};

std::string Utf16ToUtf8(const uint8_t* p, size_t units) {
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        uint16_t c = Get16(p + 2 * i);
        if (c == 0) break;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::optional<Node> ReadNode(const uint8_t* data, size_t at, size_t limit) {
    if (at + 6 > limit) return std::nullopt;
    Node n;
    n.start = at;
    uint16_t length = Get16(data + at);
    if (length < 6 || at + length > limit) return std::nullopt;
    n.end = at + length;
    n.valueLength = Get16(data + at + 2);
    n.type = Get16(data + at + 4);
    size_t p = at + 6;
    while (true) {
        if (p + 2 > n.end) return std::nullopt;
        uint16_t c = Get16(data + p);
        p += 2;
        if (c == 0) break;
        n.key += static_cast<char>(c < 0x80 ? c : '?');
    }
    p = (p + 3) & ~size_t(3);
    n.value = p;
    // Text values count UTF-16 units, binary ones bytes; a value that overruns its node is
    // cut at the node's end.
    if (n.value > n.end) return std::nullopt;
    size_t valueBytes = std::min<size_t>(n.type == 1 ? size_t(n.valueLength) * 2 : n.valueLength, n.end - n.value);
    n.children = std::min(n.end, (n.value + valueBytes + 3) & ~size_t(3));
    return n;
}

}  // namespace

std::optional<VersionInfo> ParseVersionInfo(const uint8_t* data, size_t size) {
    auto root = ReadNode(data, 0, size);
    if (!root || root->key != "VS_VERSION_INFO" || root->valueLength < 52 || root->value + 52 > root->end) {
        return std::nullopt;
    }
    const uint8_t* fixed = data + root->value;
    if (Get32(fixed) != 0xFEEF04BDu) return std::nullopt;
    VersionInfo info;
    const uint32_t words[4] = {Get32(fixed + 8), Get32(fixed + 12), Get32(fixed + 16), Get32(fixed + 20)};
    for (int i = 0; i < 2; ++i) {
        info.fileVersion[2 * i] = static_cast<uint16_t>(words[i] >> 16);
        info.fileVersion[2 * i + 1] = static_cast<uint16_t>(words[i]);
        info.productVersion[2 * i] = static_cast<uint16_t>(words[2 + i] >> 16);
        info.productVersion[2 * i + 1] = static_cast<uint16_t>(words[2 + i]);
    }
    for (size_t at = root->children; at < root->end;) {
        auto child = ReadNode(data, at, root->end);
        if (!child) return std::nullopt;
        if (child->key == "StringFileInfo") {
            auto table = ReadNode(data, child->children, child->end);
            if (table && info.strings.empty()) {
                for (size_t s = table->children; s < table->end;) {
                    auto str = ReadNode(data, s, table->end);
                    if (!str) return std::nullopt;
                    size_t units = std::min<size_t>(str->valueLength, (str->end - str->value) / 2);
                    info.strings[str->key] = Utf16ToUtf8(data + str->value, units);
                    s = (str->end + 3) & ~size_t(3);
                }
            }
        }
        at = (child->end + 3) & ~size_t(3);
    }
    return info;
}

std::optional<std::vector<uint8_t>> ReadVersionSection(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    auto readAt = [&](uint64_t offset, size_t count) -> std::optional<std::vector<uint8_t>> {
        std::vector<uint8_t> buf(count);
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(count))) return std::nullopt;
        return buf;
    };
    auto header = readAt(0, 64);
    // 64-bit (class 2), little-endian (data 1) ELF only: the programs' Linux builds.
    if (!header || std::memcmp(header->data(), "\x7F" "ELF", 4) != 0 || (*header)[4] != 2 || (*header)[5] != 1) {
        return std::nullopt;
    }
    const uint64_t shoff = Get64(header->data() + 0x28);
    const uint16_t shentsize = Get16(header->data() + 0x3A), shnum = Get16(header->data() + 0x3C),
                   shstrndx = Get16(header->data() + 0x3E);
    if (shentsize < 64 || shstrndx >= shnum) return std::nullopt;
    auto sections = readAt(shoff, size_t(shentsize) * shnum);
    if (!sections) return std::nullopt;
    const uint8_t* names = sections->data() + size_t(shentsize) * shstrndx;
    auto strtab = readAt(Get64(names + 24), static_cast<size_t>(std::min<uint64_t>(Get64(names + 32), 1 << 20)));
    if (!strtab) return std::nullopt;
    const std::string wanted = kVersionInfoSection;
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint8_t* sh = sections->data() + size_t(shentsize) * i;
        uint32_t name = Get32(sh);
        if (name >= strtab->size()) continue;
        const char* s = reinterpret_cast<const char*>(strtab->data() + name);
        if (std::strncmp(s, wanted.c_str(), strtab->size() - name) != 0) continue;
        uint64_t size = Get64(sh + 32);
        if (size > (1 << 16)) return std::nullopt;
        return readAt(Get64(sh + 24), static_cast<size_t>(size));
    }
    return std::nullopt;
}

}  // namespace zav::platform
