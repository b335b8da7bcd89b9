// UnpackPatchStream: the same unpacker with plain 16-bit callbacks, an
// error routine, and its own two texts.

#include <gtest/gtest.h>

#include "tests/packed/PackedTestUtil.h"

namespace zav::test {
namespace {

namespace T = unpack_text;

// Plain routines without an owner: their state lives here.
struct PatchState {
    // These are the bytes the read routine serves from, advanced by pos; a non-zero chunk caps
    // each read.
    Bytes input;
    size_t pos = 0;
    size_t chunk = 0;
    Bytes output;
    // The count argument of each call, checked against the 16-bit sizes the unpacker asks for and
    // hands over.
    std::vector<uint16_t> readCounts, writeCounts;
    int shortWriteAt = -1;  // the write call that stores one byte less
    std::vector<std::string> errors;
    // When set, ShowError throws Halt, standing for an error routine that does not return.
    bool errorThrows = false;
};
// There is one global instance because the routines take no context, so every run must reset it
// first.
PatchState g;

struct Halt {  // stands for ShowErrorAndHalt ending the program
    std::string text;
};

void ReadUpdateFile(uint8_t* buffer, uint16_t count, uint16_t& actual) {
    g.readCounts.push_back(count);
    size_t n = std::min<size_t>(count, g.input.size() - g.pos);
    if (g.chunk) n = std::min(n, g.chunk);
    if (n) std::memcpy(buffer, g.input.data() + g.pos, n);  // an empty input has no data() to copy from
    g.pos += n;
    actual = static_cast<uint16_t>(n);
}

void DecodeContent(const uint8_t* buffer, uint16_t count, uint16_t& actual) {
    g.writeCounts.push_back(count);
    g.output.insert(g.output.end(), buffer, buffer + count);
    // shortWriteAt is a zero-based call index. At that call the routine reports one byte fewer
    // than it was given, although it still stores them all.
    actual = static_cast<int>(g.writeCounts.size()) - 1 == g.shortWriteAt ? static_cast<uint16_t>(count - 1) : count;
}

void ShowError(const std::string& text) {
    g.errors.push_back(text);
    // When the routine returns normally, the tests expect the unpacker to raise the same text
    // itself.
    if (g.errorThrows) throw Halt{text};
}

Bytes WithBadData() {
    Member m;
    // The DEFLATE byte 0x07 sets the final-block bit and the reserved block type 3 (RFC 1951), so
    // the member fails as bad data.
    m.deflate = {0x07, 0, 0, 0};
    return m.Build();
}

// Runs the patch variant; returns the text of zav::Exception ("" on success).
std::string RunPatch(const Bytes& input, size_t chunk = 0) {
    g = PatchState{};
    g.input = input;
    g.chunk = chunk;
    try {
        UnpackPatchStream(ReadUpdateFile, DecodeContent, ShowError);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

TEST(UnpackPatchStream, UnpacksWithSixteenBitCounts) {
    const Bytes data = SampleData(200000);
    EXPECT_EQ(RunPatch(Member::For(data).Build()), "");
    EXPECT_EQ(g.output, data);
    EXPECT_TRUE(g.errors.empty());
    // Every read asks for 1 to 8192 bytes. The 200000 output bytes arrive in six writes of 32768
    // and a last one of 3392 (200000 - 196608).
    for (uint16_t c : g.readCounts) EXPECT_TRUE(c >= 1 && c <= 8192);
    ASSERT_EQ(g.writeCounts.size(), 7u);
    for (size_t i = 0; i + 1 < g.writeCounts.size(); ++i) EXPECT_EQ(g.writeCounts[i], 32768);
    EXPECT_EQ(g.writeCounts.back(), 200000 - 6 * 32768);
}

TEST(UnpackPatchStream, ItsOwnTwoTextsAndThePartsOthers) {
    const Bytes data = SampleData(70000);
    const Bytes good = Member::For(data).Build();
    struct Case {
        std::string name;
        Bytes input;
        int shortWriteAt;
        std::string text;
    };
    Member crc = Member::For(data), len = Member::For(data), cm = Member::For(data);
    // Flipping the top CRC bit and the lowest ISIZE bit each give one wrong trailer field; method
    // 7 is not DEFLATE's 8.
    crc.crc ^= 0x80000000u;
    len.isize ^= 1;
    cm.cm = 7;
    // 70000 bytes unpack in writes of 32768, 32768 and 4464, so a short write at index 2 hits the
    // last one. End of input and failed writes use this variant's own texts, and the rest come
    // from unpack_text.
    const std::vector<Case> cases = {
        {"empty", {}, -1, "Uventet slutt på ZIP input"},
        {"cut", Bytes(good.begin(), good.end() - 1), -1, "Uventet slutt på ZIP input"},
        {"short write", good, 1, "klarer ikke å skrive data"},
        {"short last write", good, 2, "klarer ikke å skrive data"},
        {"no magic", Bytes(40, 'x'), -1, T::kNotZavZip},
        {"method", cm.Build(), -1, T::kBadMethod},
        {"data", WithBadData(), -1, T::kBadData},
        {"crc", crc.Build(), -1, T::kCrcError},
        {"length", len.Build(), -1, T::kLengthError},
    };
    for (const Case& c : cases) {
        g = PatchState{};
        g.input = c.input;
        g.shortWriteAt = c.shortWriteAt;
        std::string raised;
        try {
            UnpackPatchStream(ReadUpdateFile, DecodeContent, ShowError);
        } catch (const Exception& e) {
            raised = e.what();
        }
        // The error routine sees the text exactly once; as it returned, the text is raised.
        EXPECT_EQ(g.errors, std::vector<std::string>{c.text}) << c.name;
        EXPECT_EQ(raised, c.text) << c.name;
    }
    EXPECT_STREQ(T::kPatchEndOfInput, "Uventet slutt på ZIP input");
    EXPECT_STREQ(T::kPatchUnableToWrite, "klarer ikke å skrive data");
}

TEST(UnpackPatchStream, AnErrorRoutineThatHaltsEndsTheUnpacking) {
    const Bytes good = Member::For(SampleData(70000)).Build();
    g = PatchState{};
    // A 5000-byte prefix ends the input mid-data. The Halt thrown by the error routine passes out
    // of UnpackPatchStream, so the call never returns.
    g.input = Bytes(good.begin(), good.begin() + 5000);
    g.errorThrows = true;
    try {
        UnpackPatchStream(ReadUpdateFile, DecodeContent, ShowError);
        ADD_FAILURE() << "returned";
    } catch (const Halt& h) {
        EXPECT_EQ(h.text, T::kPatchEndOfInput);
    }
    // The error routine ran only once before the halt.
    EXPECT_EQ(g.errors.size(), 1u);
}

TEST(UnpackPatchStream, EveryCutGivesItsEndOfInputText) {
    Member m = Member::For(SampleData(20000), 9);
    m.WithName("oppdat.dtz");
    const Bytes packed = m.Build();
    // Every prefix from empty to one byte short is tried, with read sizes cycling from 1 to 13.
    // The name field puts some cuts inside FNAME, and each cut must give the end-of-input text.
    for (size_t cut = 0; cut < packed.size(); ++cut) {
        ASSERT_EQ(RunPatch(Bytes(packed.begin(), packed.begin() + cut), 1 + cut % 13), T::kPatchEndOfInput) << cut;
    }
}

}  // namespace
}  // namespace zav::test
