/*
 * Builds and drives the tree that each whole run of the wizard uses. SetUp creates the folders and
 * starts nginx on the web folder; the Publish helpers put gzipped update lists and files there,
 * and WriteRegistry writes the registry files that the run's environment points to. Run starts a
 * copy of zavinst in a child process with an environment built from scratch, waits at most 60
 * seconds, and collects its output from the runs folder. Requests then reads what the run fetched
 * from nginx's access log. SetUp must come first, since RootUrl, Run and Requests all use the
 * running nginx.
 */
#include "tests/wizard-run/RunFixture.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "wizard/hovedRules.h"

extern char** environ;

namespace zav::test {

namespace {

// The built programs that a run uses, copied once per process into a folder that every user may
// read and run from: the tests may drop to another user, and a build folder can lie below a folder
// that only its owner may enter.
std::string Reachable(const std::string& built) {
    // The folder, its mode and the cache are statics, made on first use and kept for the whole
    // process. Each copy is named by the cache size and the file name, so the first copy of a
    // built zavinst becomes "0-zavinst", and two built files of the same name do not collide.
    static TempDir folder("zav-run-bin");
    static const bool open = ::chmod(folder.Path().c_str(), 0755) == 0;
    (void)open;
    static std::map<std::string, std::string> copies;
    auto it = copies.find(built);
    if (it != copies.end()) return it->second;
    namespace fs = std::filesystem;
    const std::string copy = folder.File(std::to_string(copies.size()) + "-" + fs::path(built).filename().string());
    std::error_code error;
    fs::copy_file(built, copy, fs::copy_options::overwrite_existing, error);
    ::chmod(copy.c_str(), 0755);
    // When the copy fails, the built path itself is cached and returned, so later calls do not
    // retry.
    return copies[built] = error ? built : copy;
}

}  // namespace

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// kRunLimit bounds one whole run; kMarkerLimit bounds the wait for programs that the run started,
// which may go on after it ends.
constexpr auto kRunLimit = 60s;
constexpr auto kMarkerLimit = 15s;

// Runs a build tool with its output thrown away; its exit status, or -1.
int RunTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The folder of the products made once per process.
const std::string& ProductFolder() {
    static TempDir folder("zav-run-products");
    return folder.Path();
}

std::string ProductFile(const std::string& fileVersion) { return ProductFolder() + "/zav-" + fileVersion + ".exe"; }

// A registry string in the file layout: backslashes and quotes escaped.
std::string RegistryString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Gives the whole tree to the user that runs the wizard.
void GiveTree(const std::string& root, unsigned user) {
    std::error_code ignored;
    ::lchown(root.c_str(), user, user);
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        ::lchown(it->path().c_str(), user, user);
}

}  // namespace

bool RunFixture::IsRoot() { return ::geteuid() == 0; }

// Permissions 0755 on the root let another user pass through and read the tree. ASSERT_TRUE ends
// SetUp when nginx fails, so no test body runs without a server.
void RunFixture::SetUp() {
    for (const char* folder :
         {"web/oppdat", "web/filer", "data", "opt zav/ZAV", "home", "config", "tmp", "tasks", "runs"})
        fs::create_directories(Path(folder));
    // The wizard may run as another user, who must reach the tree.
    fs::permissions(Root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    nginx_ = std::make_unique<Nginx>(Path("web"));
    ASSERT_TRUE(nginx_->Started()) << "nginx did not start: " << nginx_->Error();
}

// Without preVista the path lies under data, the folder that Run passes as XDG_DATA_HOME.
std::string RunFixture::WorkDir(bool preVista) const {
    return preVista ? InstallDir() + "/temp" : Path("data/Tornivo/Zav/temp");
}

std::string RunFixture::RootUrl() const { return "http://127.0.0.1:" + std::to_string(nginx_->Port()) + "/"; }

void RunFixture::Publish(const std::string& remote, const std::string& bytes) {
    const fs::path file = Path("web/" + remote);
    fs::create_directories(file.parent_path());
    WriteFile(file.string(), bytes);
}

void RunFixture::PublishList(const std::string& text) { Publish("oppdat/oppdat.dtz", Gzip(text)); }

// The [Alle] section points URLHttp at FilesUrl(). zavLines follow the [Zav] header unchanged, so
// an empty string gives a list with no entries.
void RunFixture::PublishZavList(const std::string& zavLines) {
    PublishList("[Alle]\nURLHttp=" + FilesUrl() + "\n[Zav]\n" + zavLines);
}

std::vector<Served> RunFixture::Requests(size_t atLeast) const {
    // Lines: connection "request line" "range" status.
    std::vector<Served> served;
    for (const std::string& line : nginx_->AccessLog(atLeast)) {
        const size_t q1 = line.find('"');
        const size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
        const size_t q3 = q2 == std::string::npos ? q2 : line.find('"', q2 + 1);
        const size_t q4 = q3 == std::string::npos ? q3 : line.find('"', q3 + 1);
        if (q4 == std::string::npos) continue;
        Served s;
        std::istringstream request(line.substr(q1 + 1, q2 - q1 - 1));
        request >> s.method >> s.path;
        s.range = line.substr(q3 + 1, q4 - q3 - 1);
        s.status = std::atoi(line.c_str() + q4 + 1);
        served.push_back(s);
    }
    return served;
}

std::vector<Served> RunFixture::RequestsFor(const std::string& path, size_t atLeast) const {
    std::vector<Served> matching;
    for (const Served& s : Requests(atLeast))
        if (s.path == path) matching.push_back(s);
    return matching;
}

// The file is rewritten whole: "user.reg" gets the HKEY_CURRENT_USER key, any other name gets
// HKEY_LOCAL_MACHINE, and only the given values survive. Calling RegisterInstallDir after a
// WriteRegistry of machine.reg therefore drops the earlier values.
void RunFixture::WriteRegistry(const std::string& file,
                               const std::vector<std::pair<std::string, std::string>>& values) {
    const char* root = file == "user.reg" ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
    std::string text =
        "Windows Registry Editor Version 5.00\n\n[" + std::string(root) + "\\SOFTWARE\\Tornivo\\Zav\\2.50]\n";
    for (const auto& [name, value] : values) text += RegistryString(name) + "=" + RegistryString(value) + "\n";
    WriteFile(Path(file), text);
}

std::optional<std::string> RunFixture::RegistryValue(const std::string& file, const std::string& name) const {
    const std::string start = RegistryString(name) + "=\"";
    for (const std::string& line : Lines(ReadFile(Path(file)))) {
        // A line counts only if it starts with the quoted name, an equals sign and a quote, and
        // ends with a quote; the first such line wins. "Kopifiler"="" has exactly start.size() + 1
        // characters and yields an empty value.
        if (line.rfind(start, 0) != 0 || line.size() < start.size() + 1 || line.back() != '"') continue;
        std::string value;
        for (size_t i = start.size(); i + 1 < line.size(); ++i) {
            // A backslash is skipped when a character other than the closing quote follows it, so
            // "a\\b" inside the quotes reads as a\b.
            if (line[i] == '\\' && i + 2 < line.size()) ++i;
            value += line[i];
        }
        return value;
    }
    return std::nullopt;
}

void RunFixture::RegisterInstallDir() { WriteRegistry("machine.reg", {{"Katalog", InstallDir()}}); }

void RunFixture::Install(const std::string& exe) {
    RegisterInstallDir();
    fs::create_directories(InstallDir() + "/bin");
    WriteFile(InstalledExe(), exe);
    fs::permissions(InstalledExe(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
}

RunResult RunFixture::Run(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& extra, RunAs as) {
    RunResult result;
    if (as == RunAs::RootForUser && !IsRoot()) {
        ADD_FAILURE() << "a run as root needs the tests to run as root";
        return result;
    }
    // The environment is built from scratch, so nothing of the test process's own environment
    // reaches the run. PATH is fixed, and every other value points into this test's tree or
    // server.
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", Path("home")},
        {"ZAV_NO_GUI", "1"},
        {"ZAV_ROOT_URL", RootUrl()},
        {"ZAV_PLAN_LETTERS", kPlanLetters},
        {"ZAV_REGISTRY_MACHINE", Path("machine.reg")},
        {"ZAV_REGISTRY_USER", Path("user.reg")},
        {"XDG_DATA_HOME", Path("data")},
        {"XDG_CONFIG_HOME", Path("config")},
        {"TMPDIR", Path("tmp")},
        {"ZAV_BDE_LIBRARY", Reachable(IDAPI32)},
        {"ZAV_TASKS_DIR", Path("tasks")},
        {"ZAV_PRODUCT_MARKER", ProductMarker()},
    };
    if (as == RunAs::RootForUser) {
        env["SUDO_UID"] = std::to_string(kOtherUser);
        env["SUDO_GID"] = std::to_string(kOtherUser);
    }
    // An empty value removes a variable and any other value sets it: {"ZAV_BDE_INIT_RESULT", "1"}
    // adds one, while {"HOME", ""} would take HOME out.
    for (const auto& [name, value] : extra) {
        if (value.empty()) {
            env.erase(name);
        } else {
            env[name] = value;
        }
    }
    // The pointer arrays point into envText and argText, which stay unchanged from here on, and
    // all of them are made before fork, so the child only reads memory that is ready.
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = {Reachable(ZAVINST)};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    // As root, every run gives the whole tree to kOtherUser again, also for root-for-user runs, so
    // files made by earlier steps stay reachable.
    if (IsRoot()) GiveTree(Root(), kOtherUser);
    const bool dropRights = IsRoot() && as == RunAs::User;
    const std::string base = Path("runs/" + std::to_string(++runs_));
    const std::string outFile = base + ".out", errFile = base + ".err";
    // O_CLOEXEC closes these descriptors at exec; the child's dup2 copies on 0, 1 and 2 lack that
    // flag and stay open in zavinst.
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) {
        ADD_FAILURE() << "cannot open the run's output files in " << Root();
        for (int fd : {out, err, in})
            if (fd >= 0) ::close(fd);
        return result;
    }
    const std::string folder = Root();

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after fork from here to exec.
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        if (dropRights) {
            // setgroups and setgid come before setuid, since after setuid the process no longer
            // has the right to change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(126);
        }
        // Exit code 126 marks a failed preparation and 127 a failed execve; the checks after the
        // wait tell them apart.
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(in);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }

    // Polls every 5 ms without blocking; past the deadline the child is killed and then reaped, so
    // no zombie is left.
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = ReadFile(outFile);
    result.err = ReadFile(errFile);
    result.errFile = errFile;
    EXPECT_FALSE(result.timedOut) << "zavinst ran longer than 60 s and was killed\n--- stdout:\n"
                                  << result.out << "--- stderr:\n"
                                  << result.err;
    EXPECT_NE(result.exitCode, 126) << "the run could not be prepared (descriptors, user or folder)";
    EXPECT_NE(result.exitCode, 127) << "zavinst could not be started: " << ZAVINST
                                    << (dropRights ? " (user " + std::to_string(kOtherUser) +
                                                         " must be able to read and run its copy in " + argText[0] + ")"
                                                   : std::string());
    return result;
}

// Reads the file at least once, then every 10 ms for up to 15 s, and returns the lines up to and
// including the first "end". The installer script appends, so lines from a later start are cut
// off; a file that never gets an "end" line gives nullopt.
std::optional<std::vector<std::string>> RunFixture::WaitForMarker(const std::string& path) const {
    const auto deadline = std::chrono::steady_clock::now() + kMarkerLimit;
    do {
        std::vector<std::string> lines = Lines(ReadFile(path));
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == "end") {
                lines.resize(i + 1);
                return lines;
            }
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

bool RunFixture::WaitForContent(const std::string& path, const std::string& bytes) const {
    const auto deadline = std::chrono::steady_clock::now() + kMarkerLimit;
    do {
        if (ReadFile(path) == bytes) return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

::testing::AssertionResult RunFixture::HoldsBytes(const std::string& path, const std::string& bytes) {
    if (!fs::exists(path)) return ::testing::AssertionFailure() << path << " does not exist";
    const std::string actual = ReadFile(path);
    if (actual == bytes) return ::testing::AssertionSuccess();
    // Counts the common prefix: a file cut to 10000 bytes of an expected 20000 reports its first
    // difference at offset 10000.
    size_t at = 0;
    while (at < actual.size() && at < bytes.size() && actual[at] == bytes[at]) ++at;
    return ::testing::AssertionFailure() << path << " holds " << actual.size() << " bytes where " << bytes.size()
                                         << " are expected; the first difference is at offset " << at;
}

// The script appends its user id, each argument on a line of its own, and "end" to the installer
// marker. The marker path sits in single quotes, so it must not contain one.
std::string RunFixture::InstallerScript() const {
    return "#!/bin/sh\n"
           "# The installer's stand-in: who ran it and with which arguments.\n"
           "{\n"
           "  echo \"uid=$(id -u)\"\n"
           "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
           "  echo end\n"
           "} >> '" +
           InstallerMarker() + "'\n";
}

// Results are cached per process by file version. std::map keeps each value at a fixed address, so
// the returned reference stays valid, as UpdateRunTest's members need. A failed stamp caches empty
// bytes, so only the first call for that version reports the failure.
const std::string& RunFixture::Product(const std::string& fileVersion) {
    static std::map<std::string, std::string> made;
    auto it = made.find(fileVersion);
    if (it != made.end()) return it->second;
    const std::string file = ProductFile(fileVersion);
    std::string bytes;
    if (RunTool({ZAVSTAMP, "--file-version", fileVersion, FAKE_PRODUCT, file}) == 0) bytes = ReadFile(file);
    EXPECT_FALSE(bytes.empty()) << "zavstamp could not stamp " << FAKE_PRODUCT << " with " << fileVersion;
    return made.emplace(fileVersion, bytes).first->second;
}

// Made once per process: the two Product calls write both stamped files to disk before dtz make
// reads them, and an empty result is kept after a failure.
const std::string& RunFixture::Update250To253() {
    static const std::string update = [] {
        Product("2.5.0.0");
        Product("2.5.3.0");
        const std::string file = ProductFolder() + "/zav250_253.dtz";
        std::string bytes;
        if (RunTool({DTZ, "make", "--product", "Zav", "--from-version", "2.50", "--to-version", "2.53", "--old",
                     ProductFile("2.5.0.0"), "--new", ProductFile("2.5.3.0"), "-o", file}) == 0)
            bytes = ReadFile(file);
        EXPECT_FALSE(bytes.empty()) << "dtz make could not make the update from 2.50 to 2.53";
        return bytes;
    }();
    return update;
}

uint32_t RunFixture::Crc(const std::string& bytes) {
    return static_cast<uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// A dollar sign and eight zero-padded upper-case hex digits: 0xABC gives "$00000ABC".
std::string RunFixture::HexCrc(uint32_t crc) {
    char text[16];
    std::snprintf(text, sizeof text, "$%08X", crc);
    return text;
}

// For example, Entry("2.53", 0xABC, "zav253.exe", 100) gives "2.53;$00000ABC;zav253.exe;100".
std::string RunFixture::Entry(const std::string& version, uint32_t crc, const std::string& remote, size_t size) {
    return version + ";" + HexCrc(crc) + ";" + remote + ";" + std::to_string(size);
}

// The name part is lower-cased, but PlanFileSuffix gets the number as given: "AB123" gives
// "zav_ab123_", then PlanFileSuffix("AB123", kPlanLetters), then ".dtz".
std::string RunFixture::PlanFileName(const std::string& number) {
    std::string lower = number;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "zav_" + lower + "_" + PlanFileSuffix(number, kPlanLetters) + ".dtz";
}

// A final line break adds no empty line, a trailing carriage return is dropped, and empty text
// gives no lines.
std::vector<std::string> RunFixture::Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace zav::test
