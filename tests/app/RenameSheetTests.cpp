// The rename sheet: when Rename is offered, its keys, and renames through
// the window that the model refuses or that would replace another file.

#include "AppTestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/Views/RenameSheet.h"

namespace geminor::test {

namespace {

// Reads the raw bytes, with no newline translation, so two results compare exactly. A file that
// cannot be opened gives an empty string, not an error.
std::string contents(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(RenameSheet, OffersRenameForAnyOtherNonEmptyNameAndItsKeysFollow)
{
    // Starts at the current name, which is why Rename is disabled as the sheet opens. The sheet
    // works on this object and the counters by reference, so they are declared before it.
    app::Observable<std::string> newName{std::string("photo.jpg")};
    int renames = 0;
    int cancels = 0;
    app::RenameSheet sheet("photo.jpg", newName, [&] { ++renames; }, [&] { ++cancels; });
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    EXPECT_FALSE(sheet.renameButton()->isEnabled()) << "the current name as it opens";

    struct Case {
        const char* typed;
        bool enabled;
    };
    // Only the empty name and the exact current name disable Rename. Blanks, a slash, a change of
    // case or a trailing space all count as another name. The current name comes again at the end
    // to show that Rename is disabled after having been enabled.
    const Case cases[] = {
        {"photo.jpg", false}, {"", false},          {"   ", true},       {"a/b", true},
        {"photo.png", true},  {"Photo.jpg", true},  {"photo.jpg ", true}, {"photo.jpg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto* field = sheet.field();
        // Typing nothing would leave the selected text in place, so Backspace empties the field
        // first; the empty case depends on it.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, QString::fromUtf8(c.typed));
        EXPECT_EQ(newName.value(), c.typed) << "every keystroke reaches the state";
        EXPECT_EQ(sheet.renameButton()->isEnabled(), c.enabled);
        EXPECT_EQ(app::RenameSheet::canRename(QString::fromUtf8(c.typed), "photo.jpg"), c.enabled);
        // The counter runs on across the cases, so each one is measured against its own start:
        // "photo.png" adds one, "" adds none.
        const int before = renames;
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(renames, before + (c.enabled ? 1 : 0)) << "Return renames only while Rename can";
    }
    QTest::keyClick(sheet.field(), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    const auto* current = sheet.findChild<QLabel*>("currentName");
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->text(), "Current: photo.jpg");
    // Plain text keeps a file name that contains markup from being rendered as rich text.
    EXPECT_EQ(current->textFormat(), Qt::PlainText);
}

class RenameInWindow : public WindowFixture {
protected:
    // Opens the sheet for the plain copy of report.txt and renames it to `name`.
    void renameTo(const std::string& name)
    {
        selectPlainCopy("report.txt", "Old/");
        view().renameSelectedPath();
        auto* sheet = qobject_cast<app::RenameSheet*>(view().openSheet("Rename"));
        // A failed assertion returns from this helper only; the calling test still runs its own
        // checks.
        ASSERT_NE(sheet, nullptr);
        sheet->field()->selectAll();
        QTest::keyClicks(sheet->field(), QString::fromStdString(name));
        ASSERT_TRUE(sheet->renameButton()->isEnabled());
        sheet->renameButton()->click();
        // The sheet closes for refused names too, so this says nothing about the outcome; each
        // test waits for its own sign of that.
        EXPECT_TRUE(waitFor([&] { return view().openSheet("Rename") == nullptr; })) << "the sheet closes";
        EXPECT_FALSE(state().showRenameSheet.value());
    }
};

TEST_F(RenameInWindow, ANameWithASlashIsRefusedInTheModelsWords)
{
    renameTo("a/b");
    ASSERT_TRUE(waitFor([&] { return model().lastErrorMessage.value().has_value(); }));
    EXPECT_NE(model().lastErrorMessage.value()->find("Couldn't rename to \u201ca/b\u201d"), std::string::npos)
        << *model().lastErrorMessage.value();
    EXPECT_TRUE(std::filesystem::exists(tree.path() / "Old/report.txt"));
}

TEST_F(RenameInWindow, ATakenNameLeavesBothFilesAsTheyWere)
{
    const auto sibling = tree.path() / "Old/taken.txt";
    writeFile(sibling, "someone else's");
    const auto original = contents(tree.path() / "Old/report.txt");
    renameTo("taken.txt");
    // The error marks the end of the attempt, so the files are compared only after it.
    ASSERT_TRUE(waitFor([&] { return model().lastErrorMessage.value().has_value(); }));
    EXPECT_EQ(contents(sibling), "someone else's");
    EXPECT_EQ(contents(tree.path() / "Old/report.txt"), original);
}

TEST_F(RenameInWindow, AFreeNameRenamesTheCopy)
{
    renameTo("renamed.txt");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(tree.path() / "Old/renamed.txt"); }));
    EXPECT_FALSE(std::filesystem::exists(tree.path() / "Old/report.txt"));
    // The new file can appear before the work behind the rename has ended. Draining the tasks and
    // then the events lets a late error show up before its absence is checked.
    TaskRunner::shared().waitUntilIdle();
    settle(100);
    EXPECT_FALSE(model().lastErrorMessage.value().has_value());
}

}  // namespace geminor::test
