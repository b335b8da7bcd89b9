#include "tests/win32-wizard/WineFixture.h"

#include <glob.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/wizard-window/WindowHarness.h"

namespace zav::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string WineSetting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

namespace {

constexpr auto kRunLimit = 90s;
constexpr auto kMarkerLimit = 20s;
// Making a prefix runs Wine's whole first start (wineboot): well over a minute on a busy machine.
constexpr auto kPrefixLimit = 300s;
constexpr auto kToolLimit = 60s;

// The folder of the prefix where the wizard's copies live.
std::string ProgramFolder() { return WineSetting("ZAV_WINE_PREFIX") + "/drive_c/zav"; }

std::string Log() { return WineSetting("ZAV_WINE_PREFIX") + "-tools.log"; }

// Runs a Wine tool (wine, wineserver, wineboot's wine) to its end; its exit status.
int WineTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kToolLimit) {
    return RunToEnd(argv, WineFixture::WineEnvironment(), Log(), limit);
}

// A registry string in the layout of REGEDIT4 files: backslashes and quotes escaped.
std::string RegString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Imports a REGEDIT4 text into the prefix's registry.
::testing::AssertionResult ImportRegistry(const std::string& folder, const std::string& text) {
    const std::string file = folder + "/import.reg";
    WriteFile(file, text);
    const int status = WineTool({WineSetting("ZAV_WINE"), "regedit", "/S", WineFixture::WindowsPath(file)});
    if (status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "regedit ended with " << status << ": " << ReadFile(Log());
}

}  // namespace

std::vector<std::string> WineFixture::WineEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> all = {"WINEPREFIX=" + WineSetting("ZAV_WINE_PREFIX"), "WINEARCH=win32", "WINEDEBUG=-all",
                                    // No Mono or Gecko: nothing here needs them, and their installers ask.
                                    "WINEDLLOVERRIDES=mscoree,mshtml="};
    all.insert(all.end(), overrides.begin(), overrides.end());
    // The tests' own settings only: nothing of the invoking shell's wizard settings or display.
    return EnvironmentWith(all, {"DISPLAY", "ZAV_NO_GUI", "ZAV_ROOT_URL", "ZAV_FTP_PASSWORD", "ZAV_PLAN_LETTERS",
                                 "ZAV_BDE_LIBRARY", "ZAV_BDE_INIT_RESULT", "ZAV_BDE_VERSION", "WINELOADER",
                                 "WINESERVER"});
}

std::string WineFixture::Wizard(bool windowsXp) {
    return ProgramFolder() + (windowsXp ? "/zavinstxp.exe" : "/zavinst.exe");
}

namespace {

// The prefix's server: started once per test program, stopped when the program ends.
struct PrefixServer {
    ~PrefixServer() {
        if (started) WineTool({FindProgram("wineserver"), "--kill"});
    }
    bool started = false;
};

}  // namespace

void WineFixture::SetUpTestSuite() {
    // Once per test program, for every suite of runs.
    static bool prepared = false;
    static PrefixServer server;
    if (prepared) return;
    prepared = true;
    if (WineSetting("ZAVINST_EXE").empty() || WineSetting("ZAV_WINE_PREFIX").empty()) {
        broken_ = "run this through the Windows build's ctest, which names zavinst.exe and the Wine prefix "
                  "(ZAVINST_EXE, ZAV_WINE_PREFIX and the others in tests/win32-wizard/CMakeLists.txt)";
        return;
    }
    if (WineSetting("ZAV_WINE").empty() || !fs::exists(WineSetting("ZAV_WINE")) || FindProgram("wineserver").empty()) {
        skip_ = "Wine is not installed (scripts/setup.sh installs wine and wine32)";
        return;
    }
    fs::remove(Log());
    if (!fs::exists(WineSetting("ZAV_WINE_PREFIX") + "/system.reg")) {
        fs::remove_all(WineSetting("ZAV_WINE_PREFIX"));
        if (WineTool({WineSetting("ZAV_WINE"), "wineboot", "--init"}, kPrefixLimit) != 0) {
            broken_ = "the Wine prefix could not be made: " + ReadFile(Log());
            return;
        }
        // Until the first session has ended and saved the new prefix, its services (the RPC and
        // task services among them) do not answer: the task service's Connect would fail.
        WineTool({FindProgram("wineserver"), "--wait"}, kPrefixLimit);
    }
    // The server stays up while the tests run, so that each run does not start it anew. (It
    // refuses when a server of this prefix runs already, which serves as well.)
    WineTool({FindProgram("wineserver"), "--persistent"});
    server.started = true;
    std::error_code error;
    fs::create_directories(ProgramFolder(), error);
    for (bool xp : {false, true}) {
        fs::copy_file(WineSetting("ZAVINST_EXE"), Wizard(xp), fs::copy_options::overwrite_existing, error);
        if (error) {
            broken_ = "cannot copy " + WineSetting("ZAVINST_EXE") + ": " + error.message();
            return;
        }
    }
    const ::testing::AssertionResult imported =
        ImportRegistry(ProgramFolder(),
                       "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\zavinstxp.exe]\r\n"
                       "\"Version\"=\"winxp\"\r\n");
    if (!imported) broken_ = imported.message();
}

void WineFixture::RestartServer() {
    const std::string wineserver = FindProgram("wineserver");
    WineTool({wineserver, "--kill"});
    WineTool({wineserver, "--wait"});
    WineTool({wineserver, "--persistent"});
}

void WineFixture::SetUp() {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
    for (const char* folder : {"web/oppdat", "web/filer", "opt zav/ZAV", "runs"}) fs::create_directories(Path(folder));
    nginx_ = std::make_unique<Nginx>(Path("web"));
    ASSERT_TRUE(nginx_->Started()) << "nginx did not start: " << nginx_->Error();
    // What an earlier test left: the product's keys and the per-user data folder.
    SetMachineValues({});
    const std::string appData = AppDataFolder();
    ASSERT_FALSE(appData.empty()) << "the prefix has no user folder";
    fs::remove_all(appData + "/Tornivo");
}

std::string WineFixture::WindowsPath(const std::string& path) {
    std::string windows = "Z:" + path;
    for (char& c : windows)
        if (c == '/') c = '\\';
    return windows;
}

std::string WineFixture::AppDataFolder() {
    // drive_c/users/<the Linux user's name>/AppData/Roaming; "Public" is the shared profile.
    const std::string pattern = WineSetting("ZAV_WINE_PREFIX") + "/drive_c/users/*/AppData/Roaming";
    glob_t found{};
    std::string folder;
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            const std::string candidate = found.gl_pathv[i];
            if (candidate.find("/users/Public/") == std::string::npos) folder = candidate;
        }
    }
    ::globfree(&found);
    return folder;
}

std::string WineFixture::RootUrl() const { return "http://127.0.0.1:" + std::to_string(nginx_->Port()) + "/"; }

void WineFixture::Publish(const std::string& remote, const std::string& bytes) {
    const fs::path file = Path("web/" + remote);
    fs::create_directories(file.parent_path());
    WriteFile(file.string(), bytes);
}

void WineFixture::PublishZavList(const std::string& zavLines) {
    Publish("oppdat/oppdat.dtz", Gzip("[Alle]\r\nURLHttp=" + FilesUrl() + "\r\n[Zav]\r\n" + zavLines));
}

std::vector<std::string> WineFixture::Requests(size_t atLeast) const {
    // Access log lines: connection "request line" "range" status.
    std::vector<std::string> served;
    for (const std::string& line : nginx_->AccessLog(atLeast)) {
        const size_t q1 = line.find('"');
        const size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
        const size_t q3 = q2 == std::string::npos ? q2 : line.find('"', q2 + 1);
        const size_t q4 = q3 == std::string::npos ? q3 : line.find('"', q3 + 1);
        if (q4 == std::string::npos) continue;
        std::istringstream request(line.substr(q1 + 1, q2 - q1 - 1));
        std::string method, path;
        request >> method >> path;
        served.push_back(method + " " + path + " " + std::to_string(std::atoi(line.c_str() + q4 + 1)));
    }
    return served;
}

void WineFixture::SetMachineValues(const std::vector<std::pair<std::string, std::string>>& values) {
    std::string text =
        "REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Tornivo]\r\n\r\n[-HKEY_CURRENT_USER\\SOFTWARE\\Tornivo]\r\n";
    if (!values.empty()) {
        text += "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tornivo\\Zav\\2.50]\r\n";
        for (const auto& [name, value] : values) text += RegString(name) + "=" + RegString(value) + "\r\n";
    }
    ASSERT_TRUE(ImportRegistry(Path("runs"), text));
}

std::optional<std::string> WineFixture::UserValue(const std::string& name) const {
    // reg query prints the value as "    <name>    REG_SZ    <value>".
    const std::string output = Path("runs/reg-query.out");
    std::filesystem::remove(output);
    const std::string key = "HKEY_CURRENT_USER\\SOFTWARE\\Tornivo\\Zav\\2.50";
    if (RunToEnd({WineSetting("ZAV_WINE"), "reg", "query", key, "/v", name}, WineEnvironment(), output, kToolLimit) != 0)
        return std::nullopt;
    const std::string type = "    REG_SZ    ";
    for (const std::string& line : Lines(ReadFile(output))) {
        const size_t at = line.find(type);
        if (at != std::string::npos && line.substr(0, at).find(name) != std::string::npos)
            return line.substr(at + type.size());
    }
    return std::nullopt;
}

void WineFixture::Install(const std::string& exe) {
    SetMachineValues({{"Katalog", WindowsPath(InstallDir())}});
    fs::create_directories(InstallDir() + "/bin");
    WriteFile(InstallDir() + "/bin/zav.exe", exe);
}

WineRun WineFixture::Run(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& extra, bool windowsXp) {
    std::vector<std::string> env = {"ZAV_NO_GUI=1", "ZAV_ROOT_URL=" + RootUrl(), "ZAV_PLAN_LETTERS=qwertyuiop",
                                    "ZAV_INSTALLER_MARKER=" + WindowsPath(InstallerMarker()),
                                    // No database engine unless the test names one.
                                    "ZAV_BDE_LIBRARY=" + WindowsPath(Path("no-idapi32.dll"))};
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    std::vector<std::string> argv = {WineSetting("ZAV_WINE"), Wizard(windowsXp)};
    argv.insert(argv.end(), args.begin(), args.end());

    const std::string output = Path("runs/" + std::to_string(++runs_) + ".out");
    WineRun run;
    run.exitCode = RunToEnd(argv, WineEnvironment(env), output, kRunLimit);
    run.output = ReadFile(output);
    EXPECT_NE(run.exitCode, -1) << "zavinst.exe did not end within 90 s\n" << run.output;
    return run;
}

std::optional<std::vector<std::string>> WineFixture::WaitForMarker(const std::string& path) const {
    const auto deadline = std::chrono::steady_clock::now() + kMarkerLimit;
    do {
        std::vector<std::string> lines = Lines(ReadFile(path));
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == "end") {
                lines.resize(i + 1);
                return lines;
            }
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

uint32_t WineFixture::Crc(const std::string& bytes) {
    return static_cast<uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string WineFixture::Entry(const std::string& version, uint32_t crc, const std::string& remote, size_t size) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "$%08X", crc);
    return version + ";" + hex + ";" + remote + ";" + std::to_string(size);
}

std::vector<std::string> WineFixture::Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace zav::test
