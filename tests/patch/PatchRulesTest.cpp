// The patch program's rules on paths, names, captions and process identifiers.

#include <gtest/gtest.h>

#include <optional>

#include "patch/kvpatch.h"
#include "patch/UpdateLayout.h"
#include "platform/VersionInfo.h"

namespace zav::kvpatch {
namespace {

TEST(PatchRules, DerivedPaths) {
    struct Case {
        const char* path;
        const char* newPath;
        const char* backup250;
        const char* root;
    };
    for (Case c : {Case{"/opt/ZAV/bin/zav.exe", "/opt/ZAV/bin/zav_ny.exe", "/opt/ZAV/bin/zav250.exe", "/opt/ZAV"},
                   Case{"/opt/ZAV/bin/zav", "/opt/ZAV/bin/zav_ny.exe", "/opt/ZAV/bin/zav250.exe", "/opt/ZAV"},
                   Case{"/opt/Z.V/bin/zav", "/opt/Z.V/bin/zav_ny.exe", "/opt/Z.V/bin/zav250.exe", "/opt/Z.V"},
                   Case{"/opt/ZAV/bin/zav.tar.exe", "/opt/ZAV/bin/zav.tar_ny.exe", "/opt/ZAV/bin/zav.tar250.exe", "/opt/ZAV"},
                   Case{"/bin/zav.exe", "/bin/zav_ny.exe", "/bin/zav250.exe", ""},
                   Case{"zav.exe", "zav_ny.exe", "zav250.exe", ""}}) {
        SCOPED_TRACE(c.path);
        // Only the last extension of the file name is replaced, and a name without one just gets
        // the suffix appended. For example zav.tar.exe keeps ".tar", and the dot in "Z.V" belongs
        // to a folder so it is left alone.
        EXPECT_EQ(ReplaceExtension(c.path, "_ny.exe"), c.newPath);
        EXPECT_EQ(ReplaceExtension(c.path, "250.exe"), c.backup250);
        // The root is the folder above the executable's folder. It is empty when that folder is
        // "/" or when the path has no folder at all.
        EXPECT_EQ(InstallRootOf(c.path), c.root);
    }
    // Backslashes in the update's folder text become '/' under the root, and an empty folder text
    // means the root itself.
    EXPECT_EQ(FolderPath("/opt/ZAV", "\\doc\\sub"), "/opt/ZAV/doc/sub");
    EXPECT_EQ(FolderPath("/opt/ZAV", ""), "/opt/ZAV");
}

TEST(PatchRules, ProcessIdentifiersCaptionsAndSuffixes) {
    // Decimal digits only: any other text is refused, never taken as process 0 (one that has ended).
    struct IdCase {
        const char* text;
        std::optional<uint32_t> id;
    };
    for (IdCase c : {IdCase{"123", 123u}, IdCase{"0", 0u}, IdCase{"007", 7u}, IdCase{"4294967295", 4294967295u},
                     IdCase{"4294967296", std::nullopt}, IdCase{"99999999999999999999", std::nullopt},
                     IdCase{"abc", std::nullopt}, IdCase{"12a3", std::nullopt}, IdCase{"", std::nullopt},
                     IdCase{"-5", std::nullopt}, IdCase{"+5", std::nullopt}, IdCase{" 5", std::nullopt},
                     IdCase{"5 ", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        // Values above 4294967295 give no id instead of overflowing. Signs and spaces are refused
        // as well.
        EXPECT_EQ(ParseProcessId(c.text), c.id);
    }
    EXPECT_EQ(CaptionFor({"Zav", "2.50", 0, "2.51", 0}), "Zav oppdatering 2.50 -> 2.51");
    // With no from-version, the caption names only the target version.
    EXPECT_EQ(CaptionFor({"Zav", "", 0, "2.51", 0}), "Zav 2.51 oppdatering");
    EXPECT_EQ(GmlSuffix("2.50"), "250");
    // "2.5.1" keeps its first dot and loses the last one. A text with no separator is returned
    // unchanged.
    EXPECT_EQ(GmlSuffix("2.5.1"), "2.51");
    EXPECT_EQ(GmlSuffix("2,50"), "250");
    EXPECT_EQ(GmlSuffix("250"), "250");
}

TEST(PatchRules, NamesThatStayInsideTheInstallRoot) {
    struct Case {
        const char* text;
        bool folderOk;
        bool nameOk;
    };
    // A folder text must start with a backslash and may end with one, but it may not hold an empty
    // middle segment, "." or "..", a forward slash or a drive colon. An entry name may not be
    // empty and may hold neither separator, a colon nor a tab.
    for (Case c : {Case{"", true, false}, Case{"\\bin", true, false}, Case{"\\doc\\sub", true, false},
                   Case{"\\bin\\", true, false}, Case{"\\", true, false}, Case{"bin", false, true},
                   Case{"\\..", false, false}, Case{"\\doc\\..\\..", false, false}, Case{"\\.", false, false},
                   Case{"\\\\server\\share", false, false}, Case{"\\C:\\x", false, false}, Case{"\\a/../b", false, false},
                   Case{"\\a\\\\b", false, false}, Case{"\\a/", false, false}, Case{"a.txt", false, true},
                   Case{"..", false, false}, Case{".", false, false}, Case{"a/b", false, false},
                   Case{"C:x", false, false}, Case{"a\tb", false, false}, Case{"Installasjonsveiledning.pdf", false, true}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsSafeFolderText(c.text), c.folderOk);
        EXPECT_EQ(IsSafeEntryName(c.text), c.nameOk);
    }
}

TEST(PatchRules, TheProgramCarriesVersion16AndInternalNameKvpatch) {
    // The version resource is read from the built kvpatch binary itself, at the path given by
    // KVPATCH_PATH.
    auto section = platform::ReadVersionSection(KVPATCH_PATH);
    ASSERT_TRUE(section);
    auto info = platform::ParseVersionInfo(section->data(), section->size());
    ASSERT_TRUE(info);
    // The numeric file version must agree with the "1.6" string below.
    EXPECT_EQ(info->fileVersion[0], 1);
    EXPECT_EQ(info->fileVersion[1], 6);
    EXPECT_EQ(info->strings["FileVersion"], "1.6");
    EXPECT_EQ(info->strings["InternalName"], "KVPATCH");
}

}  // namespace
}  // namespace zav::kvpatch
