// A stand-in for the wizard in the launch tests, so that a launch can run in a process of its
// own (a fresh COM once-flag, another user, the environment of a separate program):
//   launch FILE PARAMETERS DIRECTORY   LaunchAsStandardUser; prints "result=1" or "error=TEXT"
//   register PROGRAM ARGUMENTS DIRECTORY
//                                      registers the task through the task service directly;
//                                      prints "result=HEX last=HEX pid=N"
//   com [sta]                          InitializeComOnce twice, the second time on another thread
//                                      after COM has been made to fail ("sta": the main thread
//                                      has a single-threaded apartment first); prints
//                                      "first=HEX second=HEX"
// "@none" stands for a text that is not given.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/Com.h"
#include "platform/TaskService.h"
#include "util/VistaTools.h"

namespace {

namespace pf = zav::platform;

const char* Given(const char* text) { return std::strcmp(text, "@none") == 0 ? nullptr : text; }

unsigned Hex(int32_t value) { return static_cast<unsigned>(value); }

int Launch(const char* file, const char* parameters, const char* directory) {
    try {
        const bool result = zav::LaunchAsStandardUser(0, Given(file), Given(parameters), Given(directory));
        std::printf("result=%d\n", result ? 1 : 0);
        return 0;
    } catch (const zav::Exception& e) {
        std::printf("error=%s\n", e.what());
        return 1;
    }
}

// The steps of the launch without the elevation test, so that a process that is not root can
// register a task too.
int Register(const char* program, const char* arguments, const char* directory) {
    pf::ComResult result = pf::kComUnexpected;
    pf::RegisteredTask registered;
    std::unique_ptr<pf::TaskService> service;
    std::unique_ptr<pf::TaskFolder> root;
    std::unique_ptr<pf::TaskDefinition> task;
    std::unique_ptr<pf::Principal> principal;
    std::unique_ptr<pf::TriggerCollection> triggers;
    std::unique_ptr<pf::Trigger> trigger;
    std::unique_ptr<pf::ActionCollection> actions;
    std::unique_ptr<pf::Action> action;
    std::unique_ptr<pf::ExecAction> exec;
    if (pf::CreateTaskService(service) == pf::kComOk && service->Connect() == pf::kComOk &&
        service->GetFolder("\\", root) == pf::kComOk && service->NewTask(0, task) == pf::kComOk &&
        task->GetPrincipal(principal) == pf::kComOk &&
        principal->PutLogonType(pf::kTaskLogonInteractiveToken) == pf::kComOk &&
        task->GetTriggers(triggers) == pf::kComOk &&
        triggers->Create(pf::kTaskTriggerRegistration, trigger) == pf::kComOk &&
        task->GetActions(actions) == pf::kComOk && actions->Create(pf::kTaskActionExec, action) == pf::kComOk &&
        action->QueryInterface(exec) == pf::kComOk && exec->PutPath(program) == pf::kComOk &&
        (Given(arguments) == nullptr || exec->PutArguments(arguments) == pf::kComOk) &&
        (Given(directory) == nullptr || exec->PutWorkingDirectory(directory) == pf::kComOk)) {
        result = root->RegisterTaskDefinition("RunAsStdUser Task", *task, pf::kTaskCreateOrUpdate, nullptr, nullptr,
                                              pf::kTaskLogonInteractiveToken, "", &registered);
    }
    std::printf("result=%08x last=%08x pid=%d\n", Hex(result), Hex(registered.lastTaskResult), registered.processId);
    return pf::ComSucceeded(result) ? 0 : 1;
}

int Com(bool singleThreadedFirst) {
    if (singleThreadedFirst) pf::CoInitializeEx(pf::kCoInitApartmentThreaded);
    const zav::HRESULT first = zav::InitializeComOnce();
    // A real COM call would fail from now on: a later S_OK can only come from the once-flag.
    ::setenv("ZAV_TASK_FAIL", "CoInitializeEx", 1);
    zav::HRESULT second = -1;
    std::thread other([&second] { second = zav::InitializeComOnce(); });
    other.join();
    std::printf("first=%08x second=%08x\n", Hex(first), Hex(second));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "launch" && argc == 5) return Launch(argv[2], argv[3], argv[4]);
    if (mode == "register" && argc == 5) return Register(argv[2], argv[3], argv[4]);
    if (mode == "com" && argc <= 3) return Com(argc == 3 && std::strcmp(argv[2], "sta") == 0);
    std::fprintf(stderr, "usage: %s launch|register FILE PARAMETERS DIRECTORY | com [sta]\n", argv[0]);
    return 2;
}
