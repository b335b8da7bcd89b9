// Version resources: the block builders and parser, the PE resource reader (on small PE files made
// here), and the ELF section reader and writer (on copies of /bin/true and of this program).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/VersionInfo.h"
#include "tests/support/TempDir.h"

// Tests the version-block builder and parser, the PE resource lookup and the ELF section stamping,
// each on bytes built or copied here. Little-endian put and get helpers let the tests build a
// minimal PE file with PeFile and damage blocks and files at known offsets; every damage case
// expects a refusal rather than a result. The ElfStamp fixture reads /bin/true in SetUp, stamps
// copies with StampVersionSection, writes them out as executables and runs them with RunProgram to
// show they still work. The compile-time block placed in .zav_version gives this program's own
// image a version section to find and replace.
extern char** environ;

// This program carries a loaded version section, as kvpatch does, so that replacing one is tested
// on a real executable.
namespace {
// One string pair, built at compile time into a block whose size then fixes the length of the
// section array below.
constexpr zav::platform::VersionString kOwnStrings[] = {{"FileVersion", "7.7.7.7"}};
constexpr zav::platform::VersionBlock kOwnBlock = zav::platform::BuildVersionInfo(7, 7, 7, 7, kOwnStrings);
}  // namespace
// Declaring it extern first gives the const array external linkage, which a namespace-scope const
// would otherwise lack.
extern const std::array<uint8_t, kOwnBlock.size> kOwnVersionInfo;
// gnu::used keeps the array in the object file, and gnu::section puts it in .zav_version, where
// the self-stamping test finds it again through /proc/self/exe.
[[gnu::used, gnu::section(".zav_version")]] const std::array<uint8_t, kOwnBlock.size> kOwnVersionInfo =
    zav::platform::VersionBytes<kOwnBlock.size>(kOwnBlock);

namespace zav::platform {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes low byte first, so 0x14C lands as 4C 01; there is no bounds check, so `at + 1` must lie
// inside `b`.
void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Two 16-bit writes, low half first, give the 32-bit little-endian form.
void Put32(Bytes& b, size_t at, uint32_t v) {
    Put16(b, at, static_cast<uint16_t>(v));
    Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
// The byte at `at + 1` is shifted into the high half; both bytes are promoted to int before the
// OR.
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
// Walks from byte 7 down to byte 0, shifting left each time, so the byte at `at + 7` ends up most
// significant.
uint64_t Get64(const Bytes& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

// A file that cannot be opened gives an empty vector, since the stream iterator starts at
// end-of-stream.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// caller goes on; write errors go unreported.
void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Runs a program with its output thrown away and gives its exit code (-1 when it could not run
// or did not exit).
int RunProgram(const std::vector<std::string>& args) {
    // The pointers borrow from `args`, which must outlive the spawn; posix_spawn takes non-const
    // char pointers, hence the cast.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn needs a null-terminated argument vector.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so `args[0]` must be a path to the program; the test's own
    // environment is passed on.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // A non-zero return means the child was never started, so there is no pid to wait for.
    if (spawned != 0) return -1;
    int status = 0;
    // A child killed by a signal has no exit status and is reported as -1, like a failed start.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Two tables, in an order the parse tests check, plus two translations in the opposite order; the
// first table's strings are the ones ParseVersionInfo also exposes as `strings`.
VersionBlockSpec SampleSpec() {
    VersionBlockSpec spec;
    const uint16_t file[4] = {2, 5, 3, 0}, product[4] = {2, 5, 0, 0};
    std::copy(file, file + 4, spec.fileVersion);
    std::copy(product, product + 4, spec.productVersion);
    // "041404E4" is language 0x0414 with code page 1252; the second table carries an empty value
    // to show empty strings survive.
    spec.tables = {{"041404E4", {{"FileVersion", "2.5.3.0"}, {"CompanyName", "Tornivo"}}},
                   {"040904B0", {{"FileVersion", "9.9.9.9"}, {"Comments", ""}}}};
    spec.translations = {{0x0409, 0x04B0}, {0x0414, 1252}};
    return spec;
}

// A failed build is flagged, and an empty block is returned so the test can go on and fail at its
// own checks.
Bytes Build(const VersionBlockSpec& spec) {
    auto block = BuildVersionBlock(spec);
    EXPECT_TRUE(block);
    return block.value_or(Bytes{});
}

// The start of the first node whose key is `key` (the key follows the node's three words).
size_t NodeAt(const Bytes& block, const std::string& key) {
    Bytes utf16;
    // Each ASCII character is widened to UTF-16LE by pairing it with a zero byte, matching how
    // keys are stored in the block.
    for (char c : key) utf16.insert(utf16.end(), {static_cast<uint8_t>(c), 0});
    // Only the first match counts, so the key must not occur earlier in the block as part of
    // another key or value.
    auto it = std::search(block.begin(), block.end(), utf16.begin(), utf16.end());
    EXPECT_NE(it, block.end()) << key;
    // Stepping back 6 bytes skips the three 16-bit words; a key found at 0x5A means a node
    // starting at 0x54.
    return static_cast<size_t>(it - block.begin()) - 6;
}

// ---- the block ----

TEST(VersionBlock, TableNamesAreEightUpperCaseHexDigitsLanguageFirst) {
    struct Case {
        VersionTranslation pair;
        const char* name;
    };
    // Each name is the language, then the code page, as four upper-case hex digits each: 1252 is
    // 0x4E4, so {0x0414, 1252} gives 041404E4.
    for (const Case& c : {Case{{0x0414, 1252}, "041404E4"}, Case{{0x0409, 0x04B0}, "040904B0"},
                          Case{{0, 0}, "00000000"}, Case{{0xFFFF, 0xABCD}, "FFFFABCD"}}) {
        EXPECT_EQ(VersionTableName(c.pair), c.name);
    }
}

TEST(VersionBlock, TheRunTimeBuilderLaysOutAsTheCompileTimeOne) {
    constexpr VersionString strings[] = {{"FileVersion", "2.5.3.0"}, {"InternalName", "ZAV"}, {"Comments", ""}};
    // The four numbers serve as both file and product version, and the result must match a spec
    // with one table 041404E4 and one translation.
    constexpr VersionBlock fixed = BuildVersionInfo(2, 5, 3, 0, strings);
    VersionBlockSpec spec;
    const uint16_t version[4] = {2, 5, 3, 0};
    std::copy(version, version + 4, spec.fileVersion);
    std::copy(version, version + 4, spec.productVersion);
    spec.tables = {{"041404E4", {{"FileVersion", "2.5.3.0"}, {"InternalName", "ZAV"}, {"Comments", ""}}}};
    spec.translations = {{0x0414, 1252}};
    // `fixed.bytes` has room to spare; only its first `fixed.size` bytes form the block.
    EXPECT_EQ(Build(spec), Bytes(fixed.bytes.begin(), fixed.bytes.begin() + static_cast<long>(fixed.size)));
}

TEST(VersionBlock, EveryTableAndEveryTranslationParsesBackInOrder) {
    VersionBlockSpec spec = SampleSpec();
    // A third table and a third translation with language 0 check that more than two of each come
    // back, in the order they went in.
    spec.tables.push_back({"000004B0", {{"ProductName", "ZAV \xC3\x86\xC3\x98\xC3\x85 \xF0\x9F\x98\x80"}}});
    spec.translations.push_back({0, 0x04B0});
    const Bytes block = Build(spec);
    auto info = ParseVersionInfo(block.data(), block.size());
    ASSERT_TRUE(info);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(info->fileVersion[i], spec.fileVersion[i]);
        EXPECT_EQ(info->productVersion[i], spec.productVersion[i]);
    }
    // Tables come back in build order, not sorted by name.
    ASSERT_EQ(info->tables.size(), 3u);
    EXPECT_EQ(info->tables[0].name, "041404E4");
    EXPECT_EQ(info->tables[1].name, "040904B0");
    EXPECT_EQ(info->tables[2].name, "000004B0");
    // Strings are read into a map, so the comparison ignores key order but does need the empty
    // "Comments" value to be present.
    const std::map<std::string, std::string> second = {{"FileVersion", "9.9.9.9"}, {"Comments", ""}};
    EXPECT_EQ(info->tables[1].strings, second);
    // Letters beyond ASCII, one of them beyond the 16-bit range, come back as they went in.
    EXPECT_EQ(info->tables[2].strings.at("ProductName"), "ZAV \xC3\x86\xC3\x98\xC3\x85 \xF0\x9F\x98\x80");
    // `strings` mirrors the first table.
    EXPECT_EQ(info->strings, info->tables[0].strings);
    // Translations keep their own order, independent of the table order.
    const std::vector<VersionTranslation> pairs = {{0x0409, 0x04B0}, {0x0414, 1252}, {0, 0x04B0}};
    EXPECT_EQ(info->translations, pairs);
}

TEST(VersionBlock, QueryComparesTableAndKeyWithoutCaseAndTakesTheFirstOfARepeatedKey) {
    VersionBlockSpec spec = SampleSpec();
    spec.tables[0].strings.emplace_back("FileVersion", "1.0.0.0");
    const Bytes block = Build(spec);
    auto info = ParseVersionInfo(block.data(), block.size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Query("041404e4", "fileversion"), "2.5.3.0");
    EXPECT_EQ(info->Query("040904B0", "FileVersion"), "9.9.9.9");
    // An empty value is found, and it differs from the nullopt returned for a missing key.
    EXPECT_EQ(info->Query("040904B0", "Comments"), "");
    EXPECT_EQ(info->Query("040904B0", "CompanyName"), std::nullopt);
    EXPECT_EQ(info->Query("041404E5", "FileVersion"), std::nullopt);
    // A seven-digit prefix of a real table name matches nothing.
    EXPECT_EQ(info->Query("041404E", "FileVersion"), std::nullopt);
}

TEST(VersionBlock, ABlockWithoutTablesOrTranslationParses) {
    VersionBlockSpec spec = SampleSpec();
    spec.translations.clear();
    Bytes block = Build(spec);
    auto info = ParseVersionInfo(block.data(), block.size());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->translations.empty());
    EXPECT_EQ(info->tables.size(), 2u);

    // With no tables and no translations, the fixed part is still read: fileVersion[2] stays 3
    // from SampleSpec's {2, 5, 3, 0}.
    spec.tables.clear();
    block = Build(spec);
    info = ParseVersionInfo(block.data(), block.size());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->tables.empty());
    EXPECT_TRUE(info->strings.empty());
    EXPECT_EQ(info->fileVersion[2], 3);
}

TEST(VersionBlock, BytesThatAreNoUtf8BecomeReplacementCharacters) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Each byte of a rejected sequence becomes its own U+FFFD (EF BF BD), so the two-byte overlong
    // form gives two and the five-byte form five; a lone lead byte gives one.
    for (const Case& c : {Case{"a\xFF" "b", "a\xEF\xBF\xBD" "b"}, Case{"\xC3", "\xEF\xBF\xBD"},
                          Case{"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
                          Case{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
                          Case{"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
                          Case{"\xFC\x84\x80\x80\x80",  // no five-byte forms
                               "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}) {
        SCOPED_TRACE(c.in);
        VersionBlockSpec spec;
        // Default versions and no translations; only the one string matters here.
        spec.tables = {{"041404E4", {{"Comments", c.in}}}};
        const Bytes block = Build(spec);
        auto info = ParseVersionInfo(block.data(), block.size());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->strings.at("Comments"), c.out);
    }
}

TEST(VersionBlock, ABlockBeyond65535BytesIsRefused) {
    VersionBlockSpec spec;
    // 32000 ASCII characters become a 64000-byte UTF-16 value, which still fits under the 16-bit
    // length limit with its headers.
    spec.tables = {{"041404E4", {{"A", std::string(32000, 'x')}}}};
    ASSERT_TRUE(BuildVersionBlock(spec));
    spec.tables[0].strings.emplace_back("B", std::string(32000, 'y'));  // two UTF-16 values of 64000 bytes
    EXPECT_FALSE(BuildVersionBlock(spec));
    spec.tables = {};
    // 20000 translations of 4 bytes each make 80000 bytes, past 65535 even with no tables.
    spec.translations.assign(20000, {0x0414, 1252});
    EXPECT_FALSE(BuildVersionBlock(spec));
}

TEST(VersionBlock, DamagedNodesAreRefused) {
    const Bytes good = Build(SampleSpec());
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
    };
    // The signature offset is 40 because the 6-byte header plus the 32-byte key "VS_VERSION_INFO"
    // with its terminator is 38, rounded up to a 4-byte boundary; offset 2 is the root's value
    // length, set to 20 instead of the fixed part's size.
    const std::vector<Case> cases = {
        {"the root is longer than the block", [](Bytes& b) { Put16(b, 0, static_cast<uint16_t>(b.size() + 4)); }},
        {"a string runs past its table",
         [](Bytes& b) { Put16(b, NodeAt(b, "CompanyName"), 0x400); }},
        {"a table is shorter than a node header", [](Bytes& b) { Put16(b, NodeAt(b, "040904B0"), 4); }},
        {"Translation runs past VarFileInfo", [](Bytes& b) { Put16(b, NodeAt(b, "Translation"), 0x100); }},
        {"a key without its terminator",
         [](Bytes& b) {
             size_t node = NodeAt(b, "Comments");
             // 6 header bytes plus 16 bytes for the eight UTF-16 letters of "Comments" stop
             // exactly before the key's terminator.
             Put16(b, node, 6 + 16);  // the node ends inside its key
         }},
        {"no fixed part", [](Bytes& b) { Put16(b, 2, 20); }},
        {"a wrong fixed-part signature", [](Bytes& b) { b[NodeAt(b, "VS_VERSION_INFO") + 40] ^= 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        c.damage(bad);
        // Guards against a damage step that rewrote a field with its existing value and so tested
        // nothing.
        ASSERT_NE(bad, good);
        EXPECT_FALSE(ParseVersionInfo(bad.data(), bad.size()));
    }
    // Cut anywhere, the block is refused: its root says how long it is.
    for (size_t n = 0; n < good.size(); ++n) {
        // Each n is strictly shorter than the block, and the copy has exactly n bytes.
        Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_FALSE(ParseVersionInfo(cut.data(), cut.size())) << n;
    }
}

// ---- PE files ----

// A minimal PE file made for these tests: headers, and one .rsrc section whose resource tree holds
// an RT_ICON type (leading nowhere useful) and RT_VERSION, name 1, language 0x0414, then the block.
struct PeFile {
    // The whole file image, zero-filled except for the fields the constructor writes.
    Bytes bytes;
    size_t optional = 0;      // the optional header
    size_t section = 0;       // the .rsrc section header
    // 0x400 is also the section's raw-data offset, so tree offsets and file offsets differ by
    // exactly this.
    size_t tree = 0;          // the resource tree (file offset)
    // Offsets relative to the tree; every directory is a 16-byte header followed by 8-byte
    // entries.
    size_t typeDir = 0, nameDir = 0, languageDir = 0, dataEntry = 0, block = 0;  // from the tree
    // The cut-file test expects a result exactly when a copy reaches this offset.
    size_t blockEnd = 0;      // file offset of the block's end

    // The section's virtual address; the data entry holds kRsrcRva + block, 0x2060, not a file
    // offset.
    static constexpr uint32_t kRsrcRva = 0x2000;

    explicit PeFile(const Bytes& versionBlock, bool pe32Plus = false) {
        // The PE header sits at 0x80, and the DOS header points to it at 0x3C.
        const size_t pe = 0x80;
        // The PE32+ optional header is 16 bytes longer because its image base and stack and heap
        // fields are 64-bit.
        const uint16_t optionalSize = pe32Plus ? 240 : 224;
        // 4 bytes of signature plus the 20-byte COFF header.
        optional = pe + 24;
        section = optional + optionalSize;
        tree = 0x400;
        // The type directory's two entries end at 16 + 2 * 8 = 0x20; the name and language
        // directories, one entry each, take 24 bytes, giving 0x38 and 0x50; the 16-byte data entry
        // brings the block to 0x60.
        typeDir = 0, nameDir = 0x20, languageDir = 0x38, dataEntry = 0x50, block = 0x60;
        const size_t rsrcSize = block + versionBlock.size();
        // The raw size is rounded up to a multiple of 0x200: a resource size of 0x2A0 becomes
        // 0x400.
        const size_t rawSize = (rsrcSize + 0x1FF) / 0x200 * 0x200;
        bytes.assign(tree + rawSize, 0);
        bytes[0] = 'M', bytes[1] = 'Z';
        Put32(bytes, 0x3C, pe);
        std::memcpy(&bytes[pe], "PE\0\0", 4);
        // 0x14C is i386 and 0x8664 is x86-64 in the COFF machine field.
        Put16(bytes, pe + 4, pe32Plus ? 0x8664 : 0x14C);
        Put16(bytes, pe + 6, 1);  // one section
        Put16(bytes, pe + 20, optionalSize);
        Put16(bytes, optional, pe32Plus ? 0x20B : 0x10B);
        // NumberOfRvaAndSizes is at 92 in PE32 and 108 in PE32+; the directory array follows it,
        // and entry 2, 16 bytes in, is the resource directory.
        const size_t countAt = optional + (pe32Plus ? 108 : 92);
        Put32(bytes, countAt, 16);
        Put32(bytes, countAt + 4 + 2 * 8, kRsrcRva);  // the resource directory
        Put32(bytes, countAt + 4 + 2 * 8 + 4, static_cast<uint32_t>(rsrcSize));
        std::memcpy(&bytes[section], ".rsrc", 5);
        // VirtualSize, VirtualAddress, SizeOfRawData and PointerToRawData follow the 8-byte name;
        // 0x40000040 marks initialized, readable data.
        Put32(bytes, section + 8, static_cast<uint32_t>(rsrcSize));
        Put32(bytes, section + 12, kRsrcRva);
        Put32(bytes, section + 16, static_cast<uint32_t>(rawSize));
        Put32(bytes, section + 20, static_cast<uint32_t>(tree));
        Put32(bytes, section + 36, 0x40000040);
        Directory(typeDir, 0, 2);
        // The high bit marks an offset to a subdirectory; both types share the same name
        // directory.
        Entry(typeDir, 0, 3, 0x80000000u | nameDir);  // RT_ICON
        Entry(typeDir, 1, 16, 0x80000000u | nameDir);  // RT_VERSION
        Directory(nameDir, 0, 1);
        Entry(nameDir, 0, 1, 0x80000000u | languageDir);
        Directory(languageDir, 0, 1);
        // Without the high bit, the language entry points at a data entry rather than a directory.
        Entry(languageDir, 0, 0x0414, static_cast<uint32_t>(dataEntry));
        Put32(bytes, tree + dataEntry, static_cast<uint32_t>(kRsrcRva + block));
        Put32(bytes, tree + dataEntry + 4, static_cast<uint32_t>(versionBlock.size()));
        std::copy(versionBlock.begin(), versionBlock.end(), bytes.begin() + static_cast<long>(tree + block));
        blockEnd = tree + block + versionBlock.size();
    }
    // The named and ID entry counts are at bytes 12 and 14 of the 16-byte directory header.
    void Directory(size_t at, uint16_t named, uint16_t ids) {
        Put16(bytes, tree + at + 12, named);
        Put16(bytes, tree + at + 14, ids);
    }
    // Entries start after the 16-byte header, 8 bytes each: the name or ID, then the offset.
    void Entry(size_t dir, size_t index, uint32_t name, uint32_t offset) {
        Put32(bytes, tree + dir + 16 + 8 * index, name);
        Put32(bytes, tree + dir + 16 + 8 * index + 4, offset);
    }
};

TEST(PeResource, TheVersionResourceIsFoundInPe32AndPe32Plus) {
    const Bytes block = Build(SampleSpec());
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "PE32+" : "PE32");
        PeFile pe(block, plus);
        auto found = FindPeVersionResource(pe.bytes.data(), pe.bytes.size());
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, block);
    }
}

TEST(PeResource, ReadFileVersionBlockReadsAPeFile) {
    zav::test::TempDir dir("zav-version");
    const Bytes block = Build(SampleSpec());
    // ReadFileVersionBlock recognises the PE format from the file itself, whatever its name.
    WriteAll(dir.File("zav.exe"), PeFile(block).bytes);
    auto found = ReadFileVersionBlock(dir.File("zav.exe"));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, block);
    // A PE file is no ELF file.
    EXPECT_FALSE(ReadVersionSection(dir.File("zav.exe")));
}

TEST(PeResource, ACutFileFailsCleanlyUntilItHoldsTheWholeBlock) {
    const Bytes block = Build(SampleSpec());
    const PeFile pe(block);
    // n runs up to the full size inclusive, so the last copy is the whole file and must succeed.
    for (size_t n = 0; n <= pe.bytes.size(); ++n) {
        // An exact-size copy, so that a read past the end would be caught by a memory checker.
        const Bytes cut(pe.bytes.begin(), pe.bytes.begin() + static_cast<long>(n));
        auto found = FindPeVersionResource(cut.data(), cut.size());
        EXPECT_EQ(found.has_value(), n >= pe.blockEnd) << n;
    }
}

TEST(PeResource, DamagedFilesFailCleanly) {
    const Bytes block = Build(SampleSpec());
    struct Case {
        const char* what;
        std::function<void(PeFile&)> damage;
    };
    // 0x80 + 6 and 0x80 + 20 are the section count and optional header size; in PE32, optional +
    // 92 is the directory count and optional + 96 + 16 the resource RVA; 0x1FF0 lies below the
    // section, and size 0x1000 from 0x2060 runs past it.
    const std::vector<Case> cases = {
        {"no MZ", [](PeFile& p) { p.bytes[1] = 'Y'; }},
        {"the PE header beyond the file", [](PeFile& p) { Put32(p.bytes, 0x3C, 0xFFFFFFF0u); }},
        {"a wrong PE signature", [](PeFile& p) { p.bytes[0x81] = 'F'; }},
        {"an unknown optional header", [](PeFile& p) { Put16(p.bytes, p.optional, 0x107); }},
        {"two data directories only", [](PeFile& p) { Put32(p.bytes, p.optional + 92, 2); }},
        {"an optional header too short for the resource entry", [](PeFile& p) { Put16(p.bytes, 0x80 + 20, 100); }},
        {"an optional header beyond the file", [](PeFile& p) { Put16(p.bytes, 0x80 + 20, 0xFFFF); }},
        {"no resource directory", [](PeFile& p) { Put32(p.bytes, p.optional + 96 + 16, 0); }},
        {"a section count beyond the file", [](PeFile& p) { Put16(p.bytes, 0x80 + 6, 0xFFFF); }},
        {"the resource RVA outside every section", [](PeFile& p) { Put32(p.bytes, p.optional + 96 + 16, 0x9000); }},
        {"a resource size too small for the tree", [](PeFile& p) { Put32(p.bytes, p.optional + 96 + 20, 0x20); }},
        {"the section's raw data beyond the file", [](PeFile& p) { Put32(p.bytes, p.section + 20, 0x7FFFFF00); }},
        {"a type count beyond the tree", [](PeFile& p) { p.Directory(p.typeDir, 0, 0xFFFF); }},
        {"a named count beyond the tree", [](PeFile& p) { p.Directory(p.typeDir, 0x1000, 2); }},
        {"no RT_VERSION", [](PeFile& p) { p.Entry(p.typeDir, 1, 17, 0x80000000u | uint32_t(p.nameDir)); }},
        {"RT_VERSION leads to data", [](PeFile& p) { p.Entry(p.typeDir, 1, 16, uint32_t(p.dataEntry)); }},
        {"a name directory beyond the tree", [](PeFile& p) { p.Entry(p.typeDir, 1, 16, 0xFFFFFFF0u); }},
        {"an empty name directory", [](PeFile& p) { p.Directory(p.nameDir, 0, 0); }},
        {"a language entry that loops to the root", [](PeFile& p) { p.Entry(p.languageDir, 0, 0x0414, 0x80000000u); }},
        {"a data entry beyond the tree", [](PeFile& p) { p.Entry(p.languageDir, 0, 0x0414, 0x7FFFFFF8); }},
        {"a data RVA outside the section", [](PeFile& p) { Put32(p.bytes, p.tree + p.dataEntry, 0x5000); }},
        {"a data RVA below the section", [](PeFile& p) { Put32(p.bytes, p.tree + p.dataEntry, 0x1FF0); }},
        {"data that runs past the section", [](PeFile& p) { Put32(p.bytes, p.tree + p.dataEntry + 4, 0x1000); }},
        {"data of size 0", [](PeFile& p) { Put32(p.bytes, p.tree + p.dataEntry + 4, 0); }},
        {"data of 4 GiB", [](PeFile& p) { Put32(p.bytes, p.tree + p.dataEntry + 4, 0xFFFFFFFFu); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh file for each case, so damage never adds up.
        PeFile pe(block);
        const Bytes good = pe.bytes;
        c.damage(pe);
        ASSERT_NE(pe.bytes, good);
        EXPECT_FALSE(FindPeVersionResource(pe.bytes.data(), pe.bytes.size()));
    }
}

// ---- ELF files ----

class ElfStamp : public ::testing::Test {
protected:
    void SetUp() override {
        // Byte 4 of an ELF file is the class (2 for 64-bit) and byte 5 the data order (1 for
        // little-endian), so the check needs both.
        original_ = ReadAll("/bin/true");
        if (original_.size() < 64 || std::memcmp(original_.data(), "\x7F" "ELF\x02\x01", 6) != 0)
            GTEST_SKIP() << "/bin/true is no 64-bit little-endian ELF program here";
    }
    // Writes `bytes` as an executable in the test folder and gives its path.
    std::string Program(const std::string& name, const Bytes& bytes) const {
        const std::string path = dir_.File(name);
        WriteAll(path, bytes);
        // Copying the rights from /bin/true makes the written file executable.
        EXPECT_TRUE(CopyAccessRights("/bin/true", path));
        return path;
    }
    static Bytes Stamp(const Bytes& elf, const Bytes& block) {
        std::string why;
        auto out = StampVersionSection(elf.data(), elf.size(), block, &why);
        EXPECT_TRUE(out) << why;
        return out.value_or(Bytes{});
    }
    // e_shnum is at offset 0x3C in the 64-bit ELF header.
    static uint16_t SectionCount(const Bytes& elf) { return Get16(elf, 0x3C); }

    // GoogleTest makes a new fixture for each test, so each test gets its own folder.
    zav::test::TempDir dir_{"zav-version"};
    Bytes original_;
};

TEST_F(ElfStamp, AStampedCopyOfTrueRunsAndCarriesTheBlock) {
    // The plain /bin/true has no version section to start with.
    ASSERT_FALSE(FindElfVersionSection(original_.data(), original_.size()));
    const Bytes block = Build(SampleSpec());
    const Bytes stamped = Stamp(original_, block);
    EXPECT_EQ(SectionCount(stamped), SectionCount(original_) + 1);
    // Every byte that was there stays where it was, but the header's section table fields.
    for (size_t i = 0; i < original_.size(); ++i) {
        // e_shoff is 8 bytes in ELF64.
        if (i >= 0x28 && i < 0x30) continue;  // e_shoff
        if (i >= 0x3C && i < 0x3E) continue;  // e_shnum
        // Only the original length is compared; whatever the stamp appends is left to the later
        // checks.
        ASSERT_EQ(stamped[i], original_[i]) << i;
    }
    const std::string path = Program("true", stamped);
    EXPECT_EQ(RunProgram({path}), 0);
    EXPECT_EQ(ReadVersionSection(path), block);
    // ReadFileVersionBlock also handles an ELF file.
    EXPECT_EQ(ReadFileVersionBlock(path), block);
}

TEST_F(ElfStamp, StampingTwiceReplacesTheSection) {
    const Bytes first = Build(SampleSpec());
    VersionBlockSpec bigger = SampleSpec();
    // 3000 more characters make the second block larger than the first, so the replacement must
    // grow the section.
    bigger.tables[0].strings.emplace_back("Comments", std::string(3000, 'c'));
    const Bytes second = Build(bigger);
    const Bytes once = Stamp(original_, first);
    const Bytes twice = Stamp(once, second);
    // Stamping an already stamped file replaces its section instead of adding another.
    EXPECT_EQ(SectionCount(twice), SectionCount(once));
    EXPECT_EQ(FindElfVersionSection(twice.data(), twice.size()), second);
    const Bytes thrice = Stamp(twice, first);  // and a smaller one again
    EXPECT_EQ(FindElfVersionSection(thrice.data(), thrice.size()), first);
    EXPECT_EQ(RunProgram({Program("true", thrice)}), 0);
}

TEST_F(ElfStamp, ALoadedVersionSectionIsReplacedAndTheProgramStillRuns) {
    // The running program's own image, which carries kOwnVersionInfo in .zav_version.
    const Bytes self = ReadAll("/proc/self/exe");
    auto own = FindElfVersionSection(self.data(), self.size());
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, Bytes(kOwnVersionInfo.begin(), kOwnVersionInfo.end()));
    const Bytes block = Build(SampleSpec());
    const Bytes stamped = Stamp(self, block);
    // The section count does not change, because the stamp replaces the section rather than adding
    // one.
    EXPECT_EQ(SectionCount(stamped), SectionCount(self));
    EXPECT_EQ(FindElfVersionSection(stamped.data(), stamped.size()), block);
    // --gtest_list_tests makes the copy list its tests and exit without running them, so exit code
    // 0 shows it still loads.
    EXPECT_EQ(RunProgram({Program("self", stamped), "--gtest_list_tests"}), 0);
}

TEST_F(ElfStamp, ACutStampedFileHasNoBlock) {
    const Bytes stamped = Stamp(original_, Build(SampleSpec()));
    // The section table sits at the end, so any cut loses some of it.
    for (size_t n = 0; n < stamped.size(); n += (n + 600 < stamped.size() ? 97 : 1)) {
        const Bytes cut(stamped.begin(), stamped.begin() + static_cast<long>(n));
        EXPECT_FALSE(FindElfVersionSection(cut.data(), cut.size())) << n;
    }
}

TEST_F(ElfStamp, WhatIsNoUsableElfFileIsRefusedWithAReason) {
    // Copies the original and overwrites bytes from `at`, leaving the rest intact.
    auto with = [&](size_t at, std::initializer_list<uint8_t> patch) {
        Bytes b = original_;
        std::copy(patch.begin(), patch.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    struct Case {
        const char* what;
        Bytes file;
    };
    // 0x28 is e_shoff, 0x3A e_shentsize (64 in ELF64, so 32 is too small), 0x3C e_shnum and 0x3E
    // e_shstrndx.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"a PE file", PeFile(Build(SampleSpec())).bytes},
        {"32-bit", with(4, {1})},
        {"big-endian", with(5, {2})},
        {"no section table", with(0x3C, {0, 0})},
        {"a section table beyond the file", with(0x28, {0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})},
        {"a name table index beyond the table", with(0x3E, {0xF0, 0})},
        {"small section headers", with(0x3A, {32, 0})},
    };
    const Bytes block = Build(SampleSpec());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_FALSE(StampVersionSection(c.file.data(), c.file.size(), block, &why));
        EXPECT_FALSE(why.empty());
        EXPECT_FALSE(FindElfVersionSection(c.file.data(), c.file.size()));
    }
    std::string why;
    // An empty block is refused with a reason too.
    EXPECT_FALSE(StampVersionSection(original_.data(), original_.size(), {}, &why));
    EXPECT_FALSE(why.empty());
    // A section whose name points past the name table would take the new name in its copy.
    Bytes strayName = original_;
    // e_shoff + 64 is the second section header, and its first 4 bytes are sh_name.
    Put32(strayName, static_cast<size_t>(Get64(original_, 0x28)) + 64, 0x7FFFFFFF);
    why.clear();
    EXPECT_FALSE(StampVersionSection(strayName.data(), strayName.size(), block, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(ReadFileVersionBlock(dir_.File("missing")));
    // A directory is not a readable file, so it yields no block.
    EXPECT_FALSE(ReadFileVersionBlock(dir_.Path()));
}

}  // namespace
}  // namespace zav::platform
