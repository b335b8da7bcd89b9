// Round trips of the delta encoder on generated pairs, checked by a strict reading of the command
// stream that enforces every rule of the patch program (number forms, positions inside the old
// file, new-copies in 4096-byte steps, the end command last).

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "DeltaEncoder.h"
#include "DeltaFormat.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Rebuilds the new file from `old` and a delta, or throws std::runtime_error naming the broken
// rule. Test-only: it stands in for the patch program's decoder.
Bytes ApplyStrict(const Bytes& old, const Bytes& delta) {
    Bytes out;
    size_t at = 0;
    auto take = [&]() -> uint32_t {
        if (at >= delta.size()) throw std::runtime_error("delta ends before the end command");
        return delta[at++];
    };
    auto low = [&](int k) {
        uint32_t v = 0;
        for (int b = 0; b < k; ++b) v |= take() << (8 * b);
        return v;
    };
    auto offset = [&]() -> uint64_t {
        const uint32_t f = take();
        if (f < 0x80) return f;
        if (f < 0xC0) return (uint64_t{f & 0x3F} << 8) + low(1);
        if (f < 0xE0) return (uint64_t{f & 0x1F} << 16) + low(2);
        return (uint64_t{f & 0x1F} << 24) + low(3);
    };
    for (;;) {
        const uint32_t c = take();
        if (c < 0x80) {
            uint64_t len;
            if (c < 0x40) len = c;
            else if (c < 0x60) len = (uint64_t{c & 0x1F} << 8) + low(1);
            else if (c < 0x70) len = (uint64_t{c & 0x0F} << 16) + low(2);
            else len = (uint64_t{c & 0x0F} << 24) + low(3);
            if (len > delta.size() - at) throw std::runtime_error("literal data past the end");
            out.insert(out.end(), delta.begin() + static_cast<std::ptrdiff_t>(at),
                       delta.begin() + static_cast<std::ptrdiff_t>(at + len));
            at += len;
            continue;
        }
        const bool isNew = (c & 0x40) != 0;
        uint64_t len;
        if ((c & 0x20) == 0) len = c & 0x1F;
        else if ((c & 0x10) == 0) len = (uint64_t{c & 0x0F} << 8) + low(1);
        else if ((c & 0x08) == 0) len = (uint64_t{c & 0x07} << 16) + low(2);
        else len = (uint64_t{c & 0x07} << 24) + low(3);
        const uint64_t v = offset();
        if (len == 0 && v == 0) break;
        if (!isNew) {
            if (v + len > old.size()) throw std::runtime_error("old-copy past the old file");
            out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(v),
                       old.begin() + static_cast<std::ptrdiff_t>(v + len));
        } else {
            for (uint64_t left = len; left > 0;) {
                const uint64_t s = std::min<uint64_t>(left, 4096);
                if (v < s || v > out.size()) throw std::runtime_error("new-copy step reads unwritten bytes");
                const size_t from = out.size() - v;
                for (uint64_t k = 0; k < s; ++k) out.push_back(out[from + k]);
                left -= s;
            }
        }
    }
    if (at != delta.size()) throw std::runtime_error("bytes after the end command");
    return out;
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
    Bytes rebuilt;
    EXPECT_NO_THROW(rebuilt = ApplyStrict(old, e.delta)) << what;
    EXPECT_TRUE(rebuilt == neu) << what << ": rebuilt file differs";
    EXPECT_EQ(e.stats.literalBytes + e.stats.oldCopyBytes + e.stats.newCopyBytes, neu.size()) << what;
    return e;
}

// Bytes that look a little like machine code: a small alphabet with frequent repeats, so that
// short chance matches are common, as they are in executables.
Bytes CodeLike(std::mt19937& rng, size_t n) {
    Bytes b(n);
    std::uniform_int_distribution<int> pick(0, 255);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(pick(rng) < 160 ? pick(rng) % 24 : pick(rng));
    return b;
}

Bytes Edit(std::mt19937& rng, Bytes b, int edits, int inserts, int deletes, int moves) {
    auto at = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); };
    for (int k = 0; k < edits; ++k) b[at(b.size() - 1)] ^= static_cast<uint8_t>(1 + at(254));
    for (int k = 0; k < inserts; ++k) {
        const Bytes piece = CodeLike(rng, 1 + at(300));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at(b.size())), piece.begin(), piece.end());
    }
    for (int k = 0; k < deletes; ++k) {
        const size_t from = at(b.size() - 400), len = 1 + at(399);
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
    }
    for (int k = 0; k < moves; ++k) {
        const size_t from = at(b.size() - 5000), len = 1000 + at(3999);
        Bytes block(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at(b.size())), block.begin(), block.end());
    }
    return b;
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
    dtz::delta::AppendCopyLength(expect, false, 100'000);
    dtz::delta::AppendOffset(expect, 0);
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
    for (auto& b : old) b = static_cast<uint8_t>(0x80 | rng());
    const Encoded e = RoundTrip(old, neu, "runs");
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
    EXPECT_EQ(Encode({}, {}).delta, (Bytes{0x80, 0x00}));
}

TEST(DeltaEncoder, ReportsProgressUpToTheWhole) {
    std::mt19937 rng(19);
    const Bytes old = CodeLike(rng, 3 << 20);
    const Bytes neu = Edit(rng, old, 100, 0, 0, 0);
    uint64_t last = 0, calls = 0;
    bool ordered = true;
    Bytes delta;
    dtz::EncodeDelta(old, neu, delta, nullptr, [&](uint64_t done, uint64_t total) {
        ordered = ordered && done >= last && done <= total && total == neu.size();
        last = done;
        ++calls;
    });
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, neu.size());
    EXPECT_GE(calls, 2u);
}

}  // namespace
