// The update layout's prefix-coded number forms at the edges of each range, the layout's
// writers refusing what a field cannot carry, and the delta writer's splitting rules.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "delta/DeltaWriter.h"
#include "patch/ContentDecoder.h"
#include "patch/UpdateLayout.h"

namespace {

using Bytes = std::vector<uint8_t>;
using dtz::delta::DeltaWriter;
using zav::CommandKind;
using zav::kMaxCopyLength;
using zav::kMaxLiteralLength;
using zav::kMaxOperand;
using zav::NewCopyAllowed;

// Pairs a value with the exact bytes its form must produce; the length of `bytes` is also the
// expected answer of the matching size function.
struct FormCase {
    uint32_t value;
    Bytes bytes;
};

// Read from the table, the literal forms are a top bit of 0 and then a prefix: 0 plus 6 bits in
// one byte, 10 plus 13 bits in two, 110 plus 20 bits in three, 111 plus 28 bits in four. The
// command byte holds the highest bits and the extra bytes follow least significant first, so 272 =
// 0x110 becomes 0x41, 0x10 and 8192 = 0x2000 becomes 0x60, 0x00, 0x20. Each pair of rows sits on
// either side of a form's limit.
TEST(DeltaNumberForms, LiteralLengthAtEachEdge) {
    const FormCase cases[] = {
        {0, {0x00}},
        {5, {0x05}},
        {63, {0x3F}},
        {64, {0x40, 0x40}},
        {272, {0x41, 0x10}},
        {8'191, {0x5F, 0xFF}},
        {8'192, {0x60, 0x00, 0x20}},
        {1'048'575, {0x6F, 0xFF, 0xFF}},
        {1'048'576, {0x70, 0x00, 0x00, 0x10}},
        {268'435'455, {0x7F, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        Bytes out;
        zav::AppendLiteralCommand(c.value, out);
        EXPECT_EQ(out, c.bytes) << "L = " << c.value;
        // Checking the size function against the written bytes on every row keeps the two from
        // disagreeing at any edge.
        EXPECT_EQ(zav::LiteralLengthSize(c.value), static_cast<int>(c.bytes.size())) << "L = " << c.value;
    }
    Bytes out;
    // The last row, 2^28 - 1, is the largest literal length, and one more must be refused.
    EXPECT_THROW(zav::AppendLiteralCommand(kMaxLiteralLength + 1, out), std::invalid_argument);
}

TEST(DeltaNumberForms, CopyLengthAtEachEdgeForBothKinds) {
    // The old-copy forms; a new-copy differs only in bit 6 of the command byte.
    const FormCase cases[] = {
        {0, {0x80}},
        {3, {0x83}},
        {31, {0x9F}},
        {32, {0xA0, 0x20}},
        {4'095, {0xAF, 0xFF}},
        {4'096, {0xB0, 0x00, 0x10}},
        {524'287, {0xB7, 0xFF, 0xFF}},
        {524'288, {0xB8, 0x00, 0x00, 0x08}},
        {134'217'727, {0xBF, 0xFF, 0xFF, 0xFF}},
    };
    // Copy forms set bit 7, keep bit 6 for the kind, and then use the same prefix scheme one bit
    // lower: 0 plus 5 bits, 10 plus 12, 110 plus 19, 111 plus 27. For example 4096 = 0x1000
    // becomes 0xB0, 0x00, 0x10.
    for (const auto& c : cases) {
        Bytes old, neu;
        zav::AppendCopyLength(CommandKind::OldCopy, c.value, old);
        zav::AppendCopyLength(CommandKind::NewCopy, c.value, neu);
        EXPECT_EQ(old, c.bytes) << "L = " << c.value;
        Bytes expectNew = c.bytes;
        // Setting bit 6 turns each old-copy command byte into its new-copy one, for example 0x83
        // into 0xC3, and leaves the length bits alone.
        expectNew[0] |= 0x40;
        EXPECT_EQ(neu, expectNew) << "L = " << c.value;
        EXPECT_EQ(zav::CopyLengthSize(c.value), static_cast<int>(c.bytes.size())) << "L = " << c.value;
    }
    Bytes out;
    // Both kinds share one limit, 2^27 - 1, the last row above.
    EXPECT_THROW(zav::AppendCopyLength(CommandKind::OldCopy, kMaxCopyLength + 1, out), std::invalid_argument);
    EXPECT_THROW(zav::AppendCopyLength(CommandKind::NewCopy, kMaxCopyLength + 1, out), std::invalid_argument);
}

// Positions and distances have no kind bits, so the prefix starts at bit 7: 0 plus 7 bits, 10 plus
// 14, 110 plus 21, 111 plus 29. For example 16384 = 0x4000 becomes 0xC0, 0x00, 0x40.
TEST(DeltaNumberForms, PositionAndDistanceAtEachEdge) {
    const FormCase cases[] = {
        {0, {0x00}},
        {16, {0x10}},
        {127, {0x7F}},
        {128, {0x80, 0x80}},
        {16'383, {0xBF, 0xFF}},
        {16'384, {0xC0, 0x00, 0x40}},
        {2'097'151, {0xDF, 0xFF, 0xFF}},
        {2'097'152, {0xE0, 0x00, 0x00, 0x20}},
        {536'870'911, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        Bytes out;
        zav::AppendOperand(c.value, out);
        EXPECT_EQ(out, c.bytes) << "value = " << c.value;
        EXPECT_EQ(zav::OperandSize(c.value), static_cast<int>(c.bytes.size())) << "value = " << c.value;
    }
    Bytes out;
    EXPECT_THROW(zav::AppendOperand(kMaxOperand + 1, out), std::invalid_argument);
}

TEST(DeltaNumberForms, ThePatchProgramReadsBackEveryForm) {
    // Every edge of every form, read with the patch program's own field readers.
    const uint32_t values[] = {0, 31, 32, 63, 64, 127, 128, 4'095, 4'096, 8'191, 8'192, 16'383, 16'384,
                               524'287, 524'288, 1'048'575, 1'048'576, 2'097'151, 2'097'152,
                               134'217'727, 268'435'455, 536'870'911};
    for (uint32_t v : values) {
        // Only 536870911 in this list is above 2^28 - 1 and has no literal form.
        if (v <= kMaxLiteralLength) {
            Bytes out;
            zav::AppendLiteralCommand(v, out);
            EXPECT_EQ(zav::KindOf(out[0]), zav::CommandKind::Literal);
            // The extra byte count is taken from the command byte alone and must match what the
            // writer appended; LengthValue then reads the whole field from its start.
            EXPECT_EQ(1 + zav::LengthExtraBytes(out[0]), static_cast<int>(out.size())) << v;
            EXPECT_EQ(zav::LengthValue(out.data()), v);
        }
        for (bool isNew : {false, true}) {
            // Both copy kinds share the limit, so the loop breaks at once: 268435455 and 536870911
            // exceed 2^27 - 1 and are checked only in the forms that hold them.
            if (v > kMaxCopyLength) break;
            Bytes out;
            zav::AppendCopyLength(isNew ? CommandKind::NewCopy : CommandKind::OldCopy, v, out);
            EXPECT_EQ(zav::KindOf(out[0]), isNew ? zav::CommandKind::NewCopy : zav::CommandKind::OldCopy);
            EXPECT_EQ(1 + zav::LengthExtraBytes(out[0]), static_cast<int>(out.size())) << v;
            EXPECT_EQ(zav::LengthValue(out.data()), v);
        }
        // Every value in the list fits the operand form, whose limit is the largest value here.
        Bytes out;
        zav::AppendOperand(v, out);
        EXPECT_EQ(1 + zav::OperandExtraBytes(out[0]), static_cast<int>(out.size())) << v;
        EXPECT_EQ(zav::OperandValue(out.data()), v);
    }
}

// A writer that is handed a value beyond its field refuses it and appends nothing: a cut or
// masked value would make a content that the patch program reads as something else (a literal
// length of 2^28 masked to 0, a 256-byte product name cut to 255 bytes).
TEST(UpdateLayoutWriters, RefuseWhatAFieldCannotCarryAndAppendNothing) {
    struct Case {
        const char* what;
        std::function<void(zav::ByteSink)> write;
    };
    // One character past kMaxHeaderText. It is used for the product name and for the to-version,
    // so that each header field's own check is reached.
    const std::string tooLong(zav::kMaxHeaderText + 1, 'z');
    const Case cases[] = {
        {"literal length", [](zav::ByteSink out) { zav::AppendLiteralCommand(kMaxLiteralLength + 1, out); }},
        {"literal length of 32 bits", [](zav::ByteSink out) { zav::AppendLiteralCommand(UINT32_MAX, out); }},
        {"copy length alone",
         [](zav::ByteSink out) { zav::AppendCopyLength(CommandKind::OldCopy, kMaxCopyLength + 1, out); }},
        {"old-copy length",
         [](zav::ByteSink out) { zav::AppendCopyCommand(CommandKind::OldCopy, kMaxCopyLength + 1, 0, out); }},
        {"new-copy length",
         [](zav::ByteSink out) { zav::AppendCopyCommand(CommandKind::NewCopy, kMaxCopyLength + 1, 5000, out); }},
        // The length fits; its command byte must not be left behind either.
        {"old-copy position",
         [](zav::ByteSink out) { zav::AppendCopyCommand(CommandKind::OldCopy, 5, kMaxOperand + 1, out); }},
        {"new-copy distance",
         [](zav::ByteSink out) { zav::AppendCopyCommand(CommandKind::NewCopy, 5, UINT32_MAX, out); }},
        {"position alone", [](zav::ByteSink out) { zav::AppendOperand(kMaxOperand + 1, out); }},
        {"product name", [&](zav::ByteSink out) { zav::AppendHeader({tooLong, "2.50", 1, "2.51", 2}, out); }},
        // The fields before it fit; they must not be left behind.
        {"to-version", [&](zav::ByteSink out) { zav::AppendHeader({"Zav", "2.50", 1, tooLong, 2}, out); }},
        {"folder text",
         [](zav::ByteSink out) { zav::AppendFolderStart("\\" + std::string(zav::kMaxFolderText, 'a'), out); }},
    };
    // Each writer runs twice, once into a std::string and once into a byte vector, since ByteSink
    // takes both. Each sink starts non-empty, so a half-written field would show as bytes after
    // the existing ones.
    for (const auto& c : cases) {
        std::string text = "before";
        EXPECT_THROW(c.write(text), std::invalid_argument) << c.what;
        EXPECT_EQ(text, "before") << c.what;
        Bytes bytes{1, 2, 3};
        EXPECT_THROW(c.write(bytes), std::invalid_argument) << c.what;
        EXPECT_EQ(bytes, (Bytes{1, 2, 3})) << c.what;
    }
}

TEST(UpdateLayoutWriters, RefuseAnEntryNameLongerThanItsFields) {
    const std::string longest = "Installasjonsveiledning-1.pdf";
    // The name has 29 characters. The assertion stops the test if kMaxEntryName differs, because
    // the refusal below relies on this name being exactly at the limit.
    ASSERT_EQ(longest.size(), zav::kMaxEntryName);
    zav::TArchiveEntry e;
    e.SetName(longest);
    EXPECT_EQ(e.FullName(), longest);
    EXPECT_THROW(e.SetName(longest + "x"), std::invalid_argument);
    EXPECT_EQ(e.FullName(), longest) << "a refused name leaves the entry as it was";
}

// Records what the decoder asks for, one line each.
class RecordingSink : public zav::IContentSink {
public:
    // Only the product name's length is recorded, because the limit test fills it with 255
    // characters.
    void HeaderRead(const zav::TUpdateHeader& h) override {
        ops.push_back("header " + std::to_string(h.productName.size()) + " " + h.toVersion);
    }
    void AppendLiteral(const uint8_t* d, size_t n) override {
        ops.push_back("literal " + std::string(reinterpret_cast<const char*>(d), n));
    }
    void CopyOld(uint32_t p, uint32_t l) override { Add("old", p, l); }
    void CopyNew(uint32_t d, uint32_t l) override { Add("new", d, l); }
    void DeltaFinished() override { ops.push_back("delta end"); }
    // Only the length of the folder text is recorded.
    void BeginFolder(std::string_view t) override { ops.push_back("folder " + std::to_string(t.size())); }
    void BeginEntry(const zav::TArchiveEntry& e, std::string_view name) override {
        // The name argument is recorded together with the entry's size.
        ops.push_back("entry " + std::string(name) + " " + std::to_string(e.size));
    }
    void EntryData(const uint8_t* d, size_t n) override {
        ops.push_back("data " + std::string(reinterpret_cast<const char*>(d), n));
    }
    void EndEntry(const zav::TArchiveEntry&) override { ops.push_back("entry end"); }
    void ArchiveEnd() override { ops.push_back("archive end"); }
    void ContentRefused(zav::ContentFault f) override {
        ops.push_back("refused " + std::to_string(static_cast<int>(f)));
    }

    std::vector<std::string> ops;

private:
    void Add(const char* kind, uint32_t operand, uint32_t length) {
        ops.push_back(std::string(kind) + " " + std::to_string(operand) + " " + std::to_string(length));
    }
};

// Every writer at the largest value its field carries, read back by the patch program's decoder.
TEST(UpdateLayoutWriters, TheDecoderReadsWhatTheWritersWriteAtTheLimits) {
    const std::string name = "Installasjonsveiledning-1.pdf";
    std::string content;
    // The product name is filled to kMaxHeaderText and the from-version is left empty, so the
    // header is read back at both ends of its text fields.
    zav::AppendHeader({std::string(zav::kMaxHeaderText, 'p'), "", 0, "2.51", 0x12345678}, content);
    zav::AppendLiteralCommand(3, content);
    content += "abc";
    // Both fields are at their maximum. The sink records the position first, so the expected line
    // reads 536870911 and then 134217727.
    zav::AppendCopyCommand(CommandKind::OldCopy, kMaxCopyLength, kMaxOperand, content);
    zav::AppendCopyCommand(CommandKind::NewCopy, 3, 3, content);
    // This closes the delta part; the decoder reports it as "delta end" before the folder starts.
    zav::AppendEndCommand(content);
    // A backslash plus kMaxFolderText - 1 letters is exactly kMaxFolderText characters, which is
    // recorded as "folder 132".
    zav::AppendFolderStart("\\" + std::string(zav::kMaxFolderText - 1, 'f'), content);
    zav::TArchiveEntry entry;
    entry.SetName(name);
    // The size tells the decoder how many data bytes follow the entry; the two bytes "xy" appended
    // below match it.
    entry.size = 2;
    zav::AppendEntry(entry, content);
    content += "xy";
    zav::AppendEndOfFolder(content);
    zav::AppendEndOfArchive(content);

    RecordingSink sink;
    zav::TContentDecoder decoder(sink);
    // Decode returns the number of bytes it consumed. Consuming all of them shows that no field
    // was read as longer or shorter than it was written.
    EXPECT_EQ(decoder.Decode(reinterpret_cast<const uint8_t*>(content.data()), content.size()), content.size());
    EXPECT_EQ(decoder.Finish(), zav::ContentFault::None);
    const std::vector<std::string> expect = {
        "header 255 2.51", "literal abc", "old 536870911 134217727", "new 3 3", "delta end", "folder 132",
        "entry " + name + " 2", "data xy", "entry end", "archive end",
    };
    EXPECT_EQ(sink.ops, expect);
}

TEST(DeltaWriter, WritesCommandsAndCountsBytes) {
    Bytes out;
    dtz::DeltaStats stats;
    // The stats pointer is optional, and the other writer tests pass none. Here it sums bytes per
    // command kind.
    DeltaWriter w(out, &stats);
    const uint8_t data[] = {1, 2, 3, 4, 5};
    w.Literal(data);
    w.OldCopy(16, 3);
    w.NewCopy(127, 4);
    w.Literal({});
    w.End();
    // Traced: 0x05 is a literal of 5 followed by its data; 0x83 0x10 is an old copy of 3 from
    // position 16; 0xC4 0x7F is a new copy of 4 at distance 127, the largest one-byte operand;
    // 0x80 0x00 ends the delta and has the form of an old copy of length 0 from position 0. The
    // empty literal writes no byte.
    EXPECT_EQ(out, (Bytes{0x05, 1, 2, 3, 4, 5, 0x83, 0x10, 0xC4, 0x7F, 0x80, 0x00}));
    EXPECT_EQ(stats.literalBytes, 5u);
    EXPECT_EQ(stats.oldCopyBytes, 3u);
    EXPECT_EQ(stats.newCopyBytes, 4u);
    // The output holds four command bytes, and the empty literal adds none.
    EXPECT_EQ(stats.commands, 4u);
}

TEST(DeltaWriter, SplitsCopiesLongerThanOneCommand) {
    Bytes out;
    DeltaWriter w(out);
    // This length is ten bytes more than one copy command carries, so exactly two commands are
    // needed.
    const uint64_t length = uint64_t{kMaxCopyLength} + 10;
    w.OldCopy(100, length);
    Bytes expect;
    zav::AppendCopyLength(CommandKind::OldCopy, kMaxCopyLength, expect);
    zav::AppendOperand(100, expect);
    zav::AppendCopyLength(CommandKind::OldCopy, 10, expect);
    // The second old-copy piece starts where the first one ended, at 100 + kMaxCopyLength.
    zav::AppendOperand(100 + kMaxCopyLength, expect);
    EXPECT_EQ(out, expect);

    // The writer keeps appending to this same vector, so clearing it starts the second check from
    // an empty buffer.
    out.clear();
    w.NewCopy(5000, length);
    expect.clear();
    zav::AppendCopyLength(CommandKind::NewCopy, kMaxCopyLength, expect);
    zav::AppendOperand(5000, expect);
    zav::AppendCopyLength(CommandKind::NewCopy, 10, expect);
    // Both new-copy pieces keep the distance 5000, whereas the old-copy pieces moved their
    // position.
    zav::AppendOperand(5000, expect);
    EXPECT_EQ(out, expect);
}

TEST(DeltaWriter, RefusesNewCopiesThePatchProgramCannotCarryOut) {
    struct Case {
        uint64_t distance, length;
        bool allowed;
    };
    // Read as data: a distance shorter than the length is refused at 4 and at 4095, but accepted
    // at 4096 with a length of 2^20. A distance equal to the length is accepted. A zero distance,
    // and a distance one past kMaxOperand, are refused.
    const Case cases[] = {
        {4, 10, false},   {10, 10, true},     {4095, 4096, false}, {4095, 4095, true},
        {4096, 1 << 20, true}, {0, 0, false}, {uint64_t{kMaxOperand} + 1, 5, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NewCopyAllowed(c.distance, c.length), c.allowed) << c.distance << " " << c.length;
        Bytes out;
        DeltaWriter w(out);
        // The writer agrees with NewCopyAllowed case by case, and it throws on any copy that
        // function refuses.
        if (c.allowed)
            EXPECT_NO_THROW(w.NewCopy(c.distance, c.length));
        else
            EXPECT_THROW(w.NewCopy(c.distance, c.length), std::invalid_argument);
    }
}

// A position beyond the form is refused before it is narrowed to 32 bits: 2^32 + 16 would
// otherwise be written as a copy from position 16.
TEST(DeltaWriter, RefusesOldCopyPositionsBeyondTheForm) {
    // kMaxOperand + 1 fails the form's own range. 2^32 + 16 shows that the check is made on the
    // 64-bit value.
    for (uint64_t position : {uint64_t{kMaxOperand} + 1, (uint64_t{1} << 32) + 16}) {
        Bytes out;
        DeltaWriter w(out);
        EXPECT_THROW(w.OldCopy(position, 4), std::invalid_argument) << position;
        // A refused copy leaves the buffer untouched.
        EXPECT_TRUE(out.empty()) << position;
    }
    Bytes out;
    DeltaWriter w(out);
    // The largest position is still accepted.
    EXPECT_NO_THROW(w.OldCopy(kMaxOperand, 1));
}

}  // namespace
