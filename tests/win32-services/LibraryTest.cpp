// Run-time libraries on Windows, with the database engine's stand-in IDAPI32.DLL, which the build
// puts beside this program: the engine's calls with the Windows API's calling convention.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/Library.h"
#include "tests/win32-services/Win32TestSupport.h"

namespace zav::platform {
namespace {

using DbiInitFnProc = uint16_t(__stdcall*)(uint16_t version, void* env);
using DbiExitProc = uint16_t(__stdcall*)();
using DbiGetSysVersionProc = uint16_t(__stdcall*)(void* record);
using TraceProc = const char* (*)();
using ResetTraceProc = void (*)();

// The engine's environment record; the wizard sets only the language.
struct DbiEnv {
    char szWorkDir[261];
    char szIniFile[261];
    uint16_t bForceLocalInit;
    char szLang[32];
    char szClientName[32];
};

struct SysVersion {
    uint16_t iVersion;
    uint16_t iIntfLevel;
    uint32_t dateVer;
    uint32_t timeVer;
    char szVersion[20];
    unsigned char reserved[32];
};

// Calls DbiInitFn(500, null) with its two arguments pushed by hand and answers how many bytes of
// them are still on the stack afterwards: 0 when the call removed them itself (__stdcall), 8 when
// it left them to the caller (__cdecl). A call through a pointer of the wrong convention often
// goes unnoticed, since the caller's frame restores the stack pointer anyway.
unsigned ArgumentBytesLeft(DbiInitFnProc init) {
    unsigned left = 0;
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushl $0\n\t"
        "pushl $500\n\t"
        "call *%[init]\n\t"
        "movl %%esp, %%edi\n\t"
        "movl %%esi, %%esp\n\t"
        "subl %%edi, %%esi\n\t"
        "movl %%esi, %[left]"
        : [left] "=m"(left)
        : [init] "b"(init)
        : "eax", "ecx", "edx", "esi", "edi", "memory", "cc");
    return left;
}

template <typename Proc>
Proc Resolve(const DynamicLibrary& library, const char* name) {
    return reinterpret_cast<Proc>(library.Symbol(name));
}

class EngineLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(DatabaseEngineLibrary(), "IDAPI32.DLL");
        ASSERT_TRUE(engine_.Load(DatabaseEngineLibrary())) << "the stand-in lies beside the program";
        init_ = Resolve<DbiInitFnProc>(engine_, "DbiInitFn");
        exit_ = Resolve<DbiExitProc>(engine_, "DbiExit");
        sysVersion_ = Resolve<DbiGetSysVersionProc>(engine_, "DbiGetSysVersion");
        trace_ = Resolve<TraceProc>(engine_, "ZavBdeTrace");
        auto reset = Resolve<ResetTraceProc>(engine_, "ZavBdeResetTrace");
        ASSERT_TRUE(init_ && exit_ && sysVersion_ && trace_ && reset);
        reset();
    }

    test::Win32ScopedEnv noLibrary_{"ZAV_BDE_LIBRARY", nullptr};
    test::Win32ScopedEnv noInit_{"ZAV_BDE_INIT_RESULT", nullptr};
    test::Win32ScopedEnv noVersion_{"ZAV_BDE_VERSION", nullptr};
    test::Win32ScopedEnv noSysResult_{"ZAV_BDE_SYSVERSION_RESULT", nullptr};
    DynamicLibrary engine_;
    DbiInitFnProc init_ = nullptr;
    DbiExitProc exit_ = nullptr;
    DbiGetSysVersionProc sysVersion_ = nullptr;
    TraceProc trace_ = nullptr;
};

TEST_F(EngineLibraryTest, CallsReachTheEngineWithTheirArguments) {
    DbiEnv env{};
    std::memcpy(env.szLang, "0009", 4);
    EXPECT_EQ(init_(500, &env), 0);
    EXPECT_EQ(exit_(), 0);
    SysVersion record{};
    EXPECT_EQ(sysVersion_(&record), 0);
    EXPECT_EQ(record.iVersion, 500);
    EXPECT_STREQ(record.szVersion, "5.00");
    EXPECT_STREQ(trace_(), "DbiInitFn(500,0009,zero);DbiExit();DbiGetSysVersion();");
}

TEST_F(EngineLibraryTest, CallsRemoveTheirOwnArguments) {
    EXPECT_EQ(ArgumentBytesLeft(init_), 0u) << "the engine's calling convention is __stdcall";
    EXPECT_STREQ(trace_(), "DbiInitFn(500,null);");
}

TEST_F(EngineLibraryTest, AnswersFollowTheEnvironmentOfThisProcess) {
    test::Win32ScopedEnv init("ZAV_BDE_INIT_RESULT", "0x2A07");
    test::Win32ScopedEnv version("ZAV_BDE_VERSION", "512");
    EXPECT_EQ(init_(500, nullptr), 0x2A07);
    SysVersion record{};
    EXPECT_EQ(sysVersion_(&record), 0);
    EXPECT_EQ(record.iVersion, 512);
    EXPECT_STREQ(record.szVersion, "5.12");
    EXPECT_EQ(sysVersion_(nullptr), 0x2202);
}

TEST_F(EngineLibraryTest, ExportsCarryThePlainNames) {
    // A __stdcall export left decorated ("DbiInitFn@8") would not be found by its name.
    EXPECT_EQ(engine_.Symbol("DbiInitFn@8"), nullptr);
    EXPECT_EQ(engine_.Symbol("_DbiInitFn@8"), nullptr);
    EXPECT_EQ(engine_.Symbol("DbiNoSuchCall"), nullptr);
    EXPECT_EQ(engine_.Symbol(nullptr), nullptr);
}

TEST(Win32Library, LoadUnloadAndMove) {
    DynamicLibrary library;
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_EQ(library.Symbol("GetTickCount"), nullptr) << "no library loaded";
    EXPECT_FALSE(library.Load(""));
    EXPECT_FALSE(library.Load("zav-no-such-library.dll"));
    EXPECT_FALSE(library.IsLoaded());

    ASSERT_TRUE(library.Load("kernel32.dll"));
    EXPECT_EQ(library.Symbol("GetTickCount"),
              reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "GetTickCount")));
    DynamicLibrary moved(std::move(library));
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_TRUE(moved.IsLoaded());
    moved.Unload();
    EXPECT_FALSE(moved.IsLoaded());
    moved.Unload();  // nothing to unload
}

TEST(Win32Library, UnloadReleasesTheLibrary) {
    {
        DynamicLibrary library;
        ASSERT_TRUE(library.Load("IDAPI32.DLL"));
        EXPECT_NE(::GetModuleHandleA("IDAPI32.DLL"), nullptr);
    }
    EXPECT_EQ(::GetModuleHandleA("IDAPI32.DLL"), nullptr) << "the destructor frees the one reference it took";
}

TEST(Win32Library, EngineLibraryNamedByTheEnvironment) {
    {
        test::Win32ScopedEnv named("ZAV_BDE_LIBRARY", "C:\\BDE\\IDAPI32.DLL");
        EXPECT_EQ(DatabaseEngineLibrary(), "C:\\BDE\\IDAPI32.DLL");
    }
    test::Win32ScopedEnv unset("ZAV_BDE_LIBRARY", nullptr);
    EXPECT_EQ(DatabaseEngineLibrary(), "IDAPI32.DLL");
}

}  // namespace
}  // namespace zav::platform
