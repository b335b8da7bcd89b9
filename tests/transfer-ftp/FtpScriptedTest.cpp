// The FTP dialogue against a scripted server that checks the exact transcript, and the readers of
// FTP reply lines.
#include <gtest/gtest.h>

#include <initializer_list>

#include "TestServers.h"
#include "transfer/kvIntFileFtp.h"

namespace zav {
namespace {

using namespace std::chrono_literals;
using test::Content;
using test::DataAccept;
using test::DataClose;
using test::DataConnect;
using test::DataListen;
using test::DataReceive;
using test::DataSend;
using test::HoldOpen;
using test::PauseMs;
using test::ReadLine;
using test::ScriptedServer;
using test::SendText;
using test::Step;

// ---- the readers of reply lines ----

TEST(FtpReplyLines, MultiLineRepliesActOnTheirFinalLineOnly) {
    // Each line is paired with whether FtpLineActs reports it as the line the dialogue acts on;
    // the two vectors must have the same length.
    struct Case {
        std::vector<const char*> lines;
        std::vector<bool> acts;
    };
    // A code followed by '-' opens a multi-line reply. Lines inside it, even "ddd " with another
    // code, do not act; only the opening code followed by a space or by the end of the line acts,
    // as the bare "230" shows.
    const Case cases[] = {
        {{"220 ready"}, {true}},
        {{"220-Welcome", "220-more", "220 ready"}, {false, false, true}},
        // RFC 959: text lines inside may start with digits; only "ddd " of the same code ends.
        {{"230-Hello", "123 not the end", "230-still", "231 other code", "230 done"},
         {false, false, false, false, true}},
        {{"230-Hello", "", "230"}, {false, false, true}},
        // lines without a code are replies of their own outside a multi-line reply
        {{"hello", "22", "220"}, {true, true, true}},
        {{"150-a", "150 (10 bytes)", "226 ok"}, {false, true, true}},
    };
    for (const Case& c : cases) {
        // open is the state FtpLineActs carries between lines; it starts at 0 for each case and
        // must be 0 again after the last line, so no multi-line reply is left open.
        int open = 0;
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(FtpLineActs(c.lines[i], open), c.acts[i]) << c.lines[i];
        EXPECT_EQ(open, 0);
    }
}

// The six numbers are four address bytes and then the port as high and low byte: (10,0,0,5,19,137)
// gives 19*256+137 = 5001, and 255,255 gives 65535. Spaces around the numbers are accepted. A
// missing parenthesis, a missing or empty number, a value above 255 or port 0 is rejected.
TEST(FtpReplyLines, PasvAddressAndPort) {
    struct Case {
        const char* line;
        bool found;
        const char* address;
        uint16_t port;
    };
    const Case cases[] = {
        {"227 Entering Passive Mode (10,0,0,5,19,137)", true, "10.0.0.5", 5001},
        {"227 Entering Passive Mode (127,0,0,1,255,255).", true, "127.0.0.1", 65535},
        {"227 =( 192, 168, 1, 2, 0, 21 )", true, "192.168.1.2", 21},
        {"227 Entering Passive Mode 10,0,0,5,19,137", false, "", 0},   // no "("
        {"227 Entering Passive Mode (10,0,0,5,19)", false, "", 0},     // five numbers
        {"227 Entering Passive Mode (10,0,0,5,0,0)", false, "", 0},    // port 0
        {"227 Entering Passive Mode (10,0,0,256,1,1)", false, "", 0},  // not a byte
        {"227 Entering Passive Mode (10,0,0,5,1,99999999999999)", false, "", 0},
        {"227 (1,2,3,4,5,6", false, "", 0},                            // no ")"
        {"227 (1,,3,4,5,6)", false, "", 0},
        {"22", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string address;
        uint16_t port = 0;
        // address and port are only compared when a reply is found, so nothing is expected of them
        // on a rejected line.
        EXPECT_EQ(ParsePasvReply(c.line, address, port), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(address, c.address) << c.line;
            EXPECT_EQ(port, c.port) << c.line;
        }
    }
}

// The count is read from "(N bytes)". No count, or one too large for int64_t, gives 0. 5368709120
// is 5 * 2^30, so the value must not pass through a 32-bit integer.
TEST(FtpReplyLines, ByteCountOfTheTransferReply) {
    struct Case {
        const char* line;
        int64_t count;
    };
    const Case cases[] = {
        {"150 Opening BINARY mode data connection for f.bin (100000 bytes).", 100000},
        {"150 Opening data connection (5368709120 bytes)", 5368709120},  // above 32 bits
        {"125 Data connection already open; transfer starting.", 0},
        {"150 (bytes)", 0},
        {"150 (99999999999999999999999 bytes)", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(FtpByteCount(c.line), c.count) << c.line;
}

// ---- the dialogue ----

std::vector<Step> Cat(std::initializer_list<std::vector<Step>> parts) {
    // Joins script pieces in the given order into one script, so the shared log-in and passive
    // steps can be reused.
    std::vector<Step> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Greeting and log-in: "USER ftp", "PASS secret".
std::vector<Step> Login() {
    // Each ReadLine takes one command line from the client; the server answers 220 first, then 331
    // to USER and 230 to PASS.
    return {SendText("220 ready\r\n"), ReadLine(), SendText("331 Please specify the password.\r\n"),
            ReadLine(), SendText("230 Login successful.\r\n")};
}
// "TYPE I", "PASV" and the data connection accepted.
std::vector<Step> Passive() {
    // DataListen opens the passive data socket before the 227 reply, whose %PASV% the server fills
    // in before sending; DataAccept then takes the engine's data connection.
    return {ReadLine(), SendText("200 Switching to Binary mode.\r\n"), ReadLine(), DataListen(),
            SendText("227 Entering Passive Mode (%PASV%).\r\n"), DataAccept()};
}
// "RETR /dir/f.bin" answered with 150 and ten bytes.
std::vector<Step> Retr(
    const char* reply = "150 Opening BINARY mode data connection (10 bytes).\r\n") {
    // The reply is a parameter, so tests can announce another byte count or none.
    return {ReadLine(), SendText(reply)};
}

// The five commands of a passive download of /dir/f.bin, in the order the server must read them.
const std::vector<std::string> kPlainLines = {"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n",
                                              "PASV\r\n", "RETR /dir/f.bin\r\n"};

class FtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh engine for each test; owner receives its done messages, which Done reads.
        engine = new TkvInternetFile(&owner, "secret");
        // One second of the engine's time-outs lasts 20 ms here: 30 s is 0.6 s.
        engine->TimeoutSecond = 20ms;
    }
    void TearDown() override {
        // engine is null when the test has already shut it down itself. Afterwards every engine
        // must be gone and no CountedStream alive, so a stream the engine kept or leaked fails the
        // test.
        if (engine != nullptr) engine->Shutdown();
        EXPECT_TRUE(test::WaitEnginesGone());
        EXPECT_EQ(test::CountedStream::live.load(), 0);
    }
    static std::string Url(int port, const std::string& path = "/dir/f.bin") {
        return "ftp://127.0.0.1:" + std::to_string(port) + path;
    }
    bool Queue(const std::string& url, int64_t size = 0) {
        // CountedStream instances are counted, which TearDown checks; ownership of the stream
        // passes to the engine.
        std::unique_ptr<TStream> stream = std::make_unique<test::CountedStream>();
        return engine->QueueTransfer("", url, std::move(stream), false, size, 0);
    }
    test::QueueOwner::Message Done() {
        // Waits up to ten seconds for one message. With none, it returns a null stream and status
        // -1, so the checks that follow fail instead of waiting longer.
        auto m = owner.Wait(10s);
        EXPECT_TRUE(m.has_value()) << "no WM_TRANSFER_DONE";
        if (!m) return {nullptr, -1};
        return std::move(*m);
    }
    // The lines the server read, against the expected ones; "*" at the end matches any rest.
    static void ExpectLines(const std::vector<std::string>& got,
                            const std::vector<std::string>& expected) {
        // The sizes must match first; otherwise indexing expected by got's positions could run
        // past its end.
        ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) {
            const std::string& e = expected[i];
            // A trailing '*' compares only the text before it and requires the CRLF ending, as for
            // PORT, whose last two numbers are the port the engine chose.
            if (!e.empty() && e.back() == '*') {
                EXPECT_EQ(got[i].substr(0, e.size() - 1), e.substr(0, e.size() - 1));
                EXPECT_EQ(got[i].substr(got[i].size() - 2), "\r\n");
            } else {
                EXPECT_EQ(got[i], e);
            }
        }
    }

    test::QueueOwner owner;
    TkvInternetFile* engine = nullptr;
};

// One dialogue: the server's script, the commands it must read, the expected status and error text
// and, for arrived jobs, the received bytes. An empty lines vector means no command may reach the
// server.
struct DialogueCase {
    const char* name;
    std::vector<Step> script;
    std::vector<std::string> lines;  // the commands the server must have read
    int status;
    const char* text;  // "%h" stands for 127.0.0.1:port
    const char* body;
    const char* path = "/dir/f.bin";  // of the URL, with a ";VERB" if any
};

std::string Expand(std::string text, int port) {
    // Only the first "%h" is replaced; each expected text holds at most one.
    size_t at = text.find("%h");
    if (at != std::string::npos) text.replace(at, 2, "127.0.0.1:" + std::to_string(port));
    return text;
}

TEST_F(FtpTest, Dialogues) {
    const std::string ten = "0123456789";
    // PORT's last two numbers depend on the engine's local data port, hence the trailing '*'.
    const std::string port = "PORT 127,0,0,1,*";
    // The PORT cases expect PASV and then PORT: a 502, or a 227 without parentheses, falls back to
    // active mode. DELE sends no TYPE or PASV, NLST uses TYPE A, and a 550 gives kTransferMissing
    // with a text that depends on the verb.
    const DialogueCase cases[] = {
        {"plain download",
         Cat({Login(), Passive(), Retr(),
              {DataSend(ten), DataClose(), SendText("226 Transfer complete.\r\n"), HoldOpen()}}),
         kPlainLines, kTransferArrived, "", "0123456789"},
        {"226 before the data connection closes",
         Cat({Login(), Passive(), Retr(),
              {DataSend(ten), SendText("226 Transfer complete.\r\n"), PauseMs(50), DataClose(),
               HoldOpen()}}),
         kPlainLines, kTransferArrived, "", "0123456789"},
        {"230 to USER still sends PASS",
         Cat({{SendText("220 ready\r\n"), ReadLine(), SendText("230 Already in.\r\n"), ReadLine(),
               SendText("230 Already logged in.\r\n")},
              Passive(), Retr(),
              {DataSend(ten), DataClose(), SendText("226 ok\r\n"), HoldOpen()}}),
         kPlainLines, kTransferArrived, "", "0123456789"},
        {"530 to PASS",
         {SendText("220 ready\r\n"), ReadLine(), SendText("331 pw\r\n"), ReadLine(),
          SendText("530 Login incorrect.\r\n"), HoldOpen()},
         {"USER ftp\r\n", "PASS secret\r\n"}, kTransferFailed, "FTP feil 530", ""},
        {"multi-line greeting and log-in replies",
         Cat({{SendText("220-Velkommen til Tornivo\r\n220-\r\n220 ready\r\n"), ReadLine(),
               SendText("331 pw\r\n"), ReadLine(),
               SendText("230-Les dette:\r\n230-200 linjer\r\n230 Login successful.\r\n")},
              Passive(), Retr(),
              {DataSend(ten), DataClose(), SendText("226 ok\r\n"), HoldOpen()}}),
         kPlainLines, kTransferArrived, "", "0123456789"},
        {"several 230 lines after the password give one TYPE I",
         Cat({{SendText("220 ready\r\n"), ReadLine(), SendText("331 pw\r\n"), ReadLine(),
               SendText("230 a\r\n230 b\r\n230 Login successful.\r\n")},
              Passive(), Retr(),
              {DataSend(ten), DataClose(), SendText("226 ok\r\n"), HoldOpen()}}),
         kPlainLines, kTransferArrived, "", "0123456789"},
        {"502 to PASV takes the PORT path",
         Cat({Login(),
              {ReadLine(), SendText("200 ok\r\n"), ReadLine(), SendText("502 No PASV.\r\n"),
               ReadLine(), SendText("200 PORT ok\r\n"), ReadLine(), DataConnect(),
               SendText("150 Opening (10 bytes)\r\n"), DataSend(ten), DataClose(),
               SendText("226 ok\r\n"), HoldOpen()}}),
         {"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n", "PASV\r\n", port, "RETR /dir/f.bin\r\n"},
         kTransferArrived, "", "0123456789"},
        {"227 without parentheses takes the PORT path",
         Cat({Login(),
              {ReadLine(), SendText("200 ok\r\n"), ReadLine(),
               SendText("227 Entering Passive Mode 127,0,0,1,4,1\r\n"), ReadLine(),
               SendText("200 PORT ok\r\n"), ReadLine(), DataConnect(),
               SendText("150 Opening (10 bytes)\r\n"), DataSend(ten), DataClose(),
               SendText("226 ok\r\n"), HoldOpen()}}),
         {"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n", "PASV\r\n", port, "RETR /dir/f.bin\r\n"},
         kTransferArrived, "", "0123456789"},
        {"150 without a byte count ends at the close",
         Cat({Login(), Passive(), Retr("150 Here it comes.\r\n"),
              {DataSend("01234"), PauseMs(5), DataSend("56789abc"), DataClose(),
               SendText("226 ok\r\n"), HoldOpen()}}),
         kPlainLines, kTransferArrived, "", "0123456789abc"},
        {"426 in the middle of the transfer",
         Cat({Login(), Passive(), Retr(),
              {DataSend("01234"), SendText("426 Connection closed; transfer aborted.\r\n"),
               HoldOpen()}}),
         kPlainLines, kTransferFailed, "Overføringen ble avbrutt", ""},
        {"data connection closes before the announced count",
         Cat({Login(), Passive(), Retr(),
              {DataSend("01234"), DataClose(), SendText("226 ok\r\n"), HoldOpen()}}),
         kPlainLines, kTransferFailed, "Overføringen ble avbrutt", ""},
        {"550 to RETR with the data connection open",
         Cat({Login(), Passive(),
              {ReadLine(), SendText("550 Failed to open file.\r\n"), HoldOpen()}}),
         kPlainLines, kTransferMissing, "Finner ikke filen \"/dir/f.bin\"", ""},
        {"control connection closes after all the data",
         Cat({Login(), Passive(), Retr(),
              {DataSend(ten), DataClose(), PauseMs(20), test::CloseConn()}}),
         kPlainLines, kTransferArrived, "", "0123456789"},
        {"control connection closes before all the data",
         Cat({Login(), Passive(), Retr(), {DataSend("01234"), PauseMs(20), test::CloseConn()}}),
         kPlainLines, kTransferFailed, "Overføringen ble avbrutt", ""},
        {"DELE ends with 250 and needs no TYPE",
         Cat({Login(), {ReadLine(), SendText("250 Delete operation successful.\r\n"), HoldOpen()}}),
         {"USER ftp\r\n", "PASS secret\r\n", "DELE /dir/f.bin\r\n"}, kTransferArrived, "", "",
         "/dir/f.bin;DELE"},
        {"NLST of a missing folder",
         Cat({Login(), Passive(),
              {ReadLine(), SendText("550 No such directory.\r\n"), HoldOpen()}}),
         {"USER ftp\r\n", "PASS secret\r\n", "TYPE A\r\n", "PASV\r\n", "NLST /dir\r\n"},
         kTransferMissing, "Mappa finnes ikke eller er tom \"ftp://%h/dir\"", "", "/dir/;nlst"},
        {"STOR refused",
         Cat({Login(), Passive(),
              {ReadLine(), SendText("550 Permission denied.\r\n"), HoldOpen()}}),
         {"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n", "PASV\r\n", "STOR /dir/f.bin\r\n"},
         kTransferMissing, "Klarer ikke å lage filen \"/dir/f.bin\"", "", "/dir/f.bin;STOR"},
        {"unexpected greeting",
         {SendText("421 Too many users.\r\n"), HoldOpen()}, {}, kTransferFailed, "FTP feil 421",
         ""},
        {"silence until the time-out", {HoldOpen()}, {}, kTransferFailed,
         "Får ikke svar fra ftp tjener \"%h\" Er du koblet til internett?", ""},
        {"silence in the middle of the transfer",
         Cat({Login(), Passive(), Retr(), {DataSend("01234"), HoldOpen()}}), kPlainLines,
         kTransferFailed, "Får ikke svar fra ftp tjener \"%h\" Er du koblet til internett?", ""},
    };
    // For each case: a new server on a new port, one queued job and one done message, checked
    // against status and error text and, when the job arrived with a stream, the bytes.
    for (const DialogueCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.script});
        ASSERT_TRUE(Queue(Url(server.Port(), c.path)));
        auto m = Done();
        EXPECT_EQ(m.status, c.status);
        // The engine's error text after the job must match exactly; it is empty for every arrived
        // job.
        EXPECT_EQ(engine->ErrorText(), Expand(c.text, server.Port()));
        if (m.stream && c.status == kTransferArrived) {
            EXPECT_EQ(Content(*m.stream), c.body);
        }
        // The result is not checked here; only the command lines read so far are compared.
        server.WaitScriptDone(0, 2s);
        ExpectLines(server.Requests(0), c.lines);
        // No second done message may remain queued for the job.
        EXPECT_EQ(owner.Count(), 0u);
    }
}

TEST_F(FtpTest, ActiveModeStartsWithPortAndTurnsAwayStrangers) {
    engine->Passive = false;
    // A stranger on another loopback address reaches the port first; its bytes must not count.
    ScriptedServer server({Cat({Login(),
                                {ReadLine(), SendText("200 ok\r\n"), ReadLine(),
                                 SendText("200 PORT ok\r\n"), ReadLine(), DataConnect("127.0.0.2"),
                                 DataSend("evil bytes"), PauseMs(30), DataConnect(),
                                 SendText("150 Opening (10 bytes)\r\n"), DataSend("0123456789"),
                                 DataClose(), SendText("226 ok\r\n"), HoldOpen()}})});
    ASSERT_TRUE(Queue(Url(server.Port())));
    auto m = Done();
    ASSERT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    EXPECT_EQ(Content(*m.stream), "0123456789");
    ExpectLines(server.Requests(0), {"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n",
                                     "PORT 127,0,0,1,*", "RETR /dir/f.bin\r\n"});
}

TEST_F(FtpTest, Rest502FetchesTheWholeFileOverTheLocalOne) {
    test::TempDir dir;
    const std::string file = dir.File("f.bin");
    // 9000 bytes held of a file said to be 10000; the server's file is now 5000 bytes long and
    // cannot be resumed: the result is exactly its 5000 bytes, no stale byte behind them.
    test::WriteFile(file, std::string(9000, 'x'));
    const std::string whole = test::Bytes(5000);
    ScriptedServer server({Cat({Login(), Passive(),
                                {ReadLine(), SendText("502 REST not implemented.\r\n"), ReadLine(),
                                 SendText("150 Opening (5000 bytes)\r\n"), DataSend(whole),
                                 DataClose(), SendText("226 ok\r\n"), HoldOpen()}})});
    // 10000 is the expected size. The engine asks REST for the 9000 bytes already on disk, and
    // after the 502 it retrieves the file from the start.
    ASSERT_TRUE(engine->QueueFileTransfer("", Url(server.Port()), file, 10000));
    auto m = Done();
    ASSERT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    m.stream.reset();  // closes the file
    // The file must be exactly the 5000 server bytes, so none of the 9000 older bytes may remain
    // after them.
    EXPECT_EQ(test::ReadFile(file), whole);
    ExpectLines(server.Requests(0), {"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n", "PASV\r\n",
                                     "REST 9000\r\n", "RETR /dir/f.bin\r\n"});
}

TEST_F(FtpTest, SecondJobUsesNoopOnTheLoggedInConnection) {
    ScriptedServer server({Cat({Login(), Passive(), Retr(),
                                {DataSend("0123456789"), DataClose(), SendText("226 ok\r\n"),
                                 ReadLine(), SendText("200 NOOP ok.\r\n")},
                                Passive(), Retr("150 Opening (3 bytes)\r\n"),
                                {DataSend("abc"), DataClose(), SendText("226 ok\r\n"),
                                 HoldOpen()}})});
    ASSERT_TRUE(Queue(Url(server.Port())));
    EXPECT_EQ(Content(*Done().stream), "0123456789");
    ASSERT_TRUE(Queue(Url(server.Port(), "/g.bin")));
    auto m = Done();
    ASSERT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    EXPECT_EQ(Content(*m.stream), "abc");
    // A single accepted connection shows the log-in was reused.
    EXPECT_EQ(server.Connections(), 1u);
    ExpectLines(server.Requests(0),
                {"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n", "PASV\r\n", "RETR /dir/f.bin\r\n",
                 "NOOP\r\n", "TYPE I\r\n", "PASV\r\n", "RETR /g.bin\r\n"});
}

TEST_F(FtpTest, JobToAnotherServerSendsQuitFirst) {
    // Server a answers the QUIT with 221 and closes; b needs a full log-in of its own.
    ScriptedServer a({Cat({Login(), Passive(), Retr(),
                           {DataSend("0123456789"), DataClose(), SendText("226 ok\r\n"), ReadLine(),
                            SendText("221 Goodbye.\r\n"), test::CloseConn()}})});
    ScriptedServer b({Cat({Login(), Passive(), Retr(),
                           {DataSend("0123456789"), DataClose(), SendText("226 ok\r\n"),
                            HoldOpen()}})});
    ASSERT_TRUE(Queue(Url(a.Port())));
    EXPECT_EQ(Done().status, kTransferArrived);
    ASSERT_TRUE(Queue(Url(b.Port())));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    // a's script ends by reading QUIT, so its completion shows QUIT reached a.
    ASSERT_TRUE(a.WaitScriptDone(0, 2s));
    ExpectLines(a.Requests(0), {"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n", "PASV\r\n",
                                "RETR /dir/f.bin\r\n", "QUIT\r\n"});
}

TEST_F(FtpTest, ShutdownSendsQuit) {
    ScriptedServer server({Cat({Login(), Passive(), Retr(),
                                {DataSend("0123456789"), DataClose(), SendText("226 ok\r\n"),
                                 ReadLine(), SendText("221 Goodbye.\r\n"), test::CloseConn()}})});
    ASSERT_TRUE(Queue(Url(server.Port())));
    EXPECT_EQ(Done().status, kTransferArrived);
    engine->Shutdown();
    // Cleared so that TearDown does not shut the engine down a second time.
    engine = nullptr;
    EXPECT_TRUE(test::WaitEnginesGone());
    // The script only completes once QUIT has been read and answered.
    ASSERT_TRUE(server.WaitScriptDone(0, 2s));
    EXPECT_EQ(server.Requests(0).back(), "QUIT\r\n");
}

TEST_F(FtpTest, FailedReplyKeepsTheConnectionLoggedIn) {
    // After the 550 to RETR the engine keeps the logged-in connection: the next job begins with
    // NOOP, not a new log-in.
    ScriptedServer server({Cat({Login(), Passive(),
                                {ReadLine(), SendText("550 No such file.\r\n"), ReadLine(),
                                 SendText("200 NOOP ok.\r\n")},
                                Passive(), Retr("150 Opening (3 bytes)\r\n"),
                                {DataSend("abc"), DataClose(), SendText("226 ok\r\n"),
                                 HoldOpen()}})});
    ASSERT_TRUE(Queue(Url(server.Port(), "/missing")));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferMissing);
    EXPECT_EQ(engine->ErrorText(), "Finner ikke filen \"/missing\"");
    ASSERT_TRUE(Queue(Url(server.Port(), "/g.bin")));
    m = Done();
    ASSERT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    EXPECT_EQ(Content(*m.stream), "abc");
    EXPECT_EQ(server.Connections(), 1u);
}

TEST_F(FtpTest, UploadWithStor) {
    // DataReceive takes the uploaded bytes on the data connection before the 226 is sent.
    ScriptedServer server({Cat({Login(), Passive(),
                                {ReadLine(), SendText("150 Ok to send data.\r\n"), DataReceive(),
                                 SendText("226 Transfer complete.\r\n"), HoldOpen()}})});
    const std::string bytes = test::Bytes(300000);
    auto stream = std::make_unique<test::CountedStream>();
    stream->Write(bytes.data(), bytes.size());
    // Rewound so the engine reads the stream from its first byte and not from the end of what was
    // written.
    stream->Seek(0);
    std::unique_ptr<TStream> source = std::move(stream);
    // ";STOR" in the URL selects the upload; the command sent is STOR with the path without it.
    ASSERT_TRUE(engine->QueueTransfer("", Url(server.Port(), "/inn/opp.bin;STOR"),
                                      std::move(source), false, 0, 0));
    auto m = Done();
    ASSERT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    EXPECT_NE(m.stream, nullptr);  // the stream comes back to its owner
    ASSERT_TRUE(server.WaitScriptDone(0, 2s));
    // Exactly one data connection carried the upload, and it held every byte in order.
    ASSERT_EQ(server.Received(0).size(), 1u);
    EXPECT_EQ(server.Received(0)[0], bytes);
    ExpectLines(server.Requests(0), {"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n", "PASV\r\n",
                                     "STOR /inn/opp.bin\r\n"});
}

// The 227 reply cut in two at every byte: each cut gives the same transfer. All jobs share one
// logged-in connection.
TEST_F(FtpTest, PasvReplyCutAtEveryPosition) {
    const std::string reply = "227 Entering Passive Mode (%PASV%).\r\n";
    std::vector<Step> script = Login();
    std::vector<size_t> cuts;
    // cut is the length of the first part, from 1 to one less than the reply, so neither part is
    // empty. The reply is 37 bytes and %PASV% spans bytes 27 to 32, so cuts 28 to 32 would split
    // it and are skipped: 31 cuts remain.
    for (size_t cut = 1; cut < reply.size(); ++cut) {
        // the placeholder stays whole: it is replaced by the server before sending
        if (cut > 27 && cut < 33) continue;
        cuts.push_back(cut);
        // From the second job on, the engine first checks the logged-in connection with NOOP.
        if (cuts.size() > 1) {
            script.push_back(ReadLine());
            script.push_back(SendText("200 NOOP ok.\r\n"));
        }
        // PauseMs(2) between the parts lets the engine read the first part on its own, before the
        // rest arrives.
        for (Step s : {ReadLine(), SendText("200 ok\r\n"), ReadLine(), DataListen(),
                       SendText(reply.substr(0, cut)), PauseMs(2), SendText(reply.substr(cut)),
                       DataAccept(), ReadLine(), SendText("150 Opening (2 bytes)\r\n"),
                       DataSend("ok"), DataClose(), SendText("226 ok\r\n")})
            script.push_back(s);
    }
    script.push_back(HoldOpen());
    ScriptedServer server({script});
    // Jobs are queued one at a time, in the same order as the cuts in the script.
    for (size_t cut : cuts) {
        ASSERT_TRUE(Queue(Url(server.Port()))) << cut;
        auto m = Done();
        ASSERT_EQ(m.status, kTransferArrived) << "cut at " << cut << ": " << engine->ErrorText();
        EXPECT_EQ(Content(*m.stream), "ok") << "cut at " << cut;
    }
    // All 31 jobs used the one connection.
    EXPECT_EQ(server.Connections(), 1u);
}

}  // namespace
}  // namespace zav
