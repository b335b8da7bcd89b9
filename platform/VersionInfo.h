#pragma once
// File version resources: the VS_VERSIONINFO block of Windows executables (the stand-in for
// GetFileVersionInfo and VerQueryValue). PE files carry the block as their RT_VERSION resource;
// on Linux the programs carry the same block in an ELF section of their own
// (kVersionInfoSection). A constexpr builder lets a program embed its block at compile time, a
// run-time builder makes blocks of any shape, and StampVersionSection puts one into an ELF file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav::platform {

// The ELF section that holds a Linux executable's VS_VERSIONINFO block.
inline constexpr const char* kVersionInfoSection = ".zav_version";

// One string of the block's string table (UTF-8).
struct VersionString {
    const char* key;
    const char* value;
};

// A block built at compile time: `size` bytes of `bytes` are used.
struct VersionBlock {
    std::array<uint8_t, 2048> bytes{};
    size_t size = 0;
};

// One pair of the block's "\VarFileInfo\Translation" value.
struct VersionTranslation {
    uint16_t language = 0;
    uint16_t codePage = 0;
    bool operator==(const VersionTranslation&) const = default;
};

namespace version_detail {

// The builders write through a sink: a fixed array at compile time, a vector at run time.
// A sink has Push(byte), Size() and Set(position, byte).
struct FixedSink {
    VersionBlock& block;
    constexpr void Push(uint8_t v) { block.bytes[block.size++] = v; }  // overflowing is a compile error
    constexpr size_t Size() const { return block.size; }
    constexpr void Set(size_t at, uint8_t v) { block.bytes[at] = v; }
};

template <class Sink>
constexpr void Put16(Sink& out, uint16_t v) {
    out.Push(static_cast<uint8_t>(v));
    out.Push(static_cast<uint8_t>(v >> 8));
}
template <class Sink>
constexpr void Put32(Sink& out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v));
    Put16(out, static_cast<uint16_t>(v >> 16));
}
// Every node and every value starts on a 32-bit boundary of the block.
template <class Sink>
constexpr void Align(Sink& out) {
    while (out.Size() % 4 != 0) out.Push(0);
}
constexpr size_t Length(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

// Decodes the UTF-8 sequence at s[i] and moves i past it. A byte that starts no valid sequence
// (cut, overlong, a surrogate, beyond U+10FFFF) gives U+FFFD and moves i by one.
constexpr uint32_t NextCodePoint(const char* s, size_t n, size_t& i) {
    const uint8_t lead = static_cast<uint8_t>(s[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    // The count of continuation bytes; 4 marks a byte that cannot lead (a continuation, F8-FF).
    const size_t more = lead < 0xC0 ? 4 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : lead < 0xF8 ? 3 : 4;
    uint32_t c = lead & (0x3F >> more);
    bool valid = more <= 3 && n - i > more;
    for (size_t k = 1; valid && k <= more; ++k) {
        const uint8_t next = static_cast<uint8_t>(s[i + k]);
        valid = (next & 0xC0) == 0x80;
        c = c << 6 | (next & 0x3F);
    }
    const uint32_t smallest[4] = {0, 0x80, 0x800, 0x10000};
    if (!valid || c < smallest[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += more + 1;
    return c;
}
// The number of UTF-16 units of a UTF-8 text.
constexpr size_t Utf16Units(const char* s, size_t n) {
    size_t units = 0;
    for (size_t i = 0; i < n;) units += NextCodePoint(s, n, i) > 0xFFFF ? 2 : 1;
    return units;
}
// Writes a UTF-8 text as UTF-16LE with its terminator.
template <class Sink>
constexpr void PutText(Sink& out, const char* s, size_t n) {
    for (size_t i = 0; i < n;) {
        uint32_t c = NextCodePoint(s, n, i);
        if (c > 0xFFFF) {
            c -= 0x10000;
            Put16(out, static_cast<uint16_t>(0xD800 | c >> 10));
            Put16(out, static_cast<uint16_t>(0xDC00 | (c & 0x3FF)));
        } else {
            Put16(out, static_cast<uint16_t>(c));
        }
    }
    Put16(out, 0);
}
// Opens a node: length (patched by Close), value length, type and key; returns its start.
template <class Sink>
constexpr size_t Open(Sink& out, uint16_t valueLength, uint16_t type, const char* key, size_t keyLength) {
    size_t start = out.Size();
    Put16(out, 0);
    Put16(out, valueLength);
    Put16(out, type);
    PutText(out, key, keyLength);
    Align(out);
    return start;
}
template <class Sink>
constexpr size_t Open(Sink& out, uint16_t valueLength, uint16_t type, const char* key) {
    return Open(out, valueLength, type, key, Length(key));
}
// Ends a node: its length is everything written since its start. Lengths are 16 bits; a
// builder refuses blocks of more than 65535 bytes before relying on them.
template <class Sink>
constexpr void Close(Sink& out, size_t start) {
    size_t length = out.Size() - start;
    out.Set(start, static_cast<uint8_t>(length));
    out.Set(start + 1, static_cast<uint8_t>(length >> 8));
}
// The root node with its VS_FIXEDFILEINFO: file and product version as two 32-bit halves each,
// all flags valid and none set, an application (VFT_APP) for 32-bit Windows (VOS_NT_WINDOWS32).
template <class Sink>
constexpr size_t OpenRoot(Sink& out, const uint16_t (&file)[4], const uint16_t (&product)[4]) {
    size_t root = Open(out, 52, 0, "VS_VERSION_INFO");
    auto high = [](const uint16_t (&v)[4]) { return uint32_t(v[0]) << 16 | v[1]; };
    auto low = [](const uint16_t (&v)[4]) { return uint32_t(v[2]) << 16 | v[3]; };
    for (uint32_t v : {0xFEEF04BDu, 0x00010000u, high(file), low(file), high(product), low(product), 0x3Fu, 0u,
                       0x00040004u, 1u, 0u, 0u, 0u})
        Put32(out, v);
    Align(out);
    return root;
}
// One string node: the value's length counts UTF-16 units with the terminator.
template <class Sink>
constexpr void PutString(Sink& out, const char* key, size_t keyLength, const char* value, size_t valueLength) {
    size_t node = Open(out, static_cast<uint16_t>(Utf16Units(value, valueLength) + 1), 1, key, keyLength);
    PutText(out, value, valueLength);
    Align(out);
    Close(out, node);
}
// "\VarFileInfo\Translation" with the given pairs.
template <class Sink>
constexpr void PutTranslations(Sink& out, const VersionTranslation* pairs, size_t count) {
    size_t varInfo = Open(out, 0, 1, "VarFileInfo");
    size_t var = Open(out, static_cast<uint16_t>(4 * count), 0, "Translation");
    for (size_t i = 0; i < count; ++i) {
        Put16(out, pairs[i].language);
        Put16(out, pairs[i].codePage);
    }
    Close(out, var);
    Close(out, varInfo);
}
// The table name of a pair: eight upper-case hex digits, language first.
constexpr std::array<char, 9> TableName(VersionTranslation t) {
    std::array<char, 9> name{};
    const char* hex = "0123456789ABCDEF";
    const uint32_t id = uint32_t(t.language) << 16 | t.codePage;
    for (int i = 0; i < 8; ++i) name[i] = hex[(id >> (28 - 4 * i)) & 15];
    return name;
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
    FixedSink out{b};
    const uint16_t version[4] = {major, minor, build, revision};
    size_t root = OpenRoot(out, version, version);
    size_t stringInfo = Open(out, 0, 1, "StringFileInfo");
    const VersionTranslation translation{language, codePage};
    size_t stringTable = Open(out, 0, 1, TableName(translation).data());
    for (const auto& s : strings) PutString(out, s.key, Length(s.key), s.value, Length(s.value));
    Close(out, stringTable);
    Close(out, stringInfo);
    PutTranslations(out, &translation, 1);
    Close(out, root);
    return b;
}

// The first `Size` bytes of a block, as an array to place in a section.
template <size_t Size>
constexpr std::array<uint8_t, Size> VersionBytes(const VersionBlock& block) {
    std::array<uint8_t, Size> out{};
    for (size_t i = 0; i < Size; ++i) out[i] = block.bytes[i];
    return out;
}

// The name of the string table that a Translation pair names: eight upper-case hex digits,
// language first (language 0x0414 with code page 1252 gives "041404E4").
std::string VersionTableName(VersionTranslation translation);

// One string table of a block.
struct VersionStringTable {
    std::string name;                            // as the block spells it, e.g. "041404E4"
    std::map<std::string, std::string> strings;  // values in UTF-8; of a repeated key the first
};

// What a block says.
struct VersionInfo {
    uint16_t fileVersion[4] = {};     // major, minor, build, revision
    uint16_t productVersion[4] = {};
    std::map<std::string, std::string> strings;   // of the first string table; values in UTF-8
    std::vector<VersionStringTable> tables;        // every string table, in the block's order
    std::vector<VersionTranslation> translations;  // "\VarFileInfo\Translation", every pair in order

    // The string `key` of the string table `table`; both names compare without case, as
    // VerQueryValue compares them. Nothing when the table or the key is missing.
    std::optional<std::string> Query(std::string_view table, std::string_view key) const;
};

// Parses a VS_VERSIONINFO block; nothing when it is malformed. Every length is checked
// against the block.
std::optional<VersionInfo> ParseVersionInfo(const uint8_t* data, size_t size);

// What a block built at run time holds.
struct VersionBlockSpec {
    struct Table {
        std::string name;                                         // e.g. "041404E4"
        std::vector<std::pair<std::string, std::string>> strings;  // key and value (UTF-8), in order
    };
    uint16_t fileVersion[4] = {};
    uint16_t productVersion[4] = {};
    std::vector<Table> tables;                     // none: the block has no "StringFileInfo"
    std::vector<VersionTranslation> translations;  // none: the block has no "VarFileInfo"
};

// Builds a VS_VERSIONINFO block of the same layout as BuildVersionInfo, with any tables and
// pairs. Bytes that are no valid UTF-8 become U+FFFD. Nothing when the block would exceed the
// 65535 bytes that its 16-bit length can hold.
std::optional<std::vector<uint8_t>> BuildVersionBlock(const VersionBlockSpec& spec);

// The VS_VERSIONINFO block of a PE file held in memory (PE32 or PE32+): the resource data
// directory's tree, type RT_VERSION (16), its first name and that name's first language, whose
// data (an RVA) is found through the section table. Every offset and count is checked against
// the file; nothing when any lies outside or the file has no such resource.
std::optional<std::vector<uint8_t>> FindPeVersionResource(const uint8_t* data, size_t size);

// The contents of the section kVersionInfoSection of a 64-bit little-endian ELF file held in
// memory; nothing when the file is no such ELF file, has no such section, the section holds
// more than 65535 bytes, or any offset lies outside the file.
std::optional<std::vector<uint8_t>> FindElfVersionSection(const uint8_t* data, size_t size);

// Reads the VS_VERSIONINFO block of a Linux executable (the section kVersionInfoSection of a
// 64-bit little-endian ELF file); nothing when the file has none.
std::optional<std::vector<uint8_t>> ReadVersionSection(const std::string& path);

// Reads the VS_VERSIONINFO block of an executable: a PE file's RT_VERSION resource, or an ELF
// file's section kVersionInfoSection (GetFileVersionInfo). Nothing when the file cannot be
// mapped or is neither, or carries no block.
std::optional<std::vector<uint8_t>> ReadFileVersionBlock(const std::string& path);

// A copy of the 64-bit little-endian ELF file `elf` whose section kVersionInfoSection holds
// `block`. The block, a copy of the section name table when the name is new, and a new section
// header table are appended, and the ELF header points at the new table; the program headers
// and every loaded byte stay as they are, so the program runs as before. An existing section of
// that name is replaced (it keeps its index and becomes a section that is not loaded). Nothing,
// with the reason in `why`, when the file is no such ELF file or a table lies outside it.
std::optional<std::vector<uint8_t>> StampVersionSection(const uint8_t* elf, size_t size,
                                                        const std::vector<uint8_t>& block,
                                                        std::string* why = nullptr);

}  // namespace zav::platform
