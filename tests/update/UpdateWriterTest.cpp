// The update file writer and dtz make: round trips through the patch program's own unpacker
// and decoder, and the refused inputs with their exact texts.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "packed/GZip.h"
#include "packed/GzUtil.h"
#include "patch/ContentDecoder.h"
#include "platform/Files.h"
#include "update/UpdateWriter.h"

namespace dtz {
namespace {

namespace fs = std::filesystem;

// Rebuilds the new executable in memory and records the archive.
class RebuildingSink : public zav::IContentSink {
public:
    // Keeps its own copy of the old executable, so CopyOld can serve any range of it while the
    // decoder runs; the sink never reads the files on disk.
    explicit RebuildingSink(const std::string& old) : old_(old) {}
    // The last header seen wins. The tests compare its product name, versions and both CRC-32
    // values with what WriteUpdateFile was given.
    void HeaderRead(const zav::TUpdateHeader& h) override { header = h; }
    void AppendLiteral(const uint8_t* d, size_t n) override { exe.append(reinterpret_cast<const char*>(d), n); }
    // The position is widened to 64 bits before the length is added, so a position near the 32-bit
    // top plus a length cannot wrap round and slip under the bound.
    void CopyOld(uint32_t p, uint32_t l) override {
        ASSERT_LE(uint64_t(p) + l, old_.size());
        exe += old_.substr(p, l);
    }
    // Copies from d bytes back in the rebuilt output, one byte at a time, so an overlapping copy
    // repeats a pattern: with exe ending in "ab", d=2 and l=5 append "ababa".
    void CopyNew(uint32_t d, uint32_t l) override {
        // The distance may not reach back before the first rebuilt byte.
        ASSERT_LE(d, exe.size());
        for (uint32_t i = 0; i < l; ++i) exe += exe[exe.size() - d];
    }
    void DeltaFinished() override { deltaDone = true; }
    // The folder text arrives as the decoder gives it: empty for the archive root, then texts such
    // as "\bin" with backslashes.
    void BeginFolder(std::string_view t) override { archive.push_back("folder '" + std::string(t) + "'"); }
    // Each entry opens a fresh data buffer, so data[i] holds the bytes of entries[i]. The entry
    // lines of archive come in the same order.
    void BeginEntry(const zav::TArchiveEntry& e, std::string_view name) override {
        archive.push_back(std::string(name) + " attr=" + std::to_string(e.attributes));
        entries.push_back(e);
        data.emplace_back();
    }
    // One entry's bytes may come in several pieces; each piece goes to the buffer that BeginEntry
    // opened last.
    void EntryData(const uint8_t* d, size_t n) override { data.back().append(reinterpret_cast<const char*>(d), n); }
    void EndEntry(const zav::TArchiveEntry&) override {}
    void ArchiveEnd() override { archiveDone = true; }
    // Only noted here; the tests expect it never to be set for a file that WriteUpdateFile
    // produced.
    void ContentRefused(zav::ContentFault) override { refused = true; }

    // Public so the tests can read what the decoder delivered once Decode returns.
    zav::TUpdateHeader header;
    std::string exe;
    // archive holds ordered lines, "folder '...'" for folders and "name attr=N" for entries, in
    // the form the expected list of the round trip uses.
    std::vector<std::string> archive, data;
    std::vector<zav::TArchiveEntry> entries;
    // archiveDone shows the decoder reached the archive's end mark, including when the archive has
    // no entries.
    bool deltaDone = false, archiveDone = false, refused = false;

private:
    std::string old_;
};

// Fixture with an old and a new executable on disk and in memory, plus helpers to write, read and
// decode an update file.
class UpdateWriter : public ::testing::Test {
public:
    void SetUp() override {
        old_ = Path("old.exe");
        new_ = Path("new.exe");
        out_ = Path("out.dtz");
        std::string a, b;
        // Each line is "line N\n" with N = i*7 % 1000, so the text repeats every 1000 lines. With
        // at least 7 bytes per line, the text is well over the 50000 bytes cut at below.
        for (int i = 0; i < 20000; ++i) a += "line " + std::to_string(i * 7 % 1000) + "\n";
        // The new text is the old one with "inserted text" spliced in at byte 50000 and bytes 1000
        // to 3999 appended again, so the delta mixes literal bytes with long stretches that match
        // the old file.
        b = a.substr(0, 50000) + "inserted text" + a.substr(50000) + a.substr(1000, 3000);
        Write(old_, a);
        Write(new_, b);
        // Kept in memory so the tests compare rebuilt bytes and checksums without reading the
        // files again.
        oldData_ = a;
        newData_ = b;
    }
    // Every path lies in the fixture's temporary folder. Path("") gives the folder itself with a
    // trailing separator, which the "new is a folder" case relies on.
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    static void Write(const std::string& path, const std::string& data) {
        // Creates the missing parent folders, so one call such as Write(files + "/doc/x", ...)
        // builds the tree.
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << data;
    }
    // A missing file reads as an empty string, not as an error.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Fields in order: product, from-version, to-version, old path, new path and the folder to
    // archive. The empty default gives an update with no archive entries.
    UpdateSource Source(const std::string& files = {}) const { return {"Zav", "2.50", "2.51", old_, new_, files}; }

    // Unpacks and decodes `path` as the patch program would.
    void Decode(const std::string& path, RebuildingSink& sink) const {
        // The whole packed update is read at once; pos tracks how much of it the unpacker has been
        // handed so far.
        std::string packed = Read(path);
        size_t pos = 0;
        zav::TContentDecoder decoder(sink);
        decoder.ResetContentDecoder();
        zav::UnpackStream(
            [&](uint8_t* buf, int32_t count, int32_t& actual) {
                // Hands out at most count bytes, and 0 once everything is used. For example, with
                // 10 bytes left and a count of 4096, actual becomes 10.
                actual = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(count), packed.size() - pos));
                std::memcpy(buf, packed.data() + pos, static_cast<size_t>(actual));
                pos += static_cast<size_t>(actual);
            },
            [&](const uint8_t* buf, int32_t count, int32_t& actual) {
                // Reports as taken only what the decoder consumed of the unpacked bytes.
                actual = static_cast<int32_t>(decoder.Decode(buf, static_cast<size_t>(count)));
            });
        // Called once the unpacker has returned, after the last Decode call.
        decoder.Finish();
    }

    zav::test::TempDir tmp_{"zav-update"};
    fs::path dir_ = tmp_.Path();
    std::string old_, new_, out_, oldData_, newData_;
};

TEST_F(UpdateWriter, RoundTripsThroughTheDecoder) {
    // The tree holds a root file, a 40000-byte file with a long name, a name of exactly the
    // 29-byte limit, an empty folder and a read-only file.
    const std::string files = Path("files");
    Write(files + "/readme.txt", "root");
    Write(files + "/doc/Installasjonsveiledning.pdf", std::string(40000, 'p'));
    Write(files + "/doc/abcdefghijklmnopqrstuvwxyz012", "29 bytes");  // exactly 29
    fs::create_directories(files + "/empty");
    Write(files + "/bin/zz.dll", "dll");
    // The read-only attribute must come back as attr=1 on zz.dll; the other files show attr=0.
    zav::platform::SetFileAttributes(files + "/bin/zz.dll", zav::platform::kAttrReadOnly);

    UpdateSummary s = WriteUpdateFile(Source(files), out_);
    RebuildingSink sink(oldData_);
    Decode(out_, sink);
    EXPECT_FALSE(sink.refused);
    EXPECT_TRUE(sink.archiveDone);
    EXPECT_EQ(sink.header.productName, "Zav");
    EXPECT_EQ(sink.header.fromVersion, "2.50");
    EXPECT_EQ(sink.header.toVersion, "2.51");
    // Both checksums are CRC-32 values over the whole executables.
    EXPECT_EQ(sink.header.fromChecksum, zav::Crc32Of(oldData_.data(), oldData_.size()));
    EXPECT_EQ(sink.header.toChecksum, zav::Crc32Of(newData_.data(), newData_.size()));
    // On a mismatch, EXPECT_TRUE reports only the expression rather than printing two strings of
    // over 140000 bytes.
    EXPECT_TRUE(sink.exe == newData_);
    // \bin comes before \doc although doc was made first, matching byte order of the folder text
    // with the root first. "\empty" appears though it holds no file. In \doc, "I" (0x49) sorts
    // before "a" (0x61).
    const std::vector<std::string> archive = {
        "folder ''", "readme.txt attr=0",
        "folder '\\bin'", "zz.dll attr=1",
        "folder '\\doc'", "Installasjonsveiledning.pdf attr=0", "abcdefghijklmnopqrstuvwxyz012 attr=0",
        "folder '\\empty'"};
    EXPECT_EQ(sink.archive, archive);
    // Four files, so four data buffers; folder lines add none.
    ASSERT_EQ(sink.data.size(), 4u);
    EXPECT_EQ(sink.data[2], std::string(40000, 'p'));
    // The long name is carried in the continuation area.
    EXPECT_EQ(sink.entries[2].FileName(), "Installasjon");
    EXPECT_EQ(sink.entries[2].NameContinuation(), "sveiledning.pdf");
    // The entry's date and time must equal the file's last write time converted to the DOS pair.
    uint16_t date = 0, time = 0;
    zav::platform::TimeToDosDateTime(*zav::platform::LastWriteTime(files + "/readme.txt"), date, time);
    EXPECT_EQ(sink.entries[0].date, date);
    EXPECT_EQ(sink.entries[0].time, time);
    // Four files, and four folders counting the root: '', \bin, \doc and \empty.
    EXPECT_EQ(s.files, 4u);
    EXPECT_EQ(s.folders, 4u);
    EXPECT_EQ(s.newSize, newData_.size());
    // Every byte of the new executable comes from exactly one of the three kinds of delta step, so
    // the three counts add up to its size.
    EXPECT_EQ(s.delta.literalBytes + s.delta.oldCopyBytes + s.delta.newCopyBytes, newData_.size());
    // packedBytes is the size of the file on disk.
    EXPECT_EQ(s.packedBytes, fs::file_size(out_));
    // One gzip member: the stream ends right after the first member's trailer.
    std::string packed = Read(out_);
    // Only the two leading bytes of the output are checked here, those of a gzip header.
    EXPECT_EQ(static_cast<uint8_t>(packed[0]), 0x1F);
    EXPECT_EQ(static_cast<uint8_t>(packed[1]), 0x8B);
}

TEST_F(UpdateWriter, AnEmptyFromVersionAndNoFilesGiveOnlyTheEndMark) {
    UpdateSource source = Source();
    source.fromVersion.clear();
    // The returned summary is not needed here.
    WriteUpdateFile(source, out_);
    RebuildingSink sink(oldData_);
    Decode(out_, sink);
    EXPECT_EQ(sink.header.fromVersion, "");
    // Without a folder to archive, not even the root folder line appears, yet the end mark still
    // arrives.
    EXPECT_TRUE(sink.archive.empty());
    EXPECT_TRUE(sink.archiveDone);
}

TEST_F(UpdateWriter, RefusesBadInputsAndLeavesNothingAtTheOutput) {
    struct Case {
        const char* name;
        std::function<UpdateSource(UpdateWriter&)> setUp;
        // The expected exception text, matched in full once {dir} has been replaced.
        std::string text;  // with {dir} for the temporary folder
    };
    const std::vector<Case> cases = {
        {"missing old", [](UpdateWriter& t) { auto s = t.Source(); s.oldPath = t.Path("nope.exe"); return s; },
         "cannot read the old executable {dir}/nope.exe: no such file"},
        {"missing new", [](UpdateWriter& t) { auto s = t.Source(); s.newPath = t.Path("nope.exe"); return s; },
         "cannot read the new executable {dir}/nope.exe: no such file"},
        {"new is a folder", [](UpdateWriter& t) { auto s = t.Source(); s.newPath = t.Path(""); return s; },
         "the new executable {dir}/ is not a regular file"},
        {"missing files folder", [](UpdateWriter& t) { return t.Source(t.Path("nofiles")); },
         "the folder to archive {dir}/nofiles does not exist"},
        {"name of 30 bytes",
         [](UpdateWriter& t) {
             // One byte over the 29 that a file name may have.
             Write(t.Path("f/abcdefghijklmnopqrstuvwxyz0123"), "x");
             return t.Source(t.Path("f"));
         },
         "the file name 'abcdefghijklmnopqrstuvwxyz0123' is 30 bytes long; the archive holds at most 29: "
         "{dir}/f/abcdefghijklmnopqrstuvwxyz0123"},
        {"name with a backslash",
         [](UpdateWriter& t) {
             // A backslash is allowed in a file name on this platform, but it is refused for the
             // archive.
             Write(t.Path("f/a\\b"), "x");
             return t.Source(t.Path("f"));
         },
         "the file name 'a\\b' cannot be archived (a separator, colon or control character): {dir}/f/a\\b"},
        {"folder text of 137 bytes",
         [](UpdateWriter& t) {
             std::string deep = t.Path("f");
             // Four levels of 32 letters, then "eeee". Each level adds a backslash: 4 × 33 + 5 =
             // 137 bytes, 5 over the 132 limit.
             for (int i = 0; i < 5; ++i) deep += "/" + std::string(i < 4 ? 32 : 4, char('a' + i));
             fs::create_directories(deep);
             return t.Source(t.Path("f"));
         },
         "the folder text '\\" + std::string(32, 'a') + "\\" + std::string(32, 'b') + "\\" + std::string(32, 'c') +
             "\\" + std::string(32, 'd') + "\\eeee' is 137 bytes long; the archive holds at most 132: {dir}/f/" +
             std::string(32, 'a') + "/" + std::string(32, 'b') + "/" + std::string(32, 'c') + "/" + std::string(32, 'd') +
             "/eeee"},
        {"file of 2 GiB",
         [](UpdateWriter& t) {
             Write(t.Path("f/big.bin"), "");
             // 0x80000000 is 2147483648 bytes, one past the 2147483647 a file may hold.
             fs::resize_file(t.Path("f/big.bin"), 0x80000000ull);  // sparse: no space used
             return t.Source(t.Path("f"));
         },
         "{dir}/f/big.bin has 2147483648 bytes; the archive holds at most 2147483647 per file"},
        {"new executable of 4 GiB",
         [](UpdateWriter& t) {
             Write(t.Path("huge.exe"), "");
             // 0x100000000 is 4294967296 bytes, one past 4294967295.
             fs::resize_file(t.Path("huge.exe"), 0x100000000ull);
             auto s = t.Source();
             s.newPath = t.Path("huge.exe");
             return s;
         },
         "the new executable {dir}/huge.exe has 4294967296 bytes; the patch program takes at most 4294967295"},
        {"symbolic link",
         [](UpdateWriter& t) {
             fs::create_directories(t.Path("f"));
             // The link points at a regular file, yet it is refused for being a link.
             fs::create_symlink(t.old_, t.Path("f/link"));
             return t.Source(t.Path("f"));
         },
         "{dir}/f/link is neither a regular file nor a folder; the archive carries only those"},
        {"product name of 256 bytes", [](UpdateWriter& t) { auto s = t.Source(); s.product.assign(256, 'z'); return s; },
         "the product name is 256 bytes long; the update header holds at most 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Clears the tree an earlier case left under f, with errors ignored when there is none.
        fs::remove_all(Path("f"), ec);
        // Seeds the output with known text, so the test can show that a refusal neither truncates
        // nor replaces an earlier update.
        Write(out_, "an earlier update");
        UpdateSource source = c.setUp(*this);
        std::string expected = c.text;
        // Replaces every "{dir}", 5 characters, with the temporary folder until find gives npos.
        for (size_t at; (at = expected.find("{dir}")) != std::string::npos;) expected.replace(at, 5, dir_.string());
        try {
            // A refusal must come as UpdateError; any other exception escapes the catch and fails
            // the test.
            WriteUpdateFile(source, out_);
            ADD_FAILURE() << "not refused";
        } catch (const UpdateError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_EQ(Read(out_), "an earlier update");
        // No temporary file is left beside it.
        size_t count = 0;
        // rfind from position 0 matches only at the start, so this counts the names beginning
        // "out.dtz". A leftover work file with that stem would make the count 2.
        for (auto& e : fs::directory_iterator(dir_)) count += e.path().filename().string().rfind("out.dtz", 0) == 0;
        EXPECT_EQ(count, 1u);
    }
}

// A file of the tree that would take the place of the executable, its new name or its backup
// is refused; the same names elsewhere, and other names beside it, are ordinary files.
TEST_F(UpdateWriter, RefusesAFileInThePlaceOfTheExecutable) {
    struct Case {
        const char* folder;
        const char* name;
        bool refused;
    };
    // Refused, as the cases show: zav.exe in any letter case, also with the folder in capitals;
    // zav_ny.exe and zav_gml.exe; and the version forms zav250.exe, zav2.51.exe and zav2,50.exe.
    // All of these sit directly in \bin. The same names in the root, \doc, \bin\old or \binx, or
    // with another stem or extension, pass.
    for (Case c : {Case{"\\bin", "zav.exe", true}, Case{"\\bin", "ZAV.EXE", true}, Case{"\\BIN", "Zav.Exe", true},
                   Case{"\\bin", "zav_ny.exe", true}, Case{"\\bin", "zav250.exe", true},
                   Case{"\\bin", "zav2.51.exe", true}, Case{"\\bin", "zav2,50.exe", true},
                   Case{"\\bin", "zav_gml.exe", true}, Case{"\\bin", "zav.dll", false},
                   Case{"\\bin", "zavx.exe", false}, Case{"\\bin", "zav_ny.ini", false},
                   Case{"\\bin", "xzav.exe", false}, Case{"\\bin", "zav250.exe.bak", false},
                   Case{"", "zav.exe", false}, Case{"\\doc", "zav.exe", false}, Case{"\\bin\\old", "zav.exe", false},
                   Case{"\\binx", "zav.exe", false}}) {
        SCOPED_TRACE(std::string(c.folder) + " " + c.name);
        EXPECT_EQ(NamesTheProductExecutable(c.folder, c.name), c.refused);
    }

    // Through the tree and dtz make: exit code 1, the reason, and no update written.
    const std::string files = Path("files");
    // First the tree holds only names the check lets through, including a zav.exe under \doc.
    Write(files + "/bin/zz.dll", "dll");
    Write(files + "/doc/zav.exe", "a document of that name");
    EXPECT_NO_THROW(ScanArchiveTree(files));
    // A single added file turns the same tree into a refused one.
    Write(files + "/bin/zav_ny.exe", "would be swapped in");
    try {
        ScanArchiveTree(files);
        ADD_FAILURE() << "not refused";
    } catch (const UpdateError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the file '\\bin\\zav_ny.exe' would take the place of the product's executable bin\\zav.exe, its new "
                  "name or its backup; the delta builds the executable: " + files + "/bin/zav_ny.exe");
    }
    // DTZ_PATH comes from the build. Each path is single-quoted for the shell, and both output
    // streams go to the log.
    int status = std::system(("'" DTZ_PATH "' make --product Zav --from-version 2.50 --to-version 2.51 --old '" + old_ +
                              "' --new '" + new_ + "' --files '" + files + "' -o '" + out_ + "' >'" + Path("log") +
                              "' 2>&1")
                                 .c_str());
    // The exit status is read only for a normal exit; a death by signal gives -1 and fails.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
    // rfind from position 0 checks that the log begins with the reason.
    EXPECT_EQ(Read(Path("log")).rfind("dtz make: the file '\\bin\\zav_ny.exe' would take the place", 0), 0u)
        << Read(Path("log"));
    // out_ was never written in this test, so its absence shows make created nothing.
    EXPECT_FALSE(fs::exists(out_));
}

// The command line: exit codes and the summary.
TEST_F(UpdateWriter, DtzMakeCommandLine) {
    // Runs dtz through the shell, overwriting the log each time, and returns the exit code, or -1
    // when the program did not exit normally.
    auto run = [&](const std::string& args) {
        int status = std::system((std::string("'" DTZ_PATH "' ") + args + " >'" + Path("log") + "' 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run("make --help"), 0);
    EXPECT_NE(Read(Path("log")).find("usage: dtz make"), std::string::npos);
    // A missing required option gives exit code 2, unlike the 1 of a refused input.
    EXPECT_EQ(run("make --product Zav --to-version 2.51 --old a --new b -o c"), 2);
    // 39 bytes: "dtz make: " (10), "missing --from-version" (22), the newline (1) and "usage:"
    // (6). The usage text follows the reason directly.
    EXPECT_EQ(Read(Path("log")).substr(0, 39), "dtz make: missing --from-version\nusage:");
    EXPECT_EQ(run("make --product Zav --from-version 2.50 --to-version 2.51 --old '" + old_ + "' --new '" +
                  Path("nope") + "' -o '" + out_ + "'"),
              1);
    // The whole log is this one line.
    EXPECT_EQ(Read(Path("log")), "dtz make: cannot read the new executable " + Path("nope") + ": no such file\n");
    EXPECT_FALSE(fs::exists(out_));
    // The shell turns '' into an empty from-version argument, which make accepts.
    EXPECT_EQ(run("make --product Zav --from-version '' --to-version 2.51 --old '" + old_ + "' --new '" + new_ +
                  "' -o '" + out_ + "'"),
              0);
    std::string log = Read(Path("log"));
    // The summary starts with "update", padding, the output path and a colon.
    EXPECT_EQ(log.rfind("update      " + out_ + ": ", 0), 0u) << log;
    EXPECT_NE(log.find("literal"), std::string::npos);
    // info reads the update back and describes it.
    EXPECT_EQ(run("info '" + out_ + "'"), 0);
    log = Read(Path("log"));
    EXPECT_NE(log.find("from-version  (empty: any installed executable)"), std::string::npos) << log;
    EXPECT_NE(log.find("new exe       " + std::to_string(newData_.size()) + " bytes"), std::string::npos) << log;
    // No --files was given, so the archive is empty.
    EXPECT_NE(log.find("archive       0 folders, 0 files, 0 bytes"), std::string::npos) << log;
    // Identical executables make an update that can never apply: written, with a warning.
    EXPECT_EQ(run("make --product Zav --from-version 2.50 --to-version 2.51 --old '" + old_ + "' --new '" + old_ +
                  "' -o '" + Path("same.dtz") + "'"),
              0);
    EXPECT_NE(Read(Path("log")).find("dtz make: warning: the old and the new executable have the same CRC-32"),
              std::string::npos);
    // A broken update: the reason and exit code 1.
    std::string packed = Read(out_);
    // Keeps half the packed bytes, so the stream ends early.
    Write(Path("cut.dtz"), packed.substr(0, packed.size() / 2));
    EXPECT_EQ(run("info '" + Path("cut.dtz") + "'"), 1);
    // The reason comes from the unpacker, prefixed "pakk: ".
    EXPECT_NE(Read(Path("log")).find("pakk: Unexpected end of input"), std::string::npos);
}

}  // namespace
}  // namespace dtz
