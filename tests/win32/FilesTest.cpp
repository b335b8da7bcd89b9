// The Win32 backend of the file calls, run under Windows or Wine: handles, the file pointer,
// renames, attributes, DOS times and mappings.
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <string>

#include "platform/Files.h"
#include "tests/support/TempDir.h"
#include "tests/win32/Wine.h"

namespace zav::platform {
namespace {

class Win32Files : public ::testing::Test {
protected:
    // A native path in the test's folder (backslashes, as the programs form them).
    std::string Path(const std::string& name) const { return dir.Path() + kPathSeparator + name; }
    void Put(const std::string& name, const std::string& bytes) {
        auto f = File::Create(Path(name));
        ASSERT_TRUE(f);
        ASSERT_EQ(f->Write(bytes.data(), bytes.size()), bytes.size());
    }
    std::string Get(const std::string& name) {
        auto f = File::OpenRead(Path(name));
        if (!f) return "<missing>";
        std::string bytes(static_cast<size_t>(f->Size().value_or(0)), '\0');
        auto n = f->Read(bytes.data(), bytes.size());
        return n && *n == bytes.size() ? bytes : "<short>";
    }
    test::TempDir dir{"zav-w32-files"};
};

TEST_F(Win32Files, TheSeparatorAndDelimitersAreWindowsOnes) {
    EXPECT_EQ(kPathSeparator, '\\');
    for (char c : {'\\', '/', ':'}) EXPECT_TRUE(IsPathDelimiter(c)) << c;
    EXPECT_FALSE(IsPathDelimiter('.'));
    // Relative paths are made absolute against the current folder; absolute ones stay.
    const std::string absolute = AbsolutePath("a.txt");
    ASSERT_GE(absolute.size(), 4u);
    EXPECT_EQ(absolute.substr(1, 2), ":\\");
    EXPECT_EQ(absolute.substr(absolute.size() - 6), "\\a.txt");
    for (const char* kept : {"", "C:\\x\\y.txt", "\\\\server\\share\\f", "\\rooted"}) EXPECT_EQ(AbsolutePath(kept), kept);
}

TEST_F(Win32Files, WritesReadsSeeksAndSizes) {
    auto f = File::Create(Path("f.bin"));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->IsOpen());
    ASSERT_EQ(f->Write("0123456789", 10), 10u);
    EXPECT_EQ(f->Size(), 10u);

    char buf[8] = {};
    ASSERT_TRUE(f->SeekFromEnd(-4));
    EXPECT_EQ(f->Read(buf, 8), 4u);  // a short read at the end
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(f->Read(buf, 8), 0u);  // the end itself

    // Before byte 0: refused, and the pointer stays where it was.
    ASSERT_TRUE(f->Seek(2));
    EXPECT_FALSE(f->SeekFromEnd(-11));
    EXPECT_EQ(f->Read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "23");

    // ReadAt leaves the pointer; a read past the end is empty, not a failure.
    EXPECT_EQ(f->ReadAt(7, buf, 8), 3u);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(f->ReadAt(50, buf, 8), 0u);
    EXPECT_EQ(f->Read(buf, 1), 1u);
    EXPECT_EQ(buf[0], '4');

    // SetSize cuts and extends with zeros, and leaves the pointer too.
    ASSERT_TRUE(f->SetSize(3));
    EXPECT_EQ(f->Size(), 3u);
    ASSERT_TRUE(f->SetSize(6));
    EXPECT_EQ(f->ReadAt(0, buf, 8), 6u);
    EXPECT_EQ(std::string(buf, 6), std::string("012\0\0\0", 6));
    ASSERT_TRUE(f->Seek(0));
    EXPECT_EQ(f->Write("ab", 2), 2u);
    f->Close();
    f->Close();  // twice does nothing
    EXPECT_FALSE(f->IsOpen());
    EXPECT_FALSE(f->Write("x", 1));
    EXPECT_EQ(Get("f.bin"), std::string("ab2\0\0\0", 6));

    // A moved-from file has no handle; the one it went to closes it once.
    auto g = File::OpenExisting(Path("f.bin"));
    ASSERT_TRUE(g);
    File h = std::move(*g);
    EXPECT_FALSE(g->IsOpen());
    EXPECT_TRUE(h.IsOpen());
}

TEST_F(Win32Files, OpeningFailsWhereWindowsRefuses) {
    EXPECT_FALSE(File::OpenRead(Path("missing")));
    EXPECT_FALSE(File::OpenExisting(Path("missing")));
    ASSERT_TRUE(CreateDirectory(Path("sub")));
    EXPECT_FALSE(CreateDirectory(Path("sub")));  // exists
    EXPECT_FALSE(CreateDirectory(Path("no\\such\\parent")));
    EXPECT_FALSE(File::OpenRead(Path("sub")));   // a folder is no file
    EXPECT_FALSE(File::Create(Path("sub")));
    EXPECT_TRUE(IsExistingDirectory(Path("sub")));
    EXPECT_FALSE(IsExistingFile(Path("sub")));

    // A read-only file cannot be replaced by Create, nor opened for writing.
    Put("ro.txt", "keep");
    ASSERT_TRUE(SetFileAttributes(Path("ro.txt"), kAttrReadOnly));
    if (test::UnderWineAsRoot()) {
        ASSERT_TRUE(SetFileAttributes(Path("ro.txt"), 0));
        GTEST_SKIP() << "Wine run by root cannot refuse to write a read-only file (the permission bits do not stop root)";
    }
    EXPECT_FALSE(File::Create(Path("ro.txt")));
    EXPECT_FALSE(File::OpenExisting(Path("ro.txt")));
    EXPECT_TRUE(File::OpenRead(Path("ro.txt")));
    EXPECT_EQ(Get("ro.txt"), "keep");
    ASSERT_TRUE(SetFileAttributes(Path("ro.txt"), 0));
    EXPECT_TRUE(File::OpenExisting(Path("ro.txt")));
}

TEST_F(Win32Files, RenamesKeepOrReplaceTheTargetAsAsked) {
    Put("a", "A");
    Put("b", "B");
    // MoveFile refuses an existing target and leaves both files.
    EXPECT_FALSE(MoveFileNoReplace(Path("a"), Path("b")));
    EXPECT_EQ(Get("a"), "A");
    EXPECT_EQ(Get("b"), "B");
    ASSERT_TRUE(MoveFileNoReplace(Path("a"), Path("c")));
    EXPECT_FALSE(IsExistingFile(Path("a")));
    EXPECT_EQ(Get("c"), "A");

    // ReplaceFile replaces an existing target and takes a missing one.
    ASSERT_TRUE(ReplaceFile(Path("c"), Path("b")));
    EXPECT_EQ(Get("b"), "A");
    EXPECT_FALSE(IsExistingFile(Path("c")));
    ASSERT_TRUE(ReplaceFile(Path("b"), Path("d")));
    EXPECT_EQ(Get("d"), "A");
    EXPECT_FALSE(ReplaceFile(Path("missing"), Path("d")));
    EXPECT_EQ(Get("d"), "A");

    // A second name shares the contents; it too refuses an existing target.
    Put("e", "E");
    ASSERT_TRUE(LinkFile(Path("d"), Path("f")));
    EXPECT_EQ(Get("f"), "A");
    EXPECT_FALSE(LinkFile(Path("d"), Path("e")));
    EXPECT_TRUE(DeleteFile(Path("d")));
    EXPECT_EQ(Get("f"), "A");
    EXPECT_FALSE(DeleteFile(Path("d")));
}

TEST_F(Win32Files, AttributesRoundTrip) {
    Put("f", "x");
    const uint8_t cases[] = {0,
                             kAttrReadOnly,
                             kAttrHidden,
                             kAttrSystem,
                             kAttrArchive,
                             kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive,
                             kAttrHidden | kAttrArchive};
    // Wine reports every plain file as to be archived, whatever was set.
    const uint8_t always = test::UnderWine() ? kAttrArchive : 0;
    for (uint8_t attributes : cases) {
        SCOPED_TRACE(static_cast<int>(attributes));
        ASSERT_TRUE(SetFileAttributes(Path("f"), attributes));
        EXPECT_EQ(GetFileAttributes(Path("f")), attributes | always);
    }
    // The folder bit is the system's: it is read, never set.
    ASSERT_TRUE(SetFileAttributes(Path("f"), kAttrDirectory));
    EXPECT_EQ(GetFileAttributes(Path("f")), always);
    ASSERT_TRUE(CreateDirectory(Path("d")));
    EXPECT_EQ(GetFileAttributes(Path("d")).value_or(0) & kAttrDirectory, kAttrDirectory);
    EXPECT_FALSE(GetFileAttributes(Path("missing")));
    EXPECT_FALSE(SetFileAttributes(Path("missing"), 0));
}

std::time_t Local(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

uint16_t DosDate(int year, int month, int day) { return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day); }
uint16_t DosTime(int hour, int minute, int second) {
    return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}

TEST(Win32DosTime, ConvertsThroughTheFileTimeCallsBothWays) {
    struct Case {
        int y, mo, d, h, mi, s;
    };
    const Case cases[] = {{1980, 1, 1, 0, 0, 0},   {2024, 2, 29, 23, 59, 58}, {2026, 7, 15, 12, 30, 10},
                          {2000, 12, 31, 6, 7, 8}, {2099, 3, 1, 1, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s);
        const auto when = DosDateTimeToTime(DosDate(c.y, c.mo, c.d), DosTime(c.h, c.mi, c.s));
        ASSERT_TRUE(when);
        EXPECT_EQ(*when, Local(c.y, c.mo, c.d, c.h, c.mi, c.s));
        uint16_t date = 0, time = 0;
        TimeToDosDateTime(*when, date, time);
        EXPECT_EQ(date, DosDate(c.y, c.mo, c.d));
        EXPECT_EQ(time, DosTime(c.h, c.mi, c.s));
    }
    // An odd second rounds down; times outside the DOS range are held at its ends.
    uint16_t date = 0, time = 0;
    TimeToDosDateTime(Local(2010, 5, 6, 7, 8, 9), date, time);
    EXPECT_EQ(time, DosTime(7, 8, 8));
    TimeToDosDateTime(Local(1975, 1, 1, 0, 0, 0), date, time);
    EXPECT_EQ(date, DosDate(1980, 1, 1));
    EXPECT_EQ(time, 0);
}

TEST(Win32DosTime, WordsThatNameNoMomentAreRefused) {
    struct Case {
        const char* name;
        uint16_t date, time;
    };
    const Case cases[] = {
        {"month 0", DosDate(2020, 0, 1), 0},
        {"month 13", DosDate(2020, 13, 1), 0},
        {"day 0", DosDate(2020, 1, 0), 0},
        {"31 April", DosDate(2020, 4, 31), 0},
        {"29 February of a common year", DosDate(2021, 2, 29), 0},
        {"30 February", DosDate(2020, 2, 30), 0},
        {"hour 24", DosDate(2020, 1, 1), DosTime(24, 0, 0)},
        {"minute 60", DosDate(2020, 1, 1), DosTime(0, 60, 0)},
        {"second 60", DosDate(2020, 1, 1), static_cast<uint16_t>(30)},
    };
    for (const Case& c : cases) EXPECT_FALSE(DosDateTimeToTime(c.date, c.time)) << c.name;
}

TEST_F(Win32Files, LastWriteTimeIsSetAndReadBack) {
    auto f = File::Create(Path("t"));
    ASSERT_TRUE(f);
    const std::time_t when = Local(2021, 6, 1, 10, 20, 30);
    ASSERT_TRUE(f->SetLastWriteTime(when));
    f->Close();
    EXPECT_EQ(LastWriteTime(Path("t")), when);
    EXPECT_FALSE(LastWriteTime(Path("missing")));
}

TEST_F(Win32Files, MappingsShowTheWholeFileOrNameTheStepThatFailed) {
    std::string bytes(70000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    Put("m", bytes);
    MappedFile m;
    ASSERT_EQ(m.Open(Path("m")), MappedFile::Step::None);
    ASSERT_TRUE(m.IsOpen());
    ASSERT_EQ(m.Size(), bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Data()), m.Size()), bytes);
    // The mapping shares reading: the file can be read beside it.
    EXPECT_EQ(Get("m"), bytes);
    m.Close();
    m.Close();
    EXPECT_FALSE(m.IsOpen());

    Put("empty", "");
    ASSERT_TRUE(CreateDirectory(Path("dir")));
    EXPECT_EQ(m.Open(Path("missing")), MappedFile::Step::Open);
    EXPECT_EQ(m.Open(Path("dir")), MappedFile::Step::Open);
    EXPECT_EQ(m.Open(Path("empty")), MappedFile::Step::Mapping);
    EXPECT_FALSE(m.IsOpen());
}

TEST_F(Win32Files, OneFolderIsRecognisedByAnyOfItsPaths) {
    ASSERT_TRUE(CreateDirectory(Path("Sub")));
    ASSERT_TRUE(CreateDirectory(Path("Other")));
    std::string upper = Path("SUB");
    EXPECT_TRUE(IsSameFolder(Path("Sub"), upper));  // letter case
    EXPECT_TRUE(IsSameFolder(Path("Sub"), Path("Other\\..\\Sub")));
    EXPECT_TRUE(IsSameFolder(Path("Sub"), dir.Path() + "/Sub"));
    EXPECT_FALSE(IsSameFolder(Path("Sub"), Path("Other")));
    EXPECT_FALSE(IsSameFolder(Path("Sub"), Path("missing")));
    Put("file", "x");
    EXPECT_FALSE(IsSameFolder(Path("file"), Path("file")));  // a file is no folder
}

TEST_F(Win32Files, PartialNamesAndRightsNeedNoPermissionBits) {
    const std::string partial = PartialNameBeside(Path("f.exe"));
    EXPECT_EQ(partial.rfind(Path("f.exe.part-"), 0), 0u) << partial;
    EXPECT_NE(partial, PartialNameBeside(Path("g.exe")));
    Put("a.exe", "x");
    Put("b.exe", "y");
    EXPECT_TRUE(MakeExecutable(Path("a.exe")));
    EXPECT_TRUE(CopyAccessRights(Path("a.exe"), Path("b.exe")));
    EXPECT_FALSE(MakeExecutable(Path("missing.exe")));
    EXPECT_FALSE(CopyAccessRights(Path("missing.exe"), Path("b.exe")));
}

}  // namespace
}  // namespace zav::platform
