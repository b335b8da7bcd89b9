#pragma once
// Runs kvpatch as a subprocess (ZAV_NO_GUI=1, so that its message boxes go to standard error) on
// a temporary install tree, and records the tree so that a test can tell whether anything in it
// changed.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/patch/ContentBuilder.h"
#include "tests/support/TempDir.h"
#include "packed/GzUtil.h"
#include "update/UpdateWriter.h"

namespace zav::test {

namespace fs = std::filesystem;

// The box's text as standard error shows it.
inline std::string Crlf(std::string text) {
    for (auto& c : text) {
        if (c == '\r') c = '\n';
    }
    return text;
}

inline std::string Box(const std::string& title, const std::string& text) { return title + "\n" + Crlf(text) + "\n"; }

struct RunResult {
    int exitCode = -1;
    std::string out, err;
};

// Every file under a folder with its bytes, permissions and last-write time, and every folder.
struct TreeSnapshot {
    struct FileState {
        std::string bytes;
        fs::perms perms;
        fs::file_time_type written;
        bool operator==(const FileState& o) const {
            return bytes == o.bytes && perms == o.perms && written == o.written;
        }
    };
    std::map<std::string, FileState> files;
    std::set<std::string> folders;

    static TreeSnapshot Of(const std::string& root) {
        TreeSnapshot s;
        for (auto& e : fs::recursive_directory_iterator(root)) {
            std::string rel = fs::relative(e.path(), root).string();
            if (e.is_directory()) {
                s.folders.insert(rel);
            } else {
                std::ifstream in(e.path(), std::ios::binary);
                s.files[rel] = {std::string(std::istreambuf_iterator<char>(in), {}), e.status().permissions(),
                                e.last_write_time()};
            }
        }
        return s;
    }
};

// Every file is byte for byte, with its permissions and time, as in `before`, and no file was
// added; every folder is still there. Folders the update made may stay: they hold no file.
inline ::testing::AssertionResult SameInstall(const TreeSnapshot& before, const std::string& root) {
    TreeSnapshot now = TreeSnapshot::Of(root);
    for (const auto& [name, state] : before.files) {
        auto it = now.files.find(name);
        if (it == now.files.end()) return ::testing::AssertionFailure() << name << " is gone";
        if (!(it->second == state)) {
            return ::testing::AssertionFailure() << name << " changed (" << it->second.bytes.size() << " bytes, was "
                                                 << state.bytes.size() << ")";
        }
    }
    for (const auto& [name, state] : now.files) {
        if (!before.files.count(name)) return ::testing::AssertionFailure() << name << " was added";
    }
    for (const auto& name : before.folders) {
        if (!now.folders.count(name)) return ::testing::AssertionFailure() << "the folder " << name << " is gone";
    }
    return ::testing::AssertionSuccess();
}

class KvPatchFixture : public ::testing::Test {
public:
    void SetUp() override { MakeInstall(dir_ / "ZAV"); }

    // An install tree at `root`: bin/zav.exe, a script that records how it was started.
    void MakeInstall(const fs::path& root) {
        fs::create_directories(root / "bin");
        root_ = root.string();
        installed_ = root_ + "/bin/zav.exe";
        oldExe_ = Script("old");
        newExe_ = Script("new") + std::string(3000, '#') + "\n";
        WriteFile(installed_, oldExe_);
        fs::permissions(installed_, fs::perms::owner_all);
    }
    std::string Script(const std::string& tag) const {
        return "#!/bin/sh\necho \"" + tag + " $*\" >> '" + (dir_ / "started").string() + "'\n";
    }
    static void WriteFile(const std::string& path, const std::string& data) {
        std::ofstream(path, std::ios::binary) << data;
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static uint32_t Crc(const std::string& s) { return Crc32Of(s.data(), s.size()); }

    // Header for old -> new, then the delta: a literal of the new executable's first half and
    // an old-copy and literal for the rest, so that both kinds of command are used.
    ContentBuilder GoodDelta(const std::string& from = "2.50") const {
        ContentBuilder b;
        b.Header("Zav", from, Crc(oldExe_), "2.51", Crc(newExe_));
        b.Literal(newExe_.substr(0, 10)).OldCopy(10, 0).Literal(newExe_.substr(10, 1990));
        b.NewCopy(1000, 1000).Literal(newExe_.substr(3000));  // the '#' run repeats
        return b;
    }
    void WriteUpdate(const std::string& content) const { WriteFile(update_, dtz::PackContent(content)); }

    // Runs kvpatch with `args` in the folder `cwd` (the test's own when empty).
    RunResult Run(const std::vector<std::string>& args, const std::string& cwd = {}) const {
        std::string cmd;
        if (!cwd.empty()) cmd = "cd '" + cwd + "' && ";
        cmd += "ZAV_NO_GUI=1 '" KVPATCH_PATH "'";
        for (const auto& a : args) cmd += " '" + a + "'";
        std::string outPath = (dir_ / "stdout").string(), errPath = (dir_ / "stderr").string();
        cmd += " >'" + outPath + "' 2>'" + errPath + "'";
        int status = std::system(cmd.c_str());
        RunResult r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadFile(outPath);
        r.err = ReadFile(errPath);
        return r;
    }
    RunResult Patch(const std::string& suffix = "250") const { return Run({installed_, update_, suffix}); }

    // What the started product wrote, waiting briefly since it is not waited for.
    std::string Started() const {
        std::string path = (dir_ / "started").string();
        for (int i = 0; i < 200 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ReadFile(path);
    }
    bool NothingChanged() const {
        return ReadFile(installed_) == oldExe_ && !fs::exists(root_ + "/bin/zav_ny.exe") &&
               !fs::exists(root_ + "/bin/zav250.exe") && !fs::exists(root_ + "/doc");
    }

    TempDir tmp_{"zav-kvpatch"};
    fs::path dir_ = tmp_.Path();
    std::string root_, installed_, update_ = (dir_ / "update.dtz").string(), oldExe_, newExe_;
};

}  // namespace zav::test
