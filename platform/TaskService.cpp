// POSIX backend of COM set-up and the task service: task definitions kept as XML files, and
// programs started as the user who raised the rights.

#include "platform/TaskService.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Process.h"

extern char** environ;

namespace zav::platform {

namespace {

// ---- Failure injection ----

// True when ZAV_TASK_FAIL names `step` (a comma-separated list; blanks around names are ignored).
bool Injected(std::string_view step) {
    const char* list = std::getenv("ZAV_TASK_FAIL");
    if (list == nullptr) return false;
    std::string_view rest(list);
    while (true) {
        const size_t comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (name == step) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

ComResult ResultFromErrno(int error) {
    switch (error) {
        case ENOENT: return kComFileNotFound;
        case ENOTDIR: return kComPathNotFound;
        case EACCES:
        case EPERM:
        case EROFS: return kComAccessDenied;
        case EEXIST: return kComAlreadyExists;
        case ENOEXEC: return ComResultFromWin32(193);  // ERROR_BAD_EXE_FORMAT
        default: return kComFail;
    }
}

// ---- COM ----

enum class Apartment { None, Multithreaded, SingleThreaded };

// COM keeps the apartment per thread.
thread_local Apartment tApartment = Apartment::None;

}  // namespace

ComResult CoInitializeEx(uint32_t flags) {
    if (Injected("CoInitializeEx")) return kComFail;
    const Apartment wanted =
        (flags & kCoInitApartmentThreaded) != 0 ? Apartment::SingleThreaded : Apartment::Multithreaded;
    if (tApartment == Apartment::None && Injected("ChangedMode")) tApartment = Apartment::SingleThreaded;
    if (tApartment == Apartment::None) {
        tApartment = wanted;
        return kComOk;
    }
    return tApartment == wanted ? kComFalse : kComChangedMode;
}

ComResult CoInitializeSecurity(uint32_t, uint32_t, uint32_t) {
    return Injected("CoInitializeSecurity") ? kComFail : kComOk;
}

namespace {

// ---- Task names and texts ----

// A task name must stay a plain file name inside the task folder.
bool IsValidTaskName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name[0] == '.') return false;
    if (name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) return false;
    // Names of partial files that an atomic write leaves behind on a crash are not tasks.
    return name.find(".part-") == std::string::npos;
}

// XML 1.0 cannot carry control characters other than tab, line feed and carriage return, not
// even as character references.
bool IsXmlText(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

// Escapes a text for element content and attribute values alike. Tab, line feed and carriage
// return become character references so that a reader gets them back unchanged.
std::string XmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

// A path given in one pair of double quotes loses them.
std::string StripQuotes(const std::string& path) {
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') return path.substr(1, path.size() - 2);
    return path;
}

// ---- The definition's data ----

struct TriggerData {
    int32_t type = kTaskTriggerRegistration;
    std::optional<std::string> id;
    std::optional<std::string> delay;
};

struct ActionData {
    int32_t type = kTaskActionExec;
    std::optional<std::string> path;
    std::optional<std::string> arguments;
    std::optional<std::string> workingDirectory;
};

struct DefinitionData {
    std::optional<std::string> author;
    std::optional<std::string> principalId;
    std::optional<int32_t> logonType;
    std::optional<int32_t> runLevel;
    bool startWhenAvailable = false;
    std::vector<TriggerData> triggers;
    std::vector<ActionData> actions;
};

const char* LogonTypeName(int32_t logonType) {
    switch (logonType) {
        case 1: return "Password";
        case 2: return "S4U";
        case 3: return "InteractiveToken";
        case 6: return "InteractiveTokenOrPassword";
        default: return nullptr;  // none, a group or a service account: no LogonType element
    }
}

std::string DefinitionXml(const DefinitionData& d) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
    x += "  <RegistrationInfo>\n";
    if (d.author) x += "    <Author>" + XmlEscape(*d.author) + "</Author>\n";
    x += "  </RegistrationInfo>\n";
    x += "  <Triggers>\n";
    for (const TriggerData& t : d.triggers) {
        x += "    <RegistrationTrigger";
        if (t.id) x += " id=\"" + XmlEscape(*t.id) + "\"";
        x += ">\n";
        if (t.delay) x += "      <Delay>" + XmlEscape(*t.delay) + "</Delay>\n";
        x += "    </RegistrationTrigger>\n";
    }
    x += "  </Triggers>\n";
    x += "  <Principals>\n";
    x += "    <Principal";
    if (d.principalId) x += " id=\"" + XmlEscape(*d.principalId) + "\"";
    x += ">\n";
    if (d.logonType && LogonTypeName(*d.logonType) != nullptr) {
        x += std::string("      <LogonType>") + LogonTypeName(*d.logonType) + "</LogonType>\n";
    }
    if (d.runLevel) {
        const char* level = *d.runLevel == kTaskRunLevelHighest ? "HighestAvailable" : "LeastPrivilege";
        x += std::string("      <RunLevel>") + level + "</RunLevel>\n";
    }
    x += "    </Principal>\n";
    x += "  </Principals>\n";
    x += "  <Settings>\n";
    x += std::string("    <StartWhenAvailable>") + (d.startWhenAvailable ? "true" : "false") +
         "</StartWhenAvailable>\n";
    x += "  </Settings>\n";
    x += "  <Actions";
    if (d.principalId) x += " Context=\"" + XmlEscape(*d.principalId) + "\"";
    x += ">\n";
    for (const ActionData& a : d.actions) {
        x += "    <Exec>\n";
        if (a.path) x += "      <Command>" + XmlEscape(*a.path) + "</Command>\n";
        if (a.arguments) x += "      <Arguments>" + XmlEscape(*a.arguments) + "</Arguments>\n";
        if (a.workingDirectory) {
            x += "      <WorkingDirectory>" + XmlEscape(*a.workingDirectory) + "</WorkingDirectory>\n";
        }
        x += "    </Exec>\n";
    }
    x += "  </Actions>\n";
    x += "</Task>\n";
    return x;
}

// Every text of the definition can be written as XML.
bool HasXmlTexts(const DefinitionData& d) {
    auto ok = [](const std::optional<std::string>& text) { return !text || IsXmlText(*text); };
    if (!ok(d.author) || !ok(d.principalId)) return false;
    for (const TriggerData& t : d.triggers) {
        if (!ok(t.id) || !ok(t.delay)) return false;
    }
    for (const ActionData& a : d.actions) {
        if (!ok(a.path) || !ok(a.arguments) || !ok(a.workingDirectory)) return false;
    }
    return true;
}

// Writes `text` to `path` through a partial file beside it, so that the path always holds
// either the old or the new definition.
ComResult WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string partial = PartialNameBeside(path);
    std::optional<File> file = File::Create(partial);
    if (!file) return ResultFromErrno(errno);
    errno = 0;
    const std::optional<size_t> written = file->Write(text.data(), text.size());
    int error = errno;
    const bool complete = written && *written == text.size();
    file->Close();
    if (complete && ReplaceFile(partial, path)) return kComOk;
    if (complete) error = errno;
    DeleteFile(partial);
    return ResultFromErrno(error);
}

// ---- Starting programs ----

// Who a started program runs as.
struct Identity {
    bool change = false;  // false: as this process, with its environment and folder
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // the supplementary groups
    std::string home;
    std::string user;
};

// A decimal id from the environment; nothing when it is absent, empty or not a number.
std::optional<unsigned long> EnvironmentId(const char* name, bool& present) {
    const char* text = std::getenv(name);
    present = text != nullptr;
    if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > static_cast<unsigned long>(INT_MAX)) return std::nullopt;
    return value;
}

// The user a task runs as. Not root: this process itself. Root: the user who raised the rights
// (SUDO_UID and SUDO_GID, or PKEXEC_UID with the user's primary group), who must be known to
// the password database and must not be root. Nothing when there is no such user.
std::optional<Identity> TaskIdentity() {
    Identity id;
    if (::geteuid() != 0) return id;

    bool present = false;
    std::optional<unsigned long> uid = EnvironmentId("SUDO_UID", present);
    std::optional<unsigned long> gid;
    bool gidGiven = false;
    if (present) {
        gid = EnvironmentId("SUDO_GID", gidGiven);
        if (gidGiven && !gid) return std::nullopt;
    } else {
        uid = EnvironmentId("PKEXEC_UID", present);
    }
    if (!uid || *uid == 0) return std::nullopt;

    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    while (::getpwuid_r(static_cast<uid_t>(*uid), &pw, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) return std::nullopt;

    id.change = true;
    id.uid = static_cast<uid_t>(*uid);
    id.gid = gid ? static_cast<gid_t>(*gid) : pw.pw_gid;
    id.user = pw.pw_name;
    id.home = pw.pw_dir;

    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (::getgrouplist(pw.pw_name, id.gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size())) return std::nullopt;
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));
    id.groups = std::move(groups);
    return id;
}

// The environment of a program started as `id`: this process's, and for another user without
// the variables of sudo and pkexec and with that user's HOME, USER and LOGNAME (DISPLAY and
// XAUTHORITY stay).
std::vector<std::string> ProgramEnvironment(const Identity& id) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (id.change && (name.starts_with("SUDO_") || name == "PKEXEC_UID" || name == "HOME" || name == "USER" ||
                          name == "LOGNAME")) {
            continue;
        }
        env.emplace_back(entry);
    }
    if (id.change) {
        env.push_back("HOME=" + id.home);
        env.push_back("USER=" + id.user);
        env.push_back("LOGNAME=" + id.user);
    }
    return env;
}

// A program name without a separator is looked up in PATH; an empty result means not found.
std::string ResolveProgram(const std::string& program) {
    if (program.find(kPathSeparator) != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

// What the children tell the starting process through the pipe.
struct SpawnRecord {
    int32_t kind;
    int32_t value;
};
enum : int32_t { kRecordPid = 1, kRecordFork, kRecordIds, kRecordFolder, kRecordExec };

void SendRecord(int fd, int32_t kind, int32_t value) {
    const SpawnRecord record{kind, value};
    while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
    }
}

// The started program keeps standard input, output and error and nothing else of ours (a
// descriptor that root opened must not reach a program that runs as a user).
void CloseOtherDescriptors(int keep, int maxFd) {
    bool closed = true;
    if (keep > 3) closed = ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0;
    if (closed) closed = ::syscall(SYS_close_range, static_cast<unsigned>(std::max(keep + 1, 3)), ~0u, 0u) == 0;
    if (closed) return;
    // Kernels before 5.9 have no close_range.
    for (int fd = 3; fd < maxFd; ++fd) {
        if (fd != keep) ::close(fd);
    }
}

// Runs in the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void RunChild(int report, const Identity& id, const char* directory, const char* program,
                           char* const* argv, char* const* envp, int maxFd) {
    if (id.change) {
        // Groups first, then the group, then the user: after setuid there are no rights left to
        // change the others. Each step is checked, and so is that root cannot be had back.
        if (::setgroups(id.groups.size(), id.groups.data()) != 0 || ::setgid(id.gid) != 0 || ::setuid(id.uid) != 0 ||
            ::getuid() != id.uid || ::geteuid() != id.uid || ::getgid() != id.gid || ::getegid() != id.gid ||
            ::setuid(0) == 0) {
            SendRecord(report, kRecordIds, errno);
            ::_exit(127);
        }
    }
    if (directory != nullptr && ::chdir(directory) != 0) {
        SendRecord(report, kRecordFolder, errno);
        ::_exit(127);
    }
    // Handlers of ours mean nothing in the new program; a blocked mask would be inherited.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            ::sigaction(sig, &action, nullptr);
        }
    }
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    CloseOtherDescriptors(report, maxFd);
    ::execve(program, argv, envp);
    SendRecord(report, kRecordExec, errno);
    ::_exit(127);
}

// Starts `args` as `id`, does not wait for it. The program runs in a grandchild, so that no
// zombie stays behind for the caller to reap, and the child in between can start a new session.
// Everything the children need is prepared here, because after a fork in a process with threads
// only async-signal-safe calls are allowed.
std::optional<int> Spawn(const std::vector<std::string>& args, const std::string& directory, const Identity& id,
                         bool newSession, ComResult* error) {
    auto fail = [error](ComResult result) -> std::optional<int> {
        if (error != nullptr) *error = result;
        return std::nullopt;
    };
    if (args.empty() || args[0].empty()) return fail(kComFileNotFound);
    const std::string program = ResolveProgram(args[0]);
    if (program.empty()) return fail(kComFileNotFound);

    std::vector<std::string> argStore = args;
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = ProgramEnvironment(id);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Without a folder of its own a program that runs as another user starts in that user's
    // home, or in "/" (the folder of this process may be closed to it).
    std::string folder = directory;
    if (folder.empty() && id.change) {
        struct stat st {};
        folder = !id.home.empty() && ::stat(id.home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? id.home : "/";
    }
    const char* folderArg = folder.empty() ? nullptr : folder.c_str();
    long openMax = ::sysconf(_SC_OPEN_MAX);
    const int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(ResultFromErrno(errno));
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (newSession) ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) RunChild(fds[1], id, folderArg, program.c_str(), argv.data(), envp.data(), maxFd);
        if (grandchild < 0) {
            SendRecord(fds[1], kRecordFork, errno);
            ::_exit(1);
        }
        SendRecord(fds[1], kRecordPid, static_cast<int32_t>(grandchild));
        ::_exit(0);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(fds[1]);
    if (child < 0) {
        ::close(fds[0]);
        return fail(ResultFromErrno(forkError));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    // The pipe closes when the program has been executed (close-on-exec) or both children ended.
    int pid = 0;
    ComResult result = kComOk;
    SpawnRecord record{};
    while (true) {
        const ssize_t n = ::read(fds[0], &record, sizeof record);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof record)) break;
        switch (record.kind) {
            case kRecordPid: pid = record.value; break;
            case kRecordFork: result = ResultFromErrno(record.value); break;
            case kRecordIds: result = kComAccessDenied; break;
            case kRecordFolder:
                result = record.value == ENOENT || record.value == ENOTDIR ? kComDirectory
                                                                           : ResultFromErrno(record.value);
                break;
            case kRecordExec: result = ResultFromErrno(record.value); break;
            default: result = kComUnexpected;
        }
    }
    ::close(fds[0]);
    if (result == kComOk && pid <= 0) result = kComUnexpected;
    if (ComFailed(result)) return fail(result);
    return pid;
}

// ---- The definition's parts: views on the definition's data ----

class PosixRegistrationInfo final : public RegistrationInfo {
public:
    explicit PosixRegistrationInfo(DefinitionData& d) : d_(d) {}
    ComResult PutAuthor(const std::string& author) override {
        if (Injected("Author")) return kComFail;
        d_.author = author;
        return kComOk;
    }

private:
    DefinitionData& d_;
};

class PosixPrincipal final : public Principal {
public:
    explicit PosixPrincipal(DefinitionData& d) : d_(d) {}
    ComResult PutId(const std::string& id) override {
        if (Injected("PrincipalId")) return kComFail;
        d_.principalId = id;
        return kComOk;
    }
    ComResult PutLogonType(int32_t logonType) override {
        if (Injected("LogonType")) return kComFail;
        if (logonType < 0 || logonType > 6) return kComInvalidArg;
        d_.logonType = logonType;
        return kComOk;
    }
    ComResult PutRunLevel(int32_t runLevel) override {
        if (Injected("RunLevel")) return kComFail;
        if (runLevel != kTaskRunLevelLua && runLevel != kTaskRunLevelHighest) return kComInvalidArg;
        d_.runLevel = runLevel;
        return kComOk;
    }

private:
    DefinitionData& d_;
};

class PosixTaskSettings final : public TaskSettings {
public:
    explicit PosixTaskSettings(DefinitionData& d) : d_(d) {}
    ComResult PutStartWhenAvailable(bool start) override {
        if (Injected("StartWhenAvailable")) return kComFail;
        d_.startWhenAvailable = start;
        return kComOk;
    }

private:
    DefinitionData& d_;
};

// Triggers and actions are held by index: the vectors may grow while a view is alive.
class PosixRegistrationTrigger final : public RegistrationTrigger {
public:
    PosixRegistrationTrigger(DefinitionData& d, size_t index) : d_(d), index_(index) {}
    ComResult PutId(const std::string& id) override {
        if (Injected("TriggerId")) return kComFail;
        d_.triggers[index_].id = id;
        return kComOk;
    }
    ComResult PutDelay(const std::string& delay) override {
        if (Injected("TriggerDelay")) return kComFail;
        d_.triggers[index_].delay = delay;
        return kComOk;
    }

private:
    DefinitionData& d_;
    size_t index_;
};

class PosixTrigger final : public Trigger {
public:
    PosixTrigger(DefinitionData& d, size_t index) : d_(d), index_(index) {}
    ComResult QueryInterface(std::unique_ptr<RegistrationTrigger>& trigger) override {
        if (Injected("TriggerQueryInterface")) return kComNoInterface;
        if (d_.triggers[index_].type != kTaskTriggerRegistration) return kComNoInterface;
        trigger = std::make_unique<PosixRegistrationTrigger>(d_, index_);
        return kComOk;
    }

private:
    DefinitionData& d_;
    size_t index_;
};

class PosixTriggerCollection final : public TriggerCollection {
public:
    explicit PosixTriggerCollection(DefinitionData& d) : d_(d) {}
    ComResult Create(int32_t type, std::unique_ptr<Trigger>& trigger) override {
        if (Injected("TriggerCreate")) return kComFail;
        if (type < 0 || type > 11) return kComInvalidArg;
        if (type != kTaskTriggerRegistration) return kComNotImplemented;
        d_.triggers.push_back(TriggerData{type, std::nullopt, std::nullopt});
        trigger = std::make_unique<PosixTrigger>(d_, d_.triggers.size() - 1);
        return kComOk;
    }

private:
    DefinitionData& d_;
};

class PosixExecAction final : public ExecAction {
public:
    PosixExecAction(DefinitionData& d, size_t index) : d_(d), index_(index) {}
    ComResult PutPath(const std::string& path) override {
        if (Injected("Path")) return kComFail;
        d_.actions[index_].path = path;
        return kComOk;
    }
    ComResult PutArguments(const std::string& arguments) override {
        if (Injected("Arguments")) return kComFail;
        d_.actions[index_].arguments = arguments;
        return kComOk;
    }
    ComResult PutWorkingDirectory(const std::string& directory) override {
        if (Injected("WorkingDirectory")) return kComFail;
        d_.actions[index_].workingDirectory = directory;
        return kComOk;
    }

private:
    DefinitionData& d_;
    size_t index_;
};

class PosixAction final : public Action {
public:
    PosixAction(DefinitionData& d, size_t index) : d_(d), index_(index) {}
    ComResult QueryInterface(std::unique_ptr<ExecAction>& action) override {
        if (Injected("ActionQueryInterface")) return kComNoInterface;
        if (d_.actions[index_].type != kTaskActionExec) return kComNoInterface;
        action = std::make_unique<PosixExecAction>(d_, index_);
        return kComOk;
    }

private:
    DefinitionData& d_;
    size_t index_;
};

class PosixActionCollection final : public ActionCollection {
public:
    explicit PosixActionCollection(DefinitionData& d) : d_(d) {}
    ComResult Create(int32_t type, std::unique_ptr<Action>& action) override {
        if (Injected("ActionCreate")) return kComFail;
        // TASK_ACTION_EXEC 0, COM_HANDLER 5, SEND_EMAIL 6, SHOW_MESSAGE 7.
        if (type != kTaskActionExec && (type < 5 || type > 7)) return kComInvalidArg;
        if (type != kTaskActionExec) return kComNotImplemented;
        d_.actions.push_back(ActionData{});
        action = std::make_unique<PosixAction>(d_, d_.actions.size() - 1);
        return kComOk;
    }

private:
    DefinitionData& d_;
};

class PosixTaskDefinition final : public TaskDefinition {
public:
    ComResult GetRegistrationInfo(std::unique_ptr<RegistrationInfo>& info) override {
        return Hand<PosixRegistrationInfo>("RegistrationInfo", info);
    }
    ComResult GetPrincipal(std::unique_ptr<Principal>& principal) override {
        return Hand<PosixPrincipal>("Principal", principal);
    }
    ComResult GetSettings(std::unique_ptr<TaskSettings>& settings) override {
        return Hand<PosixTaskSettings>("Settings", settings);
    }
    ComResult GetTriggers(std::unique_ptr<TriggerCollection>& triggers) override {
        return Hand<PosixTriggerCollection>("Triggers", triggers);
    }
    ComResult GetActions(std::unique_ptr<ActionCollection>& actions) override {
        return Hand<PosixActionCollection>("Actions", actions);
    }
    std::string XmlText() const override { return DefinitionXml(data_); }

    const DefinitionData& Data() const { return data_; }

private:
    template <typename Part, typename Interface>
    ComResult Hand(std::string_view step, std::unique_ptr<Interface>& out) {
        if (Injected(step)) return kComFail;
        out = std::make_unique<Part>(data_);
        return kComOk;
    }

    DefinitionData data_;
};

// ---- Folder and service ----

// Whether a registration trigger's delay is zero: the stand-in has no clock to wait with.
bool IsZeroDelay(const std::optional<std::string>& delay) {
    return !delay || delay->empty() || *delay == "PT0S" || *delay == "P0D" || *delay == "PT0M" || *delay == "PT0H";
}

// The command line of an Exec action: the path (one pair of surrounding quotes removed) and
// the arguments split by the Windows rules.
std::vector<std::string> ActionArguments(const ActionData& action) {
    std::vector<std::string> args = SplitCommandLine("x " + action.arguments.value_or(""));
    args[0] = StripQuotes(action.path.value_or(""));
    return args;
}

class PosixTaskFolder final : public TaskFolder {
public:
    explicit PosixTaskFolder(std::string dir) : dir_(std::move(dir)) {}

    ComResult GetTasks(int32_t, std::vector<std::string>& names) override {
        if (Injected("GetTasks")) return kComFail;
        DIR* dir = ::opendir(dir_.c_str());
        if (dir == nullptr) return ResultFromErrno(errno);
        std::vector<std::string> found;
        while (const struct dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (IsValidTaskName(name) && IsExistingFile(dir_ + "/" + name)) found.push_back(std::move(name));
        }
        ::closedir(dir);
        std::sort(found.begin(), found.end());
        names = std::move(found);
        return kComOk;
    }

    ComResult DeleteTask(const std::string& name, int32_t) override {
        if (Injected("DeleteTask")) return kComFail;
        if (!IsValidTaskName(name)) return kComInvalidArg;
        if (::unlink((dir_ + "/" + name).c_str()) != 0) return ResultFromErrno(errno);
        return kComOk;
    }

    ComResult RegisterTaskDefinition(const std::string& path, const TaskDefinition& definition, int32_t flags,
                                     const char* user, const char* password, int32_t logonType,
                                     const std::string& securityDescriptor, RegisteredTask* registered) override {
        if (Injected("RegisterTaskDefinition")) return kComFail;
        const auto* posix = dynamic_cast<const PosixTaskDefinition*>(&definition);
        if (posix == nullptr || !IsValidTaskName(path)) return kComInvalidArg;
        if ((flags & ~(kTaskValidateOnly | kTaskCreateOrUpdate | kTaskIgnoreRegistrationTriggers)) != 0) {
            return kComNotImplemented;
        }
        if ((flags & (kTaskValidateOnly | kTaskCreateOrUpdate)) == 0) return kComInvalidArg;
        // Only the interactive user, with least privilege: no stored password, no other account
        // and no access list.
        if (user != nullptr || password != nullptr || !securityDescriptor.empty()) return kComInvalidArg;
        const DefinitionData& d = posix->Data();
        if (d.logonType.value_or(logonType) != kTaskLogonInteractiveToken) return kComInvalidArg;
        if (d.runLevel.value_or(kTaskRunLevelLua) != kTaskRunLevelLua) return kComAccessDenied;
        if (d.actions.empty() || !HasXmlTexts(d)) return kComInvalidArg;
        for (const ActionData& a : d.actions) {
            if (!a.path || StripQuotes(*a.path).empty()) return kComInvalidArg;
        }
        bool startsNow = false;
        for (const TriggerData& t : d.triggers) {
            if (!IsZeroDelay(t.delay)) return kComNotImplemented;
            startsNow = true;
        }
        if ((flags & kTaskIgnoreRegistrationTriggers) != 0) startsNow = false;

        const std::string file = dir_ + "/" + path;
        const bool exists = IsExistingFile(file);
        if (exists && (flags & kTaskUpdate) == 0) return kComAlreadyExists;
        if (!exists && (flags & kTaskCreate) == 0) return kComFileNotFound;
        // Decided before anything is written: a task that would have to run as root is refused.
        std::optional<Identity> identity;
        if (startsNow) {
            identity = TaskIdentity();
            if (!identity) return kComAccessDenied;
        }
        if ((flags & kTaskValidateOnly) != 0) return kComOk;

        if (ComResult written = WriteFileAtomically(file, DefinitionXml(d)); ComFailed(written)) return written;
        RegisteredTask result;
        result.path = path;
        if (startsNow) {
            // The task has run; a program that does not start is the task's own failure, as on
            // Windows, and does not undo the registration.
            result.lastTaskResult = kComOk;
            for (const ActionData& a : d.actions) {
                ComResult error = kComOk;
                std::optional<int> pid =
                    Spawn(ActionArguments(a), a.workingDirectory.value_or(""), *identity, true, &error);
                if (pid) {
                    result.processId = *pid;
                } else {
                    result.lastTaskResult = error;
                    break;
                }
            }
        }
        if (registered != nullptr) *registered = std::move(result);
        return kComOk;
    }

private:
    std::string dir_;
};

class PosixTaskService final : public TaskService {
public:
    ComResult Connect() override {
        if (Injected("Connect")) return kComFail;
        connected_ = true;
        return kComOk;
    }

    ComResult GetFolder(const std::string& path, std::unique_ptr<TaskFolder>& folder) override {
        if (Injected("GetFolder")) return kComFail;
        if (!connected_) return kComNotConnected;
        if (path != "\\") return kComPathNotFound;
        std::string dir = TaskFolderPath();
        if (dir.empty()) return kComPathNotFound;
        if (!CreateDirectories(dir)) return ResultFromErrno(errno);
        folder = std::make_unique<PosixTaskFolder>(std::move(dir));
        return kComOk;
    }

    ComResult NewTask(uint32_t flags, std::unique_ptr<TaskDefinition>& definition) override {
        if (Injected("NewTask")) return kComFail;
        if (!connected_) return kComNotConnected;
        if (flags != 0) return kComInvalidArg;
        definition = std::make_unique<PosixTaskDefinition>();
        return kComOk;
    }

private:
    bool connected_ = false;
};

}  // namespace

ComResult CreateTaskService(std::unique_ptr<TaskService>& service) {
    if (Injected("CoCreateInstance")) return kComFail;
    service = std::make_unique<PosixTaskService>();
    return kComOk;
}

std::string TaskFolderPath() {
    const char* configured = std::getenv("ZAV_TASKS_DIR");
    if (configured != nullptr && *configured != '\0') return configured;
    if (::geteuid() == 0) return "/var/lib/zav/tasks";
    const std::string data = AppDataFolder();
    return data.empty() ? std::string() : data + "/zav/tasks";
}

std::optional<int> StartProgramIn(const std::vector<std::string>& args, const std::string& directory,
                                  ComResult* error) {
    return Spawn(args, directory, Identity{}, false, error);
}

}  // namespace zav::platform
