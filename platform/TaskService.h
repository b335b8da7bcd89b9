#pragma once
// The task service: the stand-in for the Task Scheduler 2.0 (ITaskService, ITaskFolder,
// ITaskDefinition and the pieces of a definition). Every call answers a COM result
// (platform/Com.h), so that a caller walks the same steps, and can tell the same failures, as
// with the Windows interfaces.
//
// POSIX backend:
// - The task folder is $ZAV_TASKS_DIR; without it "/var/lib/zav/tasks" for root, else
//   "$XDG_DATA_HOME/zav/tasks" (~/.local/share/zav/tasks). The root folder "\" is the only
//   folder. Each registered task is one file, named as the task, in the Task Scheduler's XML
//   layout (UTF-8). Registering writes it atomically and replaces an earlier one.
// - Registering a task with a registration trigger starts its Exec actions at once and does not
//   wait for them, as the user who raised the rights: for root, the user that SUDO_UID (with
//   SUDO_GID) or else PKEXEC_UID names. Its supplementary groups, group id and user id are all
//   dropped before the program runs, and it gets a session of its own. Root with no invoking
//   user (or an invoking user 0) cannot register such a task: nothing ever runs as root. A
//   process that is not root starts the program as itself. The program gets this process's
//   environment; for another user without the variables of sudo and pkexec, and with that
//   user's HOME, USER and LOGNAME. Without a working directory it starts in that user's home
//   (or "/"); a process that is not root keeps its own folder. It inherits standard input,
//   output and error and no other descriptor.
// - A program that cannot be started does not fail the registration (on Windows the task is
//   registered, runs and fails, and the caller never sees it); the reason is in
//   RegisteredTask::lastTaskResult.
//
// Win32 backend: the Task Scheduler 2.0 itself (taskschd.dll through COM), each call answering
// with the service's own result; texts go as BSTRs from the ANSI code page, the definition's XML
// comes back as UTF-8. TaskFolderPath is the system folder's "Tasks", RegisteredTask::processId
// stays 0 (the service starts the programs and names no process), and ZAV_TASK_FAIL is not read.
//
// Failure injection for tests: ZAV_TASK_FAIL holds comma-separated step names; each named call
// answers E_FAIL (read at every call, so setenv in a test and the environment of a separate
// process both work):
//   CoInitializeEx, ChangedMode (see platform/Com.h), CoInitializeSecurity,
//   CoCreateInstance (CreateTaskService), Connect, GetFolder, GetTasks, DeleteTask, NewTask,
//   RegistrationInfo, Author, Principal, PrincipalId, LogonType, RunLevel, Settings,
//   StartWhenAvailable, Triggers, TriggerCreate, TriggerQueryInterface, TriggerId, TriggerDelay,
//   Actions, ActionCreate, ActionQueryInterface, Path, Arguments, WorkingDirectory,
//   RegisterTaskDefinition.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Com.h"

namespace zav::platform {

// The Task Scheduler's values that the stand-in knows.
inline constexpr int32_t kTaskTriggerRegistration = 7;     // TASK_TRIGGER_REGISTRATION
inline constexpr int32_t kTaskActionExec = 0;              // TASK_ACTION_EXEC
inline constexpr int32_t kTaskLogonInteractiveToken = 3;   // TASK_LOGON_INTERACTIVE_TOKEN
inline constexpr int32_t kTaskRunLevelLua = 0;             // TASK_RUNLEVEL_LUA (least privilege)
inline constexpr int32_t kTaskRunLevelHighest = 1;         // TASK_RUNLEVEL_HIGHEST
inline constexpr int32_t kTaskValidateOnly = 0x1;          // TASK_VALIDATE_ONLY
inline constexpr int32_t kTaskCreate = 0x2;                // TASK_CREATE
inline constexpr int32_t kTaskUpdate = 0x4;                // TASK_UPDATE
inline constexpr int32_t kTaskCreateOrUpdate = 0x6;        // TASK_CREATE_OR_UPDATE
inline constexpr int32_t kTaskIgnoreRegistrationTriggers = 0x20;  // TASK_IGNORE_REGISTRATION_TRIGGERS
// SCHED_S_TASK_HAS_NOT_RUN: the task has not run (yet).
inline constexpr ComResult kSchedTaskHasNotRun = 0x00041303;

// IRegistrationInfo.
class RegistrationInfo {
public:
    virtual ~RegistrationInfo() = default;
    // put_Author.
    virtual ComResult PutAuthor(const std::string& author) = 0;
};

// IPrincipal: as whom and with which rights the task runs.
class Principal {
public:
    virtual ~Principal() = default;
    // put_Id.
    virtual ComResult PutId(const std::string& id) = 0;
    // put_LogonType: one of the TASK_LOGON_ values (0 to 6); others are E_INVALIDARG.
    virtual ComResult PutLogonType(int32_t logonType) = 0;
    // put_RunLevel: kTaskRunLevelLua or kTaskRunLevelHighest; others are E_INVALIDARG.
    virtual ComResult PutRunLevel(int32_t runLevel) = 0;
};

// ITaskSettings (the one setting the programs use).
class TaskSettings {
public:
    virtual ~TaskSettings() = default;
    // put_StartWhenAvailable.
    virtual ComResult PutStartWhenAvailable(bool start) = 0;
};

class RegistrationTrigger;

// ITrigger: one trigger of a definition.
class Trigger {
public:
    virtual ~Trigger() = default;
    // QueryInterface for IRegistrationTrigger: E_NOINTERFACE when this is another kind.
    virtual ComResult QueryInterface(std::unique_ptr<RegistrationTrigger>& trigger) = 0;
};

// IRegistrationTrigger: starts the task when it is registered, after its delay.
class RegistrationTrigger {
public:
    virtual ~RegistrationTrigger() = default;
    // put_Id.
    virtual ComResult PutId(const std::string& id) = 0;
    // put_Delay: an ISO 8601 duration such as "PT0S". The stand-in starts at once and so takes
    // only a zero delay (see TaskFolder::RegisterTaskDefinition).
    virtual ComResult PutDelay(const std::string& delay) = 0;
};

// ITriggerCollection.
class TriggerCollection {
public:
    virtual ~TriggerCollection() = default;
    // Create: adds a trigger of `type`. The stand-in has only kTaskTriggerRegistration; other
    // valid types are E_NOTIMPL, invalid ones E_INVALIDARG.
    virtual ComResult Create(int32_t type, std::unique_ptr<Trigger>& trigger) = 0;
};

class ExecAction;

// IAction: one action of a definition.
class Action {
public:
    virtual ~Action() = default;
    // QueryInterface for IExecAction: E_NOINTERFACE when this is another kind.
    virtual ComResult QueryInterface(std::unique_ptr<ExecAction>& action) = 0;
};

// IExecAction: the program that an action starts. What is never put stays unset (not empty).
class ExecAction {
public:
    virtual ~ExecAction() = default;
    // put_Path: the program; it may hold blanks and may come in one pair of double quotes.
    virtual ComResult PutPath(const std::string& path) = 0;
    // put_Arguments: the program's arguments as a Windows command line.
    virtual ComResult PutArguments(const std::string& arguments) = 0;
    // put_WorkingDirectory.
    virtual ComResult PutWorkingDirectory(const std::string& directory) = 0;
};

// IActionCollection.
class ActionCollection {
public:
    virtual ~ActionCollection() = default;
    // Create: adds an action of `type`. The stand-in has only kTaskActionExec; other valid
    // types are E_NOTIMPL, invalid ones E_INVALIDARG.
    virtual ComResult Create(int32_t type, std::unique_ptr<Action>& action) = 0;
};

// ITaskDefinition. The pieces that its getters hand out work on this definition and must not
// outlive it (each is released by its owner, as a COM reference is).
class TaskDefinition {
public:
    virtual ~TaskDefinition() = default;
    // get_RegistrationInfo, get_Principal, get_Settings, get_Triggers, get_Actions.
    virtual ComResult GetRegistrationInfo(std::unique_ptr<RegistrationInfo>& info) = 0;
    virtual ComResult GetPrincipal(std::unique_ptr<Principal>& principal) = 0;
    virtual ComResult GetSettings(std::unique_ptr<TaskSettings>& settings) = 0;
    virtual ComResult GetTriggers(std::unique_ptr<TriggerCollection>& triggers) = 0;
    virtual ComResult GetActions(std::unique_ptr<ActionCollection>& actions) = 0;
    // The definition in the Task Scheduler's XML layout (get_XmlText).
    virtual std::string XmlText() const = 0;
};

// What RegisterTaskDefinition reports about the task (those members of IRegisteredTask the stand-in
// has).
struct RegisteredTask {
    std::string path;                              // the task's name in its folder
    ComResult lastTaskResult = kSchedTaskHasNotRun;  // S_OK when the actions started, else why not
    int processId = 0;                             // the last started program, 0 when none
};

// ITaskFolder.
class TaskFolder {
public:
    virtual ~TaskFolder() = default;
    // GetTasks: the names of the tasks registered in this folder (flags as TASK_ENUM_).
    virtual ComResult GetTasks(int32_t flags, std::vector<std::string>& names) = 0;
    // DeleteTask: removes the task `name`; ERROR_FILE_NOT_FOUND when there is none.
    virtual ComResult DeleteTask(const std::string& name, int32_t flags) = 0;
    // RegisterTaskDefinition: registers `definition` as the task `path` (a name in this
    // folder, no separators) with TASK_CREATE / TASK_UPDATE `flags` (TASK_VALIDATE_ONLY checks
    // only, TASK_IGNORE_REGISTRATION_TRIGGERS registers without starting). `user` and
    // `password` must be null: the task runs as the interactive user, so the logon type (of the
    // principal, else `logonType`) must be TASK_LOGON_INTERACTIVE_TOKEN and the run level least
    // privilege. The definition needs an Exec action with a path; a registration trigger must
    // have no delay. Then the definition file is written and, with a registration trigger, the
    // actions are started (see the top of this file). `registered`, when given, receives the
    // result.
    virtual ComResult RegisterTaskDefinition(const std::string& path, const TaskDefinition& definition,
                                             int32_t flags, const char* user, const char* password,
                                             int32_t logonType, const std::string& securityDescriptor,
                                             RegisteredTask* registered) = 0;
};

// ITaskService.
class TaskService {
public:
    virtual ~TaskService() = default;
    // Connect to this computer's task service as the current user (four empty variants).
    virtual ComResult Connect() = 0;
    // GetFolder: "\" is the root folder; other folders are ERROR_PATH_NOT_FOUND. Creates the
    // task folder on disk when it is missing. Before Connect: ERROR_NOT_CONNECTED.
    virtual ComResult GetFolder(const std::string& path, std::unique_ptr<TaskFolder>& folder) = 0;
    // NewTask: an empty definition (flags must be 0). Before Connect: ERROR_NOT_CONNECTED.
    virtual ComResult NewTask(uint32_t flags, std::unique_ptr<TaskDefinition>& definition) = 0;
};

// Creates the task service object (CoCreateInstance of the Task Scheduler's class for
// ITaskService).
ComResult CreateTaskService(std::unique_ptr<TaskService>& service);

// The folder that holds the task files (see the top of this file); empty when none is known.
std::string TaskFolderPath();

// Starts `args` (the program first: a name without a separator is looked up in PATH) as the
// current user in `directory` (the current folder when empty), and does not wait for it. Gives
// the process id, or nothing with `error` set to why it could not start. The shell start uses it
// when a working folder is given.
std::optional<int> StartProgramIn(const std::vector<std::string>& args, const std::string& directory,
                                  ComResult* error = nullptr);

}  // namespace zav::platform
