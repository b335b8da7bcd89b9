#pragma once
// The files of an update that are written beside their targets first and put in place together:
// the archive's files under temporary names in their own folders, the new executable and the
// backup of the old one. Until Commit nothing that was there before has changed; Commit moves
// them all or, when one move fails, puts back what it had moved.

#include <cstddef>
#include <string>
#include <vector>

namespace zav::kvpatch {

class TStagedFiles {
public:
    TStagedFiles() = default;
    // Discards whatever was not committed.
    ~TStagedFiles() { Discard(); }
    TStagedFiles(const TStagedFiles&) = delete;
    TStagedFiles& operator=(const TStagedFiles&) = delete;

    // The temporary name beside `target` under which its new contents are to be written; Commit
    // moves that file over `target`. Staged files are moved in the order of their first Stage,
    // before every AddMove. A target staged a second time keeps its one temporary name and its
    // place, so the later contents win.
    std::string Stage(const std::string& target);
    // Adds a file that exists under `source` by Commit (the new executable, a second name of the
    // old one) to be moved over `target` after the staged files, in the order of the calls.
    // `source` belongs to this object from now on: Discard removes it.
    void AddMove(const std::string& source, const std::string& target);
    // True when `target` is to be replaced at Commit.
    bool IsStaged(const std::string& target) const;

    // Removes every file that is still waiting to be moved (each temporary name, the sources of
    // AddMove). Running it again does nothing.
    void Discard();

    struct CommitResult {
        bool ok = true;
        std::string failedTarget;             // the target whose move failed
        std::vector<std::string> notRestored;  // targets left with their new contents after a failure
        std::vector<std::string> oldKeptAt;    // for each of them: where its old contents are, or ""
    };
    // Moves every file over its target, in order. Each target that exists gets a second name
    // first, so that a failed move can be undone: on failure the moves done so far are undone in
    // reverse order, the files not yet moved are removed, and the result names the target that
    // failed. A target that cannot be put back is listed with the place of its old contents,
    // which is kept. On success only the targets have changed.
    CommitResult Commit();

private:
    struct Move {
        std::string source, target;
        std::string saved;  // a second name of the target's old contents while committing
        bool moved = false;
    };
    void RollBack(CommitResult& result);
    void DropSavedNames();

    std::vector<Move> moves_;  // the staged files first, then the moves of AddMove
    size_t staged_ = 0;        // how many of moves_ are staged files
};

}  // namespace zav::kvpatch
