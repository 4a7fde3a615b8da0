// Background verification and the check of one set, over real files, a real
// database file and, for shares, a real NAS agent.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "GeminorModelTestSupport.h"
#include "nas/NASHelperClient.h"
#include "nas/TestAgent.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace geminor::test {
namespace {

using geminor::testing::LogCapture;
using Method = AppSettings::HashVerification;

// Holds the source tree inside the store's temp folder. A test writes files, calls `scannedModel`
// to get published sets, then starts a verification and drives it with `settle`. Results are read
// from the log, the activity list and the model's observable values.
class Verification : public ModelFixture {
protected:
    void SetUp() override
    {
        // The activity log outlives a single test, so entries of an earlier one would upset the
        // counts taken here.
        LogManager::shared().clearActivity();
        root = (store.folder.path() / "Source").string();
    }

    // Scans `root` and publishes its sets in a model with fixed preferences.
    std::shared_ptr<GeminorModel> scannedModel()
    {
        // The files in these tests can be a few bytes long, such as `file 0`. A minimum size of 1
        // keeps them from being filtered out.
        AppSettings::Preferences fixed;
        fixed.minimumFileSize = 1;
        auto model = makeModel(fixed);
        model->sourceRootPaths = {root};
        scanFolder(root, *store.database, *model->scanCache);
        store.letTheScanNoticePass();
        model->refreshDuplicates();
        // The refresh and the filtering after it finish later, through the main executor. A caller
        // that read `duplicateGroups` before both are done could see a list that isn't final.
        EXPECT_TRUE(platform::MainExecutor::shared().pumpUntil(
            [&] { return !model->isRefreshingDuplicates && !model->isFiltering.value(); }, geminor::testing::kPatience));
        return model;
    }

    // Runs a background verification to its end.
    static bool verifyAll(GeminorModel& model, Method method = Method::sha256)
    {
        model.startBackgroundVerification(model.duplicateGroups().value(), method);
        return settle(model);
    }
    static bool settle(GeminorModel& model)
    {
        // The query, then the run, each handing its outcome to the main thread.
        for (int step = 0; step < 3; ++step) {
            TaskRunner::shared().waitUntilIdle();
            // The main thread's part may start the next background task, so waiting and running
            // are repeated as a pair. Waiting alone would stop after the first hand-over.
            platform::MainExecutor::shared().runPending();
        }
        // False means that the run was still going after three rounds, so callers assert on the
        // result.
        return !model.isVerifyingInBackground.value();
    }

    void write(const std::string& relative, const std::string& contents)
    {
        geminor::testing::writeFile(root + "/" + relative, contents);
    }

    std::string root;
};

// One row of the benchmark tree's manifest.
struct ManifestRow {
    // Relative to the scanned root, which is put in front of it before it is compared with a
    // scanned copy.
    std::string path;
    std::uint64_t size = 0;
    std::string role;
    std::string group;
};

TEST_F(Verification, TheCraftedFalsePositiveIsFound)
{
#ifndef GEMINOR_SCAN_TREE_GENERATOR
    GTEST_SKIP() << "the benchmark tree generator is not built";
#else
    const auto manifest = (store.folder.path() / "manifest.tsv").string();
    // The paths are put in single quotes for the shell, and the generator's output is dropped to
    // keep the test log readable.
    const std::string command = std::string(GEMINOR_SCAN_TREE_GENERATOR) + " --root '" + root + "' --manifest '" +
                                manifest + "' --files 100 --groups 1 --threads 2 > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<ManifestRow> rows;
    std::istringstream lines(geminor::testing::readFile(manifest));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        ManifestRow row;
        std::string content;
        // The fields are split at white space, so a path with a space in it would shift the rest
        // of the row. `content` is read just to step over the third column.
        fields >> row.path >> row.size >> content >> row.role >> row.group;
        rows.push_back(row);
    }
    // The variant that differs only where no sample reads, in the class the
    // scan hashes in samples.
    std::string variant;
    for (const auto& row : rows)
        if (row.role == "unsampled" && row.group.find("-large-") != std::string::npos)
            variant = root + "/" + row.path;
    ASSERT_FALSE(variant.empty());

    auto model = scannedModel();
    std::optional<DuplicateGroup> crafted;
    // The set is looked up by the variant's path. Finding it there shows that the scan took the
    // variant for a duplicate, which is the false positive this test needs.
    for (const auto& group : model->duplicateGroups().value())
        for (const auto& copy : group.paths)
            if (copy.path == variant)
                crafted = group;
    ASSERT_TRUE(crafted) << "the scan kept the variant apart";
    const auto count = crafted->paths.size();
    ASSERT_GE(count, 3u);

    LogCapture log;
    ASSERT_TRUE(verifyAll(*model));
    EXPECT_TRUE(log.has("WARNING", "Background verification mismatch (SHA-256): " + crafted->assetName +
                                       " \u2014 " + std::to_string(count) + " paths have different hashes"));
    const auto mismatches = activitiesOf(UIActivityType::verificationMismatch);
    ASSERT_EQ(mismatches.size(), 1u);
    EXPECT_EQ(mismatches[0].details,
              (std::map<std::string, std::string>{{"method", "SHA-256"}, {"group_id", crafted->id}}));
    EXPECT_EQ(log.linesContaining("INFO", "Background verification complete: ").size(), 1u);
    EXPECT_EQ(activitiesOf(UIActivityType::backgroundVerificationCompleted).size(), 1u);

    // Every hash is stored now: the next run has nothing to read.
    store.database->databaseQueue().sync([] {});
    LogCapture again;
    const auto given = model->duplicateGroups().value().size();
    ASSERT_TRUE(verifyAll(*model));
    // The whole list of messages is compared. The set with the mismatch counts as verified too,
    // since all its hashes are known, and it is not reported a second time by a background run.
    EXPECT_EQ(again.messages("INFO"), (std::vector<std::string>{"Background verification: all " +
                                                                std::to_string(given) +
                                                                " groups already verified (sha256)"}));

    // A check of one set that the user asks for still gives the mismatch, even though the
    // background run had nothing left to do.
    model->verifyGroup(*crafted, Method::sha256);
    TaskRunner::shared().waitUntilIdle();
    platform::MainExecutor::shared().runPending();
    EXPECT_EQ(model->verificationAlertTitle.value(), "Mismatch Detected");
#endif
}

TEST_F(Verification, VerifyGroupOutcomes)
{
    struct Case {
        const char* name;
        std::vector<std::string> contents;  // "" : the copy is missing
        std::string title;
        std::string message;
        bool mismatch;
    };
    // `same` and `else` are both four bytes long, so the hash has to tell them apart and not the
    // size. A copy that can't be read is no mismatch: with three equal hashes out of four the set
    // is neither verified nor reported as false.
    const std::vector<Case> cases{
        {"three equal", {"same", "same", "same"}, "Verified", "set.bin: all 3 paths match (SHA-256)", false},
        {"two differing",
         {"same", "else"},
         "Mismatch Detected",
         "set.bin: SHA-256 hashes differ \u2014 this group contains false positives",
         true},
        {"one of four unreadable",
         {"same", "same", "", "same"},
         "Could Not Verify",
         "set.bin: only 3 of 4 paths could be hashed (SHA-256), so the set isn't verified.",
         false},
        {"none readable",
         {"", ""},
         "Could Not Verify",
         "set.bin: only 0 of 2 paths could be hashed (SHA-256), so the set isn't verified.",
         false},
    };
    auto model = makeModel();
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogManager::shared().clearActivity();
        std::vector<std::string> paths;
        for (const auto& contents : c.contents) {
            // Each copy gets a numbered folder of its own, so all can be called `set.bin` and no
            // case meets files of another. The first case uses 1 to 3, the second 4 and 5, the
            // third 6 to 9.
            const auto path = root + "/" + std::to_string(++serial) + "/set.bin";
            // A missing copy keeps its path in the set but gets no file, so hashing it fails.
            if (!contents.empty())
                geminor::testing::writeFile(path, contents);
            paths.push_back(path);
        }
        const auto group = groupOf(std::string("id-") + c.name, "set.bin", 4, paths);
        // Lowered before each check, so that a raised flag comes from this case and not from the
        // one before.
        model->showVerificationAlert.set(false);
        model->verifyGroup(group, Method::sha256);
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
        EXPECT_TRUE(model->showVerificationAlert.value());
        EXPECT_EQ(model->verificationAlertTitle.value(), c.title);
        EXPECT_EQ(model->verificationAlertMessage.value(), c.message);
        const auto recorded = activitiesOf(UIActivityType::verificationMismatch);
        EXPECT_EQ(recorded.size(), c.mismatch ? 1u : 0u);
        if (c.mismatch && !recorded.empty()) {
            EXPECT_EQ(recorded[0].details.at("group_id"), group.id);
        }
    }
    model->showVerificationAlert.set(false);
    // Both files exist and are equal since the first case. No alert appears because of the method,
    // not because a copy is missing.
    model->verifyGroup(groupOf("x", "x", 1, {root + "/1/set.bin", root + "/2/set.bin"}), Method::multisample);
    TaskRunner::shared().waitUntilIdle();
    platform::MainExecutor::shared().runPending();
    EXPECT_FALSE(model->showVerificationAlert.value());
}

TEST(VerificationBatches, CloseAtAThousandCopies)
{
    struct Case {
        std::vector<std::uint64_t> copies;
        // Each pair is a half-open range of set indexes: `{0, 2}` holds sets 0 and 1.
        std::vector<std::pair<std::size_t, std::size_t>> batches;
    };
    // A batch closes with the set that brings it to 1000 copies or more, and sets are never split.
    // 600 and 500 make 1100 and close the first batch, so 10 starts the next. 999 and 1 reach
    // exactly 1000 and close it too. A set of 5000 joins the batch that is open, even after a set
    // of 10.
    const std::vector<Case> cases{
        {{600, 500, 10}, {{0, 2}, {2, 3}}},
        {{5000, 10}, {{0, 1}, {1, 2}}},
        {{10, 5000, 3}, {{0, 2}, {2, 3}}},
        {{999, 1, 1}, {{0, 2}, {2, 3}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.copies));
        std::vector<DuplicateGroup> sets;
        for (auto copies : c.copies) {
            DuplicateGroup set;
            // The copies stay empty, as the batches depend on their number alone.
            set.paths.resize(copies);
            sets.push_back(set);
        }
        EXPECT_EQ(verificationBatches(sets), c.batches);
    }
}

// Twelve of forty given sets need verification: the progress texts, the
// counts in the log and the end.
TEST_F(Verification, ProgressAndCounts)
{
    for (int i = 0; i < 12; ++i) {
        write("a/" + std::to_string(i) + ".txt", "content " + std::to_string(i));
        write("b/" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    }
    auto model = scannedModel();
    auto groups = model->duplicateGroups().value();
    ASSERT_EQ(groups.size(), 12u);
    // A missing copy leaves its set unverified.
    std::filesystem::remove(root + "/b/11.txt");
    // These sets have no records in the database. They bring the given list to 40 but don't count
    // among the 12 that need hashing.
    for (int i = 0; i < 28; ++i)
        groups.push_back(groupOf("not-recorded-" + std::to_string(i), "x", 1, {"/x/a", "/x/b"}));

    std::vector<std::string> progress;
    // Subscribed before the start, so the first text is caught as well.
    model->backgroundVerificationProgress.subscribe([&](const std::string& text) { progress.push_back(text); });
    LogCapture log;
    model->startBackgroundVerification(groups, Method::md5);
    ASSERT_TRUE(settle(*model));
    // The text moves on after ten sets and at the end, and the empty text takes the display away.
    EXPECT_EQ(progress, (std::vector<std::string>{"Verifying 0/12 groups...", "Verifying 10/12 groups...",
                                                  "Verifying 12/12 groups...", ""}));
    EXPECT_TRUE(log.has("INFO", "Background verification: 12/40 groups need md5 verification"));
    const auto complete = log.linesContaining("INFO", "Background verification complete: ");
    ASSERT_EQ(complete.size(), 1u);
    // The set without its second copy is among the 12 handled and is counted as not fully
    // verified. It is not a mismatch, since there is no second hash that differs.
    EXPECT_TRUE(complete[0].starts_with("Background verification complete: 12 groups, 0 mismatches, 1 not fully verified in "))
        << complete[0];
    const auto completed = activitiesOf(UIActivityType::backgroundVerificationCompleted);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].details.at("groups"), "12");
    EXPECT_EQ(completed[0].details.at("unverified"), "1");
    EXPECT_FALSE(model->isVerifyingInBackground.value());

    LogCapture none;
    // With this method the call returns without a run, so not even a start line is logged.
    model->startBackgroundVerification(groups, Method::multisample);
    ASSERT_TRUE(settle(*model));
    EXPECT_TRUE(none.lines().empty());
}

TEST_F(Verification, CancelEndsWithoutACompletion)
{
    // Enough bytes that the run is still hashing when the cancel comes.
    const std::string big(8 << 20, 'v');
    for (int i = 0; i < 24; ++i) {
        std::string contents = big;
        // A different first byte for each pair, from `a` to `x`, gives 24 separate sets. With
        // equal contents they would all fall into one.
        contents[0] = static_cast<char>('a' + i);
        write("a/" + std::to_string(i) + ".bin", contents);
        write("b/" + std::to_string(i) + ".bin", contents);
    }
    auto model = scannedModel();
    LogCapture log;
    model->startBackgroundVerification(model->duplicateGroups().value(), Method::sha256);
    // Pumps just until the run has begun. Using `settle` here would carry it to its end and leave
    // nothing to cancel.
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return model->isVerifyingInBackground.value(); }, geminor::testing::kPatience));
    model->cancelBackgroundVerification();
    // Flag and text are reset by the cancel itself, while the background task may still be
    // hashing.
    EXPECT_FALSE(model->isVerifyingInBackground.value());
    EXPECT_EQ(model->backgroundVerificationProgress.value(), "");
    // The task is then allowed to wind down and hand over its outcome, so a completion that
    // slipped through would show up in the checks below.
    TaskRunner::shared().waitUntilIdle();
    platform::MainExecutor::shared().runPending();
    EXPECT_TRUE(log.linesContaining("INFO", "Background verification complete").empty());
    EXPECT_TRUE(activitiesOf(UIActivityType::backgroundVerificationCompleted).empty());
}

// A share whose agent fails in the first batch: one warning and one activity
// in the run, and the second batch does not ask it again.
TEST_F(Verification, AFailingAgentIsAskedOncePerRun)
{
    // 520 sets of two copies make 1040 copies. The first batch closes after 500 sets, at 1000
    // copies, and the other 20 sets form the second batch that this test depends on.
    for (int i = 0; i < 520; ++i) {
        write("a/" + std::to_string(i), "file " + std::to_string(i));
        write("b/" + std::to_string(i), "file " + std::to_string(i));
    }
    auto model = scannedModel();
    ASSERT_EQ(model->duplicateGroups().value().size(), 520u);
    geminor::testing::TestAgent agent(root, {"--status", "hash=500"});
    ASSERT_TRUE(agent.running());
    // Entered after the local scan, so the agent plays no part in finding the sets. From here on
    // the copies below `root` belong to the share and are hashed through the agent.
    model->nasHelperRemotes["nas.local/photos"] =
        RemoteScanSource{std::make_shared<NASHelperClient>(agent.baseURL(), geminor::testing::kAgentCode), root};
    LogCapture log;
    // The scan stores no MD5 for the files it hashed whole.
    ASSERT_TRUE(verifyAll(*model, Method::md5));
    const auto warnings = log.linesContaining("WARNING", "Background verification: the NAS helper for ");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.messages("WARNING"))
                                   << ::testing::PrintToString(log.messages("ERROR"))
                                   << ::testing::PrintToString(agent.requests());
    EXPECT_TRUE(warnings[0].starts_with("Background verification: the NAS helper for nas.local/photos failed ("))
        << warnings[0];
    const auto failed = activitiesOf(UIActivityType::processingFailed);
    ASSERT_EQ(failed.size(), 1u);
    // The failure is recorded under the share's key and not under the path of a file, since it
    // concerns all copies on that share.
    EXPECT_EQ(failed[0].filePath, "nas.local/photos");
    std::size_t hashRequests = 0;
    for (const auto& request : agent.requests())
        hashRequests += request.find("/hash") != std::string::npos ? 1 : 0;
    // Two batches but one request: after the failure the share is left out for the rest of the
    // run.
    EXPECT_EQ(hashRequests, 1u);
    // The 20 sets of the second batch are counted as not fully verified as well, although the
    // agent was not asked about them. A failed agent gives no mismatches.
    EXPECT_TRUE(log.contains("INFO", "Background verification complete: 520 groups, 0 mismatches, 520 not fully "
                                     "verified in "));
}

}  // namespace
}  // namespace geminor::test
