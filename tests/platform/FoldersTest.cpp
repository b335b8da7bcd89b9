// The user's folders from the environment, folder creation, the version test and the folders of
// a run raised by sudo or pkexec.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Folders.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace zav::platform {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// A run that nobody raised: no sudo or pkexec variables.
class FoldersTest : public ::testing::Test {
protected:
    // A null value clears the variable, so a test binary started under sudo or pkexec still sees a
    // run nobody raised unless a test sets one of these itself.
    ScopedEnv sudoUid_{"SUDO_UID", nullptr};
    ScopedEnv sudoGid_{"SUDO_GID", nullptr};
    ScopedEnv pkexecUid_{"PKEXEC_UID", nullptr};
    zav::test::TempDir tmp_{"zav-folders"};
};

TEST_F(FoldersTest, UserFoldersComeFromXdgOrHome) {
    struct Case {
        const char* xdg;   // null: unset
        const char* home;
        std::string data, config;
    };
    // Only an absolute XDG value is used as it stands; unset, empty or relative values fall back
    // to HOME plus .local/share or .config, and a trailing slash on HOME is dropped, as the third
    // case shows.
    const std::vector<Case> cases = {
        {"/srv/xdg", "/home/kari", "/srv/xdg", "/srv/xdg"},
        {nullptr, "/home/kari", "/home/kari/.local/share", "/home/kari/.config"},
        {"", "/home/kari/", "/home/kari/.local/share", "/home/kari/.config"},
        {"relativ/sti", "/home/kari", "/home/kari/.local/share", "/home/kari/.config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("XDG=") + (c.xdg ? c.xdg : "(unset)") + " HOME=" + c.home);
        // Both XDG variables get the same value in each case, so one column covers both the data
        // folder and the config folder.
        ScopedEnv home("HOME", c.home), data("XDG_DATA_HOME", c.xdg), config("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(AppDataFolder(), c.data);
        EXPECT_EQ(ConfigFolder(), c.config);
    }
}

TEST_F(FoldersTest, WithoutHomeThePasswordDatabaseGivesIt) {
    // The expected home comes from the password entry of the real user id, which HomeFolder falls
    // back to when HOME is unset.
    struct passwd* self = ::getpwuid(::getuid());
    if (self == nullptr || self->pw_dir == nullptr || *self->pw_dir == '\0')
        GTEST_SKIP() << "this user has no entry with a home folder in the password database";
    std::string expected = self->pw_dir;
    ScopedEnv home("HOME", nullptr), data("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(HomeFolder(), expected);
    // Mirrors the trailing-slash rule: a home of "/srv/u/" gives "/srv/u/.local/share" with no
    // doubled slash.
    std::string base = expected.back() == '/' ? expected.substr(0, expected.size() - 1) : expected;
    EXPECT_EQ(AppDataFolder(), base + "/.local/share");
}

TEST_F(FoldersTest, TempFolderIsTmpdirOrTmp) {
    {
        // TMPDIR counts only when it is set and not empty; an empty value and an unset one both
        // give /tmp.
        ScopedEnv tmpdir("TMPDIR", "/var/tmp/zav");
        EXPECT_EQ(TempFolder(), "/var/tmp/zav");
    }
    {
        ScopedEnv tmpdir("TMPDIR", "");
        EXPECT_EQ(TempFolder(), "/tmp");
    }
    {
        ScopedEnv tmpdir("TMPDIR", nullptr);
        EXPECT_EQ(TempFolder(), "/tmp");
    }
}

TEST_F(FoldersTest, CreateDirectoriesMakesEveryMissingPart) {
    // A doubled slash and a trailing slash give empty parts, which must be skipped rather than
    // created as folders.
    std::string deep = tmp_.File("a/b//c/");
    EXPECT_TRUE(CreateDirectories(deep));
    EXPECT_TRUE(fs::is_directory(tmp_.File("a/b/c")));
    // An existing folder counts as success, so a second call and a call on the temporary folder
    // itself both return true; an empty path returns false.
    EXPECT_TRUE(CreateDirectories(deep)) << "a folder that exists is fine";
    EXPECT_TRUE(CreateDirectories(tmp_.Path()));
    EXPECT_FALSE(CreateDirectories(""));

    std::ofstream(tmp_.File("fil")) << "x";
    // A regular file in the way makes the call fail both when it is the target and when it is a
    // parent, and nothing is created under it.
    EXPECT_FALSE(CreateDirectories(tmp_.File("fil")));
    EXPECT_FALSE(CreateDirectories(tmp_.File("fil/under")));
    EXPECT_FALSE(fs::exists(tmp_.File("fil/under")));
}

TEST_F(FoldersTest, CreateDirectoriesWorksRelativeToTheCurrentFolder) {
    fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it is put back before any assertion that
    // could end the test early.
    fs::current_path(tmp_.Path());
    bool made = CreateDirectories("rel/ativ");
    fs::current_path(before);
    EXPECT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(tmp_.File("rel/ativ")));
}

TEST_F(FoldersTest, CreateDirectoriesHonoursTheUmask) {
    // Mask 022 must give 0755 and mask 077 must give 0700, both for the leaf and for the parent
    // folder that the same call created.
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        // umask returns the old mask, which is restored right after the call so that later tests
        // create folders with the usual mode.
        mode_t old = ::umask(mask);
        std::string folder = tmp_.File("maske" + std::to_string(mask) + "/indre");
        bool made = CreateDirectories(folder);
        ::umask(old);
        ASSERT_TRUE(made);
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
        ASSERT_EQ(::stat(fs::path(folder).parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
    }
}

TEST_F(FoldersTest, OsVersionStandsForWindows7OrXp) {
    struct Case {
        const char* preVista;  // null: unset
        unsigned major, minor;
        bool atLeast;
    };
    // Unset, "0" and "" make the run act as version 6.1: 6.0, 6.1 and 5.2 pass, while 6.2 and 10.0
    // do not. "1" makes it act as 5.1: 4.90, 5.0 and 5.1 pass, while 5.2 and 6.0 do not.
    const std::vector<Case> cases = {
        {nullptr, 6, 0, true},  {nullptr, 6, 1, true}, {nullptr, 6, 2, false}, {nullptr, 5, 2, true},
        {nullptr, 10, 0, false}, {"0", 6, 0, true},    {"", 6, 0, true},       {"1", 6, 0, false},
        {"1", 5, 1, true},      {"1", 5, 2, false},    {"1", 4, 90, true},     {"1", 5, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("ZAV_PRE_VISTA=") + (c.preVista ? c.preVista : "(unset)") + " " +
                     std::to_string(c.major) + "." + std::to_string(c.minor));
        ScopedEnv preVista("ZAV_PRE_VISTA", c.preVista);
        EXPECT_EQ(OsVersionAtLeast(c.major, c.minor), c.atLeast);
    }
}

TEST_F(FoldersTest, WithoutRootTheSudoVariablesChangeNothing) {
    // As root the sudo variables would change the folders, so checking that they are ignored only
    // means something for an ordinary user.
    if (::geteuid() == 0) GTEST_SKIP() << "runs as root: the sudo variables count here";
    // A uid other than the caller's, so if the code honoured it, the home folder would come out
    // different.
    std::string uid = std::to_string(::getuid() + 1);
    ScopedEnv sudoUid("SUDO_UID", uid.c_str()), pkexecUid("PKEXEC_UID", uid.c_str());
    ScopedEnv home("HOME", tmp_.Path().c_str()), data("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(TokenElevation(), false);
    EXPECT_EQ(HomeFolder(), tmp_.Path());
    EXPECT_EQ(AppDataFolder(), tmp_.Path() + "/.local/share");
    std::ofstream(tmp_.File("fil")) << "x";
    // Without elevation there is nobody to hand the file to; the call still returns true, and the
    // owner stays the caller, as checked below.
    EXPECT_TRUE(GiveToInvokingUser(tmp_.File("fil"))) << "nothing to do is no failure";
    struct stat st {};
    ASSERT_EQ(::stat(tmp_.File("fil").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
}

// As root, SUDO_UID (or PKEXEC_UID) names the user whose folders the run uses and who gets what it
// creates there.
class RaisedFoldersTest : public FoldersTest {
protected:
    // Both skips happen in SetUp: these cases need real root rights and a real second account that
    // has a home.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: sudo and pkexec variables count only there";
        nobody_ = ::getpwnam("nobody");
        if (nobody_ == nullptr || nobody_->pw_dir == nullptr) GTEST_SKIP() << "no user \"nobody\" to stand in";
        uid_ = std::to_string(nobody_->pw_uid);
    }
    // lstat, so that a symbolic link's own owner is checked and not that of the file it points to.
    static void ExpectOwner(const std::string& path, uid_t uid, gid_t gid) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, uid) << path;
        EXPECT_EQ(st.st_gid, gid) << path;
    }
    struct passwd* nobody_ = nullptr;
    std::string uid_;
};

TEST_F(RaisedFoldersTest, TheInvokingUsersHomeReplacesRootsHome) {
    ScopedEnv home("HOME", "/root"), data("XDG_DATA_HOME", nullptr);
    std::string nobodyHome = nobody_->pw_dir;
    EXPECT_EQ(TokenElevation(), true);
    for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
        SCOPED_TRACE(variable);
        ScopedEnv raised(variable, uid_.c_str());
        EXPECT_EQ(HomeFolder(), nobodyHome);
        EXPECT_EQ(AppDataFolder(), nobodyHome + "/.local/share");
    }
    // A value naming root itself, a non-number, an empty value or a negative one does not count as
    // another user, so root's HOME is kept.
    for (const char* odd : {"0", "abc", "", "-5"}) {
        SCOPED_TRACE(odd);
        ScopedEnv raised("SUDO_UID", odd);
        EXPECT_EQ(HomeFolder(), "/root") << "no other user raised the rights";
    }
    // An unusable SUDO_UID does not stop the fallback to PKEXEC_UID.
    ScopedEnv badSudo("SUDO_UID", "x"), pkexec("PKEXEC_UID", uid_.c_str());
    EXPECT_EQ(HomeFolder(), nobodyHome) << "pkexec's variable when sudo's is unusable";
}

TEST_F(RaisedFoldersTest, WhatIsCreatedInTheUsersFoldersGoesToTheUser) {
    std::string data = tmp_.File("data"), outside = tmp_.File("annet");
    std::string group = "4321";
    // The numeric group from SUDO_GID is applied as it stands to everything created in the user's
    // folders.
    ScopedEnv sudo("SUDO_UID", uid_.c_str()), sudoGid("SUDO_GID", group.c_str());
    ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
    // data does not exist yet, so every level from data downwards is created by this one call, and
    // each level must go to the invoking user.
    ASSERT_TRUE(CreateDirectories(data + "/Tornivo/Zav/temp"));
    for (const std::string& folder : {data, data + "/Tornivo", data + "/Tornivo/Zav", data + "/Tornivo/Zav/temp"})
        ExpectOwner(folder, nobody_->pw_uid, 4321);
    // A folder outside the user's data folder stays with root and root's effective group.
    ASSERT_TRUE(CreateDirectories(outside + "/x"));
    ExpectOwner(outside + "/x", 0, ::getegid());

    std::ofstream(tmp_.File("fil")) << "x";
    EXPECT_TRUE(GiveToInvokingUser(tmp_.File("fil")));
    ExpectOwner(tmp_.File("fil"), nobody_->pw_uid, 4321);
}

TEST_F(RaisedFoldersTest, PkexecGivesTheUsersPrimaryGroup) {
    // No SUDO_GID is set here, so the group comes from the invoking user's password entry.
    ScopedEnv pkexec("PKEXEC_UID", uid_.c_str());
    std::ofstream(tmp_.File("fil")) << "x";
    // A symbolic link is given away itself, never what it points to.
    fs::create_symlink(tmp_.File("fil"), tmp_.File("lenke"));
    EXPECT_TRUE(GiveToInvokingUser(tmp_.File("lenke")));
    ExpectOwner(tmp_.File("lenke"), nobody_->pw_uid, nobody_->pw_gid);
    // The file the link points to keeps root as owner.
    ExpectOwner(tmp_.File("fil"), 0, ::getegid());
}

}  // namespace
}  // namespace zav::platform
