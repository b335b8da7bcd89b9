// The POSIX backend of the platform layer: files, attributes, times, processes, message text.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "platform/VersionInfo.h"
#include "tests/support/TempDir.h"

namespace zav::platform {
namespace {

namespace fs = std::filesystem;

// Fixture rooted in a fresh temporary folder; Path joins a name onto it, so tests can name files
// and subfolders relatively.
class FilesTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    void Write(const std::string& name, const std::string& data) const { std::ofstream(Path(name), std::ios::binary) << data; }
    std::string Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    zav::test::TempDir tmp_{"zav-platform"};
    fs::path dir_ = tmp_.Path();
};

TEST(CommandLine, SplitsByTheWindowsRules) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // Blanks and tabs separate arguments, and quotes group and are removed. Backslashes are
    // literal unless a quote follows: then each pair gives one backslash, and an odd one escapes
    // the quote. "" inside quotes gives a quote, the program name ends at its closing quote with
    // no escapes, and an empty line gives no arguments.
    const std::vector<Case> cases = {
        {"prog", {"prog"}},
        {"prog a b", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\zav.exe\" /Q", {"C:\\Program Files\\zav.exe", "/Q"}},
        {"C:\\dir\\zav.exe  \t x", {"C:\\dir\\zav.exe", "x"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},      // 3 backslashes + quote: one backslash, literal quote
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},    // 2 backslashes + quote: one backslash, grouping quote
        {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},    // backslashes without a quote stay
        {"p \"a\"\"b\"", {"p", "a\"b"}},        // "" inside quotes: a literal quote
        {"p \"\"", {"p", ""}},
        {"\"pro\\\"g a", {"pro\\", "g", "a"}},  // no escapes in the program name
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(SplitCommandLine(c.line), c.args);
    }
}

// Open names the step that failed: the open step for a missing path or a folder, and the mapping
// step for an empty file, which opens but cannot be mapped with zero length.
TEST_F(FilesTest, MappedFileReportsTheStepThatFailed) {
    Write("data", "abcdef");
    Write("empty", "");
    fs::create_directory(Path("folder"));
    MappedFile map;
    EXPECT_EQ(map.Open(Path("missing")), MappedFile::Step::Open);
    EXPECT_EQ(map.Open(Path("folder")), MappedFile::Step::Open);
    EXPECT_EQ(map.Open(Path("empty")), MappedFile::Step::Mapping);
    ASSERT_EQ(map.Open(Path("data")), MappedFile::Step::None);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.Data()), map.Size()), "abcdef");
    map.Close();
    // Closing a second time must do nothing.
    map.Close();
    EXPECT_FALSE(map.IsOpen());
}

TEST_F(FilesTest, FileReadsFromTheEndAndRefusesToSeekBeforeTheStart) {
    auto f = File::Create(Path("out"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Write("0123456789", 10), 10u);
    // Seeking 4 back from the end of 10 bytes lands at offset 6, so a read of up to 8 bytes
    // returns only "6789".
    ASSERT_TRUE(f->SeekFromEnd(-4));
    char buf[8] = {};
    EXPECT_EQ(f->Read(buf, 8), 4u);  // only 4 bytes before the end
    EXPECT_EQ(std::string(buf, 4), "6789");
    // 11 back from the end would be offset -1, so the seek fails and the size stays 10.
    EXPECT_FALSE(f->SeekFromEnd(-11));
    EXPECT_EQ(f->Size(), 10u);
    f->Close();
    // Write on a closed file returns a result that tests false.
    EXPECT_FALSE(f->Write("x", 1));
    EXPECT_FALSE(File::OpenExisting(Path("missing")));
}

TEST_F(FilesTest, RenamesFailWhenTheTargetExists) {
    Write("a", "A");
    Write("b", "B");
    // A no-replace move onto the existing b fails and leaves b as it was; onto the free name c it
    // succeeds, and a is gone.
    EXPECT_FALSE(MoveFileNoReplace(Path("a"), Path("b")));
    EXPECT_EQ(Read("b"), "B");
    EXPECT_TRUE(MoveFileNoReplace(Path("a"), Path("c")));
    EXPECT_FALSE(IsExistingFile(Path("a")));
    // LinkFile adds a second name and likewise refuses an existing target; ReplaceFile then moves
    // d over b, so b and c hold the same contents.
    EXPECT_FALSE(LinkFile(Path("c"), Path("b")));
    EXPECT_TRUE(LinkFile(Path("c"), Path("d")));
    EXPECT_TRUE(ReplaceFile(Path("d"), Path("b")));
    EXPECT_EQ(Read("b"), "A");
    EXPECT_EQ(Read("c"), "A");
    // CreateDirectory makes one level only, so an existing folder and a missing parent both make
    // it fail.
    EXPECT_TRUE(CreateDirectory(Path("sub")));
    EXPECT_FALSE(CreateDirectory(Path("sub")));
    EXPECT_FALSE(CreateDirectory(Path("x/y")));
    EXPECT_FALSE(IsExistingFile(Path("sub")));
    EXPECT_TRUE(IsExistingDirectory(Path("sub")));
}

TEST_F(FilesTest, AttributesMapToPermissionsAndAnExtendedAttribute) {
    Write("f", "x");
    // Read-only clears every write bit in the mode, while hidden and archive go to an extended
    // attribute where the file system has one.
    ASSERT_TRUE(SetFileAttributes(Path("f"), kAttrReadOnly | kAttrHidden | kAttrArchive));
    struct stat st {};
    ASSERT_EQ(::stat(Path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    auto attrs = GetFileAttributes(Path("f"));
    ASSERT_TRUE(attrs);
    EXPECT_TRUE(*attrs & kAttrReadOnly);
    // Where the file system keeps no user attributes only read-only survives.
    uint8_t kept = *attrs & (kAttrHidden | kAttrArchive);
    EXPECT_TRUE(kept == 0 || kept == (kAttrHidden | kAttrArchive));
    // Clearing all attributes gives write access back, and the attributes read back as 0.
    ASSERT_TRUE(SetFileAttributes(Path("f"), 0));
    EXPECT_EQ(GetFileAttributes(Path("f")), 0);
    EXPECT_FALSE(SetFileAttributes(Path("missing"), 0));
}

TEST(DosTime, ConvertsBothWaysInLocalTime) {
    ::setenv("TZ", "Europe/Oslo", 1);
    ::tzset();
    // 2025-01-01 12:00:00 local (date: 45 years, month 1, day 1; time 12:00:00)
    uint16_t date = (45 << 9) | (1 << 5) | 1;
    // Hours sit in bits 11–15, minutes in bits 5–10 and seconds divided by two in bits 0–4, so 12
    // << 11 is 12:00:00; in the date, 45 years after 1980 is 2025.
    uint16_t time = (12 << 11);
    auto t = DosDateTimeToTime(date, time);
    ASSERT_TRUE(t);
    // The TZ set above fixes a one-hour offset in January, and the expected epoch value depends on
    // that offset.
    EXPECT_EQ(*t, 1735729200);  // 11:00:00 UTC
    uint16_t d2 = 0, t2 = 0;
    // DOS time counts seconds in two-second steps, so one second later packs to the same words.
    TimeToDosDateTime(*t + 1, d2, t2);  // odd seconds round down
    EXPECT_EQ(d2, date);
    EXPECT_EQ(t2, time);
    struct Bad {
        uint16_t date, time;
    };
    // Refused: all zeros (month 0 and day 0), month 13, 29 February 2025 (not a leap year), hour
    // 24, and 30 in the seconds field, which would mean 60 seconds.
    for (Bad b : {Bad{0, 0}, Bad{(45 << 9) | (13 << 5) | 1, 0}, Bad{(45 << 9) | (2 << 5) | 29, 0},
                  Bad{date, (24 << 11)}, Bad{date, (12 << 11) | 30}}) {
        EXPECT_FALSE(DosDateTimeToTime(b.date, b.time)) << b.date << " " << b.time;
    }
    // Epoch 0 lies before the DOS range and clamps to year 0 (1980), month 1, day 1.
    TimeToDosDateTime(0, d2, t2);  // before 1980
    EXPECT_EQ(d2, (1 << 5) | 1);
    ::unsetenv("TZ");
    ::tzset();
}

TEST(Process, WaitsForAProcessThatIsNotAChildOfTheWaiter) {
    // Pid 0 and a pid beyond any real one are reported as not found instead of being waited on.
    EXPECT_EQ(WaitForProcess(0, 10), WaitResult::NotFound);
    EXPECT_EQ(WaitForProcess(0x7FFFFFF0u, 10), WaitResult::NotFound);
    auto pid = StartProcess("sleep 0.5");
    ASSERT_TRUE(pid);
    // The 50 ms limit is shorter than the half-second sleep, so this wait must time out while the
    // process still runs.
    EXPECT_EQ(WaitForProcess(static_cast<uint32_t>(*pid), 50), WaitResult::TimedOut);
    EXPECT_EQ(WaitForProcess(static_cast<uint32_t>(*pid), 5000), WaitResult::Ended);
    // Still a zombie until reaped: it has ended all the same.
    EXPECT_EQ(WaitForProcess(static_cast<uint32_t>(*pid), 10), WaitResult::Ended);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    // A program that cannot be started, and an empty command line, give no pid.
    EXPECT_FALSE(StartProcess("/nonexistent/program /Q"));
    EXPECT_FALSE(StartProcess(""));
}

TEST_F(FilesTest, StartsAnUnquotedProgramWhosePathHoldsBlanks) {
    fs::create_directory(Path("with blank"));
    std::string script = Path("with blank/run");
    // The script writes its own arguments into a file beside itself, so the output shows which
    // arguments the program received.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/out\"\n";
    fs::permissions(script, fs::perms::owner_all);
    // The program part is unquoted although its path contains a blank, yet the whole path runs;
    // the output "/Q a b" shows the arguments arrived with their quotes removed.
    auto pid = StartProcess(script + " /Q \"a b\"");
    ASSERT_TRUE(pid);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    EXPECT_EQ(Read("with blank/out"), "/Q a b\n");
}

TEST(MessageBox, PrintsTheTitleAndTheTextLineByLineWithoutADisplay) {
    // Every CR LF pair and every lone CR becomes one LF, so two CRs in a row give an empty line.
    EXPECT_EQ(MessageLines("a\rb\r\rc\r\nd"), "a\nb\n\nc\nd");
    ::setenv("ZAV_NO_GUI", "1", 1);
    ::testing::internal::CaptureStderr();
    // With ZAV_NO_GUI set, the box is printed to standard error as the title followed by the text
    // lines, and a YesNo box answers Yes without asking.
    EXPECT_EQ(ShowMessageBox("Tittel", "en\rto", MessageButtons::YesNo), MessageAnswer::Yes);
    EXPECT_EQ(ShowMessageBox("T", "x"), MessageAnswer::Ok);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Tittel\nen\nto\nT\nx\n");
}

}  // namespace
}  // namespace zav::platform

namespace zav::platform {
namespace {

// One of the three strings has an empty value, so the round trip must also keep an empty string.
constexpr VersionString kTestStrings[] = {{"FileVersion", "2.51"}, {"InternalName", "ZAV"}, {"Comments", ""}};

TEST(VersionInfo, ABuiltBlockParsesBack) {
    // BuildVersionInfo is constexpr, so the block is built at compile time; the same four numbers
    // serve as both the file version and the product version.
    constexpr VersionBlock block = BuildVersionInfo(2, 51, 3, 4, kTestStrings);
    auto info = ParseVersionInfo(block.bytes.data(), block.size);
    ASSERT_TRUE(info);
    const uint16_t expected[4] = {2, 51, 3, 4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(info->fileVersion[i], expected[i]);
        EXPECT_EQ(info->productVersion[i], expected[i]);
    }
    const std::map<std::string, std::string> strings = {{"FileVersion", "2.51"}, {"InternalName", "ZAV"}, {"Comments", ""}};
    EXPECT_EQ(info->strings, strings);
    // The block's size is a multiple of four, and its first two bytes, read little-endian, hold
    // that size as the root's length.
    EXPECT_EQ(block.size % 4, 0u);
    EXPECT_EQ(block.bytes[0] | block.bytes[1] << 8, static_cast<int>(block.size));
}

TEST(VersionInfo, CutOrDamagedBlocksAreRefused) {
    constexpr VersionBlock block = BuildVersionInfo(1, 6, 0, 0, kTestStrings);
    // Every prefix: the root's length then claims more than there is.
    for (size_t n = 0; n < block.size; ++n) {
        std::vector<uint8_t> cut(block.bytes.begin(), block.bytes.begin() + static_cast<long>(n));
        EXPECT_FALSE(ParseVersionInfo(cut.data(), cut.size())) << n;
    }
    // A wrong signature in the fixed part.
    std::vector<uint8_t> bad(block.bytes.begin(), block.bytes.begin() + static_cast<long>(block.size));
    // Changing this single byte is enough for the whole block to be refused.
    bad[40] ^= 0xFF;
    EXPECT_FALSE(ParseVersionInfo(bad.data(), bad.size()));
    // A missing file, and a file that holds no version section, both give nothing.
    EXPECT_FALSE(ReadVersionSection("/nonexistent"));
    EXPECT_FALSE(ReadVersionSection("/etc/hostname"));
}

}  // namespace
}  // namespace zav::platform

namespace zav::platform {
namespace {

// As root (an elevated run), a file written into a folder that a user can write must not be a link,
// a FIFO or a second name of another file that the user planted there.
TEST(RootWriteTest, NoPlantedLinkFifoOrSecondNameIsWrittenThrough) {
    // The checks concern writes made as root, so a run as an ordinary user skips the test.
    if (::geteuid() != 0) GTEST_SKIP() << "the checks apply to root only";
    test::TempDir dir("zav-rootwrite");
    const std::string outside = dir.File("outside.txt");
    std::ofstream(outside) << "root's own data";
    const std::string folder = dir.File("user");
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);

    // Three planted names: a symbolic link and a hard link, both to outside.txt, and a FIFO, which
    // a plain open for writing would block on until a reader appears.
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link.exe").c_str()), 0);
    ASSERT_EQ(::link(outside.c_str(), (folder + "/hard.exe").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder + "/fifo.exe").c_str(), 0666), 0);
    for (const char* name : {"link.exe", "hard.exe", "fifo.exe"}) {
        SCOPED_TRACE(name);
        const std::string path = folder + "/" + name;
        // Creating and opening must both refuse each of the three, and outside.txt must keep its
        // text afterwards.
        EXPECT_FALSE(File::Create(path));
        EXPECT_FALSE(File::OpenExisting(path));
    }
    std::ifstream in(outside);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "root's own data");

    // A plain file is still created and replaced.
    auto plain = File::Create(folder + "/plain.exe");
    ASSERT_TRUE(plain);
    // value_or(0) turns a failed write into 0, so the check compares the number of bytes written.
    EXPECT_EQ(plain->Write("abc", 3).value_or(0), 3u);
}

TEST(RootWriteTest, AFileMadeInTheInvokingUsersFolderIsTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    test::TempDir dir("zav-rootwrite");
    const std::string userFolder = dir.File("user"), rootFolder = dir.File("root");
    ASSERT_EQ(::mkdir(userFolder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(rootFolder.c_str(), 0755), 0);
    // The user's folder gets 65534 as owner and group, the same ids that go into SUDO_UID and
    // SUDO_GID.
    ASSERT_EQ(::chown(userFolder.c_str(), 65534, 65534), 0);
    ::setenv("SUDO_UID", "65534", 1);
    ::setenv("SUDO_GID", "65534", 1);
    // The same file name is created in both folders; only the one inside the folder owned by the
    // invoking user goes to that user.
    ASSERT_TRUE(File::Create(userFolder + "/kvpatch.exe"));
    ASSERT_TRUE(File::Create(rootFolder + "/kvpatch.exe"));
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
    struct stat st {};
    ASSERT_EQ(::stat((userFolder + "/kvpatch.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    ASSERT_EQ(::stat((rootFolder + "/kvpatch.exe").c_str(), &st), 0);
    // The file in root's own folder stays with root.
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace zav::platform
