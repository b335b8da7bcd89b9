// The window's captions: the form's UTF-8 texts and the ANSI bytes that come from outside, alone
// and joined in one caption, become the same wide text that the W calls show.

#include <gtest/gtest.h>

#include <string>

#include "wizard/Win32View.h"

// Last: windows.h defines macros that must not meet the project's headers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace zav {
namespace {

// `bytes` read entirely in the ANSI code page, as the system itself would read them.
std::wstring Ansi(const std::string& bytes) {
    std::wstring wide(bytes.size(), L'\0');
    const int count = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                                            static_cast<int>(wide.size()));
    wide.resize(static_cast<size_t>(count > 0 ? count : 0));
    return wide;
}

struct CaptionRow {
    const char* name;
    std::string bytes;
    std::wstring expected;
};

void PrintTo(const CaptionRow& row, std::ostream* os) { *os << row.name; }

class CaptionTextTest : public ::testing::TestWithParam<CaptionRow> {};

TEST_P(CaptionTextTest, ReadsUtf8AndAnsiBytesAsTheyWereMeant) {
    EXPECT_EQ(CaptionText(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CaptionTextTest,
    ::testing::Values(
        CaptionRow{"Empty", "", L""},
        CaptionRow{"Ascii", "Avslutt", L"Avslutt"},
        // The form's own text: "nødvendige filer på" in UTF-8.
        CaptionRow{"FormText", "n\xC3\xB8" "dvendige filer p\xC3\xA5", L"n\u00F8dvendige filer p\u00E5"},
        // A file name from the update list, in the ANSI code page.
        CaptionRow{"AnsiName", "\xF8vrig.dtz", Ansi("\xF8vrig.dtz")},
        // Both in one caption: the form's words around a name from outside.
        CaptionRow{"Joined", "Henter fil \xF8vrig.dtz p\xC3\xA5 nytt", L"Henter fil " + Ansi("\xF8vrig.dtz") + L" p\u00E5 nytt"},
        // A UTF-8 lead byte with nothing, or no continuation, after it is an ANSI byte.
        CaptionRow{"CutSequence", "fil\xC3", L"fil" + Ansi("\xC3")},
        CaptionRow{"LeadWithoutContinuation", "\xC3" "A", Ansi("\xC3") + L"A"},
        // Overlong and surrogate forms are not UTF-8 either.
        CaptionRow{"Overlong", "\xC0\xAF", Ansi("\xC0\xAF")},
        CaptionRow{"Surrogate", "\xED\xA0\x80", Ansi("\xED\xA0\x80")},
        // Outside the basic plane: one surrogate pair.
        CaptionRow{"FourBytes", "\xF0\x9F\x98\x80", L"\U0001F600"}),
    [](const ::testing::TestParamInfo<CaptionRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zav
