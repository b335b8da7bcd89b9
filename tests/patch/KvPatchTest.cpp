// End-to-end runs of kvpatch as a subprocess (ZAV_NO_GUI=1, so its message boxes go to
// standard error) on a temporary install tree.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/patch/KvPatchFixture.h"
#include "patch/kvpatchTexts.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace zav {
namespace {

namespace fs = std::filesystem;
namespace T = kvpatch_texts;
using test::Box;
using test::ContentBuilder;
using test::RunResult;

class KvPatch : public test::KvPatchFixture {};

TEST_F(KvPatch, UpdatesTheExecutableWritesTheArchiveAndStartsTheProduct) {
    const uint16_t date = (44 << 9) | (3 << 5) | 5;       // 2024-03-05
    const uint16_t time = (10 << 11) | (20 << 5) | 15;    // 10:20:30
    std::string pdf(70000, 'p');                          // spans more than one unpacked piece
    WriteUpdate(GoodDelta()
                    .End()
                    .FolderLength(0).File("readme.txt", "root file", 0x20, date, time).EndFolder()
                    .Folder("\\doc")
                    .File("Installasjonsveiledning.pdf", pdf, platform::kAttrReadOnly | platform::kAttrHidden, date, time)
                    .File("empty.txt", "", 0, date, time)
                    .EndFolder()
                    .EndArchive()
                    .bytes);
    // Patch runs kvpatch on the fixture's installed executable and written update. A zero exit
    // code with empty standard error means no box was shown.
    RunResult r = Patch();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    // Without a window, one line says what was done.
    EXPECT_EQ(r.out, "Zav er oppdatert fra 2.50 til 2.51. Den gamle EXE filen er tatt vare på som " + root_ +
                         "/bin/zav250.exe\n");
    // EXPECT_TRUE around == is used here because gtest's EXPECT_EQ would print both whole
    // executables on a mismatch. EXPECT_TRUE prints only the expression.
    EXPECT_TRUE(ReadFile(installed_) == newExe_);
    // The backup takes its "250" from the update's from-version "2.50". The BackupNames cases show
    // the same name even when the suffix argument differs.
    EXPECT_EQ(ReadFile(root_ + "/bin/zav250.exe"), oldExe_);
    // The new executable is first written under the _ny name and then swapped in, so after success
    // that name must be gone.
    EXPECT_FALSE(fs::exists(root_ + "/bin/zav_ny.exe"));
    EXPECT_EQ(ReadFile(root_ + "/readme.txt"), "root file");
    EXPECT_TRUE(ReadFile(root_ + "/doc/Installasjonsveiledning.pdf") == pdf);
    EXPECT_EQ(ReadFile(root_ + "/doc/empty.txt"), "");
    // The DOS time field stores seconds halved, so the 15 in the time word above is 30 seconds
    // here. Every entry must carry this one timestamp.
    auto expectedTime = platform::DosDateTimeToTime(date, time);
    ASSERT_TRUE(expectedTime);
    for (const char* name : {"/readme.txt", "/doc/Installasjonsveiledning.pdf", "/doc/empty.txt"}) {
        EXPECT_EQ(platform::LastWriteTime(root_ + name), *expectedTime) << name;
    }
    auto attrs = platform::GetFileAttributes(root_ + "/doc/Installasjonsveiledning.pdf");
    ASSERT_TRUE(attrs);
    // The archive's read-only attribute must come back from the file and must also show as a
    // cleared owner-write permission bit.
    EXPECT_TRUE(*attrs & platform::kAttrReadOnly);
    EXPECT_EQ(fs::status(root_ + "/doc/Installasjonsveiledning.pdf").permissions() & fs::perms::owner_write,
              fs::perms::none);
    // The product is started with its path alone.
    EXPECT_EQ(Started(), "new \n");
    // Only the update's files are there: no temporary name is left.
    std::set<std::string> names;
    // Paths are collected relative to the root into a set, so the comparison does not depend on
    // the iteration order.
    for (auto& e : fs::recursive_directory_iterator(root_)) names.insert(fs::relative(e.path(), root_).string());
    EXPECT_EQ(names, (std::set<std::string>{"bin", "bin/zav.exe", "bin/zav250.exe", "readme.txt", "doc",
                                            "doc/Installasjonsveiledning.pdf", "doc/empty.txt"}));

    // A second run finds the new executable installed.
    r = Patch();
    // The installed file now has the new checksum, so the from-version check fails and a box is
    // shown instead. The \r inside the text splits the box into lines.
    EXPECT_EQ(r.err, Box("Zav oppdatering 2.50 -> 2.51", "Det er allerede installert Zav 2.51\rpå denne maskinen!"));
    EXPECT_EQ(r.exitCode, 1);
}

TEST_F(KvPatch, BackupNames) {
    struct Case {
        const char* suffix;
        const char* from;
        const char* backup;
    };
    // When the from-version is non-empty, the backup name comes from it with a separator dropped,
    // whatever the suffix argument. For example "2.5.1" gives zav2.51.exe and "2,50" gives
    // zav250.exe. Only an empty from-version falls back to the suffix argument, giving
    // zav_gml.exe.
    for (Case c : {Case{"250", "2.50", "zav250.exe"}, Case{"_gml", "2.50", "zav250.exe"}, Case{"_gml", "2.5.1", "zav2.51.exe"},
                   Case{"_gml", "", "zav_gml.exe"}, Case{"_gml", "2,50", "zav250.exe"}}) {
        SCOPED_TRACE(std::string(c.suffix) + " " + c.from);
        // Each case starts again from the old executable, writable by the owner, because the
        // previous case replaced it with the new one.
        WriteFile(installed_, oldExe_);
        fs::permissions(installed_, fs::perms::owner_all);
        std::string backup = root_ + "/bin/" + c.backup;
        WriteFile(backup, "an earlier backup");  // replaced
        WriteUpdate(GoodDelta(c.from).End().EndArchive().bytes);
        RunResult r = Patch(c.suffix);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(ReadFile(backup), oldExe_);
        EXPECT_TRUE(ReadFile(installed_) == newExe_);
        // The backup is removed so that one case's backup is not left beside the next case's
        // backup.
        fs::remove(backup);
    }
}

TEST_F(KvPatch, AnEmptyFromVersionAppliesToAnyExecutable) {
    WriteFile(installed_, "some other build");
    fs::permissions(installed_, fs::perms::owner_all);
    oldExe_ = "some other build";
    ContentBuilder b;
    // The from-checksum 0x12345678 is not the checksum of "some other build", yet the run
    // succeeds. With an empty from-version the installed file is not checked at all.
    b.Header("Zav", "", 0x12345678, "2.51", Crc(newExe_)).Literal(newExe_).End().EndArchive();
    WriteUpdate(b.bytes);
    RunResult r = Patch("_gml");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(installed_) == newExe_);
    EXPECT_EQ(ReadFile(root_ + "/bin/zav_gml.exe"), oldExe_);
    // With no from-version the message leaves out the "fra" part.
    EXPECT_EQ(r.out,
              "Zav er oppdatert til 2.51. Den gamle EXE filen er tatt vare på som " + root_ + "/bin/zav_gml.exe\n");
}

// One refused update, and the exact box it must produce.
struct FailureCase {
    const char* name;
    std::function<std::string(KvPatch&)> content;  // the update content; "" keeps the file as set
    std::string title;
    std::string text;
    bool installDirUntouched = true;
};

// Every failure shows one box on standard error, exits with 1 and leaves the installation as
// the program's rules say.
TEST_F(KvPatch, RefusedUpdatesChangeNothing) {
    // This is the caption CaptionFor builds from the header's name and versions, which GoodDelta
    // carries.
    const std::string caption = "Zav oppdatering 2.50 -> 2.51";
    const std::vector<FailureCase> cases = {
        {"wrong installed version",
         [](KvPatch& t) {
             ContentBuilder b;
             // XOR with 1 flips the lowest bit, so the stated checksum of the installed file can
             // never match.
             b.Header("Zav", "2.50", Crc(t.oldExe_) ^ 1, "2.51", Crc(t.newExe_)).End().EndArchive();
             return b.bytes;
         },
         caption,
         "Denne oppdateringen virker kun på\rZav 2.50. Det kan se ut som det er\rinstallert en annen versjon på maskinen."},
        {"bytes after the end mark", [](KvPatch& t) { return t.GoodDelta().End().EndArchive().Text("x").bytes; }, caption,
         "klarer ikke å skrive data"},
        {"content ends inside the header", [](KvPatch& t) { return t.GoodDelta().bytes.substr(0, 9); },
         "Tornivo patch program", std::string(T::kHeaderIncomplete) + T::kNotUpdated},
        {"content ends before the end command", [](KvPatch& t) { return t.GoodDelta().bytes; }, caption,
         std::string(T::kDeltaIncomplete) + T::kNotUpdated},
        {"content ends before the end mark", [](KvPatch& t) { return t.GoodDelta().End().FolderLength(0).bytes; },
         caption, std::string(T::kArchiveIncomplete) + T::kNotUpdated},
        {"old-copy past the installed executable",
         [](KvPatch& t) { return t.GoodDelta().OldCopy(static_cast<uint32_t>(t.oldExe_.size()) - 2, 3).End().EndArchive().bytes; },
         caption, std::string(T::kOldCopyOutside) + T::kNotUpdated},
        {"folder text longer than 132 bytes",
         [](KvPatch& t) { return t.GoodDelta().End().Folder("\\" + std::string(140, 'a')).bytes; }, caption,
         std::string(T::kFolderTextTooLong) + T::kNotUpdated},
        {"folder with a .. segment",
         [](KvPatch& t) { return t.GoodDelta().End().Folder("\\doc\\..\\..\\x").EndFolder().EndArchive().bytes; },
         caption, std::string(T::kUnsafeFolder) + "\\doc\\..\\..\\x"},
        {"folder without a leading backslash",
         [](KvPatch& t) { return t.GoodDelta().End().Folder("bin").EndFolder().EndArchive().bytes; }, caption,
         std::string(T::kUnsafeFolder) + "bin"},
        {"folder with a drive", [](KvPatch& t) { return t.GoodDelta().End().Folder("\\C:\\x").EndFolder().EndArchive().bytes; },
         caption, std::string(T::kUnsafeFolder) + "\\C:\\x"},
        {"entry name with a separator",
         [](KvPatch& t) { return t.GoodDelta().End().FolderLength(0).File("a/b", "x").EndFolder().EndArchive().bytes; },
         caption, std::string(T::kUnsafeName) + "a/b"},
        {"entry name ..",
         [](KvPatch& t) { return t.GoodDelta().End().FolderLength(0).File("..", "x").EndFolder().EndArchive().bytes; },
         caption, std::string(T::kUnsafeName) + ".."},
        {"new executable with the wrong checksum",
         [](KvPatch& t) {
             ContentBuilder b;
             b.Header("Zav", "2.50", Crc(t.oldExe_), "2.51", Crc(t.newExe_) ^ 1).Literal(t.newExe_).End();
             b.Folder("\\doc").File("a.txt", "x").EndFolder().EndArchive();
             return b.bytes;
         },
         caption, std::string(T::kWrongChecksum) + T::kNotUpdated},
        {"delta of only the end command", [](KvPatch& t) {
             ContentBuilder b;
             b.Header("Zav", "2.50", Crc(t.oldExe_), "2.51", Crc(t.newExe_)).End().EndArchive();
             return b.bytes;
         }, caption, T::kCannotSwap},
    };
    // A file the update does not mention, so the snapshot also shows that unrelated files survive
    // every refusal.
    WriteFile(root_ + "/bin/zav.ini", "kept");
    // The snapshot is taken once, after zav.ini exists. Every case is then compared with the same
    // starting tree.
    const test::TreeSnapshot before = test::TreeSnapshot::Of(root_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one update file, which is rewritten before each run.
        WriteUpdate(c.content(*this));
        RunResult r = Patch();
        EXPECT_EQ(r.err, Box(c.title, c.text));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(NothingChanged());
        EXPECT_TRUE(test::SameInstall(before, root_));
        // "x" and "ZAVbin" are names the refused folder texts could create outside the install
        // root. Neither may appear beside it.
        EXPECT_FALSE(fs::exists(dir_ / "x"));
        EXPECT_FALSE(fs::exists(dir_ / "ZAVbin"));
    }
}

TEST_F(KvPatch, FailuresOfTheCommandLineAndTheInputFiles) {
    // No update header has been read in any of these failures, so the box carries the generic
    // title and not a version caption.
    const std::string plain = "Tornivo patch program";
    WriteFile(dir_ / "empty.exe", "");
    WriteFile(update_, "not a packed stream at all, longer than sixteen bytes");
    std::string notPacked = update_;
    std::string truncated = (dir_ / "truncated.dtz").string();
    std::string good = dtz::PackContent(GoodDelta().End().EndArchive().bytes);
    // Twenty packed bytes stop the stream before any unpacked content comes out. The run must fail
    // on unpacking, not on content parsing.
    WriteFile(truncated, good.substr(0, 20));  // ends before any content comes out
    std::string empty = (dir_ / "empty.exe").string();
    std::string missing = (dir_ / "missing.dtz").string();
    struct Case {
        std::vector<std::string> args;
        std::string text;
        std::string after = {};  // on standard error after the box
    };
    // Too few arguments: the box, then a pointer to --help.
    const std::string seeHelp = std::string(T::kSeeHelp) + "\n";
    // "-UPD" in upper case is not taken as the restart switch, so it is treated as an input path
    // that cannot be opened. A zero-length executable opens but cannot be mapped.
    const std::vector<Case> cases = {
        {{installed_, update_}, T::kNotAlone, seeHelp},
        {{"-upd", "x"}, T::kNotAlone, seeHelp},
        {{}, T::kNotAlone, seeHelp},
        {{"-UPD", "prog", "1"}, std::string(T::kCannotOpenInput) + "-UPD"},
        {{installed_, missing, "250"}, std::string(T::kCannotOpenInput) + missing},
        {{empty, update_, "250"}, std::string(T::kCannotMapInput) + empty},
        {{installed_, notPacked, "250"}, "Input data er ikke i ZAV zip format"},
        {{installed_, truncated, "250"}, "Uventet slutt på ZIP input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RunResult r = Run(c.args);
        EXPECT_EQ(r.err, Box(plain, c.text) + c.after);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(NothingChanged());
    }
}

// A process id that is not a decimal number is a wrong call in both modes: the usage text and
// exit code 2, before anything is read, written or started.
TEST_F(KvPatch, AProcessIdThatIsNotANumberIsAWrongCall) {
    std::string program = (dir_ / "product").string();
    WriteFile(program, Script("restart"));
    fs::permissions(program, fs::perms::owner_all);
    WriteUpdate(GoodDelta().End().EndArchive().bytes);
    // "4294967296" is one more than the largest 32-bit value. It is refused like any text that is
    // not a number, not wrapped to 0.
    for (const std::string id : {"abc", "12a3", "", "-1", "4294967296"}) {
        for (const auto& args : {std::vector<std::string>{installed_, update_, "250", id},
                                 std::vector<std::string>{"-upd", program, id}}) {
            SCOPED_TRACE(args[0] + " '" + id + "'");
            RunResult r = Run(args);
            EXPECT_EQ(r.exitCode, 2);
            EXPECT_EQ(r.err, "kvpatch: the process id '" + id + "' is not a number\n" + T::kUsage + T::kSeeHelp + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(NothingChanged());
        }
    }
    // Neither mode may start the product script when the id is refused.
    EXPECT_FALSE(fs::exists(dir_ / "started"));
}

TEST_F(KvPatch, HelpNamesEveryExitCode) {
    RunResult r = Run({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    // rfind with position 0 only matches at the start, so this checks that the help begins with
    // the usage text.
    EXPECT_EQ(r.out.rfind(T::kUsage, 0), 0u) << r.out;
    for (const char* code : {"0 after success", "1 after a failure", "2 for a process id that is not a number",
                             "3 when the update was applied but the\nproduct could not be started"}) {
        EXPECT_NE(r.out.find(code), std::string::npos) << code;
    }
}

TEST_F(KvPatch, ANewCopyNeedsItsSourceToExistBeforeEachStep) {
    // L = 10, D = 4 stops at its first step; L = 10, D = 10 after 10 bytes doubles them.
    ContentBuilder bad;
    // A new-copy step needs its distance to be at least the step length. 4 is less than 10, so the
    // very first step reads bytes that do not exist yet.
    bad.Header("Zav", "2.50", Crc(oldExe_), "2.51", Crc(newExe_)).Literal("0123456789").NewCopy(4, 10).End().EndArchive();
    WriteUpdate(bad.bytes);
    RunResult r = Patch();
    EXPECT_EQ(r.err, Box("Zav oppdatering 2.50 -> 2.51", T::kCannotReadNew));
    EXPECT_EQ(r.exitCode, 1);
    // The failed copy leaves the installed executable as it was.
    EXPECT_EQ(ReadFile(installed_), oldExe_);

    const std::string doubled = "#!/bin/sh\n#!/bin/sh\n";  // still a script the product start can run
    ContentBuilder good;
    // Ten literal bytes, then a copy of 10 from distance 10, reproduce the first line exactly
    // once, which gives the doubled script.
    good.Header("Zav", "2.50", Crc(oldExe_), "2.51", Crc(doubled)).Literal("#!/bin/sh\n").NewCopy(10, 10).End().EndArchive();
    WriteUpdate(good.bytes);
    r = Patch();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(installed_), doubled);
}

TEST_F(KvPatch, RestartModeStartsTheProgramWithQOnceTheProcessHasEnded) {
    std::string program = (dir_ / "product").string();
    WriteFile(program, Script("restart"));
    fs::permissions(program, fs::perms::owner_all);
    // The child is reaped by waitpid right away, so by the time kvpatch runs its id names no
    // running process.
    auto pid = platform::StartProcess("true");
    ASSERT_TRUE(pid);
    int status = 0;
    ::waitpid(*pid, &status, 0);  // ended and gone
    RunResult r = Run({"-upd", program, std::to_string(*pid)});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    // In restart mode the program is started with the argument /Q after the waited process has
    // ended.
    EXPECT_EQ(Started(), "restart /Q\n");

    // Id 0 counts as a process that has ended, so only the start fails. The failure uses exit code
    // 1 and not 3, because no update was applied in this mode.
    r = Run({"-upd", (dir_ / "no such program").string(), "0"});
    EXPECT_EQ(r.err, Box("Tornivo patch program", T::kCannotStart));
    EXPECT_EQ(r.exitCode, 1);
}

TEST_F(KvPatch, TheSwapWaitsForTheFourthArgumentsProcess) {
    std::string ended = (dir_ / "ended").string();
    // The child creates the "ended" file only after sleeping 0.3 seconds, so the file exists only
    // if kvpatch really waited.
    auto pid = platform::StartProcess("sh -c \"sleep 0.3; touch '" + ended + "'\"");
    ASSERT_TRUE(pid);
    WriteUpdate(GoodDelta().End().EndArchive().bytes);
    RunResult r = Run({installed_, update_, "250", std::to_string(*pid)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(ended));  // kvpatch returned only after the process had ended
    EXPECT_TRUE(ReadFile(installed_) == newExe_);
    // The finished child is reaped so that it does not stay a zombie of the test process.
    int status = 0;
    ::waitpid(*pid, &status, 0);
}

// Takes 5 seconds: the time-out is the program's own, not a setting.
TEST_F(KvPatch, RestartModeGivesUpOnAProcessThatOutlivesFiveSeconds) {
    std::string program = (dir_ / "product").string();
    WriteFile(program, Script("restart"));
    fs::permissions(program, fs::perms::owner_all);
    // Eight seconds is longer than the five-second wait, so kvpatch gives up while this process is
    // still alive.
    auto pid = platform::StartProcess("sleep 8");
    ASSERT_TRUE(pid);
    // The sleeping process is killed only after kvpatch has returned, and then reaped.
    RunResult r = Run({"-upd", program, std::to_string(*pid)});
    ::kill(*pid, SIGKILL);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    EXPECT_EQ(r.err, Box("Tornivo patch program", T::kStillRunning));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(fs::exists(dir_ / "started"));
}

}  // namespace
}  // namespace zav
