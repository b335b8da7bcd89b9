// Table tests of the INI readers: the line splitter, the token scanner over the update list and
// the plan file, the field splitter, and the reader of "data001\Oppdatering.ini".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "tests/support/TempDir.h"
#include "packed/Exception.h"
#include "platform/Files.h"
#include "wizard/hovedRules.h"
#include "wizard/kvIniFile.h"

namespace zav {
namespace {

// Writes `content` to `path` through the platform's file calls.
void WriteFile(const std::string& path, const std::string& content) {
    // ASSERT_TRUE in a void helper only returns from the helper. The failure is recorded, but the
    // calling test goes on with whatever the file holds.
    auto file = platform::File::Create(path);
    ASSERT_TRUE(file) << path;
    auto n = file->Write(content.data(), content.size());
    // The write result must be present and must equal the full size, so a short write also fails
    // here.
    ASSERT_TRUE(n && *n == content.size()) << path;
}

// The lines of `text`, which is written with "\n" ends, joined again with `lineEnd`.
std::string WithLineEnds(const std::string& text, const std::string& lineEnd) {
    // Only "\n" is rewritten. A "\r" already in `text` is copied as it stands, so Write(text,
    // "\n") puts mixed line ends on disk unchanged.
    std::string result;
    for (char c : text) {
        if (c == '\n')
            result += lineEnd;
        else
            result += c;
    }
    return result;
}

// LF, CRLF and CR. The label at the ReadListValue table tells them apart by the first and second
// bytes.
const char* const kLineEnds[] = {"\n", "\r\n", "\r"};

// ---- SplitLines ----

struct LinesCase {
    std::string text;
    // Expected lines, without their ends. A final line end adds no empty line, so "a\n" gives
    // {"a"} and "\n" gives {""}.
    TStringList lines;
};

TEST(SplitLines, Table) {
    // Each line end closes one line, so "a\n\rb" is a, an empty line, then b. Only CR directly
    // followed by LF counts as one end.
    const LinesCase cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\n", {"a"}},
        {"a\r", {"a"}},
        {"\n", {""}},
        {"\r\n", {""}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        // empty lines between ends stay lines
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\n\r\nb\r\n", {"a", "", "b"}},
        // LF then CR is two line ends; CR CR LF is a CR and a CR LF
        {"a\n\rb", {"a", "", "b"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"\n\n", {"", ""}},
        // tabs, blanks and 8-bit bytes are kept as they are
        {" \tKey = v \t\n", {" \tKey = v \t"}},
        {std::string("\xC6rlig\0x\n", 8), {std::string("\xC6rlig\0x", 7)}},
    };
    for (const LinesCase& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << "text: " << c.text;
}

// Every line end the splitter accepts gives the same lines.
TEST(SplitLines, EveryLineEndGivesTheSameLines) {
    // The text has no final line end, so "last" must still come out as a line. With the CR ending,
    // "\n\n" becomes "\r\r" and must give one empty line.
    const std::string text = "[Zav]\nSiste=2.53;$1A;zav.exe;100\n\n  Beta = x\nlast";
    const TStringList expected = {"[Zav]", "Siste=2.53;$1A;zav.exe;100", "", "  Beta = x", "last"};
    for (const char* end : kLineEnds) EXPECT_EQ(SplitLines(WithLineEnds(text, end)), expected);
}

// ---- ReadListValue ----

struct ListCase {
    const char* why;
    // Written with "\n" only. The test swaps in each entry of kLineEnds before splitting.
    const char* text;  // lines end in "\n"
    const char* section;
    const char* key;
    // Occurrence index among the key's non-empty values in the first block of the section. A
    // negative value reads the first one.
    int n;
    const char* expected;  // "DEF" is the default
};

// Every case runs under all three line ends. Its outcome must not depend on which end the list was
// saved with.
const ListCase kListCases[] = {
    {"plain value", "[Alle]\nURLHttp=http://h/ftp/x\n", "Alle", "URLHttp", 0, "http://h/ftp/x"},
    {"blanks and tabs around key and equals sign; trailing blanks kept",
     "[Alle]\n \tURLHttp \t= \t http://h/  \t\n", "Alle", "URLHttp", 0, "http://h/  \t"},
    {"an equals sign inside the value", "[Zav]\nA = =b=c\n", "Zav", "A", 0, "=b=c"},
    {"no section at all", "URLHttp=x\n", "Alle", "URLHttp", 0, "DEF"},
    {"empty list", "", "Alle", "URLHttp", 0, "DEF"},
    {"lines before the section are not read", "A=1\n[Zav]\nA=2\n", "Zav", "A", 0, "2"},
    {"the section line may carry more text", "[Zav] ; kommentar\nA=1\n", "Zav", "A", 0, "1"},
    {"the section line may start with blanks", " \t[Zav]\nA=1\n", "Zav", "A", 0, "1"},
    {"a section whose name only begins with the name", "[Zavx]\nA=1\n", "Zav", "A", 0, "DEF"},
    {"a section name shorter than the one asked", "[Za]\nA=1\n", "Zav", "A", 0, "DEF"},
    {"a section without its closing bracket", "[Zav\nA=1\n", "Zav", "A", 0, "DEF"},
    {"section names compare with case", "[zav]\nA=1\n", "Zav", "A", 0, "DEF"},
    {"keys compare with case", "[Zav]\na=1\n", "Zav", "A", 0, "DEF"},
    {"a key that is the prefix of another line's key: Oppdat is no Oppdatering",
     "[Zav]\nOppdatering=1\nOppdat=2\n", "Zav", "Oppdat", 0, "2"},
    {"only the longer key present", "[Zav]\nOppdatering=1\n", "Zav", "Oppdat", 0, "DEF"},
    {"Planer is no PlanerHttp", "[Zav]\nPlanerHttp=http://h/p\n", "Zav", "Planer", 0, "DEF"},
    {"PlanerHttp itself", "[Zav]\nPlaner.abHttp=u1\nPlanerHttp=u2\n", "Zav", "PlanerHttp", 0, "u2"},
    {"the prefix's own key", "[Zav]\nPlanerHttp=u2\nPlaner.abHttp=u1\n", "Zav", "Planer.abHttp", 0, "u1"},
    {"a key followed by anything but the equals sign", "[Zav]\nA 1\nA:2\nA\n", "Zav", "A", 0, "DEF"},
    {"the n-th occurrence skips empty values: n=2", "[Zav]\nOppdat=a\nOppdat=\nOppdat=b\nOppdat=c\n", "Zav",
     "Oppdat", 2, "c"},
    {"the n-th occurrence: n=0", "[Zav]\nOppdat=a\nOppdat=\nOppdat=b\nOppdat=c\n", "Zav", "Oppdat", 0, "a"},
    {"the n-th occurrence: n=1", "[Zav]\nOppdat=a\nOppdat=\nOppdat=b\nOppdat=c\n", "Zav", "Oppdat", 1, "b"},
    {"the n-th occurrence: past the last", "[Zav]\nOppdat=a\nOppdat=\nOppdat=b\nOppdat=c\n", "Zav", "Oppdat", 3,
     "DEF"},
    {"a value of blanks only is empty", "[Zav]\nA= \t \nA=x\n", "Zav", "A", 0, "x"},
    {"an empty value alone gives the default", "[Zav]\nA=\n", "Zav", "A", 0, "DEF"},
    {"other keys between occurrences are not counted", "[Zav]\nA=1\nB=9\nA=2\n", "Zav", "A", 1, "2"},
    {"a negative n reads the first", "[Zav]\nA=1\nA=2\n", "Zav", "A", -3, "1"},
    {"a key only in a second block of the section", "[Zav]\nA=1\n[Alle]\nX=2\n[Zav]\nB=3\n", "Zav", "B", 0,
     "DEF"},
    {"the first block is read though a second exists", "[Zav]\nA=1\n[Alle]\nX=2\n[Zav]\nA=3\n", "Zav", "A", 0,
     "1"},
    {"occurrences in a second block are not counted", "[Zav]\nA=1\n[Zav]\nA=2\n", "Zav", "A", 1, "DEF"},
    {"a key of the next section", "[Zav]\nX=1\n\n[Alle]\nA=5\n", "Zav", "A", 0, "DEF"},
    {"the next section line, indented, ends the block", "[Zav]\nX=1\n  [Alle]\nA=5\n", "Zav", "A", 0, "DEF"},
    {"a lone bracket ends the block", "[Zav]\n[\nA=5\n", "Zav", "A", 0, "DEF"},
    {"a value that begins with a bracket ends the search", "[Zav]\nA=[x]\nA=y\n", "Zav", "A", 0, "DEF"},
    {"... also when skipped by n", "[Zav]\nA=1\nA= [x]\nA=y\n", "Zav", "A", 2, "DEF"},
    {"a bracket inside a value is plain text", "[Zav]\nA=a[x]\n", "Zav", "A", 0, "a[x]"},
    {"another key's bracket value is not looked at", "[Zav]\nB=[x]\nA=1\n", "Zav", "A", 0, "1"},
    {"blank lines inside the block", "[Zav]\n\n \t \nA=1\n", "Zav", "A", 0, "1"},
    {"tabs before the section and key", "\t[Zav]\t\n\tA\t=\t1\n", "Zav", "A", 0, "1"},
    {"8-bit bytes in section, key and value", "[S\xE6r]\nN\xF8kkel=\xC5 v\n", "S\xE6r", "N\xF8kkel", 0, "\xC5 v"},
};

TEST(ReadListValue, Table) {
    for (const ListCase& c : kListCases) {
        for (const char* end : kLineEnds) {
            const TStringList list = SplitLines(WithLineEnds(c.text, end));
            // A copy taken before the call, checked afterwards to show the lookup leaves the list
            // as it was.
            const TStringList before = list;
            EXPECT_EQ(ReadListValue(list, c.section, c.key, c.n, "DEF"), c.expected)
                << c.why << " (line end " << (end[0] == '\n' ? "LF" : end[1] ? "CRLF" : "CR") << ")";
            EXPECT_EQ(list, before) << c.why;
        }
    }
}

// An update list as the server carries it: every key the wizard reads is found, and the patch
// entries come out in order until the first missing one.
TEST(ReadListValue, UpdateList) {
    // CRLF ends as the server list carries them. The Oppdatering line and the [Zav.Gammel] block
    // sit beside the real keys to show that neither is taken for Oppdat.
    const TStringList list = SplitLines(
        "[Alle]\r\n"
        "URLHttp=http://www.tornivo.no/ftp/tornivo\r\n"
        "\r\n"
        "[Zav]\r\n"
        "PlanerHttp=http://www.tornivo.no/planer\r\n"
        "Planer.abHttp=ftp://ftp.tornivo.no/ab\r\n"
        "Full=2.53;$00000000;zavfull.exe;52428800\r\n"
        "Siste = 2.53;$1A2B3C4D;zav253.exe;31457280\r\n"
        "Beta\t=\t2.60;$5E6F7A8B;beta/zav260.exe;31457281\r\n"
        "Oppdatering=ikke en nøkkel\r\n"
        "Oppdat=1;$0BADF00D;p/zav252_253.dtz;1048576\r\n"
        "Oppdat=\r\n"
        "Oppdat=1;$CAFEBABE;p/zav251_253.dtz;2097152\r\n"
        "[Zav.Gammel]\r\n"
        "Oppdat=1;$DEADBEEF;p/zav250_253.dtz;3145728\r\n");
    EXPECT_EQ(ReadListValue(list, "Alle", "URLHttp", 0, ""), "http://www.tornivo.no/ftp/tornivo");
    EXPECT_EQ(ReadListValue(list, "Zav", "Planer.abHttp", 0, ""), "ftp://ftp.tornivo.no/ab");
    // A missing key returns the default given, here the empty string.
    EXPECT_EQ(ReadListValue(list, "Zav", "Planer.cdHttp", 0, ""), "");
    EXPECT_EQ(ReadListValue(list, "Zav", "PlanerHttp", 0, ""), "http://www.tornivo.no/planer");
    EXPECT_EQ(ReadListValue(list, "Zav", "Siste", 0, ""), "2.53;$1A2B3C4D;zav253.exe;31457280");
    EXPECT_EQ(ReadListValue(list, "Zav", "Beta", 0, ""), "2.60;$5E6F7A8B;beta/zav260.exe;31457281");
    // URLHttp exists only in [Alle], so asking for it under [Zav] gives the default.
    EXPECT_EQ(ReadListValue(list, "Zav", "URLHttp", 0, ""), "");
    TStringList patches;
    // The same loop the update list needs: read n = 0, 1, … until the default "" comes back. The
    // empty Oppdat= is not counted, so the second patch is n = 1 and n = 2 stops the loop. The cap
    // of 100 only bounds the loop.
    for (int n = 0; n < 100; ++n) {
        std::string value = ReadListValue(list, "Zav", "Oppdat", n, "");
        if (value.empty()) break;
        patches.push_back(value);
    }
    // The [Zav.Gammel] entry is absent: that section name only begins with Zav.
    EXPECT_EQ(patches, (TStringList{"1;$0BADF00D;p/zav252_253.dtz;1048576", "1;$CAFEBABE;p/zav251_253.dtz;2097152"}));
}

// ---- SplitFields ----

struct FieldsCase {
    std::string text;
    char separator;
    // Fields exactly as cut. Blanks and quote characters stay in them.
    TStringList fields;
};

TEST(SplitFields, Table) {
    // Each separator outside quotes adds one field, so ";" gives two empty fields while "" gives
    // none.
    const FieldsCase cases[] = {
        {"1;$AB;x/y.exe;100", ';', {"1", "$AB", "x/y.exe", "100"}},
        {"1;2;3", ';', {"1", "2", "3"}},
        {"", ';', {}},
        {"a", ';', {"a"}},
        {";", ';', {"", ""}},
        {"a;;b", ';', {"a", "", "b"}},
        {"a;", ';', {"a", ""}},
        {";a", ';', {"", "a"}},
        {" a ; b ", ';', {" a ", " b "}},
        // quotes group and stay in the field
        {"\"a;b\";c", ';', {"\"a;b\"", "c"}},
        {"a\"b;c\"d;e", ';', {"a\"b;c\"d", "e"}},
        {"\"\";\"\"", ';', {"\"\"", "\"\""}},
        // an unclosed quote holds the rest together
        {"\"a;b;c", ';', {"\"a;b;c"}},
        {"a;\"b;c", ';', {"a", "\"b;c"}},
        // another separator
        {"a,b;c", ',', {"a", "b;c"}},
        {"a\tb", '\t', {"a", "b"}},
    };
    for (const FieldsCase& c : cases) {
        // SplitFields appends to the list it is given, so each case needs a list of its own.
        TStringList list;
        SplitFields(c.text, c.separator, list);
        EXPECT_EQ(list, c.fields) << "text: " << c.text;
    }
}

TEST(SplitFields, AppendsWithoutEmptyingTheList) {
    TStringList list = {"old"};
    SplitFields("a;b", ';', list);
    // An empty text appends nothing, matching the {} result in the table.
    SplitFields("", ';', list);
    SplitFields("c", ';', list);
    EXPECT_EQ(list, (TStringList{"old", "a", "b", "c"}));
}

// The fields joined with the separator give the text back, and their number is one more than the
// separators outside quotes, over random texts of separators, quotes and letters.
TEST(SplitFields, FieldsJoinBackToTheText) {
    // A fixed seed makes every run draw the same texts, so a failure can be repeated.
    std::mt19937 random(20100510);
    // ';' is listed twice to make separators more frequent than the other characters.
    const char alphabet[] = {';', ';', '"', 'a', 'b', ' '};
    for (int round = 0; round < 2000; ++round) {
        // Lengths 1 to 12. The empty text gives no fields rather than one, so it would break the
        // outside + 1 count checked below.
        std::string text(random() % 12 + 1, ' ');
        size_t outside = 0;
        bool quoted = false;
        for (char& c : text) {
            c = alphabet[random() % sizeof alphabet];
            // Each quote flips the state, and an unclosed quote holds the rest of the text. A ';'
            // after an odd number of quotes is therefore never counted.
            if (c == '"') quoted = !quoted;
            if (c == ';' && !quoted) ++outside;
        }
        TStringList list;
        SplitFields(text, ';', list);
        // ASSERT ends the whole test at the first bad text instead of reporting it up to 2000
        // times. It also guards list[0] below.
        ASSERT_EQ(list.size(), outside + 1) << text;
        std::string joined = list[0];
        for (size_t i = 1; i < list.size(); ++i) joined += ";" + list[i];
        ASSERT_EQ(joined, text);
    }
}

// ---- TKvIniFile ----

class KvIniFileTest : public ::testing::Test {
protected:
    // Writes the INI file with "\n" line ends replaced by `lineEnd` and returns its path.
    std::string Write(const std::string& text, const std::string& lineEnd = "\n") {
        // Every call writes the same file name in this test's temporary directory.
        const std::string path = dir_.File("Oppdatering.ini");
        WriteFile(path, WithLineEnds(text, lineEnd));
        return path;
    }

    // Created for each test with the given prefix. It also serves as a folder path where a file is
    // expected.
    test::TempDir dir_{"zav-kvini"};
};

struct IniCase {
    const char* why;
    const char* text;  // lines end in "\n"
    const char* section;
    const char* key;
    // Index from 0 over all lines of the file, counting the section line and blank lines. The
    // value is -1 when the key is not found; for example "\n[S]\n \t\n\nA=1\n" gives 4.
    int line;              // FindLine's result
    // Unlike ReadListValue, the value keeps its leading blanks and may be empty.
    const char* expected;  // ReadString's result; "DEF" is the default
};

// Keys in the file have inner blanks removed before comparing, so "Copy 1" in the file answers to
// "Copy1". A key asked with a blank never matches.
const IniCase kIniCases[] = {
    {"plain value", "[Oppdateringer]\nPlan1=10.05.2010\n", "Oppdateringer", "Plan1", 1, "10.05.2010"},
    {"the value keeps its leading blanks", "[Oppdateringer]\nPlan1 = 10.05.2010\n", "Oppdateringer", "Plan1", 1,
     " 10.05.2010"},
    {"... and tabs and trailing blanks", "[Oppdateringer]\n\tPlan1\t=\t10.05.2010 \n", "Oppdateringer", "Plan1",
     1, "\t10.05.2010 "},
    {"the value after the first equals sign", "[S]\nA = = c\n", "S", "A", 1, " = c"},
    {"an empty value", "[S]\nA=\n", "S", "A", 1, ""},
    {"a key with a longer one before it", "[Oppdateringer]\nPlan1.Kunde=AB123\nPlan1=01.01.2011\n",
     "Oppdateringer", "Plan1", 2, "01.01.2011"},
    {"the longer key itself", "[Oppdateringer]\nPlan1=01.01.2011\nPlan1.Kunde=AB123\n", "Oppdateringer",
     "Plan1.Kunde", 2, "AB123"},
    {"blanks inside a file key are removed before comparing", "[S]\nCopy 1=x\n", "S", "Copy1", 1, "x"},
    {"so a key with a blank never matches", "[S]\nCopy 1=x\n", "S", "Copy 1", -1, "DEF"},
    {"blanks inside the section line", " [ Oppdateringer ] \nA=1\n", "Oppdateringer", "A", 1, "1"},
    {"the section line may carry more text", "[S]x\nA=1\n", "S", "A", 1, "1"},
    {"the first occurrence only", "[S]\nA=1\nA=2\n", "S", "A", 1, "1"},
    {"lines before the section are not read", "A=0\n[S]\nA=1\n", "S", "A", 2, "1"},
    {"blank lines count in the index", "\n[S]\n \t\n\nA=1\n", "S", "A", 4, "1"},
    {"the next section ends the search", "[S]\nB=1\n[T]\nA=1\n", "S", "A", -1, "DEF"},
    {"a second block of the section is not read", "[S]\nB=1\n[T]\n[S]\nA=1\n", "S", "A", -1, "DEF"},
    {"section names compare with case", "[s]\nA=1\n", "S", "A", -1, "DEF"},
    {"keys compare with case", "[S]\na=1\n", "S", "A", -1, "DEF"},
    {"a section name that only begins the header", "[SS]\nA=1\n", "S", "A", -1, "DEF"},
    {"no section", "A=1\n", "S", "A", -1, "DEF"},
    {"an empty file", "", "S", "A", -1, "DEF"},
    {"8-bit bytes", "[Oppdateringer]\nPl\xE6n=\xC5r\n", "Oppdateringer", "Pl\xE6n", 1, "\xC5r"},
};

TEST_F(KvIniFileTest, Table) {
    for (const IniCase& c : kIniCases) {
        for (const char* end : kLineEnds) {
            // Each case and line end builds a new object from a file written just before.
            TKvIniFile ini(Write(c.text, end));
            EXPECT_EQ(ini.FindLine(c.section, c.key), c.line) << c.why;
            // The two calls agree: a line of -1 always pairs with the default in these cases.
            EXPECT_EQ(ini.ReadString(c.section, c.key, "DEF"), c.expected) << c.why;
        }
    }
}

// A file that does not exist is treated as empty: -1 and the caller's default, with no exception.
// An unreadable file that does exist raises, as tested below.
TEST_F(KvIniFileTest, MissingFileGivesTheDefaultForEveryKey) {
    TKvIniFile ini(dir_.File("finnes-ikke.ini"));
    EXPECT_EQ(ini.FindLine("Oppdateringer", "Plan1"), -1);
    EXPECT_EQ(ini.ReadString("Oppdateringer", "Plan1", "d1"), "d1");
    EXPECT_EQ(ini.ReadString("Oppdateringer", "Plan1.Kunde", ""), "");
    // Empty section and key still give the default.
    EXPECT_EQ(ini.ReadString("", "", "d2"), "d2");
}

TEST_F(KvIniFileTest, EmptyNameAndFolderGiveTheDefault) {
    TKvIniFile noName("");
    EXPECT_EQ(noName.ReadString("S", "A", "d"), "d");
    // A directory path, which exists but is no file, also gives the default rather than an error.
    TKvIniFile folder(dir_.Path());
    EXPECT_EQ(folder.ReadString("S", "A", "d"), "d");
}

// The file is read on the first lookup, not at construction, and only once.
TEST_F(KvIniFileTest, ReadsTheFileOnTheFirstLookupOnly) {
    const std::string path = dir_.File("Oppdatering.ini");
    // Built before the file exists. The path is kept in the public FileName field, and
    // construction alone does not touch the disk.
    TKvIniFile ini(path);
    EXPECT_EQ(ini.FileName, path);
    WriteFile(path, "[S]\nA=1\n");
    EXPECT_EQ(ini.ReadString("S", "A", "d"), "1");
    WriteFile(path, "[S]\nA=2\n");
    // The second write is not seen, because the contents read at the first lookup are kept.
    EXPECT_EQ(ini.ReadString("S", "A", "d"), "1");
    // A new object reads the file again and sees the new value.
    EXPECT_EQ(TKvIniFile(path).ReadString("S", "A", "d"), "2");
}

TEST_F(KvIniFileTest, FileIsNeverWritten) {
    // CRLF, CR and LF in one file. Write with "\n" puts these bytes on disk unchanged.
    const std::string text = "[S]\r\nA = 1\rB=2\n";
    const std::string path = Write(text, "\n");
    {
        TKvIniFile ini(path);
        EXPECT_EQ(ini.ReadString("S", "B", "d"), "2");
    }
    auto file = platform::File::OpenRead(path);
    ASSERT_TRUE(file);
    // 64 bytes is more than the text, so a single read returns the whole file.
    std::string back(64, '\0');
    auto n = file->Read(back.data(), back.size());
    ASSERT_TRUE(n);
    back.resize(*n);
    // The bytes must come back unchanged after the object is destroyed, line ends included.
    EXPECT_EQ(back, text);
}

// A file that exists but cannot be read is an error, not an empty record.
TEST_F(KvIniFileTest, UnreadableFileRaises) {
    // Root can read a file even without permission, so the error could not happen under root.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads a file without read permission";
    const std::string path = Write("[S]\nA=1\n");
    // Mode 0 removes every permission, so opening the file for reading fails.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    TKvIniFile ini(path);
    try {
        ini.ReadString("S", "A", "d");
        FAIL() << "no error for an unreadable file";
    } catch (const Exception& e) {
        // The error message must name the file's path.
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

// The record of copies in place as the wizard reads it: a line written with blanks around the
// equals sign gives a value with a leading blank, whose third character is a digit, so the date
// is read year first (the year 10) and the copy on the server counts as newer.
TEST_F(KvIniFileTest, RecordedDateWithBlanksReadsYearFirst) {
    // Plan1 and Plan1.Kunde have blanks around the equals sign; Plan2 has none.
    TKvIniFile ini(Write("[Oppdateringer]\nPlan1 = 10.05.2010\nPlan1.Kunde = AB123\nPlan2=10.05.2010\n"));
    const std::string spaced = ini.ReadString("Oppdateringer", "Plan1", "");
    EXPECT_EQ(spaced, " 10.05.2010");
    // Read year first, the spaced value equals 0010-05-10, which is earlier than 10.05.2010, hence
    // -1.
    EXPECT_EQ(CompareDates(spaced, "10.05.2010"), -1);
    EXPECT_EQ(CompareDates(spaced, "0010-05-10"), 0);
    // The same leading blank appears on every value written with blanks around the equals sign.
    EXPECT_EQ(ini.ReadString("Oppdateringer", "Plan1.Kunde", ""), " AB123");
    // Without blanks the value compares equal to the same date.
    EXPECT_EQ(CompareDates(ini.ReadString("Oppdateringer", "Plan2", ""), "10.05.2010"), 0);
}

}  // namespace
}  // namespace zav
