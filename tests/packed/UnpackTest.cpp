// UnpackStream: tables of bad inputs with their exact texts, the format's edge cases,
// the read and write sizes, every cut of a stream and every read size.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tests/packed/PackedTestUtil.h"
#include "packed/detail/Unzip.h"

namespace zav::test {
namespace {

namespace T = unpack_text;

// ---- Hand-made DEFLATE data for the decoder's verdicts. ----

// Canonical Huffman codes for `lengths` (RFC 1951, 3.2.2).
std::vector<uint32_t> CanonicalCodes(const std::vector<int>& lengths) {
    int maxLen = 0;
    for (int l : lengths) maxLen = std::max(maxLen, l);
    std::vector<int> count(maxLen + 2, 0);
    for (int l : lengths) if (l) ++count[l];
    std::vector<uint32_t> next(maxLen + 2, 0);
    uint32_t code = 0;
    for (int bits = 1; bits <= maxLen; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<uint32_t> codes(lengths.size(), 0);
    for (size_t i = 0; i < lengths.size(); ++i) if (lengths[i]) codes[i] = next[lengths[i]]++;
    return codes;
}

// A final dynamic block's header. The code-length code gives length 4 to symbols 0..14 and 18
// (16 codes: complete); `clSymbols` are (symbol, repeat extra) pairs, written as given so that
// broken sequences can be made. Returns the writer positioned at the block's data.
struct ClSym {
    int sym;
    int extra;
};

void DynamicHeader(BitWriter& w, int hlit, int hdist, const std::vector<ClSym>& clSymbols) {
    w.Bits(1, 1);  // BFINAL
    w.Bits(2, 2);  // dynamic
    w.Bits(hlit - 257, 5);
    w.Bits(hdist - 1, 5);
    // Order of the code-length code lengths; entry 15 (symbol 15) is left out: HCLEN 18.
    static const int order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    w.Bits(18 - 4, 4);
    for (int sym : order) w.Bits(sym == 16 || sym == 17 ? 0 : 4, 3);
    for (const ClSym& s : clSymbols) {
        if (s.sym == 18) {
            w.Code(15, 4);  // canonical: symbols 0..14 get codes 0..14, symbol 18 code 15
            w.Bits(s.extra, 7);
        } else {
            w.Code(s.sym, 4);
        }
    }
}

std::vector<ClSym> Literally(const std::vector<int>& lengths) {
    std::vector<ClSym> out;
    for (int l : lengths) out.push_back({l, 0});
    return out;
}

// A dynamic block with the given code lengths; `body` writes the data with the codes.
template <typename Body>
Bytes DynamicBlock(const std::vector<int>& lit, const std::vector<int>& dist, Body body) {
    BitWriter w;
    std::vector<int> all = lit;
    all.insert(all.end(), dist.begin(), dist.end());
    DynamicHeader(w, static_cast<int>(lit.size()), static_cast<int>(dist.size()), Literally(all));
    const auto litCodes = CanonicalCodes(lit);
    const auto distCodes = CanonicalCodes(dist);
    body(w, litCodes, distCodes);
    Bytes out = w.Finish();
    out.insert(out.end(), 8, 0);  // room so that no verdict is an end of input
    return out;
}

std::vector<int> LitLengths(std::map<int, int> set, int count = 258) {
    std::vector<int> v(count, 0);
    for (auto [sym, len] : set) v[sym] = len;
    return v;
}

template <typename Body>
Bytes FixedBlock(Body body) {
    BitWriter w;
    w.Bits(1, 1);
    w.Bits(1, 2);
    body(w);
    Bytes out = w.Finish();
    out.insert(out.end(), 8, 0);
    return out;
}

Bytes WithDeflate(const Bytes& deflate, uint32_t crc = 0, uint32_t isize = 0) {
    Member m;
    m.deflate = deflate;
    m.crc = crc;
    m.isize = isize;
    return m.Build();
}

// ---- The table. ----

struct BadInput {
    std::string name;
    Bytes input;
    std::string text;
};

std::vector<BadInput> BadInputs() {
    std::vector<BadInput> t;
    const Bytes data = SampleData(70000);
    const Member good = Member::For(data);
    const Bytes goodBytes = good.Build();

    t.push_back({"empty source", {}, T::kEndOfInput});
    for (size_t n = 1; n < 16; ++n) t.push_back({"no magic in " + std::to_string(n) + " bytes", Bytes(n, 0x42), T::kEndOfInput});
    for (size_t n : {16, 17, 31, 200}) t.push_back({"no magic in " + std::to_string(n) + " bytes", Bytes(n, 0x42), T::kNotZavZip});
    {
        Member m = good;
        m.leading = {0x50};  // the magic at an odd offset
        t.push_back({"one leading byte", m.Build(), T::kNotZavZip});
        m.leading = Bytes(16, 0);
        t.push_back({"magic at offset 16", m.Build(), T::kNotZavZip});
        m.leading = Bytes(13, 0);
        t.push_back({"magic at offset 13", m.Build(), T::kNotZavZip});
        m.leading = {0x1F};  // 1F 1F 8B: the pair search does not slide
        t.push_back({"1F before the magic", m.Build(), T::kNotZavZip});
    }
    {
        Bytes pk = {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0};
        pk.resize(30 + 8, 0);
        pk.insert(pk.end(), good.deflate.begin(), good.deflate.end());
        t.push_back({"PKZIP local header", pk, T::kNotZavZip});
        t.push_back({"zlib wrapper", {0x78, 0x9C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, T::kNotZavZip});
    }
    for (size_t cut : {2, 3, 4, 9}) {
        t.push_back({"header cut at " + std::to_string(cut), Bytes(goodBytes.begin(), goodBytes.begin() + cut), T::kEndOfInput});
    }
    {
        Member m = good;
        m.WithName("oppdat.txt");
        m.terminateName = false;
        m.deflate.clear();
        m.crc = m.isize = 0;
        Bytes b = m.Build();
        b.resize(10 + m.name.size());  // the name has no zero byte before the end
        t.push_back({"name without its zero byte", b, T::kEndOfInput});
        m.cm = 9;
        b = m.Build();
        b.resize(10 + m.name.size());
        t.push_back({"CM 9 and a name cut short: the name is read first", b, T::kEndOfInput});
    }
    {
        Member m = good;
        m.cm = 9;
        t.push_back({"CM 9", m.Build(), T::kBadMethod});
        const Bytes b = m.Build();
        t.push_back({"CM 9 with nothing after the header", Bytes(b.begin(), b.begin() + 10), T::kBadMethod});
        m.WithName("a.exe");
        t.push_back({"CM 9 after the name", m.Build(), T::kBadMethod});
        m.cm = 0;
        t.push_back({"CM 0", m.Build(), T::kBadMethod});
    }
    {
        Member m = good;
        m.crc ^= 1;
        t.push_back({"CRC32 changed", m.Build(), T::kCrcError});
        m.isize += 1;
        t.push_back({"CRC32 and ISIZE changed: CRC first", m.Build(), T::kCrcError});
        m.crc ^= 1;
        t.push_back({"ISIZE changed", m.Build(), T::kLengthError});
        m.isize = 0;
        t.push_back({"ISIZE 0", m.Build(), T::kLengthError});
    }
    for (size_t back = 1; back <= 8; ++back) {
        t.push_back({"cut inside the trailer, " + std::to_string(back) + " bytes short",
                     Bytes(goodBytes.begin(), goodBytes.end() - back), T::kEndOfInput});
    }
    t.push_back({"cut inside the data", Bytes(goodBytes.begin(), goodBytes.begin() + goodBytes.size() / 2), T::kEndOfInput});
    t.push_back({"header only", Bytes(goodBytes.begin(), goodBytes.begin() + 10), T::kEndOfInput});

    // The decoder's verdicts (DEFLATE decoding).
    auto bad = [&](const std::string& name, const Bytes& deflate) {
        t.push_back({"deflate: " + name, WithDeflate(deflate), T::kBadData});
    };
    bad("block type 3", {0x07, 0, 0, 0});
    bad("stored LEN and NLEN not complements", {0x01, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'});
    bad("stored NLEN off by one", {0x01, 0x05, 0x00, 0xFB, 0xFF, 'a', 'b', 'c', 'd', 'e'});
    {
        BitWriter w;
        w.Bits(1, 1), w.Bits(2, 2), w.Bits(287 - 257, 5), w.Bits(0, 5), w.Bits(0, 4);
        Bytes b = w.Finish();
        b.insert(b.end(), 16, 0);
        bad("287 literal/length codes", b);
    }
    {
        BitWriter w;
        w.Bits(1, 1), w.Bits(2, 2), w.Bits(0, 5), w.Bits(31 - 1, 5), w.Bits(0, 4);
        Bytes b = w.Finish();
        b.insert(b.end(), 16, 0);
        bad("31 distance codes", b);
    }
    {
        BitWriter w;  // code-length code: four codes of one bit
        w.Bits(1, 1), w.Bits(2, 2), w.Bits(0, 5), w.Bits(0, 5), w.Bits(0, 4);
        for (int i = 0; i < 4; ++i) w.Bits(1, 3);
        Bytes b = w.Finish();
        b.insert(b.end(), 16, 0);
        bad("over-subscribed code-length code", b);
    }
    {
        BitWriter w;  // code-length code: one code of two bits
        w.Bits(1, 1), w.Bits(2, 2), w.Bits(0, 5), w.Bits(0, 5), w.Bits(0, 4);
        w.Bits(0, 3), w.Bits(0, 3), w.Bits(2, 3), w.Bits(0, 3);
        Bytes b = w.Finish();
        b.insert(b.end(), 16, 0);
        bad("incomplete code-length code", b);
    }
    {
        BitWriter w;  // 258 lengths declared, 276 given by two repeats of 138 zeros
        DynamicHeader(w, 257, 1, {{18, 127}, {18, 127}});
        Bytes b = w.Finish();
        b.insert(b.end(), 16, 0);
        bad("repeat past the declared lengths", b);
    }
    bad("over-subscribed literal/length set",
        DynamicBlock(LitLengths({{97, 1}, {98, 1}, {256, 1}}), {1}, [](BitWriter&, auto&, auto&) {}));
    bad("incomplete literal/length set", DynamicBlock(LitLengths({{97, 2}, {256, 2}, {257, 2}}), {1},
                                                      [](BitWriter&, auto&, auto&) {}));
    bad("incomplete distance set with a two-bit code",
        DynamicBlock(LitLengths({{97, 2}, {98, 2}, {256, 2}, {257, 2}}), {2}, [](BitWriter&, auto&, auto&) {}));
    bad("distance code in a block without distance codes",
        DynamicBlock(LitLengths({{97, 2}, {98, 2}, {256, 2}, {257, 2}}), {0}, [](BitWriter& w, auto& lit, auto&) {
            w.Code(lit[97], 2);
            w.Code(lit[257], 2);
            w.Bits(0, 5);
        }));
    bad("literal/length code 286", FixedBlock([](BitWriter& w) { w.FixedLitLen(286); }));
    bad("literal/length code 287", FixedBlock([](BitWriter& w) { w.FixedLitLen(287); }));
    bad("distance code 30", FixedBlock([](BitWriter& w) {
            w.FixedLitLen('a');
            w.FixedLitLen(257);
            w.FixedDist(30);
        }));
    bad("distance code 31", FixedBlock([](BitWriter& w) {
            w.FixedLitLen('a');
            w.FixedLitLen(257);
            w.FixedDist(31);
        }));
    bad("distance before the first byte", FixedBlock([](BitWriter& w) {
            w.FixedLitLen('a');
            w.FixedLitLen(257);  // length 3
            w.FixedDist(1);      // distance 2
        }));
    bad("distance before the first byte, nothing unpacked", FixedBlock([](BitWriter& w) {
            w.FixedLitLen(257);
            w.FixedDist(0);
        }));
    return t;
}

TEST(UnpackStream, BadInputsGiveTheirExactTexts) {
    for (const BadInput& bad : BadInputs()) {
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}}) {
            const Outcome o = Unpack(bad.input, chunk);
            EXPECT_FALSE(o.ok) << bad.name;
            EXPECT_EQ(o.text, bad.text) << bad.name << ", reads of " << chunk;
        }
    }
}

// Valid hand-made data: the decoder accepts what RFC 1951 allows.
TEST(UnpackStream, SingleOneBitDistanceCodeIsAccepted) {
    Bytes deflate =
        DynamicBlock(LitLengths({{97, 2}, {98, 2}, {256, 2}, {257, 2}}), {1}, [](BitWriter& w, auto& lit, auto& dist) {
            w.Code(lit[97], 2);
            w.Code(lit[257], 2);  // length 3
            w.Code(dist[0], 1);   // distance 1
            w.Code(lit[98], 2);
            w.Code(lit[256], 2);
        });
    deflate.resize(deflate.size() - 8);  // no room bytes: the trailer follows at once
    const Bytes expected = ToBytes("aaaab");
    const Outcome o = Unpack(WithDeflate(deflate, Crc32Of(expected.data(), 5), 5));
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.record.output, expected);
}

TEST(UnpackStream, StoredAndFixedBlocks) {
    Bytes deflate = {0x00, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};  // stored, not final
    const Bytes fixed = FixedBlock([](BitWriter& w) {
        w.FixedLitLen('d');
        w.FixedLitLen(257);
        w.FixedDist(3);  // distance 4: "abcd" again, 3 bytes
        w.FixedLitLen(256);
    });
    deflate.insert(deflate.end(), fixed.begin(), fixed.end() - 8);
    const Bytes expected = ToBytes("abcdabc");
    const Outcome o = Unpack(WithDeflate(deflate, Crc32Of(expected.data(), 7), 7));
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.record.output, expected);
}

// ---- Edge cases of the packed form. ----

TEST(UnpackStream, LeadingBytesAtEvenOffsetsAreSkipped) {
    const Bytes data = SampleData(5000);
    for (size_t lead : {0, 2, 4, 8, 14}) {
        Member m = Member::For(data);
        m.leading = Bytes(lead, 0x8B);
        const Outcome o = Unpack(m.Build());
        ASSERT_TRUE(o.ok) << lead << ": " << o.text;
        EXPECT_EQ(o.record.output, data);
    }
}

TEST(UnpackStream, NameAndOtherFlags) {
    const Bytes data = SampleData(40000);
    const Bytes plain = Unpack(Member::For(data).Build()).record.output;
    ASSERT_EQ(plain, data);
    Member named = Member::For(data);
    named.WithName("oppdat.txt");
    Outcome o = Unpack(named.Build());
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.record.output, data);
    // FTEXT, FHCRC, FEXTRA, FCOMMENT and the reserved bits are neither honoured nor refused: the
    // byte after OS (and the name) is the first byte of compressed data.
    for (uint8_t flg : {1, 2, 4, 16, 32, 64, 128, 0xF7}) {
        Member m = Member::For(data);
        m.flg = flg;
        o = Unpack(m.Build());
        ASSERT_TRUE(o.ok) << int(flg) << ": " << o.text;
        EXPECT_EQ(o.record.output, data);
    }
}

TEST(UnpackStream, EmptyMemberMakesNoWriteCall) {
    const Outcome o = Unpack(Member::For({}).Build());
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_TRUE(o.record.writeCounts.empty());
}

TEST(UnpackStream, WritesAreWholeWindowsExceptTheLast) {
    const std::map<size_t, std::vector<int32_t>> cases = {
        {1, {1}},
        {32767, {32767}},
        {32768, {32768}},
        {32769, {32768, 1}},
        {65536, {32768, 32768}},
        {100000, {32768, 32768, 32768, 1696}},
    };
    for (const auto& [size, writes] : cases) {
        for (int level : {0, 1, 9}) {
            const Bytes data = level == 0 ? RandomData(size) : SampleData(size);
            const Outcome o = Unpack(Member::For(data, level).Build());
            ASSERT_TRUE(o.ok) << size << ": " << o.text;
            EXPECT_EQ(o.record.writeCounts, writes) << size << " at level " << level;
            EXPECT_EQ(o.record.output, data);
        }
    }
}

// Checks the reader's refill rule on the recorded read counts: each call asks for the free part of
// the buffer; a refill goes on until the buffer is full or a call returns 0.
void ExpectRefillRule(const Record& r, const Bytes& data, size_t chunk) {
    size_t fill = 0, pos = 0;
    bool refilling = false;
    for (int32_t count : r.readCounts) {
        if (!refilling) fill = 0;
        ASSERT_EQ(static_cast<size_t>(count), 8192 - fill);
        size_t n = std::min<size_t>({static_cast<size_t>(count), data.size() - pos, chunk ? chunk : SIZE_MAX});
        pos += n;
        fill += n;
        refilling = n != 0 && fill < 8192;
    }
}

TEST(UnpackStream, SlowReaderIsCalledUntilTheBufferIsFull) {
    const Bytes data = SampleData(300000);
    const Bytes packed = Member::For(data).Build();
    for (size_t chunk : {1, 3, 1000, 8191, 8192}) {
        const Outcome o = Unpack(packed, chunk);
        ASSERT_TRUE(o.ok) << o.text;
        EXPECT_EQ(o.record.output, data);
        ExpectRefillRule(o.record, packed, chunk);
        for (int32_t c : o.record.readCounts) ASSERT_TRUE(c >= 1 && c <= 8192);
    }
    // Three bytes per call: 8192, 8189, 8186, ... within one refill.
    const Outcome o = Unpack(packed, 3);
    ASSERT_GE(o.record.readCounts.size(), 3u);
    EXPECT_EQ(o.record.readCounts[0], 8192);
    EXPECT_EQ(o.record.readCounts[1], 8189);
    EXPECT_EQ(o.record.readCounts[2], 8186);
}

TEST(UnpackStream, OnlyTheFirstMemberIsRead) {
    const Bytes a = SampleData(50000, 1), b = SampleData(1000, 2);
    Bytes two = Member::For(a).Build();
    const Bytes second = Member::For(b).Build();
    two.insert(two.end(), second.begin(), second.end());
    Outcome o = Unpack(two);
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.record.output, a);
    Member garbage = Member::For(a);
    garbage.after = RandomData(20000);
    o = Unpack(garbage.Build());
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.record.output, a);
}

TEST(UnpackStream, ChecksumFailuresComeAfterAllOutputIsWritten) {
    const Bytes data = SampleData(100000);
    Member m = Member::For(data);
    m.crc = ~m.crc;
    Outcome o = Unpack(m.Build());
    EXPECT_EQ(o.text, T::kCrcError);
    EXPECT_EQ(o.record.output, data);
    m = Member::For(data);
    m.isize = 99999;
    o = Unpack(m.Build());
    EXPECT_EQ(o.text, T::kLengthError);
    EXPECT_EQ(o.record.output, data);
}

TEST(UnpackStream, IsizeIsModulo2To32) {
    // ISIZE is compared as 32 bits; a small member cannot show the wrap, but the value read is
    // little-endian: 0x00010000 must equal 65536.
    const Bytes data = SampleData(65536);
    const Outcome o = Unpack(Member::For(data).Build());
    ASSERT_TRUE(o.ok) << o.text;
}

// The unpacker flushes the window the moment it is full, before anything else is read or decoded:
// a failure right after exactly 32768 bytes still finds them written.
TEST(UnpackStream, AFullWindowIsWrittenBeforeTheNextFailure) {
    const Bytes data = RandomData(32768);
    Bytes stored = {0x00, 0x00, 0x80, 0xFF, 0x7F};  // stored, not final, LEN 32768
    stored.insert(stored.end(), data.begin(), data.end());
    Member m;
    m.deflate = stored;
    Bytes packed = m.Build();
    packed.resize(packed.size() - 8);  // nothing after the block: the source ends
    Outcome o = Unpack(packed);
    EXPECT_EQ(o.text, T::kEndOfInput);
    EXPECT_EQ(o.record.writeCounts, std::vector<int32_t>{32768});
    EXPECT_EQ(o.record.output, data);

    m.deflate.push_back(0x07);  // then a block of type 3
    o = Unpack(m.Build());
    EXPECT_EQ(o.text, T::kBadData);
    EXPECT_EQ(o.record.writeCounts, std::vector<int32_t>{32768});

    // The write comes before the read that the next block header needs.
    std::vector<char> calls;
    Source src{packed, 4096};
    try {
        UnpackStream(
            [&](uint8_t* b, int32_t c, int32_t& a) {
                src(b, c, a);
                calls.push_back(a ? 'r' : '0');
            },
            [&](const uint8_t*, int32_t c, int32_t& a) {
                calls.push_back('w');
                a = c;
            });
    } catch (const Exception&) {
    }
    // 32783 bytes arrive in reads of 4096: four refills of two reads, then a refill that gets
    // the last 15 bytes and a 0; the window is written when they are decoded, and only then does
    // the next block header ask for input.
    EXPECT_EQ(std::string(calls.begin(), calls.end()), "rrrrrrrrr0w0");
}

// A write callback that stores another count than handed over.
TEST(UnpackStream, WriteFailures) {
    const Bytes data = SampleData(100000);
    const Bytes packed = Member::For(data).Build();
    for (int delta : {-1, +1, -32768}) {
        for (int failingCall : {0, 3}) {  // a full window, and the last partial one
            std::vector<int32_t> counts;
            std::string text;
            Source src{packed};
            try {
                UnpackStream([&](uint8_t* b, int32_t c, int32_t& a) { src(b, c, a); },
                             [&](const uint8_t*, int32_t c, int32_t& a) {
                                 counts.push_back(c);
                                 a = static_cast<int>(counts.size()) - 1 == failingCall ? std::max(0, c + delta) : c;
                             });
            } catch (const Exception& e) {
                text = e.what();
            }
            EXPECT_EQ(text, T::kUnableToWrite) << delta << " at call " << failingCall;
            EXPECT_EQ(counts.size(), static_cast<size_t>(failingCall + 1));
        }
    }
}

TEST(UnpackStream, NoMemory) {
    const Bytes packed = Member::For(SampleData(50000)).Build();
    // The context's buffers, zlib's state and zlib's window are the three requests.
    for (long budget : {0, 1, 2}) {
        unzip::SetAllocationBudgetForTesting(budget);
        const Outcome o = Unpack(packed);
        unzip::SetAllocationBudgetForTesting(-1);
        EXPECT_EQ(o.text, T::kNoMemory) << "budget " << budget;
    }
    unzip::SetAllocationBudgetForTesting(3);
    const Outcome o = Unpack(packed);
    unzip::SetAllocationBudgetForTesting(-1);
    EXPECT_TRUE(o.ok) << o.text;
}

struct CallbackError {
    int code;
};

TEST(UnpackStream, CallbackErrorsPassThroughUnchanged) {
    const Bytes packed = Member::For(SampleData(100000)).Build();
    for (int where : {0, 1, 2}) {  // the first read (header), a read inside the data, a write
        int reads = 0;
        Source src{packed, 1000};
        try {
            UnpackStream(
                [&](uint8_t* b, int32_t c, int32_t& a) {
                    if ((where == 0 && reads == 0) || (where == 1 && reads == 10)) throw CallbackError{where};
                    ++reads;
                    src(b, c, a);
                },
                [&](const uint8_t*, int32_t c, int32_t& a) {
                    if (where == 2) throw CallbackError{where};
                    a = c;
                });
            ADD_FAILURE() << "no error at " << where;
        } catch (const CallbackError& e) {
            EXPECT_EQ(e.code, where);
        }
    }
    // zav::Exception from a callback keeps its own text.
    try {
        UnpackStream([](uint8_t*, int32_t, int32_t&) { throw Exception("kilde feil"); },
                     [](const uint8_t*, int32_t c, int32_t& a) { a = c; });
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "kilde feil");
    }
}

TEST(UnpackStream, ReadCallbackHandingOverMoreThanAskedIsRefused) {
    EXPECT_THROW(UnpackStream([](uint8_t*, int32_t c, int32_t& a) { a = c + 1; },
                              [](const uint8_t*, int32_t c, int32_t& a) { a = c; }),
                 std::logic_error);
}

TEST(UnpackStream, ReadAfterEndOfSourceKeepsReturningZero) {
    // The unpacker may ask again after a 0; a source that keeps saying 0 ends the unpacking.
    Bytes packed = Member::For(SampleData(30000)).Build();
    packed.resize(packed.size() - 3);
    int zeros = 0;
    Source src{packed};
    std::string text;
    try {
        UnpackStream(
            [&](uint8_t* b, int32_t c, int32_t& a) {
                src(b, c, a);
                zeros += a == 0;
            },
            [](const uint8_t*, int32_t c, int32_t& a) { a = c; });
    } catch (const Exception& e) {
        text = e.what();
    }
    EXPECT_EQ(text, T::kEndOfInput);
    EXPECT_GE(zeros, 1);
}

// ---- Every cut and every read size. ----

TEST(UnpackStream, EveryCutGivesEndOfInput) {
    const Bytes data = SampleData(40000);
    Member m = Member::For(data, 9);
    m.WithName("kvpatch.exe");
    const Bytes packed = m.Build();
    for (size_t cut = 0; cut < packed.size(); ++cut) {
        const Outcome o = Unpack(Bytes(packed.begin(), packed.begin() + cut));
        ASSERT_EQ(o.text, T::kEndOfInput) << "cut at " << cut << " of " << packed.size();
        if (cut < packed.size() - 8) {
            // Before the trailer only full windows have been written ...
            for (int32_t w : o.record.writeCounts) ASSERT_EQ(w, 32768) << cut;
        } else {
            // ... inside it the whole output has (the output is flushed before the trailer is read).
            ASSERT_EQ(o.record.output, data) << cut;
        }
    }
    EXPECT_TRUE(Unpack(packed).ok);
}

TEST(UnpackStream, EveryReadSizeGivesTheSameOutput) {
    const Bytes data = SampleData(120000);
    const Bytes packed = Member::For(data).Build();
    for (size_t chunk = 1; chunk <= 80; ++chunk) {
        const Outcome o = Unpack(packed, chunk);
        ASSERT_TRUE(o.ok) << chunk << ": " << o.text;
        ASSERT_EQ(o.record.output, data) << chunk;
    }
    for (size_t chunk : {127, 128, 1000, 4095, 4096, 8191, 8192}) {
        const Outcome o = Unpack(packed, chunk);
        ASSERT_TRUE(o.ok) << chunk << ": " << o.text;
        ASSERT_EQ(o.record.output, data) << chunk;
    }
}

// ---- Each unpacking has its own context. ----

TEST(UnpackStream, NestedUnpackingsDoNotDisturbEachOther) {
    const Bytes outer = SampleData(200000, 3), inner = SampleData(70000, 4);
    const Bytes outerPacked = Member::For(outer).Build(), innerPacked = Member::For(inner).Build();
    Bytes got;
    int nested = 0;
    Source src{outerPacked, 100};
    UnpackStream([&](uint8_t* b, int32_t c, int32_t& a) { src(b, c, a); },
                 [&](const uint8_t* b, int32_t c, int32_t& a) {
                     // Another unpacking inside this one's write callback.
                     const Outcome o = Unpack(innerPacked, 333);
                     EXPECT_TRUE(o.ok && o.record.output == inner);
                     ++nested;
                     got.insert(got.end(), b, b + c);
                     a = c;
                 });
    EXPECT_EQ(got, outer);
    EXPECT_EQ(nested, 7);
}

TEST(UnpackStream, ThreadsUnpackAtTheSameTime) {
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([i, &ok] {
            const Bytes data = SampleData(150000 + i * 1000, 10 + i);
            const Bytes packed = Member::For(data).Build();
            for (int k = 0; k < 5; ++k) {
                const Outcome o = Unpack(packed, 1 + 97 * i);
                ok[i] += o.ok && o.record.output == data;
                UpdateCrc32(nullptr, 0);  // the classic register of this thread only
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, std::vector<int>(4, 5));
}

}  // namespace
}  // namespace zav::test
