// Round trips of the delta encoder on generated pairs. The commands are read by the patch
// program's own content decoder; the sink below carries them out in memory under the patch
// program's rules (positions inside the old file, new-copies in 4096-byte steps that each read
// bytes written before them), so every rule breach shows as a failure.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/delta/Generators.h"
#include "delta/DeltaEncoder.h"
#include "patch/ContentDecoder.h"
#include "patch/UpdateLayout.h"

namespace {

using Bytes = std::vector<uint8_t>;
using deltatest::CodeLike;
using deltatest::Edit;

// Carries out the decoder's commands in memory and rebuilds the new file in `out`. Breaches are
// recorded rather than thrown, so decoding runs on and Rebuild reports them with the case name. It
// holds `old` by reference, so the old bytes must outlive the sink.
class RebuildSink : public zav::IContentSink {
public:
    explicit RebuildSink(const Bytes& old) : old_(old) {}

    void HeaderRead(const zav::TUpdateHeader&) override {}
    void AppendLiteral(const uint8_t* data, size_t count) override { out.insert(out.end(), data, data + count); }
    void CopyOld(uint32_t position, uint32_t length) override {
        // The sum is taken in 64 bits so that it cannot wrap: in 32 bits, position 0xFFFFFFF0 with
        // length 0x20 would wrap to 0x10 and pass the check.
        if (uint64_t{position} + length > old_.size()) return Fail("old-copy past the old file");
        out.insert(out.end(), old_.begin() + position, old_.begin() + position + length);
    }
    void CopyNew(uint32_t distance, uint32_t length) override {
        // A new-copy is replayed in steps of at most kNewCopyStep bytes. Each step may only read
        // bytes that existed when it began, so distance must be at least the step. With distance
        // 3, a 3-byte copy passes, but a 6-byte copy is one 6-byte step that reads its own output
        // and fails.
        for (uint32_t left = length; left > 0;) {
            const uint32_t step = std::min<uint32_t>(left, zav::kNewCopyStep);
            if (distance < step || distance > out.size()) return Fail("new-copy step reads unwritten bytes");
            const size_t from = out.size() - distance;
            // Indexes rather than iterators, since push_back may reallocate `out` while bytes are
            // still being read from it.
            for (uint32_t k = 0; k < step; ++k) out.push_back(out[from + k]);
            left -= step;
        }
    }
    void DeltaFinished() override { deltaEnded = true; }
    // The content holds only a delta and an empty archive, so any archive callback means the
    // decoder took delta bytes for archive data.
    void BeginFolder(std::string_view) override { Fail("archive folder in a delta-only content"); }
    void BeginEntry(const zav::TArchiveEntry&, std::string_view) override { Fail("archive entry"); }
    void EntryData(const uint8_t*, size_t) override { Fail("archive data"); }
    void EndEntry(const zav::TArchiveEntry&) override { Fail("archive entry end"); }
    void ArchiveEnd() override {}
    void ContentRefused(zav::ContentFault) override { Fail("content refused by the decoder"); }

    Bytes out;
    bool deltaEnded = false;
    std::string error;

private:
    // Only the first reason is kept, since later failures usually follow from it.
    void Fail(const char* why) {
        if (error.empty()) error = why;
    }
    const Bytes& old_;
};

// Rebuilds the new file from `old` and a delta through the content decoder, fed in the
// unpacker's 32768-byte pieces. Any breach of the patch program's rules fails the test.
Bytes Rebuild(const Bytes& old, const Bytes& delta, const std::string& what) {
    // The content is a header, the delta under test and the empty-archive end, which is what the
    // decoder expects.
    std::string content;
    zav::AppendHeader(zav::TUpdateHeader{"Zav", "1.0", 0, "1.1", 0}, content);
    content.append(delta.begin(), delta.end());
    content += "\xFF\xFF";  // an empty archive
    RebuildSink sink(old);
    zav::TContentDecoder decoder(sink);
    decoder.ResetContentDecoder();
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    size_t taken = 0;
    // `taken` adds up what each piece consumed, so it falls short of the content size if the
    // decoder stops before the end.
    for (size_t at = 0; at < content.size(); at += 32768)
        taken += decoder.Decode(bytes + at, std::min<size_t>(32768, content.size() - at));
    EXPECT_EQ(decoder.Finish(), zav::ContentFault::None) << what;
    EXPECT_EQ(taken, content.size()) << what << ": bytes after the end of the content";
    EXPECT_TRUE(sink.deltaEnded) << what;
    EXPECT_EQ(sink.error, "") << what;
    return sink.out;
}

struct Encoded {
    Bytes delta;
    dtz::DeltaStats stats;
};

Encoded Encode(const Bytes& old, const Bytes& neu) {
    Encoded e;
    dtz::EncodeDelta(old, neu, e.delta, &e.stats);
    return e;
}

// Encodes, rebuilds and checks the bytes and the stats; returns the encoding for further checks.
Encoded RoundTrip(const Bytes& old, const Bytes& neu, const std::string& what) {
    Encoded e = Encode(old, neu);
    const Bytes rebuilt = Rebuild(old, e.delta, what);
    EXPECT_TRUE(rebuilt == neu) << what << ": rebuilt file differs";
    // Every new byte must come from exactly one command kind, so the three counts sum to the new
    // file's size.
    EXPECT_EQ(e.stats.literalBytes + e.stats.oldCopyBytes + e.stats.newCopyBytes, neu.size()) << what;
    return e;
}

TEST(DeltaEncoder, RandomPairsWithEditsInsertsDeletesAndMoves) {
    struct Case {
        const char* name;
        int edits, inserts, deletes, moves;
    };
    const Case cases[] = {
        {"edits", 60, 0, 0, 0},
        {"inserts", 0, 30, 0, 0},
        {"deletes", 0, 0, 30, 0},
        {"moves", 0, 0, 0, 12},
        {"all", 40, 20, 20, 8},
    };
    std::mt19937 rng(5);
    for (const auto& c : cases) {
        const Bytes old = CodeLike(rng, 300'000);
        const Bytes neu = Edit(rng, old, c.edits, c.inserts, c.deletes, c.moves);
        const Encoded e = RoundTrip(old, neu, c.name);
        // Each change costs a few commands; inserted bytes go as literals. Far below the file.
        const size_t changes = static_cast<size_t>(c.edits + c.inserts + c.deletes + 2 * c.moves);
        EXPECT_LT(e.stats.literalBytes, 60 * changes + 320 * static_cast<size_t>(c.inserts)) << c.name;
        EXPECT_LT(e.delta.size(), 16 * changes + 320 * static_cast<size_t>(c.inserts) + 64) << c.name;
    }
}

TEST(DeltaEncoder, IdenticalFilesAreOneOldCopy) {
    std::mt19937 rng(7);
    const Bytes old = CodeLike(rng, 100'000);
    const Encoded e = RoundTrip(old, old, "identical");
    Bytes expect;
    // The expected delta is one old-copy of all 100000 bytes from position 0, then the same two
    // end bytes that an empty-to-empty delta consists of.
    zav::AppendCopyLength(zav::CommandKind::OldCopy, 100'000, expect);
    zav::AppendOperand(0, expect);
    expect.insert(expect.end(), {0x80, 0x00});
    EXPECT_EQ(e.delta, expect);
}

TEST(DeltaEncoder, UnrelatedNewFileGoesAsLiterals) {
    std::mt19937 rng(9);
    Bytes old(50'000), neu(80'000);
    for (auto& b : old) b = static_cast<uint8_t>(rng());
    for (auto& b : neu) b = static_cast<uint8_t>(rng());
    const Encoded e = RoundTrip(old, neu, "unrelated");
    EXPECT_EQ(e.stats.oldCopyBytes + e.stats.newCopyBytes, 0u);
    // Random bytes: the literal headers are the only overhead.
    EXPECT_LT(e.delta.size(), neu.size() + 16);
}

TEST(DeltaEncoder, LongRunsUseShortNewCopyDistances) {
    std::mt19937 rng(11);
    Bytes neu(1 << 20, 'A');
    const Bytes noise = CodeLike(rng, 3000);
    neu.insert(neu.end(), noise.begin(), noise.end());
    const Bytes pattern = {1, 2, 3};  // period 3, not a whole-byte run
    for (int k = 0; k < 200'000; ++k) neu.insert(neu.end(), pattern.begin(), pattern.end());
    // Nothing of it is in the old file.
    Bytes old(1000);
    // Every old byte has its top bit set, so none equals 'A' or 1, 2, 3, and nothing of the new
    // file can be copied from the old one.
    for (auto& b : old) b = static_cast<uint8_t>(0x80 | rng());
    const Encoded e = RoundTrip(old, neu, "runs");
    // The run and the pattern must come almost entirely from new-copies: at most 4000 bytes, the
    // 3000 noise bytes plus a few seeds, may go as literals.
    EXPECT_GT(e.stats.newCopyBytes, neu.size() - 4000);
    EXPECT_LT(e.delta.size(), noise.size() + 300);
}

TEST(DeltaEncoder, RepeatsFarBackInTheNewFileUseNewCopies) {
    std::mt19937 rng(13);
    Bytes block(20'000);
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    Bytes neu = block;
    Bytes gap(100'000);
    for (auto& b : gap) b = static_cast<uint8_t>(rng());
    neu.insert(neu.end(), gap.begin(), gap.end());
    neu.insert(neu.end(), block.begin(), block.end());
    // With an empty old file, the second block can only be rebuilt by a new-copy reaching 120000
    // bytes back, past the random gap.
    const Encoded e = RoundTrip({}, neu, "far repeat");
    EXPECT_EQ(e.stats.newCopyBytes, block.size());
}

TEST(DeltaEncoder, EdgeSizes) {
    std::mt19937 rng(17);
    const Bytes some = CodeLike(rng, 5000);
    struct Case {
        const char* name;
        Bytes old, neu;
    };
    const Case cases[] = {
        {"both empty", {}, {}},
        {"new empty", some, {}},
        {"old empty", {}, some},
        {"one byte", {7}, {7}},
        {"one byte changed", {7}, {8}},
        {"short", {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 9, 5, 6, 7}},
        {"new is a prefix", some, Bytes(some.begin(), some.begin() + 4000)},
        {"new is old twice", some, [&] { Bytes b = some; b.insert(b.end(), some.begin(), some.end()); return b; }()},
    };
    for (const auto& c : cases) RoundTrip(c.old, c.neu, c.name);
    // Empty old and new files give a delta of only the two end bytes.
    EXPECT_EQ(Encode({}, {}).delta, (Bytes{0x80, 0x00}));
}

TEST(DeltaEncoder, ReportsProgressUpToTheWhole) {
    std::mt19937 rng(19);
    const Bytes old = CodeLike(rng, 3 << 20);
    const Bytes neu = Edit(rng, old, 100, 0, 0, 0);
    uint64_t last = 0, calls = 0;
    bool ordered = true;
    Bytes delta;
    // Checks on every call that progress never goes back, stays within the total, and that the
    // total is the new file's size.
    dtz::EncodeDelta(old, neu, delta, nullptr, [&](uint64_t done, uint64_t total) {
        ordered = ordered && done >= last && done <= total && total == neu.size();
        last = done;
        ++calls;
    });
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, neu.size());
    // One call alone could not show the progress moving, so at least two are required.
    EXPECT_GE(calls, 2u);
}

}  // namespace
