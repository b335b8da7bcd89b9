#pragma once
// Whole runs of the wizard: zavinst as a separate process against a real nginx on loopback.
//
// Each test gets a temporary tree of its own:
//   web/                       served by nginx (the update list at web/oppdat/oppdat.dtz)
//   machine.reg, user.reg      the registry files (ZAV_REGISTRY_MACHINE, ZAV_REGISTRY_USER)
//   data/                      XDG_DATA_HOME; the working folder is data/Tornivo/Zav/temp
//   opt zav/ZAV/               the install folder (its path holds a blank on purpose)
//   home/, config/, tmp/, tasks/   HOME, XDG_CONFIG_HOME, TMPDIR and the task service's folder
//   installer.marker, product.marker   written by the programs that a run starts
//   runs/                      standard output and error of each run
//
// A run gets a clean environment built here, its output goes to files, and it is killed after
// 60 s. When the tests run as root, zavinst runs as the unprivileged user 65534 (the tree is
// given to that user first), so that it is not elevated and starts programs itself, as for a
// normal user; RunAs::RootForUser runs it as root on behalf of that user instead.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/transfer/TestServers.h"

namespace zav::test {

// The page-2 texts and the other texts of the wizard that the runs check, as the user sees them.
namespace texts {
inline constexpr char kNothingNew[] =
    "Det var ingen nye filer å hente fra internett. (Du kan koble av internett dersom du ønsker det.)";
inline constexpr char kPlanFetched[] =
    "Planen din er nå overført fra internett. (Du kan koble av internett dersom du ønsker det.)";
inline constexpr char kFilesFetched[] =
    "Nødvendige filer for installasjon av ZAV er nå overført til din datamaskin. (Du kan koble av internett "
    "dersom du ønsker det.)";
inline constexpr char kStartZav[] = "Trykk knappen \"Neste >\" for å starte ZAV.";
inline constexpr char kStartUpdate[] = "Trykk knappen \"Neste >\" for å starte installering av ZAV oppdateringen.";
inline constexpr char kStartInstall[] =
    "Trykk knappen \"Neste >\" for å starte installering av ZAV. OBS! Under installeringen vil du få mange valg. "
    "Dersom du er usikker, trykk knappen \"Neste >\" i alle skjermbildene uten å endre noe.";
inline constexpr char kUnknownError[] = "Ukjent feil ved kommunikasjon med internett";
inline constexpr char kCannotStart[] = "Klarer ikke å starte programmet!";
inline constexpr char kCaption[] = "ZAV internett installasjon";
inline constexpr char kRedText[] = "FEIL (rød tekst): ";
}  // namespace texts

// The letter table of the plan file names that every run is given.
inline constexpr char kPlanLetters[] = "qwertyuiop";

// What one run of zavinst gave.
struct RunResult {
    int exitCode = -1;      // the exit status; -1 when it did not exit normally
    bool timedOut = false;  // killed after the time limit
    std::string out;        // standard output: pages, status lines, red text
    std::string err;        // standard error: message boxes
    std::string errFile;    // where standard error went: the programs it started write there too
};

// One request that nginx served (from its access log).
struct Served {
    std::string method;  // "GET"
    std::string path;    // "/oppdat/oppdat.dtz"
    std::string range;   // the Range header, "-" when none
    int status = 0;
};

enum class RunAs {
    User,         // as the invoking user; as root, as the unprivileged user 65534
    RootForUser,  // as root with SUDO_UID and SUDO_GID naming the user 65534 (root only)
};

// The unprivileged user that runs the wizard when the tests run as root.
inline constexpr unsigned kOtherUser = 65534;

class RunFixture : public ::testing::Test {
protected:
    void SetUp() override;

    // ---- the tree ----
    const std::string& Root() const { return tmp_.Path(); }
    std::string Path(const std::string& relative) const { return tmp_.File(relative); }
    std::string InstallDir() const { return Path("opt zav/ZAV"); }
    std::string InstalledExe() const { return InstallDir() + "/bin/zav.exe"; }
    // The working folder: below the data folder, or with ZAV_PRE_VISTA=1 below the install folder.
    std::string WorkDir(bool preVista = false) const;
    std::string InstallerMarker() const { return Path("installer.marker"); }
    std::string ProductMarker() const { return Path("product.marker"); }

    // ---- the server ----
    // "http://127.0.0.1:<port>/", the root URL every run is given.
    std::string RootUrl() const;
    // The base URL of product files: RootUrl() + "filer/".
    std::string FilesUrl() const { return RootUrl() + "filer/"; }
    // Writes `bytes` as web/<remote> (folders created).
    void Publish(const std::string& remote, const std::string& bytes);
    // Writes `text` packed as the update list web/oppdat/oppdat.dtz.
    void PublishList(const std::string& text);
    // The update list with "URLHttp" naming FilesUrl() and `zavLines` (each ending in a line
    // break) in the section "Zav".
    void PublishZavList(const std::string& zavLines);
    // The requests nginx has served, waiting up to 2 s until there are at least `atLeast`.
    std::vector<Served> Requests(size_t atLeast = 0) const;
    // The requests for `path` among them.
    std::vector<Served> RequestsFor(const std::string& path, size_t atLeast = 0) const;

    // ---- registry and installation ----
    // Writes the machine registry with "Katalog" naming InstallDir().
    void RegisterInstallDir();
    // Writes `values` as the key "\SOFTWARE\Tornivo\Zav\2.50" of `file` (machine.reg or user.reg).
    void WriteRegistry(const std::string& file, const std::vector<std::pair<std::string, std::string>>& values);
    // The string value `name` of the file's only key, or nothing.
    std::optional<std::string> RegistryValue(const std::string& file, const std::string& name) const;
    // Registers the install folder and installs `exe` as bin/zav.exe.
    void Install(const std::string& exe);

    // ---- runs ----
    // Runs zavinst with `args` and the environment of the tree plus `extra` (a value replaces
    // the default of the same name; an empty value removes it). Fails the test when the run
    // does not end within 60 s.
    RunResult Run(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& extra = {},
                  RunAs as = RunAs::User);
    // Waits (at most 15 s) until the marker file holds a line "end"; its lines up to there.
    std::optional<std::vector<std::string>> WaitForMarker(const std::string& path) const;
    // Waits (at most 15 s) until `path` holds exactly `bytes`.
    bool WaitForContent(const std::string& path, const std::string& bytes) const;
    // Whether the file `path` holds exactly `bytes`; the failure names the sizes and the first
    // byte that differs rather than printing both.
    static ::testing::AssertionResult HoldsBytes(const std::string& path, const std::string& bytes);

    // ---- programs ----
    // The installer's stand-in: a shell script that appends "uid=<id -u>", one line
    // "arg=<argument>" per argument and "end" to InstallerMarker().
    std::string InstallerScript() const;
    // The product's stand-in stamped with the FileVersion `fileVersion` (made once per process).
    static const std::string& Product(const std::string& fileVersion);
    // The update file that turns Product("2.5.0.0") into Product("2.5.3.0") (made once).
    static const std::string& Update250To253();

    // ---- texts ----
    // CRC-32 of `bytes`, and in the form of the update list ("$" and hexadecimal digits).
    static uint32_t Crc(const std::string& bytes);
    static std::string HexCrc(uint32_t crc);
    // One product entry: "<version>;$<crc>;<remote>;<size>".
    static std::string Entry(const std::string& version, uint32_t crc, const std::string& remote, size_t size);
    // The plan file name of `number` (trimmed, upper-cased) with the letters every run uses.
    static std::string PlanFileName(const std::string& number);
    // The lines of `text`.
    static std::vector<std::string> Lines(const std::string& text);

    // Whether the tests run as root.
    static bool IsRoot();

private:
    TempDir tmp_{"zav-run"};
    std::unique_ptr<Nginx> nginx_;
    int runs_ = 0;
};

}  // namespace zav::test
