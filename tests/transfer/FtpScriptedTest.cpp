// The FTP data connection in active mode against the scripted server: the engine listens on the
// control connection's local address only and takes only the server's own connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "tests/transfer/EngineFixture.h"
#include "tests/transfer/TestServers.h"

namespace zav {
namespace {

using namespace std::chrono_literals;
using test::Content;
using test::HoldOpen;
using test::PauseMs;
using test::ReadCommand;
using test::ScriptedServer;
using test::SendByPort;
using test::SendText;
using test::FtpLogin;
using test::PasvReply;
using test::Step;

// Connects from the loopback address `from` to the address of a "PORT h,h,h,h,p,p\r\n" line and
// sends `bytes`; false when the connection is refused.
bool ConnectFrom(const std::string& from, const std::string& portLine, const std::string& bytes) {
    unsigned h1, h2, h3, h4, p1, p2;
    if (std::sscanf(portLine.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
        return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl((h1 << 24) | (h2 << 16) | (h3 << 8) | h4);
    to.sin_port = htons(static_cast<uint16_t>(p1 * 256 + p2));
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (connected) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
    return connected;
}

class FtpPeerTest : public test::EngineFixture {
protected:
    static std::string Url(int port, const std::string& path) {
        return "ftp://127.0.0.1:" + std::to_string(port) + path;
    }
};

TEST_F(FtpPeerTest, ActiveModeListensOnTheControlAddressAndTurnsAwayStrangers) {
    engine->Passive = false;
    // The server reads PORT and RETR, then waits while a stranger on another loopback address
    // reaches the port; only then does the server itself connect and send the file.
    ScriptedServer control({{SendText("220 ready\r\n"), ReadCommand(), SendText("331 pw\r\n"),
                             ReadCommand(), SendText("230 ok\r\n"), ReadCommand(),
                             SendText("200 ok\r\n"), ReadCommand(), SendText("200 PORT ok\r\n"),
                             ReadCommand(), PauseMs(300),
                             SendText("150 Opening BINARY mode data connection (10 bytes)\r\n"),
                             SendByPort("0123456789"), PauseMs(20), SendText("226 ok\r\n"),
                             HoldOpen()}});
    ASSERT_TRUE(Queue(Url(control.Port(), "/dir/f.bin")));
    std::string portLine;
    for (int i = 0; i < 2000 && portLine.empty(); ++i) {
        for (const std::string& line : control.Requests(0))
            if (line.rfind("PORT ", 0) == 0) portLine = line;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(portLine.rfind("PORT 127,0,0,1,", 0), 0u) << portLine;
    // The stranger gets through the listen queue, but its connection is closed and its bytes
    // never reach the file.
    EXPECT_TRUE(ConnectFrom("127.0.0.2", portLine, "bytes from a stranger"));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    ASSERT_NE(m.stream, nullptr);
    EXPECT_EQ(Content(*m.stream), "0123456789");
    // Once the server's connection has come, the port takes nobody else.
    EXPECT_FALSE(ConnectFrom("127.0.0.1", portLine, "late"));
    const std::vector<std::string> expected = {"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n",
                                               portLine, "RETR /dir/f.bin\r\n"};
    EXPECT_EQ(control.Requests(0), expected);
}

// A resumed download on a reused connection: the server refuses REST, so the whole file comes
// and is written over the local one from its start; the connection then breaks, and the second
// try on a fresh connection must fetch the whole file again (no REST), not resume behind the
// bytes of the old offset, which are gone.
TEST_F(FtpPeerTest, SecondTryAfterARefusedRestFetchesTheWholeFile) {
    test::TempDir dir;
    const std::string file = dir.File("f.bin");
    test::WriteFile(file, std::string(9000, 'x'));
    const std::string whole = test::Bytes(10000, 3);
    ScriptedServer data1({{SendText("abc"), test::CloseConn()}});
    ScriptedServer data2({{SendText(whole.substr(0, 100)), HoldOpen()}});
    ScriptedServer data3({{SendText(whole), test::CloseConn()}});
    std::vector<Step> first = FtpLogin();
    for (Step step : {ReadCommand(), SendText("200 ok\r\n"), ReadCommand(),
                      SendText(PasvReply(data1.Port())), ReadCommand(),
                      SendText("150 Opening (3 bytes)\r\n"), PauseMs(20), SendText("226 ok\r\n"),
                      ReadCommand(), SendText("200 NOOP ok\r\n"),
                      ReadCommand(), SendText("200 ok\r\n"), ReadCommand(),
                      SendText(PasvReply(data2.Port())), ReadCommand(), SendText("502 No REST\r\n"),
                      ReadCommand(), SendText("150 Opening (10000 bytes)\r\n"), PauseMs(50),
                      test::CloseConn()})
        first.push_back(step);
    std::vector<Step> second = FtpLogin();
    for (Step step : {ReadCommand(), SendText("200 ok\r\n"), ReadCommand(),
                      SendText(PasvReply(data3.Port())), ReadCommand(),
                      SendText("150 Opening (10000 bytes)\r\n"), PauseMs(20),
                      SendText("226 ok\r\n"),
                      HoldOpen()})
        second.push_back(step);
    ScriptedServer control({first, second});

    ASSERT_TRUE(Queue(Url(control.Port(), "/a.txt")));
    auto m = Done();
    EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    ASSERT_TRUE(engine->QueueFileTransfer("", Url(control.Port(), "/f.bin"), file, 10000));
    m = Done();
    EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    m.stream.reset();  // closes the file
    EXPECT_TRUE(test::ReadFile(file) == whole);
    const std::vector<std::string> expected = {"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n",
                                               "PASV\r\n", "RETR /f.bin\r\n"};
    EXPECT_EQ(control.Requests(1), expected);
}

// Several 230 lines after the password, as separate replies or as one multi-line reply, arriving
// in one read, lead to a single "TYPE I".
class FtpLogInTest : public FtpPeerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FtpLogInTest, Several230LinesGiveOneType) {
    ScriptedServer control({{SendText("220 ready\r\n"), ReadCommand(), SendText("331 pw\r\n"),
                             ReadCommand(), SendText(GetParam()), ReadCommand(),
                             SendText("550 not here\r\n"), PauseMs(100), HoldOpen()}});
    ASSERT_TRUE(Queue(Url(control.Port(), "/f.bin")));
    // The 550 answers TYPE: "FTP feil 550" shows that the one TYPE was taken as the command.
    auto m = Done();
    EXPECT_EQ(engine->ErrorText(), "FTP feil 550");
    ASSERT_TRUE(control.WaitScriptDone(0, 2s));
    const std::vector<std::string> expected = {"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n"};
    EXPECT_EQ(control.Requests(0), expected);
}

INSTANTIATE_TEST_SUITE_P(Replies, FtpLogInTest,
                         ::testing::Values("230 Velkommen\r\n230 Login successful.\r\n",
                                           "230-Velkommen\r\n230-200 brukere\r\n230 Login successful.\r\n"));

// STOR: the job's stream goes out on the passive data connection, which the engine then closes;
// the server's 226 ends the job, and the stream comes back to its owner.
TEST_F(FtpPeerTest, UploadStorSendsTheWholeStream) {
    int dataPort = 0;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    dataPort = ntohs(addr.sin_port);
    std::string uploaded;
    std::thread data([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        char buf[65536];
        for (ssize_t n; fd >= 0 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            uploaded.append(buf, static_cast<size_t>(n));
        if (fd >= 0) ::close(fd);
    });
    ScriptedServer control({{SendText("220 ready\r\n"), ReadCommand(), SendText("331 pw\r\n"),
                             ReadCommand(), SendText("230 ok\r\n"), ReadCommand(),
                             SendText("200 ok\r\n"), ReadCommand(), SendText(PasvReply(dataPort)),
                             ReadCommand(), SendText("150 Ok to send data.\r\n"), PauseMs(300),
                             SendText("226 Transfer complete.\r\n"), HoldOpen()}});
    const std::string bytes = test::Bytes(300000, 9);
    auto source = std::make_unique<test::CountedStream>();
    source->Write(bytes.data(), bytes.size());
    source->Seek(0);
    std::unique_ptr<TStream> stream = std::move(source);
    ASSERT_TRUE(engine->QueueTransfer("", Url(control.Port(), "/inn/opp.bin;STOR"), std::move(stream), false, 0, 0));
    auto m = Done();
    data.join();
    ::close(listener);
    EXPECT_EQ(m.status, kTransferArrived) << engine->ErrorText();
    EXPECT_TRUE(uploaded == bytes) << uploaded.size();
    const std::vector<std::string> expected = {"USER ftp\r\n", "PASS secret\r\n", "TYPE I\r\n",
                                               "PASV\r\n", "STOR /inn/opp.bin\r\n"};
    EXPECT_EQ(control.Requests(0), expected);
}

}  // namespace
}  // namespace zav
