// zavfetch as operators run it: exit statuses, files, standard output and the progress lines.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "tools/zavfetch/ProgressPace.h"
#include "tests/transfer/TestServers.h"

namespace zav {
namespace {

using namespace std::chrono_literals;
using test::HoldOpen;
using test::PauseMs;
using test::Read;
using test::ScriptedServer;
using test::SendText;
using test::Step;

// status is the tool's exit code, or -1 when it did not exit normally, for example when a signal
// killed it.
struct Result {
    int status;
    std::string out, err;
};

// Each test gets its own TempDir, and Run writes its stdout and stderr files into it, so listings
// of dir.Path() include those two files.
class ZavfetchTest : public ::testing::Test {
protected:
    // The command line goes through the shell, so quoting and $(printf ...) in args take effect.
    // Standard input is /dev/null and both outputs go to files, so zavfetch never sees a terminal.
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
    // The names and contents in `folder`, sorted by name.
    static std::vector<std::pair<std::string, std::string>> Listing(const std::string& folder) {
        std::vector<std::pair<std::string, std::string>> entries;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            entries.emplace_back(entry.path().filename().string(), test::ReadFile(entry.path().string()));
        std::sort(entries.begin(), entries.end());
        return entries;
    }
    static size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }
    test::TempDir dir;
};

using Files = std::vector<std::pair<std::string, std::string>>;

// The status tells how the job ended: 0 for the file arrived, 1 for not found, 2 for any other
// failure. An empty err is found at position 0 of any text, so the first case checks nothing on
// standard error.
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
        // One connection that reads the request, sends the reply and then holds the socket open,
        // so zavfetch must finish by Content-Length rather than by the server closing.
        ScriptedServer server({{Read(), SendText(c.reply), HoldOpen()}});
        Result r = Run(Url(server.Port(), "/f.bin") + " " + dir.File("f.bin"));
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(test::ReadFile(dir.File("f.bin")), "hello");
        }
    }
    // Nothing listens on a port from FreePort, so the connection is refused and the status is 2.
    Result refused = Run(Url(test::FreePort(), "/f.bin") + " " + dir.File("g.bin"));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("Klarer ikke å koble til"), std::string::npos) << refused.err;
}

// With no FILE argument the body goes to standard output, and --packed makes zavfetch write it
// unpacked.
TEST_F(ZavfetchTest, PackedBodyGoesUnpackedToStandardOutput) {
    const std::string plain = test::Bytes(100000, 9);
    const std::string packed = test::Gzip(plain);
    ScriptedServer server({{Read(),
                            SendText("HTTP/1.1 200 OK\r\nContent-Length: " +
                                     std::to_string(packed.size()) + "\r\n\r\n" + packed),
                            HoldOpen()}});
    Result r = Run("--packed " + Url(server.Port(), "/liste.dtz"));
    EXPECT_EQ(r.status, 0) << r.err;
    // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing both 100000-byte strings.
    EXPECT_TRUE(r.out == plain);
}

// 10000 of 20000 bytes are already on disk and --size 20000 is larger, so zavfetch must resume
// with a Range request. The server sends 4000 bytes, which brings the file to 14000 of 20000 or 70
// %. It then pauses 1200 ms before sending the rest.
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
    // The pause at 70 % spans two or three samples, and the log gets one line of it.
    size_t lines70 = 0;
    // Counts every occurrence of " - 70% ", restarting each search one character past the last
    // hit.
    for (size_t at = r.err.find(" - 70% "); at != std::string::npos; at = r.err.find(" - 70% ", at + 1)) ++lines70;
    EXPECT_EQ(lines70, 1u) << r.err;
}

TEST_F(ZavfetchTest, HelpAndUsageErrors) {
    Result help = Run("--help");
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 checks that the help text starts with the usage line.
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
    // Every refusal exits with 2 and prints exactly one line naming the problem.
    for (const auto& [args, text] : errors) {
        Result r = Run(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find(text), std::string::npos) << args << ": " << r.err;
        // One line that points at --help, not the whole usage.
        EXPECT_EQ(Lines(r.err), 1u) << args << ": " << r.err;
        EXPECT_NE(r.err.find(" (try --help)\n"), std::string::npos) << args << ": " << r.err;
    }
}

// Bad URLs are told apart, each in one line, before any connection is tried.
TEST_F(ZavfetchTest, BadUrlsSayWhatIsWrong) {
    // A listening server is there only so that Connections() can prove none of the bad URLs led to
    // a connection.
    ScriptedServer server({{Read(), test::SendText("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"), HoldOpen()}});
    const std::string port = std::to_string(server.Port());
    // Covers control characters, ports 0 and 65536, a port too large for 32 bits, and an
    // upper-case scheme.
    const std::pair<std::string, std::string> cases[] = {
        // printf makes the control characters; the shell passes them on in one argument
        {"\"$(printf 'http://127.0.0.1:" + port + "/f.bin\\r\\nX-Injected: 1')\"",
         "zavfetch: the URL holds a control character (try --help)\n"},
        {"\"$(printf 'http://127.0.0.1:" + port + "/f\\tbin')\"",
         "zavfetch: the URL holds a control character (try --help)\n"},
        {"http://127.0.0.1:0/f.bin",
         "zavfetch: bad URL http://127.0.0.1:0/f.bin: the port 0 is not from 1 to 65535 (try --help)\n"},
        {"http://127.0.0.1:65536/f.bin",
         "zavfetch: bad URL http://127.0.0.1:65536/f.bin: the port 65536 is not from 1 to 65535 (try --help)\n"},
        {"ftp://127.0.0.1:99999999999/f.bin",
         "zavfetch: bad URL ftp://127.0.0.1:99999999999/f.bin: the port 99999999999 is not from 1 to 65535 "
         "(try --help)\n"},
        {"HTTP://127.0.0.1:" + port + "/f.bin",
         "zavfetch: cannot fetch HTTP://127.0.0.1:" + port + "/f.bin: only http:// and ftp:// URLs (try --help)\n"},
    };
    for (const auto& [url, text] : cases) {
        Result r = Run(url + " " + dir.File("f.bin"));
        EXPECT_EQ(r.status, 2) << url;
        EXPECT_EQ(r.err, text) << url;
    }
    EXPECT_EQ(server.Connections(), 0u);
    // Only Run's stdout and stderr files remain; no f.bin was created.
    EXPECT_TRUE(Listing(dir.Path()).size() == 2u);  // stdout and stderr only
}

// Nothing listens on the proxy port, and the message must name the proxy as well as the host in
// the URL.
TEST_F(ZavfetchTest, ARefusedConnectionThroughAProxyNamesTheProxy) {
    const int proxyPort = test::FreePort();
    Result r = Run("--proxy 127.0.0.1:" + std::to_string(proxyPort) + " http://www.tornivo.no/f.bin " +
                   dir.File("f.bin"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zavfetch: cannot connect to the proxy 127.0.0.1:" + std::to_string(proxyPort) +
                         ": Klarer ikke å koble til \"http://www.tornivo.no\" (10061) Er du koblet til internett?\n");
}

// A failed fetch leaves a file that was there byte for byte as it was, and leaves no empty or
// partial file behind; without a file before, there is none after.
TEST_F(ZavfetchTest, AFailedFetchLeavesAnExistingFileAsItWas) {
    struct Case {
        const char* name;
        // With an empty script no server is started, and the port from FreePort gives a refused
        // connection.
        std::vector<Step> script;  // empty: nothing listens (a refused connection)
        int status;
        const char* err;
    };
    const Case cases[] = {
        {"404", {Read(), SendText("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!"), HoldOpen()}, 1,
         "zavfetch: Finner ikke filen \"/nope.bin\"\n"},
        {"refused", {}, 2, "zavfetch: Klarer ikke å koble til"},
        {"400", {Read(), SendText("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"), HoldOpen()}, 2,
         "zavfetch: HTTP feil nr. 400 under overføring fra"},
        {"garbage", {Read(), SendText("220 this is no web server\r\n\r\nbody"), HoldOpen()}, 2,
         "zavfetch: Ugyldig svar fra"},
    };
    const std::string before = test::Bytes(20000, 6);
    struct Local {
        const char* name;
        bool present;
        const char* size;  // --size
    };
    // The existing file holds 20000 bytes. --size 15000 is smaller than that, so the file is
    // fetched anew; --size 30000 is larger, so it is resumed in place. absent starts with no file.
    const Local locals[] = {
        {"no size", true, ""},
        {"fetched anew", true, "--size 15000 "},   // longer than that: fetched anew
        {"resumed", true, "--size 30000 "},        // shorter: resumed in place
        {"absent", false, "--size 30000 "},
    };
    for (const Case& c : cases) {
        for (const Local& l : locals) {
            SCOPED_TRACE(std::string(c.name) + ", " + l.name);
            test::TempDir folder;
            const std::string keep = folder.File("keep.bin");
            if (l.present) test::WriteFile(keep, before);
            // optional, so the refused case has no server at all.
            std::optional<ScriptedServer> server;
            int port = test::FreePort();
            if (!c.script.empty()) {
                server.emplace(std::vector<std::vector<Step>>{c.script});
                port = server->Port();
            }
            // l.size carries its own trailing space, and the empty one leaves no gap.
            Result r = Run(l.size + Url(port, "/nope.bin") + " " + keep);
            EXPECT_EQ(r.status, c.status);
            // rfind at position 0 is 0 only when standard error starts with the expected text.
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
            const Files expected = l.present ? Files{{"keep.bin", before}} : Files{};
            // The folder must hold exactly keep.bin with its old bytes, or nothing; no .part or
            // empty file may stay.
            EXPECT_EQ(Listing(folder.Path()), expected);
        }
    }
}

// A file fetched anew is written under FILE.part and renamed once whole; a break-off keeps a part
// that can be resumed, and the next run resumes it and puts it in place.
TEST_F(ZavfetchTest, AFileFetchedAnewGoesThroughItsPartialName) {
    // Longer than the size given: no partial file to resume, but the file to replace.
    const std::string old = test::Bytes(25000, 13);
    const std::string whole = test::Bytes(20000, 12);
    const std::string keep = dir.File("keep.bin"), part = dir.File("keep.bin.part");
    test::WriteFile(keep, old);
    {
        SCOPED_TRACE("broken off without a size: nothing of it stays");
        // 9000 of the announced 20000 bytes, then the connection closes, so the transfer is broken
        // off.
        ScriptedServer server({{Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" +
                                                 whole.substr(0, 9000)), PauseMs(50), test::CloseConn()}});
        Result r = Run(Url(server.Port(), "/keep.bin") + " " + keep);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "zavfetch: Overføringen ble avbrutt\n");
        // Without --size a partial body is not kept, and the old 25000-byte file stays.
        EXPECT_FALSE(std::filesystem::exists(part));
        EXPECT_TRUE(test::ReadFile(keep) == old);
    }
    {
        SCOPED_TRACE("broken off with a size: the .part file stays for a resume");
        ScriptedServer server({{Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" +
                                                 whole.substr(0, 9000)), PauseMs(50), test::CloseConn()}});
        Result r = Run("--size 20000 " + Url(server.Port(), "/keep.bin") + " " + keep);
        EXPECT_EQ(r.status, 2);
        // With --size the 9000 bytes stay in keep.bin.part, and the message names that file.
        EXPECT_NE(r.err.find("zavfetch: the 9000 bytes fetched are kept in " + part), std::string::npos) << r.err;
        EXPECT_TRUE(test::ReadFile(part) == whole.substr(0, 9000));
        EXPECT_TRUE(test::ReadFile(keep) == old);
    }
    {
        SCOPED_TRACE("the same command resumes the .part file and puts it in place");
        // The server answers the resume with 206 and the remaining 11000 bytes; the Range header
        // asserted below must start at 9000.
        ScriptedServer server({{Read(), SendText("HTTP/1.1 206 Partial\r\nContent-Length: 11000\r\n\r\n" +
                                                 whole.substr(9000)), HoldOpen()}});
        Result r = Run("--size 20000 " + Url(server.Port(), "/keep.bin") + " " + keep);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(server.Requests(0).size(), 1u);
        EXPECT_NE(server.Requests(0)[0].find("\r\nRange: bytes=9000-\r\n"), std::string::npos);
        EXPECT_TRUE(test::ReadFile(keep) == whole);
        EXPECT_FALSE(std::filesystem::exists(part));
    }
    {
        SCOPED_TRACE("a whole fetch replaces the file");
        ScriptedServer server({{Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew"), HoldOpen()}});
        Result r = Run(Url(server.Port(), "/keep.bin") + " " + keep);
        EXPECT_EQ(r.status, 0) << r.err;
        // A complete fetch replaces keep.bin and leaves no .part; the listing also holds Run's own
        // stderr and stdout files.
        EXPECT_EQ(Listing(dir.Path()), (Files{{"keep.bin", "new"}, {"stderr", r.err}, {"stdout", ""}}));
    }
    {
        SCOPED_TRACE("an unpacked body goes the same way");
        const std::string packed = test::Gzip("unpacked");
        ScriptedServer server({{Read(), SendText("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(packed.size()) +
                                                 "\r\n\r\n" + packed), HoldOpen()}});
        // With --packed and a FILE, the unpacked text goes through the same .part-then-rename path
        // into keep.bin.
        Result r = Run("--packed " + Url(server.Port(), "/keep.dtz") + " " + keep);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Listing(dir.Path()), (Files{{"keep.bin", "unpacked"}, {"stderr", r.err}, {"stdout", ""}}));
    }
}

// Without a terminal, a progress line only when it brings news.
TEST(ZavfetchProgressPace, ALinePerStepOfFivePercentPerActivityOrPerTenSeconds) {
    struct Sample {
        int64_t ms;
        int percent;
        const char* activity;
        bool shown;
    };
    const Sample samples[] = {
        {0, -1, "Kobler til internett", true},       // the first
        {500, -1, "Kobler til internett", false},
        {1000, -1, "Henter fil f.bin", true},        // another activity
        {1500, 0, "Henter fil f.bin", true},         // the percent becomes known
        {2000, 4, "Henter fil f.bin", false},
        {2500, 5, "Henter fil f.bin", true},         // the next step of 5 %
        {3000, 9, "Henter fil f.bin", false},
        {12499, 9, "Henter fil f.bin", false},
        {12500, 9, "Henter fil f.bin", true},        // 10 s without a line
        {13000, 27, "Henter fil f.bin", true},       // several steps at once: one line
        {13500, 29, "Henter fil f.bin", false},
        {14000, 0, "Henter fil f.bin", true},        // back to 0: the file is fetched again
    };
    // log stands for output without a terminal and prints only on news. terminal redraws in place,
    // so Due is true for every sample.
    zavfetch::TProgressPace log(false), terminal(true);
    for (const Sample& s : samples) {
        SCOPED_TRACE(std::to_string(s.ms) + " ms");
        // At 12500 ms it is 10000 ms since the line at 2500, so a line is due, while 12499 is one
        // millisecond short. At 13000 the jump from 5 to 27 crosses four 5 % steps but gives one
        // line. At 14000 the percent falls back to 0, which shows.
        EXPECT_EQ(log.Due(s.ms, s.percent, s.activity), s.shown);
        EXPECT_TRUE(terminal.Due(s.ms, s.percent, s.activity));  // redrawn in place every time
    }
}

}  // namespace
}  // namespace zav
