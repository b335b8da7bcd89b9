// The engine against a real nginx on loopback: downloads, resume, packed bodies, 403/404 and
// connection reuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "TestServers.h"

namespace zav {
namespace {

using namespace std::chrono_literals;

class NginxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new test::TempDir();
        whole = new std::string(test::Bytes(3 * 1024 * 1024 + 12345, 3));
        test::WriteFile(root->File("big.bin"), *whole);
        test::WriteFile(root->File("small.txt"), "liten fil\n");
        test::WriteFile(root->File("liste.dtz"), test::Gzip(*whole));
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
        ASSERT_TRUE(nginx->Started()) << nginx->Error();
        engine = new TkvInternetFile(&owner, "");
        engine->TimeoutSecond = 50ms;
    }
    void TearDown() override {
        engine->Shutdown();
        EXPECT_TRUE(test::WaitEnginesGone());
    }
    std::string Base(int port = 0) const {
        return "http://127.0.0.1:" + std::to_string(port ? port : nginx->Port()) + "/";
    }
    test::QueueOwner::Message Done() {
        auto m = owner.Wait(20s);
        EXPECT_TRUE(m.has_value());
        return m ? std::move(*m) : test::QueueOwner::Message{nullptr, -1};
    }
    // The connection serial numbers of the log lines that hold `request`, once the log holds
    // `lines` lines.
    std::vector<std::string> ConnectionsOf(const std::string& request, size_t lines) const {
        std::vector<std::string> out;
        for (const std::string& line : nginx->AccessLog(lines))
            if (line.find(request) != std::string::npos) out.push_back(line.substr(0, line.find(' ')));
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
    auto log = nginx->AccessLog(1);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("\"bytes=1234567-\" 206"), std::string::npos) << log.back();
}

TEST_F(NginxTest, PackedDownloadIsUnpackedOnArrival) {
    std::unique_ptr<TStream> stream = std::make_unique<TMemoryStream>();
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
    for (const char* tag : {"a", "b"}) {
        std::unique_ptr<TStream> stream = std::make_unique<TMemoryStream>();
        ASSERT_TRUE(engine->QueueTransfer(Base(), std::string("small.txt?keep=") + tag,
                                          std::move(stream), false, 0, 0));
        auto m = Done();
        EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    }
    auto a = ConnectionsOf("small.txt?keep=a", 2);
    auto b = ConnectionsOf("small.txt?keep=b", 2);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0], b[0]);
}

TEST_F(NginxTest, JobToAnotherPortClosesTheFirstConnection) {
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
    auto first = ConnectionsOf("port=1", 3);
    auto second = ConnectionsOf("port=2", 3);
    auto third = ConnectionsOf("port=3", 3);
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
