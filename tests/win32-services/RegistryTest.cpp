// The registry through RegOpenKeyExA, RegCreateKeyExA, RegQueryValueExA and RegSetValueExA.
// Every case works below a key of its own that the fixture deletes afterwards.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/Registry.h"

namespace zav::platform {
namespace {

// Every value other than LocalMachine maps to HKEY_CURRENT_USER.
HKEY RootKey(RegistryRoot root) { return root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name and the process id give each test and each run its own key, e.g.
        // "SOFTWARE\ZavW32Test\RootsAreSeparate-1234", so runs side by side do not share values.
        base_ = std::string("SOFTWARE\\ZavW32Test\\") + info->name() + "-" + std::to_string(::GetCurrentProcessId());
    }
    void TearDown() override {
        // Both roots are cleaned because RootsAreSeparate also writes below HKEY_LOCAL_MACHINE;
        // the result is ignored, since most tests never create the machine's key.
        for (RegistryRoot root : {RegistryRoot::CurrentUser, RegistryRoot::LocalMachine})
            ::RegDeleteTreeA(RootKey(root), base_.c_str());
    }

    // The raw data and type of a value as the registry holds it; nothing when it is not there.
    static std::optional<std::pair<DWORD, std::string>> Raw(RegistryRoot root, const std::string& path,
                                                            const std::string& name) {
        // Values over 512 bytes fail the read and so come back as nothing; every value these tests
        // write is far shorter.
        char data[512];
        DWORD size = sizeof data, type = 0;
        // RRF_RT_ANY accepts any value type, and RRF_NOEXPAND keeps REG_EXPAND_SZ text as stored
        // instead of expanding it.
        if (::RegGetValueA(RootKey(root), path.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, data,
                           &size) != ERROR_SUCCESS)
            return std::nullopt;
        // The size after the call is the stored byte count, so a REG_SZ keeps its NUL: "AB123"
        // gives 6 bytes.
        return std::make_pair(type, std::string(data, size));
    }

    static bool KeyExists(RegistryRoot root, const std::string& path) {
        HKEY key = nullptr;
        // A read-only open never creates the key, so this checks existence without changing the
        // registry.
        if (::RegOpenKeyExA(RootKey(root), path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        ::RegCloseKey(key);
        return true;
    }

    std::string base_;
};

TEST_F(RegistryTest, CreatedKeyHoldsWhatIsWrittenAndAnotherOpenReadsIt) {
    const std::string path = base_ + "\\Tornivo\\Zav\\2.50";
    // The test expects the leading and trailing separators to be dropped and all three missing
    // parents below base_ to be created.
    auto key = RegistryKey::Open(RegistryRoot::CurrentUser, "\\" + path + "\\", true);
    ASSERT_TRUE(key) << "a missing key with missing parents is created";
    EXPECT_TRUE(KeyExists(RegistryRoot::CurrentUser, path));

    ASSERT_TRUE(key->WriteString("PlanKundenummer", "AB123"));
    ASSERT_TRUE(key->WriteString("", "standard"));
    EXPECT_EQ(key->ReadString("PlanKundenummer"), "AB123");
    // Registry value names are case-insensitive, so any spelling reaches the same value.
    EXPECT_EQ(key->ReadString("plankundenummer"), "AB123") << "value names compare without case";
    EXPECT_EQ(key->ReadString(""), "standard") << "the default value";
    EXPECT_EQ(key->ReadString("Mangler"), std::nullopt);

    // What the registry holds: REG_SZ with its terminating NUL.
    auto raw = Raw(RegistryRoot::CurrentUser, path, "PlanKundenummer");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->first, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(raw->second, std::string("AB123", 6));

    auto again = RegistryKey::Open(RegistryRoot::CurrentUser, path, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ReadString("PlanKundenummer"), "AB123");
    ASSERT_TRUE(again->WriteString("PlanKundenummer", "CD456"));
    // The key opened first sees the value written through the second, so the value is not held in
    // the object.
    EXPECT_EQ(key->ReadString("PlanKundenummer"), "CD456") << "each read sees the registry as it is now";
}

TEST_F(RegistryTest, MissingKeyDoesNotOpenForReading) {
    EXPECT_FALSE(RegistryKey::Open(RegistryRoot::CurrentUser, base_ + "\\Finnes\\Ikke", false));
    EXPECT_FALSE(KeyExists(RegistryRoot::CurrentUser, base_ + "\\Finnes")) << "a read-only open creates nothing";
    ASSERT_TRUE(RegistryKey::Open(RegistryRoot::CurrentUser, base_, true));
    EXPECT_FALSE(RegistryKey::Open(RegistryRoot::CurrentUser, base_ + "\\Barn", false)) << "parent alone";
    EXPECT_TRUE(RegistryKey::Open(RegistryRoot::CurrentUser, base_, false));
    // An empty path names the root key itself.
    EXPECT_TRUE(RegistryKey::Open(RegistryRoot::CurrentUser, "", false)) << "the root itself always opens";
}

TEST_F(RegistryTest, PathWithAnEmptyPartIsRefused) {
    // The doubled separator leaves an empty part between them; it is refused before anything is
    // created, so not even base_ exists afterwards.
    EXPECT_FALSE(RegistryKey::Open(RegistryRoot::CurrentUser, base_ + "\\\\a", true));
    EXPECT_FALSE(KeyExists(RegistryRoot::CurrentUser, base_));
}

TEST_F(RegistryTest, RootsAreSeparate) {
    auto machine = RegistryKey::Open(RegistryRoot::LocalMachine, base_, true);
    ASSERT_TRUE(machine) << "Wine runs the tests elevated, so the machine's root is writable";
    ASSERT_TRUE(machine->WriteString("Hvor", "maskin"));
    auto user = RegistryKey::Open(RegistryRoot::CurrentUser, base_, true);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->ReadString("Hvor"), std::nullopt);
    ASSERT_TRUE(user->WriteString("Hvor", "bruker"));
    EXPECT_EQ(machine->ReadString("Hvor"), "maskin");
    // Seven bytes, "maskin" and its NUL: the user's write did not touch the machine's value.
    EXPECT_EQ(Raw(RegistryRoot::LocalMachine, base_, "Hvor")->second, std::string("maskin", 7));
    EXPECT_EQ(RegistryFile(RegistryRoot::LocalMachine), "HKEY_LOCAL_MACHINE");
    EXPECT_EQ(RegistryFile(RegistryRoot::CurrentUser), "HKEY_CURRENT_USER");
}

TEST_F(RegistryTest, AnsiBytesGoThroughUnchanged) {
    // "Blåbær" in Windows-1252, the ANSI code page of the prefix.
    const std::string ansi = "Bl\xE5" "b\xE6r";
    auto key = RegistryKey::Open(RegistryRoot::CurrentUser, base_, true);
    ASSERT_TRUE(key);
    // The literal is split after \xE5 because 'b' is a hex digit and would otherwise join that
    // escape.
    ASSERT_TRUE(key->WriteString("Navn", ansi));
    EXPECT_EQ(key->ReadString("Navn"), ansi);
    // The six bytes plus one NUL are stored as given, with no code-page conversion on the way.
    EXPECT_EQ(Raw(RegistryRoot::CurrentUser, base_, "Navn")->second, ansi + '\0');
}

TEST_F(RegistryTest, ValuesOfOtherTypesAreNoStringsAndAWriteReplacesThem) {
    auto key = RegistryKey::Open(RegistryRoot::CurrentUser, base_, true);
    ASSERT_TRUE(key);
    const DWORD number = 7;
    // A REG_DWORD is written past RegistryKey, straight to the registry.
    ASSERT_EQ(::RegSetKeyValueA(HKEY_CURRENT_USER, base_.c_str(), "Tall", REG_DWORD, &number, sizeof number),
              ERROR_SUCCESS);
    // A value of a non-string type reads as absent, not as its bytes.
    EXPECT_EQ(key->ReadString("Tall"), std::nullopt);
    ASSERT_TRUE(key->WriteString("Tall", "sju"));
    EXPECT_EQ(key->ReadString("Tall"), "sju");
    EXPECT_EQ(Raw(RegistryRoot::CurrentUser, base_, "Tall")->first, static_cast<DWORD>(REG_SZ));

    // A string stored without its NUL (as some writers leave it) reads the same.
    ASSERT_EQ(::RegSetKeyValueA(HKEY_CURRENT_USER, base_.c_str(), "Uten", REG_SZ, "abc", 3), ERROR_SUCCESS);
    // Stored as three bytes without a NUL; the read still gives exactly "abc".
    EXPECT_EQ(key->ReadString("Uten"), "abc");
    // An expandable string is a string, read as stored.
    ASSERT_EQ(::RegSetKeyValueA(HKEY_CURRENT_USER, base_.c_str(), "Sti", REG_EXPAND_SZ, "%TEMP%\\x", 9),
              ERROR_SUCCESS);
    // Nine bytes are the eight characters plus the NUL; the text comes back unexpanded.
    EXPECT_EQ(key->ReadString("Sti"), "%TEMP%\\x");
}

TEST_F(RegistryTest, TextsThatNoStringLineCarriesAreRefusedAndTheOldValueStays) {
    auto key = RegistryKey::Open(RegistryRoot::CurrentUser, base_, true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteString("Verdi", "gammel"));
    // The third text is built with an explicit length of 5 so that its embedded NUL is kept; a
    // plain literal would stop at the NUL.
    for (const std::string& bad : {std::string("to\nlinjer"), std::string("cr\r"), std::string("nul\0x", 5)}) {
        EXPECT_FALSE(key->WriteString("Verdi", bad));
        // The same characters are refused in a value name as well as in the data.
        EXPECT_FALSE(key->WriteString(bad, "ny"));
    }
    EXPECT_EQ(key->ReadString("Verdi"), "gammel");
}

TEST_F(RegistryTest, KeyDeletedMeanwhileIsCreatedAgainByAWrite) {
    auto key = RegistryKey::Open(RegistryRoot::CurrentUser, base_ + "\\Borte", true);
    ASSERT_TRUE(key);
    // The whole tree, "Borte" included, is deleted while the key object is still alive.
    ASSERT_EQ(::RegDeleteTreeA(HKEY_CURRENT_USER, base_.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(key->ReadString("x"), std::nullopt);
    // The write creates the deleted key path again.
    ASSERT_TRUE(key->WriteString("x", "igjen"));
    EXPECT_EQ(key->ReadString("x"), "igjen");
    EXPECT_TRUE(KeyExists(RegistryRoot::CurrentUser, base_ + "\\Borte"));
}

}  // namespace
}  // namespace zav::platform
