// VistaTools and the task service: version and elevation queries, COM set-up, the shell start,
// and the launch with the user's standard rights through the task "RunAsStdUser Task".
//
// The launched program is util_task_probe, which writes who it runs as, where and with which
// arguments into the file that ZAV_PROBE_OUT names. Tests that take the task route need root;
// they name a test user (created here, removed at the end) as the user who raised the rights.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Com.h"
#include "platform/TaskService.h"
#include "tests/support/TempDir.h"
#include "util/VistaTools.h"

namespace zav {
namespace {

namespace fs = std::filesystem;
namespace pf = zav::platform;

// The task name the launch registers. It is also the file name in the task folder (TaskFile) and
// the path RegisterTaskDefinition reports.
constexpr const char* kTaskName = "RunAsStdUser Task";
// The text a failed registration raises. Root without a usable invoking user gets this same text.
constexpr const char* kRegisterFailed = "ITaskFolder.RegisterTaskDefinition feilet";

// ---- Helpers ----

// Sets and unsets environment variables, and puts every old value back at the end.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    // Restores in reverse order of the saves, so a name changed twice ends with its value from
    // before the first change. For example, with X unset, Set("X","1") then Set("X","2") saves (X,
    // none) then (X, "1"); undoing "1" first and then none leaves X unset.
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    // Saves on every call, even for a name saved already, so the reverse walk in the destructor
    // can undo each change.
    void Set(const char* name, const std::string& value) {
        Save(name);
        ::setenv(name, value.c_str(), 1);
    }
    void Unset(const char* name) {
        Save(name);
        ::unsetenv(name);
    }

private:
    // An unset variable is saved as nullopt, distinct from one set to an empty text, so the
    // destructor unsets it rather than setting "".
    void Save(const char* name) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A missing file reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file with the text.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What the probe wrote: key=value lines, its arguments in order.
struct Report {
    // A key written twice keeps its later value.
    std::map<std::string, std::string> values;
    std::vector<std::string> args;
    // A key the probe did not write reads as "(missing)", distinct from the probe's own "(unset)"
    // for an unset variable.
    std::string operator[](const std::string& key) const {
        auto it = values.find(key);
        return it != values.end() ? it->second : "(missing)";
    }
};

// Waits (bounded, for a slow machine) for the probe's report at `path`.
std::optional<Report> WaitForReport(const std::string& path) {
    // The wait is bounded at 30 seconds; a report that never comes gives nullopt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The probe writes a side file and renames it into place, so once the path exists the report
    // is whole.
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        // Polls every 10 milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Report report;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        // Lines without '=' are skipped. The split is at the first '=', so a value may itself hold
        // '='.
        if (eq == std::string::npos) continue;
        // True only when the key is exactly "arg"; those values keep their order in args.
        if (line.compare(0, eq, "arg") == 0) {
            report.args.push_back(line.substr(eq + 1));
        } else {
            report.values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return report;
}

// A user that root's tests run programs as.
struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::set<gid_t> groups;  // primary and supplementary
};

struct RunResult {
    // Stays -1 when the program was killed by a signal or could not be forked.
    int exitCode = -1;
    std::string output;
};

// Runs `args` to its end in `folder` (when given), as `user` (when given), and collects its
// standard output.
RunResult RunProgram(const std::vector<std::string>& args, const TestUser* user = nullptr,
                     const std::string& folder = "") {
    // execv takes non-const char*, so the arguments are copied into strings this function owns.
    // argv ends with the null pointer execv requires.
    std::vector<std::string> store = args;
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    RunResult result;
    int fds[2];
    // Both pipe ends close on exec. The child's dup2 copy on descriptor 1 does not carry that
    // flag, so the program keeps the pipe as its standard output only.
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        // Exit code 126 marks a failure to prepare the child and 127 an execv that did not start
        // the program.
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
        // Groups first, then gid, then uid: once setuid has dropped root, the group calls would no
        // longer be allowed.
        if (user != nullptr && (::initgroups(user->name.c_str(), user->gid) != 0 || ::setgid(user->gid) != 0 ||
                                ::setuid(user->uid) != 0)) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[4096];
    // Reads until end of input. That comes only when every holder of the write end has closed it,
    // which is why the parent closes its own copy first.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // A failed fork gives -1 and skips the wait; only a normal exit sets exitCode.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

// useradd and userdel fail while another one holds the password files: try again for a while.
bool RunUserTool(const std::vector<std::string>& args) {
    // Up to 100 tries, 100 ms apart, about ten seconds in all. Only exit code 0 counts as success.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (RunProgram(args).exitCode == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Shared by all tests in the process, so the user is created at most once and removed by
// TestUserCleanup.
std::optional<TestUser> gTestUser;

// The test user (root only), created by the first call: a system user without a home, in the
// group "users" when there is one. Null when it cannot be created.
const TestUser* InvokingUser() {
    if (gTestUser) return &*gTestUser;
    // The pid in the name keeps two test processes running at once from sharing or removing each
    // other's user.
    const std::string name = "zavtest-" + std::to_string(::getpid());
    const struct group* users = ::getgrnam("users");
    // A system account with no home created and a shell that refuses logins. Its home from the
    // password entry therefore need not exist, which the cwd check of the task test allows for.
    std::vector<std::string> args = {"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                     "/usr/sbin/nologin"};
    if (users != nullptr) args.insert(args.end(), {"-G", "users"});
    args.push_back(name);
    const gid_t usersGid = users != nullptr ? users->gr_gid : 0;
    // An existing account of that name is reused instead of created again.
    if (::getpwnam(name.c_str()) == nullptr && !RunUserTool(args)) return nullptr;
    const struct passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) return nullptr;
    // The group set starts with the primary group; "users" joins it when present, as with -G. The
    // set keeps them sorted for the comparison with the probe's sorted list.
    TestUser user{name, pw->pw_uid, pw->pw_gid, pw->pw_dir, {pw->pw_gid}};
    if (users != nullptr) user.groups.insert(usersGid);
    // Only a fully read user is cached; a failure leaves gTestUser empty, so a later call tries
    // again.
    gTestUser = user;
    return &*gTestUser;
}

// Removes the test user when the program ends.
class TestUserCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        // Runs once after all tests; a failed removal is not reported.
        if (gTestUser) RunUserTool({"/usr/sbin/userdel", gTestUser->name});
        gTestUser.reset();
    }
};
// Registered during static initialisation. Google Test takes ownership of the object and calls
// TearDown after the last test.
[[maybe_unused]] ::testing::Environment* const gCleanup = ::testing::AddGlobalTestEnvironment(new TestUserCleanup);

// Skips the test, as GTEST_SKIP returns from its body, unless the effective uid is 0.
#define REQUIRE_ROOT()                                                                             \
    if (::geteuid() != 0) {                                                                        \
        GTEST_SKIP() << "only an elevated process (root) launches through the task service";       \
    }

// ---- Fixture ----

// A temporary folder that a dropped user can reach: the probe (under a name with a blank) and
// the launcher in bin/, reports in out/ (open to everyone), the task folder in tasks/.
class VistaToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 0755 lets the test user pass through the temporary folder to bin and out.
        fs::permissions(tmp_.Path(), fs::perms(0755));
        fs::create_directory(tmp_.File("bin"));
        // ZAV_TASK_PROBE and ZAV_TASK_LAUNCHER are paths from the build. The copies in bin are
        // reachable and runnable by the test user.
        fs::copy_file(ZAV_TASK_PROBE, probe_);
        fs::copy_file(ZAV_TASK_LAUNCHER, launcher_);
        fs::permissions(probe_, fs::perms(0755));
        fs::permissions(launcher_, fs::perms(0755));
        fs::create_directory(out_);
        // 0777 because the probe may run as the test user and must create its report and side file
        // here.
        fs::permissions(out_, fs::perms(0777));
        // Task definitions go to tasks_, which SetUp does not create. A test that finds tasks_
        // absent has shown the task route never ran.
        env_.Set("ZAV_TASKS_DIR", tasks_);
        env_.Set("ZAV_NO_GUI", "1");
        // Clears every variable that steers the code or names an invoking user, so a value from
        // the surrounding shell cannot leak into a test; env_ restores them afterwards.
        for (const char* name : {"ZAV_TASK_FAIL", "ZAV_PRE_VISTA", "ZAV_PROBE_OUT", "SUDO_UID", "SUDO_GID", "SUDO_USER",
                                 "PKEXEC_UID"}) {
            env_.Unset(name);
        }
    }

    // Points the probe at a report file of its own and gives its path.
    std::string ReportTo(const std::string& name) {
        // ZAV_PROBE_OUT reaches the probe through the inherited environment, also through the
        // launcher and the task.
        const std::string path = out_ + "/" + name;
        env_.Set("ZAV_PROBE_OUT", path);
        return path;
    }
    std::string TaskFile() const { return tasks_ + "/" + kTaskName; }

    // Root: names the test user as the one who raised the rights (sudo) and gives it; null when
    // it cannot be created. Not root: nothing to do, also null.
    const TestUser* UseInvokingUser() {
        if (::geteuid() != 0) return nullptr;
        const TestUser* user = InvokingUser();
        // Set in the fixture's env_, so the variables last until the test ends, unlike the
        // per-case ScopedEnv objects elsewhere.
        if (user != nullptr) {
            env_.Set("SUDO_UID", std::to_string(user->uid));
            env_.Set("SUDO_GID", std::to_string(user->gid));
        }
        return user;
    }

    // Runs one launch after failing ones and waits for it: had any failed launch started its
    // program, that report would be there by now too.
    void ExpectNoneStarted(const std::vector<std::string>& reports) {
        // Needs a launch that succeeds, so under root the caller must have named an invoking user
        // first.
        const std::string marker = ReportTo("after-the-failures");
        EXPECT_TRUE(LaunchAsStandardUser(0, probe_.c_str(), nullptr, nullptr));
        ASSERT_TRUE(WaitForReport(marker));
        // None of the failed launches may have left a report.
        for (const std::string& report : reports) EXPECT_FALSE(fs::exists(report)) << report;
    }

    void CheckFailingSteps(bool separateProcess);

    zav::test::TempDir tmp_{"zav-util"};
    // The blank in "zav probe" tests the quoting of the program path on every route.
    const std::string probe_ = tmp_.File("bin/zav probe");
    const std::string launcher_ = tmp_.File("bin/launcher");
    const std::string out_ = tmp_.File("out");
    const std::string tasks_ = tmp_.File("tasks");
    // Declared last, so it is destroyed first: the environment comes back before the temporary
    // folder goes.
    ScopedEnv env_;
};

// ---- Version and elevation ----

TEST_F(VistaToolsTest, VistaOrLaterUnlessTheSystemIsOlder) {
    // Setting ZAV_PRE_VISTA makes the check report an older system.
    EXPECT_TRUE(IsVistaOrLater());
    env_.Set("ZAV_PRE_VISTA", "1");
    EXPECT_FALSE(IsVistaOrLater());
}

TEST_F(VistaToolsTest, ElevationIsTheProcessRights) {
    // S_OK for root and S_FALSE for anyone else.
    EXPECT_EQ(QueryProcessElevation(), ::geteuid() == 0 ? S_OK : S_FALSE);
}

TEST_F(VistaToolsTest, BrokenPreconditionsRaiseTheAssertionWithUnitAndLine) {
    struct Case {
        const char* what;
        bool preVista;
        void (*call)();
    };
    // Three broken preconditions: an elevation query on an older system, and a launch without a
    // program on either route.
    const Case cases[] = {
        {"elevation query before Vista", true, [] { QueryProcessElevation(); }},
        {"launch without a file", false, [] { LaunchAsStandardUser(0, nullptr, "x", nullptr); }},
        {"launch without a file before Vista", true, [] { LaunchAsStandardUser(0, nullptr, nullptr, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A ScopedEnv per case removes ZAV_PRE_VISTA again before the next case.
        ScopedEnv env;
        if (c.preVista) env.Set("ZAV_PRE_VISTA", "1");
        try {
            c.call();
            ADD_FAILURE() << "no assertion";
        } catch (const AssertionError& e) {
            // The text names the unit with a backslash and any line number, so the test does not
            // pin one.
            EXPECT_TRUE(std::regex_match(e.what(), std::regex(R"(Assertion failed \(util\\VistaTools, line [0-9]+\))")))
                << e.what();
        }
    }
    // No broken precondition got as far as creating the task folder.
    EXPECT_FALSE(fs::exists(tasks_));
}

// ---- COM ----

TEST_F(VistaToolsTest, ComKeepsOneApartmentPerThread) {
    std::vector<pf::ComResult> first, second;
    // Each std::thread starts with no COM state and is joined before the next begins.
    std::thread([&first] {
        first.push_back(pf::CoInitializeEx(pf::kCoInitMultithreaded));
        first.push_back(pf::CoInitializeEx(pf::kCoInitMultithreaded));
        first.push_back(pf::CoInitializeEx(pf::kCoInitApartmentThreaded | pf::kCoInitDisableOle1Dde));
    }).join();
    std::thread([&second] {
        second.push_back(pf::CoInitializeEx(pf::kCoInitApartmentThreaded));
        second.push_back(pf::CoInitializeEx(pf::kCoInitMultithreaded));
    }).join();
    // On one thread a repeat in the same mode gives kComFalse, and another mode gives
    // kComChangedMode, with kCoInitDisableOle1Dde added or not.
    EXPECT_EQ(first, (std::vector<pf::ComResult>{pf::kComOk, pf::kComFalse, pf::kComChangedMode}));
    // Starting single-threaded, a later multithreaded request is refused the same way.
    EXPECT_EQ(second, (std::vector<pf::ComResult>{pf::kComOk, pf::kComChangedMode}));

    // The list has a blank after its comma, yet CoInitializeEx is still matched and fails with
    // kComFail on a fresh thread.
    env_.Set("ZAV_TASK_FAIL", "Connect, CoInitializeEx");
    pf::ComResult failed = pf::kComOk;
    std::thread([&failed] { failed = pf::CoInitializeEx(pf::kCoInitMultithreaded); }).join();
    EXPECT_EQ(failed, pf::kComFail);
}

// The once-flag is process-wide, so each case runs in a fresh launcher process.
TEST_F(VistaToolsTest, ComIsInitialisedOncePerProcess) {
    struct Case {
        const char* fail;  // ZAV_TASK_FAIL, or null
        bool singleThreadedFirst;
        const char* expected;
    };
    // In every case the launcher's second call prints zero, made after CoInitializeEx has been
    // forced to fail, so only the once-flag can give it. The first value is zero, a failure code,
    // or 00000001 both for the forced ChangedMode and when the main thread already holds a
    // single-threaded apartment.
    const Case cases[] = {
        {nullptr, false, "first=00000000 second=00000000\n"},
        {"CoInitializeEx", false, "first=80004005 second=00000000\n"},
        // A thread with a single-threaded apartment joins it: the second attempt's S_FALSE.
        {"ChangedMode", false, "first=00000001 second=00000000\n"},
        {nullptr, true, "first=00000001 second=00000000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ScopedEnv env;
        // The variable reaches the launcher through the inherited environment; the case's
        // ScopedEnv removes it afterwards.
        if (c.fail != nullptr) env.Set("ZAV_TASK_FAIL", c.fail);
        std::vector<std::string> args = {launcher_, "com"};
        if (c.singleThreadedFirst) args.push_back("sta");
        // No user and no folder: the launcher runs as this process, in its folder.
        const RunResult run = RunProgram(args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, c.expected);
    }
}

// ---- Shell start ----

TEST_F(VistaToolsTest, ShellStartRunsTheProgramWithItsArguments) {
    // A program path with a blank is quoted for the command line, unless it comes quoted.
    const std::string files[] = {probe_, "\"" + probe_ + "\""};
    int n = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        // A report file per path form, numbered by n.
        const std::string report = ReportTo("shell" + std::to_string(n++));
        // The fourth argument, true, asks for no UI. The quoted part stays one argument, and "&"
        // passes through as plain text.
        EXPECT_TRUE(ShellExecuteProgram(0, nullptr, file.c_str(), true, "one \"two three\" a&b", nullptr));
        const std::optional<Report> r = WaitForReport(report);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->args, (std::vector<std::string>{"one", "two three", "a&b"}));
        // The shell start keeps the rights of this process.
        EXPECT_EQ((*r)["uid"], std::to_string(::geteuid()));
    }
}

TEST_F(VistaToolsTest, ShellStartRunsInTheGivenFolder) {
    const std::string folder = tmp_.File("work dir");
    fs::create_directory(folder);
    const std::string report = ReportTo("folder");
    // The verb "open" starts the program just as no verb does. The folder name holds a blank.
    EXPECT_TRUE(ShellExecuteProgram(0, "open", probe_.c_str(), true, nullptr, folder.c_str()));
    const std::optional<Report> r = WaitForReport(report);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["cwd"], folder);
    // A null parameter text gives the program no arguments.
    EXPECT_TRUE(r->args.empty());
}

TEST_F(VistaToolsTest, ShellStartFailureIsShownUnlessNoUi) {
    const std::string missing = tmp_.File("bin/missing program");
    const std::string noFolder = tmp_.File("no such folder");
    struct Case {
        const char* what;
        const char* verb;
        std::string file;
        const char* directory;
        bool noUi;
    };
    // Five failures: a missing program (with and without UI), a missing folder, the "runas" verb
    // and an empty program. A message is expected only where noUi is false.
    const Case cases[] = {
        {"missing program", nullptr, missing, nullptr, false},
        {"missing program, no UI", nullptr, missing, nullptr, true},
        {"missing folder", nullptr, probe_, noFolder.c_str(), false},
        {"a verb the shell start cannot honour", "runas", probe_, nullptr, false},
        {"no program", nullptr, "", nullptr, true},
    };
    // One report path for all cases; none of them may start the probe.
    const std::string report = ReportTo("never");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The failure message is expected on standard error here, with ZAV_NO_GUI set in SetUp.
        testing::internal::CaptureStderr();
        const bool started = ShellExecuteProgram(0, c.verb, c.file.c_str(), c.noUi, "x", c.directory);
        const std::string shown = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(started);
        if (c.noUi) {
            EXPECT_EQ(shown, "");
        } else {
            // The message holds "Kan ikke starte " followed by the file as it was passed.
            EXPECT_NE(shown.find("Kan ikke starte " + c.file), std::string::npos) << shown;
        }
    }
    EXPECT_FALSE(fs::exists(report));
}

TEST_F(VistaToolsTest, LaunchBeforeVistaGoesStraightToTheShell) {
    env_.Set("ZAV_PRE_VISTA", "1");
    // Not one step of the task route may run: each of them would fail.
    env_.Set("ZAV_TASK_FAIL", "CoInitializeSecurity,CoCreateInstance,Connect,GetFolder,RegisterTaskDefinition");
    const std::string report = ReportTo("pre-vista");
    // The parameter text "a \"b c\"" becomes two arguments.
    EXPECT_TRUE(LaunchAsStandardUser(0, probe_.c_str(), "a \"b c\"", nullptr));
    const std::optional<Report> r = WaitForReport(report);
    ASSERT_TRUE(r);
    // The shell route keeps this process's user.
    EXPECT_EQ((*r)["uid"], std::to_string(::geteuid()));
    EXPECT_EQ(r->args, (std::vector<std::string>{"a", "b c"}));
    // The task route did not even create its folder.
    EXPECT_FALSE(fs::exists(tasks_));
}

TEST_F(VistaToolsTest, LaunchWhenNotElevatedGoesToTheShell) {
    const std::string report = ReportTo("not-elevated");
    std::string expectedUid = std::to_string(::geteuid());
    if (::geteuid() == 0) {
        // Root is always elevated: the wizard runs as the test user instead.
        const TestUser* user = InvokingUser();
        ASSERT_NE(user, nullptr) << "cannot create a test user";
        // Runs the launcher as the test user in tmp_, with "@none" for a null folder. Not being
        // root, it counts as not elevated and takes the shell route.
        const RunResult run = RunProgram({launcher_, "launch", probe_, "p q", "@none"}, user, tmp_.Path());
        EXPECT_EQ(run.output, "result=1\n");
        expectedUid = std::to_string(user->uid);
    } else {
        EXPECT_TRUE(LaunchAsStandardUser(0, probe_.c_str(), "p q", nullptr));
    }
    const std::optional<Report> r = WaitForReport(report);
    ASSERT_TRUE(r);
    // The program runs as whoever ran the launch, with nobody's rights raised or dropped.
    EXPECT_EQ((*r)["uid"], expectedUid);
    EXPECT_EQ(r->args, (std::vector<std::string>{"p", "q"}));
    EXPECT_FALSE(fs::exists(tasks_));
}

// ---- The task route (root) ----

TEST_F(VistaToolsTest, TaskStartsTheProgramAsTheInvokingUser) {
    REQUIRE_ROOT();
    const TestUser* user = InvokingUser();
    ASSERT_NE(user, nullptr) << "cannot create a test user";
    struct Case {
        const char* what;
        const char* uidVariable;
        bool withGid;
    };
    const Case cases[] = {
        {"sudo", "SUDO_UID", true},
        {"sudo without a group", "SUDO_UID", false},
        {"pkexec", "PKEXEC_UID", false},
    };
    // A descriptor that is not closed on exec: it must not reach the user's program.
    const int inherited = ::open("/dev/null", O_RDONLY);
    // The descriptor lies above the standard three, so "0,1,2" in the report shows it was not
    // passed on.
    ASSERT_GE(inherited, 3);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case's ScopedEnv undoes its variables before the next case.
        ScopedEnv env;
        // Without SUDO_GID, in the second and third cases, the gid must still come out as the
        // user's primary group.
        env.Set(c.uidVariable, std::to_string(user->uid));
        if (c.withGid) env.Set("SUDO_GID", std::to_string(user->gid));
        // DISPLAY and XAUTHORITY are set so the test can see that they reach the program
        // unchanged.
        env.Set("DISPLAY", ":42");
        env.Set("XAUTHORITY", "/tmp/zav-xauthority");
        const std::string report = ReportTo("user" + std::to_string(n++));
        // Arguments with a quoted blank, "&" and "<" must arrive as three plain arguments.
        EXPECT_TRUE(LaunchAsStandardUser(0, probe_.c_str(), "plain \"with blank\" a&b<c", nullptr));
        const std::optional<Report> r = WaitForReport(report);
        ASSERT_TRUE(r);
        std::string groups;
        // The std::set and the probe's sort both give ascending order, so the joined lists compare
        // directly.
        for (gid_t g : user->groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
        EXPECT_EQ((*r)["uid"], std::to_string(user->uid));
        EXPECT_EQ((*r)["euid"], std::to_string(user->uid));
        EXPECT_EQ((*r)["gid"], std::to_string(user->gid));
        EXPECT_EQ((*r)["egid"], std::to_string(user->gid));
        EXPECT_EQ((*r)["groups"], groups);
        // The started program cannot regain root.
        EXPECT_EQ((*r)["setuid0"], "refused");
        // HOME, USER and LOGNAME come from the user's password entry.
        EXPECT_EQ((*r)["HOME"], user->home);
        EXPECT_EQ((*r)["USER"], user->name);
        EXPECT_EQ((*r)["LOGNAME"], user->name);
        EXPECT_EQ((*r)["DISPLAY"], ":42");
        EXPECT_EQ((*r)["XAUTHORITY"], "/tmp/zav-xauthority");
        // Both variables naming the invoking user are removed before the program starts.
        EXPECT_EQ((*r)["SUDO_UID"], "(unset)");
        EXPECT_EQ((*r)["PKEXEC_UID"], "(unset)");
        // The user is created without a home, so "/" is the usual expectation.
        EXPECT_EQ((*r)["cwd"], fs::is_directory(user->home) ? user->home : "/");
        // Only standard input, output and error reach the program.
        EXPECT_EQ((*r)["fds"], "0,1,2");
        // The program runs in a session other than the test's.
        EXPECT_NE((*r)["sid"], std::to_string(::getsid(0)));
        EXPECT_EQ(r->args, (std::vector<std::string>{"plain", "with blank", "a&b<c"}));
    }
    ::close(inherited);
}

TEST_F(VistaToolsTest, RootWithoutAnInvokingUserStartsNothing) {
    REQUIRE_ROOT();
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> variables;
    };
    // Cases: no invoking user, one that is root itself, a uid that is not a number, a group that
    // is not a number, and a uid with no account. Each must fail with kRegisterFailed and leave no
    // task file.
    const std::vector<Case> cases = {
        {"a real root log-in", {}},
        {"sudo from root", {{"SUDO_UID", "0"}, {"SUDO_GID", "0"}}},
        {"pkexec from root", {{"PKEXEC_UID", "0"}}},
        {"no number", {{"SUDO_UID", "12ab"}}},
        {"a bad group", {{"SUDO_UID", "1"}, {"SUDO_GID", "x"}}},
        {"no such user", {{"SUDO_UID", "2147483000"}}},
    };
    std::vector<std::string> reports;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env;
        for (const auto& [name, value] : c.variables) env.Set(name, value);
        // Each case gets its own report path, collected for ExpectNoneStarted.
        reports.push_back(ReportTo("root" + std::to_string(reports.size())));
        try {
            LaunchAsStandardUser(0, probe_.c_str(), "x", nullptr);
            ADD_FAILURE() << "launched";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), kRegisterFailed);
        }
        EXPECT_FALSE(fs::exists(TaskFile()));
    }
    // Only now is a real invoking user named, so the marker launch in ExpectNoneStarted can
    // succeed.
    ASSERT_NE(UseInvokingUser(), nullptr) << "cannot create a test user";
    ExpectNoneStarted(reports);
}

// The failing steps of the task route and their texts; `oldStays` when the step comes before
// the removal of the earlier task.
struct FailingStep {
    // The name put into ZAV_TASK_FAIL to make just this step fail.
    const char* step;
    const char* text;
    bool oldStays;
};
// The steps in the order the launch runs them. Only the first five keep the old task file, so the
// earlier task is removed between GetFolder and NewTask.
const FailingStep kFailingSteps[] = {
    {"CoInitializeEx", "CoInitializeEx feilet", true},
    {"CoInitializeSecurity", "CoInitializeSecurity feilet", true},
    {"CoCreateInstance", "CoCreateInstance feilet", true},
    {"Connect", "ITaskService.Connect feilet", true},
    {"GetFolder", "ITaskService.GetFolder feilet", true},
    {"NewTask", "ITaskService.NewTask feilet", false},
    {"RegistrationInfo", "ITaskDefinition.get_RegistrationInfo feilet", false},
    {"Author", "IRegistrationInfo.put_Author feilet", false},
    {"Principal", "ITaskDefinition.get_Principal feilet", false},
    {"PrincipalId", "IPrincipal.put_Id feilet", false},
    {"LogonType", "IPrincipal.put_LogonType feilet", false},
    {"RunLevel", "IPrincipal.put_RunLevel feilet", false},
    {"Settings", "ITaskDefinition.get_Settings feilet", false},
    {"StartWhenAvailable", "ITaskSettings.put_StartWhenAvailable feilet", false},
    {"Triggers", "ITaskDefinition.get_Triggers feilet", false},
    {"TriggerCreate", "ITriggerCollection.Create feilet", false},
    {"TriggerQueryInterface", "ITrigger.QueryInterface feilet", false},
    {"TriggerId", "IRegistrationTrigger.put_Id feilet", false},
    {"TriggerDelay", "IRegistrationTrigger.put_Delay feilet", false},
    {"Actions", "ITaskDefinition.get_Actions feilet", false},
    {"ActionCreate", "IActionCollection.Create feilet", false},
    {"ActionQueryInterface", "IAction.QueryInterface feilet", false},
    {"Path", "IExecAction.put_Path feilet", false},
    {"Arguments", "IExecAction.put_Arguments feilet", false},
    {"WorkingDirectory", "IExecAction.put_WorkingDirectory feilet", false},
    {"RegisterTaskDefinition", kRegisterFailed, false},
};

// Each failing step raises its text, keeps or removes the earlier task as the order of the
// steps says, and starts nothing. In this process (COM is set up once per process, so the
// failure of its set-up is seen only by a fresh one) or in a launcher process.
void VistaToolsTest::CheckFailingSteps(bool separateProcess) {
    // The folder must exist to hold the "old" file written before each step.
    fs::create_directory(tasks_);
    std::vector<std::string> reports;
    for (const FailingStep& s : kFailingSteps) {
        // COM is set up once per process, so in this process a failing CoInitializeEx cannot be
        // seen; only the launcher run tests it.
        if (!separateProcess && std::string(s.step) == "CoInitializeEx") continue;
        SCOPED_TRACE(s.step);
        // A fresh "old" file before each step lets oldStays be checked step by step.
        WriteFile(TaskFile(), "old");
        reports.push_back(ReportTo(std::string("step-") + s.step));
        ScopedEnv env;
        // ZAV_TASK_FAIL lasts only for this iteration, so it is gone before ExpectNoneStarted
        // runs.
        env.Set("ZAV_TASK_FAIL", s.step);
        if (separateProcess) {
            // Exit code 1 and the "error=" line come from the launcher's catch of Exception.
            const RunResult run = RunProgram({launcher_, "launch", probe_, "x", tmp_.Path()});
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.output, std::string("error=") + s.text + "\n");
        } else {
            try {
                LaunchAsStandardUser(0, probe_.c_str(), "x", tmp_.Path().c_str());
                ADD_FAILURE() << "launched";
            } catch (const AssertionError& e) {
                ADD_FAILURE() << e.what();
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), s.text);
            }
        }
        // The file exists after the step exactly when the step comes before the removal.
        EXPECT_EQ(fs::exists(TaskFile()), s.oldStays);
        if (s.oldStays) {
            EXPECT_EQ(ReadFile(TaskFile()), "old");
        }
    }
    ExpectNoneStarted(reports);
}

TEST_F(VistaToolsTest, EachFailingStepRaisesItsText) {
    REQUIRE_ROOT();
    ASSERT_NE(UseInvokingUser(), nullptr) << "cannot create a test user";
    CheckFailingSteps(false);
}

TEST_F(VistaToolsTest, EachFailingStepRaisesItsTextInASeparateWizard) {
    REQUIRE_ROOT();
    ASSERT_NE(UseInvokingUser(), nullptr) << "cannot create a test user";
    CheckFailingSteps(true);
}

TEST_F(VistaToolsTest, TroublesOfTheRemovalAndOfComDoNotStopTheLaunch) {
    REQUIRE_ROOT();
    ASSERT_NE(UseInvokingUser(), nullptr) << "cannot create a test user";
    // GetTasks and DeleteTask: the removal of the earlier task; ChangedMode: COM joins the
    // thread's single-threaded apartment (S_FALSE).
    fs::create_directory(tasks_);
    // Three troubles that must not stop the launch: listing or deleting the earlier task, and COM
    // joining a single-threaded apartment.
    for (const char* step : {"GetTasks", "DeleteTask", "ChangedMode"}) {
        SCOPED_TRACE(step);
        WriteFile(TaskFile(), "old");
        const std::string report = ReportTo(std::string("ok-") + step);
        ScopedEnv env;
        env.Set("ZAV_TASK_FAIL", step);
        // Runs in a launcher process, so ChangedMode reaches the once-per-process COM set-up. The
        // step name also serves as the argument that tells reports apart.
        const RunResult run = RunProgram({launcher_, "launch", probe_, step, "@none"});
        EXPECT_EQ(run.output, "result=1\n");
        const std::optional<Report> r = WaitForReport(report);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->args, std::vector<std::string>{step});
        // The definition was replaced with the new arguments even when deleting the earlier task
        // failed.
        EXPECT_NE(ReadFile(TaskFile()).find("<Arguments>" + std::string(step) + "</Arguments>"), std::string::npos);
    }
}

TEST_F(VistaToolsTest, TheDefinitionFileIsWrittenAndReplaced) {
    REQUIRE_ROOT();
    ASSERT_NE(UseInvokingUser(), nullptr) << "cannot create a test user";
    const std::string first = ReportTo("first");
    EXPECT_TRUE(LaunchAsStandardUser(0, probe_.c_str(), "first", nullptr));
    // The program has run, and the definition file is still in place.
    ASSERT_TRUE(WaitForReport(first));
    // Still there after the program has run.
    EXPECT_EQ(ReadFile(TaskFile()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
              "  <RegistrationInfo>\n"
              "    <Author>RunAsStdUser</Author>\n"
              "  </RegistrationInfo>\n"
              "  <Triggers>\n"
              "    <RegistrationTrigger id=\"RunAsStdUser_Trigger\">\n"
              "      <Delay>PT0S</Delay>\n"
              "    </RegistrationTrigger>\n"
              "  </Triggers>\n"
              "  <Principals>\n"
              "    <Principal id=\"RunAsStdUser_Principal\">\n"
              "      <LogonType>InteractiveToken</LogonType>\n"
              "      <RunLevel>LeastPrivilege</RunLevel>\n"
              "    </Principal>\n"
              "  </Principals>\n"
              "  <Settings>\n"
              "    <StartWhenAvailable>true</StartWhenAvailable>\n"
              "  </Settings>\n"
              "  <Actions Context=\"RunAsStdUser_Principal\">\n"
              "    <Exec>\n"
              "      <Command>" + probe_ + "</Command>\n"
              "      <Arguments>first</Arguments>\n"
              "    </Exec>\n"
              "  </Actions>\n"
              "</Task>\n");

    // The next launch replaces it; a path in quotes loses them when it runs.
    const std::string second = ReportTo("second");
    // The quoted path loses its quotes: the report arrives, and the test below finds no trace of
    // the first launch.
    const std::string quoted = "\"" + probe_ + "\"";
    EXPECT_TRUE(LaunchAsStandardUser(0, quoted.c_str(), "second", nullptr));
    const std::optional<Report> r = WaitForReport(second);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->args, std::vector<std::string>{"second"});
    const std::string xml = ReadFile(TaskFile());
    EXPECT_NE(xml.find("<Arguments>second</Arguments>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("first"), std::string::npos) << xml;
    std::vector<std::string> names;
    // Exactly one file remains, under the task name; replacing leaves no second or work file
    // behind.
    for (const auto& entry : fs::directory_iterator(tasks_)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{kTaskName});
}

TEST_F(VistaToolsTest, ArgumentsAndFolderAreSetOnlyWhenGiven) {
    REQUIRE_ROOT();
    ASSERT_NE(UseInvokingUser(), nullptr) << "cannot create a test user";
    // The folder name has a blank, "&" and angle brackets, to check the XML escaping.
    const std::string folder = tmp_.File("work & <dir>");
    fs::create_directory(folder);
    struct Case {
        const char* what;
        const char* parameters;
        const char* directory;
        std::vector<std::string> args;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // A null text leaves out both elements. An empty text gives an empty Arguments element and no
    // arguments. Given texts are escaped: & as &amp;, < and > as &lt; and &gt;, " as &quot;.
    const std::vector<Case> cases = {
        {"none", nullptr, nullptr, {}, {}, {"<Arguments>", "<WorkingDirectory>"}},
        {"empty", "", nullptr, {}, {"<Arguments></Arguments>"}, {"<WorkingDirectory>"}},
        {"both, escaped",
         "a&b <c> \"d e\"",
         folder.c_str(),
         {"a&b", "<c>", "d e"},
         {"<Arguments>a&amp;b &lt;c&gt; &quot;d e&quot;</Arguments>",
          "<WorkingDirectory>" + tmp_.Path() + "/work &amp; &lt;dir&gt;</WorkingDirectory>"},
         {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string report = ReportTo("given" + std::to_string(n++));
        EXPECT_TRUE(LaunchAsStandardUser(0, probe_.c_str(), c.parameters, c.directory));
        const std::optional<Report> r = WaitForReport(report);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->args, c.args);
        // The working folder is checked only when one was given.
        if (c.directory != nullptr) {
            EXPECT_EQ((*r)["cwd"], c.directory);
        }
        const std::string xml = ReadFile(TaskFile());
        for (const std::string& text : c.present) EXPECT_NE(xml.find(text), std::string::npos) << text << "\n" << xml;
        for (const std::string& text : c.absent) EXPECT_EQ(xml.find(text), std::string::npos) << text << "\n" << xml;
    }
}

TEST_F(VistaToolsTest, AProgramThatCannotStartLeavesTheTaskRegistered) {
    REQUIRE_ROOT();
    ASSERT_NE(UseInvokingUser(), nullptr) << "cannot create a test user";
    const std::string missing = tmp_.File("bin/missing.exe");
    // The launch still reports success: the result follows the registration, while the start
    // failure stays with the task.
    EXPECT_TRUE(LaunchAsStandardUser(0, missing.c_str(), nullptr, nullptr));
    EXPECT_NE(ReadFile(TaskFile()).find("<Command>" + missing + "</Command>"), std::string::npos);
}

// ---- The task service itself ----

// One task as the tests build it through the task service.
struct TaskSpec {
    std::string name = kTaskName;
    std::string path;
    // Put into the action only when set.
    std::optional<std::string> arguments;
    std::optional<std::string> directory;
    int32_t flags = pf::kTaskCreateOrUpdate;
    // Null registers without naming a user; any name is refused.
    const char* user = nullptr;
    int32_t logonType = pf::kTaskLogonInteractiveToken;
    int32_t runLevel = pf::kTaskRunLevelLua;
    // Put only when set; a delay such as PT5M is refused as not implemented.
    std::optional<std::string> delay;
    // False leaves the task without any action, which registration refuses.
    bool withAction = true;
    // Empty by default; an access list such as the one in the refusal cases is refused.
    std::string securityDescriptor;
};

// Any failing step before the registration gives kComUnexpected, which no case expects. A step
// failure thereby stays apart from the registration's own result.
pf::ComResult Register(const TaskSpec& spec, pf::RegisteredTask& registered) {
    std::unique_ptr<pf::TaskService> service;
    std::unique_ptr<pf::TaskFolder> root;
    std::unique_ptr<pf::TaskDefinition> task;
    if (pf::CreateTaskService(service) != pf::kComOk || service->Connect() != pf::kComOk ||
        service->GetFolder("\\", root) != pf::kComOk || service->NewTask(0, task) != pf::kComOk) {
        return pf::kComUnexpected;
    }
    std::unique_ptr<pf::Principal> principal;
    std::unique_ptr<pf::TriggerCollection> triggers;
    std::unique_ptr<pf::Trigger> trigger;
    std::unique_ptr<pf::RegistrationTrigger> registration;
    if (task->GetPrincipal(principal) != pf::kComOk || principal->PutLogonType(spec.logonType) != pf::kComOk ||
        principal->PutRunLevel(spec.runLevel) != pf::kComOk || task->GetTriggers(triggers) != pf::kComOk ||
        triggers->Create(pf::kTaskTriggerRegistration, trigger) != pf::kComOk ||
        trigger->QueryInterface(registration) != pf::kComOk ||
        (spec.delay && registration->PutDelay(*spec.delay) != pf::kComOk)) {
        return pf::kComUnexpected;
    }
    if (spec.withAction) {
        std::unique_ptr<pf::ActionCollection> actions;
        std::unique_ptr<pf::Action> action;
        std::unique_ptr<pf::ExecAction> exec;
        if (task->GetActions(actions) != pf::kComOk || actions->Create(pf::kTaskActionExec, action) != pf::kComOk ||
            action->QueryInterface(exec) != pf::kComOk || exec->PutPath(spec.path) != pf::kComOk ||
            (spec.arguments && exec->PutArguments(*spec.arguments) != pf::kComOk) ||
            (spec.directory && exec->PutWorkingDirectory(*spec.directory) != pf::kComOk)) {
            return pf::kComUnexpected;
        }
    }
    // The logon type passed here is fixed; spec.logonType reaches only the principal.
    return root->RegisterTaskDefinition(spec.name, *task, spec.flags, spec.user, nullptr,
                                        pf::kTaskLogonInteractiveToken, spec.securityDescriptor, &registered);
}

TEST_F(VistaToolsTest, WithoutRootTheTaskRunsAsTheSameUser) {
    const std::string report = ReportTo("same-user");
    std::string expectedUid = std::to_string(::geteuid());
    RunResult run;
    if (::geteuid() == 0) {
        const TestUser* user = InvokingUser();
        ASSERT_NE(user, nullptr) << "cannot create a test user";
        // The task folder of the launcher, which runs as the test user.
        fs::create_directory(tasks_);
        // 0777 so the launcher, running as the test user, can write its task file.
        fs::permissions(tasks_, fs::perms(0777));
        // "register" skips the elevation test, so a user without root can register. tmp_ is the
        // working folder.
        run = RunProgram({launcher_, "register", probe_, "one", "@none"}, user, tmp_.Path());
        expectedUid = std::to_string(user->uid);
    } else {
        run = RunProgram({launcher_, "register", probe_, "one", "@none"}, nullptr, tmp_.Path());
    }
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::optional<Report> r = WaitForReport(report);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["uid"], expectedUid);
    EXPECT_EQ((*r)["euid"], expectedUid);
    const char* home = std::getenv("HOME");
    // HOME is not replaced here: the program sees the HOME this process passed on through the
    // launcher.
    EXPECT_EQ((*r)["HOME"], home != nullptr ? home : "(unset)");
    // Without a working directory it keeps the folder of the process that registered it.
    EXPECT_EQ((*r)["cwd"], tmp_.Path());
    EXPECT_EQ(r->args, std::vector<std::string>{"one"});
    // The printed pid matches the probe's own, so registration started the program and returned
    // its process id.
    EXPECT_EQ(run.output, "result=00000000 last=00000000 pid=" + (*r)["pid"] + "\n");
}

TEST_F(VistaToolsTest, AStartFailureIsTheTasksOwn) {
    UseInvokingUser();
    if (::geteuid() == 0) {
        // UseInvokingUser sets SUDO_UID only when the user exists, so its absence means the user
        // could not be made.
        ASSERT_TRUE(std::getenv("SUDO_UID")) << "cannot create a test user";
    }
    const std::string plain = tmp_.File("bin/not executable");
    // A script without the execute bit.
    WriteFile(plain, "#!/bin/sh\n");
    fs::permissions(plain, fs::perms(0644));
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> directory;
        pf::ComResult expected;
    };
    // Each case registers with kComOk, while lastTaskResult carries the start failure and
    // processId stays 0. A bare name found nowhere along PATH also gives file not found.
    const std::vector<Case> cases = {
        {"missing program", tmp_.File("bin/missing"), std::nullopt, pf::kComFileNotFound},
        {"not executable", plain, std::nullopt, pf::kComAccessDenied},
        {"missing folder", probe_, tmp_.File("no folder"), pf::kComDirectory},
        {"not in PATH", "zav-no-such-program-anywhere", std::nullopt, pf::kComFileNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed first, so each case starts with no task and creates it anew.
        fs::remove(TaskFile());
        TaskSpec spec;
        spec.path = c.path;
        spec.directory = c.directory;
        pf::RegisteredTask registered;
        EXPECT_EQ(Register(spec, registered), pf::kComOk);
        EXPECT_EQ(registered.lastTaskResult, c.expected);
        EXPECT_EQ(registered.processId, 0);
        // The path is the bare task name, with no folder prefix.
        EXPECT_EQ(registered.path, kTaskName);
        // The task stays registered although its program never started.
        EXPECT_TRUE(fs::exists(TaskFile()));
    }
}

TEST_F(VistaToolsTest, RegistrationRefusesWhatItCannotHonour) {
    UseInvokingUser();
    const std::string report = ReportTo("refused");
    struct Case {
        const char* what;
        void (*change)(TaskSpec&);
        pf::ComResult expected;
    };
    // Every case is refused before anything is written.
    const Case cases[] = {
        {"another user", [](TaskSpec& s) { s.user = "someone"; }, pf::kComInvalidArg},
        {"a password log-on", [](TaskSpec& s) { s.logonType = 1; }, pf::kComInvalidArg},
        {"the highest run level", [](TaskSpec& s) { s.runLevel = pf::kTaskRunLevelHighest; }, pf::kComAccessDenied},
        {"a delay", [](TaskSpec& s) { s.delay = "PT5M"; }, pf::kComNotImplemented},
        {"an access list", [](TaskSpec& s) { s.securityDescriptor = "D:(A;;FA;;;WD)"; }, pf::kComInvalidArg},
        {"no action", [](TaskSpec& s) { s.withAction = false; }, pf::kComInvalidArg},
        {"an empty path", [](TaskSpec& s) { s.path = "\"\""; }, pf::kComInvalidArg},
        {"a control character", [](TaskSpec& s) { s.arguments = std::string("a\x01"); }, pf::kComInvalidArg},
        {"a name outside the folder", [](TaskSpec& s) { s.name = "../escaped"; }, pf::kComInvalidArg},
        {"a name with a backslash", [](TaskSpec& s) { s.name = "sub\\task"; }, pf::kComInvalidArg},
        {"an empty name", [](TaskSpec& s) { s.name = ""; }, pf::kComInvalidArg},
        {"update only, no task yet", [](TaskSpec& s) { s.flags = pf::kTaskUpdate; }, pf::kComFileNotFound},
        {"unknown flags", [](TaskSpec& s) { s.flags = pf::kTaskCreateOrUpdate | 0x8; }, pf::kComNotImplemented},
        {"no flags", [](TaskSpec& s) { s.flags = 0; }, pf::kComInvalidArg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TaskSpec spec;
        spec.path = probe_;
        c.change(spec);
        pf::RegisteredTask registered;
        EXPECT_EQ(Register(spec, registered), c.expected);
        EXPECT_FALSE(fs::exists(TaskFile()));
        // tasks_ lies directly in tmp_, so "../escaped" would have landed at tmp_/escaped.
        EXPECT_FALSE(fs::exists(tmp_.File("escaped")));
    }

    // Create only, when the task is there already.
    WriteFile(TaskFile(), "old");
    TaskSpec spec;
    spec.path = probe_;
    // kTaskCreate alone does not replace an existing task.
    spec.flags = pf::kTaskCreate;
    pf::RegisteredTask registered;
    EXPECT_EQ(Register(spec, registered), pf::kComAlreadyExists);
    // The refused create left the existing file as it was.
    EXPECT_EQ(ReadFile(TaskFile()), "old");
    // No refused registration started the probe.
    EXPECT_FALSE(fs::exists(report));
}

TEST_F(VistaToolsTest, RegistrationWithoutStartingNeedsNoUser) {
    // Root without an invoking user may register a task that does not start.
    TaskSpec spec;
    spec.path = probe_;
    const std::string report = ReportTo("not-started");
    pf::RegisteredTask registered;
    // With registration triggers ignored, the task is stored but not run, so root needs no
    // invoking user here.
    spec.flags = pf::kTaskCreateOrUpdate | pf::kTaskIgnoreRegistrationTriggers;
    EXPECT_EQ(Register(spec, registered), pf::kComOk);
    // kSchedTaskHasNotRun, with no process id, shows the task never started.
    EXPECT_EQ(registered.lastTaskResult, pf::kSchedTaskHasNotRun);
    EXPECT_EQ(registered.processId, 0);
    EXPECT_TRUE(fs::exists(TaskFile()));

    // Validation alone writes nothing and starts nothing.
    ASSERT_EQ(UseInvokingUser() == nullptr, ::geteuid() != 0) << "cannot create a test user";
    fs::remove(TaskFile());
    // kTaskValidateOnly checks the definition and returns kComOk without writing a file.
    spec.flags = pf::kTaskCreateOrUpdate | pf::kTaskValidateOnly;
    EXPECT_EQ(Register(spec, registered), pf::kComOk);
    EXPECT_FALSE(fs::exists(TaskFile()));

    // Had either started, this later run would not be the first report.
    const std::string marker = ReportTo("marker");
    // A plain registration does start the program; under root it relies on the invoking user named
    // above.
    spec.flags = pf::kTaskCreateOrUpdate;
    EXPECT_EQ(Register(spec, registered), pf::kComOk);
    EXPECT_EQ(registered.lastTaskResult, pf::kComOk);
    EXPECT_GT(registered.processId, 0);
    ASSERT_TRUE(WaitForReport(marker));
    // Once the marker report is there, the absence of the earlier one shows neither registration
    // above started the probe.
    EXPECT_FALSE(fs::exists(report));
}

TEST_F(VistaToolsTest, TheRootFolderListsAndDeletesTasks) {
    std::unique_ptr<pf::TaskService> service;
    ASSERT_EQ(pf::CreateTaskService(service), pf::kComOk);
    std::unique_ptr<pf::TaskFolder> root;
    std::unique_ptr<pf::TaskDefinition> task;
    // Before Connect, both calls give kComNotConnected.
    EXPECT_EQ(service->GetFolder("\\", root), pf::kComNotConnected);
    EXPECT_EQ(service->NewTask(0, task), pf::kComNotConnected);
    ASSERT_EQ(service->Connect(), pf::kComOk);
    // Only the root folder "\" exists; any other folder path gives kComPathNotFound.
    EXPECT_EQ(service->GetFolder("\\Microsoft", root), pf::kComPathNotFound);
    ASSERT_EQ(service->GetFolder("\\", root), pf::kComOk);
    ASSERT_TRUE(root);

    // The "stale" entry shows that GetTasks clears the vector before filling it.
    std::vector<std::string> names = {"stale"};
    EXPECT_EQ(root->GetTasks(0, names), pf::kComOk);
    EXPECT_TRUE(names.empty());
    // Written out of order, plus a dot-file, a name like "a.part-123" and a subfolder.
    for (const char* file : {"b", "a", ".hidden", "a.part-123"}) WriteFile(tasks_ + "/" + file, "x");
    fs::create_directory(tasks_ + "/folder");
    EXPECT_EQ(root->GetTasks(0, names), pf::kComOk);
    // Only plain task names are listed, sorted; dot-files, names like a.part-123 and folders are
    // left out.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

    EXPECT_EQ(root->DeleteTask("a", 0), pf::kComOk);
    EXPECT_FALSE(fs::exists(tasks_ + "/a"));
    // A second delete of the same name gives kComFileNotFound.
    EXPECT_EQ(root->DeleteTask("a", 0), pf::kComFileNotFound);
    WriteFile(tmp_.File("outside"), "x");
    // A name leading out of the task folder is refused, and the file outside stays.
    EXPECT_EQ(root->DeleteTask("../outside", 0), pf::kComInvalidArg);
    EXPECT_TRUE(fs::exists(tmp_.File("outside")));
    EXPECT_EQ(root->GetTasks(0, names), pf::kComOk);
    EXPECT_EQ(names, std::vector<std::string>{"b"});
}

TEST_F(VistaToolsTest, CollectionsMakeOnlyTheKindsTheyHave) {
    std::unique_ptr<pf::TaskService> service;
    std::unique_ptr<pf::TaskDefinition> task;
    ASSERT_EQ(pf::CreateTaskService(service), pf::kComOk);
    ASSERT_EQ(service->Connect(), pf::kComOk);
    ASSERT_EQ(service->NewTask(0, task), pf::kComOk);
    std::unique_ptr<pf::TriggerCollection> triggers;
    std::unique_ptr<pf::ActionCollection> actions;
    ASSERT_EQ(task->GetTriggers(triggers), pf::kComOk);
    ASSERT_EQ(task->GetActions(actions), pf::kComOk);
    std::unique_ptr<pf::Trigger> trigger;
    std::unique_ptr<pf::Action> action;
    EXPECT_EQ(triggers->Create(1, trigger), pf::kComNotImplemented);  // a time trigger
    // An unknown kind gives kComInvalidArg, unlike the known but unsupported kinds above and
    // below.
    EXPECT_EQ(triggers->Create(99, trigger), pf::kComInvalidArg);
    EXPECT_EQ(actions->Create(5, action), pf::kComNotImplemented);  // a COM handler
    EXPECT_EQ(actions->Create(3, action), pf::kComInvalidArg);
    // A refused Create leaves the output pointer empty.
    EXPECT_FALSE(trigger);
    EXPECT_FALSE(action);
    std::unique_ptr<pf::Principal> principal;
    ASSERT_EQ(task->GetPrincipal(principal), pf::kComOk);
    // Values outside the known logon types and run levels are refused.
    EXPECT_EQ(principal->PutLogonType(7), pf::kComInvalidArg);
    EXPECT_EQ(principal->PutRunLevel(2), pf::kComInvalidArg);
    // A refused put leaves no LogonType element in the definition's XML.
    EXPECT_EQ(task->XmlText().find("<LogonType>"), std::string::npos);
}

}  // namespace
}  // namespace zav
