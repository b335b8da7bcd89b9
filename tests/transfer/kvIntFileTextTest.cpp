// Table tests of the engine's pure parts: jobs from URLs, the text helpers and the progress texts.
#include <gtest/gtest.h>

#include <cmath>

#include "packed/Exception.h"
#include "platform/Locale.h"
#include "transfer/kvIntFile.h"

namespace zav {
namespace {

// ---- BuildJob ----

struct JobCase {
    const char* base;
    const char* name;
    bool httpProxy;
    bool ftpProxy;
    // expected; null connectHost = no job
    const char* connectHost;
    int32_t port;
    const char* target;
    const char* verb;
    const char* host;
    const char* path;
    int protocol;
    int scheme;
};

const JobCase kJobCases[] = {
    {"http://www.tornivo.no/oppdat", "oppdat.dtz", false, false, "www.tornivo.no", 80,
     "/oppdat/oppdat.dtz", "RETR", "www.tornivo.no", "/oppdat/oppdat.dtz", 0, 0},
    // a base with and without its trailing "/" gives the same URL
    {"http://www.tornivo.no/oppdat/", "oppdat.dtz", false, false, "www.tornivo.no", 80,
     "/oppdat/oppdat.dtz", "RETR", "www.tornivo.no", "/oppdat/oppdat.dtz", 0, 0},
    // a name holding ":" is a whole URL; the base is ignored
    {"http://ignored/x", "ftp://ftp.tornivo.no/pub/a.zip", false, false, "ftp.tornivo.no", 21,
     "/pub/a.zip", "RETR", "ftp.tornivo.no", "/pub/a.zip", 1, 1},
    // the scheme is compared exactly
    {"", "HTTP://host/a", false, false, nullptr, 0, "", "", "", "", 0, 0},
    {"", "Ftp://host/a", false, false, nullptr, 0, "", "", "", "", 0, 0},
    {"", "gopher://host/a", false, false, nullptr, 0, "", "", "", "", 0, 0},
    {"base", "plain", false, false, nullptr, 0, "", "", "", "", 0, 0},
    // verbs: four letters after ";" (any case); the "/" before the ";" goes too
    {"", "ftp://host/dir/;NLST", false, false, "host", 21, "/dir", "NLST", "host", "/dir", 1, 1},
    {"", "ftp://host/dir/;nlst", false, false, "host", 21, "/dir", "NLST", "host", "/dir", 1, 1},
    {"", "ftp://host/dir/;abc", false, false, "host", 21, "/dir/;abc", "RETR", "host",
     "/dir/;abc", 1, 1},
    {"", "ftp://host/dir/;abcde", false, false, "host", 21, "/dir/;abcde", "RETR", "host",
     "/dir/;abcde", 1, 1},
    // no "/" after the host: the host text ends up in the path
    {"", "http://host", false, false, "", 80, "host", "RETR", "", "host", 0, 0},
    // a port in the URL: connect to that host and port, the Host text keeps it
    {"", "http://host:8080/x", false, false, "host", 8080, "/x", "RETR", "host:8080", "/x", 0, 0},
    {"", "ftp://host:2121/x", false, false, "host", 2121, "/x", "RETR", "host:2121", "/x", 1, 1},
    {"", "http://127.0.0.1:1/x", false, false, "127.0.0.1", 1, "/x", "RETR", "127.0.0.1:1", "/x",
     0, 0},
    {"", "http://host:/x", false, false, "host", 80, "/x", "RETR", "host:", "/x", 0, 0},
    // not a port: the text stays as the host name
    {"", "http://host:99999/x", false, false, "host:99999", 80, "/x", "RETR", "host:99999", "/x", 0,
     0},
    {"", "http://host:8o/x", false, false, "host:8o", 80, "/x", "RETR", "host:8o", "/x", 0, 0},
    // through the http proxy: the whole URL is the target
    {"", "http://host:8080/x", true, false, "proxy", 3128, "http://host:8080/x", "RETR",
     "host:8080", "/x", 0, 0},
    // an ftp URL through the ftp proxy is spoken as HTTP; the verb suffix stays in the target
    {"", "ftp://host/d/;LIST", false, true, "proxy", 3128, "ftp://host/d/;LIST", "LIST", "host",
     "/d", 0, 1},
    // the http proxy does not apply to ftp URLs
    {"", "ftp://host/a", true, false, "host", 21, "/a", "RETR", "host", "/a", 1, 1},
    // control characters would change the request: no job
    {"http://host/", "a\r\nX-Evil: 1", false, false, nullptr, 0, "", "", "", "", 0, 0},
    {"", "http://host/a\tb", false, false, nullptr, 0, "", "", "", "", 0, 0},
};

TEST(BuildJob, Table) {
    TkvProxy proxy{true, "proxy", 3128};
    TkvProxy none;
    for (const JobCase& c : kJobCases) {
        SCOPED_TRACE(std::string(c.base) + " | " + c.name);
        auto job = BuildJob(c.base, c.name, c.httpProxy ? proxy : none, c.ftpProxy ? proxy : none);
        if (c.connectHost == nullptr) {
            EXPECT_EQ(job, nullptr);
            continue;
        }
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->ConnectHost, c.connectHost);
        EXPECT_EQ(job->Port, c.port);
        EXPECT_EQ(job->Target, c.target);
        EXPECT_EQ(job->Verb, c.verb);
        EXPECT_EQ(job->Host, c.host);
        EXPECT_EQ(job->Path, c.path);
        EXPECT_EQ(static_cast<int>(job->Protocol), c.protocol);
        EXPECT_EQ(static_cast<int>(job->Scheme), c.scheme);
    }
}

// ---- LastSegment, FirstNumber ----

TEST(LastSegment, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"/oppdat/oppdat.dtz", "oppdat.dtz"}, {"noslash", "noslash"}, {"/dir/", ""},
        {"", ""},   {"http://host/a/b.exe", "b.exe"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(LastSegment(in), out) << in;
}

TEST(FirstNumber, Table) {
    const std::pair<const char*, int32_t> cases[] = {
        {"HTTP/1.1 206 Partial", 1},   {" 206 Partial", 206},  {"Content-Length: 4000", 4000},
        {"abc", 0},                    {"", 0},                {"ab\r12", 0},
        {"x12\r34", 12},               {"150 (1234 bytes)", 150}, {"007", 7},
        {"99999999999999", INT32_MAX}, {"2147483647", 2147483647},
    };
    for (auto [in, out] : cases) EXPECT_EQ(FirstNumber(in), out) << in;
}

// ---- ParseDateText ----

TEST(ParseDateText, ValidTexts) {
    const std::pair<const char*, double> cases[] = {
        {"", 0},
        {"1899-12-30", 0},
        {"30.12.1899", 0},
        {"1900-01-01", 2},
        {"2024-02-29", 45351},
        {"29.02.2024", 45351},
        {"2024-02-29 12:00:00", 45351.5},
        {"29.02.2024 06:00:00", 45351.25},
        {"2024-02-29 23:59:59", 45351 + 86399.0 / 86400},
        // a date before day 0: the time of day is taken away from the negative day
        {"1899-12-29 06:00:00", -1.25},
        // exactly 10 characters: no time of day
        {"2001-01-01", 36892},
    };
    for (auto [in, out] : cases) EXPECT_NEAR(ParseDateText(in), out, 1e-9) << in;
}

TEST(ParseDateText, ImpossibleTextsRaise) {
    const char* cases[] = {
        "2024-13-01", "2024-00-10", "2023-02-29", "32.01.2024", "2024-01-01 24:00:00",
        "2024-01-01 10:60:00", "2024-1-5",  // without leading zeros the day is read as 0
        "abc",
    };
    for (const char* in : cases) EXPECT_THROW(ParseDateText(in), Exception) << in;
}

TEST(ParseDateText, ShortDayMonthIsReadAtTheWrongPlaces) {
    // "5.1.2024": day 5, month from character 4 (".2024" gives 2024) raises.
    EXPECT_THROW(ParseDateText("5.1.2024"), Exception);
}

// ---- FormatSize, FormatTime ----

class NorwegianSeparators : public ::testing::Test {
protected:
    void SetUp() override { platform::PinNumberSeparators(platform::NumberSeparators{",", " "}); }
    void TearDown() override { platform::PinNumberSeparators(std::nullopt); }
};

TEST_F(NorwegianSeparators, FormatSize) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 "},           {500, "500 "},         {1024, "1 024 "},
        {1025, "1,0 K"},     {10240, "10,0 K"},     {10241, "10 K"},
        {5000, "4,9 K"},     {9000, "8,8 K"},       {1048576, "1 024 K"},
        {1048577, "1,0 M"},  {10485760, "10,0 M"},  {10485761, "10 M"},
        {2147483647, "2 048 M"}, {1536, "1,5 K"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(FormatSize(in), out) << in;
}

TEST(FormatTime, Table) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "00:00"},      {59, "00:59"},       {61, "01:01"},      {3599, "59:59"},
        {3600, "1:00:00"}, {3661, "1:01:01"},   {43199, "11:59:59"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(FormatTime(in), out) << in;
}

// ---- SampleSpeed ----

struct SampleStep {
    uint32_t tick;
    int64_t done;
    int64_t total;
    int32_t speed;
    int32_t secondsLeft;
    int count;
};

void RunSteps(const std::vector<SampleStep>& steps) {
    TSpeedSamples samples;
    for (size_t i = 0; i < steps.size(); ++i) {
        const SampleStep& s = steps[i];
        int32_t speed = 99, left = 99;
        samples.Sample(s.tick, s.done, s.total, speed, left);
        EXPECT_EQ(speed, s.speed) << "step " << i;
        EXPECT_EQ(left, s.secondsLeft) << "step " << i;
        EXPECT_EQ(samples.Count(), s.count) << "step " << i;
    }
}

TEST(SampleSpeed, EmptyingAndFirstSpeed) {
    RunSteps({
        {1000, 0, 0, -1, -1, 1},          // total 0 empties the window: no results
        {1500, 500, 10000, 1000, 10, 2},  // first call after emptying measures since it
        {2000, 1000, 10000, 1000, 9, 3},
        {2000, 1500, 10000, 1000, 8, 4},  // same millisecond: skipped; 8.5 s rounds to even
        {2500, 1500, 10000, 667, 13, 5},  // rates 1000, 1000 and 0: mean 666.7
    });
}

TEST(SampleSpeed, MeanOfRatesNotBytesOverTime) {
    // Rates 1000 B/s over 1 s and 3000 B/s over 0.5 s: the mean is 2000, not 2500/1.5.
    RunSteps({
        {0, 0, 0, -1, -1, 1},
        {1000, 1000, 100000, 1000, 99, 2},
        {1500, 2500, 100000, 2000, 49, 3},
    });
}

TEST(SampleSpeed, StandingStillLongAndOvershoot) {
    RunSteps({
        {0, 0, 0, -1, -1, 1},
        {10000, 1, 1000, 0, -1, 2},       // 0.1 B/s: standing still, no time
        {10000, 1, 1000, 0, -1, 3},
    });
    RunSteps({
        {0, 0, 0, -1, -1, 1},
        {1000, 1, 100000, 1, -1, 2},      // 99999 s left: 12 hours or more is not shown
    });
    RunSteps({
        {0, 0, 0, -1, -1, 1},
        {1000, 2000, 1000, 2000, -1, 2},  // done beyond total: no time
    });
}

TEST(SampleSpeed, WindowKeepsTenAndTickWraps) {
    TSpeedSamples samples;
    int32_t speed, left;
    samples.Sample(0xFFFFFF00u, 0, 0, speed, left);
    uint32_t tick = 0xFFFFFF00u;
    for (int i = 1; i <= 12; ++i) {
        tick += 1000;  // wraps past 2^32 on the first step
        samples.Sample(tick, 1000 * i, 1000000, speed, left);
        EXPECT_EQ(samples.Count(), std::min(i + 1, 10));
        EXPECT_EQ(speed, 1000) << i;
    }
}

// ---- progress texts ----

struct ProgressCase {
    int64_t offset, received, length;
    const char* target;
    int32_t speed, secondsLeft;
    int32_t percent;
    const char* text;
};

TEST_F(NorwegianSeparators, ProgressText) {
    const ProgressCase cases[] = {
        // before the first byte of a fresh job
        {0, 0, 9000, "/a/fil.exe", -1, -1, 0, ""},
        // resumed at 5000 of 9000, no byte yet: speed 0, no time
        {5000, 0, 4000, "/a/fil.exe", 0, -1, 56, "fil.exe 4,9 KB / 8,8 KB  (0 B/s)"},
        // unknown length: whole shown as 0
        {0, 700, 0, "/liste.dtz", -1, -1, 0, "liste.dtz 700 B / 0 B "},
        {0, 4500, 9000, "/x/abcdefghijklmnop", 1500, 3, 50,
         "abcdefghijkl... 4,4 KB / 8,8 KB  (1,5 KB/s) (00:03)"},
        {0, 4500, 9000, "/x/abcdefghijklmno", 1500, 3, 50,
         "abcdefghijklmno 4,4 KB / 8,8 KB  (1,5 KB/s) (00:03)"},
        // a half is rounded to the even neighbour: 12.5 -> 12, 37.5 -> 38
        {0, 1, 8, "/f", -1, -1, 12, "f 1 B / 8 B "},
        {0, 3, 8, "/f", -1, -1, 38, "f 3 B / 8 B "},
        {0, 3600, 7200, "/f", 1, 3600, 50, "f 3,5 KB / 7,0 KB  (1 B/s) (1:00:00)"},
    };
    for (const ProgressCase& c : cases) {
        int32_t percent = -7;
        std::string text = "x";
        ProgressText(c.offset, c.received, c.length, c.target, c.speed, c.secondsLeft, percent, text);
        EXPECT_EQ(percent, c.percent) << c.text;
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
}  // namespace zav
