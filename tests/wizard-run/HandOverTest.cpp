// The end of whole runs: the patch program written out of the wizard, the arguments a fetched
// program gets, programs started from paths with blanks, starts that fail, the start as the
// invoking user from a run as root, and an update that the patch program applies.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/wizard-run/RunFixture.h"

namespace zav::test {
namespace {

namespace fs = std::filesystem;

class HandOverTest : public RunFixture {
protected:
    // The user id the started programs run as.
    static std::string StartedUid() { return "uid=" + std::to_string(IsRoot() ? kOtherUser : ::getuid()); }
    // The list's "Siste" entry names `remote` with `bytes`, for an executable of another checksum
    // than any installed one; the file is published.
    void PublishNewest(const std::string& remote, const std::string& bytes, const std::string& extra = {}) {
        Publish("filer/" + remote, bytes);
        PublishZavList("Siste=" + Entry("2.53", 0x5EB00253, remote, bytes.size()) + "\n" + extra);
    }
    // The list's "Full" entry names ZavSetup.exe with `bytes`; the file is published.
    void PublishFull(const std::string& bytes) {
        Publish("filer/ZavSetup.exe", bytes);
        PublishZavList("Full=" + Entry("2.53", 0, "ZavSetup.exe", bytes.size()) + "\n");
    }
};

TEST_F(HandOverTest, PatchProgramIsWrittenOutByteForByte) {
    const std::string& installed = Product("2.5.0.0");
    Install(installed);
    const std::string patch = Bytes(600, 31);
    PublishNewest("zav253.exe", Bytes(100, 32),
                  "Oppdat=" + Entry("2.53", Crc(installed), "zav250_253.dtz", patch.size()) + "\n");
    Publish("filer/zav250_253.dtz", patch);
    const std::string kvpatch = ReadFile(KVPATCH);
    ASSERT_FALSE(kvpatch.empty());
    // An older patch program in the working folder, longer than the new one, is replaced whole.
    fs::create_directories(WorkDir());
    WriteFile(WorkDir() + "/kvpatch.exe", Bytes(kvpatch.size() + 4096, 33));

    const RunResult run = Run({"--no-start"});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(texts::kStartUpdate), std::string::npos) << run.out;
    EXPECT_TRUE(HoldsBytes(WorkDir() + "/kvpatch.exe", kvpatch)) << "the built patch program: " << KVPATCH;
    struct stat info {};
    ASSERT_EQ(::stat((WorkDir() + "/kvpatch.exe").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0111, 0111u) << std::oct << info.st_mode;
}

struct UpdateArgumentsRow {
    const char* installed;  // FileVersion of bin/zav.exe
    const char* last;       // the version argument
};

void PrintTo(const UpdateArgumentsRow& row, std::ostream* os) { *os << row.installed; }

class UpdateArgumentsTest : public HandOverTest, public ::testing::WithParamInterface<UpdateArgumentsRow> {};

TEST_P(UpdateArgumentsTest, FetchedInstallerGetsTheUpdateArguments) {
    const UpdateArgumentsRow& row = GetParam();
    Install(Product(row.installed));
    PublishNewest("zav253.exe", InstallerScript());

    const RunResult run = Run({});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto marker = WaitForMarker(InstallerMarker());
    ASSERT_TRUE(marker) << "the installer did not run\n" << run.out << run.err;
    const std::vector<std::string> expected = {StartedUid(), "arg=" + InstalledExe(),
                                               "arg=" + WorkDir() + "/zav253.exe", std::string("arg=") + row.last,
                                               "end"};
    EXPECT_EQ(*marker, expected);
}

INSTANTIATE_TEST_SUITE_P(Versions, UpdateArgumentsTest,
                         ::testing::Values(UpdateArgumentsRow{"2.5.0.0", "250"}, UpdateArgumentsRow{"2.5.3.0", "253"}),
                         [](const ::testing::TestParamInfo<UpdateArgumentsRow>& info) {
                             return "Installed" + std::string(info.param.last);
                         });

TEST_F(HandOverTest, FullInstallerStartsWithoutParametersFromPathWithBlanks) {
    // The older system keeps the working folder in the install folder, whose path has a blank.
    RegisterInstallDir();
    PublishFull(InstallerScript());

    const RunResult run = Run({}, {{"ZAV_PRE_VISTA", "1"}});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(texts::kStartInstall), std::string::npos) << run.out;
    EXPECT_TRUE(HoldsBytes(WorkDir(true) + "/ZavSetup.exe", InstallerScript()));
    const auto marker = WaitForMarker(InstallerMarker());
    ASSERT_TRUE(marker) << "the installer did not run\n" << run.out << run.err;
    EXPECT_EQ(*marker, (std::vector<std::string>{StartedUid(), "end"}));
    // The older system keeps the values in the machine's registry: a product file and no copy.
    EXPECT_EQ(RegistryValue("machine.reg", "Kopifiler"), "");
    EXPECT_FALSE(fs::exists(Path("user.reg")));
}

TEST_F(HandOverTest, InstalledProductStartsFromPathWithBlanks) {
    const std::string& newest = Product("2.5.3.0");
    Install(newest);
    PublishZavList("Siste=" + Entry("2.53", Crc(newest), "zav253.exe", 100) + "\n");

    const RunResult run = Run({});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(texts::kNothingNew), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(texts::kStartZav), std::string::npos) << run.out;
    const auto marker = WaitForMarker(ProductMarker());
    ASSERT_TRUE(marker) << "the product did not run\n" << run.out << run.err;
    EXPECT_EQ(*marker, (std::vector<std::string>{"run", "end"}));
}

struct StartFailureRow {
    const char* name;
    bool garbageInstaller;  // a fetched installer that is no program; else no file and no product
};

void PrintTo(const StartFailureRow& row, std::ostream* os) { *os << row.name; }

class StartFailureTest : public HandOverTest, public ::testing::WithParamInterface<StartFailureRow> {};

TEST_P(StartFailureTest, ProgramThatCannotStartIsReported) {
    const StartFailureRow& row = GetParam();
    // The install folder without bin/zav.exe: the run fetches the "Full" entry when there is one,
    // and otherwise ends with the installed product, which is missing.
    RegisterInstallDir();
    if (row.garbageInstaller) {
        PublishFull(Bytes(500, 41));
    } else {
        PublishZavList("");
    }

    const RunResult run = Run({}, {{"ZAV_PRE_VISTA", "1"}});

    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(std::string(texts::kCaption) + "\n" + texts::kCannotStart), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(InstallerMarker()));
}

INSTANTIATE_TEST_SUITE_P(Programs, StartFailureTest,
                         ::testing::Values(StartFailureRow{"GarbageInstaller", true},
                                           StartFailureRow{"MissingProduct", false}),
                         [](const ::testing::TestParamInfo<StartFailureRow>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HandOverTest, RunAsRootStartsTheInstallerAsTheInvokingUser) {
    if (!IsRoot()) GTEST_SKIP() << "a run as root on behalf of another user needs the tests to run as root";
    PublishFull(InstallerScript());

    const RunResult run = Run({}, {{"ZAV_BDE_INIT_RESULT", "1"}}, RunAs::RootForUser);

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto marker = WaitForMarker(InstallerMarker());
    ASSERT_TRUE(marker) << "the installer did not run\n" << run.out << run.err;
    EXPECT_EQ(*marker, (std::vector<std::string>{"uid=" + std::to_string(kOtherUser), "end"}));
    // The start went through the task service, which keeps the task's definition.
    EXPECT_TRUE(fs::exists(Path("tasks/RunAsStdUser Task")));
}

// An installed 2.5.0.0 and an update list whose patch line fits it, with the update that dtz make
// builds from 2.5.0.0 to 2.5.3.0.
class UpdateRunTest : public HandOverTest {
protected:
    void SetUp() override {
        HandOverTest::SetUp();
        ASSERT_FALSE(update.empty());
        Install(installed);
        Publish("filer/zav250_253.dtz", update);
        PublishZavList("Siste=" + Entry("2.53", Crc(newest), "zav253.exe", 100) + "\n" +
                       "Oppdat=" + Entry("2.53", Crc(installed), "zav250_253.dtz", update.size()) + "\n");
    }

    const std::string& installed = Product("2.5.0.0");
    const std::string& newest = Product("2.5.3.0");
    const std::string& update = Update250To253();
};

TEST_F(UpdateRunTest, PatchProgramUpdatesTheInstalledExecutable) {
    const RunResult run = Run({});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(HoldsBytes(WorkDir() + "/zav250_253.dtz", update));
    EXPECT_TRUE(WaitForContent(InstalledExe(), newest)) << "bin/zav.exe was not updated\n"
                                                        << run.out << ReadFile(run.errFile);
    // The patch program keeps the old executable under the version's name.
    EXPECT_TRUE(WaitForContent(InstallDir() + "/bin/zav250.exe", installed));
}

TEST_F(UpdateRunTest, PatchProgramStartsTheUpdatedProduct) {
    const RunResult run = Run({});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_TRUE(WaitForContent(InstalledExe(), newest)) << "bin/zav.exe was not updated\n"
                                                        << run.out << ReadFile(run.errFile);
    const auto marker = WaitForMarker(ProductMarker());
    ASSERT_TRUE(marker) << "the updated product did not run\n" << run.out << ReadFile(run.errFile);
    EXPECT_EQ(*marker, (std::vector<std::string>{"run", "end"}));
}

}  // namespace
}  // namespace zav::test
