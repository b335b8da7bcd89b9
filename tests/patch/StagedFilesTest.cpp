// The update's files staged beside their targets: all put in place, or none.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "patch/StagedFiles.h"
#include "tests/support/TempDir.h"

namespace zav::kvpatch {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test a fresh temporary folder, with helpers to write, read and list the
// names in it, so a test can check that no staging or leftover name is left behind.
class StagedFiles : public ::testing::Test {
public:
    std::string Path(const std::string& name) const { return tmp_.File(name); }
    static void Write(const std::string& path, const std::string& data) {
        std::ofstream(path, std::ios::binary) << data;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::set<std::string> Names() const {
        std::set<std::string> names;
        // Lists only the folder's direct entries; Names() is compared against exact sets, so any
        // staging name left beside a target makes the set differ.
        for (auto& e : fs::directory_iterator(tmp_.Path())) names.insert(e.path().filename().string());
        return names;
    }

    test::TempDir tmp_{"zav-staged"};
};

TEST_F(StagedFiles, CommitPutsEveryFileInPlaceAndLeavesNoOtherName) {
    Write(Path("x"), "old x");
    Write(Path("w"), "old w");
    TStagedFiles staged;
    // Stage hands back a new name for the target's contents in the target's own folder, checked
    // below; the test fills that file, and the target stays as it was until Commit.
    std::string sx = staged.Stage(Path("x"));
    std::string sy = staged.Stage(Path("y"));
    EXPECT_NE(sx, Path("x"));
    EXPECT_EQ(fs::path(sx).parent_path(), fs::path(Path("x")).parent_path());  // beside its target
    Write(sx, "new x");
    Write(sy, "new y");
    Write(Path("z"), "new w");
    // AddMove registers a file that is already written (z) as the new contents of w; after that,
    // IsStaged answers for the target w and not for the source z.
    staged.AddMove(Path("z"), Path("w"));
    EXPECT_TRUE(staged.IsStaged(Path("x")));
    EXPECT_TRUE(staged.IsStaged(Path("w")));
    EXPECT_FALSE(staged.IsStaged(Path("z")));

    // Expect x replaced, y created and w replaced from z, with z used up, so only the three
    // targets remain.
    TStagedFiles::CommitResult r = staged.Commit();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(Read(Path("x")), "new x");
    EXPECT_EQ(Read(Path("y")), "new y");
    EXPECT_EQ(Read(Path("w")), "new w");
    EXPECT_EQ(Names(), (std::set<std::string>{"w", "x", "y"}));
}

TEST_F(StagedFiles, ATargetStagedTwiceKeepsOneNameAndTheLaterContents) {
    TStagedFiles staged;
    std::string first = staged.Stage(Path("x"));
    staged.Stage(Path("y"));
    // Staging the same target again returns the name handed out the first time, so there is only
    // ever one staging file per target.
    EXPECT_EQ(staged.Stage(Path("x")), first);
    Write(first, "later");
    Write(staged.Stage(Path("y")), "y");
    ASSERT_TRUE(staged.Commit().ok);
    EXPECT_EQ(Read(Path("x")), "later");
    EXPECT_EQ(Names(), (std::set<std::string>{"x", "y"}));
}

// A move that fails puts back every target moved before it, in both kinds (replaced and new),
// and removes what was still waiting.
TEST_F(StagedFiles, AFailedMoveUndoesTheMovesBeforeIt) {
    Write(Path("a"), "old a");
    // Unusual permissions on a: after the rollback they must still be these, which shows the old
    // file itself was put back rather than written again.
    fs::permissions(Path("a"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_directory(Path("c"));  // a folder: no file can be moved over it
    Write(Path("c/inside"), "kept");
    Write(Path("d"), "old d");
    TStagedFiles staged;
    // Targets are staged in the order a, b, c, d; c is a folder, so the move onto it fails after a
    // (a replacement) and b (a new file) have already been moved.
    for (const char* name : {"a", "b", "c", "d"}) Write(staged.Stage(Path(name)), std::string("new ") + name);
    Write(Path("n"), "new e");
    staged.AddMove(Path("n"), Path("e"));

    TStagedFiles::CommitResult r = staged.Commit();
    EXPECT_FALSE(r.ok);
    // notRestored lists the targets the rollback could not put back; it is empty here because a's
    // old file returned and b was removed.
    EXPECT_EQ(r.failedTarget, Path("c"));
    EXPECT_TRUE(r.notRestored.empty());
    EXPECT_EQ(Read(Path("a")), "old a");
    EXPECT_EQ(fs::status(Path("a")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(Read(Path("d")), "old d");
    EXPECT_EQ(Read(Path("c/inside")), "kept");
    // The new targets b and e are gone, d was never reached and keeps its old contents, and n, the
    // source of the pending move, was removed.
    EXPECT_EQ(Names(), (std::set<std::string>{"a", "c", "d"}));
}

TEST_F(StagedFiles, DiscardRemovesEveryFileStillWaiting) {
    Write(Path("x"), "old x");
    {
        TStagedFiles staged;
        Write(staged.Stage(Path("x")), "new x");
        Write(staged.Stage(Path("y")), "new y");
        Write(Path("src"), "new w");
        staged.AddMove(Path("src"), Path("w"));
        // Discard deletes the staging files and the move's source alike, which leaves only x.
        staged.Discard();
        EXPECT_EQ(Names(), (std::set<std::string>{"x"}));
        // A second Discard on an empty set must do nothing and must not fail.
        staged.Discard();  // again: nothing left to do
        EXPECT_FALSE(staged.IsStaged(Path("x")));
        // The destructor discards what was staged after that.
        Write(staged.Stage(Path("z")), "z");
    }
    // z, staged after the second Discard, was removed when staged went out of scope.
    EXPECT_EQ(Names(), (std::set<std::string>{"x"}));
    EXPECT_EQ(Read(Path("x")), "old x");
}

}  // namespace
}  // namespace zav::kvpatch
