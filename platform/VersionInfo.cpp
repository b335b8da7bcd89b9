// VS_VERSIONINFO parsing and building, the PE resource reader, and the ELF section reader and
// writer. Every reader works on bytes in memory and checks each offset, count and length from
// the file before it uses it.

#include "platform/VersionInfo.h"

#include <algorithm>
#include <cstring>

#include "platform/Files.h"

namespace zav::platform {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | uint32_t(Get16(p + 2)) << 16; }
uint64_t Get64(const uint8_t* p) { return Get32(p) | uint64_t(Get32(p + 4)) << 32; }
void Set16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Set32(uint8_t* p, uint32_t v) {
    Set16(p, static_cast<uint16_t>(v));
    Set16(p + 2, static_cast<uint16_t>(v >> 16));
}
void Set64(uint8_t* p, uint64_t v) {
    Set32(p, static_cast<uint32_t>(v));
    Set32(p + 4, static_cast<uint32_t>(v >> 32));
}

// True when `count` bytes from `offset` lie within `size` bytes (no overflow on the way).
bool Within(uint64_t offset, uint64_t count, uint64_t size) { return offset <= size && count <= size - offset; }

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// ---- VS_VERSIONINFO ----

// One node of the tree, checked to lie within [data, end).
struct Node {
    size_t start = 0, end = 0;    // the node's bytes
    uint16_t valueLength = 0, type = 0;
    std::string key;
    size_t value = 0;             // offset of the value
    size_t valueBytes = 0;        // the value's bytes that lie within the node
    size_t children = 0;          // offset of the first child
};

void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Up to `units` UTF-16LE units, ending early at a terminator. A surrogate without its partner
// becomes U+FFFD.
std::string Utf16ToUtf8(const uint8_t* p, size_t units) {
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = Get16(p + 2 * i);
        if (c == 0) break;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && Get16(p + 2 * i + 2) >= 0xDC00 &&
            Get16(p + 2 * i + 2) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (Get16(p + 2 * i + 2) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::optional<Node> ReadNode(const uint8_t* data, size_t at, size_t limit) {
    if (at > limit || limit - at < 6) return std::nullopt;
    Node n;
    n.start = at;
    uint16_t length = Get16(data + at);
    if (length < 6 || length > limit - at) return std::nullopt;
    n.end = at + length;
    n.valueLength = Get16(data + at + 2);
    n.type = Get16(data + at + 4);
    size_t p = at + 6;
    while (true) {
        if (p + 2 > n.end) return std::nullopt;
        if (Get16(data + p) == 0) break;
        p += 2;
    }
    n.key = Utf16ToUtf8(data + at + 6, (p - at - 6) / 2);
    p += 2;
    p = (p + 3) & ~size_t(3);
    n.value = p;
    // Text values count UTF-16 units, binary ones bytes; a value that overruns its node is
    // cut at the node's end.
    if (n.value > n.end) return std::nullopt;
    n.valueBytes = std::min<size_t>(n.type == 1 ? size_t(n.valueLength) * 2 : n.valueLength, n.end - n.value);
    n.children = std::min(n.end, (n.value + n.valueBytes + 3) & ~size_t(3));
    return n;
}

// Calls `visit` for each child of `parent`; false when a child is malformed.
template <class Visit>
bool ForEachChild(const uint8_t* data, const Node& parent, Visit visit) {
    for (size_t at = parent.children; at < parent.end;) {
        auto child = ReadNode(data, at, parent.end);
        if (!child || !visit(*child)) return false;
        at = (child->end + 3) & ~size_t(3);
    }
    return true;
}

// The run-time sink of the builder.
struct VectorSink {
    std::vector<uint8_t>& bytes;
    void Push(uint8_t v) { bytes.push_back(v); }
    size_t Size() const { return bytes.size(); }
    void Set(size_t at, uint8_t v) { bytes[at] = v; }
};

// ---- PE ----

// Where an RVA range of a PE file lies in the file.
struct PeSection {
    uint32_t virtualAddress, virtualSize, rawSize, rawPointer;
};

// The file offset of `count` bytes at `rva`, and how many bytes of the section that holds them
// follow from there; nothing when no section's raw data holds all of them.
std::optional<std::pair<uint64_t, uint64_t>> RvaToOffset(const std::vector<PeSection>& sections, uint32_t rva,
                                                         uint64_t count, size_t fileSize) {
    for (const auto& s : sections) {
        // Raw data beyond the virtual size is padding that the loader does not map.
        const uint64_t span = s.virtualSize != 0 ? std::min(s.virtualSize, s.rawSize) : s.rawSize;
        if (rva < s.virtualAddress || !Within(rva - s.virtualAddress, count, span)) continue;
        const uint64_t offset = uint64_t(s.rawPointer) + (rva - s.virtualAddress);
        const uint64_t available = span - (rva - s.virtualAddress);
        if (!Within(offset, count, fileSize)) return std::nullopt;
        return std::make_pair(offset, std::min<uint64_t>(available, fileSize - offset));
    }
    return std::nullopt;
}

// ---- ELF ----

constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtNobits = 8;
constexpr uint16_t kShnLoreserve = 0xFF00;  // section indices from here on are special

// The section header table of a 64-bit little-endian ELF file, checked to lie within the file,
// and its section name table.
struct ElfLayout {
    uint64_t shoff = 0;
    uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
    uint64_t namesOffset = 0, namesSize = 0;

    const uint8_t* Header(const uint8_t* data, uint16_t index) const {
        return data + shoff + size_t(shentsize) * index;
    }
};

std::optional<ElfLayout> ReadElfLayout(const uint8_t* data, size_t size, std::string* why) {
    auto fail = [&](const char* text) -> std::optional<ElfLayout> {
        if (why != nullptr) *why = text;
        return std::nullopt;
    };
    // 64-bit (class 2), little-endian (data 1) ELF only: the programs' Linux builds.
    if (size < 64 || std::memcmp(data, "\x7F" "ELF", 4) != 0 || data[4] != 2 || data[5] != 1) {
        return fail("not a 64-bit little-endian ELF file");
    }
    ElfLayout elf;
    elf.shoff = Get64(data + 0x28);
    elf.shentsize = Get16(data + 0x3A);
    elf.shnum = Get16(data + 0x3C);
    elf.shstrndx = Get16(data + 0x3E);
    // A count of 0 with a table is the extended numbering of files with 65280 sections or more.
    if (elf.shnum == 0 || elf.shoff == 0) return fail("the ELF file has no section header table");
    if (elf.shnum >= kShnLoreserve || elf.shentsize < 64 || elf.shstrndx >= elf.shnum) {
        return fail("the ELF file's section header table is malformed");
    }
    if (!Within(elf.shoff, uint64_t(elf.shentsize) * elf.shnum, size)) {
        return fail("the ELF file's section header table lies outside the file");
    }
    const uint8_t* names = elf.Header(data, elf.shstrndx);
    elf.namesOffset = Get64(names + 24);
    elf.namesSize = Get64(names + 32);
    if (Get32(names + 4) == kShtNobits || !Within(elf.namesOffset, elf.namesSize, size)) {
        return fail("the ELF file's section name table lies outside the file");
    }
    return elf;
}

// The index of the section named kVersionInfoSection, if any.
std::optional<uint16_t> FindElfSection(const uint8_t* data, const ElfLayout& elf) {
    const size_t wantedLength = std::strlen(kVersionInfoSection) + 1;  // with the terminator
    for (uint16_t i = 0; i < elf.shnum; ++i) {
        const uint32_t name = Get32(elf.Header(data, i));
        if (!Within(name, wantedLength, elf.namesSize)) continue;
        if (std::memcmp(data + elf.namesOffset + name, kVersionInfoSection, wantedLength) == 0) return i;
    }
    return std::nullopt;
}

// Maps a whole file and hands its bytes to `read`.
template <class Read>
std::optional<std::vector<uint8_t>> ReadMapped(const std::string& path, Read read) {
    MappedFile file;
    if (file.Open(path) != MappedFile::Step::None) return std::nullopt;
    return read(file.Data(), file.Size());
}

}  // namespace

std::string VersionTableName(VersionTranslation translation) {
    return version_detail::TableName(translation).data();
}

std::optional<std::string> VersionInfo::Query(std::string_view table, std::string_view key) const {
    for (const auto& t : tables) {
        if (!SameTextIgnoringCase(t.name, table)) continue;
        for (const auto& [name, value] : t.strings) {
            if (SameTextIgnoringCase(name, key)) return value;
        }
    }
    return std::nullopt;
}

std::optional<VersionInfo> ParseVersionInfo(const uint8_t* data, size_t size) {
    auto root = ReadNode(data, 0, size);
    if (!root || root->key != "VS_VERSION_INFO" || root->valueLength < 52 || root->valueBytes < 52) {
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
    auto readString = [&](VersionStringTable& table, const Node& str) {
        size_t units = std::min<size_t>(str.valueLength, (str.end - str.value) / 2);
        table.strings.emplace(str.key, Utf16ToUtf8(data + str.value, units));
        return true;
    };
    auto readTable = [&](const Node& tableNode) {
        VersionStringTable table{tableNode.key, {}};
        if (!ForEachChild(data, tableNode, [&](const Node& str) { return readString(table, str); })) return false;
        info.tables.push_back(std::move(table));
        return true;
    };
    auto readVar = [&](const Node& var) {
        // Other entries of VarFileInfo have no meaning here; Translation is a list of
        // language and code page words.
        if (SameTextIgnoringCase(var.key, "Translation")) {
            for (size_t at = 0; at + 4 <= var.valueBytes; at += 4) {
                info.translations.push_back({Get16(data + var.value + at), Get16(data + var.value + at + 2)});
            }
        }
        return true;
    };
    bool ok = ForEachChild(data, *root, [&](const Node& child) {
        if (SameTextIgnoringCase(child.key, "StringFileInfo")) return ForEachChild(data, child, readTable);
        if (SameTextIgnoringCase(child.key, "VarFileInfo")) return ForEachChild(data, child, readVar);
        return true;
    });
    if (!ok) return std::nullopt;
    if (!info.tables.empty()) info.strings = info.tables.front().strings;
    return info;
}

std::optional<std::vector<uint8_t>> BuildVersionBlock(const VersionBlockSpec& spec) {
    using namespace version_detail;
    std::vector<uint8_t> bytes;
    VectorSink out{bytes};
    size_t root = OpenRoot(out, spec.fileVersion, spec.productVersion);
    if (!spec.tables.empty()) {
        size_t stringInfo = Open(out, 0, 1, "StringFileInfo");
        for (const auto& table : spec.tables) {
            size_t node = Open(out, 0, 1, table.name.c_str(), table.name.size());
            for (const auto& [key, value] : table.strings) {
                // A value of more than 65534 units would not fit its 16-bit length; the block
                // as a whole is refused below anyway.
                if (value.size() > 0xFFFF || bytes.size() > 0xFFFF) return std::nullopt;
                PutString(out, key.c_str(), key.size(), value.c_str(), value.size());
            }
            Close(out, node);
        }
        Close(out, stringInfo);
    }
    if (!spec.translations.empty()) {
        if (spec.translations.size() > 0xFFFF / 4) return std::nullopt;
        PutTranslations(out, spec.translations.data(), spec.translations.size());
    }
    if (bytes.size() > 0xFFFF) return std::nullopt;
    Close(out, root);
    return bytes;
}

std::optional<std::vector<uint8_t>> FindPeVersionResource(const uint8_t* data, size_t size) {
    constexpr uint32_t kRtVersion = 16;
    constexpr uint32_t kHighBit = 0x80000000u;
    if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return std::nullopt;
    const uint64_t pe = Get32(data + 0x3C);
    if (!Within(pe, 24, size) || std::memcmp(data + pe, "PE\0\0", 4) != 0) return std::nullopt;
    const uint16_t sectionCount = Get16(data + pe + 6);
    const uint16_t optionalSize = Get16(data + pe + 20);
    const uint64_t optional = pe + 24;
    if (!Within(optional, optionalSize, size) || optionalSize < 2) return std::nullopt;
    // The data directories follow the optional header's fixed part, which is longer in PE32+.
    uint64_t countAt = 0;
    switch (Get16(data + optional)) {
        case 0x10B: countAt = 92; break;   // PE32
        case 0x20B: countAt = 108; break;  // PE32+
        default: return std::nullopt;
    }
    constexpr uint32_t kResourceDirectory = 2;
    const uint64_t resourceEntry = countAt + 4 + 8 * kResourceDirectory;
    if (optionalSize < resourceEntry + 8 || Get32(data + optional + countAt) <= kResourceDirectory) return std::nullopt;
    const uint32_t resourceRva = Get32(data + optional + resourceEntry);
    const uint32_t resourceSize = Get32(data + optional + resourceEntry + 4);
    if (resourceRva == 0 || resourceSize == 0) return std::nullopt;

    const uint64_t sectionTable = optional + optionalSize;
    if (!Within(sectionTable, uint64_t(sectionCount) * 40, size)) return std::nullopt;
    std::vector<PeSection> sections;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const uint8_t* s = data + sectionTable + 40 * size_t(i);
        sections.push_back({Get32(s + 12), Get32(s + 8), Get32(s + 16), Get32(s + 20)});
    }
    // The resource tree: every offset in it counts from its root and stays within the bytes that
    // both the data directory and the section give it.
    auto root = RvaToOffset(sections, resourceRva, 16, size);
    if (!root) return std::nullopt;
    const uint8_t* tree = data + root->first;
    const uint64_t treeSize = std::min<uint64_t>(resourceSize, root->second);
    // The entries of the directory at `at`: their position and count.
    auto directory = [&](uint64_t at) -> std::optional<std::pair<uint64_t, uint32_t>> {
        if (!Within(at, 16, treeSize)) return std::nullopt;
        const uint32_t count = uint32_t(Get16(tree + at + 12)) + Get16(tree + at + 14);
        if (!Within(at + 16, uint64_t(count) * 8, treeSize)) return std::nullopt;
        return std::make_pair(at + 16, count);
    };
    // Type, name, language: the first level is searched for RT_VERSION, the other two take
    // their first entry (names sort before numbers, numbers ascending).
    auto types = directory(0);
    if (!types) return std::nullopt;
    std::optional<uint32_t> next;
    for (uint32_t i = 0; i < types->second && !next; ++i) {
        const uint8_t* entry = tree + types->first + 8 * uint64_t(i);
        if (Get32(entry) == kRtVersion) next = Get32(entry + 4);
    }
    for (int level = 0; level < 2; ++level) {
        if (!next || (*next & kHighBit) == 0) return std::nullopt;  // must lead to a directory
        auto entries = directory(*next & ~kHighBit);
        if (!entries || entries->second == 0) return std::nullopt;
        next = Get32(tree + entries->first + 4);
    }
    if ((*next & kHighBit) != 0 || !Within(*next, 16, treeSize)) return std::nullopt;  // a data entry
    const uint8_t* dataEntry = tree + *next;
    const uint32_t dataSize = Get32(dataEntry + 4);
    if (dataSize == 0) return std::nullopt;
    auto where = RvaToOffset(sections, Get32(dataEntry), dataSize, size);
    if (!where) return std::nullopt;
    return std::vector<uint8_t>(data + where->first, data + where->first + dataSize);
}

std::optional<std::vector<uint8_t>> FindElfVersionSection(const uint8_t* data, size_t size) {
    auto elf = ReadElfLayout(data, size, nullptr);
    if (!elf) return std::nullopt;
    auto index = FindElfSection(data, *elf);
    if (!index) return std::nullopt;
    const uint8_t* sh = elf->Header(data, *index);
    const uint64_t offset = Get64(sh + 24), length = Get64(sh + 32);
    // A block's length is a 16-bit number.
    if (Get32(sh + 4) == kShtNobits || length > 0xFFFF || !Within(offset, length, size)) return std::nullopt;
    return std::vector<uint8_t>(data + offset, data + offset + length);
}

std::optional<std::vector<uint8_t>> ReadVersionSection(const std::string& path) {
    return ReadMapped(path, FindElfVersionSection);
}

#ifndef _WIN32
// The Win32 backend reads blocks through GetFileVersionInfo (platform/win32/VersionInfo.cpp).
std::optional<std::vector<uint8_t>> ReadFileVersionBlock(const std::string& path) {
    return ReadMapped(path, [](const uint8_t* data, size_t size) -> std::optional<std::vector<uint8_t>> {
        if (size >= 2 && data[0] == 'M' && data[1] == 'Z') return FindPeVersionResource(data, size);
        return FindElfVersionSection(data, size);
    });
}
#endif

std::optional<std::vector<uint8_t>> StampVersionSection(const uint8_t* data, size_t size,
                                                        const std::vector<uint8_t>& block, std::string* why) {
    auto fail = [&](const char* text) -> std::optional<std::vector<uint8_t>> {
        if (why != nullptr) *why = text;
        return std::nullopt;
    };
    if (block.empty() || block.size() > 0xFFFF) return fail("the version block is empty or longer than 65535 bytes");
    auto elf = ReadElfLayout(data, size, why);
    if (!elf) return std::nullopt;
    auto existing = FindElfSection(data, *elf);
    if (existing && *existing == elf->shstrndx) return fail("the ELF file's section name table has the version's name");
    if (!existing && elf->shnum + 1 >= kShnLoreserve) return fail("the ELF file has too many sections");

    std::vector<uint8_t> out(data, data + size);
    auto pad = [&](size_t alignment) { out.resize((out.size() + alignment - 1) / alignment * alignment, 0); };
    std::vector<uint8_t> headers(elf->Header(data, 0), elf->Header(data, elf->shnum));
    uint32_t nameOffset = 0;
    if (!existing) {
        // A new name: a copy of the name table with the name added. The old table stays where
        // it is, unreferenced, so that no byte that anything else may point at moves.
        std::vector<uint8_t> names(data + elf->namesOffset, data + elf->namesOffset + elf->namesSize);
        if (names.empty() || names.back() != 0) names.push_back(0);
        if (names.size() > 0xFFFFFFFFu - 64) return fail("the ELF file's section name table is too large");
        nameOffset = static_cast<uint32_t>(names.size());
        // A name that pointed past the old table would now name another section like this one.
        for (uint16_t i = 0; i < elf->shnum; ++i) {
            if (Get32(elf->Header(data, i)) >= nameOffset) {
                return fail("a section's name lies outside the ELF file's section name table");
            }
        }
        names.insert(names.end(), kVersionInfoSection, kVersionInfoSection + std::strlen(kVersionInfoSection) + 1);
        uint8_t* namesHeader = headers.data() + size_t(elf->shentsize) * elf->shstrndx;
        Set64(namesHeader + 24, out.size());
        Set64(namesHeader + 32, names.size());
        out.insert(out.end(), names.begin(), names.end());
    }
    pad(4);
    const uint64_t blockOffset = out.size();
    out.insert(out.end(), block.begin(), block.end());

    uint8_t* sh = nullptr;
    if (existing) {
        sh = headers.data() + size_t(elf->shentsize) * *existing;
    } else {
        headers.resize(headers.size() + elf->shentsize, 0);
        sh = headers.data() + headers.size() - elf->shentsize;
        Set32(sh, nameOffset);
    }
    // Not loaded (no SHF_ALLOC, no address): the block is read from the file, never from memory.
    Set32(sh + 4, kShtProgbits);
    Set64(sh + 8, 0);            // flags
    Set64(sh + 16, 0);           // address
    Set64(sh + 24, blockOffset);
    Set64(sh + 32, block.size());
    Set32(sh + 40, 0);           // link
    Set32(sh + 44, 0);           // info
    Set64(sh + 48, 4);           // alignment
    Set64(sh + 56, 0);           // entry size

    pad(8);
    Set64(out.data() + 0x28, out.size());
    Set16(out.data() + 0x3C, static_cast<uint16_t>(existing ? elf->shnum : elf->shnum + 1));
    out.insert(out.end(), headers.begin(), headers.end());
    return out;
}

}  // namespace zav::platform
