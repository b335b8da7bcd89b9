// The Win32 backend of the process calls: CreateProcessA with the Windows command-line rules,
// and waiting for a process through OpenProcess and WaitForSingleObject.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/support/TempDir.h"

namespace zav::platform {
namespace {

using namespace std::chrono_literals;

class Win32Process : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir.Path() + kPathSeparator + name; }
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits for `pid` to end and for `path` to appear (the child writes it just before it ends).
    static std::string Output(int pid, const std::string& path) {
        EXPECT_EQ(WaitForProcess(static_cast<uint32_t>(pid), 20000), WaitResult::Ended);
        return Slurp(path);
    }
    test::TempDir dir{"zav-w32-process"};
    const std::string child = AbsolutePath(WIN32_CHILD);
};

TEST_F(Win32Process, StartsAProgramAndHandsItTheArgumentsByTheWindowsRules) {
    const std::string out = Path("args.txt");
    // Quotes group and are dropped, backslashes before a quote follow the 2n / 2n+1 rule.
    const std::string line = "\"" + child + "\" 0 0 \"" + out + "\" plain \"two words\" a\\\\\\\"b \"c\\\\\" \"\"";
    auto pid = StartProcess(line);
    ASSERT_TRUE(pid) << line;
    EXPECT_EQ(Output(*pid, out), "plain\ntwo words\na\\\"b\nc\\\n\n");
    // The same rules split the line here.
    const auto args = SplitCommandLine(line);
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[0], child);
    EXPECT_EQ(args[5], "two words");
    EXPECT_EQ(args[6], "a\\\"b");
    EXPECT_EQ(args[7], "c\\");
    EXPECT_EQ(args[8], "");
}

TEST_F(Win32Process, StartsAnUnquotedProgramWhosePathHoldsBlanks) {
    ASSERT_TRUE(CreateDirectory(Path("with blanks")));
    const std::string copy = Path("with blanks\\child copy.exe");
    {
        std::ifstream in(child, std::ios::binary);
        std::ofstream(copy, std::ios::binary) << in.rdbuf();
    }
    const std::string out = Path("blanks.txt");
    auto pid = StartProcess(copy + " 0 0 " + out + " ok");
    ASSERT_TRUE(pid);
    EXPECT_EQ(Output(*pid, out), "ok\n");
}

TEST_F(Win32Process, WaitsUntilTheEndOrTheTimeOut) {
    auto slow = StartProcess("\"" + child + "\" 3000 0");
    ASSERT_TRUE(slow);
    EXPECT_EQ(WaitForProcess(static_cast<uint32_t>(*slow), 0), WaitResult::TimedOut);
    EXPECT_EQ(WaitForProcess(static_cast<uint32_t>(*slow), 100), WaitResult::TimedOut);
    EXPECT_EQ(WaitForProcess(static_cast<uint32_t>(*slow), 30000), WaitResult::Ended);

    // A process that may have ended before the wait began, with an exit code other than 0: once its
    // last handle is closed its identifier names nothing, so either answer means it is gone.
    auto quick = StartProcess("\"" + child + "\" 0 7");
    ASSERT_TRUE(quick);
    const WaitResult gone = WaitForProcess(static_cast<uint32_t>(*quick), 30000);
    EXPECT_TRUE(gone == WaitResult::Ended || gone == WaitResult::NotFound);
}

TEST_F(Win32Process, UnknownProgramsAndProcessesAreReported) {
    EXPECT_FALSE(StartProcess(""));
    EXPECT_FALSE(StartProcess("\"" + Path("missing.exe") + "\" 1 2"));
    EXPECT_FALSE(StartProcess(Path("no such program") + " x"));
    EXPECT_EQ(WaitForProcess(0, 10), WaitResult::NotFound);
    // Identifiers are multiples of four: this one names no process.
    EXPECT_EQ(WaitForProcess(0xFFFFFFF1u, 10), WaitResult::NotFound);
}

}  // namespace
}  // namespace zav::platform
