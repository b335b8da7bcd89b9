// zavinst.exe carries the patch program of the same build, packed, as its resource RCDATA 1.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

// Last: windows.h defines macros that must not meet the project's headers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, which the
// size check below then rejects.
std::string FileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WizardResourceTest, Rcdata1IsThePackedPatchProgramOfThisBuild) {
    const std::string packed = FileBytes(KVPATCH_PACKED);
    // A gzip stream has a 10-byte header and an 8-byte trailer, so more than 18 bytes means it
    // holds some content.
    ASSERT_GT(packed.size(), 18u) << KVPATCH_PACKED;
    // Loaded as a data file and image resource, the program is mapped only for its resources:
    // nothing of it runs and its imports are not resolved.
    HMODULE wizard = ::LoadLibraryExA(ZAVINST_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(wizard, nullptr) << ZAVINST_EXE << ": " << ::GetLastError();
    HRSRC found = ::FindResourceA(wizard, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(10));  // RT_RCDATA
    ASSERT_NE(found, nullptr) << "zavinst.exe has no RCDATA 1";
    HGLOBAL loaded = ::LoadResource(wizard, found);
    const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    ASSERT_NE(bytes, nullptr);
    // The bytes live in the mapped module, so they are copied here before FreeLibrary unmaps them.
    const std::string resource(static_cast<const char*>(bytes), ::SizeofResource(wizard, found));
    ::FreeLibrary(wizard);
    // 1F 8B are the gzip magic bytes.
    EXPECT_EQ(resource.substr(0, 2), "\x1F\x8B") << "RCDATA 1 is not a packed stream";
    EXPECT_TRUE(resource == packed) << "RCDATA 1 holds " << resource.size() << " bytes, the packed patch program "
                                    << packed.size();
}

}  // namespace
