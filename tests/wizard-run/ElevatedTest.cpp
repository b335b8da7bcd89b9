// Elevated runs: the wizard as root on behalf of a user (sudo), as an elevated wizard on Windows is
// still that user. Its settings and working folder are the user's and belong to the user, the
// program it starts runs as the user, and a link that the user planted in the working folder is
// not written through.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/wizard-run/RunFixture.h"

namespace zav::test {
namespace {

namespace fs = std::filesystem;

// A user made for the test (useradd) with a home folder outside the test's tree, removed at the end.
class TestUser {
public:
    TestUser() {
        name_ = "zavel" + std::to_string(::getpid() % 100000);
        home_ = homeParent_.Path() + "/" + name_;
        ::chmod(homeParent_.Path().c_str(), 0755);
        const std::string cmd = "useradd --no-create-home --home-dir '" + home_ + "' --shell /usr/sbin/nologin --user-group " +
                                name_ + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        struct passwd* pw = ::getpwnam(name_.c_str());
        if (pw == nullptr) return;
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        fs::create_directories(home_);
        ok_ = ::chown(home_.c_str(), uid_, gid_) == 0;
    }
    ~TestUser() {
        if (uid_ != 0) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    bool Ok() const { return ok_; }
    uid_t Uid() const { return uid_; }
    gid_t Gid() const { return gid_; }
    const std::string& Home() const { return home_; }
    // The environment of sudo: the user's ids, and nothing of the test tree's own folders, so that
    // the wizard finds the user's folders itself.
    std::vector<std::pair<std::string, std::string>> SudoEnvironment() const {
        return {{"SUDO_UID", std::to_string(uid_)}, {"SUDO_GID", std::to_string(gid_)}, {"HOME", ""},
                {"XDG_DATA_HOME", ""},           {"XDG_CONFIG_HOME", ""},             {"ZAV_REGISTRY_USER", ""}};
    }
    std::string WorkDir() const { return home_ + "/.local/share/Tornivo/Zav/temp"; }

private:
    TempDir homeParent_{"zav-home"};
    std::string name_, home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool ok_ = false;
};

uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class ElevatedRunTest : public RunFixture {
protected:
    void SetUp() override {
        if (!IsRoot()) GTEST_SKIP() << "an elevated run needs the tests to run as root";
        RunFixture::SetUp();
        if (!user_.Ok()) GTEST_SKIP() << "useradd could not make a test user";
    }
    TestUser user_;
};

TEST_F(ElevatedRunTest, SettingsWorkingFolderAndProgramAreTheInvokingUsers) {
    const std::string marker = user_.Home() + "/installer.marker";
    const std::string installer = "#!/bin/sh\n{ echo \"uid=$(id -u)\"; echo \"gid=$(id -g)\"; echo end; } >> '" + marker + "'\n";
    Publish("filer/ZavSetup.exe", installer);
    PublishZavList("Full=" + Entry("2.53", 0, "ZavSetup.exe", installer.size()) + "\r\n");

    auto env = user_.SudoEnvironment();
    env.push_back({"ZAV_BDE_LIBRARY", Path("no-engine.so")});
    const RunResult run = Run({"--customer", "AB123"}, env, RunAs::RootForUser);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    // The working folder and what was fetched into it are the user's.
    const std::string fetched = user_.WorkDir() + "/ZavSetup.exe";
    EXPECT_TRUE(HoldsBytes(fetched, installer));
    for (const std::string& path : {user_.Home() + "/.local/share/Tornivo", user_.WorkDir(), fetched})
        EXPECT_EQ(OwnerOf(path), user_.Uid()) << path;
    // So is the registry file that remembers the customer number.
    const std::string registry = user_.Home() + "/.config/zav/HKEY_CURRENT_USER.reg";
    EXPECT_EQ(OwnerOf(registry), user_.Uid());
    EXPECT_NE(ReadFile(registry).find("\"PlanKundenummer\"=\"AB123\""), std::string::npos) << ReadFile(registry);

    // The installer ran as the user, never as root.
    auto lines = WaitForMarker(marker);
    ASSERT_TRUE(lines);
    EXPECT_EQ((*lines)[0], "uid=" + std::to_string(user_.Uid()));
    EXPECT_EQ((*lines)[1], "gid=" + std::to_string(user_.Gid()));
}

TEST_F(ElevatedRunTest, ALinkPlantedInTheWorkingFolderIsNotWrittenThrough) {
    // An update is planned, so the wizard writes its patch program as kvpatch.exe into the
    // user's working folder, where the user has put a link to a file of root's.
    Install(Product("2.5.0.0"));
    const std::string& update = Update250To253();
    Publish("filer/zav253.dtz", update);
    PublishZavList("Siste=" + Entry("2.53", Crc(Product("2.5.3.0")), "zav253.dtz", update.size()) + "\r\n");

    TempDir rootOnly("zav-rootonly");
    const std::string precious = rootOnly.File("precious");
    WriteFile(precious, "root's own bytes");
    fs::create_directories(user_.WorkDir());
    for (const std::string& folder : {user_.Home() + "/.local", user_.Home() + "/.local/share",
                                      user_.Home() + "/.local/share/Tornivo", user_.Home() + "/.local/share/Tornivo/Zav",
                                      user_.WorkDir()})
        ASSERT_EQ(::chown(folder.c_str(), user_.Uid(), user_.Gid()), 0);
    const std::string planted = user_.WorkDir() + "/kvpatch.exe";
    ASSERT_EQ(::symlink(precious.c_str(), planted.c_str()), 0);

    const RunResult run = Run({}, user_.SudoEnvironment(), RunAs::RootForUser);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("kvpatch.exe"), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(precious), "root's own bytes");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_TRUE(HoldsBytes(InstalledExe(), Product("2.5.0.0")));
}

}  // namespace
}  // namespace zav::test
