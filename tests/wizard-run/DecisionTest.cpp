// Which product file a whole run fetches: every row of the decision between the full installer,
// the newest version, the beta version, a patch for the installed executable and nothing, with
// the database engine's answers and the installed product's version and checksum.

#include <filesystem>

#include "tests/wizard-run/RunFixture.h"

namespace zav::test {
namespace {

enum class Installed {
    NoInstallFolder,  // no "Katalog" in the registry
    ExeMissing,       // the install folder without bin/zav.exe
    Commas,           // bin/zav.exe whose FileVersion is written with commas (2,5,3,0)
    V250,             // bin/zav.exe version 2.5.0.0
    V251,             // bin/zav.exe version 2.5.1.0 (no patch for it in the list)
    V253,             // bin/zav.exe version 2.5.3.0, the very file of the "Siste" entry
};

// What page 2 says about the file.
enum class Outcome {
    Nothing,  // nothing fetched
    Update,   // a file fetched in update mode
    Install,  // a file fetched for a full installation
};

struct DecisionRow {
    const char* name;
    Installed installed;
    std::vector<std::pair<std::string, std::string>> env;  // the database engine's answers
    bool beta;                   // --beta
    const char* betaVersion;     // version of the "Beta" entry
    const char* patchSize;       // size field of the "Oppdat" entry that matches 2.5.0.0; nullptr: its real size
    const char* fetched;         // the product file fetched, nullptr for none
    Outcome outcome;
};

void PrintTo(const DecisionRow& row, std::ostream* os) { *os << row.name; }

class DecisionTest : public RunFixture, public ::testing::WithParamInterface<DecisionRow> {};

// The files of the list, each with contents of its own.
const std::vector<std::pair<std::string, std::string>>& ProductFiles() {
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"ZavSetup.exe", Bytes(2100, 1)},
        {"zav253.exe", Bytes(2530, 2)},
        {"zav260beta.exe", Bytes(2600, 3)},
        {"zav250_253.dtz", Bytes(1250, 4)},
        {"zav249_253.dtz", Bytes(1249, 5)},
    };
    return files;
}

TEST_P(DecisionTest, FetchesTheFileThatFitsTheInstallation) {
    const DecisionRow& row = GetParam();
    std::map<std::string, std::string> files(ProductFiles().begin(), ProductFiles().end());
    for (const auto& [name, bytes] : files) Publish("filer/" + name, bytes);

    const std::string& v253 = Product("2.5.3.0");
    switch (row.installed) {
        case Installed::NoInstallFolder: break;
        case Installed::ExeMissing: RegisterInstallDir(); break;
        case Installed::Commas: Install(Product("2,5,3,0")); break;
        case Installed::V250: Install(Product("2.5.0.0")); break;
        case Installed::V251: Install(Product("2.5.1.0")); break;
        case Installed::V253: Install(v253); break;
    }
    const std::string patchSize =
        row.patchSize != nullptr ? row.patchSize : std::to_string(files["zav250_253.dtz"].size());
    PublishZavList("Siste=" + Entry("2.53", Crc(v253), "zav253.exe", files["zav253.exe"].size()) + "\n" +
                   "Beta=" + Entry(row.betaVersion, 0x0BE7A000, "zav260beta.exe", files["zav260beta.exe"].size()) +
                   "\n" +
                   "Full=" + Entry("2.53", 0, "ZavSetup.exe", files["ZavSetup.exe"].size()) + "\n" +
                   "Oppdat=" + Entry("2.53", 0x12345678, "zav249_253.dtz", files["zav249_253.dtz"].size()) + "\n" +
                   "Oppdat=2.53;" + HexCrc(Crc(Product("2.5.0.0"))) + ";zav250_253.dtz;" + patchSize + "\n");

    std::vector<std::string> args = {"--no-start"};
    if (row.beta) args.push_back("--beta");
    const RunResult run = Run(args, row.env);

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("== Side 2"), std::string::npos) << run.out;
    const std::vector<Served> served = Requests(row.fetched != nullptr ? 2 : 1);
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(served[0].path, "/oppdat/oppdat.dtz");
    for (size_t i = 1; i < served.size(); ++i) {
        EXPECT_TRUE(row.fetched != nullptr && served[i].path == std::string("/filer/") + row.fetched)
            << "fetched " << served[i].path;
    }
    if (row.fetched == nullptr) {
        EXPECT_EQ(served.size(), 1u);
        EXPECT_NE(run.out.find(texts::kNothingNew), std::string::npos) << run.out;
        EXPECT_FALSE(std::filesystem::exists(WorkDir()));
        return;
    }
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[1].status, 200);
    EXPECT_TRUE(HoldsBytes(WorkDir() + "/" + row.fetched, files[row.fetched]));
    EXPECT_NE(run.out.find(texts::kFilesFetched), std::string::npos) << run.out;
    const char* label8 = row.outcome == Outcome::Update ? texts::kStartUpdate : texts::kStartInstall;
    EXPECT_NE(run.out.find(label8), std::string::npos) << run.out;
}

const std::vector<std::pair<std::string, std::string>> kEngineReady = {};

INSTANTIATE_TEST_SUITE_P(
    Rows, DecisionTest,
    ::testing::Values(
        DecisionRow{"EngineInitFails", Installed::V250, {{"ZAV_BDE_INIT_RESULT", "1"}}, false, "2.60", nullptr,
                    "ZavSetup.exe", Outcome::Install},
        DecisionRow{"EngineAlreadyInitialised", Installed::V251, {{"ZAV_BDE_INIT_RESULT", "0x2A07"}}, false, "2.60",
                    nullptr, "zav253.exe", Outcome::Update},
        DecisionRow{"EngineMissing", Installed::V250, {{"ZAV_BDE_LIBRARY", "/nonexistent/libidapi32.so"}}, false,
                    "2.60", nullptr, "ZavSetup.exe", Outcome::Install},
        DecisionRow{"EngineVersion499", Installed::V250, {{"ZAV_BDE_VERSION", "499"}}, false, "2.60", nullptr,
                    "ZavSetup.exe", Outcome::Install},
        DecisionRow{"EngineSysVersionFails", Installed::V250, {{"ZAV_BDE_SYSVERSION_RESULT", "1"}}, false, "2.60",
                    nullptr, "ZavSetup.exe", Outcome::Install},
        DecisionRow{"NoInstallFolder", Installed::NoInstallFolder, kEngineReady, false, "2.60", nullptr, nullptr,
                    Outcome::Nothing},
        DecisionRow{"ExecutableMissing", Installed::ExeMissing, kEngineReady, false, "2.60", nullptr,
                    "ZavSetup.exe", Outcome::Install},
        DecisionRow{"VersionWithCommas", Installed::Commas, kEngineReady, false, "2.60", nullptr, "ZavSetup.exe",
                    Outcome::Install},
        DecisionRow{"BetaApplies", Installed::V250, kEngineReady, true, "2.60", nullptr, "zav260beta.exe",
                    Outcome::Update},
        DecisionRow{"BetaOlderThanInstalled", Installed::V250, kEngineReady, true, "2.40", nullptr,
                    "zav250_253.dtz", Outcome::Update},
        DecisionRow{"BetaOff", Installed::V250, kEngineReady, false, "2.60", nullptr, "zav250_253.dtz",
                    Outcome::Update},
        DecisionRow{"SisteWithoutPatch", Installed::V251, kEngineReady, false, "2.60", nullptr, "zav253.exe",
                    Outcome::Update},
        DecisionRow{"UpToDate", Installed::V253, kEngineReady, false, "2.40", nullptr, nullptr, Outcome::Nothing},
        DecisionRow{"ProbeErrorFallsBackToSiste", Installed::V250, kEngineReady, false, "2.60", "12x", "zav253.exe",
                    Outcome::Install}),
    [](const ::testing::TestParamInfo<DecisionRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zav::test
