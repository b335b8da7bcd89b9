// The engine against a real FTP server (vsftpd) on 127.0.0.1: passive and active downloads,
// resume, a missing file, reuse of the logged-in connection and QUIT before another server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/transfer/EngineFixture.h"
#include "tests/transfer/TestServers.h"
#include "tests/transfer/Vsftpd.h"

namespace zav {
namespace {

using namespace std::chrono_literals;

// Each test starts its own vsftpd on a fresh root directory, so the command log that the checks
// count holds only that test's traffic.
class FtpRealServerTest : public test::EngineFixture {
protected:
    // The engine logs in with this password; PassiveAndActiveDownloads then checks that its "zav@"
    // prefix never shows up in the activity text.
    FtpRealServerTest() { password = "zav@example.invalid"; }
    void SetUp() override {
        EngineFixture::SetUp();
        // One second of the engine's time-outs lasts 100 ms here: 30 s is 3 s.
        engine->TimeoutSecond = 100ms;
        // The files go into root before the server starts on that directory; big is 3 MiB plus 17
        // bytes, so its size is not a whole number of mebibytes.
        test::WriteFile(root.File("stor.bin"), big);
        test::WriteFile(root.File("liten.txt"), "hei\n");
        server = std::make_unique<test::Vsftpd>(root.Path());
        ASSERT_TRUE(server->Started()) << server->Error();
    }
    std::string Url(const test::Vsftpd& s, const std::string& name) const {
        return "ftp://127.0.0.1:" + std::to_string(s.Port()) + "/" + name;
    }
    // Queues one job and waits up to 20 s for the owner's message; on a time-out it returns status
    // -1, which matches no expected status.
    test::QueueOwner::Message Fetch(const std::string& url, const std::string& file,
                                    int64_t size) {
        EXPECT_TRUE(engine->QueueFileTransfer("", url, file, size));
        auto m = owner.Wait(20s);
        EXPECT_TRUE(m.has_value()) << "no WM_TRANSFER_DONE";
        if (!m) return {nullptr, -1};
        // The test reads the file back right after this, so the stream must be closed first.
        m->stream.reset();  // closes the file
        return std::move(*m);
    }
    // Counts the commands that start with prefix; rfind(prefix, 0) == 0 is a starts-with test.
    static size_t CountOf(const std::vector<std::string>& commands, const std::string& prefix) {
        return static_cast<size_t>(std::count_if(commands.begin(), commands.end(), [&](auto& c) {
            return c.rfind(prefix, 0) == 0;
        }));
    }

    const std::string big = test::Bytes(3 * 1024 * 1024 + 17, 7);
    test::TempDir root;
    test::TempDir local;
    // Declared after root, so it is destroyed first and the server stops before its directory is
    // removed.
    std::unique_ptr<test::Vsftpd> server;
};

TEST_F(FtpRealServerTest, PassiveAndActiveDownloads) {
    // Both runs use one engine and one server, so each mode's command should show up exactly once
    // in the log.
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        engine->Passive = passive;
        const std::string file = local.File(passive ? "p.bin" : "a.bin");
        auto m = Fetch(Url(*server, "stor.bin"), file, 0);
        ASSERT_EQ(m.status, kTransferArrived) << engine->ErrorText();
        EXPECT_TRUE(test::ReadFile(file) == big);
    }
    const auto commands = server->Commands();
    EXPECT_EQ(CountOf(commands, "PASV"), 1u);
    EXPECT_EQ(CountOf(commands, "PORT 127,0,0,1,"), 1u);
    // The password reaches the server; the engine's texts never show it.
    EXPECT_EQ(engine->ActivityText().find("zav@"), std::string::npos);
}

TEST_F(FtpRealServerTest, ResumeGivesTheSameBytes) {
    const std::string file = local.File("stor.bin");
    // The local file already holds the first 1234567 bytes, so the engine should send REST 1234567
    // once and fetch only the rest.
    const size_t held = 1234567;
    test::WriteFile(file, big.substr(0, held));
    auto m = Fetch(Url(*server, "stor.bin"), file, static_cast<int64_t>(big.size()));
    ASSERT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    EXPECT_TRUE(test::ReadFile(file) == big);
    EXPECT_EQ(CountOf(server->Commands(), "REST " + std::to_string(held)), 1u);
}

TEST_F(FtpRealServerTest, MissingFileIs550) {
    // The URL path is relative, but the error text shows it with a leading slash.
    auto m = Fetch(Url(*server, "finnes/ikke.bin"), local.File("x"), 0);
    EXPECT_EQ(m.status, kTransferMissing);
    EXPECT_EQ(engine->ErrorText(), "Finner ikke filen \"/finnes/ikke.bin\"");
}

TEST_F(FtpRealServerTest, TwoJobsShareOneLogIn) {
    ASSERT_EQ(Fetch(Url(*server, "liten.txt"), local.File("1.txt"), 0).status, kTransferArrived);
    ASSERT_EQ(Fetch(Url(*server, "stor.bin"), local.File("2.bin"), 0).status, kTransferArrived)
        << engine->ErrorText();
    EXPECT_EQ(test::ReadFile(local.File("1.txt")), "hei\n");
    EXPECT_TRUE(test::ReadFile(local.File("2.bin")) == big);
    const auto commands = server->Commands();
    // A single USER for two jobs shows that the second job reused the first log-in.
    EXPECT_EQ(CountOf(commands, "USER"), 1u);
    // The second job: NOOP, then TYPE, without a new log-in.
    auto noop = std::find(commands.begin(), commands.end(), "NOOP");
    ASSERT_NE(noop, commands.end()) << ::testing::PrintToString(commands);
    ASSERT_NE(noop + 1, commands.end());
    EXPECT_EQ(noop[1], "TYPE I");
}

TEST_F(FtpRealServerTest, JobToAnotherServerSendsQuitFirst) {
    test::TempDir otherRoot;
    test::WriteFile(otherRoot.File("annen.txt"), "annen\n");
    test::Vsftpd other(otherRoot.Path());
    ASSERT_TRUE(other.Started()) << other.Error();
    // The first job leaves a logged-in connection to server, which the job to the other server
    // must close first.
    ASSERT_EQ(Fetch(Url(*server, "liten.txt"), local.File("1.txt"), 0).status, kTransferArrived);
    ASSERT_EQ(Fetch(Url(other, "annen.txt"), local.File("2.txt"), 0).status, kTransferArrived)
        << engine->ErrorText();
    EXPECT_EQ(test::ReadFile(local.File("2.txt")), "annen\n");
    // The server logs a command once it has handled it; give it a moment.
    std::vector<std::string> commands;
    // Polls up to 100 times with 10 ms between polls, about one second, until QUIT shows up in the
    // log.
    for (int i = 0; i < 100 && CountOf(commands, "QUIT") == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        commands = server->Commands();
    }
    ASSERT_FALSE(commands.empty());
    // QUIT must be the last command the first server handled.
    EXPECT_EQ(commands.back(), "QUIT");
}

// zavfetch over FTP, passive and with --active; the password from the environment never shows.
TEST_F(FtpRealServerTest, ZavfetchPassiveAndActive) {
    // The trailing space in "--active " keeps the option apart from the URL that follows it in the
    // command line.
    for (const char* mode : {"", "--active "}) {
        SCOPED_TRACE(mode);
        const std::string file = local.File("z.bin");
        const std::string err = local.File("err.txt");
        // The password is passed in the command's environment, and stderr goes to err, which is
        // then searched for the password.
        const std::string command = std::string("ZAV_FTP_PASSWORD=hemmelig@ ") + ZAVFETCH + " " +
                                    mode + Url(*server, "stor.bin") + " " + file + " 2>" + err;
        // std::system returns 0 only if the shell and zavfetch exited with status 0.
        EXPECT_EQ(std::system(command.c_str()), 0) << test::ReadFile(err);
        EXPECT_TRUE(test::ReadFile(file) == big);
        EXPECT_EQ(test::ReadFile(err).find("hemmelig"), std::string::npos);
    }
    const auto commands = server->Commands();
    EXPECT_EQ(CountOf(commands, "PASV"), 1u);
    // One PORT and one PASV: one from each run.
    EXPECT_EQ(CountOf(commands, "PORT "), 1u);
}

}  // namespace
}  // namespace zav
