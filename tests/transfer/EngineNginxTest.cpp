// The engine against a real nginx on loopback: downloads, resume, packed bodies, 403/404 and
// connection reuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/transfer/TestServers.h"

namespace zav {
namespace {

using namespace std::chrono_literals;

// One nginx instance serves a temporary folder for the whole suite. Each test makes its own engine
// with an empty password and a 50 ms time-out second.
class NginxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new test::TempDir();
        // 3 MiB plus 12345 bytes with seed 3. liste.dtz holds the gzip of the same bytes, so the
        // packed download must unpack to exactly `whole`.
        whole = new std::string(test::Bytes(3 * 1024 * 1024 + 12345, 3));
        test::WriteFile(root->File("big.bin"), *whole);
        test::WriteFile(root->File("small.txt"), "liten fil\n");
        test::WriteFile(root->File("liste.dtz"), test::Gzip(*whole));
        // The file under forbidden/ is the one MissingAndForbidden expects to be refused with 403.
        std::filesystem::create_directories(root->Path() + "/forbidden");
        test::WriteFile(root->File("forbidden/x.bin"), "secret");
        nginx = new test::Nginx(root->Path());
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete root;
        delete whole;
    }
    void SetUp() override {
        // If nginx did not start, every test stops here and prints nginx->Error().
        ASSERT_TRUE(nginx->Started()) << nginx->Error();
        engine = new TkvInternetFile(&owner, "");
        engine->TimeoutSecond = 50ms;
    }
    // No stream count is checked here: these tests hand the engine plain TMemoryStream objects,
    // not counted ones.
    void TearDown() override {
        engine->Shutdown();
        EXPECT_TRUE(test::WaitEnginesGone());
    }
    // Port 0 means nginx's main port. The trailing slash lets jobs pass a bare name, such as
    // "big.bin", as the second argument.
    std::string Base(int port = 0) const {
        return "http://127.0.0.1:" + std::to_string(port ? port : nginx->Port()) + "/";
    }
    test::QueueOwner::Message Done() {
        // The wait is 20 s here, longer than the fixture's 10 s used in the FTP tests.
        auto m = owner.Wait(20s);
        EXPECT_TRUE(m.has_value());
        return m ? std::move(*m) : test::QueueOwner::Message{nullptr, -1};
    }
    // The access log's lines that hold `text`, once there is one (up to 2 s). nginx logs a request
    // after it has sent the reply, so the line may trail the job's end; and the log holds the lines
    // of the suite's earlier tests, so neither its length nor its last line tells anything.
    std::vector<std::string> LogLinesHolding(const std::string& text) const {
        // Polls every 5 ms. If no line holds `text` within 2 s, it returns the empty list, and the
        // size assertions then fail.
        auto deadline = std::chrono::steady_clock::now() + 2s;
        for (;;) {
            std::vector<std::string> out;
            for (const std::string& line : nginx->AccessLog())
                if (line.find(text) != std::string::npos) out.push_back(line);
            if (!out.empty() || std::chrono::steady_clock::now() > deadline) return out;
            std::this_thread::sleep_for(5ms);
        }
    }
    // The connection serial numbers of the log lines that hold `request`.
    std::vector<std::string> ConnectionsOf(const std::string& request) const {
        std::vector<std::string> out;
        // The field before the first space of a log line is taken as that request's connection
        // serial number.
        for (const std::string& line : LogLinesHolding(request)) out.push_back(line.substr(0, line.find(' ')));
        return out;
    }

    static test::TempDir* root;
    static std::string* whole;
    static test::Nginx* nginx;
    test::QueueOwner owner;
    TkvInternetFile* engine = nullptr;
    test::TempDir local;
};

test::TempDir* NginxTest::root = nullptr;
std::string* NginxTest::whole = nullptr;
test::Nginx* NginxTest::nginx = nullptr;

TEST_F(NginxTest, PlainDownloadIntoAFile) {
    const std::string file = local.File("big.bin");
    ASSERT_TRUE(engine->QueueFileTransfer(Base(), "big.bin", file, 0));
    auto m = Done();
    ASSERT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    m.stream.reset();
    EXPECT_TRUE(test::ReadFile(file) == *whole);
}

TEST_F(NginxTest, ResumeIsIdenticalByteForByte) {
    const std::string file = local.File("big.bin");
    test::WriteFile(file, whole->substr(0, 1234567));
    ASSERT_TRUE(engine->QueueFileTransfer(Base(), "big.bin", file,
                                          static_cast<int64_t>(whole->size())));
    auto m = Done();
    ASSERT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    m.stream.reset();
    EXPECT_TRUE(test::ReadFile(file) == *whole);
    // The one request of the job asked for the rest, and got it as a range.
    auto log = LogLinesHolding("bytes=1234567-");
    ASSERT_EQ(log.size(), 1u);
    // The range in quotes, directly followed by status 206, shows that nginx answered with a
    // partial body.
    EXPECT_NE(log[0].find("\"bytes=1234567-\" 206"), std::string::npos) << log[0];
}

TEST_F(NginxTest, PackedDownloadIsUnpackedOnArrival) {
    std::unique_ptr<TStream> stream = std::make_unique<TMemoryStream>();
    // `true` marks the body as packed. Size and offset are 0, so no range is asked for.
    ASSERT_TRUE(engine->QueueTransfer(Base(), "liste.dtz", std::move(stream), true, 0, 0));
    auto m = Done();
    ASSERT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    EXPECT_TRUE(test::Content(*m.stream) == *whole);
}

TEST_F(NginxTest, MissingAndForbidden) {
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"nope/none.bin", "Finner ikke filen \"/nope/none.bin\""},
        {"forbidden/x.bin", "HTTP feil nr. 403 - Ingen adgang! (Problem med proxy?)"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TStream> stream = std::make_unique<TMemoryStream>();
        ASSERT_TRUE(engine->QueueTransfer(Base(), c.name, std::move(stream), false, 0, 0));
        auto m = Done();
        // Both 404 and 403 end as kTransferMissing. Only the error text tells them apart, and the
        // activity text must match it.
        EXPECT_EQ(m.status, kTransferMissing) << c.name;
        EXPECT_EQ(engine->ErrorText(), c.text);
        EXPECT_EQ(engine->ActivityText(), c.text);
        // The error page is not stored.
        EXPECT_EQ(test::Content(*m.stream), "");
    }
    // The connection is still good for the next job.
    std::unique_ptr<TStream> stream = std::make_unique<TMemoryStream>();
    ASSERT_TRUE(engine->QueueTransfer(Base(), "small.txt", std::move(stream), false, 0, 0));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    EXPECT_EQ(test::Content(*m.stream), "liten fil\n");
}

TEST_F(NginxTest, TwoJobsShareOneKeptAliveConnection) {
    // The query tags give each request a log line of its own. Without them the two requests could
    // not be told apart in the log.
    for (const char* tag : {"a", "b"}) {
        std::unique_ptr<TStream> stream = std::make_unique<TMemoryStream>();
        ASSERT_TRUE(engine->QueueTransfer(Base(), std::string("small.txt?keep=") + tag,
                                          std::move(stream), false, 0, 0));
        auto m = Done();
        EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    }
    auto a = ConnectionsOf("small.txt?keep=a");
    auto b = ConnectionsOf("small.txt?keep=b");
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // The same serial number on both lines means the second request went over the kept-alive
    // connection of the first.
    EXPECT_EQ(a[0], b[0]);
}

TEST_F(NginxTest, JobToAnotherPortClosesTheFirstConnection) {
    // The third job returns to the first port but must open a new connection, because the first
    // one was closed when the job to the second port began.
    const std::pair<int, const char*> jobs[] = {
        {nginx->Port(), "small.txt?port=1"},
        {nginx->SecondPort(), "small.txt?port=2"},
        {nginx->Port(), "small.txt?port=3"},
    };
    for (auto [port, name] : jobs) {
        std::unique_ptr<TStream> stream = std::make_unique<TMemoryStream>();
        ASSERT_TRUE(engine->QueueTransfer(Base(port), name, std::move(stream), false, 0, 0));
        auto m = Done();
        EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
        EXPECT_EQ(test::Content(*m.stream), "liten fil\n");
    }
    auto first = ConnectionsOf("port=1");
    auto second = ConnectionsOf("port=2");
    auto third = ConnectionsOf("port=3");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(third.size(), 1u);
    // Three connections: the first was closed for the other port and not used again.
    EXPECT_NE(first[0], second[0]);
    EXPECT_NE(first[0], third[0]);
    EXPECT_NE(second[0], third[0]);
}

}  // namespace
}  // namespace zav
