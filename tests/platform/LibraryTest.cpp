// Libraries loaded at run time, and the database engine's stand-in that the tests load.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Library.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace zav::platform {
namespace {

using test::ScopedEnv;

// Whether the stand-in is in this process at all (RTLD_NOLOAD loads nothing).
bool StandInResident() {
    // RTLD_NOLOAD returns a handle only if the library is already in the process; the dlclose
    // drops the reference that this lookup added, so the check itself does not keep the library
    // loaded.
    void* handle = ::dlopen(IDAPI32, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

TEST(DynamicLibrary, LoadsResolvesAndUnloads) {
    // The library must be absent at the start, or the unload checks below could not show that
    // DynamicLibrary released it.
    ASSERT_FALSE(StandInResident());
    {
        DynamicLibrary library;
        EXPECT_FALSE(library.IsLoaded());
        // Symbol on an object with nothing loaded returns null.
        EXPECT_EQ(library.Symbol("DbiInitFn"), nullptr);
        ASSERT_TRUE(library.Load(IDAPI32));
        EXPECT_TRUE(library.IsLoaded());
        EXPECT_TRUE(StandInResident());
        for (const char* name : {"DbiInitFn", "DbiExit", "DbiGetSysVersion"})
            EXPECT_NE(library.Symbol(name), nullptr) << name;
        EXPECT_EQ(library.Symbol("DbiOpenDatabase"), nullptr);
        EXPECT_EQ(library.Symbol(nullptr), nullptr);
    }
    // Once the only handle is closed, the library leaves the process, which the NOLOAD probe
    // detects.
    EXPECT_FALSE(StandInResident()) << "the destructor unloads";

    DynamicLibrary library;
    ASSERT_TRUE(library.Load(IDAPI32));
    library.Unload();
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_FALSE(StandInResident());
    library.Unload();  // twice is harmless
}

TEST(DynamicLibrary, FailsForWhatIsNoLibrary) {
    zav::test::TempDir tmp("zav-library");
    std::string text = tmp.File("tekst.so");
    ::FILE* file = std::fopen(text.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("ingen ELF-fil\n", file);
    std::fclose(file);
    // A missing file, a text file, a folder and a bare name that is on no search path all fail,
    // and each leaves the object unloaded.
    for (const std::string& name : {tmp.File("mangler.so"), text, tmp.Path(), std::string("libfinnesikke-zav.so")}) {
        SCOPED_TRACE(name);
        DynamicLibrary library;
        EXPECT_FALSE(library.Load(name));
        EXPECT_FALSE(library.IsLoaded());
    }
    DynamicLibrary empty;
    // dlopen with a null name opens the main program; an empty name must not be treated the same
    // way, so "main" must not resolve afterwards.
    EXPECT_FALSE(empty.Load("")) << "an empty name must not hand back the program itself";
    EXPECT_EQ(empty.Symbol("main"), nullptr);
}

TEST(DynamicLibrary, MovesOwnership) {
    DynamicLibrary first;
    ASSERT_TRUE(first.Load(IDAPI32));
    DynamicLibrary second(std::move(first));
    // A move leaves the source unloaded and the handle with the destination.
    EXPECT_FALSE(first.IsLoaded());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_NE(second.Symbol("DbiExit"), nullptr);
    DynamicLibrary third;
    third = std::move(second);
    EXPECT_FALSE(second.IsLoaded());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(StandInResident());
    // Assigning an empty object releases the handle third held; it was the only one, so the
    // library leaves the process.
    third = DynamicLibrary();
    EXPECT_FALSE(StandInResident()) << "assigning over a loaded library unloads it";
}

TEST(DynamicLibrary, LoadingAgainReplacesTheLibrary) {
    DynamicLibrary library;
    ASSERT_TRUE(library.Load(IDAPI32));
    // A failed Load still lets go of the library that was loaded before, instead of keeping it.
    EXPECT_FALSE(library.Load("libfinnesikke-zav.so"));
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_FALSE(StandInResident());
}

TEST(DatabaseEngineLibrary, NamedByTheEnvironment) {
    {
        ScopedEnv name("ZAV_BDE_LIBRARY", "/opt/bde/libidapi32.so");
        EXPECT_EQ(DatabaseEngineLibrary(), "/opt/bde/libidapi32.so");
    }
    {
        // An empty value counts as unset and gives the default bare name, which dlopen looks up on
        // its usual search path.
        ScopedEnv name("ZAV_BDE_LIBRARY", "");
        EXPECT_EQ(DatabaseEngineLibrary(), "libidapi32.so");
    }
    ScopedEnv name("ZAV_BDE_LIBRARY", nullptr);
    EXPECT_EQ(DatabaseEngineLibrary(), "libidapi32.so");
}

// The stand-in's answers as the environment sets them.
class StandIn : public ::testing::Test {
protected:
    using SysVersionProc = uint16_t (*)(void*);
    using InitProc = uint16_t (*)(uint16_t, void*);

    void SetUp() override {
        ASSERT_TRUE(library_.Load(IDAPI32));
        sysVersion_ = reinterpret_cast<SysVersionProc>(library_.Symbol("DbiGetSysVersion"));
        init_ = reinterpret_cast<InitProc>(library_.Symbol("DbiInitFn"));
        ASSERT_NE(sysVersion_, nullptr);
        ASSERT_NE(init_, nullptr);
    }
    // The version the record reports, or nothing when the call fails.
    std::optional<uint16_t> Version() {
        // The record is filled with 0xAB so that writes show up: the first two bytes carry the
        // version, and every byte from 32 on must stay untouched.
        unsigned char record[64];
        std::memset(record, 0xAB, sizeof record);
        if (sysVersion_(record) != 0) return std::nullopt;
        uint16_t version;
        // memcpy because the byte array need not be aligned for a uint16_t; the value is read in
        // host byte order.
        std::memcpy(&version, record, sizeof version);
        for (size_t i = 32; i < sizeof record; ++i)
            if (record[i] != 0xAB) ADD_FAILURE() << "byte " << i << " of the record was written";
        return version;
    }

    DynamicLibrary library_;
    SysVersionProc sysVersion_ = nullptr;
    InitProc init_ = nullptr;
};

TEST_F(StandIn, ReadsItsSettingsAtEachCall) {
    struct Case {
        const char* text;  // null: unset
        uint16_t version;
    };
    // Decimal and 0x or 0X hex are accepted, surrounding blanks are trimmed and leading zeros are
    // allowed; values above 65535, negative values, empty text, partly numeric text or text with
    // inner blanks all fall back to 500.
    const std::vector<Case> cases = {
        {nullptr, 500}, {"501", 501}, {"0x1F4", 500}, {"0X1f5", 501}, {" 499 ", 499},   {"65535", 65535},
        {"0", 0},       {"", 500},    {"abc", 500},   {"65536", 500}, {"-1", 500},      {"12x", 500},
        {"0x", 500},    {"5 0", 500}, {"0x10000", 500}, {"00000000000000000000000000501", 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        // The variable changes between calls on one loaded library, which shows it is read at
        // every call and not once at load.
        ScopedEnv version("ZAV_BDE_VERSION", c.text);
        EXPECT_EQ(Version(), c.version);
    }
}

TEST_F(StandIn, ResultsComeFromTheEnvironment) {
    {
        // A non-zero result makes the call fail, and a failing call writes nothing into the
        // record.
        ScopedEnv result("ZAV_BDE_SYSVERSION_RESULT", "0x2A07");
        unsigned char record[64] = {};
        EXPECT_EQ(sysVersion_(record), 0x2A07);
        EXPECT_EQ(record[0], 0) << "a failed call leaves the record alone";
    }
    // A null record fails with a non-zero code even when no result variable is set.
    EXPECT_NE(sysVersion_(nullptr), 0) << "no record, no answer";
    unsigned char env[1024] = {};
    EXPECT_EQ(init_(500, env), 0);
    // The value is read as decimal: 10759 is 0x2A07, the code the init call then returns.
    ScopedEnv init("ZAV_BDE_INIT_RESULT", "10759");
    EXPECT_EQ(init_(500, env), 0x2A07);
}

}  // namespace
}  // namespace zav::platform
