// Win32 backend of the task service: the Task Scheduler 2.0 COM interfaces (taskschd.dll) behind
// the interfaces of platform/TaskService.h, one wrapper per interface, each owning one reference.
// Every call hands the Task Scheduler's own result back, so a caller fails at the same step, with
// the same text, as it would calling the interfaces directly. Texts go to the service as BSTRs
// converted from the ANSI code page, the code page of the paths and names the programs hold.

#include "platform/TaskService.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>

#include <utility>

// The registration trigger's own interface, which mingw-w64's taskschd.h does not declare:
// ITrigger followed by get_Delay and put_Delay.
#ifndef __IRegistrationTrigger_INTERFACE_DEFINED__
#define __IRegistrationTrigger_INTERFACE_DEFINED__
MIDL_INTERFACE("4c8fec3a-c218-4e0c-b23d-629024db91a2")
IRegistrationTrigger : public ITrigger {
    virtual HRESULT STDMETHODCALLTYPE get_Delay(BSTR* delay) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) = 0;
};
__CRT_UUID_DECL(IRegistrationTrigger, 0x4c8fec3a, 0xc218, 0x4e0c, 0xb2, 0x3d, 0x62, 0x90, 0x24, 0xdb, 0x91, 0xa2)
#endif

namespace zav::platform {

namespace {

// The Task Scheduler's class (CLSID_TaskScheduler), spelled out here so that no import library
// needs to carry it.
constexpr CLSID kTaskSchedulerClass = {0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};

// One reference to a COM interface, released by the destructor.
template <typename Interface>
class ComRef {
public:
    ComRef() = default;
    explicit ComRef(Interface* held) : held_(held) {}
    ~ComRef() { Reset(); }
    ComRef(ComRef&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) {
            Reset();
            held_ = std::exchange(other.held_, nullptr);
        }
        return *this;
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    // The slot a call that hands out an interface writes to; whatever was held is released first.
    Interface** Out() {
        Reset();
        return &held_;
    }
    Interface* operator->() const { return held_; }
    Interface* Get() const { return held_; }
    explicit operator bool() const { return held_ != nullptr; }

private:
    void Reset() {
        if (held_ != nullptr) std::exchange(held_, nullptr)->Release();
    }
    Interface* held_ = nullptr;
};

// A BSTR made from ANSI text, freed by the destructor. Null when the text cannot be converted or
// memory runs out; the calls below answer E_OUTOFMEMORY for that.
class Bstr {
public:
    explicit Bstr(const std::string& text) {
        if (text.size() > 0x3FFFFFFF) return;
        const int length = static_cast<int>(text.size());
        const int wide = length == 0 ? 0 : ::MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
        if (length != 0 && wide == 0) return;
        text_ = ::SysAllocStringLen(nullptr, static_cast<UINT>(wide));
        if (text_ != nullptr && wide != 0) ::MultiByteToWideChar(CP_ACP, 0, text.data(), length, text_, wide);
    }
    // None yet: Out() receives the BSTR that a call hands out.
    Bstr() = default;
    ~Bstr() { ::SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    BSTR Get() const { return text_; }
    // Hands the BSTR over to a new owner.
    BSTR Release() { return std::exchange(text_, nullptr); }
    BSTR* Out() {
        ::SysFreeString(std::exchange(text_, nullptr));
        return &text_;
    }
    // The text in the code page `codePage`; empty for a null BSTR.
    std::string Text(UINT codePage) const {
        const UINT length = ::SysStringLen(text_);
        if (text_ == nullptr || length == 0) return {};
        const int size =
            ::WideCharToMultiByte(codePage, 0, text_, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        if (size <= 0) return {};
        std::string out(static_cast<size_t>(size), '\0');
        ::WideCharToMultiByte(codePage, 0, text_, static_cast<int>(length), out.data(), size, nullptr, nullptr);
        return out;
    }

private:
    BSTR text_ = nullptr;
};

// Calls `put` with the text as a BSTR, or answers E_OUTOFMEMORY when none could be made.
template <typename Put>
ComResult PutText(const std::string& text, Put put) {
    Bstr value(text);
    if (value.Get() == nullptr) return E_OUTOFMEMORY;
    return put(value.Get());
}

// A VARIANT that VariantClear releases: empty, or holding a BSTR.
class Variant {
public:
    Variant() { ::VariantInit(&value_); }
    // A text, or empty for null (the Task Scheduler's "not given").
    explicit Variant(const char* text) : Variant() {
        if (text == nullptr) return;
        Bstr converted(text);
        if (converted.Get() == nullptr) {
            failed_ = true;
            return;
        }
        value_.vt = VT_BSTR;
        value_.bstrVal = converted.Release();
    }
    ~Variant() { ::VariantClear(&value_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;

    const VARIANT& Get() const { return value_; }
    bool Failed() const { return failed_; }

private:
    VARIANT value_;
    bool failed_ = false;
};

// The result of a call that hands out an interface: a call that succeeds without one has not
// done its job (the callers would dereference nothing).
template <typename Interface>
ComResult Obtained(HRESULT result, const ComRef<Interface>& ref) {
    if (FAILED(result)) return result;
    return ref ? result : E_POINTER;
}

class Win32RegistrationInfo final : public RegistrationInfo {
public:
    explicit Win32RegistrationInfo(ComRef<IRegistrationInfo> info) : info_(std::move(info)) {}
    ComResult PutAuthor(const std::string& author) override {
        return PutText(author, [&](BSTR value) { return info_->put_Author(value); });
    }

private:
    ComRef<IRegistrationInfo> info_;
};

class Win32Principal final : public Principal {
public:
    explicit Win32Principal(ComRef<IPrincipal> principal) : principal_(std::move(principal)) {}
    ComResult PutId(const std::string& id) override {
        return PutText(id, [&](BSTR value) { return principal_->put_Id(value); });
    }
    ComResult PutLogonType(int32_t logonType) override {
        return principal_->put_LogonType(static_cast<TASK_LOGON_TYPE>(logonType));
    }
    ComResult PutRunLevel(int32_t runLevel) override {
        return principal_->put_RunLevel(static_cast<TASK_RUNLEVEL_TYPE>(runLevel));
    }

private:
    ComRef<IPrincipal> principal_;
};

class Win32TaskSettings final : public TaskSettings {
public:
    explicit Win32TaskSettings(ComRef<ITaskSettings> settings) : settings_(std::move(settings)) {}
    ComResult PutStartWhenAvailable(bool start) override {
        return settings_->put_StartWhenAvailable(start ? VARIANT_TRUE : VARIANT_FALSE);
    }

private:
    ComRef<ITaskSettings> settings_;
};

class Win32RegistrationTrigger final : public RegistrationTrigger {
public:
    explicit Win32RegistrationTrigger(ComRef<IRegistrationTrigger> trigger) : trigger_(std::move(trigger)) {}
    ComResult PutId(const std::string& id) override {
        return PutText(id, [&](BSTR value) { return trigger_->put_Id(value); });
    }
    ComResult PutDelay(const std::string& delay) override {
        return PutText(delay, [&](BSTR value) { return trigger_->put_Delay(value); });
    }

private:
    ComRef<IRegistrationTrigger> trigger_;
};

class Win32Trigger final : public Trigger {
public:
    explicit Win32Trigger(ComRef<ITrigger> trigger) : trigger_(std::move(trigger)) {}
    ComResult QueryInterface(std::unique_ptr<RegistrationTrigger>& trigger) override {
        ComRef<IRegistrationTrigger> registration;
        const HRESULT result = trigger_->QueryInterface(__uuidof(IRegistrationTrigger),
                                                        reinterpret_cast<void**>(registration.Out()));
        if (HRESULT checked = Obtained(result, registration); FAILED(checked)) return checked;
        trigger = std::make_unique<Win32RegistrationTrigger>(std::move(registration));
        return result;
    }

private:
    ComRef<ITrigger> trigger_;
};

class Win32TriggerCollection final : public TriggerCollection {
public:
    explicit Win32TriggerCollection(ComRef<ITriggerCollection> triggers) : triggers_(std::move(triggers)) {}
    ComResult Create(int32_t type, std::unique_ptr<Trigger>& trigger) override {
        ComRef<ITrigger> created;
        const HRESULT result = triggers_->Create(static_cast<TASK_TRIGGER_TYPE2>(type), created.Out());
        if (HRESULT checked = Obtained(result, created); FAILED(checked)) return checked;
        trigger = std::make_unique<Win32Trigger>(std::move(created));
        return result;
    }

private:
    ComRef<ITriggerCollection> triggers_;
};

class Win32ExecAction final : public ExecAction {
public:
    explicit Win32ExecAction(ComRef<IExecAction> action) : action_(std::move(action)) {}
    ComResult PutPath(const std::string& path) override {
        return PutText(path, [&](BSTR value) { return action_->put_Path(value); });
    }
    ComResult PutArguments(const std::string& arguments) override {
        return PutText(arguments, [&](BSTR value) { return action_->put_Arguments(value); });
    }
    ComResult PutWorkingDirectory(const std::string& directory) override {
        return PutText(directory, [&](BSTR value) { return action_->put_WorkingDirectory(value); });
    }

private:
    ComRef<IExecAction> action_;
};

class Win32Action final : public Action {
public:
    explicit Win32Action(ComRef<IAction> action) : action_(std::move(action)) {}
    ComResult QueryInterface(std::unique_ptr<ExecAction>& action) override {
        ComRef<IExecAction> exec;
        const HRESULT result =
            action_->QueryInterface(__uuidof(IExecAction), reinterpret_cast<void**>(exec.Out()));
        if (HRESULT checked = Obtained(result, exec); FAILED(checked)) return checked;
        action = std::make_unique<Win32ExecAction>(std::move(exec));
        return result;
    }

private:
    ComRef<IAction> action_;
};

class Win32ActionCollection final : public ActionCollection {
public:
    explicit Win32ActionCollection(ComRef<IActionCollection> actions) : actions_(std::move(actions)) {}
    ComResult Create(int32_t type, std::unique_ptr<Action>& action) override {
        ComRef<IAction> created;
        const HRESULT result = actions_->Create(static_cast<TASK_ACTION_TYPE>(type), created.Out());
        if (HRESULT checked = Obtained(result, created); FAILED(checked)) return checked;
        action = std::make_unique<Win32Action>(std::move(created));
        return result;
    }

private:
    ComRef<IActionCollection> actions_;
};

// Wraps the interface that a getter handed out in `Wrapper`, or answers why there is none.
template <typename Wrapper, typename Base, typename Interface, typename Get>
ComResult Wrap(Get get, std::unique_ptr<Base>& out) {
    ComRef<Interface> piece;
    const HRESULT result = get(piece.Out());
    if (HRESULT checked = Obtained(result, piece); FAILED(checked)) return checked;
    out = std::make_unique<Wrapper>(std::move(piece));
    return result;
}

class Win32TaskDefinition final : public TaskDefinition {
public:
    explicit Win32TaskDefinition(ComRef<ITaskDefinition> definition) : definition_(std::move(definition)) {}

    ComResult GetRegistrationInfo(std::unique_ptr<RegistrationInfo>& info) override {
        return Wrap<Win32RegistrationInfo, RegistrationInfo, IRegistrationInfo>(
            [&](IRegistrationInfo** out) { return definition_->get_RegistrationInfo(out); }, info);
    }
    ComResult GetPrincipal(std::unique_ptr<Principal>& principal) override {
        return Wrap<Win32Principal, Principal, IPrincipal>(
            [&](IPrincipal** out) { return definition_->get_Principal(out); }, principal);
    }
    ComResult GetSettings(std::unique_ptr<TaskSettings>& settings) override {
        return Wrap<Win32TaskSettings, TaskSettings, ITaskSettings>(
            [&](ITaskSettings** out) { return definition_->get_Settings(out); }, settings);
    }
    ComResult GetTriggers(std::unique_ptr<TriggerCollection>& triggers) override {
        return Wrap<Win32TriggerCollection, TriggerCollection, ITriggerCollection>(
            [&](ITriggerCollection** out) { return definition_->get_Triggers(out); }, triggers);
    }
    ComResult GetActions(std::unique_ptr<ActionCollection>& actions) override {
        return Wrap<Win32ActionCollection, ActionCollection, IActionCollection>(
            [&](IActionCollection** out) { return definition_->get_Actions(out); }, actions);
    }
    // The service writes the XML as UTF-16; here it comes back as UTF-8, as on every backend.
    std::string XmlText() const override {
        Bstr xml;
        if (FAILED(definition_->get_XmlText(xml.Out()))) return {};
        return xml.Text(CP_UTF8);
    }

    ITaskDefinition* Get() const { return definition_.Get(); }

private:
    ComRef<ITaskDefinition> definition_;
};

class Win32TaskFolder final : public TaskFolder {
public:
    explicit Win32TaskFolder(ComRef<ITaskFolder> folder) : folder_(std::move(folder)) {}

    ComResult GetTasks(int32_t flags, std::vector<std::string>& names) override {
        ComRef<IRegisteredTaskCollection> tasks;
        HRESULT result = Obtained(folder_->GetTasks(flags, tasks.Out()), tasks);
        if (FAILED(result)) return result;
        LONG count = 0;
        if (HRESULT counted = tasks->get_Count(&count); FAILED(counted)) return counted;
        std::vector<std::string> found;
        // The collection counts from 1.
        for (LONG i = 1; i <= count; ++i) {
            VARIANT index;
            ::VariantInit(&index);
            index.vt = VT_I4;
            index.lVal = i;
            ComRef<IRegisteredTask> task;
            if (HRESULT item = Obtained(tasks->get_Item(index, task.Out()), task); FAILED(item)) return item;
            Bstr name;
            if (HRESULT named = task->get_Name(name.Out()); FAILED(named)) return named;
            found.push_back(name.Text(CP_ACP));
        }
        names = std::move(found);
        return result;
    }

    ComResult DeleteTask(const std::string& name, int32_t flags) override {
        return PutText(name, [&](BSTR value) { return folder_->DeleteTask(value, flags); });
    }

    ComResult RegisterTaskDefinition(const std::string& path, const TaskDefinition& definition, int32_t flags,
                                     const char* user, const char* password, int32_t logonType,
                                     const std::string& securityDescriptor, RegisteredTask* registered) override {
        const auto* win32 = dynamic_cast<const Win32TaskDefinition*>(&definition);
        if (win32 == nullptr) return E_INVALIDARG;
        Bstr name(path);
        Variant userId(user), secret(password);
        // No access list given: the service's default for the folder.
        Variant sddl(securityDescriptor.empty() ? nullptr : securityDescriptor.c_str());
        if (name.Get() == nullptr || userId.Failed() || secret.Failed() || sddl.Failed()) return E_OUTOFMEMORY;

        ComRef<IRegisteredTask> task;
        const HRESULT result =
            folder_->RegisterTaskDefinition(name.Get(), win32->Get(), flags, userId.Get(), secret.Get(),
                                            static_cast<TASK_LOGON_TYPE>(logonType), sddl.Get(), task.Out());
        if (FAILED(result)) return result;
        if (registered != nullptr) {
            RegisteredTask info;
            info.path = path;
            if (task) {
                Bstr registeredName;
                if (SUCCEEDED(task->get_Name(registeredName.Out()))) info.path = registeredName.Text(CP_ACP);
                LONG last = 0;
                if (SUCCEEDED(task->get_LastTaskResult(&last))) info.lastTaskResult = last;
            }
            // The service starts the programs in a process of its own and names no process here.
            info.processId = 0;
            *registered = std::move(info);
        }
        return result;
    }

private:
    ComRef<ITaskFolder> folder_;
};

class Win32TaskService final : public TaskService {
public:
    explicit Win32TaskService(ComRef<ITaskService> service) : service_(std::move(service)) {}

    ComResult Connect() override {
        // This computer, as the current user: four empty variants.
        Variant server, user, domain, password;
        return service_->Connect(server.Get(), user.Get(), domain.Get(), password.Get());
    }

    ComResult GetFolder(const std::string& path, std::unique_ptr<TaskFolder>& folder) override {
        Bstr name(path);
        if (name.Get() == nullptr) return E_OUTOFMEMORY;
        return Wrap<Win32TaskFolder, TaskFolder, ITaskFolder>(
            [&](ITaskFolder** out) { return service_->GetFolder(name.Get(), out); }, folder);
    }

    ComResult NewTask(uint32_t flags, std::unique_ptr<TaskDefinition>& definition) override {
        return Wrap<Win32TaskDefinition, TaskDefinition, ITaskDefinition>(
            [&](ITaskDefinition** out) { return service_->NewTask(flags, out); }, definition);
    }

private:
    ComRef<ITaskService> service_;
};

// Quotes one argument so that the Windows command-line rules give it back unchanged: in double
// quotes when it is empty or holds a blank, tab or quote; backslashes doubled where a quote
// follows them.
std::string QuotedArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote itself escaped.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote are doubled so that it stays a closing quote.
    out.append(backslashes * 2, '\\');
    return out + '"';
}

}  // namespace

ComResult CreateTaskService(std::unique_ptr<TaskService>& service) {
    ComRef<ITaskService> created;
    const HRESULT result = ::CoCreateInstance(kTaskSchedulerClass, nullptr, CLSCTX_INPROC_SERVER,
                                              __uuidof(ITaskService), reinterpret_cast<void**>(created.Out()));
    if (HRESULT checked = Obtained(result, created); FAILED(checked)) return checked;
    service = std::make_unique<Win32TaskService>(std::move(created));
    return result;
}

std::string TaskFolderPath() {
    // The service keeps its task files in the system folder's "Tasks".
    char system[MAX_PATH + 1] = {};
    const UINT length = ::GetSystemDirectoryA(system, sizeof system);
    if (length == 0 || length >= sizeof system) return {};
    return std::string(system, length) + "\\Tasks";
}

std::optional<int> StartProgramIn(const std::vector<std::string>& args, const std::string& directory,
                                  ComResult* error) {
    auto fail = [&](ComResult why) -> std::optional<int> {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    if (args.empty() || args[0].empty()) return fail(kComInvalidArg);
    // The program's name is quoted whole: it ends at its closing quote and has no escapes.
    if (args[0].find('"') != std::string::npos) return fail(kComInvalidArg);
    std::string line = args[0].find_first_of(" \t") == std::string::npos ? args[0] : '"' + args[0] + '"';
    for (size_t i = 1; i < args.size(); ++i) line += ' ' + QuotedArgument(args[i]);

    // CreateProcessA may write to the command line, so it gets a copy of its own. Without an
    // application name it finds a bare program name the system's way, PATH among the places.
    std::vector<char> commandLine(line.begin(), line.end());
    commandLine.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          directory.empty() ? nullptr : directory.c_str(), &startup, &process)) {
        return fail(ComResultFromWin32(::GetLastError()));
    }
    // Not waited for: both handles go at once, the process runs on.
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    if (error != nullptr) *error = kComOk;
    return static_cast<int>(process.dwProcessId);
}

}  // namespace zav::platform
