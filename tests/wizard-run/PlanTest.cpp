// The customer's plan in whole runs: where the plan file is looked for, a missing plan file, the
// copy that the plan names (in place already or fetched), the registry values "PlanKundenummer"
// and "Kopifiler", and the demo run that never fetches a plan.

#include <filesystem>

#include "tests/wizard-run/RunFixture.h"

namespace zav::test {
namespace {

const char kCopyName[] = "Hovedplan";
const char kCopyDate[] = "01.02.2024";
const char kCopyFile[] = "kopi_ab123.zip";

class PlanTest : public RunFixture {
protected:
    // Publishes the plan file of `number` in the folder `folder` of the web root, with the copy
    // that it names beside it.
    void PublishPlan(const std::string& folder, const std::string& number) {
        Publish(folder + "/" + PlanFileName(number),
                Gzip("[Zav]\nKopi=" + std::string(kCopyName) + ";" + kCopyDate + ";" + kCopyFile + ";" +
                     std::to_string(copy.size()) + "\nEier=Kari Nordmann\n"));
        Publish(folder + "/" + kCopyFile, copy);
    }
    // The update list with the plan folder of the prefix ab, and with `extra` lines in "Zav".
    void PublishListWithPlan(const std::string& extra = {}) {
        PublishZavList("Planer.abHttp=" + RootUrl() + "planer/ab\n" + extra);
    }
    // The installed product is the newest: no product file is fetched.
    void InstallNewest() {
        Install(Product("2.5.3.0"));
    }
    std::string NewestEntry() const {
        return "Siste=" + Entry("2.53", Crc(Product("2.5.3.0")), "zav253.exe", 100) + "\n";
    }
    // Publishes the full installer and names it in a "Full" line.
    std::string FullEntry() {
        Publish("filer/ZavSetup.exe", InstallerScript());
        return "Full=" + Entry("2.53", 0, "ZavSetup.exe", InstallerScript().size()) + "\n";
    }
    std::string CopiesValue(const std::string& customer) const {
        return WorkDir() + "/" + kCopyFile + ";" + kCopyName + ";" + kCopyDate + ";" + customer;
    }

    const std::string copy = Bytes(900, 7);
};

struct PlanKeyRow {
    const char* name;
    const char* lines;   // the plan lines of the list; %s stands for the root URL
    const char* folder;  // where the plan file must be looked for
};

void PrintTo(const PlanKeyRow& row, std::ostream* os) { *os << row.name; }

class PlanKeyTest : public PlanTest, public ::testing::WithParamInterface<PlanKeyRow> {};

TEST_P(PlanKeyTest, FetchesThePlanAndItsCopyFromThePlanFolder) {
    const PlanKeyRow& row = GetParam();
    std::string lines = row.lines;
    for (size_t at; (at = lines.find("%s")) != std::string::npos;) lines.replace(at, 2, RootUrl());
    PublishPlan(row.folder, "AB123");
    PublishZavList(lines);

    const RunResult run = Run({"--no-start", "--customer", "AB123"});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<Served> served = Requests(3);
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(served[1].path, "/" + std::string(row.folder) + "/" + PlanFileName("AB123"));
    EXPECT_EQ(served[1].status, 200);
    EXPECT_EQ(served[2].path, "/" + std::string(row.folder) + "/" + kCopyFile);
    EXPECT_TRUE(HoldsBytes(WorkDir() + "/" + kCopyFile, copy));
    EXPECT_NE(run.out.find(texts::kPlanFetched), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PlanKeyTest,
    ::testing::Values(
        // The prefix's own key wins over the common one and is used unchanged.
        PlanKeyRow{"PrefixKey", "PlanerHttp=%splaner\nPlaner.abHttp=%segne/planer-ab\n", "egne/planer-ab"},
        // The common key gets the prefix after a slash.
        PlanKeyRow{"CommonKey", "PlanerHttp=%splaner\n", "planer/ab"}),
    [](const ::testing::TestParamInfo<PlanKeyRow>& info) { return std::string(info.param.name); });

TEST_F(PlanTest, MissingPlanFileIsNotReported) {
    PublishListWithPlan(FullEntry());

    const RunResult run = Run({"--no-start", "--customer", "AB123"}, {{"ZAV_BDE_INIT_RESULT", "1"}});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find(texts::kRedText), std::string::npos) << run.out;
    const std::vector<Served> served = Requests(3);
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(served[1].path, "/planer/ab/" + PlanFileName("AB123"));
    EXPECT_EQ(served[1].status, 404);
    EXPECT_EQ(served[2].path, "/filer/ZavSetup.exe");
    EXPECT_TRUE(HoldsBytes(WorkDir() + "/ZavSetup.exe", InstallerScript()));
    EXPECT_NE(run.out.find(texts::kFilesFetched), std::string::npos) << run.out;
}

struct CopyInPlaceRow {
    const char* name;
    const char* storedDate;      // the date of the copy in place
    const char* storedCustomer;  // the customer it belongs to
    bool fetched;
};

void PrintTo(const CopyInPlaceRow& row, std::ostream* os) { *os << row.name; }

class CopyInPlaceTest : public PlanTest, public ::testing::WithParamInterface<CopyInPlaceRow> {};

TEST_P(CopyInPlaceTest, FetchesTheCopyUnlessTheCustomersCopyIsInPlace) {
    const CopyInPlaceRow& row = GetParam();
    InstallNewest();
    std::filesystem::create_directories(InstallDir() + "/data001");
    WriteFile(InstallDir() + "/data001/Oppdatering.ini", "[Oppdateringer]\n" + std::string(kCopyName) + "=" +
                                                             row.storedDate + "\n" + kCopyName +
                                                             ".Kunde=" + row.storedCustomer + "\n");
    PublishPlan("planer/ab", "AB123");
    PublishListWithPlan(NewestEntry());

    const RunResult run = Run({"--no-start", "--customer", "AB123"});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<Served> copies = RequestsFor("/planer/ab/" + std::string(kCopyFile), row.fetched ? 3 : 2);
    EXPECT_EQ(copies.size(), row.fetched ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(WorkDir() + "/" + kCopyFile), row.fetched);
    EXPECT_NE(run.out.find(row.fetched ? texts::kPlanFetched : texts::kNothingNew), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Copies, CopyInPlaceTest,
    ::testing::Values(CopyInPlaceRow{"SameCustomerSameDate", "01.02.2024", "AB123", false},
                      CopyInPlaceRow{"SameCustomerLaterDate", "2024-03-01", "AB123", false},
                      CopyInPlaceRow{"SameCustomerOlderDate", "15.01.2024", "AB123", true},
                      CopyInPlaceRow{"OtherCustomer", "01.02.2024", "AB999", true}),
    [](const ::testing::TestParamInfo<CopyInPlaceRow>& info) { return std::string(info.param.name); });

TEST_F(PlanTest, RecordsTheNumberAsTypedAndTheFetchedCopy) {
    PublishPlan("planer/ab", "AB123");
    PublishListWithPlan();

    // Typed with a blank in front and in lower case: the plan is that of AB123.
    const RunResult run = Run({"--no-start", "--customer", " ab123"});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(RequestsFor("/planer/ab/" + PlanFileName("AB123"), 3).size(), 1u);
    EXPECT_EQ(RegistryValue("user.reg", "PlanKundenummer"), " ab123");
    EXPECT_EQ(RegistryValue("user.reg", "Kopifiler"), CopiesValue("AB123"));
    EXPECT_FALSE(std::filesystem::exists(Path("machine.reg")));
}

TEST_F(PlanTest, RefusedNumberFetchesNothing) {
    PublishPlan("planer/ab", "AB123");
    PublishListWithPlan();

    const RunResult run = Run({"--no-start", "--customer", "A1B23"});

    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(texts::kCaption), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("== Side 1"), std::string::npos) << run.out;
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(RegistryValue("user.reg", "PlanKundenummer"), std::nullopt);
}

struct CopiesValueRow {
    const char* name;
    bool productFetched;  // the full installer is fetched (else nothing at all)
    const char* copies;   // "Kopifiler" afterwards
};

void PrintTo(const CopiesValueRow& row, std::ostream* os) { *os << row.name; }

class CopiesValueTest : public PlanTest, public ::testing::WithParamInterface<CopiesValueRow> {};

TEST_P(CopiesValueTest, ClearedOnlyWhenTheRunFetchedAFile) {
    const CopiesValueRow& row = GetParam();
    WriteRegistry("user.reg", {{"Kopifiler", "/gammel/kopi.zip;Gammel;01.01.2020;AB1"}});
    PublishZavList(FullEntry());

    // A database engine that is not ready asks for the full installer; a ready one without an
    // install folder asks for nothing.
    const RunResult run = Run({"--no-start"}, {{"ZAV_BDE_INIT_RESULT", row.productFetched ? "1" : "0"}});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(std::filesystem::exists(WorkDir() + "/ZavSetup.exe"), row.productFetched);
    EXPECT_EQ(RegistryValue("user.reg", "Kopifiler"), row.copies);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CopiesValueTest,
    ::testing::Values(CopiesValueRow{"ProductFileWithoutCopy", true, ""},
                      CopiesValueRow{"NothingFetched", false, "/gammel/kopi.zip;Gammel;01.01.2020;AB1"}),
    [](const ::testing::TestParamInfo<CopiesValueRow>& info) { return std::string(info.param.name); });

TEST_F(PlanTest, DemoRunFetchesNoPlan) {
    WriteRegistry("user.reg", {{"PlanKundenummer", "AB123"}});
    PublishPlan("planer/ab", "AB123");
    PublishListWithPlan();
    const std::string plan = "/planer/ab/" + PlanFileName("AB123");

    const RunResult demo = Run({"-demo", "--no-start"});

    EXPECT_EQ(demo.exitCode, 0) << demo.out << demo.err;
    EXPECT_EQ(demo.out.find("KundenummerEdit"), std::string::npos) << demo.out;
    EXPECT_EQ(Requests(1).size(), 1u);
    EXPECT_TRUE(RequestsFor(plan).empty());
    EXPECT_EQ(RegistryValue("user.reg", "PlanKundenummer"), "AB123");

    // The same tree without -demo fetches the remembered customer's plan.
    const RunResult normal = Run({"--no-start"});

    EXPECT_EQ(normal.exitCode, 0) << normal.out << normal.err;
    EXPECT_EQ(RequestsFor(plan, 4).size(), 1u);
}

}  // namespace
}  // namespace zav::test
