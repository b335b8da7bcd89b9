// The product probes: the version rule, the product version read from a version resource, the
// checksum of a file; and zavstamp, which makes the products of a chosen version that these and
// other tests read.

#include "wizard/hovedProbe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "packed/GzUtil.h"
#include "platform/Files.h"
#include "platform/VersionInfo.h"
#include "tests/support/TempDir.h"

// Passed to posix_spawn so that zavstamp and the stamped copies run with this test's environment.
extern char** environ;

namespace zav {
namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as empty, and the tests compare against that.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line uses it.
void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}
// Keeps the permission bits together with setuid, setgid and sticky. A file that cannot be stat'ed
// gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Both nothing, or both versions that agree up to rounding.
void ExpectVersion(std::optional<double> actual, std::optional<double> expected) {
    // When only one side has a value, the message shows the actual version, or -1 if there is
    // none.
    ASSERT_EQ(actual.has_value(), expected.has_value()) << actual.value_or(-1);
    if (actual) {
        EXPECT_NEAR(*actual, *expected, 1e-9);
    }
}

// ---- the version rule ----

TEST(VersionFromFileVersion, ReadsFourNumbersBetweenThreePoints) {
    struct Case {
        const char* text;
        std::optional<double> version;
    };
    const std::vector<Case> cases = {
        {"2.5.3.0", 2.53},
        {"2.53.0.0", 2.53},
        {"2.5.12.0", 2.05},   // a third part of two digits is dropped
        {"2.5.0.0", 2.50},
        {"2.10.5.0", 2.10},   // so is the third part beside a minor of two digits
        {"3.9.9.1", 3.99},
        {"10.0.1.7", 10.01},
        {"2.0.0.0", 2.0},
        {"0.0.0.0", 0.0},
        {"2.5.3.0 (beta)", 2.53},  // other characters are ignored ...
        {"v2.5a.3.0", 2.53},
        {"2.5.3.0beta7", 2.53},     // ... digits after them still count, in the fourth number here
        {" 2 . 5 . 3 . 0 ", 2.53},
        {"2..3.0", 2.03},           // an empty number is 0
        {"...", 0.0},
        {"2.5.3", std::nullopt},    // missing points
        {"2.5", std::nullopt},
        {"2", std::nullopt},
        {"", std::nullopt},
        {"2,5,3,0", std::nullopt},  // commas are no points
        {"2, 5, 3, 0", std::nullopt},
        {"2.5.3.0.1", std::nullopt},  // a fourth point ends the reading and makes four
        {"2.5.3.0.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto version = VersionFromFileVersion(c.text);
        ExpectVersion(version, c.version);
    }
}

// Four hundred nines stop at 4294967295, the largest 32-bit unsigned value, so the number neither
// wraps nor throws.
TEST(VersionFromFileVersion, ALongRunOfDigitsStopsGrowingInsteadOfOverflowing) {
    const std::string many(400, '9');
    auto major = VersionFromFileVersion(many + ".5.3.0");
    ASSERT_TRUE(major);
    // The saturated major is followed by minor 5 and third 3, which still add 0.53.
    EXPECT_DOUBLE_EQ(*major, 4294967295.0 + 53 * 0.01);
    auto minor = VersionFromFileVersion("2." + many + ".0.0");
    ASSERT_TRUE(minor);
    EXPECT_DOUBLE_EQ(*minor, 2 + 4294967295.0 * 0.01);
    // A huge third part is just a part above 9.
    auto third = VersionFromFileVersion("2.5." + many + ".0");
    ASSERT_TRUE(third);
    EXPECT_NEAR(*third, 2.05, 1e-9);
}

// ---- the product version ----

class ProductVersion : public ::testing::Test {
protected:
    void SetUp() override {
        // The products are stamped copies of this program, so the tests need it to have the ELF
        // layout the stamper expects.
        true_ = ReadAll("/bin/true");
        if (true_.size() < 64 || std::memcmp(true_.data(), "\x7F" "ELF\x02\x01", 6) != 0)
            GTEST_SKIP() << "/bin/true is no 64-bit little-endian ELF program here";
    }
    // A copy of /bin/true that carries the block of `spec`.
    std::string Product(const platform::VersionBlockSpec& spec, const std::string& name = "zav") {
        auto block = platform::BuildVersionBlock(spec);
        EXPECT_TRUE(block);
        std::string why;
        // On failure the test records the reason and writes an empty file, so the next case still
        // runs.
        auto stamped = platform::StampVersionSection(true_.data(), true_.size(), block.value_or(Bytes{}), &why);
        EXPECT_TRUE(stamped) << why;
        WriteAll(dir_.File(name), stamped.value_or(Bytes{}));
        return dir_.File(name);
    }

    zav::test::TempDir dir_{"zav-probe"};
    Bytes true_;
};

TEST_F(ProductVersion, GoesByTheTableThatTheFirstTranslationPairNames) {
    using Table = platform::VersionBlockSpec::Table;
    struct Case {
        const char* what;
        std::vector<Table> tables;
        std::vector<platform::VersionTranslation> translations;
        std::optional<double> version;
    };
    // The first translation pair names the table as its two numbers in four hex digits each, so
    // 0x0414 and 1252 (0x04E4) give 041404E4. Only that table's FileVersion counts, even when
    // another table holds a readable one.
    const std::vector<Case> cases = {
        {"one table", {{"041404E4", {{"FileVersion", "2.5.3.0"}}}}, {{0x0414, 1252}}, 2.53},
        {"the pair names the second table",
         {{"041404E4", {{"FileVersion", "9.9.9.9"}}}, {"040904B0", {{"FileVersion", "2.5.3.0"}}}},
         {{0x0409, 0x04B0}, {0x0414, 1252}},
         2.53},
        {"the second pair does not count",
         {{"041404E4", {{"FileVersion", "9.9.9.9"}}}, {"040904B0", {{"FileVersion", "2.5.3.0"}}}},
         {{0x0414, 1252}, {0x0409, 0x04B0}},
         9.99},
        {"no Translation", {{"041404E4", {{"FileVersion", "2.5.3.0"}}}}, {}, std::nullopt},
        {"the named table has no FileVersion",
         {{"041404E4", {{"FileVersion", "2.5.3.0"}}}, {"040904B0", {{"ProductVersion", "2.5.3.0"}}}},
         {{0x0409, 0x04B0}},
         std::nullopt},
        {"the named table is missing", {{"041404E4", {{"FileVersion", "2.5.3.0"}}}}, {{0x0409, 0x04B0}}, std::nullopt},
        {"an unreadable FileVersion", {{"041404E4", {{"FileVersion", "2,5,3,0"}}}}, {{0x0414, 1252}}, std::nullopt},
        {"names compare without case", {{"041404e4", {{"fileversion", "2.6.0.0"}}}}, {{0x0414, 1252}}, 2.60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::VersionBlockSpec spec;
        spec.tables = c.tables;
        spec.translations = c.translations;
        auto version = GetProductVersion(Product(spec));
        ExpectVersion(version, c.version);
    }
}

TEST_F(ProductVersion, FilesWithoutAVersionResourceHaveNoVersion) {
    // Covers an unstamped program, a file holding only the version text, an empty file, a missing
    // one, and (below) a directory.
    WriteAll(dir_.File("true"), true_);
    WriteAll(dir_.File("text"), Bytes{'2', '.', '5', '.', '3', '.', '0'});
    WriteAll(dir_.File("empty"), {});
    for (const char* name : {"true", "text", "empty", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(GetProductVersion(dir_.File(name)));
    }
    EXPECT_FALSE(GetProductVersion(dir_.Path()));
}

// ---- the checksum ----

TEST(FileCrc32, IsTheCrc32OfTheWholeFile) {
    zav::test::TempDir dir("zav-probe");
    // A fixed seed makes the 300000 random bytes the same on every run.
    std::mt19937 random(7);
    Bytes big(300000);
    for (auto& b : big) b = static_cast<uint8_t>(random());
    // The 9 bytes of the check value, a single zero byte, one letter, and a file larger than a
    // small read buffer.
    const std::vector<Bytes> contents = {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, {0}, {'a'}, big};
    for (const auto& bytes : contents) {
        SCOPED_TRACE(bytes.size());
        WriteAll(dir.File("f"), bytes);
        EXPECT_EQ(FileCrc32(dir.File("f")), Crc32Of(bytes.data(), bytes.size()));
    }
    WriteAll(dir.File("f"), contents[0]);
    EXPECT_EQ(FileCrc32(dir.File("f")), 0xCBF43926u);  // the CRC-32 check value of "123456789"
}

TEST(FileCrc32, FailsForAnEmptyMissingOrUnreadableFile) {
    zav::test::TempDir dir("zav-probe");
    // Even though a CRC of no bytes exists, an empty file counts as failure here.
    WriteAll(dir.File("empty"), {});
    EXPECT_FALSE(FileCrc32(dir.File("empty")));
    EXPECT_FALSE(FileCrc32(dir.File("missing")));
    EXPECT_FALSE(FileCrc32(dir.Path()));
    if (::geteuid() != 0) {  // root reads a file without read rights
        WriteAll(dir.File("locked"), {'x'});
        // With all rights removed the file can be opened only by root, which is why this is
        // skipped for root.
        ASSERT_EQ(::chmod(dir.File("locked").c_str(), 0), 0);
        EXPECT_FALSE(FileCrc32(dir.File("locked")));
    }
}

// ---- zavstamp ----

#ifdef ZAVSTAMP

struct Outcome {
    // Stays -1 when the spawn fails or the child does not exit normally, for example when it dies
    // from a signal.
    int exit = -1;
    std::string out, err;
};

class Zavstamp : public ProductVersion {
protected:
    // Runs zavstamp with `args` and gives its exit code and output.
    Outcome Stamp(const std::vector<std::string>& args) {
        // ZAVSTAMP is the program path and becomes argv[0]. posix_spawn uses it as given and does
        // not search PATH.
        std::vector<std::string> all = {ZAVSTAMP};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // Since C++17, data() gives the mutable char* that argv needs. The strings in `all` must
        // outlive the spawn.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = dir_.File("stdout"), err = dir_.File("stderr");
        // Each run truncates stdout and stderr in the temp folder. These two files are why they
        // show up in the folder listing later.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Outcome result;
        pid_t pid = 0;
        int status = 0;
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
            ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            result.exit = WEXITSTATUS(status);
        }
        ::posix_spawn_file_actions_destroy(&actions);
        // Read only after waitpid, so the child has finished writing.
        result.out = ReadText(out);
        result.err = ReadText(err);
        return result;
    }
    // A fresh copy of /bin/true with the given rights.
    std::string Copy(const std::string& name, mode_t mode = 0755) {
        // Overwrites any earlier file of that name, so each case starts from the unstamped
        // program.
        WriteAll(dir_.File(name), true_);
        EXPECT_EQ(::chmod(dir_.File(name).c_str(), mode), 0);
        return dir_.File(name);
    }
    static int RunsWith(const std::string& program) {
        pid_t pid = 0;
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        int status = 0;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid)
            return -1;
        // A child killed by a signal gives -1, like a failed spawn.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::optional<platform::VersionInfo> InfoOf(const std::string& path) {
        auto block = platform::ReadFileVersionBlock(path);
        if (!block) return std::nullopt;
        // Reads the resource the way zavstamp wrote it, so fixed numbers and strings can be
        // checked beyond the single version that GetProductVersion gives.
        return platform::ParseVersionInfo(block->data(), block->size());
    }
};

TEST_F(Zavstamp, StampsACopyThatRunsWithTheRightsOfItsSource) {
    const std::string in = Copy("in", 0751), out = dir_.File("out");
    // The source and the output are given separately, so the source must stay byte for byte as it
    // was.
    Outcome r = Stamp({"--file-version", "2.5.3.0", "--string", "CompanyName=Tornivo", in, out});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(ReadAll(in), true_);
    EXPECT_EQ(RunsWith(out), 0);
    EXPECT_EQ(ModeOf(out), 0751u);
    auto version = GetProductVersion(out);
    ASSERT_TRUE(version);
    EXPECT_NEAR(*version, 2.53, 1e-9);
    auto info = InfoOf(out);
    ASSERT_TRUE(info);
    const uint16_t fixed[4] = {2, 5, 3, 0};
    EXPECT_TRUE(std::equal(fixed, fixed + 4, info->fileVersion));
    EXPECT_TRUE(std::equal(fixed, fixed + 4, info->productVersion));
    EXPECT_EQ(info->Query("041404E4", "CompanyName"), "Tornivo");
    // No --product-version was given, so the ProductVersion string and the fixed product numbers
    // take the file version.
    EXPECT_EQ(info->Query("041404E4", "ProductVersion"), "2.5.3.0");
}

TEST_F(Zavstamp, StampsInPlaceAndASecondStampReplacesTheFirst) {
    const std::string zav = Copy("zav.exe", 0750);
    // The first stamp is read back as `once` so the header can be compared with it after the
    // second.
    ASSERT_EQ(Stamp({"--file-version", "2.5.3.0", zav}).exit, 0);
    const Bytes once = ReadAll(zav);
    Outcome r = Stamp({"--file-version", "2.6.1.0", "--product-version", "2.6", zav});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NEAR(GetProductVersion(zav).value_or(0), 2.61, 1e-9);
    auto info = InfoOf(zav);
    ASSERT_TRUE(info);
    // One table after two stamps shows the second replaced the first instead of adding to it.
    ASSERT_EQ(info->tables.size(), 1u);
    EXPECT_EQ(info->Query("041404E4", "ProductVersion"), "2.6");
    EXPECT_EQ(info->productVersion[1], 6);
    EXPECT_EQ(ModeOf(zav), 0750u);
    EXPECT_EQ(RunsWith(zav), 0);
    // The same number of sections as after the first stamp, and no file left beside it.
    EXPECT_EQ(ReadAll(zav)[0x3C], once[0x3C]);
    std::vector<std::string> names;
    // Any temporary file left next to the target would show up here beside the two output files
    // from Stamp.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"stderr", "stdout", "zav.exe"}));
}

TEST_F(Zavstamp, OptionsShapeTheTablesAndTheTranslation) {
    struct Case {
        std::vector<std::string> args;
        std::optional<double> version;
        std::vector<std::string> tables;
        std::vector<platform::VersionTranslation> translations;
    };
    // Row 1: commas fail the version rule but still get stored. Row 2: --string applies to the
    // table named by the --table before it, and the main table follows, named by the first
    // translation. Row 3: hex may carry 0x and small letters. Rows 4 and 5: without a translation
    // or a FileVersion there is no version.
    const std::vector<Case> cases = {
        {{"--file-version", "2,5,3,0"}, std::nullopt, {"041404E4"}, {{0x0414, 1252}}},
        {{"--file-version", "2.5.3.0", "--translation", "0409,04B0", "--table", "041404E4", "--string",
          "FileVersion=9.9.9.9"},
         2.53,
         {"041404E4", "040904B0"},
         {{0x0409, 0x04B0}}},
        {{"--file-version", "2.5.3.0", "--translation", "0x0409,4b0", "--translation", "0414,04E4"},
         2.53,
         {"040904B0"},
         {{0x0409, 0x04B0}, {0x0414, 1252}}},
        {{"--file-version", "2.5.3.0", "--no-translation"}, std::nullopt, {"041404E4"}, {}},
        {{"--file-version", "2.5.3.0", "--omit", "FileVersion"}, std::nullopt, {"041404E4"}, {{0x0414, 1252}}},
        // A --table that names the main table (without case) holds its strings where it stands.
        {{"--file-version", "2.5.3.0", "--table", "000004B0", "--table", "041404e4", "--string", "Comments=x"},
         2.53,
         {"000004B0", "041404e4"},
         {{0x0414, 1252}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The same file name in every round means the last case's file is still there for the
        // check after the loop.
        const std::string zav = Copy("zav");
        std::vector<std::string> args = c.args;
        args.push_back(zav);
        Outcome r = Stamp(args);
        ASSERT_EQ(r.exit, 0) << r.err;
        auto version = GetProductVersion(zav);
        ExpectVersion(version, c.version);
        auto info = InfoOf(zav);
        ASSERT_TRUE(info);
        std::vector<std::string> tables;
        for (const auto& t : info->tables) tables.push_back(t.name);
        EXPECT_EQ(tables, c.tables);
        EXPECT_EQ(info->translations, c.translations);
    }
    // The last case's string went into the table that its --table named.
    auto info = InfoOf(dir_.File("zav"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Query("041404e4", "Comments"), "x");
}

TEST_F(Zavstamp, TheFixedVersionTakesTheNumbersOfTheText) {
    struct Case {
        const char* text;
        uint16_t fixed[4];
    };
    // Up to four numbers are read, split at any non-digit, and missing numbers count as 0. With
    // 70000, which does not fit a uint16_t, or with no digits at all, the fixed version is all
    // zeros. The FileVersion string keeps the text exactly as given.
    for (const Case& c : {Case{"2,5,3,0", {2, 5, 3, 0}}, Case{"2.5", {2, 5, 0, 0}}, Case{"v1.2.3.4.5", {1, 2, 3, 4}},
                          Case{"2.70000.0.0", {0, 0, 0, 0}}, Case{"beta", {0, 0, 0, 0}}}) {
        SCOPED_TRACE(c.text);
        const std::string zav = Copy("zav");
        ASSERT_EQ(Stamp({"--file-version", c.text, zav}).exit, 0);
        auto info = InfoOf(zav);
        ASSERT_TRUE(info);
        EXPECT_TRUE(std::equal(c.fixed, c.fixed + 4, info->fileVersion));
        EXPECT_EQ(info->Query("041404E4", "FileVersion"), c.text);
    }
}

TEST_F(Zavstamp, BadArgumentsPrintOneLineAndExitWith2) {
    const std::string zav = Copy("zav");
    // Among these are a missing file argument, a translation without its second half or with too
    // many or non-hex digits, a table named twice apart from case, an empty table name,
    // --no-translation with --translation, three files, and a version text of 70000 digits.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {zav},
        {"--file-version"},
        {"--file-version", "1.0.0.0"},
        {"--bogus", zav},
        {"--file-version", "1.0.0.0", "--translation", "0414", zav},
        {"--file-version", "1.0.0.0", "--translation", "12345,1", zav},
        {"--file-version", "1.0.0.0", "--translation", "04g4,1", zav},
        {"--file-version", "1.0.0.0", "--string", "novalue", zav},
        {"--file-version", "1.0.0.0", "--string", "=x", zav},
        {"--file-version", "1.0.0.0", "--string", "FileVersion=2", zav},
        {"--file-version", "1.0.0.0", "--table", "A", "--table", "a", zav},
        {"--file-version", "1.0.0.0", "--table", "", zav},
        {"--file-version", "1.0.0.0", "--omit", "Comments", zav},
        {"--file-version", "1.0.0.0", "--no-translation", "--translation", "0414,04E4", zav},
        {"--file-version", "1.0.0.0", zav, zav, zav},
        {"--file-version", std::string(70000, '1'), zav},
    };
    const Bytes before = ReadAll(zav);
    for (const auto& args : cases) {
        // The trace is cut to 200 characters so the 70000-digit case stays readable.
        SCOPED_TRACE(testing::PrintToString(args).substr(0, 200));
        Outcome r = Stamp(args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("try --help"), std::string::npos) << r.err;
        // A usage error must leave the target untouched, whatever the case got as far as.
        EXPECT_EQ(ReadAll(zav), before);
    }
    Outcome help = Stamp({"--help"});
    EXPECT_EQ(help.exit, 0);
    // rfind at position 0 tests that the output begins with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: zavstamp", 0), 0u) << help.out;
}

TEST_F(Zavstamp, FilesThatCannotBeReadOrWrittenExitWith1) {
    const std::string zav = Copy("zav");
    WriteAll(dir_.File("text"), Bytes{'x'});
    WriteAll(dir_.File("empty"), {});
    // Missing, non-program, empty and directory inputs, and an output path inside a folder that
    // does not exist.
    const std::vector<std::vector<std::string>> cases = {
        {dir_.File("missing")},
        {dir_.File("text")},
        {dir_.File("empty")},
        {dir_.Path()},
        {zav, dir_.File("no/such/folder/zav")},
    };
    for (const auto& files : cases) {
        SCOPED_TRACE(testing::PrintToString(files));
        std::vector<std::string> args = {"--file-version", "2.5.3.0"};
        args.insert(args.end(), files.begin(), files.end());
        Outcome r = Stamp(args);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err.rfind("zavstamp: ", 0), 0u) << r.err;
    }
    // After all the failed runs, both the program and the text file are unchanged.
    EXPECT_EQ(ReadAll(zav), true_);
    EXPECT_EQ(ReadAll(dir_.File("text")), Bytes{'x'});
}

#else

// Lets a build without the zavstamp program report these tests as skipped rather than leaving them
// out silently.
TEST(Zavstamp, IsBuilt) { GTEST_SKIP() << "zavstamp is not part of this build, so its tests do not run"; }

#endif

}  // namespace
}  // namespace zav
