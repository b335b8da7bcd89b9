// The registry files: reading, writing, what a write keeps, malformed files, atomic replacement
// and two writers at once.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace zav::platform {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// The key path starts with a backslash; paths are accepted with or without one, as later tests
// open both forms.
constexpr const char* kKey = "\\SOFTWARE\\Tornivo\\Zav\\2.50";

// A file in the layout the Windows tools write: BOM, CR LF, other roots, types and comments.
const std::string kRich =
    "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; made by hand\r\n"
    "[HKEY_CURRENT_USER\\SOFTWARE\\Tornivo\\Zav\\2.50]\r\n"
    "@=\"standard\"\r\n"
    "\"Katalog\"=\"C:\\\\Program Files\\\\Zav \\\"2\\\"\"\r\n"
    "\"Teller\"=dword:0000002a\r\n"
    "\"Sti\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00,\\\r\n"
    "  41,00,42,00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tornivo\\Zav\\2.50]\r\n"
    "\"PlanKundenummer\"=\"fra feil rot\"\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\SOFTWARE\\Annen]\r\n"
    "\"Data\"=hex:01,02,03,\\\r\n"
    "  04,05\r\n";

// Fixture that points both registry files into a fresh temporary folder through ZAV_REGISTRY_USER
// and ZAV_REGISTRY_MACHINE, so that no test touches any other registry file.
class RegistryTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return tmp_.File(name); }
    // Writes raw bytes to the user file without going through the registry code, either to set up
    // an exact layout or to change the file behind a key that is already open.
    void Write(const std::string& text) const { std::ofstream(file_, std::ios::binary) << text; }
    std::string Read() const {
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every key opened through this helper uses the current user's root, whose file is file_.
    static std::optional<RegistryKey> OpenUser(const std::string& path, bool create) {
        return RegistryKey::Open(RegistryRoot::CurrentUser, path, create);
    }
    // The names in the registry file's folder other than the file and its lock.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(file_).parent_path())) {
            std::string name = entry.path().filename().string();
            if (name != "user.reg" && name != "user.reg.lock") names.push_back(name);
        }
        return names;
    }

    zav::test::TempDir tmp_{"zav-registry"};
    std::string file_ = Path("user.reg");
    // file_ must be initialised before user_ reads its c_str; the order of the members guarantees
    // this.
    ScopedEnv user_{"ZAV_REGISTRY_USER", file_.c_str()};
    ScopedEnv machine_{"ZAV_REGISTRY_MACHINE", Path("machine.reg").c_str()};
};

TEST_F(RegistryTest, CreatingAKeyMakesTheFileFoldersAndParentKeys) {
    // A nested file path whose folders do not exist yet.
    std::string nested = Path("a/b/user.reg");
    ScopedEnv user("ZAV_REGISTRY_USER", nested.c_str());
    // Opening with create makes the folders, the file and every missing parent key, and each
    // parent gets its own empty section.
    auto key = OpenUser(kKey, true);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->WriteString("PlanKundenummer", "AB123"));

    std::ifstream in(nested, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // A new file has LF line ends, no BOM, and one blank line before each key section.
    EXPECT_EQ(text,
              "Windows Registry Editor Version 5.00\n"
              "\n"
              "[HKEY_CURRENT_USER\\SOFTWARE]\n"
              "\n"
              "[HKEY_CURRENT_USER\\SOFTWARE\\Tornivo]\n"
              "\n"
              "[HKEY_CURRENT_USER\\SOFTWARE\\Tornivo\\Zav]\n"
              "\n"
              "[HKEY_CURRENT_USER\\SOFTWARE\\Tornivo\\Zav\\2.50]\n"
              "\"PlanKundenummer\"=\"AB123\"\n");
    // The parent now exists because it has its own line; the machine root's file still has no such
    // key.
    EXPECT_TRUE(OpenUser("SOFTWARE\\Tornivo", false));
    EXPECT_FALSE(RegistryKey::Open(RegistryRoot::LocalMachine, kKey, false)) << "the other root is another file";
}

TEST_F(RegistryTest, ValuesSurviveAReopen) {
    // The values cover backslashes, quotes, an empty value, non-ASCII text and the empty name,
    // which is the key's default value and is written as @.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"Katalog", "C:\\Program Files\\Zav"},
        {"Sitat", "han sa \"hei\" \\ og gikk"},
        {"Kopifiler", "ab1.bak;1;0;a;ab2.zip;2;0;b"},
        {"Tom", ""},
        {"Blåbær", "æøå ÆØÅ"},
        {"", "standardverdi"},
    };
    {
        auto key = OpenUser(kKey, true);
        ASSERT_TRUE(key);
        for (const auto& [name, value] : values) EXPECT_TRUE(key->WriteString(name, value)) << name;
        for (const auto& [name, value] : values) EXPECT_EQ(key->ReadString(name), value) << "after its own write";
    }
    auto again = OpenUser(kKey, false);
    ASSERT_TRUE(again);
    for (const auto& [name, value] : values) EXPECT_EQ(again->ReadString(name), value) << name;
    // In the file, backslashes and quotes inside a value are escaped with a backslash.
    EXPECT_NE(Read().find("\"Katalog\"=\"C:\\\\Program Files\\\\Zav\"\n"), std::string::npos);
    EXPECT_NE(Read().find("\"Sitat\"=\"han sa \\\"hei\\\" \\\\ og gikk\"\n"), std::string::npos);
    EXPECT_NE(Read().find("@=\"standardverdi\"\n"), std::string::npos);
}

// kRich mixes a BOM, CR LF, a comment, other value types and other roots; only string lines under
// the user's root and exactly this key read as strings.
TEST_F(RegistryTest, ReadsTheRichLayout) {
    Write(kRich);
    auto key = OpenUser(kKey, false);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadString(""), "standard");
    EXPECT_EQ(key->ReadString("Katalog"), "C:\\Program Files\\Zav \"2\"");
    EXPECT_EQ(key->ReadString("Teller"), std::nullopt) << "a dword is no string";
    EXPECT_EQ(key->ReadString("Sti"), std::nullopt) << "an expandable string in hex is no string line";
    EXPECT_EQ(key->ReadString("PlanKundenummer"), std::nullopt) << "that line is under HKEY_LOCAL_MACHINE";
    EXPECT_EQ(key->ReadString("Mangler"), std::nullopt);
    EXPECT_TRUE(OpenUser("SOFTWARE\\Annen", false));
    // Reading does not infer a parent from a deeper key: SOFTWARE's child here has no section of
    // its own in kRich.
    EXPECT_FALSE(OpenUser("SOFTWARE\\Tornivo", false)) << "a parent exists only with its own line";
    EXPECT_FALSE(OpenUser("SOFTWARE\\Tornivo\\Zav\\2.50\\Under", false));
    // The empty path names the root itself.
    EXPECT_TRUE(OpenUser("", false)) << "the root always exists";
}

TEST_F(RegistryTest, AWriteChangesOnlyItsOwnLine) {
    struct Case {
        const char* what;
        const char* name;
        const char* value;
        std::string expected;
    };
    // Builds each expected file from kRich by swapping one exact piece of text; a piece that is
    // not found gives "(not found)", so a typo in a case fails visibly.
    auto replaced = [](const std::string& from, const std::string& to) {
        std::string text = kRich;
        size_t at = text.find(from);
        return at == std::string::npos ? std::string("(not found)") : text.replace(at, from.size(), to);
    };
    // Names match without case, but the existing line keeps its spelling. A value of another type
    // is replaced by a string line, and a continued hex value goes together with its continuation
    // line. A new name is appended after the key's last value, using the file's own CR LF.
    const std::vector<Case> cases = {
        {"a string value", "KATALOG", "D:\\Zav",
         replaced("\"Katalog\"=\"C:\\\\Program Files\\\\Zav \\\"2\\\"\"\r\n", "\"Katalog\"=\"D:\\\\Zav\"\r\n")},
        {"the default value keeps its @", "", "ny", replaced("@=\"standard\"\r\n", "@=\"ny\"\r\n")},
        {"a dword becomes a string", "teller", "42",
         replaced("\"Teller\"=dword:0000002a\r\n", "\"Teller\"=\"42\"\r\n")},
        {"a continued hex value goes whole", "Sti", "%PATH%",
         replaced("\"Sti\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00,\\\r\n  41,00,42,00\r\n",
                  "\"Sti\"=\"%PATH%\"\r\n")},
        {"a new value follows the key's last value, with the file's CR LF", "PlanKundenummer", "AB123",
         replaced("  41,00,42,00\r\n", "  41,00,42,00\r\n\"PlanKundenummer\"=\"AB123\"\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Write(kRich);
        auto key = OpenUser(kKey, false);
        ASSERT_TRUE(key);
        // Each case starts again from kRich, and the value must read back through a fresh open.
        EXPECT_TRUE(key->WriteString(c.name, c.value));
        EXPECT_EQ(Read(), c.expected);
        EXPECT_EQ(OpenUser(kKey, false)->ReadString(c.name), c.value);
    }
}

TEST_F(RegistryTest, ANewKeyGoesAtTheEndOfAFileWithoutFinalLineEnd) {
    // The file has no final line end, so the write must end the last line first, or "B" would join
    // "A"'s line.
    Write("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE]\n\"A\"=\"1\"");
    auto key = OpenUser("SOFTWARE", false);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->WriteString("B", "2"));
    EXPECT_EQ(Read(),
              "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE]\n\"A\"=\"1\"\n\"B\"=\"2\"\n");
    // A new key goes at the end, with one blank line before its section.
    ASSERT_TRUE(OpenUser("SOFTWARE\\Ny", true));
    EXPECT_EQ(Read(),
              "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE]\n\"A\"=\"1\"\n\"B\"=\"2\"\n"
              "\n[HKEY_CURRENT_USER\\SOFTWARE\\Ny]\n");
}

TEST_F(RegistryTest, ALoneCarriageReturnAtTheEndStaysReadable) {
    // A lone CR at the end counts as a line end for reading; the new section is added after it
    // with CR LF in the file's style, and the lone CR stays in place.
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE]\r\n\"A\"=\"1\"\r";
    Write(text);
    auto key = OpenUser("SOFTWARE", false);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadString("A"), "1");
    ASSERT_TRUE(OpenUser("SOFTWARE\\Ny", true));
    EXPECT_EQ(Read(), text + "\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Ny]\r\n");
    EXPECT_EQ(OpenUser("SOFTWARE", false)->ReadString("A"), "1");
    EXPECT_TRUE(OpenUser("SOFTWARE\\Ny", false)->WriteString("B", "2"));
    EXPECT_EQ(OpenUser("SOFTWARE\\Ny", false)->ReadString("B"), "2");
}

TEST_F(RegistryTest, TheRootHoldsValuesUnderItsOwnLine) {
    // Creating the root in a new file writes only the header; the root gets a section of its own
    // only when it holds a value.
    auto root = OpenUser("", true);
    ASSERT_TRUE(root);
    EXPECT_EQ(Read(), "Windows Registry Editor Version 5.00\n");
    EXPECT_TRUE(root->WriteString("X", "1"));
    // The root's section is the bare root name.
    EXPECT_EQ(Read(), "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER]\n\"X\"=\"1\"\n");
    // A lone backslash also names the root, and value names match without case.
    EXPECT_EQ(OpenUser("\\", false)->ReadString("x"), "1");
}

TEST_F(RegistryTest, NamesCompareWithoutCase) {
    // This section differs in case and ends with a backslash, yet it names the same key.
    Write("Windows Registry Editor Version 5.00\n\n"
          "[hkey_current_user\\Software\\TORNIVO\\zav\\2.50\\]\n"
          "\"planKUNDENUMMER\"=\"x1\"\n"
          "\n"
          "[HKEY_CURRENT_USER\\Programvare\\Blåbær]\n"
          "\"Størrelse\"=\"stor\"\n");
    auto key = OpenUser(kKey, false);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadString("PlanKundenummer"), "x1");
    EXPECT_TRUE(key->WriteString("PLANKUNDENUMMER", "x2"));
    EXPECT_NE(Read().find("\"planKUNDENUMMER\"=\"x2\"\n"), std::string::npos) << "the name keeps its spelling";
    EXPECT_EQ(Read().find("PLANKUNDENUMMER"), std::string::npos);

    // Case folding also covers Æ, Ø and Å, not only ASCII; a different letter, such as a in place
    // of å, does not match.
    auto norwegian = OpenUser("PROGRAMVARE\\BLÅBÆR", false);
    ASSERT_TRUE(norwegian);
    EXPECT_EQ(norwegian->ReadString("STØRRELSE"), "stor");
    EXPECT_FALSE(OpenUser("Programvare\\Blabar", false));
}

TEST_F(RegistryTest, ALaterLineOfTheSameNameCounts) {
    // K has two sections, and the later lines count for reading, both for a string ("second" over
    // "first") and for a type (B became a dword, so it is no string).
    Write("Windows Registry Editor Version 5.00\n\n"
          "[HKEY_CURRENT_USER\\K]\n\"A\"=\"first\"\n\"B\"=\"string\"\n\n"
          "[HKEY_CURRENT_USER\\K]\n\"a\"=\"second\"\n\"B\"=dword:00000001\n");
    auto key = OpenUser("K", false);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadString("A"), "second");
    EXPECT_EQ(key->ReadString("B"), std::nullopt);
    // The write changes the line that counts, which is the later one; the earlier line stays as it
    // was.
    EXPECT_TRUE(key->WriteString("A", "third"));
    EXPECT_EQ(OpenUser("K", false)->ReadString("A"), "third");
    EXPECT_NE(Read().find("\"A\"=\"first\""), std::string::npos) << "the earlier line stays as it was";
}

TEST_F(RegistryTest, AMissingFileOrKeyDoesNotOpenForReading) {
    // Reading from a missing file neither opens a key nor creates the file.
    EXPECT_FALSE(OpenUser(kKey, false));
    EXPECT_FALSE(fs::exists(file_)) << "reading creates nothing";
    Write("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Annen]\n");
    EXPECT_FALSE(OpenUser(kKey, false));
    // A doubled backslash gives an empty part and is refused, while leading and trailing
    // backslashes are accepted.
    EXPECT_FALSE(OpenUser("SOFTWARE\\\\Annen", false)) << "an empty part names no key";
    EXPECT_TRUE(OpenUser("\\SOFTWARE\\Annen\\", false));
}

TEST_F(RegistryTest, AnEmptyFileIsAnEmptyRegistry) {
    // A zero-length file behaves like a missing one: no key opens for reading, and creating writes
    // a fresh header.
    Write("");
    EXPECT_FALSE(OpenUser(kKey, false));
    auto key = OpenUser(kKey, true);
    ASSERT_TRUE(key);
    EXPECT_EQ(Read().rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
}

TEST_F(RegistryTest, AMalformedFileIsNeitherReadNorWritten) {
    struct Case {
        const char* what;
        std::string text;
    };
    const std::string head =
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Tornivo\\Zav\\2.50]\n";
    // Each file is refused as a whole, so deletion lines such as =- and [-...] are refused rather
    // than applied, and the bytes stay exactly as they were.
    const std::vector<Case> cases = {
        {"no header", "[HKEY_CURRENT_USER\\SOFTWARE\\Tornivo\\Zav\\2.50]\n\"A\"=\"1\"\n"},
        {"an old header", "REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Tornivo\\Zav\\2.50]\n"},
        {"a BOM alone", "\xEF\xBB\xBF"},
        {"a stray line", head + "Katalog=C:\\Zav\n"},
        {"a value before any key", "Windows Registry Editor Version 5.00\n\"A\"=\"1\"\n" + head},
        {"an unclosed name", head + "\"Katalog=\"x\"\n"},
        {"an unclosed value", head + "\"Katalog\"=\"x\n"},
        {"an unknown escape", head + "\"Katalog\"=\"C:\\Zav\"\n"},
        {"text after the value", head + "\"Katalog\"=\"x\" y\n"},
        {"no equals sign", head + "\"Katalog\" \"x\"\n"},
        {"data without a type", head + "\"Katalog\"=1234\n"},
        {"a value deletion", head + "\"Katalog\"=-\n"},
        {"a key deletion", head + "[-HKEY_CURRENT_USER\\SOFTWARE\\Tornivo]\n"},
        {"an unclosed key line", head + "[HKEY_CURRENT_USER\\SOFTWARE\n"},
        {"a continued line at the end", head + "\"Data\"=hex:01,02,\\\n"},
        {"a broken type tag", head + "\"Data\"=hex(:01\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Write(c.text);
        // Three calls per case: a read, a create of a path that might exist, and a create of a
        // path that certainly does not.
        EXPECT_FALSE(OpenUser(kKey, false));
        EXPECT_FALSE(OpenUser(kKey, true));
        EXPECT_FALSE(OpenUser("SOFTWARE\\Ny", true));
        EXPECT_EQ(Read(), c.text);
    }
}

TEST_F(RegistryTest, AWriteToAFileThatBecameMalformedFailsAndKeepsIt) {
    // The key is opened from a valid file, then the file is replaced behind it; the write reads
    // the file again and refuses the broken one.
    Write(kRich);
    auto key = OpenUser(kKey, false);
    ASSERT_TRUE(key);
    std::string broken = kRich + "dette er ingen linje\r\n";
    Write(broken);
    EXPECT_FALSE(key->WriteString("Katalog", "D:\\"));
    EXPECT_EQ(Read(), broken);
    // A refused write leaves no temporary file behind.
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RegistryTest, LineBreaksAndNulCannotBeWritten) {
    auto key = OpenUser(kKey, true);
    ASSERT_TRUE(key);
    std::string before = Read();
    // A CR or LF in a value or a name, and a NUL byte, are all refused before the file changes, so
    // none of these writes can split a line.
    EXPECT_FALSE(key->WriteString("A", "line\nbreak"));
    EXPECT_FALSE(key->WriteString("A", "line\rbreak"));
    EXPECT_FALSE(key->WriteString("A\n", "x"));
    EXPECT_FALSE(key->WriteString("A", std::string("nul\0byte", 8)));
    EXPECT_EQ(Read(), before);
    EXPECT_EQ(key->ReadString("A"), std::nullopt);
}

TEST_F(RegistryTest, AWriteReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    Write(kRich);
    // A mode other than the usual one, to show that the new file takes over the old file's mode.
    ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    auto key = OpenUser(kKey, false);
    ASSERT_TRUE(key);
    // Recording the inode before the write lets the test tell a rename into place from a rewrite
    // of the old file.
    struct stat before {};
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
    EXPECT_TRUE(key->WriteString("Katalog", "D:\\Zav"));
    struct stat after {};
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file was renamed into place";
    EXPECT_EQ(after.st_mode & 07777, 0640u) << "the mode stays";
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RegistryTest, AFailedWriteLeavesTheOldFile) {
    Write(kRich);
    auto key = OpenUser(kKey, false);
    ASSERT_TRUE(key);
    // A folder where the temporary file would go: the new text cannot be written, as root too.
    std::string temporary = file_ + ".part-" + std::to_string(::getpid());
    ASSERT_TRUE(fs::create_directory(temporary));
    EXPECT_FALSE(key->WriteString("Katalog", "D:\\Zav"));
    EXPECT_EQ(Read(), kRich);
    EXPECT_TRUE(fs::is_directory(temporary)) << "what the writer did not make, it does not remove";
    // The key still reads the old value after the failed write.
    EXPECT_EQ(key->ReadString("Katalog"), "C:\\Program Files\\Zav \"2\"");
    fs::remove(temporary);
    // Once the obstacle is removed, the same key object can write again.
    EXPECT_TRUE(key->WriteString("Katalog", "D:\\Zav"));
    EXPECT_EQ(OpenUser(kKey, false)->ReadString("Katalog"), "D:\\Zav");
}

TEST_F(RegistryTest, AWriteRecreatesAKeyRemovedMeanwhile) {
    auto key = OpenUser(kKey, true);
    ASSERT_TRUE(key);
    // The file is cut back to its header behind the open key; the write still succeeds, and the
    // value reads back.
    Write("Windows Registry Editor Version 5.00\n");
    EXPECT_TRUE(key->WriteString("Katalog", "C:\\Zav"));
    EXPECT_EQ(OpenUser(kKey, false)->ReadString("Katalog"), "C:\\Zav");
}

TEST_F(RegistryTest, TwoThreadsWritingAtOnceLoseNothing) {
    // The key is created once up front, so both writers can open it without create.
    ASSERT_TRUE(OpenUser(kKey, true));
    constexpr int kEach = 60;
    // Each thread opens its own key object and writes 60 distinct names; ok stays true only if the
    // open and every write succeed.
    auto writer = [](char tag, bool* ok) {
        auto key = RegistryKey::Open(RegistryRoot::CurrentUser, kKey, false);
        *ok = key.has_value();
        for (int i = 0; key && i < kEach; ++i)
            *ok = key->WriteString(std::string(1, tag) + std::to_string(i), std::to_string(i * 7)) && *ok;
    };
    bool okA = false, okB = false;
    std::thread a(writer, 'A', &okA), b(writer, 'B', &okB);
    a.join();
    b.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
    auto key = OpenUser(kKey, false);
    ASSERT_TRUE(key);
    // All 120 names must read back, so no write may start from a file that lacks the other
    // thread's latest write.
    for (char tag : {'A', 'B'})
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(key->ReadString(std::string(1, tag) + std::to_string(i)), std::to_string(i * 7)) << tag << i;
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    ASSERT_TRUE(OpenUser(kKey, true));
    constexpr int kEach = 40;
    std::vector<pid_t> children;
    for (char tag : {'P', 'Q'}) {
        // Forked children share no memory with the parent or with each other, so only coordination
        // through the file system keeps their writes apart.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child reports through its exit code and leaves with _exit, so it runs none of the
        // atexit handlers it inherited from the parent.
        if (pid == 0) {
            auto key = RegistryKey::Open(RegistryRoot::CurrentUser, kKey, false);
            bool ok = key.has_value();
            for (int i = 0; key && i < kEach; ++i)
                ok = key->WriteString(std::string(1, tag) + std::to_string(i), "v") && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Both children must end normally with status 0, which means every open and every write
        // succeeded.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto key = OpenUser(kKey, false);
    ASSERT_TRUE(key);
    for (char tag : {'P', 'Q'})
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(key->ReadString(std::string(1, tag) + std::to_string(i)), "v") << tag << i;
}

TEST_F(RegistryTest, TheMachineRootHasItsOwnFileAndName) {
    // The machine root is opened with create and writes machine.reg, leaving user.reg alone.
    auto key = RegistryKey::Open(RegistryRoot::LocalMachine, kKey, true);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->WriteString("Katalog", "C:\\Zav"));
    std::ifstream in(Path("machine.reg"), std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tornivo\\Zav\\2.50]\n\"Katalog\"=\"C:\\\\Zav\"\n"),
              std::string::npos);
    // The user's file still has no such key.
    EXPECT_FALSE(OpenUser(kKey, false));
}

TEST(RegistryFile, DefaultsFollowTheEnvironment) {
    // The sudo and pkexec variables are cleared, so the HOME set here is the one used.
    ScopedEnv sudo("SUDO_UID", nullptr), pkexec("PKEXEC_UID", nullptr);
    ScopedEnv home("HOME", "/home/kari");
    {
        // An unset user variable and an empty machine variable both fall back to the defaults: the
        // user file under the config folder's zav subfolder, and the machine file under /etc/zav.
        ScopedEnv user("ZAV_REGISTRY_USER", nullptr), machine("ZAV_REGISTRY_MACHINE", "");
        ScopedEnv config("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(RegistryFile(RegistryRoot::CurrentUser), "/home/kari/.config/zav/HKEY_CURRENT_USER.reg");
        EXPECT_EQ(RegistryFile(RegistryRoot::LocalMachine), "/etc/zav/HKEY_LOCAL_MACHINE.reg");
    }
    {
        // The trailing slash on XDG_CONFIG_HOME is dropped, so no doubled slash appears.
        ScopedEnv user("ZAV_REGISTRY_USER", ""), config("XDG_CONFIG_HOME", "/cfg/");
        EXPECT_EQ(RegistryFile(RegistryRoot::CurrentUser), "/cfg/zav/HKEY_CURRENT_USER.reg");
    }
    {
        // Values that are set are used as given for each root.
        ScopedEnv user("ZAV_REGISTRY_USER", "/x/u.reg"), machine("ZAV_REGISTRY_MACHINE", "/x/m.reg");
        EXPECT_EQ(RegistryFile(RegistryRoot::CurrentUser), "/x/u.reg");
        EXPECT_EQ(RegistryFile(RegistryRoot::LocalMachine), "/x/m.reg");
    }
}

// As root under sudo, what the user's registry creates belongs to the invoking user, and a file
// that exists keeps its owner.
TEST_F(RegistryTest, UnderSudoTheUsersFileBelongsToTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root can give files to another user";
    struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" in the password database";
    std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
    ScopedEnv sudoUid("SUDO_UID", uid.c_str()), sudoGid("SUDO_GID", gid.c_str());
    std::string config = Path("config");
    // The user file is left at its default path, so it lands under config, which does not exist
    // yet and is created by the open.
    ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str()), user("ZAV_REGISTRY_USER", nullptr);

    ASSERT_TRUE(OpenUser(kKey, true));
    std::string file = config + "/zav/HKEY_CURRENT_USER.reg";
    // The folders, the file and its lock file must all belong to the invoking user and that user's
    // group.
    for (const std::string& path : {config, config + "/zav", file, file + ".lock"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << path;
        EXPECT_EQ(st.st_gid, nobody->pw_gid) << path;
    }
    // Without SUDO_UID there is no invoking user, yet the file, which a write replaces with a new
    // one, must still keep its owner.
    ScopedEnv noSudo("SUDO_UID", nullptr);
    EXPECT_TRUE(OpenUser(kKey, false)->WriteString("Katalog", "C:\\Zav"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << "a write as root keeps the owner";
}

}  // namespace
}  // namespace zav::platform
