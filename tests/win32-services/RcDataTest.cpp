// RCDATA through FindResource and LoadResource: this program carries RCDATA 1 and 2 with known
// bytes (RcData.rc), and a version resource that also has id 1.

#include <gtest/gtest.h>

#include <string>

#include "platform/Resources.h"

namespace zav::platform {
namespace {

std::string Bytes(std::span<const uint8_t> data) { return std::string(data.begin(), data.end()); }

TEST(Win32RcData, ResourcesOfThisProgramComeBackByteForByte) {
    auto first = FindRcData(1);
    ASSERT_TRUE(first);
    // The string's bytes without a terminating NUL, then the 16-bit number little-endian.
    EXPECT_EQ(Bytes(*first), std::string("ZAV\0\xFF\x01\x01\x02", 8));
    auto second = FindRcData(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(Bytes(*second), "to");
}

TEST(Win32RcData, IdsWithoutRcDataHaveNone) {
    EXPECT_FALSE(FindRcData(3));
    EXPECT_FALSE(FindRcData(0));
    EXPECT_FALSE(FindRcData(-1));
    EXPECT_FALSE(FindRcData(0x10001)) << "not taken as id 1";
}

}  // namespace
}  // namespace zav::platform
