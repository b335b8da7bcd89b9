// kvpatch applies an update whole or not at all: every failure before the update is put in place
// leaves each file of the install byte for byte as it was; a success starts the product from any
// install path.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/patch/KvPatchFixture.h"
#include "patch/kvpatch.h"
#include "patch/kvpatchTexts.h"
#include "platform/Process.h"

namespace zav {
namespace {

namespace fs = std::filesystem;
namespace T = kvpatch_texts;
using test::Box;
using test::ContentBuilder;
using test::RunResult;

constexpr size_t kPage = 4096;
const std::string kCaption = "Zav oppdatering 2.50 -> 2.51";

// A tmpfs mounted for one case, so that the disk can be made to run full at a chosen byte.
// Unmounted by the destructor.
class TmpfsMount {
public:
    explicit TmpfsMount(const std::string& path) : path_(path) {
        fs::create_directories(path);
        if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8m,mode=0755") == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~TmpfsMount() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Error() const { return error_; }
    // Shrinks the file system to what it holds now and `pages` pages more.
    bool LeaveFree(size_t pages) {
        struct statvfs st {};
        if (::statvfs(path_.c_str(), &st) != 0) return false;
        uint64_t used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
        std::string options = "size=" + std::to_string(used + pages * kPage);
        return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
    }

private:
    std::string path_, error_;
    bool mounted_ = false;
};

// An install with files the update replaces and files it adds: bin/zav.exe, doc/b.bin (replaced),
// doc/keep.txt (not in the update). The update brings a 64 KiB executable (16 pages), doc/a.bin
// (3 pages, new), doc/b.bin (10 pages, the 40,960 bytes of the report) and doc/sub/c.bin (2 pages,
// in a folder the update makes).
class KvPatchStaging : public test::KvPatchFixture {
public:
    static constexpr size_t kExeBytes = 16 * kPage;

    void SetUp() override {}  // each test makes its tree where it needs one

    void MakeTree(const fs::path& root) {
        MakeInstall(root);
        std::string head = Script("new");
        newExe_ = head + std::string(kExeBytes - head.size() - 1, '#') + "\n";
        fs::create_directories(root / "doc");
        WriteFile(root_ + "/doc/b.bin", std::string(40960, 'o'));
        fs::permissions(root_ + "/doc/b.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        WriteFile(root_ + "/doc/keep.txt", "not in the update");
    }
    static std::string A() { return std::string(3 * kPage, 'a'); }
    static std::string B() { return std::string(40960, 'b'); }
    static std::string C() { return std::string(2 * kPage, 'c'); }

    // The update content; `extra` adds folder groups before the end-of-archive mark.
    ContentBuilder Update(const std::string& from = "2.50") const {
        ContentBuilder b;
        b.Header("Zav", from, Crc(oldExe_), "2.51", Crc(newExe_)).Literal(newExe_).End();
        // Attributes 0: no extended attribute, so that only file data takes room on the tmpfs.
        b.Folder("\\doc").File("a.bin", A(), 0).File("b.bin", B(), 0).EndFolder();
        b.Folder("\\doc\\sub").File("c.bin", C(), 0).EndFolder();
        return b;
    }

    // The update is in place: the new executable, the backup and the archive's files, and no
    // other name.
    void ExpectApplied(const std::string& backup = "zav250.exe") const {
        EXPECT_TRUE(ReadFile(installed_) == newExe_);
        EXPECT_EQ(ReadFile(root_ + "/bin/" + backup), oldExe_);
        EXPECT_TRUE(ReadFile(root_ + "/doc/a.bin") == A());
        EXPECT_TRUE(ReadFile(root_ + "/doc/b.bin") == B());
        EXPECT_TRUE(ReadFile(root_ + "/doc/sub/c.bin") == C());
        EXPECT_EQ(ReadFile(root_ + "/doc/keep.txt"), "not in the update");
        // A replaced file keeps its access rights.
        EXPECT_EQ(fs::status(root_ + "/doc/b.bin").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        std::set<std::string> names;
        for (auto& e : fs::recursive_directory_iterator(root_)) names.insert(fs::relative(e.path(), root_).string());
        EXPECT_EQ(names, (std::set<std::string>{"bin", "bin/zav.exe", "bin/" + backup, "doc", "doc/a.bin", "doc/b.bin",
                                                "doc/keep.txt", "doc/sub", "doc/sub/c.bin"}));
    }

    std::optional<int> pid_;  // a process that a case started
};

// A full disk anywhere before the update goes in: in the new executable or in any archive file.
// The last row has room for exactly all of it and must succeed, which shows that the rows above
// fail for want of room and not for another reason.
TEST_F(KvPatchStaging, AFullDiskAnywhereLeavesTheInstallAsItWas) {
    struct Case {
        const char* name;
        size_t freePages;
        std::string file;  // the archive file that cannot be written; "" for the new executable
        bool fits = false;
    };
    const std::vector<Case> cases = {
        {"in the new executable", 8, ""},
        {"in the first archive file", 16 + 1, "doc/a.bin"},
        {"in a file that replaces one", 16 + 3 + 5, "doc/b.bin"},
        {"in the last archive file, in a new folder", 16 + 3 + 10 + 1, "doc/sub/c.bin"},
        {"room for all of it", 16 + 3 + 10 + 2, "", true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TmpfsMount mount((dir_ / ("disk" + std::to_string(round++))).string());
        if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a small tmpfs to fill (needs root): " << mount.Error();
        MakeTree(dir_ / ("disk" + std::to_string(round - 1)) / "ZAV");
        ASSERT_TRUE(mount.LeaveFree(c.freePages));
        WriteUpdate(Update().EndArchive().bytes);  // beside the tmpfs, not on it
        const test::TreeSnapshot before = test::TreeSnapshot::Of(root_);

        RunResult r = Patch();
        if (c.fits) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.exitCode, 0);
            ExpectApplied();
            continue;
        }
        std::string text = c.file.empty() ? std::string(T::kCannotWriteNew)
                                          : T::kCannotWriteFile + root_ + "/" + c.file + T::kNotUpdated;
        EXPECT_EQ(r.err, Box(kCaption, text));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(test::SameInstall(before, root_));
    }
}

// The other failures before the update goes in, each on its own fresh install tree.
TEST_F(KvPatchStaging, FailuresBeforeTheSwapLeaveTheInstallAsItWas) {
    struct Case {
        std::string name;
        // Prepares the tree, and may add a process id to the arguments; returns the box's text.
        std::function<std::string(KvPatchStaging&, std::vector<std::string>&)> prepare;
        std::function<ContentBuilder(KvPatchStaging&)> content = [](KvPatchStaging& t) { return t.Update(); };
        std::string suffix = "250";
    };
    auto naming = [](const std::string& folder, const std::string& name, const std::string& path) {
        return Case{"an entry " + folder + " " + name,
                    [path](KvPatchStaging& t, std::vector<std::string>&) {
                        return T::kNamesTheProgram + t.root_ + path + T::kNotUpdated;
                    },
                    [folder, name](KvPatchStaging& t) {
                        // After files that are harmless: nothing at all is written.
                        return t.Update().Folder(folder).File(name, "not the program", 0).EndFolder();
                    }};
    };
    auto cannotSwap = [](KvPatchStaging&, std::vector<std::string>&) { return std::string(T::kCannotSwap); };
    std::vector<Case> cases = {
        {"a read-only target",
         [](KvPatchStaging& t, std::vector<std::string>&) {
             fs::permissions(t.root_ + "/doc/b.bin", fs::perms::owner_read | fs::perms::group_read);
             return T::kCannotCreate + t.root_ + "/doc/b.bin";
         }},
        {"a target that is a folder",
         [](KvPatchStaging& t, std::vector<std::string>&) {
             fs::create_directories(t.root_ + "/doc/a.bin");
             return T::kCannotCreate + t.root_ + "/doc/a.bin";
         }},
        // Takes 5 seconds: the time-out is the program's own, not a setting.
        {"a process that does not end",
         [](KvPatchStaging& t, std::vector<std::string>& args) {
             t.pid_ = platform::StartProcess("sleep 30");
             if (t.pid_) args.push_back(std::to_string(*t.pid_));
             return std::string(T::kStillRunning);
         }},
        // Found only when the files are moved into place: those moved before it are put back.
        {"a backup name that cannot be made",
         [](KvPatchStaging& t, std::vector<std::string>&) {
             fs::create_directories(t.root_ + "/bin/zav250.exe");
             WriteFile(t.root_ + "/bin/zav250.exe/inside", "kept");
             return std::string(T::kCannotSwap);
         }},
        {"a backup name that cannot be made (from the update's from-version)",
         [](KvPatchStaging& t, std::vector<std::string>&) {
             fs::create_directories(t.root_ + "/bin/zav250.exe");
             return std::string(T::kCannotSwap);
         },
         [](KvPatchStaging& t) { return t.Update(); }, "_gml"},
        // The waited-for process makes a folder where the last archive file goes, after kvpatch
        // has checked that place: the move fails after two others and both are put back.
        {"a move into place that fails",
         [](KvPatchStaging& t, std::vector<std::string>& args) {
             std::string sub = t.root_ + "/doc/sub";
             std::string script = (t.dir_ / "block.sh").string();
             WriteFile(script, "i=0\n"
                               "while [ $i -lt 200 ]; do\n"
                               "  for f in '" + sub + "'/c.bin.part-*; do\n"
                               "    if [ -e \"$f\" ]; then mkdir '" + sub + "/c.bin'; exit 0; fi\n"
                               "  done\n"
                               "  sleep 0.05; i=$((i+1))\n"
                               "done\n");
             t.pid_ = platform::StartProcess("sh " + script);
             if (t.pid_) args.push_back(std::to_string(*t.pid_));
             return T::kCannotPlace + sub + "/c.bin" + T::kNotUpdated;
         }},
        // Backup suffixes that name the installed or the new executable itself.
        {"an empty backup suffix", cannotSwap, [](KvPatchStaging& t) { return t.Update(); }, ""},
        {"the backup suffix _ny", cannotSwap, [](KvPatchStaging& t) { return t.Update(); }, "_ny"},
        naming("\\bin", "zav.exe", "/bin/zav.exe"),
        naming("\\bin", "zav_ny.exe", "/bin/zav_ny.exe"),
        naming("\\bin", "zav250.exe", "/bin/zav250.exe"),
        naming("\\bin", "ZAV.EXE", "/bin/ZAV.EXE"),
        naming("\\bin\\", "zav.exe", "/bin//zav.exe"),
    };
    Case gml = naming("\\bin", "zav250.exe", "/bin/zav250.exe");
    gml.name = "an entry with the backup name that \"_gml\" asks for";
    gml.suffix = "_gml";
    cases.push_back(gml);

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(dir_ / "ZAV", ec);
        MakeTree(dir_ / "ZAV");
        std::vector<std::string> args = {installed_, update_, c.suffix};
        std::string text = c.prepare(*this, args);
        WriteUpdate(c.content(*this).EndArchive().bytes);
        const test::TreeSnapshot before = test::TreeSnapshot::Of(root_);

        RunResult r = Run(args);
        if (pid_) {
            ::kill(*pid_, SIGKILL);
            ::waitpid(*pid_, nullptr, 0);
            pid_.reset();
        }
        EXPECT_EQ(r.err, Box(kCaption, text));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(test::SameInstall(before, root_));
        EXPECT_FALSE(fs::exists(dir_ / "started"));
    }
}

// The product starts after the update whatever the form of the install path: relative to the
// current folder in several ways, or with a blank in it.
TEST_F(KvPatchStaging, TheProductStartsFromAnyInstallPath) {
    struct Case {
        const char* root;    // under the test folder
        const char* cwd;     // under the root, "" for the root itself
        const char* arg;     // the first argument; nullptr: the full path
        const char* backup;  // the backup as the line shows it, under the root
    };
    for (Case c : {Case{"ZAV", "bin", "zav.exe", "bin/zav250.exe"}, Case{"ZAV", "", "bin/zav.exe", "bin/zav250.exe"},
                   Case{"ZAV", "doc", "../bin/zav.exe", "doc/../bin/zav250.exe"},
                   Case{"opt zav", "", nullptr, "bin/zav250.exe"},
                   Case{"opt zav", "bin", "zav.exe", "bin/zav250.exe"}}) {
        SCOPED_TRACE(std::string(c.root) + " in '" + c.cwd + "': " + (c.arg ? c.arg : "full path"));
        std::error_code ec;
        fs::remove_all(dir_ / c.root, ec);
        fs::remove(dir_ / "started", ec);
        MakeTree(dir_ / c.root);
        WriteUpdate(Update().EndArchive().bytes);
        std::string cwd = *c.cwd ? root_ + "/" + c.cwd : root_;
        RunResult r = Run({c.arg ? c.arg : installed_, update_, "250"}, cwd);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(Started(), "new \n");  // the product alone, without arguments
        ExpectApplied();
        EXPECT_EQ(r.out, "Zav er oppdatert fra 2.50 til 2.51. Den gamle EXE filen er tatt vare på som " + root_ + "/" +
                             c.backup + "\n");
    }
}

// A product that cannot be started after a successful update: the update stays in place, and the
// exit code tells this apart from a failed update.
TEST_F(KvPatchStaging, AProductThatDoesNotStartKeepsTheUpdateAndExitsWith3) {
    MakeTree(dir_ / "ZAV");
    newExe_ = std::string(kExeBytes, 'x');  // no program: starting it fails
    WriteUpdate(Update().EndArchive().bytes);
    RunResult r = Patch();
    EXPECT_EQ(r.exitCode, kvpatch::kExitNotStarted);
    EXPECT_EQ(r.err, Box(kCaption, T::kCannotStart));
    EXPECT_EQ(r.out, "Zav er oppdatert fra 2.50 til 2.51. Den gamle EXE filen er tatt vare på som " + root_ +
                         "/bin/zav250.exe\n");
    ExpectApplied();
}

// Only the program's own names in its own folder are refused: the same names elsewhere, and other
// names beside the executable, are ordinary files.
TEST_F(KvPatchStaging, TheExecutablesNamesElsewhereAreOrdinaryFiles) {
    MakeTree(dir_ / "ZAV");
    WriteUpdate(Update()
                    .Folder("\\doc").File("zav.exe", "a document", 0).File("zav250.exe", "another", 0).EndFolder()
                    .Folder("\\bin").File("zav.dll", "a library", 0).File("zav_ny.ini", "settings", 0).EndFolder()
                    .EndArchive()
                    .bytes);
    RunResult r = Patch();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(installed_) == newExe_);
    EXPECT_EQ(ReadFile(root_ + "/doc/zav.exe"), "a document");
    EXPECT_EQ(ReadFile(root_ + "/doc/zav250.exe"), "another");
    EXPECT_EQ(ReadFile(root_ + "/bin/zav.dll"), "a library");
    EXPECT_EQ(ReadFile(root_ + "/bin/zav_ny.ini"), "settings");
    EXPECT_EQ(ReadFile(root_ + "/bin/zav250.exe"), oldExe_);
}

}  // namespace
}  // namespace zav
