// VistaTools: version and elevation queries, COM set-up, the shell start, and the launch with
// the user's standard rights through the one-off task "RunAsStdUser Task".

#include "util/VistaTools.h"

#include <strings.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "platform/TaskService.h"

namespace zav {

namespace {

std::string AssertionText(int line) {
    return "Assertion failed (util\\VistaTools, line " + std::to_string(line) + ")";
}

}  // namespace

// A broken precondition raises AssertionError in every build; assert() would vanish with NDEBUG.
#define VISTA_ASSERT(condition)                                                    \
    do {                                                                           \
        if (!(condition)) throw ::zav::AssertionError(AssertionText(__LINE__));   \
    } while (false)

namespace {

namespace pf = zav::platform;

// The task that LaunchAsStandardUser registers.
constexpr const char* kTaskName = "RunAsStdUser Task";
constexpr const char* kTaskAuthor = "RunAsStdUser";
constexpr const char* kPrincipalId = "RunAsStdUser_Principal";
constexpr const char* kTriggerId = "RunAsStdUser_Trigger";
constexpr const char* kTriggerDelay = "PT0S";

// The texts of the failing steps of LaunchAsStandardUser.
constexpr const char* kCoInitializeExFailed = "CoInitializeEx feilet";
constexpr const char* kCoInitializeSecurityFailed = "CoInitializeSecurity feilet";
constexpr const char* kCoCreateInstanceFailed = "CoCreateInstance feilet";
constexpr const char* kConnectFailed = "ITaskService.Connect feilet";
constexpr const char* kGetFolderFailed = "ITaskService.GetFolder feilet";
constexpr const char* kNewTaskFailed = "ITaskService.NewTask feilet";
constexpr const char* kGetRegistrationInfoFailed = "ITaskDefinition.get_RegistrationInfo feilet";
constexpr const char* kPutAuthorFailed = "IRegistrationInfo.put_Author feilet";
constexpr const char* kGetPrincipalFailed = "ITaskDefinition.get_Principal feilet";
constexpr const char* kPutPrincipalIdFailed = "IPrincipal.put_Id feilet";
constexpr const char* kPutLogonTypeFailed = "IPrincipal.put_LogonType feilet";
constexpr const char* kPutRunLevelFailed = "IPrincipal.put_RunLevel feilet";
constexpr const char* kGetSettingsFailed = "ITaskDefinition.get_Settings feilet";
constexpr const char* kPutStartWhenAvailableFailed = "ITaskSettings.put_StartWhenAvailable feilet";
constexpr const char* kGetTriggersFailed = "ITaskDefinition.get_Triggers feilet";
constexpr const char* kTriggerCreateFailed = "ITriggerCollection.Create feilet";
constexpr const char* kTriggerQueryFailed = "ITrigger.QueryInterface feilet";
constexpr const char* kPutTriggerIdFailed = "IRegistrationTrigger.put_Id feilet";
constexpr const char* kPutDelayFailed = "IRegistrationTrigger.put_Delay feilet";
constexpr const char* kGetActionsFailed = "ITaskDefinition.get_Actions feilet";
constexpr const char* kActionCreateFailed = "IActionCollection.Create feilet";
constexpr const char* kActionQueryFailed = "IAction.QueryInterface feilet";
constexpr const char* kPutPathFailed = "IExecAction.put_Path feilet";
constexpr const char* kPutArgumentsFailed = "IExecAction.put_Arguments feilet";
constexpr const char* kPutWorkingDirectoryFailed = "IExecAction.put_WorkingDirectory feilet";
constexpr const char* kRegisterFailed = "ITaskFolder.RegisterTaskDefinition feilet";

// The shell's message when it cannot start a program.
std::string CannotStartText(const std::string& file) { return "Kan ikke starte " + file; }

// The process-wide COM once-flag.
std::atomic<bool> gComInitialized{false};

// Raises the step's text when its call failed.
void Check(pf::ComResult result, const char* failureText) {
    if (pf::ComFailed(result)) throw Exception(failureText);
}

// Raises the step's text when its call failed or handed out nothing.
template <typename Interface>
void CheckObtained(pf::ComResult result, const std::unique_ptr<Interface>& obtained, const char* failureText) {
    if (pf::ComFailed(result) || !obtained) throw Exception(failureText);
}

// The verbs the shell start can honour: none, or "open".
bool IsOpenVerb(const char* verb) {
    if (verb == nullptr || *verb == '\0') return true;
    return ::strcasecmp(verb, "open") == 0;
}

// Starts the program of the shell start; true when it started.
bool StartThroughShell(const std::string& file, const char* parameters, const char* directory) {
    // A program name with a blank is quoted, or the command line would end it there.
    std::string line = file;
    if (line.front() != '"' && line.find(' ') != std::string::npos) line = '"' + line + '"';
    if (parameters != nullptr && *parameters != '\0') line += std::string(" ") + parameters;
    if (directory == nullptr || *directory == '\0') return pf::StartProcess(line).has_value();

    // With a working folder the program is found from the caller's folder, not the new one.
    std::vector<std::string> args = pf::SplitCommandLine(line);
    if (args.empty()) return false;
    if (args[0].find(pf::kPathSeparator) != std::string::npos) args[0] = pf::AbsolutePath(args[0]);
    return pf::StartProgramIn(args, directory).has_value();
}

}  // namespace

bool IsVistaOrLater() {
    return pf::OsVersionAtLeast(6, 0).value_or(false);
}

HRESULT QueryProcessElevation() {
    VISTA_ASSERT(IsVistaOrLater());
    const std::optional<bool> elevated = pf::TokenElevation();
    VISTA_ASSERT(elevated.has_value());
    return *elevated ? S_OK : S_FALSE;
}

HRESULT InitializeComOnce() {
    // Only the first caller's thread is initialised, whichever thread that is.
    if (gComInitialized.exchange(true)) return S_OK;
    HRESULT result = pf::CoInitializeEx(pf::kCoInitMultithreaded);
    // The thread already has a single-threaded apartment: join it.
    if (result == pf::kComChangedMode) {
        result = pf::CoInitializeEx(pf::kCoInitApartmentThreaded | pf::kCoInitDisableOle1Dde);
    }
    return result;
}

bool ShellExecuteProgram(uintptr_t window, const char* verb, const char* file, bool noUi, const char* parameters,
                         const char* directory) {
    (void)window;  // the message box has no owner window here
    InitializeComOnce();
    const bool started =
        file != nullptr && *file != '\0' && IsOpenVerb(verb) && StartThroughShell(file, parameters, directory);
    if (!started && !noUi) {
        const std::string name = file != nullptr ? file : "";
        pf::ShowMessageBox(name, CannotStartText(name));
    }
    return started;
}

bool LaunchAsStandardUser(uintptr_t window, const char* file, const char* parameters, const char* directory) {
    VISTA_ASSERT(file != nullptr);
    if (!IsVistaOrLater() || QueryProcessElevation() != S_OK) {
        return ShellExecuteProgram(window, nullptr, file, false, parameters, directory);
    }

    const HRESULT com = InitializeComOnce();
    if (com != S_OK && com != S_FALSE) throw Exception(kCoInitializeExFailed);
    Check(pf::CoInitializeSecurity(pf::kRpcAuthnLevelPktPrivacy, pf::kRpcImpLevelImpersonate, pf::kEoacNone),
          kCoInitializeSecurityFailed);

    // Each interface below is released by its owner on every way out, each piece before the
    // definition that it works on.
    std::unique_ptr<pf::TaskService> service;
    CheckObtained(pf::CreateTaskService(service), service, kCoCreateInstanceFailed);
    Check(service->Connect(), kConnectFailed);
    std::unique_ptr<pf::TaskFolder> root;
    CheckObtained(service->GetFolder("\\", root), root, kGetFolderFailed);

    // An earlier task goes first; nothing of this step may stop the launch.
    {
        std::vector<std::string> tasks;
        if (pf::ComSucceeded(root->GetTasks(0, tasks)) && !tasks.empty()) (void)root->DeleteTask(kTaskName, 0);
    }

    std::unique_ptr<pf::TaskDefinition> task;
    CheckObtained(service->NewTask(0, task), task, kNewTaskFailed);

    {
        std::unique_ptr<pf::RegistrationInfo> info;
        CheckObtained(task->GetRegistrationInfo(info), info, kGetRegistrationInfoFailed);
        Check(info->PutAuthor(kTaskAuthor), kPutAuthorFailed);
    }
    {
        std::unique_ptr<pf::Principal> principal;
        CheckObtained(task->GetPrincipal(principal), principal, kGetPrincipalFailed);
        Check(principal->PutId(kPrincipalId), kPutPrincipalIdFailed);
        Check(principal->PutLogonType(pf::kTaskLogonInteractiveToken), kPutLogonTypeFailed);
        Check(principal->PutRunLevel(pf::kTaskRunLevelLua), kPutRunLevelFailed);
    }
    {
        std::unique_ptr<pf::TaskSettings> settings;
        CheckObtained(task->GetSettings(settings), settings, kGetSettingsFailed);
        Check(settings->PutStartWhenAvailable(true), kPutStartWhenAvailableFailed);
    }
    {
        std::unique_ptr<pf::TriggerCollection> triggers;
        CheckObtained(task->GetTriggers(triggers), triggers, kGetTriggersFailed);
        std::unique_ptr<pf::Trigger> trigger;
        CheckObtained(triggers->Create(pf::kTaskTriggerRegistration, trigger), trigger, kTriggerCreateFailed);
        std::unique_ptr<pf::RegistrationTrigger> registration;
        CheckObtained(trigger->QueryInterface(registration), registration, kTriggerQueryFailed);
        Check(registration->PutId(kTriggerId), kPutTriggerIdFailed);
        Check(registration->PutDelay(kTriggerDelay), kPutDelayFailed);
    }
    {
        std::unique_ptr<pf::ActionCollection> actions;
        CheckObtained(task->GetActions(actions), actions, kGetActionsFailed);
        std::unique_ptr<pf::Action> action;
        CheckObtained(actions->Create(pf::kTaskActionExec, action), action, kActionCreateFailed);
        std::unique_ptr<pf::ExecAction> exec;
        CheckObtained(action->QueryInterface(exec), exec, kActionQueryFailed);
        Check(exec->PutPath(file), kPutPathFailed);
        // What is not given stays unset, not empty.
        if (parameters != nullptr) Check(exec->PutArguments(parameters), kPutArgumentsFailed);
        if (directory != nullptr) Check(exec->PutWorkingDirectory(directory), kPutWorkingDirectoryFailed);
    }

    Check(root->RegisterTaskDefinition(kTaskName, *task, pf::kTaskCreateOrUpdate, nullptr, nullptr,
                                       pf::kTaskLogonInteractiveToken, "", nullptr),
          kRegisterFailed);
    // The task starts the program itself; it is neither waited for nor removed.
    return true;
}

}  // namespace zav
