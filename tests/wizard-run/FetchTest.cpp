// What a whole run fetches and how: a missing update list, the limit of 100 patch lines, names
// that are dropped, files in the working folder that are complete, partial or left by another
// file of the same name, and a queue that the engine refuses.

#include <filesystem>
#include <set>

#include "tests/wizard-run/RunFixture.h"

namespace zav::test {
namespace {

namespace fs = std::filesystem;

// The database engine is not ready: the run fetches the list's "Full" entry.
const std::vector<std::pair<std::string, std::string>> kEngineNotReady = {{"ZAV_BDE_INIT_RESULT", "1"}};

// Adds two helpers to the run fixture: PublishFull serves one file as the list's only "Full"
// entry, and Tree snapshots the test tree so that a test can prove a run wrote nothing.
class FetchTest : public RunFixture {
protected:
    // Publishes `bytes` as filer/<remote> and the list whose "Full" entry names it.
    void PublishFull(const std::string& remote, const std::string& bytes) {
        // The entry's size field is bytes.size(), so the listed size and the published size of the
        // file always agree.
        Publish("filer/" + remote, bytes);
        PublishZavList("Full=" + Entry("2.53", 0, remote, bytes.size()) + "\n");
    }
    // Every file and folder of the tree but the runs' output, as paths relative to the root.
    std::set<std::string> Tree() const {
        std::set<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(Root())) {
            const std::string relative = fs::relative(entry.path(), Root()).string();
            // rfind at position 0 is a prefix test: "runs" and all below it are left out, because
            // each Run writes runs/<n>.out and runs/<n>.err and would otherwise change the tree.
            if (relative.rfind("runs", 0) != 0) entries.insert(relative);
        }
        return entries;
    }
};

// No list is published, so the run's only request, for /oppdat/oppdat.dtz, gets 404, and the run
// must stop with exit code 1 and a red text before "== Side 2".
TEST_F(FetchTest, MissingUpdateListEndsInRed) {
    const RunResult run = Run({"--no-start"});

    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const size_t red = run.out.find(texts::kRedText);
    ASSERT_NE(red, std::string::npos) << run.out;
    // Something other than a line break must follow the red text's marker, so the message is not
    // empty.
    EXPECT_NE(run.out[red + std::string(texts::kRedText).size()], '\n') << "the red text is empty";
    EXPECT_EQ(run.out.find("== Side 2"), std::string::npos) << run.out;
    const std::vector<Served> served = Requests(1);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].path, "/oppdat/oppdat.dtz");
    EXPECT_EQ(served[0].status, 404);
}

struct PatchLimitRow {
    const char* name;
    int matchAt;          // the line ("Oppdat" occurrence, from 1) that fits the installed executable
    const char* fetched;  // what the run fetches
};

void PrintTo(const PatchLimitRow& row, std::ostream* os) { *os << row.name; }

class PatchLimitTest : public FetchTest, public ::testing::WithParamInterface<PatchLimitRow> {};

// The list holds a "Siste" line, then matchAt - 1 "Oppdat" lines for andre.dtz, then the fitting
// one. With matchAt 100 the fitting line is the 100th and the patch is fetched; with 101 it lies
// past the limit, and the run fetches zav253.exe from "Siste" instead.
TEST_P(PatchLimitTest, LooksAtTheFirstHundredPatchLines) {
    const PatchLimitRow& row = GetParam();
    const std::string& installed = Product("2.5.0.0");
    Install(installed);
    const std::string patch = Bytes(700, 11), newest = Bytes(800, 12);
    Publish("filer/zav250_253.dtz", patch);
    Publish("filer/zav253.exe", newest);
    std::string list = "Siste=" + Entry("2.53", Crc(Product("2.5.3.0")), "zav253.exe", newest.size()) + "\n";
    // Adding n to 0x10000000 gives each of these lines a checksum of its own.
    for (int n = 1; n < row.matchAt; ++n)
        list += "Oppdat=" + Entry("2.53", 0x10000000u + static_cast<uint32_t>(n), "andre.dtz", 10) + "\n";
    list += "Oppdat=" + Entry("2.53", Crc(installed), "zav250_253.dtz", patch.size()) + "\n";
    PublishZavList(list);

    const RunResult run = Run({"--no-start"});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<Served> served = Requests(2);
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[1].path, std::string("/filer/") + row.fetched);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PatchLimitTest,
    ::testing::Values(PatchLimitRow{"MatchOnLine100", 100, "zav250_253.dtz"},
                      PatchLimitRow{"MatchOnLine101", 101, "zav253.exe"}),
    [](const ::testing::TestParamInfo<PatchLimitRow>& info) { return std::string(info.param.name); });

// The only entry names ZAVSETUP.EXE in upper case: the run drops it, requests nothing but the list
// and reports that there is nothing new.
TEST_F(FetchTest, UpperCaseExeIsDropped) {
    PublishFull("ZAVSETUP.EXE", InstallerScript());

    const RunResult run = Run({"--no-start"}, kEngineNotReady);

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Requests(1).size(), 1u);
    EXPECT_NE(run.out.find(texts::kNothingNew), std::string::npos) << run.out;
}

// A file with the listed name and bytes already lies in the working folder: the run reports the
// files as fetched, never requests the file and leaves it unchanged.
TEST_F(FetchTest, CompleteLocalFileIsNotFetchedAgain) {
    const std::string installer = InstallerScript();
    PublishFull("ZavSetup.exe", installer);
    fs::create_directories(WorkDir());
    WriteFile(WorkDir() + "/ZavSetup.exe", installer);

    const RunResult run = Run({"--no-start"}, kEngineNotReady);

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(texts::kFilesFetched), std::string::npos) << run.out;
    EXPECT_TRUE(RequestsFor("/filer/ZavSetup.exe", 1).empty());
    EXPECT_TRUE(HoldsBytes(WorkDir() + "/ZavSetup.exe", installer));
}

class UnsafeNameTest : public FetchTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnsafeNameTest, ServerGivenNameIsDropped) {
    const std::string& name = GetParam();
    // The server has a file of that name where it can: only the wizard's check keeps it out.
    if (name != "..") Publish("filer/" + name, Bytes(300, 13));
    PublishZavList("Full=" + Entry("2.53", 0, name, 300) + "\n");
    // Comparing this snapshot after the run proves that no file or folder appeared anywhere in the
    // tree.
    const std::set<std::string> before = Tree();

    const RunResult run = Run({"--no-start"}, kEngineNotReady);

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(texts::kNothingNew), std::string::npos) << run.out;
    EXPECT_EQ(Requests(1).size(), 1u);
    EXPECT_EQ(Tree(), before);
}

// "a\x01" "b.exe" is split into two literals because \x01b would otherwise be read as a single hex
// escape.
INSTANTIATE_TEST_SUITE_P(Names, UnsafeNameTest,
                         ::testing::Values("..", "..\\..\\boese.exe", "a\\b.exe", "x;y.exe", "a:b.exe",
                                           std::string("a\x01" "b.exe"), std::string("a\x7f" "b.exe")),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Indexes name the tests, since the parameters hold characters that
                             // googletest does not allow in a test name.
                             return "Name" + std::to_string(info.index);
                         });

struct RenewedFileRow {
    const char* name;
    const char* oldRemote;
    const char* newRemote;
    size_t newSize;  // the old file has 20000 bytes
};

void PrintTo(const RenewedFileRow& row, std::ostream* os) { *os << row.name; }

class RenewedFileTest : public FetchTest, public ::testing::WithParamInterface<RenewedFileRow> {};

// The first run fetches the old file whole; it is then cut to 10000 bytes and the list is renewed.
// The second run must fetch the new file from the start: its last request carries no Range header,
// which nginx logs as "-", and gets status 200, and the local file ends up holding the new bytes.
TEST_P(RenewedFileTest, OldPartialFileIsReplacedNotResumed) {
    const RenewedFileRow& row = GetParam();
    // Larger than 8192 bytes: the engine resumes only files above that size.
    const std::string oldBytes = Bytes(20000, 21), newBytes = Bytes(row.newSize, 22);
    const std::string local = WorkDir() + "/ZavSetup.exe";
    PublishFull(row.oldRemote, oldBytes);
    const RunResult first = Run({"--no-start"}, kEngineNotReady);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    ASSERT_TRUE(HoldsBytes(local, oldBytes));
    // Cut short, as by a transfer that stopped half-way.
    fs::resize_file(local, 10000);
    PublishFull(row.newRemote, newBytes);

    const RunResult second = Run({"--no-start"}, kEngineNotReady);

    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(HoldsBytes(local, newBytes));
    // At least four log lines are awaited: the list and the file from each of the two runs.
    const std::vector<Served> renewed = RequestsFor("/filer/" + std::string(row.newRemote), 4);
    ASSERT_FALSE(renewed.empty());
    EXPECT_EQ(renewed.back().range, "-");
    EXPECT_EQ(renewed.back().status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RenewedFileTest,
    ::testing::Values(RenewedFileRow{"OtherSize", "ZavSetup.exe", "ZavSetup.exe", 26000},
                      RenewedFileRow{"OtherUrl", "v1/ZavSetup.exe", "v2/ZavSetup.exe", 20000}),
    [](const ::testing::TestParamInfo<RenewedFileRow>& info) { return std::string(info.param.name); });

// The entry is unchanged, so after the cut to 12000 bytes the second run asks only for the rest,
// bytes=12000-. The server answers 206, and the joined file equals the original.
TEST_F(FetchTest, PartialFileOfTheSameEntryIsResumed) {
    // Larger than 8192 bytes: the engine resumes only files above that size.
    const std::string bytes = Bytes(20000, 23);
    const std::string local = WorkDir() + "/ZavSetup.exe";
    PublishFull("ZavSetup.exe", bytes);
    const RunResult first = Run({"--no-start"}, kEngineNotReady);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    fs::resize_file(local, 12000);

    const RunResult second = Run({"--no-start"}, kEngineNotReady);

    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(HoldsBytes(local, bytes));
    const std::vector<Served> served = RequestsFor("/filer/ZavSetup.exe", 4);
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[1].range, "bytes=12000-");
    EXPECT_EQ(served[1].status, 206);
}

// The list's file URL uses the gopher scheme on the test server's port, which the engine refuses
// to queue. The run must end in red with exit code 1, finish in time and request nothing past the
// list.
TEST_F(FetchTest, RefusedQueueEndsInRed) {
    Publish("filer/ZavSetup.exe", InstallerScript());
    const std::string gopher = "gopher://127.0.0.1:" + RootUrl().substr(RootUrl().rfind(':') + 1) + "filer/";
    PublishList("[Alle]\nURLHttp=" + gopher + "\n[Zav]\nFull=" +
                Entry("2.53", 0, "ZavSetup.exe", InstallerScript().size()) + "\n");

    const RunResult run = Run({"--no-start"}, kEngineNotReady);

    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const size_t red = run.out.find(texts::kRedText);
    ASSERT_NE(red, std::string::npos) << run.out;
    EXPECT_NE(run.out[red + std::string(texts::kRedText).size()], '\n') << "the red text is empty";
    EXPECT_EQ(run.out.find("== Side 2"), std::string::npos) << run.out;
    EXPECT_EQ(Requests(1).size(), 1u);
}

}  // namespace
}  // namespace zav::test
