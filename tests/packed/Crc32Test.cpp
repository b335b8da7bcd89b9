// CRC-32 (GzUtil): known vectors, split feeding, the classic reset/update interface, and the
// fast path against zlib's crc32 and the byte table.

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "tests/packed/PackedTestUtil.h"

namespace zav::test {
namespace {

// 0xCBF43926 is the standard CRC-32 check value for "123456789". The fast function, the byte-table
// function seeded with 0 and a register must all give it, and the empty input gives 0.
TEST(Crc32, KnownVectors) {
    const std::string check = "123456789";
    EXPECT_EQ(Crc32Of(check.data(), check.size()), 0xCBF43926u);
    EXPECT_EQ(Crc32Bytewise(0, check.data(), check.size()), 0xCBF43926u);
    Crc32 reg;
    EXPECT_EQ(reg.Update(check.data(), check.size()), 0xCBF43926u);
    EXPECT_EQ(reg.Value(), 0xCBF43926u);
    EXPECT_EQ(Crc32Of("", 0), 0u);
    EXPECT_EQ(Crc32Of("a", 1), 0xE8B7BE43u);
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(Crc32Of(fox.data(), fox.size()), 0x414FA339u);
    const Bytes zeros(32, 0), ones(32, 0xFF);
    EXPECT_EQ(Crc32Of(zeros.data(), 32), 0x190A55ADu);
    EXPECT_EQ(Crc32Of(ones.data(), 32), 0xFF6CAB0Bu);
}

TEST(Crc32, SplitFeedingEqualsOneShot) {
    const Bytes data = RandomData(5000);
    const uint32_t whole = Crc32Of(data.data(), data.size());
    // The cuts step by 7 from 0, so the first case feeds nothing before the whole buffer. Each
    // split continues one register and must end at the one-shot value.
    for (size_t cut = 0; cut <= data.size(); cut += 7) {
        Crc32 reg;
        reg.Update(data.data(), cut);
        EXPECT_EQ(reg.Update(data.data() + cut, data.size() - cut), whole) << cut;
    }
    std::mt19937 rng(5);
    Crc32 reg;
    for (size_t pos = 0; pos < data.size();) {
        // Since rng() % 300 can be 0, some empty updates occur mid-stream. The min keeps the last
        // piece inside the buffer.
        const size_t n = std::min<size_t>(rng() % 300, data.size() - pos);
        reg.Update(data.data() + pos, n);
        pos += n;
    }
    EXPECT_EQ(reg.Value(), whole);
}

TEST(Crc32, AgreesWithZlibAndTheByteTable) {
    const Bytes data = RandomData(200000, 9);
    // Start offsets up to 63 shift the data's alignment, and the lengths sit on both sides of 16,
    // 64 and 256. Short tails and long runs are all compared with zlib's crc32 seeded with 0.
    for (size_t offset : {0, 1, 3, 7, 13, 63}) {
        for (size_t len : {0, 1, 2, 15, 16, 17, 63, 64, 65, 255, 256, 1000, 4096, 32768, 100000}) {
            const uint8_t* p = data.data() + offset;
            const uint32_t z = crc32(0, p, static_cast<uInt>(len));
            ASSERT_EQ(Crc32Of(p, len), z) << offset << "+" << len;
            ASSERT_EQ(Crc32Bytewise(0, p, len), z) << offset << "+" << len;
        }
    }
}

TEST(Crc32, RegistersAreIndependent) {
    Crc32 a, b;
    a.Update("1234", 4);
    b.Update("abc", 3);
    a.Update("56789", 5);
    EXPECT_EQ(a.Value(), 0xCBF43926u);
    EXPECT_EQ(b.Value(), Crc32Of("abc", 3));
    // After Reset the register reads 0 again, and a null pointer with length 0 adds nothing.
    a.Reset();
    EXPECT_EQ(a.Value(), 0u);
    EXPECT_EQ(a.Update(nullptr, 0), 0u);
}

// UpdateCrc32 keeps its register between calls, so each expectation depends on every call before
// it: "1234" followed by "56789" must reach the check value.
TEST(UpdateCrc32, ResetAndUpdate) {
    EXPECT_EQ(UpdateCrc32(nullptr, 0), 0u);  // reset returns 0
    EXPECT_EQ(UpdateCrc32("", 0), 0u);       // nothing fed yet: CRC-32 of no bytes
    EXPECT_EQ(UpdateCrc32("1234", 4), Crc32Of("1234", 4));
    EXPECT_EQ(UpdateCrc32("56789", 5), 0xCBF43926u);
    EXPECT_EQ(UpdateCrc32("x", 0), 0xCBF43926u);  // length 0 just returns the value
    EXPECT_EQ(UpdateCrc32(nullptr, 123), 0u);     // no data resets, whatever the length
    EXPECT_EQ(UpdateCrc32("123456789", 9), 0xCBF43926u);
}

TEST(UpdateCrc32, EachThreadHasItsOwnRegister) {
    UpdateCrc32(nullptr, 0);
    UpdateCrc32("1234", 4);
    // The other thread resets and feeds its own register. The final expectation shows that the
    // main thread's "1234" survived it.
    std::thread other([] {
        UpdateCrc32(nullptr, 0);
        EXPECT_EQ(UpdateCrc32("abc", 3), Crc32Of("abc", 3));
    });
    other.join();
    EXPECT_EQ(UpdateCrc32("56789", 5), 0xCBF43926u);
}

}  // namespace
}  // namespace zav::test
