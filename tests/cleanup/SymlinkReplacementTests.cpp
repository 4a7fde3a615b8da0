// Replacement by a symbolic link with real files and the real Trash of a
// temporary home; the Trash and the exchange are made to fail where a row
// needs it.

#include "cleanup/InterruptedReplacements.h"
#include "cleanup/Replacement.h"
#include "platform/SystemLocations.h"

#include "cleanup/CleanupFakes.h"
#include "cleanup/TrashRecords.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <unistd.h>

namespace geminor {
namespace {

using testing::FailingTrash;
using testing::LogCapture;
using testing::pathExists;
using testing::readFile;
using testing::TempFolder;
using testing::trashedPathOf;
using testing::writeFile;
using testing::linkContent;
using testing::namesIn;

class SymlinkReplacementTests : public ::testing::Test {
protected:
    SymlinkReplacementTests()
    {
        writeFile(primary_, "shared bytes");
        writeFile(duplicate_, "shared bytes");
    }

    TempFolder temp_{"geminor-symlink"};
    std::string primary_ = temp_ / "primary/p.jpg";
    std::string duplicate_ = temp_ / "copies/d.jpg";
    std::string copies_ = temp_ / "copies";
};

TEST_F(SymlinkReplacementTests, TheDuplicateBecomesALinkToThePrimaryAsGiven)
{
    for (const std::string name : {"d.jpg", ".hidden.jpg"}) {
        SCOPED_TRACE(name);
        const std::string duplicate = copies_ + "/" + name;
        writeFile(duplicate, "shared bytes");
        std::vector<std::string> steps;
        auto services = testing::servicesWith();
        services.stepObserver = [&](std::string_view step) { steps.emplace_back(step); };

        auto result = replaceWithSymlink(duplicate, primary_, false, {temp_.path().string()}, services);

        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.disposition, RemovalDisposition::trashed);
        EXPECT_EQ(result.recoveryPath, result.location);
        EXPECT_EQ(std::filesystem::path(result.recoveryPath.value_or("")).filename(), name);
        EXPECT_EQ(linkContent(duplicate), primary_);
        EXPECT_EQ(readFile(duplicate), "shared bytes");
        EXPECT_EQ(steps, (std::vector<std::string>{"note-drafted", "link-created", "link-checked", "exchanged",
                                                   "original-removed"}));
        // Nothing hidden stays behind; the original went to the Trash.
        EXPECT_EQ(namesIn(copies_).count(name), 1U);
        for (const auto& left : namesIn(copies_))
            EXPECT_EQ(left.find(".geminor-pending"), std::string::npos) << left;
        std::filesystem::remove(duplicate);
    }
}

// The original leaves as the file the user knew: under its own name in the
// Trash, whose record names its path, or in the recovery folder, and the
// result says where.
TEST_F(SymlinkReplacementTests, TheOriginalLeavesUnderItsOwnNameAndTheResultSaysWhere)
{
    struct Row {
        const char* name;
        bool trashWorks;
        const char* takenInTrash;  // a name already in the Trash, or none
        const char* expectedName;  // in the Trash or the recovery folder
    };
    const std::vector<Row> rows = {
        {"d.jpg", true, nullptr, "d.jpg"},
        {"my photo #1.jpg", true, nullptr, "my photo #1.jpg"},
        {".hidden", true, nullptr, ".hidden"},
        {"e.jpg", true, "e.jpg", "e.2.jpg"},
        {"f.jpg", false, nullptr, "f.jpg"},
    };
    const auto homeTrash = platform::SystemLocations::homeTrash();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(homeTrash);
        const std::string duplicate = copies_ + "/" + row.name;
        writeFile(duplicate, std::string("bytes of ") + row.name);
        writeFile(primary_, std::string("bytes of ") + row.name);
        if (row.takenInTrash) {
            writeFile(temp_ / "elsewhere" / row.takenInTrash, "an older file");
            ASSERT_TRUE(platform::Trash::system().moveToTrash(temp_ / "elsewhere" / row.takenInTrash,
                                                              temp_ / "elsewhere" / row.takenInTrash));
        }
        FailingTrash failing;
        auto services = testing::servicesWith();
        if (!row.trashWorks)
            services.trash = &failing;

        auto result = replaceWithSymlink(duplicate, primary_, !row.trashWorks, {temp_.path().string()}, services);

        ASSERT_TRUE(result.success) << result.error.value_or("");
        ASSERT_TRUE(result.recoveryPath);
        EXPECT_EQ(std::filesystem::path(*result.recoveryPath).filename(), row.expectedName);
        EXPECT_EQ(readFile(*result.recoveryPath), std::string("bytes of ") + row.name);
        if (row.trashWorks) {
            EXPECT_EQ(result.disposition, RemovalDisposition::trashed);
            EXPECT_EQ(trashedPathOf(*result.recoveryPath), duplicate);
        } else {
            EXPECT_EQ(result.disposition, RemovalDisposition::recovered);
            EXPECT_EQ(*result.recoveryPath, (temp_ / "Geminor-Trash" / row.expectedName).string());
        }
        EXPECT_EQ(linkContent(duplicate), primary_);
        for (const auto& left : namesIn(copies_))
            EXPECT_EQ(left.find(".geminor-"), std::string::npos) << left;
        std::filesystem::remove(duplicate);
    }
}

TEST_F(SymlinkReplacementTests, ARecoveryFolderRemovalReturnsItsPath)
{
    FailingTrash failing;
    auto services = testing::servicesWith();
    services.trash = &failing;
    auto result = replaceWithSymlink(duplicate_, primary_, true, {temp_.path().string()}, services);
    ASSERT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ(result.disposition, RemovalDisposition::recovered);
    ASSERT_TRUE(result.recoveryPath);
    EXPECT_EQ(std::filesystem::path(*result.recoveryPath).parent_path(), temp_.path() / "Geminor-Trash");
    EXPECT_EQ(readFile(*result.recoveryPath), "shared bytes");
    EXPECT_EQ(linkContent(duplicate_), primary_);
}

TEST_F(SymlinkReplacementTests, APrimaryGoneBeforeTheCheckLeavesTheDuplicateAlone)
{
    const std::string gone = temp_ / "primary/gone.jpg";
    LogCapture log;
    auto result = replaceWithSymlink(duplicate_, gone, false, {}, testing::servicesWith());
    EXPECT_EQ(result.error, "Symlink target unreachable — original restored");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(readFile(duplicate_), "shared bytes");
    EXPECT_EQ(linkContent(duplicate_), "");
    EXPECT_EQ(namesIn(copies_), (std::set<std::string>{"d.jpg"}));
    EXPECT_EQ(log.messages("ERROR"),
              (std::vector<std::string>{"Symlink created but doesn't resolve, restoring original: " + duplicate_}));
}

// Another program renames the copy's folder while its link is made: the link
// cannot be checked, nor removed by its name. It stays noted, so the next
// recovery, once the folder is back, removes it; nothing hidden is left
// without a note.
TEST_F(SymlinkReplacementTests, ALinkThatCannotBeRemovedStaysNoted)
{
    const TempFolder notes("geminor-notes");
    auto services = testing::servicesWith();
    services.replacementNotes = notes.path();
    const std::string moved = copies_ + " moved";
    services.stepObserver = [&](std::string_view step) {
        if (step == "link-created")
            std::filesystem::rename(copies_, moved);
    };

    auto result = replaceWithSymlink(duplicate_, primary_, false, {temp_.path().string()}, services);

    EXPECT_FALSE(result.success);
    EXPECT_EQ(readFile(moved + "/d.jpg"), "shared bytes");
    std::set<std::string> hidden;
    for (const auto& name : namesIn(moved))
        if (name.front() == '.')
            hidden.insert(name.substr(1) + ".json");
    EXPECT_EQ(hidden.size(), 1u);
    EXPECT_EQ(namesIn(notes.path().string()), hidden) << "a note for each hidden item";

    std::filesystem::rename(moved, copies_);
    EXPECT_EQ(recoverInterruptedReplacements(services), 1);
    EXPECT_EQ(namesIn(copies_), (std::set<std::string>{"d.jpg"}));
    EXPECT_EQ(readFile(duplicate_), "shared bytes");
    EXPECT_TRUE(std::filesystem::is_empty(notes.path()));
}

TEST_F(SymlinkReplacementTests, AFailedRemovalPutsTheDuplicateBack)
{
    FailingTrash failing;
    auto services = testing::servicesWith();
    services.trash = &failing;
    LogCapture log;
    auto result = replaceWithSymlink(duplicate_, primary_, false, {temp_.path().string()}, services);
    EXPECT_EQ(result.error, "Couldn't remove the original (Trashing not supported on this volume) — original restored");
    EXPECT_EQ(readFile(duplicate_), "shared bytes");
    EXPECT_EQ(linkContent(duplicate_), "");
    EXPECT_EQ(namesIn(copies_), (std::set<std::string>{"d.jpg"}));
    EXPECT_FALSE(pathExists(temp_ / "Geminor-Trash"));
    EXPECT_EQ(log.messages("ERROR"),
              (std::vector<std::string>{"Symlink replace: couldn't remove the original of " + duplicate_
                                        + " (Trashing not supported on this volume), restoring it"}));
}

TEST_F(SymlinkReplacementTests, AFailedExchangeBackNamesWhereTheOriginalIs)
{
    FailingTrash failing;
    auto services = testing::servicesWith();
    services.trash = &failing;
    int exchanges = 0;
    services.exchangeItems = [&](const std::string& a, const std::string& b) {
        if (++exchanges == 1)
            return platform::FileManager::exchangeItems(a, b);
        return platform::FileResult{EIO, "Cannot exchange " + a + " and " + b + ": Input/output error"};
    };
    auto result = replaceWithSymlink(duplicate_, primary_, false, {}, services);
    ASSERT_FALSE(result.success);
    const std::string prefix = "Couldn't remove the original (Trashing not supported on this volume); it is still on disk as ";
    ASSERT_EQ(result.error->rfind(prefix, 0), 0U) << *result.error;
    const std::string pending = result.error->substr(prefix.size());
    EXPECT_TRUE(std::regex_match(std::filesystem::path(pending).filename().string(),
                                 std::regex("\\.[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.geminor-pending")))
        << pending;
    EXPECT_EQ(readFile(pending), "shared bytes");
    EXPECT_EQ(linkContent(duplicate_), primary_);

    // The next recovery, with a Trash that works, sends the original there
    // as the file it was, and nothing hidden stays.
    std::filesystem::remove_all(platform::SystemLocations::homeTrash());
    EXPECT_EQ(recoverInterruptedReplacements(testing::servicesWith()), 1);
    EXPECT_EQ(namesIn(copies_), (std::set<std::string>{"d.jpg"}));
    EXPECT_EQ(linkContent(duplicate_), primary_);
    const auto trashed = platform::SystemLocations::homeTrash() / "files/d.jpg";
    EXPECT_EQ(readFile(trashed.string()), "shared bytes");
    EXPECT_EQ(trashedPathOf(trashed.string()), duplicate_);
}

TEST_F(SymlinkReplacementTests, WithoutAnExchangeTheDuplicateIsSetAsideFirst)
{
    auto services = testing::servicesWith();
    services.exchangeItems = [](const std::string& a, const std::string& b) {
        return platform::FileResult{EINVAL, "Cannot exchange " + a + " and " + b + ": Invalid argument"};
    };
    std::vector<std::string> steps;
    services.stepObserver = [&](std::string_view step) { steps.emplace_back(step); };
    auto result = replaceWithSymlink(duplicate_, primary_, false, {}, services);
    EXPECT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ(linkContent(duplicate_), primary_);
    EXPECT_EQ(namesIn(copies_), (std::set<std::string>{"d.jpg"}));
    EXPECT_EQ(steps, (std::vector<std::string>{"note-drafted", "link-created", "link-checked", "set-aside",
                                               "link-created", "link-checked", "original-removed"}));

    // A primary that vanished: the set-aside duplicate is renamed back.
    writeFile(copies_ + "/e.jpg", "other");
    result = replaceWithSymlink(copies_ + "/e.jpg", temp_ / "nothing", false, {}, services);
    EXPECT_EQ(result.error, "Symlink target unreachable — original restored");
    EXPECT_EQ(readFile(copies_ + "/e.jpg"), "other");
}

}  // namespace
}  // namespace geminor
