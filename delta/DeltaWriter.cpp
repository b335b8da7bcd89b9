// The delta writer: commands in the update layout's number forms.

#include "delta/DeltaWriter.h"

#include <algorithm>
#include <stdexcept>

#include "patch/UpdateLayout.h"

namespace dtz::delta {

void DeltaWriter::Literal(std::span<const uint8_t> data) {
    while (!data.empty()) {
        const size_t n = std::min<size_t>(data.size(), zav::kMaxLiteralLength);
        zav::AppendLiteralCommand(static_cast<uint32_t>(n), out_);
        out_.insert(out_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        if (stats_) {
            stats_->literalBytes += n;
            ++stats_->commands;
        }
        data = data.subspan(n);
    }
}

void DeltaWriter::OldCopy(uint64_t position, uint64_t length) {
    while (length > 0) {
        const uint64_t n = std::min<uint64_t>(length, zav::kMaxCopyLength);
        // Checked here, before the 64-bit position is narrowed to the field's 32 bits.
        if (position > zav::kMaxOperand) throw std::invalid_argument("old-copy position beyond the delta format");
        zav::AppendCopyCommand(zav::CommandKind::OldCopy, static_cast<uint32_t>(n), static_cast<uint32_t>(position),
                               out_);
        if (stats_) {
            stats_->oldCopyBytes += n;
            ++stats_->commands;
        }
        position += n;
        length -= n;
    }
}

void DeltaWriter::NewCopy(uint64_t distance, uint64_t length) {
    if (!zav::NewCopyAllowed(distance, length)) {
        throw std::invalid_argument("new-copy the patch program cannot carry out");
    }
    while (length > 0) {
        // Pieces keep the distance; each piece is no longer than the whole, so the rule holds.
        const uint64_t n = std::min<uint64_t>(length, zav::kMaxCopyLength);
        zav::AppendCopyCommand(zav::CommandKind::NewCopy, static_cast<uint32_t>(n), static_cast<uint32_t>(distance),
                               out_);
        if (stats_) {
            stats_->newCopyBytes += n;
            ++stats_->commands;
        }
        length -= n;
    }
}

void DeltaWriter::End() {
    zav::AppendEndCommand(out_);
    if (stats_) ++stats_->commands;
}

}  // namespace dtz::delta
