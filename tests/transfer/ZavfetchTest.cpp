// zavfetch as operators run it: exit statuses, files, standard output and the progress lines.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

#include "TestServers.h"

namespace zav {
namespace {

using namespace std::chrono_literals;
using test::HoldOpen;
using test::PauseMs;
using test::Read;
using test::ScriptedServer;
using test::SendText;

struct Result {
    int status;
    std::string out, err;
};

class ZavfetchTest : public ::testing::Test {
protected:
    Result Run(const std::string& args) {
        const std::string out = dir.File("stdout"), err = dir.File("stderr");
        const std::string command = std::string(ZAVFETCH) + " " + args + " >" + out + " 2>" + err +
                                    " </dev/null";
        int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::ReadFile(out), test::ReadFile(err)};
    }
    static std::string Url(int port, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    test::TempDir dir;
};

TEST_F(ZavfetchTest, ExitStatusByTheJobsEnd) {
    struct Case {
        const char* name;
        std::string reply;
        int status;
        const char* err;  // part of standard error
    };
    const Case cases[] = {
        {"arrived", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, ""},
        {"missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 1,
         "zavfetch: Finner ikke filen \"/f.bin\"\n"},
        {"failed", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 2,
         "zavfetch: HTTP feil nr. 500 under overføring fra \"127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({{Read(), SendText(c.reply), HoldOpen()}});
        Result r = Run(Url(server.Port(), "/f.bin") + " " + dir.File("f.bin"));
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(test::ReadFile(dir.File("f.bin")), "hello");
        }
    }
    Result refused = Run(Url(test::FreePort(), "/f.bin") + " " + dir.File("g.bin"));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("Klarer ikke å koble til"), std::string::npos) << refused.err;
}

TEST_F(ZavfetchTest, PackedBodyGoesUnpackedToStandardOutput) {
    const std::string plain = test::Bytes(100000, 9);
    const std::string packed = test::Gzip(plain);
    ScriptedServer server({{Read(),
                            SendText("HTTP/1.1 200 OK\r\nContent-Length: " +
                                     std::to_string(packed.size()) + "\r\n\r\n" + packed),
                            HoldOpen()}});
    Result r = Run("--packed " + Url(server.Port(), "/liste.dtz"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == plain);
}

TEST_F(ZavfetchTest, ResumesWithSizeAndShowsPlainProgressLines) {
    const std::string whole = test::Bytes(20000, 4);
    test::WriteFile(dir.File("f.bin"), whole.substr(0, 10000));
    ScriptedServer server({{Read(),
                            SendText("HTTP/1.1 206 Partial\r\nContent-Length: 10000\r\n\r\n" +
                                     whole.substr(10000, 4000)),
                            PauseMs(1200), SendText(whole.substr(14000)), HoldOpen()}});
    Result r = Run("--size 20000 " + Url(server.Port(), "/f.bin") + " " + dir.File("f.bin"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::ReadFile(dir.File("f.bin")) == whole);
    ASSERT_EQ(server.Requests(0).size(), 1u);
    EXPECT_NE(server.Requests(0)[0].find("Range: bytes=10000-\r\n"), std::string::npos);
    // Standard error is no terminal here: whole lines, no carriage returns.
    EXPECT_NE(r.err.find("Henter fil f.bin - 70% f.bin 14 KB / 20 KB "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
}

TEST_F(ZavfetchTest, HelpAndUsageErrors) {
    Result help = Run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: zavfetch [--size N] [--packed] [--proxy HOST:PORT] [--active] "
                             "URL [FILE]", 0),
              0u);
    // Each is refused before any connection is tried.
    const std::pair<std::string, const char*> errors[] = {
        {"", "no URL given"},
        {"--size x http://127.0.0.1:1/f", "--size needs a byte count"},
        {"--proxy nohost http://127.0.0.1:1/f", "--proxy needs HOST:PORT"},
        {"--bogus http://127.0.0.1:1/f", "unknown option --bogus"},
        {"http://127.0.0.1:1/", "the URL names no file"},
        {"gopher://127.0.0.1/f.bin " + dir.File("x"), "cannot fetch gopher://127.0.0.1/f.bin"},
        {"a b c d", "too many arguments"},
    };
    for (const auto& [args, text] : errors) {
        Result r = Run(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find(text), std::string::npos) << args << ": " << r.err;
    }
}

}  // namespace
}  // namespace zav
