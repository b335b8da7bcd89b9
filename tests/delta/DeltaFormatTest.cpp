// The prefix-coded number forms at the edges of each range, and the writer's splitting rules.

#include <gtest/gtest.h>

#include <stdexcept>

#include "delta/DeltaFormat.h"
#include "patch/UpdateLayout.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace dtz::delta;

struct FormCase {
    uint32_t value;
    Bytes bytes;
};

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
        AppendLiteralHeader(out, c.value);
        EXPECT_EQ(out, c.bytes) << "L = " << c.value;
        EXPECT_EQ(LiteralHeaderSize(c.value), static_cast<int>(c.bytes.size())) << "L = " << c.value;
    }
    Bytes out;
    EXPECT_THROW(AppendLiteralHeader(out, kMaxLiteralLength + 1), std::invalid_argument);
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
    for (const auto& c : cases) {
        Bytes old, neu;
        AppendCopyLength(old, false, c.value);
        AppendCopyLength(neu, true, c.value);
        EXPECT_EQ(old, c.bytes) << "L = " << c.value;
        Bytes expectNew = c.bytes;
        expectNew[0] |= 0x40;
        EXPECT_EQ(neu, expectNew) << "L = " << c.value;
        EXPECT_EQ(CopyLengthSize(c.value), static_cast<int>(c.bytes.size())) << "L = " << c.value;
    }
    Bytes out;
    EXPECT_THROW(AppendCopyLength(out, false, kMaxCopyLength + 1), std::invalid_argument);
    EXPECT_THROW(AppendCopyLength(out, true, kMaxCopyLength + 1), std::invalid_argument);
}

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
        AppendOffset(out, c.value);
        EXPECT_EQ(out, c.bytes) << "value = " << c.value;
        EXPECT_EQ(OffsetSize(c.value), static_cast<int>(c.bytes.size())) << "value = " << c.value;
    }
    Bytes out;
    EXPECT_THROW(AppendOffset(out, kMaxOffset + 1), std::invalid_argument);
}

TEST(DeltaNumberForms, ThePatchProgramReadsBackEveryForm) {
    // Every edge of every form, read with the patch program's own field readers.
    const uint32_t values[] = {0, 31, 32, 63, 64, 127, 128, 4'095, 4'096, 8'191, 8'192, 16'383, 16'384,
                               524'287, 524'288, 1'048'575, 1'048'576, 2'097'151, 2'097'152,
                               134'217'727, 268'435'455, 536'870'911};
    for (uint32_t v : values) {
        if (v <= kMaxLiteralLength) {
            Bytes out;
            AppendLiteralHeader(out, v);
            EXPECT_EQ(zav::KindOf(out[0]), zav::CommandKind::Literal);
            EXPECT_EQ(1 + zav::LengthExtraBytes(out[0]), static_cast<int>(out.size())) << v;
            EXPECT_EQ(zav::LengthValue(out.data()), v);
        }
        for (bool isNew : {false, true}) {
            if (v > kMaxCopyLength) break;
            Bytes out;
            AppendCopyLength(out, isNew, v);
            EXPECT_EQ(zav::KindOf(out[0]), isNew ? zav::CommandKind::NewCopy : zav::CommandKind::OldCopy);
            EXPECT_EQ(1 + zav::LengthExtraBytes(out[0]), static_cast<int>(out.size())) << v;
            EXPECT_EQ(zav::LengthValue(out.data()), v);
        }
        Bytes out;
        AppendOffset(out, v);
        EXPECT_EQ(1 + zav::OperandExtraBytes(out[0]), static_cast<int>(out.size())) << v;
        EXPECT_EQ(zav::OperandValue(out.data()), v);
    }
}

TEST(DeltaWriter, WritesCommandsAndCountsBytes) {
    Bytes out;
    dtz::DeltaStats stats;
    DeltaWriter w(out, &stats);
    const uint8_t data[] = {1, 2, 3, 4, 5};
    w.Literal(data);
    w.OldCopy(16, 3);
    w.NewCopy(127, 4);
    w.Literal({});
    w.End();
    EXPECT_EQ(out, (Bytes{0x05, 1, 2, 3, 4, 5, 0x83, 0x10, 0xC4, 0x7F, 0x80, 0x00}));
    EXPECT_EQ(stats.literalBytes, 5u);
    EXPECT_EQ(stats.oldCopyBytes, 3u);
    EXPECT_EQ(stats.newCopyBytes, 4u);
    EXPECT_EQ(stats.commands, 4u);
}

TEST(DeltaWriter, SplitsCopiesLongerThanOneCommand) {
    Bytes out;
    DeltaWriter w(out);
    const uint64_t length = uint64_t{kMaxCopyLength} + 10;
    w.OldCopy(100, length);
    Bytes expect;
    AppendCopyLength(expect, false, kMaxCopyLength);
    AppendOffset(expect, 100);
    AppendCopyLength(expect, false, 10);
    AppendOffset(expect, 100 + kMaxCopyLength);
    EXPECT_EQ(out, expect);

    out.clear();
    w.NewCopy(5000, length);
    expect.clear();
    AppendCopyLength(expect, true, kMaxCopyLength);
    AppendOffset(expect, 5000);
    AppendCopyLength(expect, true, 10);
    AppendOffset(expect, 5000);
    EXPECT_EQ(out, expect);
}

TEST(DeltaWriter, RefusesNewCopiesThePatchProgramCannotCarryOut) {
    struct Case {
        uint64_t distance, length;
        bool allowed;
    };
    const Case cases[] = {
        {4, 10, false},   {10, 10, true},     {4095, 4096, false}, {4095, 4095, true},
        {4096, 1 << 20, true}, {0, 0, false}, {uint64_t{kMaxOffset} + 1, 5, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NewCopyAllowed(c.distance, c.length), c.allowed) << c.distance << " " << c.length;
        Bytes out;
        DeltaWriter w(out);
        if (c.allowed)
            EXPECT_NO_THROW(w.NewCopy(c.distance, c.length));
        else
            EXPECT_THROW(w.NewCopy(c.distance, c.length), std::invalid_argument);
    }
}

}  // namespace
