// The new executable's buffered output against a plain model of the file calls.

#include "patch/NewFileWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace zav {
namespace {

namespace fs = std::filesystem;

class NewFileWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps concurrent test runs from sharing the temporary file.
        path_ = (fs::temp_directory_path() / ("zav-newfile-" + std::to_string(::getpid()))).string();
        file_ = platform::File::Create(path_);
        ASSERT_TRUE(file_);
    }
    void TearDown() override { fs::remove(path_); }
    std::string Contents() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string path_;
    std::optional<platform::File> file_;
};

// Random appends and copies from the end, with buffer sizes that put the source in the file,
// in the buffer or across both; the model is what the file calls would produce.
TEST_F(NewFileWriterTest, MatchesTheFileCallsAcrossFlushes) {
    // A capacity of 1 or 7 flushes almost every byte, while 1 << 20 keeps the whole output in the
    // buffer. The copy source then lies in the file, in the buffer, or across both.
    for (size_t capacity : {size_t(1), size_t(7), size_t(4096), size_t(10000), size_t(1) << 20}) {
        SCOPED_TRACE(capacity);
        file_ = platform::File::Create(path_);
        TNewFileWriter writer(capacity);
        writer.Attach(&*file_);
        std::string model;
        // Seeding with the capacity makes each case repeat the same sequence of operations.
        std::mt19937 rng(static_cast<unsigned>(capacity));
        for (int i = 0; i < 300; ++i) {
            // At least 16 bytes are appended before any copy is tried, so a distance can be drawn
            // from a non-empty range.
            if (model.size() < 16 || rng() % 2 == 0) {
                std::string data(rng() % 9000, '\0');
                for (auto& c : data) c = static_cast<char>(rng());
                ASSERT_TRUE(writer.Append(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
                model += data;
            } else {
                // The distance runs from 1 to the current size, so the source always starts inside
                // the output written so far.
                uint32_t distance = 1 + rng() % static_cast<uint32_t>(model.size());
                uint32_t length = rng() % 12000;
                bool ok = true;
                std::string expected = model;
                // The model copies in steps of at most 4096 bytes, and each step needs the
                // distance to be at least the step. For example, D = 5000 with L = 9000 uses steps
                // 4096, 4096 and 808, which all pass. D = 100 with L = 200 fails, since 200 is
                // more than 100.
                for (uint32_t left = length; left > 0;) {
                    uint32_t s = std::min<uint32_t>(left, 4096);
                    if (distance < s) {
                        ok = false;
                        break;
                    }
                    expected += expected.substr(expected.size() - distance, s);
                    left -= s;
                }
                auto result = writer.CopyFromEnd(distance, length);
                EXPECT_EQ(result == TNewFileWriter::CopyResult::Ok, ok) << "D=" << distance << " L=" << length;
                if (!ok) break;  // the program stops at the first failed read
                model = expected;
            }
            ASSERT_EQ(writer.Size(), model.size());
        }
        ASSERT_TRUE(writer.Flush());
        // The checksum covers every byte written, both flushed and buffered.
        EXPECT_EQ(writer.Checksum(), Crc32Of(model.data(), model.size()));
        EXPECT_TRUE(Contents() == model);
    }
}

TEST_F(NewFileWriterTest, CopyRulesOfTheDelta) {
    // With capacity 8, part of the ten digits is already flushed when the copies run.
    TNewFileWriter writer(8);
    writer.Attach(&*file_);
    const std::string digits = "0123456789";
    ASSERT_TRUE(writer.Append(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()));
    // Distance 11 against 10 bytes written would start before the first byte.
    EXPECT_EQ(writer.CopyFromEnd(11, 1), TNewFileWriter::CopyResult::ReadFailed);  // before byte 0
    EXPECT_EQ(writer.CopyFromEnd(4, 10), TNewFileWriter::CopyResult::ReadFailed);  // D < step
    EXPECT_EQ(writer.Size(), 10u);
    EXPECT_EQ(writer.CopyFromEnd(10, 10), TNewFileWriter::CopyResult::Ok);         // D = L
    // The last four bytes are "6789", and copying three of them appends "678".
    EXPECT_EQ(writer.CopyFromEnd(4, 3), TNewFileWriter::CopyResult::Ok);
    EXPECT_EQ(writer.CopyFromEnd(5, 0), TNewFileWriter::CopyResult::Ok);           // appends nothing
    ASSERT_TRUE(writer.Flush());
    EXPECT_EQ(Contents(), "01234567890123456789678");
}

}  // namespace
}  // namespace zav
