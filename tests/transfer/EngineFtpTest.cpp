// The engine's FTP dialogue: exact transcripts against a scripted server, and a real FTP server.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/transfer/EngineFixture.h"
#include "tests/transfer/TestServers.h"

namespace zav {
namespace {

using namespace std::chrono_literals;
using test::AwaitClose;
using test::CloseConn;
using test::Content;
using test::HoldOpen;
using test::PauseMs;
using test::ReadCommand;
using test::ScriptedServer;
using test::SendByPort;
using test::SendText;
using test::FtpLogin;
using test::Join;
using test::PasvReply;
using test::Step;

// Adds only an ftp URL builder to the shared fixture, so each test gets a fresh engine whose
// time-out second lasts 20 ms and whose log-in password is "secret", the value every transcript
// expects after PASS.
class FtpTest : public test::EngineFixture {
protected:
    static std::string Url(int port, const std::string& path) {
        return "ftp://127.0.0.1:" + std::to_string(port) + path;
    }
};

// Two jobs on one control connection: the second job begins with NOOP and then TYPE I, with no new
// USER or PASS.
TEST_F(FtpTest, PlainDownloadThenASecondJobWithoutANewLogIn) {
    // Each job has its own data server, which sends its bytes and closes. The close is what ends
    // the data stream.
    ScriptedServer data1({{SendText("0123456789"), CloseConn()}});
    ScriptedServer data2({{SendText("abc"), CloseConn()}});
    // One control script serves both jobs and the shutdown. In the second job, 150 and 226 arrive
    // together, before the data server has closed. The job must still end with all three bytes.
    ScriptedServer control({Join(FtpLogin(), {
        ReadCommand(), SendText("200 Type set to I\r\n"),
        ReadCommand(), SendText(PasvReply(data1.Port())),
        ReadCommand(), SendText("150 Opening BINARY mode data connection for f.bin (10 bytes)\r\n"),
        PauseMs(20), SendText("226 Transfer complete\r\n"),
        ReadCommand(), SendText("200 NOOP ok\r\n"),
        ReadCommand(), SendText("200 Type set to I\r\n"),
        ReadCommand(), SendText(PasvReply(data2.Port())),
        ReadCommand(), SendText("150 go\r\n226 Done\r\n"),  // the reply before the data's close
        PauseMs(20),
        ReadCommand(),  // QUIT at the shutdown
        CloseConn()})});
    ASSERT_TRUE(Queue(Url(control.Port(), "/pub/f.bin")));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    EXPECT_EQ(Content(*m.stream), "0123456789");
    ASSERT_TRUE(Queue(Url(control.Port(), "/pub/g.bin")));
    m = Done();
    EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    EXPECT_EQ(Content(*m.stream), "abc");
    // The engine is cleared so that TearDown does not shut it down a second time. The wait for the
    // engine to be gone also makes sure QUIT has been sent before the transcript is read.
    engine->Shutdown();
    engine = nullptr;
    EXPECT_TRUE(test::WaitEnginesGone());
    const std::vector<std::string> expected = {
        "USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n", "PASV\r\n", "RETR /pub/f.bin\r\n",
        "NOOP\r\n",     "TYPE I\r\n",      "PASV\r\n",   "RETR /pub/g.bin\r\n", "QUIT\r\n",
    };
    // Requests(0) is the command list of the first connection. With one connection in all, the
    // second job reused the log-in.
    EXPECT_EQ(control.Requests(0), expected);
    EXPECT_EQ(control.Connections(), 1u);
}

TEST_F(FtpTest, RepliesAndTheirEnds) {
    struct Case {
        const char* name;
        std::vector<Step> afterLogin;  // replies after the log-in; the data server sends "data!"
        int status;
        const char* text;
        const char* body;
        std::vector<std::string> commands;  // after USER and PASS
    };
    // In the last two cases the engine cannot use the PASV reply (a 502, or a 227 with no address
    // in parentheses), so it sends PORT. The data then comes in through SendByPort to the address
    // the engine gave.
    const Case cases[] = {
        {"550 to RETR", {ReadCommand(), SendText("200 ok\r\n"), ReadCommand(), SendText("%pasv"),
                         ReadCommand(), SendText("550 No such file\r\n"), HoldOpen()},
         kTransferMissing, "Finner ikke filen \"/f.bin\"", nullptr,
         {"TYPE I\r\n", "PASV\r\n", "RETR /f.bin\r\n"}},
        {"426 aborted", {ReadCommand(), SendText("200 ok\r\n"), ReadCommand(), SendText("%pasv"),
                         ReadCommand(), SendText("150 go\r\n426 Broken\r\n"), HoldOpen()},
         kTransferFailed, "Overføringen ble avbrutt", nullptr,
         {"TYPE I\r\n", "PASV\r\n", "RETR /f.bin\r\n"}},
        {"unexpected code", {ReadCommand(), SendText("500 What?\r\n"), HoldOpen()},
         kTransferFailed, "FTP feil 500", nullptr, {"TYPE I\r\n"}},
        {"active mode after 502 to PASV",
         {ReadCommand(), SendText("200 ok\r\n"), ReadCommand(), SendText("502 No PASV\r\n"),
          ReadCommand(), SendText("200 PORT ok\r\n"), ReadCommand(),
          SendText("150 Opening (5 bytes)\r\n"), SendByPort("data!"), PauseMs(20),
          SendText("226 ok\r\n"), HoldOpen()},
         kTransferArrived, "", "data!", {"TYPE I\r\n", "PASV\r\n", "PORT", "RETR /f.bin\r\n"}},
        {"227 without parentheses listens too",
         {ReadCommand(), SendText("200 ok\r\n"), ReadCommand(), SendText("227 Passive 1,2,3\r\n"),
          ReadCommand(), SendText("200 PORT ok\r\n"), ReadCommand(), SendText("150 Opening\r\n"),
          SendByPort("data!"), PauseMs(20), SendText("226 ok\r\n"), HoldOpen()},
         kTransferArrived, "", "data!", {"TYPE I\r\n", "PASV\r\n", "PORT", "RETR /f.bin\r\n"}},
    };
    // Every case gets new data and control servers but the same engine. HoldOpen keeps the control
    // connection open, so the status comes from the reply and not from a close.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer data({{SendText("data!"), CloseConn()}});
        std::vector<Step> script = FtpLogin();
        for (Step s : c.afterLogin) {
            // The step is a copy, so the "%pasv" placeholder is replaced per case with the PASV
            // reply of that case's data server, and the table stays as written.
            if (s.kind == Step::Send && s.bytes == "%pasv") s.bytes = PasvReply(data.Port());
            script.push_back(s);
        }
        ScriptedServer control({script});
        ASSERT_TRUE(Queue(Url(control.Port(), "/f.bin")));
        auto m = Done();
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(engine->ErrorText(), c.text);
        if (c.body != nullptr && m.stream) {
            EXPECT_EQ(Content(*m.stream), c.body);
        }
        auto commands = control.Requests(0);
        // The first two commands are USER and PASS, so expected command i sits at 2 + i. The
        // assertion stops the case before that index could run past the list; the active-mode
        // cases need at least six commands.
        ASSERT_GE(commands.size(), 2u + c.commands.size());
        for (size_t i = 0; i < c.commands.size(); ++i)
            EXPECT_EQ(commands[2 + i].rfind(c.commands[i], 0), 0u) << commands[2 + i];
    }
}

// Log-in replies and the error text each one yields. A "%p" in the text becomes the control port,
// because the port is only known once the server runs.
TEST_F(FtpTest, LogInVariants) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        int status;
        const char* text;
    };
    const Case cases[] = {
        // a greeting of several lines counts once
        {"multi-line greeting", {SendText("220-Welcome\r\n220-to the server\r\n220 Ready\r\n"),
                                 ReadCommand(), SendText("331 pw\r\n"), ReadCommand(),
                                 SendText("530 Login incorrect\r\n"), HoldOpen()},
         kTransferFailed, "FTP feil 530"},
        // a 230 to USER still sends PASS
        {"230 to USER", {SendText("220 hi\r\n"), ReadCommand(), SendText("230 no password\r\n"),
                         ReadCommand(), SendText("530 no\r\n"), HoldOpen()},
         kTransferFailed, "FTP feil 530"},
        {"no greeting", {HoldOpen()}, kTransferFailed,
         "Får ikke svar fra ftp tjener \"127.0.0.1:%p\" Er du koblet til internett?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer control({c.script});
        ASSERT_TRUE(Queue(Url(control.Port(), "/f.bin")));
        auto m = Done();
        EXPECT_EQ(m.status, c.status);
        std::string text = c.text;
        if (size_t at = text.find("%p"); at != std::string::npos)
            text.replace(at, 2, std::to_string(control.Port()));
        EXPECT_EQ(engine->ErrorText(), text);
        auto commands = control.Requests(0);
        // The "no greeting" case sends no command at all, so PASS is checked only when at least
        // two commands reached the server.
        if (commands.size() >= 2) {
            EXPECT_EQ(commands[1], "PASS secret\r\n");
        }
    }
}

// A local file holds the first 5000 of 9000 bytes. The engine asks for REST 5000, gets a 502,
// still sends RETR, and must write all 9000 bytes again from byte 0.
TEST_F(FtpTest, ResumeThatTheServerCannotDoFetchesTheWholeFile) {
    test::TempDir dir;
    const std::string whole = test::Bytes(9000, 5);
    const std::string file = dir.File("f.bin");
    test::WriteFile(file, whole.substr(0, 5000));
    ScriptedServer data({{PauseMs(30), SendText(whole), CloseConn()}});
    ScriptedServer control({Join(FtpLogin(), {
        ReadCommand(), SendText("200 ok\r\n"), ReadCommand(), SendText(PasvReply(data.Port())),
        ReadCommand(), SendText("502 REST not implemented\r\n"), ReadCommand(),
        SendText("150 Opening (9000 bytes)\r\n"), PauseMs(60), SendText("226 ok\r\n"),
        HoldOpen()})});
    // Size 9000 is above 8192 and the 5000 local bytes are fewer than that, which makes this a
    // resume. That is why REST is sent.
    ASSERT_TRUE(engine->QueueFileTransfer("", Url(control.Port(), "/f.bin"), file, 9000));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    // Dropping the stream closes the file before its contents are read back.
    m.stream.reset();
    EXPECT_TRUE(test::ReadFile(file) == whole);
    auto commands = control.Requests(0);
    // Six commands in order: USER, PASS, TYPE, PASV, REST, RETR.
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[4], "REST 5000\r\n");
    EXPECT_EQ(commands[5], "RETR /f.bin\r\n");
}

// An FTP download that ends before the transfer reply leaves the file as it was: a 550, a
// refused log-in, and a refused resume followed by a 550 (the whole file would have been
// written from byte 0, so the cut waits for the data).
TEST_F(FtpTest, FailureBeforeTheDataLeavesTheFileAsItWas) {
    struct Case {
        const char* name;
        int64_t local, size;
        std::vector<Step> afterLogin;
        int status;
    };
    // "TYPE refused" has 12000 local bytes against an expected 9000, so the file would be fetched
    // anew. It still must stay as it was, because the failure comes before any data.
    const Case cases[] = {
        {"550, fetched anew", 300, 0,
         {ReadCommand(), SendText("200 ok\r\n"), ReadCommand(), SendText("%pasv"), ReadCommand(),
          SendText("550 No such file\r\n"), HoldOpen()}, kTransferMissing},
        {"REST refused, then 550", 5000, 9000,
         {ReadCommand(), SendText("200 ok\r\n"), ReadCommand(), SendText("%pasv"), ReadCommand(),
          SendText("502 No REST\r\n"), ReadCommand(), SendText("550 No such file\r\n"), HoldOpen()},
         kTransferMissing},
        {"TYPE refused", 12000, 9000, {ReadCommand(), SendText("504 No\r\n"), HoldOpen()}, kTransferFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string file = dir.File("f.bin");
        const std::string before = test::Bytes(static_cast<size_t>(c.local), 4);
        test::WriteFile(file, before);
        // The data server only holds its connection open and never sends a byte. Nothing from the
        // data side can change the file.
        ScriptedServer data({{HoldOpen()}});
        std::vector<Step> script = FtpLogin();
        for (Step s : c.afterLogin) {
            if (s.kind == Step::Send && s.bytes == "%pasv") s.bytes = PasvReply(data.Port());
            script.push_back(s);
        }
        ScriptedServer control({script});
        ASSERT_TRUE(engine->QueueFileTransfer("", Url(control.Port(), "/f.bin"), file, c.size));
        auto m = Done();
        EXPECT_EQ(m.status, c.status) << engine->ErrorText();
        m.stream.reset();
        // The file must compare byte for byte with what was written before the job, 300, 5000 or
        // 12000 bytes of seed 4.
        EXPECT_TRUE(test::ReadFile(file) == before);
    }
}

// Shutdown after a job sends QUIT; the engine ends when the server closes, and also when it stays
// silent, by the 5-second wait for the close (100 ms here).
class FtpShutdownTest : public FtpTest, public ::testing::WithParamInterface<bool> {};

// The parameter chooses whether the control server closes after reading QUIT or holds the
// connection open.
TEST_P(FtpShutdownTest, SendsQuitAndEndsAlsoWhenTheServerStaysSilent) {
    const bool serverCloses = GetParam();
    ScriptedServer data({{SendText("x"), CloseConn()}});
    std::vector<Step> tail = {ReadCommand()};
    tail.push_back(serverCloses ? CloseConn() : HoldOpen());
    ScriptedServer control({Join(Join(FtpLogin(), {
        ReadCommand(), SendText("200 ok\r\n"), ReadCommand(), SendText(PasvReply(data.Port())),
        ReadCommand(), SendText("150 go\r\n"), PauseMs(20), SendText("226 ok\r\n")}), tail)});
    ASSERT_TRUE(Queue(Url(control.Port(), "/x")));
    EXPECT_EQ(Done().status, kTransferArrived);
    // Time is taken from the Shutdown call. In the silent case, the engine's end can only come
    // after the close wait of 5 time-out seconds, 5 × 20 ms = 100 ms.
    auto start = std::chrono::steady_clock::now();
    engine->Shutdown();
    engine = nullptr;
    EXPECT_TRUE(test::WaitEnginesGone());
    // Silent: the wait for the close runs out (a timer never fires early), and the thread ends.
    if (!serverCloses) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    }
    // Six commands: USER, PASS, TYPE, PASV, RETR and the QUIT sent at shutdown.
    ASSERT_EQ(control.Requests(0).size(), 6u);
    EXPECT_EQ(control.Requests(0).back(), "QUIT\r\n");
}

// Names the two instances after the parameter, so a failure shows which server behaviour it was.
INSTANTIATE_TEST_SUITE_P(ServerCloses, FtpShutdownTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ServerCloses" : "ServerSilent";
                         });

// One real FTP server, serving a temporary folder that holds big.bin, is shared by the whole
// suite. Each test still gets its own engine and its own local folder.
class RealFtpTest : public FtpTest {
protected:
    static void SetUpTestSuite() {
        root = new test::TempDir();
        // 1,500,000 bytes with seed 11. This is the expected content of both the first download
        // and the resumed one.
        whole = new std::string(test::Bytes(1500000, 11));
        test::WriteFile(root->File("big.bin"), *whole);
        server = new test::FtpServer(root->Path());
    }
    static void TearDownTestSuite() {
        delete server;
        delete whole;
        delete root;
    }
    void SetUp() override {
        FtpTest::SetUp();
        // If the server did not start, each test fails here with the named package as the reason,
        // before any job is queued.
        ASSERT_TRUE(server->Started()) << "pyftpdlib (python3-pyftpdlib) is needed";
    }
    static test::TempDir* root;
    static std::string* whole;
    static test::FtpServer* server;
    test::TempDir local;
};

// These are created in SetUpTestSuite and deleted in TearDownTestSuite, in reverse order: server,
// content, folder.
test::TempDir* RealFtpTest::root = nullptr;
std::string* RealFtpTest::whole = nullptr;
test::FtpServer* RealFtpTest::server = nullptr;

TEST_F(RealFtpTest, DownloadResumeAndMissingFile) {
    const std::string file = local.File("big.bin");
    const std::string url = Url(server->Port(), "/big.bin");
    ASSERT_TRUE(engine->QueueFileTransfer("", url, file, 0));
    auto m = Done();
    ASSERT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    m.stream.reset();
    EXPECT_TRUE(test::ReadFile(file) == *whole);

    // The file is cut to 700001 bytes and queued with the full size, so the engine resumes from an
    // odd offset. The result must still match byte for byte.
    test::WriteFile(file, whole->substr(0, 700001));
    ASSERT_TRUE(engine->QueueFileTransfer("", url, file, static_cast<int64_t>(whole->size())));
    m = Done();
    ASSERT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    m.stream.reset();
    EXPECT_TRUE(test::ReadFile(file) == *whole);

    // A missing file on the real server gives kTransferMissing, and the error text names the path
    // as it appears in the URL.
    ASSERT_TRUE(Queue(Url(server->Port(), "/nope.bin")));
    m = Done();
    EXPECT_EQ(m.status, kTransferMissing);
    EXPECT_EQ(engine->ErrorText(), "Finner ikke filen \"/nope.bin\"");
}

}  // namespace
}  // namespace zav
