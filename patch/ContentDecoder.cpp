// The update content decoder.

#include "patch/ContentDecoder.h"

#include <algorithm>
#include <cstring>

#ifdef ZAV_TRACE_DECODER
#include <cstdio>
#endif

namespace zav {

// Leaves kind_ and entry_ as they are, because Decode sets each one before reading it. Clearing
// fill_ drops any carry-over of a split field from an earlier content.
void TContentDecoder::ResetContentDecoder() {
    step_ = Step::Header;
    fault_ = ContentFault::None;
    header_ = TUpdateHeader{};
    length_ = operand_ = due_ = 0;
    folderLength_ = 0;
    fill_ = 0;
}

// The one place where the step changes.
void TContentDecoder::Enter(Step next) {
#ifdef ZAV_TRACE_DECODER
    // Prints the steps as numbers in the enum's order, with the current length, operand and due
    // counts.
    std::fprintf(stderr, "decoder: step %d -> %d (L=%u P/D=%u due=%u)\n", static_cast<int>(step_),
                 static_cast<int>(next), length_, operand_, due_);
#endif
    step_ = next;
}

// The fault and the step are stored before the sink hears of the refusal, so a sink that asks
// Fault() or IsDone() already sees it. The Failed step makes every later Decode take nothing.
void TContentDecoder::Fail(ContentFault fault) {
    fault_ = fault;
    Enter(Step::Failed);
    sink_.ContentRefused(fault);
}

// The whole field always ends up in field_, even when the piece holds all of it, so the parsers
// read from one place. Example: need 3, fill_ 1 and five bytes left gives take 2, pos moves by 2
// and fill_ returns to 0.
bool TContentDecoder::Gather(size_t need, const uint8_t* chunk, size_t count, size_t& pos) {
    size_t avail = count - pos;
    if (fill_ + avail < need) {
        std::memcpy(field_ + fill_, chunk + pos, avail);
        fill_ += avail;
        pos = count;
        return false;
    }
    size_t take = need - fill_;
    std::memcpy(field_ + fill_, chunk + pos, take);
    pos += take;
    fill_ = 0;
    return true;
}

size_t TContentDecoder::Decode(const uint8_t* chunk, size_t count) {
    if (count == 0) return 0;  // nothing to take (and `chunk` may be null)
    size_t pos = 0;
    while (true) {
        switch (step_) {
            case Step::Header: {
                // The header's length is only known once enough of it has been seen. So as much as
                // fits in field_ is copied and HeaderLength is asked; a result of 0 means more is
                // needed, and all of the copied bytes are kept.
                size_t take = std::min(count - pos, kMaxHeaderSize - fill_);
                std::memcpy(field_ + fill_, chunk + pos, take);
                size_t length = HeaderLength(field_, fill_ + take);
                if (length == 0) {
                    fill_ += take;
                    pos += take;
                    return pos;
                }
                // Only the header's own bytes are taken from the piece. With 10 carried over and
                // 100 copied, a length of 50 moves pos by 40, and the other 60 bytes are decoded
                // again as commands.
                pos += length - fill_;
                fill_ = 0;
                header_ = ParseHeader(field_);
                // The step changes before the sink is called, here and below, so the sink sees the
                // decoder already in its next step.
                Enter(Step::Command);
                sink_.HeaderRead(header_);
                break;
            }
            case Step::Command: {
                // With nothing carried over and the piece used up, there is no first byte from
                // which to size the field.
                if (fill_ == 0 && pos == count) return pos;
                // The first byte sets the field's size, so a field split by an earlier piece is
                // sized from its carried-over first byte.
                uint8_t first = fill_ > 0 ? field_[0] : chunk[pos];
                if (!Gather(1 + static_cast<size_t>(LengthExtraBytes(first)), chunk, count, pos)) return pos;
                kind_ = KindOf(field_[0]);
                length_ = LengthValue(field_);
                Enter(kind_ == CommandKind::Literal ? Step::Literal : Step::Operand);
                break;
            }
            case Step::Operand: {
                if (fill_ == 0 && pos == count) return pos;
                uint8_t first = fill_ > 0 ? field_[0] : chunk[pos];
                if (!Gather(1 + static_cast<size_t>(OperandExtraBytes(first)), chunk, count, pos)) return pos;
                operand_ = OperandValue(field_);
                // L 0 with P/D 0 is the end command: the delta ends, and the archive's first
                // folder length comes next.
                if (length_ == 0 && operand_ == 0) {
                    Enter(Step::FolderLength);
                    sink_.DeltaFinished();
                } else {
                    Enter(Step::Command);
                    if (kind_ == CommandKind::OldCopy) {
                        sink_.CopyOld(operand_, length_);
                    } else {
                        sink_.CopyNew(operand_, length_);
                    }
                }
                break;
            }
            case Step::Literal: {
                // A literal of length 0 calls no sink method.
                if (length_ == 0) {
                    Enter(Step::Command);
                    break;
                }
                if (pos == count) return pos;
                // Example: with 5000 bytes due and 3000 left in the piece, 3000 go to the sink and
                // 2000 stay due for the next piece.
                size_t n = std::min<size_t>(length_, count - pos);
                sink_.AppendLiteral(chunk + pos, n);
                pos += n;
                length_ -= static_cast<uint32_t>(n);
                if (length_ == 0) Enter(Step::Command);
                break;
            }
            case Step::FolderLength: {
                if (!Gather(kFolderLengthSize, chunk, count, pos)) return pos;
                const int16_t n = FolderLengthValue(field_);
                // The return leaves pos just past the mark, so nothing after it is taken.
                if (n == kEndOfArchive) {
                    Enter(Step::Done);
                    sink_.ArchiveEnd();
                    return pos;
                }
                if (n > static_cast<int16_t>(kMaxFolderText)) {
                    Fail(ContentFault::FolderTextTooLong);
                    return pos;
                }
                // Zero, and any negative length other than the end mark, begins a folder with no
                // text.
                if (n > 0) {
                    folderLength_ = static_cast<size_t>(n);
                    Enter(Step::FolderText);
                } else {
                    Enter(Step::Entry);
                    sink_.BeginFolder({});
                }
                break;
            }
            case Step::FolderText: {
                if (!Gather(folderLength_, chunk, count, pos)) return pos;
                Enter(Step::Entry);
                sink_.BeginFolder(std::string_view(reinterpret_cast<const char*>(field_), folderLength_));
                break;
            }
            case Step::Entry: {
                if (!Gather(kEntrySize, chunk, count, pos)) return pos;
                entry_ = TArchiveEntry::Parse(field_);
                // An end-of-folder record carries no data; the next field is another folder length
                // or the end mark.
                if (entry_.IsEndOfFolder()) {
                    Enter(Step::FolderLength);
                    break;
                }
                if (!entry_.CountsValid()) {
                    Fail(ContentFault::EntryCountsInvalid);
                    return pos;
                }
                // A size of zero or below gives no data, so EntryData ends the entry at once.
                due_ = entry_.size > 0 ? static_cast<uint32_t>(entry_.size) : 0;
                Enter(Step::EntryData);
                sink_.BeginEntry(entry_, entry_.FullName());
                break;
            }
            case Step::EntryData: {
                if (due_ == 0) {
                    Enter(Step::Entry);
                    sink_.EndEntry(entry_);
                    break;
                }
                if (pos == count) return pos;
                size_t n = std::min<size_t>(due_, count - pos);
                sink_.EntryData(chunk + pos, n);
                pos += n;
                due_ -= static_cast<uint32_t>(n);
                break;
            }
            // Returning pos here also ends the piece in which the mark or a refusal came, so its
            // later bytes are not counted as taken.
            case Step::Done:
            case Step::Failed:
                return pos;
        }
    }
}

void TContentDecoder::DecodeContent(const uint8_t* chunk, uint16_t count, uint16_t& consumed) {
    // Decode never returns more than count, which is at most 32768 here, so the narrowing keeps
    // the value.
    consumed = static_cast<uint16_t>(Decode(chunk, count));
}

ContentFault TContentDecoder::Finish() {
    // A second Finish after a refusal returns the stored fault without telling the sink again.
    switch (step_) {
        case Step::Done:
            return ContentFault::None;
        case Step::Failed:
            return fault_;
        // The step that was left unfinished picks the fault: the header, a delta step, or any
        // archive step.
        case Step::Header:
            Fail(ContentFault::HeaderIncomplete);
            break;
        case Step::Command:
        case Step::Operand:
        case Step::Literal:
            Fail(ContentFault::DeltaIncomplete);
            break;
        default:
            Fail(ContentFault::ArchiveIncomplete);
            break;
    }
    return fault_;
}

}  // namespace zav
