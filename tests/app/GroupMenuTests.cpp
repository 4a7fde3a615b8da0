// The groups table's context menu: its rows for each shape of set, verify
// method and running action; what its actions do, on the set as it is when
// they run.

#include "AppTestSupport.h"

#include <QClipboard>
#include <QDialog>

#include "foundation/SettingsManager.h"

namespace geminor::test {

namespace {

// The defaults describe a plain copy: not primary, not a clone and not protected, which is the
// kind that can be cleaned once its set has a primary. Each call makes a new id, so two copies
// with the same path would still be distinct.
DuplicatePath menuCopy(std::string path, bool primary = false, bool clone = false,
                       DuplicatePath::ProtectionReason protection = DuplicatePath::ProtectionReason::none())
{
    DuplicatePath copy;
    copy.id = CopyID::make();
    copy.path = std::move(path);
    copy.fileSize = 10;
    copy.isPrimary = primary;
    copy.isClone = clone;
    copy.protection = std::move(protection);
    return copy;
}

}  // namespace

class GroupMenu : public WindowFixture {
protected:
    // The preferences are shared by the whole process, so they are put back for the tests that
    // follow. This runs before the base class tears down, while the model can still be reached.
    void TearDown() override
    {
        setPreferences(AppSettings::HashVerification::sha256, true);
        model().isCleaningUp.set(false);
        WindowFixture::TearDown();
    }

    // Changes two fields in place through the shared settings manager, leaving the other
    // preferences as they are.
    static void setPreferences(AppSettings::HashVerification method, bool confirmCleanAll)
    {
        SettingsManager::shared().updatePreferences([&](AppSettings::Preferences& preferences) {
            preferences.hashVerification = method;
            preferences.confirmCleanAll = confirmCleanAll;
        });
    }

    // "title" for an enabled row, "title (off)" for a disabled one, "—" for a divider.
    std::vector<std::string> rows(const DuplicateGroup& group)
    {
        std::vector<std::string> shown;
        // The items are built anew for each call, so they reflect the preferences and the running
        // flag as set just before it.
        for (const auto& item : view().groupMenuItems(group)) {
            if (item.isDivider)
                shown.push_back("—");
            else
                shown.push_back(item.title.toStdString() + (item.enabled ? "" : " (off)"));
        }
        return shown;
    }

    // Builds the menu afresh and runs the first row with exactly this title. Whether the row is
    // enabled is not looked at, so a disabled row's action would run too. A missing title marks
    // the test as failed, but FAIL returns from this helper only and the caller goes on.
    void run(const DuplicateGroup& group, const std::string& title)
    {
        for (const auto& item : view().groupMenuItems(group)) {
            if (item.title.toStdString() == title) {
                item.action();
                return;
            }
        }
        FAIL() << "no row " << title;
    }
};

TEST_F(GroupMenu, RowsFollowTheSetTheMethodAndRunningActions)
{
    using Reason = DuplicatePath::ProtectionReason;
    const auto noPaths = makeDuplicateGroup("a", "none.jpg", std::nullopt, {});
    const auto noPrimary = makeDuplicateGroup("b", "x.jpg", std::nullopt, {menuCopy("/x/1.jpg"), menuCopy("/x/2.jpg")});
    // Every copy here is ruled out for a different reason: the first is the primary, the second a
    // clone, the third locked and the fourth inside a protected container. With nothing left to
    // clean, the clean row must be absent and not just disabled.
    const auto notCleanable = makeDuplicateGroup(
        "c", "y.jpg", "/y/1.jpg",
        {menuCopy("/y/1.jpg", true), menuCopy("/y/2.jpg", false, true), menuCopy("/y/3.jpg", false, false, Reason::locked()),
         menuCopy("/y/4.jpg", false, false, Reason::protectedContainer("photoslibrary"))});
    const auto cleanable = makeDuplicateGroup("d", "z.jpg", "/z/1.jpg", {menuCopy("/z/1.jpg", true), menuCopy("/z/2.jpg")});
    const std::vector<std::string> fileRows = {"Preview", "Open with Default App", "Show in Files"};

    struct Case {
        const char* name;
        const DuplicateGroup* group;
        AppSettings::HashVerification method;
        bool actionRunning;
        std::vector<std::string> expected;
    };
    // Puts the three file rows in front of a tail. A set without copies has no file to preview,
    // open or show, so its cases list the tail alone.
    auto with = [&](std::vector<std::string> tail) {
        auto all = fileRows;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    using HV = AppSettings::HashVerification;
    // The clean row appears, with a divider of its own, only for the set with a primary and a
    // plain second copy. A running action disables that row but keeps it in place. The verify row
    // names the chosen hash and is left out for multisample.
    const Case cases[] = {
        {"no paths, SHA-256", &noPaths, HV::sha256, false, {"—", "Show Asset Record", "Verify with SHA-256", "Copy All Paths"}},
        {"no paths, sampled", &noPaths, HV::multisample, false, {"—", "Show Asset Record", "Copy All Paths"}},
        {"no primary, MD5", &noPrimary, HV::md5, false, with({"—", "Show Asset Record", "Verify with MD5", "Copy All Paths"})},
        {"only primary, clones and protected", &notCleanable, HV::sha256, false,
         with({"—", "Show Asset Record", "Verify with SHA-256", "Copy All Paths"})},
        {"cleanable", &cleanable, HV::sha256, false,
         with({"—", "Clean All Duplicates", "—", "Show Asset Record", "Verify with SHA-256", "Copy All Paths"})},
        {"cleanable while an action runs", &cleanable, HV::multisample, true,
         with({"—", "Clean All Duplicates (off)", "—", "Show Asset Record", "Copy All Paths"})},
        {"cleanable, MD5", &cleanable, HV::md5, false,
         with({"—", "Clean All Duplicates", "—", "Show Asset Record", "Verify with MD5", "Copy All Paths"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setPreferences(c.method, true);
        model().isCleaningUp.set(c.actionRunning);
        EXPECT_EQ(rows(*c.group), c.expected);
    }
}

TEST_F(GroupMenu, CopyAllPathsGivesOneLinePerCopyWithoutAFinalLineFeed)
{
    // The paths hold a space and a non-ASCII letter, to show that they are copied as they are,
    // with no quoting or escaping.
    const auto group = makeDuplicateGroup("c", "a b.jpg", "/p/a b.jpg",
                                          {menuCopy("/p/a b.jpg", true), menuCopy("/q/a b.jpg"), menuCopy("/r/ü.jpg")});
    run(group, "Copy All Paths");
    // Three paths are joined by two line feeds, so splitting the text at line feeds gives exactly
    // one entry per copy.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("/p/a b.jpg\n/q/a b.jpg\n/r/ü.jpg"));
    // A set without paths replaces the earlier text with an empty one instead of leaving it on the
    // clipboard.
    run(makeDuplicateGroup("e", "e", std::nullopt, {}), "Copy All Paths");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
}

TEST_F(GroupMenu, FileRowsPreviewOpenAndRevealTheFirstCopy)
{
    // Another set is selected first, so an action that moved the selection to its own set would be
    // noticed.
    select("image.bin");
    const auto selected = state().selectedGroupID.value();
    const auto& group = groupNamed("report.txt");
    const auto first = group.paths.front().path;
    run(group, "Preview");
    EXPECT_TRUE(state().showPreviewPanel.value());
    // The panel holds the text of a file URL and not a bare path, so the expected value goes
    // through the same Qt conversion.
    EXPECT_EQ(state().previewPanelURL.value(), QUrl::fromLocalFile(QString::fromStdString(first)).toString().toStdString());
    EXPECT_EQ(state().selectedGroupID.value(), selected) << "the selection stays";
    run(group, "Open with Default App");
    ASSERT_EQ(urls->opened.size(), 1u);
    EXPECT_EQ(urls->opened.front(), QUrl::fromLocalFile(QString::fromStdString(first)));
    run(group, "Show in Files");
    // Revealing passes the plain path, whereas opening, just above, passes a URL.
    EXPECT_EQ(revealer->revealed, std::vector<std::string>{first});
}

TEST_F(GroupMenu, CleanAllAsksOrCleansTheCurrentSetAndSkipsAGoneOne)
{
    const auto& group = groupNamed("image.bin");

    // With the question switched on, the request stores the set and raises the flag without
    // cleaning. The count of one cleaned set further down confirms this, as it would be two
    // otherwise.
    setPreferences(AppSettings::HashVerification::sha256, true);
    view().requestCleanAll(group);
    ASSERT_TRUE(state().batchActionGroup.value().has_value());
    EXPECT_EQ(state().batchActionGroup.value()->id, group.id);
    EXPECT_TRUE(state().showCleanAllConfirm.value());

    // A set the model no longer has: nothing is asked.
    state().showCleanAllConfirm.set(false);
    // Both values are cleared first, so what the earlier request left behind cannot be taken for a
    // result of the next one.
    state().batchActionGroup.set(std::nullopt);
    // The same set under an id the model does not know, since the id is what a request is looked
    // up by.
    auto gone = group;
    gone.id = "gone";
    view().requestCleanAll(gone);
    EXPECT_FALSE(state().showCleanAllConfirm.value());
    EXPECT_FALSE(state().batchActionGroup.value().has_value());

    // Without the question the set is cleaned at once, as the model has it now.
    setPreferences(AppSettings::HashVerification::sha256, false);
    // The id is still right but the primary is out of date, as in a menu left open while the set
    // changed. Cleaning by this copy would keep the wrong file.
    auto stale = group;
    stale.primaryPath = "/somewhere/else";
    view().requestCleanAll(stale);
    ASSERT_EQ(cleanedGroups.size(), 1u);
    EXPECT_EQ(cleanedGroups.front().primaryPath, group.primaryPath) << "the current primary, not the menu's";
    EXPECT_FALSE(state().showCleanAllConfirm.value());
    // A gone set is skipped with the question off as well, so the count stays at one.
    view().requestCleanAll(gone);
    EXPECT_EQ(cleanedGroups.size(), 1u);
}

TEST_F(GroupMenu, ShowAssetRecordOpensItsSheet)
{
    const auto& group = groupNamed("report.txt");
    run(group, "Show Asset Record");
    ASSERT_TRUE(state().assetRecordGroup.value().has_value());
    EXPECT_EQ(state().assetRecordGroup.value()->id, group.id);
    EXPECT_NE(view().openSheet("Asset Record"), nullptr);
    // The sheet is dismissed and its closing allowed to finish before the fixture takes the window
    // down.
    view().openSheet("Asset Record")->reject();
    settle();
}

TEST_F(GroupMenu, VerifyShowsEachResultInItsOwnAlert)
{
    setPreferences(AppSettings::HashVerification::sha256, true);
    const auto group = groupNamed("report.txt");
    // The second round shows that the alert can come again. It depends on OK having lowered the
    // flag in the first, since the flag has to rise anew for each result.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        run(group, "Verify with SHA-256");
        // Verification runs in the background, so the test waits for the alert count to reach one
        // in round 0 and two in round 1.
        ASSERT_TRUE(waitFor([&] { return alerts->shown.size() == static_cast<std::size_t>(round + 1); }));
        const auto& alert = alerts->shown.back();
        EXPECT_EQ(alert.title, "Verified");
        EXPECT_TRUE(alert.message.startsWith(QString::fromStdString(group.assetName + ": all 2 paths match")));
        ASSERT_EQ(alert.buttons.size(), 1u);
        EXPECT_EQ(alert.buttons.front().title, "OK");
        EXPECT_TRUE(model().showVerificationAlert.value());
        // Answers the alert with its first button, the OK checked just above.
        alerts->pending(0);
        EXPECT_FALSE(model().showVerificationAlert.value()) << "OK puts the flag down";
    }

    // A set gone since the menu was built is not verified.
    auto gone = group;
    gone.id = "gone";
    run(gone, "Verify with SHA-256");
    // Showing that nothing happens needs a wait for the background work and then for the events it
    // may have posted. Checked at once, the count would still be two even if an alert were on its
    // way.
    TaskRunner::shared().waitUntilIdle();
    settle(100);
    EXPECT_EQ(alerts->shown.size(), 2u);
}

}  // namespace geminor::test
