// Folders, the version test and the elevation query on Windows.

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/Folders.h"
#include "tests/win32-services/Win32TestSupport.h"

namespace zav::platform {
namespace {

// True only when the path exists and carries the directory bit; a missing path gives
// INVALID_FILE_ATTRIBUTES, which has every bit set, so the directory test alone would wrongly
// accept it.
bool IsFolder(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The system's version as the kernel reports it (RtlGetVersion, which no compatibility layer
// adjusts).
OSVERSIONINFOW KernelVersion() {
    using RtlGetVersionProc = LONG(WINAPI*)(OSVERSIONINFOW*);
    // Zeroed first so that, if RtlGetVersion cannot be found, the caller gets major version 0,
    // which the version test rejects with its ASSERT_GT.
    OSVERSIONINFOW info{};
    // RtlGetVersion reads this size to know which version structure it was given, so it must be
    // set before the call.
    info.dwOSVersionInfoSize = sizeof info;
    auto get = reinterpret_cast<RtlGetVersionProc>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "RtlGetVersion")));
    if (get != nullptr) get(&info);
    return info;
}

TEST(Win32Folders, SystemFoldersExist) {
    const std::string appData = AppDataFolder();
    ASSERT_FALSE(appData.empty());
    EXPECT_TRUE(IsFolder(appData)) << appData;
    EXPECT_EQ(ConfigFolder(), appData);
    EXPECT_TRUE(IsFolder(HomeFolder())) << HomeFolder();

    auto temp = TempFolder();
    ASSERT_TRUE(temp);
    EXPECT_TRUE(IsFolder(*temp)) << *temp;
    // The folder comes back without a trailing backslash, while GetTempPathA ends its answer with
    // one, so the comparison below adds it back.
    EXPECT_NE(temp->back(), '\\') << "names are joined with a separator of their own";
    char expected[MAX_PATH + 1];
    // GetTempPathA returns the length without the NUL, e.g. 8 for "C:\Temp\", which TempFolder
    // should give as "C:\Temp".
    const DWORD length = ::GetTempPathA(sizeof expected, expected);
    EXPECT_EQ(*temp + "\\", std::string(expected, length));
}

TEST(Win32Folders, CreateDirectoriesMakesEveryMissingFolder) {
    test::Win32TempDir tmp;
    struct Case {
        const char* path;
        const char* made;
    } cases[] = {
        {"a\\b\\c", "a\\b\\c"},
        {"d/e/f/", "d\\e\\f"},          // forward slashes and a trailing separator
        {"g\\\\h", "g\\h"},              // separators in a row add no folder
        {"a\\b\\c", "a\\b\\c"},          // all there already
    };
    // The cases share one temp folder and run in order, so the last one finds "a\b\c" already made
    // and checks that existing folders still count as success.
    for (const Case& c : cases) {
        EXPECT_TRUE(CreateDirectories(tmp.Path() + "\\" + c.path)) << c.path;
        EXPECT_TRUE(IsFolder(tmp.File(c.made))) << c.path;
    }
    // A drive root and a folder beside it: the root is never created, only what follows it.
    EXPECT_TRUE(CreateDirectories(tmp.Path().substr(0, 3)));
}

TEST(Win32Folders, CreateDirectoriesFailsWhereAFileIsInTheWay) {
    test::Win32TempDir tmp;
    HANDLE file = ::CreateFileA(tmp.File("fil").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ::CloseHandle(file);
    // A plain file at the target, or at a parent on the way, makes the call fail, and nothing is
    // made below it.
    EXPECT_FALSE(CreateDirectories(tmp.File("fil")));
    EXPECT_FALSE(CreateDirectories(tmp.File("fil\\under")));
    EXPECT_FALSE(IsFolder(tmp.File("fil\\under")));
    EXPECT_FALSE(CreateDirectories(""));
}

TEST(Win32Folders, NothingIsHandedToAnotherUser) {
    test::Win32TempDir tmp;
    EXPECT_TRUE(GiveToInvokingUser(tmp.Path()));
}

TEST(Win32Version, AnswersAsTheKernelVersionCompares) {
    const OSVERSIONINFOW kernel = KernelVersion();
    ASSERT_GT(kernel.dwMajorVersion, 0u);
    const unsigned major = kernel.dwMajorVersion, minor = kernel.dwMinorVersion;
    struct Case {
        unsigned major, minor;
        bool expected;
    } cases[] = {
        {major, minor, true},
        {major, minor + 1, false},
        {major + 1, 0, false},
        {major - 1, 99, true},  // the minor counts only when the majors are equal
        {5, 1, true},
        {6, 0, major >= 6},
    };
    for (const Case& c : cases) {
        // An answer is always expected here, never an empty optional.
        EXPECT_EQ(OsVersionAtLeast(c.major, c.minor), std::optional<bool>(c.expected)) << c.major << "." << c.minor;
    }
}

TEST(Win32Elevation, TokenAnswers) {
    const std::optional<bool> elevated = TokenElevation();
    ASSERT_TRUE(elevated.has_value()) << "every system since Vista answers";
    // Only under Wine is the value itself checked; on Windows either answer passes.
    if (test::UnderWine()) {
        EXPECT_TRUE(*elevated) << "Wine reports its processes as elevated";
    }
}

}  // namespace
}  // namespace zav::platform
