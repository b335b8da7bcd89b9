// COM set-up and the Task Scheduler 2.0 behind platform/TaskService.h. Under Wine the service
// answers as Wine 8 does: the task folder, definitions, settings and exec actions work; the
// principal's logon type and run level and every trigger are not implemented (E_NOTIMPL).

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/TaskService.h"
#include "tests/win32-services/Win32TestSupport.h"

namespace zav::platform {
namespace {

// What Wine answers for the calls it leaves out, and what Windows answers.
ComResult Unimplemented() { return test::UnderWine() ? kComNotImplemented : kComOk; }

// Reads the file whole in binary; a file that cannot be opened yields an empty string, so the
// searches that follow fail rather than crash.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `body` on a thread of its own, which starts without a COM apartment.
template <typename Body>
void OnFreshThread(Body body) {
    // Each new thread starts outside any COM apartment, so the results do not depend on what
    // earlier tests did on the main thread; an ASSERT inside the body only leaves the lambda.
    std::thread thread(body);
    thread.join();
}

TEST(Win32Com, SecondInitialisationOfAThreadAnswersAsComDoes) {
    OnFreshThread([] {
        // The first two calls both succeed, S_OK and then S_FALSE, and each needs its own
        // CoUninitialize, hence the two that follow; the changed-mode answer takes no reference.
        EXPECT_EQ(CoInitializeEx(kCoInitMultithreaded), kComOk);
        EXPECT_EQ(CoInitializeEx(kCoInitMultithreaded), kComFalse);
        EXPECT_EQ(CoInitializeEx(kCoInitApartmentThreaded | kCoInitDisableOle1Dde), kComChangedMode);
        ::CoUninitialize();
        ::CoUninitialize();
    });
    OnFreshThread([] {
        // The reverse order: an apartment-threaded thread refuses a later multithreaded request.
        EXPECT_EQ(CoInitializeEx(kCoInitApartmentThreaded | kCoInitDisableOle1Dde), kComOk);
        EXPECT_EQ(CoInitializeEx(kCoInitMultithreaded), kComChangedMode);
        ::CoUninitialize();
    });
}

TEST(Win32Com, SecuritySetTwiceInOneProcessSucceedsBothTimes) {
    OnFreshThread([] {
        ASSERT_TRUE(ComSucceeded(CoInitializeEx(kCoInitMultithreaded)));
        // Windows answers the second RPC_E_TOO_LATE: the security of a process is set once.
        EXPECT_EQ(CoInitializeSecurity(kRpcAuthnLevelPktPrivacy, kRpcImpLevelImpersonate, kEoacNone), kComOk);
        // The test expects the repeat to be reported as success too, so a second launch in the
        // same process can proceed.
        EXPECT_EQ(CoInitializeSecurity(kRpcAuthnLevelPktPrivacy, kRpcImpLevelImpersonate, kEoacNone), kComOk);
        ::CoUninitialize();
    });
}

class Win32TaskServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag is set only after success, so TearDown, which gtest runs even when SetUp fails,
        // never calls CoUninitialize without a matching initialisation.
        ASSERT_TRUE(ComSucceeded(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        initialised_ = true;
        ASSERT_EQ(CreateTaskService(service_), kComOk);
        ASSERT_TRUE(service_);
    }
    void TearDown() override {
        // The task objects are released before CoUninitialize, while COM is still initialised for
        // this thread.
        folder_.reset();
        service_.reset();
        if (initialised_) ::CoUninitialize();
    }

    void ConnectToRoot() {
        // Connect has to come first; FolderNeedsAConnectionAndExists shows that GetFolder fails
        // before it.
        ASSERT_EQ(service_->Connect(), kComOk);
        ASSERT_EQ(service_->GetFolder("\\", folder_), kComOk);
        ASSERT_TRUE(folder_);
    }

    // A definition with an exec action that starts `program` with `arguments`.
    std::unique_ptr<TaskDefinition> Definition(const std::string& program, const std::string& arguments) {
        // Uses EXPECT rather than ASSERT because ASSERT cannot return a value; each missing object
        // ends the build with nullptr instead.
        std::unique_ptr<TaskDefinition> task;
        EXPECT_EQ(service_->NewTask(0, task), kComOk);
        if (!task) return nullptr;
        std::unique_ptr<RegistrationInfo> info;
        EXPECT_EQ(task->GetRegistrationInfo(info), kComOk);
        if (info) {
            EXPECT_EQ(info->PutAuthor("ZavW32Test"), kComOk);
        }
        std::unique_ptr<ActionCollection> actions;
        EXPECT_EQ(task->GetActions(actions), kComOk);
        std::unique_ptr<Action> action;
        if (actions) {
            EXPECT_EQ(actions->Create(kTaskActionExec, action), kComOk);
        }
        std::unique_ptr<ExecAction> exec;
        if (action) {
            EXPECT_EQ(action->QueryInterface(exec), kComOk);
        }
        if (!exec) return nullptr;
        EXPECT_EQ(exec->PutPath(program), kComOk);
        EXPECT_EQ(exec->PutArguments(arguments), kComOk);
        return task;
    }

    bool initialised_ = false;
    std::unique_ptr<TaskService> service_;
    std::unique_ptr<TaskFolder> folder_;
};

TEST_F(Win32TaskServiceTest, FolderNeedsAConnectionAndExists) {
    std::unique_ptr<TaskFolder> folder;
    // Without a connection the call fails and hands out no folder.
    EXPECT_TRUE(ComFailed(service_->GetFolder("\\", folder)));
    EXPECT_FALSE(folder);

    ConnectToRoot();
    std::unique_ptr<TaskFolder> missing;
    // A missing folder answers path-not-found, a missing task file-not-found.
    EXPECT_EQ(service_->GetFolder("\\ZavFinnesIkke", missing), kComPathNotFound);
    EXPECT_FALSE(missing);
    EXPECT_EQ(folder_->DeleteTask("ZavW32Test finnes ikke", 0), kComFileNotFound);
}

// The steps of the launch with the user's standard rights, one by one, up to the trigger.
TEST_F(Win32TaskServiceTest, LaunchStepsUpToTheTrigger) {
    ConnectToRoot();
    std::unique_ptr<TaskDefinition> task;
    ASSERT_EQ(service_->NewTask(0, task), kComOk);
    ASSERT_TRUE(task);

    std::unique_ptr<RegistrationInfo> info;
    ASSERT_EQ(task->GetRegistrationInfo(info), kComOk);
    EXPECT_EQ(info->PutAuthor("RunAsStdUser"), kComOk);

    std::unique_ptr<Principal> principal;
    ASSERT_EQ(task->GetPrincipal(principal), kComOk);
    EXPECT_EQ(principal->PutId("RunAsStdUser_Principal"), kComOk);
    // Under Wine these two answer E_NOTIMPL, on Windows OK, as Unimplemented() decides.
    EXPECT_EQ(principal->PutLogonType(kTaskLogonInteractiveToken), Unimplemented());
    EXPECT_EQ(principal->PutRunLevel(kTaskRunLevelLua), Unimplemented());

    std::unique_ptr<TaskSettings> settings;
    ASSERT_EQ(task->GetSettings(settings), kComOk);
    EXPECT_EQ(settings->PutStartWhenAvailable(true), kComOk);

    std::unique_ptr<TriggerCollection> triggers;
    ASSERT_EQ(task->GetTriggers(triggers), kComOk);
    ASSERT_TRUE(triggers);
    std::unique_ptr<Trigger> trigger;
    const ComResult created = triggers->Create(kTaskTriggerRegistration, trigger);
    if (test::UnderWine()) {
        EXPECT_EQ(created, kComNotImplemented);
        EXPECT_FALSE(trigger) << "a failed call hands out nothing";
    } else {
        ASSERT_EQ(created, kComOk);
        std::unique_ptr<RegistrationTrigger> registration;
        ASSERT_EQ(trigger->QueryInterface(registration), kComOk);
        EXPECT_EQ(registration->PutId("RunAsStdUser_Trigger"), kComOk);
        EXPECT_EQ(registration->PutDelay("PT0S"), kComOk);
    }

    // Only the author and StartWhenAvailable are checked in the XML, since the principal and
    // trigger parts differ between Wine and Windows.
    const std::string xml = task->XmlText();
    EXPECT_NE(xml.find("<Author>RunAsStdUser</Author>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<StartWhenAvailable>true</StartWhenAvailable>"), std::string::npos) << xml;
}

TEST_F(Win32TaskServiceTest, RegisteredTaskIsListedAndDeleted) {
    ConnectToRoot();
    // The process id keeps the task name apart from other runs.
    const std::string name = "ZavW32Test " + std::to_string(::GetCurrentProcessId());
    auto task = Definition("C:\\windows\\system32\\cmd.exe", "/c exit 3");
    ASSERT_TRUE(task);
    EXPECT_NE(task->XmlText().find("<Author>ZavW32Test</Author>"), std::string::npos);

    RegisteredTask registered;
    // Preset to a failure code so that the check below proves the registration filled the field
    // in.
    registered.lastTaskResult = kComFail;
    // Create-or-update, with no user and no password, under the interactive token.
    ASSERT_EQ(folder_->RegisterTaskDefinition(name, *task, kTaskCreateOrUpdate, nullptr, nullptr,
                                              kTaskLogonInteractiveToken, "", &registered),
              kComOk);
    EXPECT_EQ(registered.path, name);
    EXPECT_EQ(registered.lastTaskResult, kSchedTaskHasNotRun) << "no trigger, so it has not run";
    EXPECT_EQ(registered.processId, 0);

    // The service keeps the task as a file in its folder.
    EXPECT_NE(ReadAll(TaskFolderPath() + "\\" + name).find("ZavW32Test"), std::string::npos) << TaskFolderPath();

    // The same name registered with the create flag alone is refused while the task exists.
    EXPECT_EQ(folder_->RegisterTaskDefinition(name, *task, kTaskCreate, nullptr, nullptr, kTaskLogonInteractiveToken,
                                              "", nullptr),
              kComAlreadyExists)
        << "TASK_CREATE alone does not replace a task";
    EXPECT_EQ(folder_->DeleteTask(name, 0), kComOk);
    // The second delete finds nothing to delete.
    EXPECT_EQ(folder_->DeleteTask(name, 0), kComFileNotFound);
}

TEST_F(Win32TaskServiceTest, ListingTasksAnswersAsTheServiceDoes) {
    ConnectToRoot();
    // The list is preloaded with "stale" so the test can see whether a failed call changes it.
    std::vector<std::string> names{"stale"};
    const ComResult listed = folder_->GetTasks(0, names);
    if (test::UnderWine()) {
        // Wine 8 cannot list a folder's tasks: the caller then leaves the old task alone.
        EXPECT_EQ(listed, kComNotImplemented);
        EXPECT_EQ(names, std::vector<std::string>{"stale"}) << "a failed listing leaves the list as it was";
    } else {
        EXPECT_EQ(listed, kComOk);
    }
}

// ---- Starting a program in a folder ----

bool WaitForExit(int pid) {
    // SYNCHRONIZE is the only right needed to wait on the process.
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return true;  // ended and gone already
    // Waits up to 60000 ms, one minute; a timeout or a failed wait gives false.
    const bool ended = ::WaitForSingleObject(process, 60000) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

TEST(Win32StartProgramIn, ArgumentsArriveAsGivenInTheFolderGiven) {
    test::Win32TempDir tmp;
    const std::string out = tmp.File("args.txt");
    // The arguments test command-line quoting: a blank inside one, an empty one, a quote, a
    // trailing backslash, and backslashes before a quote; the child writes each one followed by a
    // newline, so the file should read "plain\nwith blank\n\n...".
    const std::vector<std::string> given = {"plain", "with blank", "", "quote\"inside", "tail\\", "back\\\\\"slash"};
    std::vector<std::string> args = {test::ThisProgram(), "--write-args", out};
    args.insert(args.end(), given.begin(), given.end());

    // Preset to a failure so that the check below proves a successful start sets it to OK.
    ComResult error = kComFail;
    const std::optional<int> pid = StartProgramIn(args, tmp.Path(), &error);
    ASSERT_TRUE(pid) << std::hex << error;
    EXPECT_EQ(error, kComOk);
    ASSERT_TRUE(WaitForExit(*pid));
    std::string expected;
    for (const auto& arg : given) expected += arg + '\n';
    EXPECT_EQ(ReadAll(out), expected);

    // A relative output file lands in the working folder that was given.
    const std::optional<int> relative = StartProgramIn({test::ThisProgram(), "--write-args", "her.txt", "x"},
                                                       tmp.Path());
    ASSERT_TRUE(relative);
    ASSERT_TRUE(WaitForExit(*relative));
    // The child's relative "her.txt" resolves against the working folder given, so it lands in
    // tmp.
    EXPECT_EQ(ReadAll(tmp.File("her.txt")), "x\n");
}

TEST(Win32StartProgramIn, MissingProgramGivesTheReason) {
    ComResult error = kComOk;
    EXPECT_FALSE(StartProgramIn({"C:\\zav-finnes-ikke\\program.exe"}, "", &error));
    // Which of the two codes comes back depends on how far the missing path gets.
    EXPECT_TRUE(error == kComFileNotFound || error == kComPathNotFound) << std::hex << error;
    // An empty argument list has no program to start and answers invalid-argument.
    EXPECT_FALSE(StartProgramIn({}, "", &error));
    EXPECT_EQ(error, kComInvalidArg);
}

}  // namespace
}  // namespace zav::platform
