// The content decoder: the layout's edge cases, refusals, and the same content cut into
// pieces at every offset.

#include "patch/ContentDecoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/patch/ContentBuilder.h"

namespace zav {
namespace {

using test::ContentBuilder;

// Records every request as a line; consecutive pieces of literal or entry data are joined, so
// that the record does not depend on where the pieces were cut.
class RecordingSink : public IContentSink {
public:
    // Checksums are printed as eight upper-case hex digits, so the 0x11111111 and 0x22222222 that
    // Start writes give the "11111111|22222222" tail of kHeaderOp. The 32-byte buffer holds those
    // 17 characters and the terminator.
    void HeaderRead(const TUpdateHeader& h) override {
        char crcs[32];
        std::snprintf(crcs, sizeof crcs, "%08X|%08X", h.fromChecksum, h.toChecksum);
        Add("header " + h.productName + "|" + h.fromVersion + "|" + h.toVersion + "|" + crcs);
    }
    // This goes through Join, so one line results both from a literal split across Decode calls
    // and from consecutive literal commands with no other request between them. The "literal in
    // longer forms" case relies on the latter when it expects "literal abcdefgh".
    void AppendLiteral(const uint8_t* d, size_t n) override { Join("literal ", d, n); }
    void CopyOld(uint32_t p, uint32_t l) override { Add("old " + std::to_string(p) + " " + std::to_string(l)); }
    void CopyNew(uint32_t d, uint32_t l) override { Add("new " + std::to_string(d) + " " + std::to_string(l)); }
    void DeltaFinished() override { Add("delta end"); }
    // The text is quoted so that an empty folder text, the install root, still shows as "folder
    // ''".
    void BeginFolder(std::string_view t) override { Add("folder '" + std::string(t) + "'"); }
    void BeginEntry(const TArchiveEntry& e, std::string_view name) override {
        Add("entry " + std::string(name) + " attr=" + std::to_string(e.attributes) + " size=" + std::to_string(e.size));
    }
    void EntryData(const uint8_t* d, size_t n) override { Join("data ", d, n); }
    void EndEntry(const TArchiveEntry&) override { Add("entry end"); }
    void ArchiveEnd() override { Add("archive end"); }
    // The fault is recorded as its integer, so the refusal test can build the same line from the
    // ContentFault it expects.
    void ContentRefused(ContentFault f) override { Add("refused " + std::to_string(static_cast<int>(f))); }

    std::vector<std::string> ops;

private:
    // Clearing joining_ makes the next literal or data piece start a line of its own instead of
    // growing an earlier one.
    void Add(std::string op) {
        ops.push_back(std::move(op));
        joining_ = false;
    }
    void Join(const char* kind, const uint8_t* d, size_t n) {
        std::string text(reinterpret_cast<const char*>(d), n);
        // rfind at position 0 is a prefix test. A piece is appended only when the previous request
        // was also a Join and the last line is of the same kind.
        if (joining_ && ops.back().rfind(kind, 0) == 0) {
            ops.back() += text;
        } else {
            ops.push_back(kind + text);
        }
        joining_ = true;
    }
    bool joining_ = false;
};

struct Result {
    // consumed sums what each Decode call reported taking; fault is what Finish returns after all
    // pieces are fed.
    std::vector<std::string> ops;
    size_t consumed = 0;
    ContentFault fault = ContentFault::None;
};

// Feeds `content` cut at the given offsets, then finishes.
Result Decode(const std::string& content, const std::vector<size_t>& cuts = {}) {
    RecordingSink sink;
    TContentDecoder decoder(sink);
    decoder.ResetContentDecoder();
    Result r;
    size_t start = 0;
    // The content's size is added as the last end, so the final piece always reaches the end. For
    // a 10-byte content with cuts {4}, the pieces are [0,4) and [4,10). Cuts must be ascending and
    // no larger than the size, or end - start wraps.
    std::vector<size_t> ends = cuts;
    ends.push_back(content.size());
    for (size_t end : ends) {
        // A cut at 0 or at the full size gives a zero-length piece, which the decoder is expected
        // to take as zero bytes.
        r.consumed += decoder.Decode(reinterpret_cast<const uint8_t*>(content.data()) + start, end - start);
        start = end;
    }
    // Finish is called even after a clean end. For content that stops short it returns the fault,
    // and the sink's last line is then the matching "refused" entry.
    r.fault = decoder.Finish();
    r.ops = sink.ops;
    return r;
}

// This is what RecordingSink records for the header that Start writes.
const std::string kHeaderOp = "header Zav|2.50|2.51|11111111|22222222";

ContentBuilder Start() {
    ContentBuilder b;
    b.Header("Zav", "2.50", 0x11111111, "2.51", 0x22222222);
    return b;
}

struct LayoutCase {
    const char* name;
    std::string delta;  // bytes after the header, through the end of the content
    std::vector<std::string> ops;  // after the header op
};

TEST(ContentDecoder, LayoutEdgeCases) {
    // 272 is 0x110, more than one byte holds. In 0x41 0x10 the first byte's low bits carry the
    // 0x01 and the next byte the 0x10, as the expected literal of 272 'x' shows.
    const std::string data272(272, 'x');
    TArchiveEntry longName;
    longName.SetName("Installasjonsveiledning.pdf");
    longName.attributes = 0x21;
    longName.size = 3;
    // Both copies keep longName's 12-character field but spoil its continuation, one with
    // lower-case "wpl" and one with a count of 2, and both expected names stop at "Installasjon".
    TArchiveEntry lowerWpl = longName;
    std::memcpy(lowerWpl.continuation.data() + 1, "wpl", 3);
    TArchiveEntry shortArea = longName;
    shortArea.continuation[0] = 2;
    TArchiveEntry negative;
    negative.SetName("neg.txt");
    // A negative size is read as no data at all. The expected ops show no "data" line, and only
    // the folder end follows the entry.
    negative.size = -5;

    const std::vector<LayoutCase> cases = {
        {"literal 5", ContentBuilder().Bytes({0x05}).Text("abcde").End().EndArchive().bytes,
         {"literal abcde", "delta end", "archive end"}},
        {"literal 272 with one length byte", ContentBuilder().Bytes({0x41, 0x10}).Text(data272).End().EndArchive().bytes,
         {"literal " + data272, "delta end", "archive end"}},
        {"old-copy 0x83 0x10", ContentBuilder().Bytes({0x83, 0x10}).End().EndArchive().bytes,
         {"old 16 3", "delta end", "archive end"}},
        {"new-copy 0xC4 0x7F", ContentBuilder().Bytes({0xC4, 0x7F}).End().EndArchive().bytes,
         {"new 127 4", "delta end", "archive end"}},
        {"end as new-copy 0xC0 0x00", ContentBuilder().Bytes({0xC0, 0x00}).EndArchive().bytes,
         {"delta end", "archive end"}},
        {"0x80 0x05 is no end", ContentBuilder().Bytes({0x80, 0x05}).End().EndArchive().bytes,
         {"old 5 0", "delta end", "archive end"}},
        {"literal in longer forms",
         ContentBuilder().Bytes({0x40, 0x05}).Text("abcde").Bytes({0x60, 0x02, 0x00}).Text("fg")
             .Bytes({0x70, 0x01, 0x00, 0x00}).Text("h").End().EndArchive().bytes,
         {"literal abcdefgh", "delta end", "archive end"}},
        {"copy forms, and the end in its longest form",
         ContentBuilder().Bytes({0xA0, 0x05, 0x80, 0x10}).Bytes({0xB0, 0x01, 0x00, 0xC0, 0x02, 0x00})
             .Bytes({0xF8, 0x00, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00}).EndArchive().bytes,
         {"old 16 5", "old 2 1", "delta end", "archive end"}},
        {"largest values", ContentBuilder().Bytes({0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).End().EndArchive().bytes,
         {"old 536870911 134217727", "delta end", "archive end"}},
        {"archive of only the end mark", ContentBuilder().End().Bytes({0xFF, 0xFF}).bytes, {"delta end", "archive end"}},
        {"folder N=0 then end of folder", ContentBuilder().End().FolderLength(0).EndFolder().EndArchive().bytes,
         {"delta end", "folder ''", "archive end"}},
        {"negative N is the install root", ContentBuilder().End().FolderLength(-2).EndFolder().EndArchive().bytes,
         {"delta end", "folder ''", "archive end"}},
        {"name continuation WPL",
         ContentBuilder().End().Folder("\\doc").Entry(longName, "pdf").EndFolder().EndArchive().bytes,
         {"delta end", "folder '\\doc'", "entry Installasjonsveiledning.pdf attr=33 size=3", "data pdf", "entry end",
          "archive end"}},
        {"lower-case wpl adds nothing",
         ContentBuilder().End().FolderLength(0).Entry(lowerWpl, "pdf").EndFolder().EndArchive().bytes,
         {"delta end", "folder ''", "entry Installasjon attr=33 size=3", "data pdf", "entry end", "archive end"}},
        {"continuation shorter than three adds nothing",
         ContentBuilder().End().FolderLength(0).Entry(shortArea, "pdf").EndFolder().EndArchive().bytes,
         {"delta end", "folder ''", "entry Installasjon attr=33 size=3", "data pdf", "entry end", "archive end"}},
        {"size 0 and negative size have no data",
         ContentBuilder().End().FolderLength(0).File("empty.txt", "").Entry(negative).EndFolder().EndArchive().bytes,
         {"delta end", "folder ''", "entry empty.txt attr=32 size=0", "entry end", "entry neg.txt attr=0 size=-5",
          "entry end", "archive end"}},
        {"end-of-folder ignores its size field",
         [] {
             // No bytes back the size of 100. If the decoder honoured it, it would swallow the
             // end-of-archive mark, and the case would not end cleanly.
             TArchiveEntry eof = TArchiveEntry::EndOfFolder();
             eof.size = 100;
             return ContentBuilder().End().FolderLength(0).Entry(eof).EndArchive().bytes;
         }(),
         {"delta end", "folder ''", "archive end"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts after the same header, so only the bytes after it differ, and
        // kHeaderOp heads each expected list.
        std::string content = Start().bytes + c.delta;
        Result r = Decode(content);
        std::vector<std::string> expected = {kHeaderOp};
        expected.insert(expected.end(), c.ops.begin(), c.ops.end());
        EXPECT_EQ(r.ops, expected);
        EXPECT_EQ(r.fault, ContentFault::None);
        // Consumed equal to the size shows the decoder took every byte and stopped exactly at the
        // archive end.
        EXPECT_EQ(r.consumed, content.size());
    }
}

TEST(ContentDecoder, BytesAfterTheEndMarkAreNotTaken) {
    std::string content = Start().End().EndArchive().Text("xyz").bytes;
    RecordingSink sink;
    TContentDecoder decoder(sink);
    decoder.ResetContentDecoder();
    uint16_t consumed = 0;
    // DecodeContent takes a 16-bit length and reports what it took through consumed rather than as
    // a return value.
    decoder.DecodeContent(reinterpret_cast<const uint8_t*>(content.data()), static_cast<uint16_t>(content.size()),
                          consumed);
    // The three "xyz" bytes after the end-of-archive mark stay untaken.
    EXPECT_EQ(consumed, content.size() - 3);
    // A further piece is not taken at all.
    decoder.DecodeContent(reinterpret_cast<const uint8_t*>("more"), 4, consumed);
    // Once done, the decoder leaves a further piece whole: consumed is zero and it still reports
    // done.
    EXPECT_EQ(consumed, 0);
    EXPECT_TRUE(decoder.IsDone());
}

struct RefusalCase {
    const char* name;
    std::string content;
    ContentFault fault;
    size_t lastOps;  // ops before the refusal, header included
};

TEST(ContentDecoder, RefusesContentOutsideTheLayout) {
    TArchiveEntry longField;
    longField.SetName("a.txt");
    // The first byte of the file-name field is its count. 13 is one past the 12 that
    // "Installasjon" fills, and a continuation count of 21 below is refused the same way.
    longField.fileName[0] = 13;
    TArchiveEntry longArea;
    longArea.SetName("b.txt");
    longArea.continuation[0] = 21;
    // lastOps counts what was reported before the refusal. Empty or 12-byte content ends inside
    // the header, so not even the header line is recorded. 0x70 0x01 stops inside a command's
    // length bytes, leaving only the header.
    const std::vector<RefusalCase> cases = {
        {"empty content", "", ContentFault::HeaderIncomplete, 0},
        {"content shorter than its header", Start().bytes.substr(0, 12), ContentFault::HeaderIncomplete, 0},
        {"no end command", Start().Literal("abc").bytes, ContentFault::DeltaIncomplete, 2},
        {"literal cut short", Start().Bytes({0x05}).Text("ab").bytes, ContentFault::DeltaIncomplete, 2},
        {"command cut inside its length", Start().Bytes({0x70, 0x01}).bytes, ContentFault::DeltaIncomplete, 1},
        {"no end mark", Start().End().FolderLength(0).EndFolder().bytes, ContentFault::ArchiveIncomplete, 3},
        {"entry data cut short",
         [] {
             // Dropping the last byte leaves "ab" of the three data bytes. The five ops before the
             // refusal are header, delta end, folder, entry and "data ab".
             std::string whole = Start().End().FolderLength(0).File("a.txt", "abc").bytes;
             return whole.substr(0, whole.size() - 1);
         }(),
         ContentFault::ArchiveIncomplete, 5},
        {"folder text of 133 bytes", Start().End().Folder("\\" + std::string(132, 'a')).bytes,
         ContentFault::FolderTextTooLong, 2},
        {"file name count 13", Start().End().FolderLength(0).Entry(longField).bytes, ContentFault::EntryCountsInvalid, 3},
        {"continuation count 21", Start().End().FolderLength(0).Entry(longArea).bytes, ContentFault::EntryCountsInvalid,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Decode(c.content);
        EXPECT_EQ(r.fault, c.fault);
        // ASSERT leaves the test when the count is wrong, so back() is never read from an empty
        // list.
        ASSERT_EQ(r.ops.size(), c.lastOps + 1);
        EXPECT_EQ(r.ops.back(), "refused " + std::to_string(static_cast<int>(c.fault)));
    }
}

TEST(ContentDecoder, FolderTextOf132BytesFits) {
    // A backslash and 131 letters make 132 bytes, the longest folder text accepted. One byte more
    // gives FolderTextTooLong in the refusal cases.
    std::string text = "\\" + std::string(131, 'a');
    Result r = Decode(Start().End().Folder(text).EndFolder().EndArchive().bytes);
    EXPECT_EQ(r.fault, ContentFault::None);
    EXPECT_EQ(r.ops[2], "folder '" + text + "'");
}

// A content that uses every field kind, each number form and split-prone records.
std::string RichContent() {
    std::string big(5000, 'q');
    // The repeating alphabet makes a byte that is misplaced or read twice change the recorded
    // text, where a run of one letter would hide it.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    return Start()
        .Bytes({0x05}).Text("hello")
        .Bytes({0x70, 0x03, 0x00, 0x00}).Text("abc")
        .Bytes({0x83, 0x10})
        .Bytes({0xB8, 0x10, 0x00, 0x00, 0xE0, 0x01, 0x02, 0x00})
        .Bytes({0xC4, 0x7F})
        .Bytes({0xE0, 0x20, 0xC0, 0x05, 0x00})
        .Literal(big)
        .Bytes({0x80, 0x05})
        .End()
        .FolderLength(0).File("readme.txt", "root file", 0x21).EndFolder()
        .Folder("\\doc").File("Installasjonsveiledning.pdf", big.substr(0, 300)).File("empty", "").EndFolder()
        .Folder("\\doc\\sub").EndFolder()
        .EndArchive()
        .bytes;
}

TEST(ContentDecoder, PiecesCutAtEveryOffsetGiveTheSameOperations) {
    const std::string content = RichContent();
    const Result whole = Decode(content);
    ASSERT_EQ(whole.fault, ContentFault::None);
    ASSERT_EQ(whole.consumed, content.size());
    // This guards against content that decodes to too few ops for the comparisons below to mean
    // much.
    ASSERT_GE(whole.ops.size(), 15u);
    // The loop includes cut 0 and a cut equal to the size, so an empty first or last piece is
    // covered too.
    for (size_t cut = 0; cut <= content.size(); ++cut) {
        Result r = Decode(content, {cut});
        ASSERT_EQ(r.ops, whole.ops) << "cut at " << cut;
        ASSERT_EQ(r.consumed, content.size()) << "cut at " << cut;
    }
    // Every cut at once: one byte per piece.
    std::vector<size_t> everyByte;
    // Cuts at 1 through size-1 give one byte per piece, so every field is split at each of its
    // inner points in one run.
    for (size_t i = 1; i < content.size(); ++i) everyByte.push_back(i);
    Result bytewise = Decode(content, everyByte);
    EXPECT_EQ(bytewise.ops, whole.ops);
}

TEST(ContentDecoder, ResetStartsANewContent) {
    RecordingSink sink;
    TContentDecoder decoder(sink);
    decoder.ResetContentDecoder();
    // Five bytes leave the decoder partway through a header.
    std::string half = Start().bytes.substr(0, 5);
    decoder.Decode(reinterpret_cast<const uint8_t*>(half.data()), half.size());
    // Resetting drops those five bytes. The next content decodes from its own start, and its first
    // op is a whole header rather than one mixed with the old bytes.
    decoder.ResetContentDecoder();
    std::string content = Start().End().EndArchive().bytes;
    // Decode returns the count of bytes taken, here all of them.
    EXPECT_EQ(decoder.Decode(reinterpret_cast<const uint8_t*>(content.data()), content.size()), content.size());
    EXPECT_EQ(sink.ops.front(), kHeaderOp);
    EXPECT_TRUE(decoder.IsDone());
}

}  // namespace
}  // namespace zav
