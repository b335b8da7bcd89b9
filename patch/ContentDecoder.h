#pragma once
// The update content decoder: takes the unpacked update content in pieces of any size, in
// order, and turns it into the file operations that the patch program carries out (through
// IContentSink), so that it can be exercised without files.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "patch/UpdateLayout.h"

namespace zav {

// Why a content is refused. The layout itself gives no verdict for these; the patch program
// turns each into a message.
enum class ContentFault {
    None,
    HeaderIncomplete,    // the content ends inside its header
    DeltaIncomplete,     // the content ends before the end command
    ArchiveIncomplete,   // the content ends before the end-of-archive mark
    FolderTextTooLong,   // a folder text longer than 132 bytes
    EntryCountsInvalid,  // an entry whose name counts exceed their fields
};

// What the decoder asks for, in the order of the content.
class IContentSink {
public:
    virtual ~IContentSink() = default;
    // 1. The header has been read; no command has been decoded yet.
    virtual void HeaderRead(const TUpdateHeader& header) = 0;
    // 2. Appends literal bytes to the new executable (one call per piece as it arrives).
    virtual void AppendLiteral(const uint8_t* data, size_t count) = 0;
    // 3. Appends `length` bytes of the installed executable from `position` (length may be 0).
    virtual void CopyOld(uint32_t position, uint32_t length) = 0;
    // 4. Appends `length` bytes copied from `distance` bytes before the new executable's end.
    virtual void CopyNew(uint32_t distance, uint32_t length) = 0;
    // 5. The delta has ended: the new executable is complete.
    virtual void DeltaFinished() = 0;
    // 6. A folder begins: `folderText` as the archive carries it, appended to the install root
    // (empty: the install root itself).
    virtual void BeginFolder(std::string_view folderText) = 0;
    // 7. An entry begins: the file `name` (file name and continuation) in the current folder.
    virtual void BeginEntry(const TArchiveEntry& entry, std::string_view name) = 0;
    // 8. Data to append to the current entry's file (one call per piece).
    virtual void EntryData(const uint8_t* data, size_t count) = 0;
    // 9. The current entry's data is complete; it gets its time and attributes.
    virtual void EndEntry(const TArchiveEntry& entry) = 0;
    // 10. The end-of-archive mark: nothing more is to be written.
    virtual void ArchiveEnd() = 0;
    // The content breaks the layout; the decoder takes no further byte.
    virtual void ContentRefused(ContentFault fault) = 0;
};

// One decoder serves one update content. Its only state between pieces is the current step
// and a small carry-over of split fields.
class TContentDecoder {
public:
    explicit TContentDecoder(IContentSink& sink) : sink_(sink) {}

    // Puts the decoder at the start of an update content.
    void ResetContentDecoder();
    // Decodes the next piece (any size, also 0). Returns the bytes taken: every byte up to and
    // including the end-of-archive mark, none after it, and none after a refusal.
    size_t Decode(const uint8_t* chunk, size_t count);
    // The unpacker's write callback form: `count` 1 to 32768, `consumed` the bytes taken.
    void DecodeContent(const uint8_t* chunk, uint16_t count, uint16_t& consumed);
    // Called when the content has ended: refuses (through the sink) a content that ended
    // before its end-of-archive mark. Returns the fault, or None when the content was whole.
    ContentFault Finish();

    bool IsDone() const { return step_ == Step::Done; }
    ContentFault Fault() const { return fault_; }
    const TUpdateHeader& Header() const { return header_; }

private:
    // The decoder's steps; the phases header -> delta -> archive -> done only move forward.
    enum class Step {
        Header,        // collecting the header's counted texts and checksums
        Command,       // delta: a command byte and its 0-3 further length bytes
        Operand,       // delta: the position or distance field of a copy command
        Literal,       // delta: literal data still due (length_)
        FolderLength,  // archive: the 2-byte folder text length (or the end mark)
        FolderText,    // archive: folder text of folderLength_ bytes
        Entry,         // archive: one 43-byte entry record
        EntryData,     // archive: file data still due (due_)
        Done,          // after the end-of-archive mark: nothing more is taken
        Failed,        // refused: nothing more is taken
    };

    void Enter(Step next);
    void Fail(ContentFault fault);
    // Takes `need` bytes of a field into field_, the carried-over ones first. When the piece
    // runs out first, keeps what there is and returns false.
    bool Gather(size_t need, const uint8_t* chunk, size_t count, size_t& pos);

    IContentSink& sink_;
    Step step_ = Step::Header;
    ContentFault fault_ = ContentFault::None;
    TUpdateHeader header_;
    CommandKind kind_ = CommandKind::Literal;
    uint32_t length_ = 0;   // L of the current command; literal bytes still due
    uint32_t operand_ = 0;  // P or D of the current copy
    size_t folderLength_ = 0;
    TArchiveEntry entry_;
    uint32_t due_ = 0;      // data bytes of the current entry still due
    // Carry-over of a split field; the header (at most 776 bytes) is the longest field.
    uint8_t field_[kMaxHeaderSize] = {};
    size_t fill_ = 0;
};

}  // namespace zav
