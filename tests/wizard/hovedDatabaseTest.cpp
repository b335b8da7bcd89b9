// The database engine probe against the engine's stand-in, whose answers the environment sets.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/Library.h"
#include "wizard/hovedProbe.h"

#include "tests/support/ScopedEnv.h"

namespace zav {
namespace {

using test::ScopedEnv;

constexpr const char* kFullTrace = "DbiInitFn(500,0009,zero);DbiExit();DbiGetSysVersion();";
constexpr const char* kInitOnly = "DbiInitFn(500,0009,zero);";

// Points the probe at the stand-in and holds the stand-in loaded so that its trace of calls
// survives the probe's own unloading.
class DatabaseEngineReadyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standIn_.Load(IDAPI32));
        trace_ = reinterpret_cast<const char* (*)()>(standIn_.Symbol("ZavBdeTrace"));
        resetTrace_ = reinterpret_cast<void (*)()>(standIn_.Symbol("ZavBdeResetTrace"));
        ASSERT_NE(trace_, nullptr);
        ASSERT_NE(resetTrace_, nullptr);
        resetTrace_();
    }

    ScopedEnv library_{"ZAV_BDE_LIBRARY", IDAPI32};
    ScopedEnv version_{"ZAV_BDE_VERSION", nullptr};
    ScopedEnv init_{"ZAV_BDE_INIT_RESULT", nullptr};
    ScopedEnv sysVersion_{"ZAV_BDE_SYSVERSION_RESULT", nullptr};
    platform::DynamicLibrary standIn_;
    const char* (*trace_)() = nullptr;
    void (*resetTrace_)() = nullptr;
};

TEST_F(DatabaseEngineReadyTest, AnswersByTheEnginesResults) {
    struct Case {
        const char* init;
        const char* sysVersionResult;
        const char* version;
        bool ready;
        const char* calls;
    };
    // Init results 0 and 0x2A07 (10759 in decimal) go on to DbiExit and DbiGetSysVersion. Any
    // other init result stops after DbiInitFn and is never ready. Past init, ready needs a
    // sysversion result of 0 and a version of at least 500, so 499 and 0 fail with the full trace.
    const std::vector<Case> cases = {
        {"0", "0", "500", true, kFullTrace},
        {"0", "0", "501", true, kFullTrace},
        {"0", "0", "65535", true, kFullTrace},
        {"0", "0", "499", false, kFullTrace},
        {"0", "0", "0", false, kFullTrace},
        {"0x2A07", "0", "500", true, kFullTrace},  // already initialised goes on
        {"10759", "0", "499", false, kFullTrace},
        {"0x2A08", "0", "500", false, kInitOnly},
        {"0x2A06", "0", "500", false, kInitOnly},
        {"1", "0", "500", false, kInitOnly},
        {"65535", "0", "65535", false, kInitOnly},
        {"0", "1", "500", false, kFullTrace},
        {"0", "0x2A07", "500", false, kFullTrace},
        {"0x2A07", "0x2A07", "65535", false, kFullTrace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("init ") + c.init + ", sysversion " + c.sysVersionResult + ", version " + c.version);
        ScopedEnv init("ZAV_BDE_INIT_RESULT", c.init), result("ZAV_BDE_SYSVERSION_RESULT", c.sysVersionResult),
            version("ZAV_BDE_VERSION", c.version);
        // Without this reset the trace would also hold the calls of every earlier case.
        resetTrace_();
        EXPECT_EQ(DatabaseEngineReady(), c.ready);
        EXPECT_STREQ(trace_(), c.calls);
    }
}

TEST_F(DatabaseEngineReadyTest, WithoutTheLibraryOrItsCallsTheEngineIsNotReady) {
    {
        ScopedEnv missing("ZAV_BDE_LIBRARY", "/nonexistent/zav/libidapi32.so");
        EXPECT_FALSE(DatabaseEngineReady());
    }
    {
        // A library that loads but has none of the engine's calls.
        ScopedEnv other("ZAV_BDE_LIBRARY", "libm.so.6");
        EXPECT_FALSE(DatabaseEngineReady());
    }
    EXPECT_STREQ(trace_(), "") << "the stand-in was never called";
}

TEST(DatabaseEngineReady, UnloadsTheLibraryOnEveryWayOut) {
    ScopedEnv library("ZAV_BDE_LIBRARY", IDAPI32);
    for (const char* init : {"0", "1"}) {
        for (const char* version : {"500", "499"}) {
            ScopedEnv initResult("ZAV_BDE_INIT_RESULT", init), engineVersion("ZAV_BDE_VERSION", version);
            DatabaseEngineReady();
            void* handle = ::dlopen(IDAPI32, RTLD_NOW | RTLD_NOLOAD);
            EXPECT_EQ(handle, nullptr) << "init " << init << ", version " << version;
            // A handle returned by RTLD_NOLOAD still counts as a reference, so it is closed to
            // keep it from lingering into the next case.
            if (handle) ::dlclose(handle);
        }
    }
}

}  // namespace
}  // namespace zav
