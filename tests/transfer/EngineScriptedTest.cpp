// The engine against a scripted server: exact requests, replies cut anywhere, statuses, closes,
// silences, retries and shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "tests/transfer/EngineFixture.h"
#include "tests/transfer/TestServers.h"
#include "platform/Files.h"
#include "platform/Locale.h"

namespace zav {
namespace {

using namespace std::chrono_literals;
using test::AwaitClose;
using test::CloseConn;
using test::Content;
using test::HoldOpen;
using test::PauseMs;
using test::Read;
using test::ScriptedServer;
using test::SendText;
using test::Step;

std::string Ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class EngineTest : public test::EngineFixture {
protected:
    static std::string Url(int port, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Runs the status cases whose server is silent (`silent`) or not, one job each.
    void RunStatusCases(bool silent);
};

TEST_F(EngineTest, ExactRequestDirect) {
    ScriptedServer server({{Read(), SendText(Ok("hello")), HoldOpen()}});
    ASSERT_TRUE(Queue(Url(server.Port(), "/oppdat/oppdat.dtz")));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferArrived);
    ASSERT_NE(m.stream, nullptr);
    EXPECT_EQ(Content(*m.stream), "hello");
    EXPECT_EQ(engine->ErrorText(), "");
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    ASSERT_EQ(server.Requests(0).size(), 1u);
    EXPECT_EQ(server.Requests(0)[0],
              "GET /oppdat/oppdat.dtz HTTP/1.1\r\n"
              "User-Agent: Tornivo/1.0 (Windows)\r\n"
              "Host: " + host + "\r\n"
              "Accept-Encoding: identity, *;q=0\r\n"
              "Connection: Keep-Alive\r\n"
              "\r\n");
}

TEST_F(EngineTest, ExactRequestsThroughProxy) {
    struct Case {
        const char* url;
        int64_t size, offset;
        const char* request;
    };
    const Case cases[] = {
        {"http://www.tornivo.no/oppdat/oppdat.dtz", 0, 0,
         "GET http://www.tornivo.no/oppdat/oppdat.dtz HTTP/1.0\r\n"
         "Accept: */*\r\nProxy-Connection: Keep-Alive\r\nPragma: No-Cache\r\n"
         "User-Agent: Mozilla/4.0 (Windows)\r\nHost: www.tornivo.no\r\n\r\n"},
        {"http://www.tornivo.no:8080/a.exe", 9000, 5000,
         "GET http://www.tornivo.no:8080/a.exe HTTP/1.0\r\n"
         "Accept: */*\r\nProxy-Connection: Keep-Alive\r\nRange: bytes=5000-\r\n"
         "User-Agent: Mozilla/4.0 (Windows)\r\nHost: www.tornivo.no:8080\r\n\r\n"},
        {"ftp://ftp.tornivo.no/pub/a.zip", 10, 0,
         "GET ftp://ftp.tornivo.no/pub/a.zip HTTP/1.0\r\n"
         "Accept: */*\r\nProxy-Connection: Keep-Alive\r\n"
         "User-Agent: Mozilla/4.0 (Windows)\r\nHost: ftp.tornivo.no\r\n\r\n"},
    };
    std::vector<Step> script;
    for (size_t i = 0; i < std::size(cases); ++i) {
        script.push_back(Read());
        script.push_back(SendText("HTTP/1.0 206 Partial\r\nContent-Length: 1\r\n\r\nx"));
    }
    script.push_back(HoldOpen());
    ScriptedServer proxy({script});
    engine->HttpProxy = {true, "127.0.0.1", proxy.Port()};
    engine->FtpProxy = {true, "127.0.0.1", proxy.Port()};
    for (const Case& c : cases) {
        ASSERT_TRUE(Queue(c.url, c.size, c.offset)) << c.url;
        auto m = Done();
        EXPECT_EQ(m.status, kTransferArrived) << c.url;
    }
    // All three went over one kept-alive connection to the proxy.
    EXPECT_EQ(proxy.Connections(), 1u);
    auto requests = proxy.Requests(0);
    ASSERT_EQ(requests.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(requests[i], cases[i].request);
}

// Every reply is delivered cut in two at every byte position; the result is always the same.
TEST_F(EngineTest, ReplyCutAtEveryPosition) {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 10\r\n\r\n0123456789";
    std::vector<Step> script;
    for (size_t cut = 1; cut < reply.size(); ++cut) {
        script.push_back(Read());
        script.push_back(SendText(reply.substr(0, cut)));
        script.push_back(PauseMs(2));
        script.push_back(SendText(reply.substr(cut)));
    }
    script.push_back(HoldOpen());
    ScriptedServer server({script});
    for (size_t cut = 1; cut < reply.size(); ++cut) {
        ASSERT_TRUE(Queue(Url(server.Port(), "/f.bin")));
        auto m = Done();
        ASSERT_EQ(m.status, kTransferArrived) << "cut at " << cut << ": " << engine->ErrorText();
        EXPECT_EQ(Content(*m.stream), "0123456789") << "cut at " << cut;
    }
    EXPECT_EQ(server.Connections(), 1u);
}

TEST_F(EngineTest, HeaderAndBodyInOneReadEndAtOnce) {
    // The connection stays silent afterwards: only the bytes of the first read can end the job.
    ScriptedServer server({{Read(), SendText(Ok(std::string(3000, 'b'))), HoldOpen()}});
    ASSERT_TRUE(Queue(Url(server.Port(), "/f")));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferArrived);
    EXPECT_EQ(Content(*m.stream), std::string(3000, 'b'));
}

struct StatusCase {
    const char* name;
    std::vector<Step> script;
    int64_t size;
    int status;
    const char* text;  // "%h" stands for host:port
    const char* body;
};

std::string Expand(std::string text, int port) {
    size_t at = text.find("%h");
    if (at != std::string::npos) text.replace(at, 2, "127.0.0.1:" + std::to_string(port));
    return text;
}

// The replies and ends of a transfer, by server behaviour. Only the silent servers ("silence...")
// are left to the time-out.
std::vector<StatusCase> StatusCases() {
    const std::string page = "<html>not here</html>";
    const StatusCase cases[] = {
        {"404", {Read(), SendText("HTTP/1.1 404 Not Found\r\nContent-Length: 21\r\n\r\n" + page),
                 HoldOpen()}, 0, kTransferMissing, "Finner ikke filen \"/dir/f.bin\"", ""},
        {"403", {Read(), SendText("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
                 HoldOpen()}, 0, kTransferMissing,
         "HTTP feil nr. 403 - Ingen adgang! (Problem med proxy?)", ""},
        {"301", {Read(), SendText("HTTP/1.1 301 Moved\r\nLocation: http://x/y\r\n"
                                  "Content-Length: 0\r\n\r\n"), HoldOpen()}, 0, kTransferFailed,
         "HTTP feil nr. 301 under overføring fra \"%h\"", ""},
        {"500", {Read(), SendText("HTTP/1.0 500 Internal\r\n\r\n"), CloseConn()}, 0,
         kTransferFailed, "HTTP feil nr. 500 under overføring fra \"%h\"", ""},
        // a field name in any case is the field: the announced 3 bytes end the body
        {"lower-case length", {Read(), SendText("HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabcde"),
                               HoldOpen()}, 5, kTransferArrived, "", "abc"},
        {"upper-case length", {Read(), SendText("HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\nabcde"),
                               HoldOpen()}, 0, kTransferArrived, "", "ab"},
        // an unknown length ends when the server closes
        {"close ends unknown", {Read(), SendText("HTTP/1.0 200 OK\r\n\r\nabc"), PauseMs(5),
                                SendText("def"), CloseConn()}, 0, kTransferArrived, "", "abcdef"},
        {"empty body", {Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
                        HoldOpen()}, 0, kTransferArrived, "", ""},
        {"close mid-body", {Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"),
                            PauseMs(5), CloseConn()}, 0, kTransferFailed,
         "Overføringen ble avbrutt", "0123"},
        {"close after body", {Read(), SendText(Ok("xyz")), CloseConn()}, 0, kTransferArrived, "",
         "xyz"},
        {"bytes beyond the length", {Read(), SendText(Ok("abc") + "garbage"), HoldOpen()}, 0,
         kTransferArrived, "", "abc"},
        {"not HTTP", {Read(), SendText("SSH-2.0-OpenSSH\r\n\r\n"), HoldOpen()}, 0,
         kTransferFailed, "Ugyldig svar fra \"http://%h\" (ikke HTTP)", ""},
        {"negative length", {Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"),
                             HoldOpen()}, 0, kTransferFailed,
         "Ugyldig lengde i svar fra \"http://%h\"", ""},
        {"absurd length", {Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: "
                                            "99999999999999999999\r\n\r\n"), HoldOpen()}, 0,
         kTransferFailed, "Ugyldig lengde i svar fra \"http://%h\"", ""},
        {"chunked", {Read(), SendText("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "3\r\nabc\r\n0\r\n\r\n"), HoldOpen()}, 0, kTransferFailed,
         "Ukjent overføringskoding i svar fra \"http://%h\"", ""},
        {"line too long", {Read(), SendText("HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a')),
                           HoldOpen()}, 0, kTransferFailed,
         "Ugyldig svar fra \"http://%h\" (linjen er for lang)", ""},
        // a reset after the first bytes were taken: a disconnect error other than 10053
        {"reset mid-body", {Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01"),
                            PauseMs(50), test::ResetConn()}, 0, kTransferFailed,
         "Forbindelsen til \"http://%h\" ble brutt (10054)", "01"},
        {"silence", {Read(), HoldOpen()}, 0, kTransferFailed,
         "Får ikke svar fra http tjener \"%h\" Er du koblet til internett?", ""},
        {"silence mid-body", {Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"),
                              HoldOpen()}, 0, kTransferFailed,
         "Får ikke svar fra http tjener \"%h\" Er du koblet til internett?", "ab"},
    };
    return {std::begin(cases), std::end(cases)};
}

bool IsSilent(const StatusCase& c) { return std::string(c.name).rfind("silence", 0) == 0; }

void EngineTest::RunStatusCases(bool silent) {
    for (const StatusCase& c : StatusCases()) {
        if (IsSilent(c) != silent) continue;
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.script});
        ASSERT_TRUE(Queue(Url(server.Port(), "/dir/f.bin"), c.size));
        auto m = Done();
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(engine->ErrorText(), Expand(c.text, server.Port()));
        if (m.stream) {
            EXPECT_EQ(Content(*m.stream), c.body);
        }
        EXPECT_EQ(owner.Count(), 0u);
    }
}

TEST_F(EngineTest, RepliesAndTheirEnds) {
    // One second of the time-outs lasts an hour: no time-out fires within Done's wait, so each of
    // these jobs is ended by the server's reply or close, however slow the machine is.
    engine->TimeoutSecond = std::chrono::hours(1);
    RunStatusCases(false);
}

TEST_F(EngineTest, SilentServersEndByTheTimeOut) {
    // The fixture's scale: the 30 s time-out lasts 0.6 s and must fire, which the text tells.
    RunStatusCases(true);
}

TEST_F(EngineTest, PackedBodyTooLargeForMemoryFails) {
    engine->MaxPackedLength = 1000;
    ScriptedServer server({{Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"),
                            HoldOpen()}});
    ASSERT_TRUE(Queue(Url(server.Port(), "/liste.dtz"), 0, 0, true));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferFailed);
    EXPECT_EQ(engine->ErrorText(), "Ikke nok minne til filen \"/liste.dtz\" (5000 byte)");
}

TEST_F(EngineTest, PackedBodyIsUnpackedOrRejected) {
    const std::string plain = test::Bytes(70000) + std::string(50000, 'z');
    const std::string packed = test::Gzip(plain);
    std::string broken = packed;
    broken[broken.size() / 2] ^= 0x55;
    // A failure on the reused connection is tried once more on a fresh one, which fails too.
    ScriptedServer server({{Read(), SendText(Ok(packed)), Read(), SendText(Ok(broken)), HoldOpen()},
                           {Read(), SendText(Ok(broken)), HoldOpen()}});
    ASSERT_TRUE(Queue(Url(server.Port(), "/a.dtz"), 0, 0, true));
    auto m = Done();
    ASSERT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    EXPECT_EQ(Content(*m.stream), plain);
    ASSERT_TRUE(Queue(Url(server.Port(), "/b.dtz"), 0, 0, true));
    m = Done();
    EXPECT_EQ(m.status, kTransferFailed);
    EXPECT_EQ(engine->ErrorText(), "Ugyldig filformat på overført fil.");
    EXPECT_EQ(server.Connections(), 2u);
}

TEST_F(EngineTest, ConnectionRefused) {
    int port = test::FreePort();
    ASSERT_TRUE(Queue(Url(port, "/f")));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferFailed);
    EXPECT_EQ(engine->ErrorText(), "Klarer ikke å koble til \"http://127.0.0.1:" +
                                       std::to_string(port) +
                                       "\" (10061) Er du koblet til internett?");
}

TEST_F(EngineTest, HostNameIsResolvedAndKeptInTheHostHeader) {
    // "localhost" comes from the hosts file: nothing is asked of a name server.
    ScriptedServer server({{Read(), SendText(Ok("named")), HoldOpen()}});
    ASSERT_TRUE(Queue("http://localhost:" + std::to_string(server.Port()) + "/f"));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    ASSERT_EQ(server.Requests(0).size(), 1u);
    EXPECT_NE(server.Requests(0)[0].find("\r\nHost: localhost:" + std::to_string(server.Port()) +
                                         "\r\n"),
              std::string::npos);
}

// A stream whose first write waits until the test opens the gate: it holds the engine thread
// inside a job.
class GateStream : public test::CountedStream {
public:
    void Write(const void* data, size_t count) override {
        std::unique_lock<std::mutex> guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait(guard, [this] { return open; });
        guard.unlock();
        TMemoryStream::Write(data, count);
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};

TEST_F(EngineTest, QueueingWhileAJobWaitsInTheSlotIsRefused) {
    ScriptedServer server({{Read(), SendText(Ok("1")), Read(), SendText(Ok("2")), HoldOpen()}});
    auto gate = std::make_unique<GateStream>();
    GateStream* gateView = gate.get();
    std::unique_ptr<TStream> first = std::move(gate);
    ASSERT_TRUE(engine->QueueTransfer("", Url(server.Port(), "/a"), std::move(first), false, 0, 0));
    gateView->WaitEntered();  // the engine thread is held inside the first job
    ASSERT_TRUE(Queue(Url(server.Port(), "/b")));
    std::unique_ptr<TStream> third = std::make_unique<test::CountedStream>();
    EXPECT_FALSE(engine->QueueTransfer("", Url(server.Port(), "/c"), std::move(third), false, 0, 0));
    EXPECT_NE(third, nullptr);  // refused: the caller keeps its stream
    third.reset();
    EXPECT_FALSE(Queue("gopher://x/y"));
    gateView->Open();
    auto a = Done();
    EXPECT_EQ(Content(*a.stream), "1");
    // The job that waited in the slot runs once the first has ended.
    auto b = Done();
    EXPECT_EQ(b.status, kTransferArrived);
    EXPECT_EQ(Content(*b.stream), "2");
    auto requests = server.Requests(0);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].rfind("GET /b ", 0), 0u);
}

TEST_F(EngineTest, ReusedConnectionTimeoutRetriesOnceOnAFreshOne) {
    ScriptedServer server({
        {Read(), SendText(Ok("first")), Read(), HoldOpen()},  // the second request is ignored
        {Read(), SendText(Ok("second")), HoldOpen()},
    });
    ASSERT_TRUE(Queue(Url(server.Port(), "/1")));
    EXPECT_EQ(Content(*Done().stream), "first");
    ASSERT_TRUE(Queue(Url(server.Port(), "/2")));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferArrived);
    EXPECT_EQ(Content(*m.stream), "second");
    EXPECT_EQ(server.Connections(), 2u);
    EXPECT_EQ(server.Requests(0).size(), 2u);
    // Exactly one WM_TRANSFER_DONE for the job.
    EXPECT_FALSE(owner.Wait(300ms).has_value());
}

TEST_F(EngineTest, ReusedConnectionClosedByServerRetriesWithoutDuplicatingBytes) {
    ScriptedServer server({
        {Read(), SendText(Ok("first")), Read(),
         SendText("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsec"), PauseMs(5), CloseConn()},
        {Read(), SendText(Ok("second")), HoldOpen()},
    });
    ASSERT_TRUE(Queue(Url(server.Port(), "/1")));
    EXPECT_EQ(Content(*Done().stream), "first");
    ASSERT_TRUE(Queue(Url(server.Port(), "/2")));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferArrived);
    // The second try writes from the start again, not behind the 3 bytes of the first.
    EXPECT_EQ(Content(*m.stream), "second");
    EXPECT_FALSE(owner.Wait(200ms).has_value());
}

TEST_F(EngineTest, FailureOnAFreshRetryReachesTheOwnerOnce) {
    ScriptedServer server({
        {Read(), SendText(Ok("first")), Read(), HoldOpen()},
        {Read(), HoldOpen()},
    });
    ASSERT_TRUE(Queue(Url(server.Port(), "/1")));
    Done();
    ASSERT_TRUE(Queue(Url(server.Port(), "/2")));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferFailed);
    EXPECT_EQ(server.Connections(), 2u);
    EXPECT_FALSE(owner.Wait(300ms).has_value());
}

TEST_F(EngineTest, JobToAnotherPortClosesTheFirstConnection) {
    ScriptedServer a({{Read(), SendText(Ok("a")), AwaitClose()}});
    ScriptedServer b({{Read(), SendText(Ok("b")), HoldOpen()}});
    ASSERT_TRUE(Queue(Url(a.Port(), "/x")));
    EXPECT_EQ(Content(*Done().stream), "a");
    ASSERT_TRUE(Queue(Url(b.Port(), "/x")));
    EXPECT_EQ(Content(*Done().stream), "b");
    ASSERT_TRUE(a.WaitScriptDone(0, 2s));
    EXPECT_TRUE(a.ClientClosed(0));
}

TEST_F(EngineTest, ShutdownDuringAJobPostsNothingAndFreesTheStream) {
    ScriptedServer server({{Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab"),
                            HoldOpen()}});
    ASSERT_TRUE(Queue(Url(server.Port(), "/f")));
    ASSERT_TRUE(server.WaitScriptDone(0, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(test::CountedStream::live.load(), 1);
    engine->Shutdown();
    engine = nullptr;
    EXPECT_TRUE(test::WaitEnginesGone());
    EXPECT_EQ(test::CountedStream::live.load(), 0);
    EXPECT_FALSE(owner.Wait(100ms).has_value());
}

TEST_F(EngineTest, ShutdownBeforeAnyJobFreesTheEngine) {
    InternetFile = engine;
    engine->Shutdown();
    engine = nullptr;
    EXPECT_TRUE(test::WaitEnginesGone());
    EXPECT_EQ(InternetFile.load(), nullptr);
}

TEST_F(EngineTest, EndingEngineLeavesANewerOneInInternetFile) {
    ScriptedServer server({{Read(), SendText(Ok("x")), HoldOpen()}});
    InternetFile = engine;
    ASSERT_TRUE(Queue(Url(server.Port(), "/f")));
    Done();
    test::QueueOwner otherOwner;
    auto* newer = new TkvInternetFile(&otherOwner, "");
    InternetFile = newer;
    engine->Shutdown();
    engine = nullptr;
    // Only the old engine ends; the newer one stays in the variable.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (TkvInternetFile::LiveEngines() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(TkvInternetFile::LiveEngines(), 1);
    EXPECT_EQ(InternetFile.load(), newer);
    newer->Shutdown();
    InternetFile = nullptr;
}

TEST_F(EngineTest, ProgressWithAnInjectedClock) {
    platform::PinNumberSeparators(platform::NumberSeparators{",", " "});
    std::atomic<uint32_t> now{1000};
    engine->TickClock = [&now] { return now.load(); };
    ScriptedServer server({{Read(),
                            SendText("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" +
                                     std::string(4000, 'x')),
                            HoldOpen()}});
    int32_t percent = -1;
    std::string text = "x";
    engine->GetProgress(percent, text);
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(text, "");
    ASSERT_TRUE(Queue(Url(server.Port(), "/dir/fil.bin")));
    ASSERT_TRUE(server.WaitScriptDone(0, 5s));
    std::this_thread::sleep_for(300ms);  // the 4000 bytes are read; the body began at tick 1000
    now = 2000;
    engine->GetProgress(percent, text);
    EXPECT_EQ(percent, 40);
    // 4000 B/s, 6000 bytes left: 1.5 s rounds to 2.
    EXPECT_EQ(text, "fil.bin 3,9 KB / 9,8 KB  (3,9 KB/s) (00:02)");
    EXPECT_EQ(engine->ActivityText(), "Henter fil fil.bin");
    platform::PinNumberSeparators(std::nullopt);
}

}  // namespace
}  // namespace zav

namespace zav {
namespace {

class FileJobTest : public EngineTest {
protected:
    test::TempDir dir;
};

// A partial local file of 5000 bytes of a 9000-byte file: the request asks for the rest, and the
// reply decides how the file is finished.
TEST_F(FileJobTest, ResumeByTheServersReply) {
    const std::string whole = test::Bytes(9000, 7);
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case cases[] = {
        {"206 with the missing 4000",
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 4000\r\n\r\n" + whole.substr(5000)},
        // the whole file although a range was asked for: written anew from byte 0
        {"200 with the whole file", Ok(whole)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File("f.bin");
        test::WriteFile(file, whole.substr(0, 5000));
        ScriptedServer server({{Read(), SendText(c.reply), HoldOpen()}});
        ASSERT_TRUE(engine->QueueFileTransfer("", Url(server.Port(), "/f.bin"), file, 9000));
        auto m = Done();
        EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
        m.stream.reset();  // closes the file
        EXPECT_EQ(test::ReadFile(file), whole);
        ASSERT_EQ(server.Requests(0).size(), 1u);
        EXPECT_NE(server.Requests(0)[0].find("\r\nRange: bytes=5000-\r\n"), std::string::npos);
    }
}

TEST_F(FileJobTest, WhenAPartialFileIsResumed) {
    struct Case {
        int64_t local;  // -1: no local file
        int64_t size;
        const char* range;  // expected Range header, or "" for none
    };
    const Case cases[] = {
        {5000, 9000, "Range: bytes=5000-\r\n"},
        {5000, 8000, ""},   // 8192 bytes or less: never resumed
        {5000, 0, ""},      // size unknown: fetched anew
        {12000, 9000, ""},  // longer than expected: fetched anew
        {-1, 9000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.local) + " of " + std::to_string(c.size));
        const std::string file = dir.File("g.bin");
        std::remove(file.c_str());
        if (c.local >= 0) test::WriteFile(file, std::string(static_cast<size_t>(c.local), 'L'));
        const std::string reply = *c.range != 0
                                      ? "HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\nnew"
                                      : Ok("new");
        ScriptedServer server({{Read(), SendText(reply), HoldOpen()}});
        ASSERT_TRUE(engine->QueueFileTransfer("", Url(server.Port(), "/g.bin"), file, c.size));
        auto m = Done();
        m.stream.reset();
        ASSERT_EQ(server.Requests(0).size(), 1u);
        const std::string request = server.Requests(0)[0];
        if (*c.range != 0) {
            EXPECT_NE(request.find(c.range), std::string::npos) << request;
            EXPECT_TRUE(test::ReadFile(file) == std::string(5000, 'L') + "new");
        } else {
            EXPECT_EQ(request.find("Range:"), std::string::npos) << request;
            EXPECT_EQ(test::ReadFile(file), "new");
        }
    }
}

TEST_F(FileJobTest, CompleteFileIsNotFetched) {
    const std::string file = dir.File("done.bin");
    test::WriteFile(file, std::string(9000, 'd'));
    ASSERT_TRUE(engine->QueueFileTransfer("http://127.0.0.1:1/", "done.bin", file, 9000));
    auto m = owner.Wait(0ms);  // posted before the call returned
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->stream, nullptr);
    EXPECT_EQ(m->status, kTransferArrived);
    EXPECT_EQ(test::ReadFile(file), std::string(9000, 'd'));
}

// What the folder holds: names and contents, sorted by name.
std::vector<std::pair<std::string, std::string>> Listing(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        entries.emplace_back(entry.path().filename().string(), test::ReadFile(entry.path().string()));
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A download that ends before the server answers with the body leaves the file exactly as it was
// (or absent): a file fetched anew, a partial one being resumed, and no file at all.
TEST_F(FileJobTest, FailureBeforeTheBodyLeavesTheFileAsItWas) {
    struct Reply {
        const char* name;
        std::vector<Step> script;  // empty: nothing listens (a refused connection)
        int status;
    };
    const Reply replies[] = {
        {"404", {Read(), SendText("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!"),
                 HoldOpen()}, kTransferMissing},
        {"403", {Read(), SendText("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"), HoldOpen()},
         kTransferMissing},
        {"400", {Read(), SendText("HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nbad"), HoldOpen()},
         kTransferFailed},
        {"garbage", {Read(), SendText("\x16\x03\x01 garbage\r\n\r\nbody bytes"), HoldOpen()},
         kTransferFailed},
        {"bad length", {Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nxyz"), HoldOpen()},
         kTransferFailed},
        {"chunked", {Read(), SendText("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n"),
                     HoldOpen()}, kTransferFailed},
        // the whole file to a range request, but the header never ends
        {"200 cut in the header", {Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n"),
                                   CloseConn()}, kTransferFailed},
        {"close before a reply", {Read(), CloseConn()}, kTransferFailed},
        {"silence", {Read(), HoldOpen()}, kTransferFailed},
        {"refused", {}, kTransferFailed},
    };
    struct Local {
        const char* name;
        int64_t bytes;  // -1: no file
        int64_t size;   // queued size
    };
    const Local locals[] = {
        {"fetched anew", 12000, 9000},  // longer than expected
        {"resumed", 5000, 9000},
        {"absent", -1, 9000},
        {"size unknown", 300, 0},
    };
    for (const Reply& r : replies) {
        for (const Local& l : locals) {
            SCOPED_TRACE(std::string(r.name) + ", " + l.name);
            test::TempDir folder;
            const std::string file = folder.File("f.bin");
            const std::string before = test::Bytes(static_cast<size_t>(std::max<int64_t>(l.bytes, 0)), 3);
            if (l.bytes >= 0) test::WriteFile(file, before);
            std::optional<ScriptedServer> server;
            int port;
            if (r.script.empty()) {
                port = test::FreePort();
            } else {
                server.emplace(std::vector<std::vector<Step>>{r.script});
                port = server->Port();
            }
            ASSERT_TRUE(engine->QueueFileTransfer("", Url(port, "/f.bin"), file, l.size));
            auto m = Done();
            EXPECT_EQ(m.status, r.status) << engine->ErrorText();
            // A file fetched anew was never opened; a resumed one comes back unwritten.
            const bool resumed = l.size > 8192 && l.bytes > 0 && l.bytes < l.size;
            EXPECT_EQ(m.stream != nullptr, resumed);
            m.stream.reset();
            if (l.bytes >= 0) {
                EXPECT_EQ(Listing(folder.Path()), (std::vector<std::pair<std::string, std::string>>{{"f.bin", before}}));
            } else {
                EXPECT_TRUE(Listing(folder.Path()).empty());
            }
        }
    }
}

// The file is created, or cut, at the moment the body begins, also when the body is empty or
// the server sends the whole file to a range request and then breaks off.
TEST_F(FileJobTest, TheFileChangesOnlyOnceTheBodyBegins) {
    const std::string whole = test::Bytes(9000, 8);
    struct Case {
        const char* name;
        int64_t local;  // bytes of `whole` held before; -1: no file
        int64_t size;
        std::string reply;
        int status;
        std::string after;  // the file afterwards
    };
    const Case cases[] = {
        {"an empty body makes an empty file", -1, 0, Ok(""), kTransferArrived, ""},
        {"an empty body empties a file fetched anew", 300, 0, Ok(""), kTransferArrived, ""},
        {"a whole file to a range request, broken off", 5000, 9000,
         "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + whole.substr(0, 10), kTransferFailed,
         whole.substr(0, 10)},
        {"a body broken off after a resume", 5000, 9000,
         "HTTP/1.1 206 Partial\r\nContent-Length: 4000\r\n\r\n" + whole.substr(5000, 10), kTransferFailed,
         whole.substr(0, 5010)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File("h.bin");
        std::remove(file.c_str());
        if (c.local >= 0) test::WriteFile(file, whole.substr(0, static_cast<size_t>(c.local)));
        ScriptedServer server({{Read(), SendText(c.reply), PauseMs(20), CloseConn()}});
        ASSERT_TRUE(engine->QueueFileTransfer("", Url(server.Port(), "/h.bin"), file, c.size));
        auto m = Done();
        EXPECT_EQ(m.status, c.status) << engine->ErrorText();
        EXPECT_NE(m.stream, nullptr);
        m.stream.reset();
        ASSERT_TRUE(platform::IsExistingFile(file));
        EXPECT_TRUE(test::ReadFile(file) == c.after);
    }
}

// A file that cannot be created is no error of the call: the job ends with status 2 and the
// reason once the body begins, and the call itself raises nothing.
TEST_F(FileJobTest, AFileThatCannotBeCreatedEndsTheJob) {
    const std::string file = dir.File("no-such-folder/f.bin");
    ScriptedServer server({{Read(), SendText(Ok("data")), HoldOpen()}, {Read(), SendText(Ok("data")), HoldOpen()}});
    bool queued = false;
    EXPECT_NO_THROW(queued = engine->QueueFileTransfer("", Url(server.Port(), "/f.bin"), file, 0));
    ASSERT_TRUE(queued);
    auto m = Done();
    EXPECT_EQ(m.status, kTransferFailed);
    EXPECT_EQ(m.stream, nullptr);
    EXPECT_EQ(engine->ErrorText().rfind("Klarer ikke å lage filen \"" + file + "\" (", 0), 0u) << engine->ErrorText();
    EXPECT_FALSE(platform::IsExistingDirectory(dir.File("no-such-folder")));
}

TEST_F(FileJobTest, RefusedCallLeavesThePartialFileAlone) {
    const std::string file = dir.File("part.bin");
    test::WriteFile(file, std::string(5000, 'p'));
    EXPECT_FALSE(engine->QueueFileTransfer("", "gopher://host/part.bin", file, 0));
    EXPECT_EQ(test::ReadFile(file), std::string(5000, 'p'));
}

}  // namespace
}  // namespace zav

namespace zav {

// Reaches the engine's time-out ids, which nothing outside the engine sees.
struct TkvInternetFileTestAccess {
    static uint32_t TimerIdAfterWrap(TkvInternetFile& engine, uint32_t counter) {
        engine.TimerIdCounter = counter;
        engine.SetTimeout(5);
        uint32_t id = engine.TimerId;
        engine.SetTimeout(0);
        return id;
    }
    static uint32_t RunningTimerId(const TkvInternetFile& engine) { return engine.TimerId; }
};

namespace {

TEST(EngineTimer, IdIsNeverZeroAlsoAfterTheCounterWraps) {
    auto* engine = new TkvInternetFile(nullptr, "");
    EXPECT_EQ(TkvInternetFileTestAccess::TimerIdAfterWrap(*engine, 0xFFFFFFFEu), 0xFFFFFFFFu);
    EXPECT_EQ(TkvInternetFileTestAccess::TimerIdAfterWrap(*engine, 0xFFFFFFFFu), 1u);
    EXPECT_EQ(TkvInternetFileTestAccess::RunningTimerId(*engine), 0u);  // stopped
    engine->Shutdown();  // never started: freed at once
    EXPECT_EQ(TkvInternetFile::LiveEngines(), 0);
}

}  // namespace
}  // namespace zav
