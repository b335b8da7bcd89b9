// The update's files staged beside their targets and put in place together.

#include "patch/StagedFiles.h"

#include "platform/Files.h"

namespace zav::kvpatch {

namespace P = platform;

namespace {

// A second name for a target's old contents while the update is put in place. It cannot be the
// temporary name of another target: those end in the process id, this one in ".old".
std::string SavedNameFor(const std::string& target) { return P::PartialNameBeside(target) + ".old"; }

}  // namespace

std::string TStagedFiles::Stage(const std::string& target) {
    for (size_t i = 0; i < staged_; ++i) {
        if (moves_[i].target == target) return moves_[i].source;
    }
    Move move;
    move.source = P::PartialNameBeside(target);
    move.target = target;
    moves_.insert(moves_.begin() + static_cast<std::ptrdiff_t>(staged_), std::move(move));
    return moves_[staged_++].source;
}

void TStagedFiles::AddMove(const std::string& source, const std::string& target) {
    Move move;
    move.source = source;
    move.target = target;
    moves_.push_back(std::move(move));
}

bool TStagedFiles::IsStaged(const std::string& target) const {
    for (const auto& m : moves_) {
        if (m.target == target) return true;
    }
    return false;
}

void TStagedFiles::Discard() {
    // A moved source is a target now (or was put back): it is no longer ours to remove.
    for (const auto& m : moves_) {
        if (!m.moved) P::DeleteFile(m.source);
    }
    DropSavedNames();
    moves_.clear();
    staged_ = 0;
}

void TStagedFiles::DropSavedNames() {
    for (auto& m : moves_) {
        if (!m.saved.empty()) P::DeleteFile(m.saved);
        m.saved.clear();
    }
}

TStagedFiles::CommitResult TStagedFiles::Commit() {
    CommitResult result;
    // Every target that exists gets a second name before anything moves. A failure here has
    // changed nothing yet.
    for (auto& m : moves_) {
        if (!P::IsExistingFile(m.target)) continue;  // a folder of that name fails at its move
        std::string saved = SavedNameFor(m.target);
        P::DeleteFile(saved);  // left by an earlier run that had the same process id
        if (!P::LinkFile(m.target, saved)) {
            result.ok = false;
            result.failedTarget = m.target;
            Discard();
            return result;
        }
        m.saved = saved;
    }
    for (auto& m : moves_) {
        // One rename each, replacing the target: at no moment is a target missing.
        if (!P::ReplaceFile(m.source, m.target)) {
            result.ok = false;
            result.failedTarget = m.target;
            RollBack(result);
            Discard();
            return result;
        }
        m.moved = true;
    }
    DropSavedNames();
    moves_.clear();
    staged_ = 0;
    return result;
}

void TStagedFiles::RollBack(CommitResult& result) {
    for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
        Move& m = *it;
        if (!m.moved) continue;
        bool restored = m.saved.empty() ? P::DeleteFile(m.target) : P::ReplaceFile(m.saved, m.target);
        if (!restored) {
            result.notRestored.push_back(m.target);
            result.oldKeptAt.push_back(m.saved);
        }
        // Put back, or kept where the result says: either way not to be removed.
        m.saved.clear();
    }
}

}  // namespace zav::kvpatch
