// The window's commands that open a file or folder with the desktop's
// default application hand the URL opener a file URL naming it byte for
// byte, also when its name is not UTF-8 (an old archive's Latin-1 name).

#include "AppTestSupport.h"

#include "app/Views/DetailPane.h"
#include "app/Views/PreviewPanel.h"
#include "platform/TextNormalization.h"

#include <QToolButton>

#include <gtest/gtest.h>

#include <glib.h>

namespace geminor::test {
namespace {

// The local path the desktop reads from the URL, as GIO's launchers do;
// none when it names no local file.
std::optional<std::string> desktopPathOf(const QUrl& url)
{
    gchar* path = g_filename_from_uri(url.toEncoded().constData(), nullptr, nullptr);
    if (path == nullptr)
        return std::nullopt;
    std::string bytes(path);
    g_free(path);
    return bytes;
}

// A copy of the report in a folder with a Latin-1 name, made the set's
// primary so that the set's own Open commands act on it too.
class OpeningALatin1Name : public WindowWithALatin1Copy {
protected:
    void SetUp() override
    {
        WindowWithALatin1Copy::SetUp();
        model().makePrimary(groupNamed("report.txt").id, latin1);
        ASSERT_TRUE(waitFor([&] { return groupNamed("report.txt").paths.front().path == latin1; }));
    }
};

const app::ActionMenuItem& itemTitled(const std::vector<app::ActionMenuItem>& items, const QString& title)
{
    for (const auto& item : items) {
        if (item.title == title)
            return item;
    }
    throw std::runtime_error("no item " + title.toStdString());
}

TEST_F(OpeningALatin1Name, EveryOpenCommandNamesTheFileTheDiskHas)
{
    ASSERT_FALSE(platform::isWellFormedUTF8(latin1));
    const std::string folder = std::filesystem::path(latin1).parent_path().string();
    // A UTF-8 name with characters a URL escapes keeps the URL it always had.
    const std::string utf8 = (tree.path() / "Caf\xC3\xA9 #1 100%").string();
    std::filesystem::create_directories(utf8);
    const auto group = groupNamed("report.txt");
    select("report.txt", "/Caf\xE9/");
    ASSERT_NE(view().selectedPath(), nullptr);
    const auto copy = *view().selectedPath();
    auto& detail = *view().detailView();
    auto& panel = *view().previewPanel();

    struct Case {
        const char* command;
        std::string opened;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"the copy's Open with Default App", latin1,
         [&] { itemTitled(detail.rowMenuItems(copy), "Open with Default App").action(); }},
        {"the detail header's Open with Default App", latin1,
         [&] { itemTitled(detail.headerMenuItems(), "Open with Default App").action(); }},
        {"the group menu's Open with Default App", latin1,
         [&] { itemTitled(view().groupMenuItems(group), "Open with Default App").action(); }},
        {"the preview's Open", latin1,
         [&] {
             view().showPreview(latin1);
             ASSERT_TRUE(waitFor([&] { return panel.preview()->path() == latin1 && panel.sizeSettled(); }));
             panel.openButton()->click();
         }},
        {"the model's folder opener on a Latin-1 folder", folder, [&] { model().uiPrompts->openFolder(folder); }},
        {"the model's folder opener on a UTF-8 folder", utf8, [&] { model().uiPrompts->openFolder(utf8); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        urls->opened.clear();
        c.run();
        ASSERT_EQ(urls->opened.size(), 1u);
        const QUrl& url = urls->opened.front();
        EXPECT_TRUE(url.isLocalFile());
        EXPECT_EQ(desktopPathOf(url), c.opened) << url.toEncoded().toStdString();
        if (platform::isWellFormedUTF8(c.opened)) {
            EXPECT_EQ(url, QUrl::fromLocalFile(QString::fromStdString(c.opened)));
        }
    }
}

}  // namespace
}  // namespace geminor::test
