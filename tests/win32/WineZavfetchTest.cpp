// zavfetch.exe under Wine against the same nginx and vsftpd on 127.0.0.1 that the Linux engine's
// tests use: whole files, a resumed download over HTTP (Range) and over FTP (REST), a packed body,
// and the exit status of a missing file. The engine runs on Winsock here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/transfer/TestServers.h"
#include "tests/transfer/Vsftpd.h"
#include "tests/win32/WineRun.h"

namespace zav::test {
namespace {

// Runs zavfetch.exe under Wine against local nginx and vsftpd servers and checks the fetched
// bytes, the exit status and the text on standard error. SetUp skips unless ZAV_WIN32_BIN is set,
// then writes a file of 3 MiB plus 17 bytes and a gzip-packed list into the servers' root folder.
// Each case builds a URL with Http or Ftp, turns the local target into a Z: path with WinePath,
// and runs the program through Fetch or RunUnderWine, whose output files go to the scratch folder.
class WineZavfetch : public ::testing::Test {
protected:
    void SetUp() override {
        if (Win32Bin().empty()) {
            // Skipping in SetUp also skips the test body; without this, RunUnderWine would build
            // the program path as "/zavfetch.exe".
            GTEST_SKIP() << "ZAV_WIN32_BIN is not set: run from the Windows build's ctest";
        }
        WriteFile(root.File("stor.bin"), big);
        WriteFile(root.File("liste.dtz"), Gzip("ZAV 2.51\r\nliste\r\n"));
    }
    WineResult Fetch(const std::string& args) { return RunUnderWine(scratch, "zavfetch.exe", args); }
    static std::string Http(int port, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    static std::string Ftp(int port, const std::string& path) {
        return "ftp://127.0.0.1:" + std::to_string(port) + path;
    }

    const std::string big = Bytes(3 * 1024 * 1024 + 17, 7);
    TempDir root{"zav-wine-root"};
    TempDir local{"zav-wine-local"};
    TempDir scratch{"zav-wine-scratch"};
};

TEST_F(WineZavfetch, HttpWholeResumedPackedAndMissing) {
    Nginx nginx(root.Path());
    ASSERT_TRUE(nginx.Started()) << nginx.Error();
    const std::string file = local.File("stor.bin");
    {
        SCOPED_TRACE("whole");
        const WineResult r = Fetch(Http(nginx.Port(), "/stor.bin") + " " + Quoted(WinePath(file)));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(file) == big);
    }
    {
        SCOPED_TRACE("resumed: the first 1 MiB is there, the rest is asked for with a Range");
        // Only the first 1048576 bytes are left in place, and --size gives the full length, so the
        // program must ask for the rest with a Range starting at 1048576.
        WriteFile(file, big.substr(0, 1 << 20));
        const WineResult r = Fetch("--size " + std::to_string(big.size()) + " " + Http(nginx.Port(), "/stor.bin") +
                                   " " + Quoted(WinePath(file)));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(file) == big);
        const auto log = nginx.AccessLog(2);
        ASSERT_GE(log.size(), 2u);
        // The last access-log line is the resumed request: it must carry "bytes=1048576-" and be
        // answered with 206, partial content.
        EXPECT_NE(log.back().find("\"bytes=1048576-\" 206"), std::string::npos) << log.back();
    }
    {
        SCOPED_TRACE("packed: unpacked to standard output");
        const WineResult r = Fetch("--packed " + Http(nginx.Port(), "/liste.dtz"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ZAV 2.51\r\nliste\r\n");
    }
    {
        SCOPED_TRACE("missing");
        const WineResult r = Fetch(Http(nginx.Port(), "/nope.bin") + " " + Quoted(WinePath(local.File("nope.bin"))));
        // A missing file exits with status 1 and a message that names the path that was asked for.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "zavfetch: Finner ikke filen \"/nope.bin\"\n");
    }
    {
        SCOPED_TRACE("refused");
        const WineResult r = Fetch(Http(FreePort(), "/stor.bin") + " " + Quoted(WinePath(local.File("r.bin"))));
        // A connection to FreePort() exits with status 2; only the start of the message is
        // checked.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("zavfetch: Klarer ikke å koble til", 0), 0u) << r.err;
    }
}

TEST_F(WineZavfetch, FtpPassiveActiveAndResumed) {
    Vsftpd server(root.Path());
    ASSERT_TRUE(server.Started()) << server.Error();
    // The empty prefix runs the default passive transfer and "--active " runs the active one. The
    // password comes only from the environment and must never show up on standard error.
    for (const char* mode : {"", "--active "}) {
        SCOPED_TRACE(mode);
        const std::string file = local.File("ftp.bin");
        const WineResult r = RunUnderWine(scratch, "zavfetch.exe",
                                          mode + Ftp(server.Port(), "/stor.bin") + " " + Quoted(WinePath(file)),
                                          "ZAV_FTP_PASSWORD=hemmelig@");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(file) == big);
        EXPECT_EQ(r.err.find("hemmelig"), std::string::npos);
    }
    {
        SCOPED_TRACE("resumed with REST");
        const std::string file = local.File("rest.bin");
        // 100000 bytes are already present, so the server's command log must hold "REST 100000".
        WriteFile(file, big.substr(0, 100000));
        const WineResult r = Fetch("--size " + std::to_string(big.size()) + " " + Ftp(server.Port(), "/stor.bin") +
                                   " " + Quoted(WinePath(file)));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(file) == big);
    }
    const auto commands = server.Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "REST 100000"), commands.end());
    // A PORT command proves that the --active pass really used active mode.
    EXPECT_NE(std::find_if(commands.begin(), commands.end(), [](const std::string& c) { return c.rfind("PORT ", 0) == 0; }),
              commands.end());
}

}  // namespace
}  // namespace zav::test
