// Table tests of the wizard's rules: customer numbers, plan file letters, checksums, version
// numbers, dates, paths and whole numbers.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "packed/Exception.h"
#include "wizard/hovedRules.h"

namespace zav {
namespace {

// A table whose letter for each digit is the digit's own place in the alphabet, so that every
// letter shows which remainder was taken.
constexpr std::string_view kDigitLetters = "abcdefghij";
// Another table, as a build could set it.
constexpr std::string_view kOtherLetters = "qwertyuiop";

// ---- CustomerPrefix ----

struct PrefixCase {
    const char* number;
    bool accepted;
    const char* prefix;  // the prefix afterwards; "xx" when it is left alone
};

TEST(CustomerPrefix, Table) {
    const PrefixCase cases[] = {
        {"AB1", true, "ab"},
        {"ZZ0123456789", true, "zz"},
        {"AZ99", true, "az"},
        {"AB", false, "xx"},  // too short
        {"A", false, "xx"},
        {"", false, "xx"},
        {"A11", false, "xx"},  // the second character is no letter
        {"1AB", false, "xx"},
        {"ab1", false, "xx"},  // callers upper-case first; small letters are refused
        {"Ab1", false, "xx"},
        {"\xC6" "B1", false, "xx"},  // an 8-bit letter (Æ)
        {"\xC3\x86" "B1", false, "xx"},  // Æ in UTF-8
        {"@B1", false, "xx"},  // the codes right below A and above Z
        {"A[1", false, "xx"},
        {"AB1C", false, "xx"},  // a letter among the digits
        {"AB 1", false, "xx"},
        {"AB/", false, "xx"},  // the codes right below 0 and above 9
        {"AB:", false, "xx"},
        {"ABC", false, "xx"},
    };
    for (const PrefixCase& c : cases) {
        std::string prefix = "xx";
        EXPECT_EQ(CustomerPrefix(c.number, prefix), c.accepted) << c.number;
        EXPECT_EQ(prefix, c.prefix) << c.number;
    }
}

// ---- PlanLetters, PlanFileSuffix ----

// The register of the plan name checksum, bit by bit as it is defined: the bits of each byte from
// the least significant, then 32 zero bits, shifted into a register that starts at 0.
uint32_t ReferenceRegister(const std::string& text) {
    uint32_t r = 0;
    auto feed = [&r](uint32_t bit) {
        const uint32_t top = r >> 31;
        r = (r << 1) | bit;
        if (top) r ^= 0x04C11DB7u;
    };
    for (unsigned char byte : text)
        for (int i = 0; i < 8; ++i) feed((byte >> i) & 1u);
    for (int i = 0; i < 32; ++i) feed(0);
    return r;
}

std::string ReferenceLetters(const std::string& text, std::string_view letters) {
    const uint32_t r = ReferenceRegister(text);
    std::string result;
    result += letters[(r >> 24) % 10];
    result += letters[((r >> 16) & 0xFF) / 10 % 10];
    result += letters[((r >> 8) & 0xFF) % 10];
    result += letters[(r & 0xFF) / 10 % 10];
    return result;
}

// Values worked out by hand from the definition.
TEST(PlanLetters, HandWorkedValues) {
    // No bits at all leave the register at 0: the letter of digit 0 four times.
    EXPECT_EQ(PlanLetters("", kDigitLetters), "aaaa");
    EXPECT_EQ(PlanLetters("", kOtherLetters), "qqqq");
    // 0x80 enters its one set bit last; 32 shifts later it leaves the register, which is then the
    // polynomial 0x04C11DB7: 0x04 % 10 = 4, 0xC1 = 193 -> 9, 0x1D = 29 -> 9, 0xB7 = 183 -> 8.
    EXPECT_EQ(PlanLetters("\x80", kDigitLetters), "ejji");
    EXPECT_EQ(PlanLetters("\x80", kOtherLetters), "tppo");
    // A zero byte only shifts zeros.
    EXPECT_EQ(PlanLetters(std::string(5, '\0'), kDigitLetters), "aaaa");
}

TEST(PlanLetters, MatchesTheBitwiseDefinitionOverRandomTexts) {
    std::mt19937 random(4321);
    for (int round = 0; round < 5000; ++round) {
        std::string text(random() % 40, '\0');
        for (char& c : text) c = static_cast<char>(random() & 0xFF);
        ASSERT_EQ(PlanLetters(text, kDigitLetters), ReferenceLetters(text, kDigitLetters)) << "round " << round;
        ASSERT_EQ(PlanLetters(text, kOtherLetters), ReferenceLetters(text, kOtherLetters)) << "round " << round;
    }
}

TEST(PlanLetters, CustomerNumbersMatchTheBitwiseDefinition) {
    for (const char* number : {"AB1", "AB123", "ZZ0000001", "KV20100510", "TO999"})
        EXPECT_EQ(PlanLetters(number, kDigitLetters), ReferenceLetters(number, kDigitLetters)) << number;
}

TEST(PlanLetters, LetterTableOfAnotherLengthRaises) {
    EXPECT_THROW(PlanLetters("AB1", "abcdefghi"), Exception);
    EXPECT_THROW(PlanLetters("AB1", "abcdefghijk"), Exception);
    EXPECT_THROW(PlanLetters("AB1", ""), Exception);
}

TEST(PlanFileSuffix, LettersOfTheNumberThenOfItsReverse) {
    for (const char* number : {"AB1", "AB123", "ZZ0000001", "KV20100510"}) {
        std::string reversed;
        for (const char* p = number + std::char_traits<char>::length(number); p != number;) reversed += *--p;
        const std::string suffix = PlanFileSuffix(number, kOtherLetters);
        EXPECT_EQ(suffix, ReferenceLetters(number, kOtherLetters) + ReferenceLetters(reversed, kOtherLetters))
            << number;
        EXPECT_EQ(suffix.size(), 8u);
    }
    // The two halves differ when the number does not read the same backwards.
    const std::string suffix = PlanFileSuffix("AB123", kDigitLetters);
    EXPECT_EQ(suffix.substr(0, 4), PlanLetters("AB123", kDigitLetters));
    EXPECT_EQ(suffix.substr(4), PlanLetters("321BA", kDigitLetters));
}

// ---- ParseHexChecksum ----

struct HexCase {
    std::string text;
    uint32_t value;
};

TEST(ParseHexChecksum, Table) {
    const HexCase cases[] = {
        {"$1A2b", 0x1A2Bu},
        {"$1a2B", 0x1A2Bu},
        {"", 0},
        {"1A2B", 0},  // no dollar sign
        {"x$1A2B", 0},
        {"$", 0},
        {"$0", 0},
        {"$12345678", 0x12345678u},
        {"$ffffffff", 0xFFFFFFFFu},
        {"$DEADBEEF", 0xDEADBEEFu},
        {"$00000000DEADBEEF", 0xDEADBEEFu},  // leading zeros shift out
        {"$FFFFFFFF1", 0xFFFFFFF1u},  // 32-bit: the top digit falls off
        {"$123456789", 0x23456789u},
        // characters are not checked: each is weighed by its code
        {"$G", 16},  // 'G' - 55
        {"$g", 16},  // 'g' - 87
        {"$@", 16},  // below 'A': code - 48
        {"$ ", 0xFFFFFFF0u},  // 32 - 48 = -16, wrapped
        {"$1 ", 0},  // 1 * 16 - 16
        {std::string("$\xFF"), 255u - 87u},
    };
    for (const HexCase& c : cases) EXPECT_EQ(ParseHexChecksum(c.text), c.value) << "text: " << c.text;
}

// ---- ParseDecimal ----

struct DecimalCase {
    const char* text;
    double value;
};

TEST(ParseDecimal, Table) {
    const DecimalCase cases[] = {
        {"2.53", 2.53},
        {"2.5.3", 2.53},  // the second point is skipped, its digits go on
        {"2..53", 2.53},
        {"2,53", 2.0},  // a comma ends the number
        {"", 0.0},
        {"2", 2.0},
        {"2.", 2.0},
        {".5", 0.5},
        {"10.05", 10.05},
        {"2.53b", 2.53},
        {"2.53 beta", 2.53},
        {" 2.53", 0.0},  // a blank before the number ends it at once
        {"a2", 0.0},
        {"-2", 0.0},
        {"0.001", 0.001},
        {"123456", 123456.0},
    };
    for (const DecimalCase& c : cases) EXPECT_NEAR(ParseDecimal(c.text), c.value, 1e-12) << c.text;
}

// The wizard compares a listed version with ParseDecimal(text) + 0.0000000001 >= the installed one,
// which is major + minor * 0.01: every version text must land within that margin of it.
TEST(ParseDecimal, MatchesInstalledVersionsWithinTheMargin) {
    for (int major = 0; major < 10; ++major) {
        for (int minor = 0; minor < 100; ++minor) {
            const std::string text = std::to_string(major) + "." + (minor < 10 ? "0" : "") + std::to_string(minor);
            const double installed = major + minor * 0.01;
            const double listed = ParseDecimal(text);
            EXPECT_GE(listed + 0.0000000001, installed) << text;
            EXPECT_LT(listed, installed + 0.0000000001) << text;
        }
    }
}

// ---- CompareDates ----

struct DatesCase {
    const char* a;
    const char* b;
    int result;
};

TEST(CompareDates, Table) {
    const DatesCase cases[] = {
        {"10.05.2010", "10.05.2010", 0},
        {"2010-05-10", "10.05.2010", 0},  // both forms of one day
        {"11.05.2010", "10.05.2010", 1},
        {"10.05.2010", "11.05.2010", -1},
        {"01.01.2011", "31.12.2010", 1},
        {"2010-12-31", "01.01.2011", -1},
        {"29.02.2012", "28.02.2012", 1},
        {"10.05.2010 12:00:00", "10.05.2010", 1},  // a time of day counts
        {"10.05.2010 12:00:01", "2010-05-10 12:00:00", 1},
        {"2010-05-10 23:59:59", "11.05.2010", -1},
        {"10.05.2010 00:00:00", "10.05.2010", 0},
        {"", "", 0},
        {"", "10.05.2010", -1},  // an empty text is day 0, before any copy date
        {"10.05.2010", "", 1},
        {"", "30.12.1899", 0},  // day 0 itself
        // a leading blank moves the digits: the third character decides year first
        {" 10.05.2010", "10.05.2010", -1},  // year 10, month 5, day 10
        {" 10.05.2010", "0010-05-10", 0},
        {" 2010-05-10", "2010-05-10", 0},  // the numbers still fall on their places
    };
    for (const DatesCase& c : cases) {
        EXPECT_EQ(CompareDates(c.a, c.b), c.result) << "\"" << c.a << "\" against \"" << c.b << "\"";
        EXPECT_EQ(CompareDates(c.b, c.a), -c.result) << "\"" << c.b << "\" against \"" << c.a << "\"";
    }
}

TEST(CompareDates, ImpossibleDateOrTimeRaises) {
    const char* const impossible[] = {
        "31.02.2010",          "29.02.2011", "2010-13-01", "00.01.2010", "10.00.2010",
        "10.05.0000",          "32.01.2010", "abc",        "1",          "10.05.2010 24:00:00",
        "10.05.2010 12:60:00", "10.05.2010 12:00:60",
    };
    for (const char* text : impossible) {
        try {
            CompareDates(text, "10.05.2010");
            ADD_FAILURE() << "no error for \"" << text << "\"";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
        EXPECT_THROW(CompareDates("10.05.2010", text), Exception) << text;
        EXPECT_THROW(CompareDates(text, ""), Exception) << text;
    }
}

// ---- JoinPath ----

struct JoinCase {
    const char* first;
    const char* second;
    char separator;
    const char* joined;
};

TEST(JoinPath, Table) {
    const JoinCase cases[] = {
        {"a", "b", '/', "a/b"},
        {"a/", "b", '/', "a/b"},
        {"a//", "b", '/', "a//b"},  // only the one last separator is looked at
        {"a", "/b", '/', "a//b"},   // the second part is taken as it is
        {"C:\\Zav", "data001\\Oppdatering.ini", '\\', "C:\\Zav\\data001\\Oppdatering.ini"},
        {"C:\\Zav\\", "bin\\zav.exe", '\\', "C:\\Zav\\bin\\zav.exe"},
        {"a/", "b", '\\', "a/\\b"},  // another separator does not count
        {"http://www.tornivo.no/planer/ab", "kopi/ab123.bak", '/', "http://www.tornivo.no/planer/ab/kopi/ab123.bak"},
        {"a", "", '/', "a/"},
        {"", "b", '/', "/b"},
    };
    for (const JoinCase& c : cases) EXPECT_EQ(JoinPath(c.first, c.second, c.separator), c.joined);
}

// ---- StrToInt ----

struct IntCase {
    const char* text;
    int32_t value;
};

TEST(FileExtension, FromTheLastPointOfTheLastPart) {
    struct Case {
        const char* path;
        const char* extension;
    };
    const Case cases[] = {
        {"/w/zav253.exe", ".exe"}, {"/w/ZAV253.EXE", ".EXE"}, {"/w/a.b/zav", ""},
        {"/w/plan.tar.zip", ".zip"}, {"C:\\a.b\\zav", ""},  {"zav.", "."},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(FileExtension(c.path), c.extension) << c.path;
}

TEST(StrToInt, ValidNumbers) {
    const IntCase cases[] = {
        {"0", 0},
        {"1024", 1024},
        {"31457280", 31457280},
        {"+5", 5},
        {"-5", -5},
        {"007", 7},
        {"-0", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"00000000002147483647", INT32_MAX},
    };
    for (const IntCase& c : cases) EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
}

TEST(StrToInt, InvalidTextsRaiseWithTheText) {
    const char* const invalid[] = {
        "",     "-",    "+",          "--1",         " 1",          "1 ",
        "1a",   "a1",   "1.0",        "1,0",         "$10",         "0x10",
        "1e3",  "+-1",  "2147483648", "-2147483649", "99999999999999999999",
        "4294967296",
    };
    for (const char* text : invalid) {
        try {
            StrToInt(text);
            ADD_FAILURE() << "no error for \"" << text << "\"";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), ("'" + std::string(text) + "' is not a valid integer value").c_str());
        }
    }
}

}  // namespace
}  // namespace zav
