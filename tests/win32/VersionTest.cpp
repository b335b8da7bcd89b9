// The version resources of the built programs, read back through GetFileVersionInfo and
// VerQueryValue and parsed by the shared reader: every program carries the project's version and
// the Norwegian / Windows-1252 translation pair, and the system's reader and the project's own PE
// reader see the same block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/VersionInfo.h"

namespace zav::platform {
namespace {

struct Program {
    const char* path;
    const char* originalName;
    const char* internalName;
};

const Program kPrograms[] = {
    {KVPATCH_EXE, "kvpatch.exe", "KVPATCH"},
    {ZAVFETCH_EXE, "zavfetch.exe", "ZAVFETCH"},
    {DTZ_EXE, "dtz.exe", "DTZ"},
#ifdef ZAVINST_EXE
    {ZAVINST_EXE, "zavinst.exe", "ZAVINST"},
#endif
};

TEST(Win32Version, EveryProgramCarriesTheProjectVersion) {
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.path);
        const auto block = ReadFileVersionBlock(p.path);
        ASSERT_TRUE(block);
        const auto info = ParseVersionInfo(block->data(), block->size());
        ASSERT_TRUE(info);
        const uint16_t expected[4] = {ZAV_VERSION_MAJOR, ZAV_VERSION_MINOR, ZAV_VERSION_PATCH, 0};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(info->fileVersion[i], expected[i]) << i;
            EXPECT_EQ(info->productVersion[i], expected[i]) << i;
        }
        ASSERT_EQ(info->translations.size(), 1u);
        EXPECT_EQ(info->translations[0], (VersionTranslation{0x0414, 1252}));
        const std::string table = VersionTableName(info->translations[0]);
        EXPECT_EQ(table, "041404E4");
        const std::string text = std::to_string(ZAV_VERSION_MAJOR) + "." + std::to_string(ZAV_VERSION_MINOR);
        EXPECT_EQ(info->Query(table, "FileVersion"), text);
        EXPECT_EQ(info->Query(table, "ProductVersion"), text);
        EXPECT_EQ(info->Query(table, "OriginalFilename"), p.originalName);
        EXPECT_EQ(info->Query(table, "internalname"), p.internalName);  // keys compare without case
        EXPECT_EQ(info->Query(table, "CompanyName"), "Tornivo");

        // The project's own PE reader finds the very block that the system's reader gives.
        MappedFile file;
        ASSERT_EQ(file.Open(p.path), MappedFile::Step::None);
        const auto own = FindPeVersionResource(file.Data(), file.Size());
        ASSERT_TRUE(own);
        EXPECT_EQ(*own, *block);
    }
}

TEST(Win32Version, FilesWithoutAResourceHaveNoBlock) {
    EXPECT_FALSE(ReadFileVersionBlock(WIN32_CHILD));  // built without one
    EXPECT_FALSE(ReadFileVersionBlock("C:\\no\\such\\file.exe"));
}

}  // namespace
}  // namespace zav::platform
