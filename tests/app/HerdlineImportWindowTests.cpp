// File ▸ Import Herdline Duplicate Set… in the window, answered in the
// desktop's own file dialogs: each question shows its title and the model's
// message, and the import that follows publishes the export's sets.

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"

#include <QFileDialog>
#include <QLabel>
#include <QListWidget>

#include "app/Views/FolderChooserDialog.h"

#include "platform/UserDefaults.h"
#include "support/WaitUntil.h"

namespace geminor::test {

namespace {

// Stands for the root path written in the export. The test needs it to be absent on the machine,
// since the question for a local folder is asked about a root that isn't mounted. The same text
// ends the defaults key that clearDefaults() removes, so the two must stay equal.
const std::string exportRoot = "/mnt/herdline-test-pool/projects";

class HerdlineImportWindow : public WindowFixture {
protected:
    // Set in the constructor because gtest runs it before SetUp(), so the flag already holds when
    // the base fixture's SetUp() runs.
    HerdlineImportWindow() { desktopFileDialogs = true; }

    void SetUp() override
    {
        // Defaults are cleared and both files written before the base SetUp(), so the window
        // starts without a remembered root and the copies are already on disk. The two files hold
        // the same five bytes, which makes them a real pair.
        clearDefaults();
        writeFile(local / "docs/a.txt", "12345");
        writeFile(local / "docs/b.txt", "12345");
        WindowFixture::SetUp();
        // A fixed place and size keep the saved screenshots comparable from run to run.
        window().move(0, 0);
        window().resize(1100, 720);
        settle(100);
    }
    void TearDown() override
    {
        // The base goes first, so a default written while the window is being torn down is removed
        // too.
        WindowFixture::TearDown();
        clearDefaults();
    }
    // The export's root, remembered by an import, and the static-import flag
    // would carry over to the next test's window.
    static void clearDefaults()
    {
        auto& defaults = platform::UserDefaults::standard();
        defaults.remove("app.norvale.geminor.herdlineRoot.posix." + exportRoot);
        defaults.remove(GeminorModel::isStaticImportKey);
    }

    // The file or folder dialog open over the window with this title.
    template <class Dialog = QFileDialog>
    Dialog* openDialog(const QString& title)
    {
        // Stays null when no visible dialog gets the title in time, so callers assert on the
        // result before using it.
        Dialog* found = nullptr;
        waitFor([&] {
            for (auto* dialog : window().findChildren<Dialog*>()) {
                if (dialog->isVisible() && dialog->windowTitle() == title)
                    found = dialog;
            }
            return found != nullptr;
        });
        return found;
    }
    static QString messageOf(QDialog& dialog)
    {
        // A missing label and a hidden one both give an empty string, so comparing with the
        // expected text also proves that the message is visible.
        auto* label = dialog.findChild<QLabel*>(QStringLiteral("fileDialogMessage"));
        return label != nullptr && label->isVisible() ? label->text() : QString();
    }

    // Must be declared before local, whose initializer calls exports.path(); members are
    // initialized in declaration order.
    geminor::testing::TempFolder exports{"geminor-herdline-window"};
    std::filesystem::path local = exports.path() / "local";
};

}  // namespace

TEST_F(HerdlineImportWindow, TheQuestionsShowTheirMessagesAndTheImportFollowsTheAnswers)
{
    ASSERT_FALSE(std::filesystem::exists(exportRoot)) << "the export's root must not exist here";
    auto* importCommand = command(QStringLiteral("Import Herdline Duplicate Set\u2026"));
    ASSERT_NE(importCommand, nullptr);
    importCommand->trigger();

    auto* chooser = openDialog(QStringLiteral("Import Herdline Duplicate Set"));
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(messageOf(*chooser).toStdString(), "Choose a duplicate-set JSON exported by Herdline.");
    chooser->setDirectory(QString::fromStdString(std::string(GEMINOR_FIXTURES_DIR) + "/herdline"));
    settle(100);
    save(composed(window(), {chooser}), "herdline-choose-export");
    // The dialog's answer, as its Open button gives it once the file is picked.
    emit chooser->fileSelected(QString::fromStdString(std::string(GEMINOR_FIXTURES_DIR) + "/herdline/two-sets.json"));
    // Emitting the signal doesn't close the dialog. QDialog treats close() as a reject, so it has
    // to come after the answer.
    chooser->close();

    auto* locate = openDialog<app::FolderChooserDialog>(QStringLiteral("Locate Local Folder"));
    // If the import ended in an alert instead of this question, the failure text quotes that
    // alert.
    ASSERT_NE(locate, nullptr) << (alerts->shown.empty() ? std::string("no alert")
                                                         : (alerts->shown[0].title + QStringLiteral(": ") +
                                                            alerts->shown[0].message).toStdString());
    EXPECT_EQ(messageOf(*locate).toStdString(),
              "\u201c" + exportRoot + "\u201d isn\u2019t mounted here. Choose the local folder for path \u201c" +
                  exportRoot + "\u201d that corresponds to it \u2014 the duplicate file paths will be resolved under it.");
    locate->setDirectory(exports.path().string());
    // The row for "local" can be looked up only once the chooser has listed the folder.
    ASSERT_TRUE(waitFor([&] { return locate->isListed(); }));
    const auto rows = locate->list()->findItems(QStringLiteral("local"), Qt::MatchExactly);
    ASSERT_EQ(rows.size(), 1);
    rows.front()->setSelected(true);
    settle(200);
    save(composed(window(), {locate}), "herdline-locate-local-folder");
    QTest::mouseClick(locate->acceptButton(), Qt::LeftButton);

    ASSERT_TRUE(waitFor([&] { return !alerts->shown.empty(); }, geminor::testing::kPatience));
    // One set imported and one skipped account for the two sets of the export.
    EXPECT_EQ(alerts->shown[0].title.toStdString(), "Imported 1 duplicate set");
    EXPECT_TRUE(alerts->shown[0].message.startsWith(QStringLiteral("1 reported set was skipped: ")))
        << alerts->shown[0].message.toStdString();
    ASSERT_TRUE(waitFor([&] { return model().filteredGroups.value().size() == 1; }));
    EXPECT_TRUE(model().isStaticImport().value());
    ASSERT_EQ(model().sourceFolders().value().size(), 1u);
    // The source folder is the local folder picked in the chooser, not its parent and not the root
    // named in the export.
    EXPECT_EQ(model().sourceFolders().value()[0].path, local.string());
    // Collected in a set, so the order of the copies within the group doesn't matter.
    std::set<std::string> copies;
    for (const auto& copy : model().filteredGroups.value()[0]->paths)
        copies.insert(copy.path);
    EXPECT_EQ(copies, (std::set<std::string>{(local / "docs/a.txt").string(), (local / "docs/b.txt").string()}));
}

}  // namespace geminor::test
