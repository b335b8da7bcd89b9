// Whole headless runs of zavinst.exe under Wine against nginx on loopback: the registry is Wine's
// own, the folders are the prefix's, the engine runs on Winsock, and the patch program and the
// programs the wizard starts are Windows programs.

#include <filesystem>

#include "tests/win32-wizard/WineFixture.h"

namespace zav::test {
namespace {

namespace fs = std::filesystem;

class WineRunTest : public WineFixture {
protected:
    // Publishes the installer's stand-in as filer/ZavSetup.exe, named by the list's "Full" entry.
    std::string PublishInstaller() {
        const std::string installer = ReadFile(WineSetting("FAKE_INSTALLER_EXE"));
        EXPECT_FALSE(installer.empty()) << WineSetting("FAKE_INSTALLER_EXE");
        Publish("filer/ZavSetup.exe", installer);
        PublishZavList("Full=" + Entry("2.53", 0, "ZavSetup.exe", installer.size()) + "\r\n");
        return installer;
    }
};

TEST_F(WineRunTest, InstalledNewestVersionIsUpToDate) {
    if (WineSetting("IDAPI32_DLL").empty()) GTEST_SKIP() << "the Windows build has no IDAPI32.DLL stand-in";
    const std::string product = ReadFile(WineSetting("FAKE_PRODUCT_EXE"));
    ASSERT_FALSE(product.empty()) << WineSetting("FAKE_PRODUCT_EXE");
    Install(product);
    // The stand-in carries FileVersion 2.5.3.0: "Siste" 2.53 is not newer.
    PublishZavList("Siste=" + Entry("2.53", Crc(product), "zav253.exe", 100) + "\r\n");

    const WineRun run = Run({"--no-start"}, {{"ZAV_BDE_LIBRARY", WindowsPath(WineSetting("IDAPI32_DLL"))}});

    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(wine_texts::kNothingNew), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(wine_texts::kRedText), std::string::npos) << run.output;
    EXPECT_EQ(Requests(1), (std::vector<std::string>{"GET /oppdat/oppdat.dtz 200"}));
}

TEST_F(WineRunTest, MissingUpdateListEndsInRed) {
    const WineRun run = Run({"--no-start"});

    EXPECT_EQ(run.exitCode, 1) << run.output;
    const size_t red = run.output.find(wine_texts::kRedText);
    ASSERT_NE(red, std::string::npos) << run.output;
    const std::string after = run.output.substr(red + std::string(wine_texts::kRedText).size());
    EXPECT_FALSE(after.empty() || after[0] == '\r' || after[0] == '\n') << "the red text is empty";
    EXPECT_EQ(run.output.find("== Side 2"), std::string::npos) << run.output;
    EXPECT_EQ(Requests(1), (std::vector<std::string>{"GET /oppdat/oppdat.dtz 404"}));
}

// On Windows XP the wizard starts the fetched installer itself, from the install folder's working
// folder (its path holds a blank), without parameters.
TEST_F(WineRunTest, FullInstallerIsFetchedAndStarted) {
    SetMachineValues({{"Katalog", WindowsPath(InstallDir())}});
    const std::string installer = PublishInstaller();

    const WineRun run = Run({}, {}, /*windowsXp=*/true);

    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(wine_texts::kStartInstall), std::string::npos) << run.output;
    EXPECT_TRUE(ReadFile(InstallDir() + "/temp/ZavSetup.exe") == installer) << "the fetched installer differs";
    const auto marker = WaitForMarker(InstallerMarker());
    ASSERT_TRUE(marker) << "the installer did not run\n" << run.output;
    EXPECT_EQ(*marker, std::vector<std::string>{"end"});
    EXPECT_EQ(Requests(2), (std::vector<std::string>{"GET /oppdat/oppdat.dtz 200", "GET /filer/ZavSetup.exe 200"}));
}

// On a later system the program starts through the Task Scheduler with the user's own rights.
// Wine reports every process as elevated, so the launch takes that route; the task folder steps
// work, and it ends at the first step Wine's task service lacks (the principal's logon type, which
// answers E_NOTIMPL), with that step's text. The installer does not run.
TEST_F(WineRunTest, ElevatedHandOverEndsAtTheFirstTaskStepWineLacks) {
    const std::string installer = PublishInstaller();

    const WineRun run = Run({});

    EXPECT_NE(run.output.find(wine_texts::kStartInstall), std::string::npos) << run.output;
    EXPECT_TRUE(ReadFile(AppDataFolder() + "/Tornivo/Zav/temp/ZavSetup.exe") == installer)
        << "the installer was not fetched into the per-user working folder";
    EXPECT_NE(run.output.find(wine_texts::kLogonTypeFailed), std::string::npos) << run.output;
    for (const char* earlier : {"CoInitializeEx feilet", "CoInitializeSecurity feilet", "CoCreateInstance feilet",
                                "ITaskService.Connect feilet", "ITaskService.GetFolder feilet",
                                "ITaskService.NewTask feilet"})
        EXPECT_EQ(run.output.find(earlier), std::string::npos) << run.output;
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_FALSE(fs::exists(InstallerMarker())) << ReadFile(InstallerMarker());
}

}  // namespace
}  // namespace zav::test
