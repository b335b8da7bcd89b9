#pragma once
// Runs of the Windows wizard zavinst.exe under Wine, driven from Linux.
//
// One Wine prefix serves the whole test program: a 32-bit prefix in the build folder, made on the
// first run and kept, with a wineserver of its own that runs while the tests run. The wizard runs
// as two copies in the prefix: "zavinstxp.exe" sees Windows XP (Wine's per-program Windows version,
// set in the registry once per test program), so that it starts programs itself; "zavinst.exe"
// sees Wine's default, a Vista or later system on which Wine reports every process as elevated.
//
// Each test gets a temporary tree of its own, served by nginx on loopback:
//   web/                 the update list at web/oppdat/oppdat.dtz, product files in web/filer/
//   opt zav/ZAV/         the install folder (its path holds a blank on purpose)
//   installer.marker     written by the installer's stand-in when a run starts it
//   runs/                the output of each run
// The registry keys of the product are set per test; the per-user data folder of the prefix is
// emptied before each test.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/transfer/TestServers.h"

namespace zav::test {

// The texts of the wizard that the runs check, as the user sees them.
namespace wine_texts {
inline constexpr char kNothingNew[] =
    "Det var ingen nye filer å hente fra internett. (Du kan koble av internett dersom du ønsker det.)";
inline constexpr char kStartInstall[] = "Trykk knappen \"Neste >\" for å starte installering av ZAV.";
inline constexpr char kRedText[] = "FEIL (rød tekst): ";
// Where Wine 8's task service stops the elevated launch: it answers E_NOTIMPL to the principal's
// logon type, the first step it lacks (the registration trigger comes later).
inline constexpr char kLogonTypeFailed[] = "IPrincipal.put_LogonType feilet";
inline constexpr char kCaption[] = "ZAV internett installasjon";
}  // namespace wine_texts

// A file or folder of the Windows build that the runs use, by the name of its environment variable:
// ZAVINST_EXE, FAKE_INSTALLER_EXE, FAKE_PRODUCT_EXE, IDAPI32_DLL (empty when the build has no engine
// stand-in), ZAV_WINE, ZAV_WINE_PREFIX and ZAV_ARTEFACTS_DIR. The Windows build's ctest sets them
// (tests/win32-wizard/CMakeLists.txt); empty when unset.
std::string WineSetting(const char* name);

// What one run of zavinst.exe gave.
struct WineRun {
    int exitCode = -1;  // the program's exit status; -1 when it did not end within the limit
    std::string output;  // standard output and error together: pages, status lines, message boxes
};

class WineFixture : public ::testing::Test {
public:
    // The Windows name of a Linux path (Wine's drive Z: is the root).
    static std::string WindowsPath(const std::string& path);
    // The environment every Wine process of the tests gets, plus `overrides` ("NAME=value").
    static std::vector<std::string> WineEnvironment(const std::vector<std::string>& overrides = {});

protected:
    // Once per test program: makes the prefix when it is missing and starts its server (stopped
    // when the program ends); every test is skipped with the reason when Wine is not installed.
    static void SetUpTestSuite();
    void SetUp() override;

    // ---- the tree ----
    std::string Path(const std::string& relative) const { return tmp_.File(relative); }
    std::string InstallDir() const { return Path("opt zav/ZAV"); }
    std::string InstallerMarker() const { return Path("installer.marker"); }
    // The per-user application data folder of the prefix (CSIDL_APPDATA), as a Linux path.
    static std::string AppDataFolder();

    // ---- the server ----
    std::string RootUrl() const;
    std::string FilesUrl() const { return RootUrl() + "filer/"; }
    void Publish(const std::string& remote, const std::string& bytes);
    // The update list with "URLHttp" naming FilesUrl() and `zavLines` in the section "Zav".
    void PublishZavList(const std::string& zavLines);
    // The requests nginx served: "METHOD PATH STATUS", waiting up to 2 s for `atLeast`.
    std::vector<std::string> Requests(size_t atLeast = 0) const;

    // ---- registry and installation ----
    // Sets the product's values under HKEY_LOCAL_MACHINE\SOFTWARE\Tornivo\Zav\2.50 (after removing
    // the Tornivo keys of both roots, so that nothing of an earlier test is left).
    void SetMachineValues(const std::vector<std::pair<std::string, std::string>>& values);
    // The string value `name` of HKEY_CURRENT_USER\SOFTWARE\Tornivo\Zav\2.50, or nothing.
    std::optional<std::string> UserValue(const std::string& name) const;
    // Registers the install folder and installs `exe` as bin\zav.exe.
    void Install(const std::string& exe);

    // ---- runs ----
    // Runs `exe` (the wizard, or its copy that sees Windows XP) headless with `args` and the
    // environment of the tree plus `extra`; fails the test when it does not end within 90 s.
    WineRun Run(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& extra = {}, bool windowsXp = false);
    // Waits (at most 20 s) until the marker file holds a line "end"; its lines up to there.
    std::optional<std::vector<std::string>> WaitForMarker(const std::string& path) const;
    // The wizard's copy in the prefix's own folder: "zavinst.exe", or "zavinstxp.exe".
    static std::string Wizard(bool windowsXp);

    // ---- texts ----
    static uint32_t Crc(const std::string& bytes);
    // One product entry: "<version>;$<crc>;<remote>;<size>".
    static std::string Entry(const std::string& version, uint32_t crc, const std::string& remote, size_t size);
    static std::vector<std::string> Lines(const std::string& text);

    // Stops the prefix's server, with every Wine process of this prefix, and starts it anew. Wine
    // binds the desktop of a server's session to the display of its first program: a session
    // begun headless cannot open windows later, and one begun on a virtual screen dies with it.
    static void RestartServer();

    static inline std::string skip_;    // why the tests cannot run here; empty when they can
    static inline std::string broken_;  // why the prefix could not be set up; empty when it was

private:
    TempDir tmp_{"zav-wine"};
    std::unique_ptr<Nginx> nginx_;
    int runs_ = 0;
};

}  // namespace zav::test
