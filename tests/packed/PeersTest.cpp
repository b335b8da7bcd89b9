// Real packed streams made at test time by gzip and pigz: with and without a stored name, two
// members, leading bytes; each cut at every position and fed with many read sizes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/TempDir.h"
#include "tests/packed/PackedTestUtil.h"

namespace zav::test {
namespace {

namespace fs = std::filesystem;
namespace T = unpack_text;

bool HaveTool(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class Peers : public ::testing::Test {
protected:
    // Runs `command` in the temporary folder and returns the bytes of `result`.
    Bytes Make(const std::string& command, const std::string& result) {
        // Each command runs in the temporary folder, so the bare file names in the test commands
        // and `result` name files there.
        const std::string full = "cd '" + dir_.string() + "' && " + command;
        // EXPECT rather than ASSERT lets the test go on to read `result`, so a failed command also
        // shows up as a failed unpack of whatever bytes were left.
        EXPECT_EQ(std::system(full.c_str()), 0) << full;
        return ReadFile(dir_ / result);
    }

    zav::test::TempDir tmp_{"zav-packed-peers"};
    fs::path dir_ = tmp_.Path();
};

// The ASSERTs return only from this helper, not from the calling test, so the test's later streams
// are still checked after one fails.
void ExpectUnpacks(const Bytes& packed, const Bytes& data, const std::string& what) {
    const Outcome o = Unpack(packed);
    ASSERT_TRUE(o.ok) << what << ": " << o.text;
    ASSERT_EQ(o.record.output, data) << what;
}

TEST_F(Peers, GzipStreams) {
    if (!HaveTool("gzip")) GTEST_SKIP() << "gzip is not installed";
    const Bytes data = SampleData(300000);
    WriteFile(dir_ / "oppdat.txt", data);
    const Bytes named = Make("gzip -c oppdat.txt > named.gz", "named.gz");
    ASSERT_GT(named.size(), 10u);
    // Byte 3 of a gzip header is FLG, and bit value 8 is FNAME, so this confirms that gzip stored
    // the file name by default.
    EXPECT_TRUE(named[3] & 8) << "gzip stored no name";
    ExpectUnpacks(named, data, "gzip with a name");
    const Bytes unnamed = Make("gzip -n -c oppdat.txt > unnamed.gz", "unnamed.gz");
    // With -n, gzip must leave FNAME clear, so this case really checks a member without a name.
    EXPECT_FALSE(unnamed[3] & 8);
    ExpectUnpacks(unnamed, data, "gzip -n");
    ExpectUnpacks(Make("gzip -N -c oppdat.txt > N.gz", "N.gz"), data, "gzip -N");
    ExpectUnpacks(Make("gzip -c < oppdat.txt > stdin.gz", "stdin.gz"), data, "gzip from a pipe");
    ExpectUnpacks(Make("gzip -1 -c oppdat.txt > l1.gz", "l1.gz"), data, "gzip -1");
    ExpectUnpacks(Make("gzip -9 -c oppdat.txt > l9.gz", "l9.gz"), data, "gzip -9");
    // `:` writes nothing, so gzip packs an empty input, and the unpacked output must be empty too.
    ExpectUnpacks(Make(": | gzip -c > empty.gz", "empty.gz"), {}, "gzip of nothing");

    // Two members made by cat: only the first is unpacked.
    WriteFile(dir_ / "second.txt", SampleData(5000, 99));
    // After cat, the second member's bytes follow the first one's trailer, and the expected output
    // is still only `data`.
    ExpectUnpacks(Make("gzip -c second.txt > second.gz && cat named.gz second.gz > two.gz", "two.gz"), data,
                  "two members");
    // Two leading bytes are accepted, one is not.
    ExpectUnpacks(Make("{ printf 'XY'; cat named.gz; } > lead2.gz", "lead2.gz"), data, "two leading bytes");
    // With one leading byte the magic sits at an odd offset, and such a stream is refused like
    // non-gzip input.
    EXPECT_EQ(Unpack(Make("{ printf 'X'; cat named.gz; } > lead1.gz", "lead1.gz")).text, T::kNotZavZip);
}

TEST_F(Peers, PigzStreams) {
    if (!HaveTool("pigz")) GTEST_SKIP() << "pigz is not installed";
    const Bytes data = SampleData(600000, 5);
    WriteFile(dir_ / "zav.exe", data);
    const Bytes named = Make("pigz -c zav.exe > named.gz", "named.gz");
    EXPECT_TRUE(named[3] & 8) << "pigz stored no name";
    ExpectUnpacks(named, data, "pigz with a name");
    const Bytes unnamed = Make("pigz -n -c zav.exe > unnamed.gz", "unnamed.gz");
    EXPECT_FALSE(unnamed[3] & 8);
    ExpectUnpacks(unnamed, data, "pigz -n");
    ExpectUnpacks(Make("pigz -N -c zav.exe > N.gz", "N.gz"), data, "pigz -N");
    // Two threads and 32 KiB blocks give a member built from several separately compressed pieces.
    ExpectUnpacks(Make("pigz -p 2 -b 32 -c zav.exe > blocks.gz", "blocks.gz"), data, "pigz in 32 KiB blocks");
    ExpectUnpacks(Make("pigz -i -c zav.exe > indep.gz", "indep.gz"), data, "pigz -i");
    ExpectUnpacks(Make("pigz -11 -c zav.exe > zopfli.gz", "zopfli.gz"), data, "pigz -11 (zopfli)");
    // Both members hold the same data, so the first one alone must give `data`.
    ExpectUnpacks(Make("cat named.gz unnamed.gz > two.gz", "two.gz"), data, "two pigz members");
    ExpectUnpacks(Make("{ printf '\\r\\n'; cat named.gz; } > lead2.gz", "lead2.gz"), data, "two leading bytes");
    // Other containers are refused like any non-gzip data.
    EXPECT_EQ(Unpack(Make("pigz -z -c zav.exe > z.zz", "z.zz")).text, T::kNotZavZip);
    EXPECT_EQ(Unpack(Make("pigz -K -c zav.exe > k.zip", "k.zip")).text, T::kNotZavZip);
}

TEST_F(Peers, EveryCutAndEveryReadSizeOfRealStreams) {
    if (!HaveTool("gzip") || !HaveTool("pigz")) GTEST_SKIP() << "gzip or pigz is not installed";
    const Bytes data = SampleData(45000, 8);
    WriteFile(dir_ / "data001.bin", data);
    // Both tools write the same cut.gz, and each run overwrites the last one before it is read.
    for (const std::string cmd : {"gzip -c data001.bin > cut.gz", "pigz -c data001.bin > cut.gz"}) {
        const Bytes packed = Make(cmd, "cut.gz");
        for (size_t cut = 0; cut < packed.size(); ++cut) {
            // Every strict prefix must end with end of input, whatever the read size. For example,
            // cut 5003 is fed in reads of 1 + 5003 % 5000 = 4 bytes.
            const Outcome o = Unpack(Bytes(packed.begin(), packed.begin() + cut), 1 + cut % 5000);
            ASSERT_EQ(o.text, T::kEndOfInput) << cmd << ", cut at " << cut;
        }
        // The whole stream must unpack to the same bytes with every read size from 1 to 64.
        for (size_t chunk = 1; chunk <= 64; ++chunk) {
            const Outcome o = Unpack(packed, chunk);
            ASSERT_TRUE(o.ok) << cmd << ", reads of " << chunk << ": " << o.text;
            ASSERT_EQ(o.record.output, data);
        }
    }
}

}  // namespace
}  // namespace zav::test
