#include "app/Presenters.h"

#include "app/ChosenPaths.h"
#include "app/LocalFileURL.h"
#include "app/Views/FolderChooserDialog.h"
#include "app/Views/ViewStyle.h"
#include "platform/Workspace.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <thread>

namespace geminor::app {

namespace {

QMessageBox::ButtonRole roleOf(Alert::Role role)
{
    switch (role) {
    case Alert::Role::accept:
        return QMessageBox::AcceptRole;
    case Alert::Role::reject:
        return QMessageBox::RejectRole;
    case Alert::Role::destructive:
        return QMessageBox::DestructiveRole;
    }
    return QMessageBox::AcceptRole;
}

// A message taller than a box may be on the screen (on a 1366 x 768 one, or
// the screen the box is on when smaller) scrolls in a box that fits, so
// that the box's buttons stay on the screen whatever the message's length.
void scrollWhenTall(QMessageBox& box, QLabel& informative)
{
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    const int index = grid != nullptr ? grid->indexOf(&informative) : -1;
    if (index < 0)
        return;
    const QScreen* screen = box.parentWidget() != nullptr ? box.parentWidget()->screen() : box.screen();
    const int screenHeight = std::min(768, screen != nullptr ? screen->availableGeometry().height() : 768);
    // The rest of the box (title, buttons, margins, the window's frame)
    // takes less than this.
    const int room = screenHeight - 260;
    const int width = informative.minimumWidth();
    if (informative.heightForWidth(width) <= room)
        return;
    int row = 0, column = 0, rows = 0, columns = 0;
    grid->getItemPosition(index, &row, &column, &rows, &columns);
    grid->removeWidget(&informative);
    auto* scroll = new QScrollArea(&box);
    scroll->setObjectName(QStringLiteral("alertMessageScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(&informative);
    scroll->setFixedHeight(std::max(room, 120));
    scroll->setMinimumWidth(width + scroll->verticalScrollBar()->sizeHint().width());
    grid->addWidget(scroll, row, column, rows, columns);
}

class DialogAlerts final : public AlertPresenter {
public:
    explicit DialogAlerts(std::function<QWidget*()> parent) : parent_(std::move(parent)) {}

    void present(const Alert& alert, std::function<void(int)> answer) override
    {
        auto* box = new QMessageBox(parent_());
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setIcon(alert.icon == Alert::Icon::information ? QMessageBox::Information
                     : alert.icon == Alert::Icon::critical  ? QMessageBox::Critical
                                                            : QMessageBox::Warning);
        box->setText(alert.title);
        box->setInformativeText(alert.message);
        box->setTextFormat(Qt::PlainText);
        // The informative text would otherwise guess its format: a path or
        // host that looks like markup must read as written.
        if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
            informative->setTextFormat(Qt::PlainText);
            // The box is as wide as its title by default: a short title
            // would stack a long message one or two words to a line.
            informative->setMinimumWidth(informative->fontMetrics().averageCharWidth() * 52);
            scrollWhenTall(*box, *informative);
        }
        std::vector<QAbstractButton*> buttons;
        for (const auto& button : alert.buttons)
            buttons.push_back(box->addButton(button.title, roleOf(button.role)));
        if (alert.defaultButton >= 0 && static_cast<std::size_t>(alert.defaultButton) < buttons.size())
            box->setDefaultButton(static_cast<QPushButton*>(buttons[static_cast<std::size_t>(alert.defaultButton)]));
        QObject::connect(box, &QMessageBox::buttonClicked, box, [buttons, answer](QAbstractButton* clicked) {
            for (std::size_t index = 0; index < buttons.size(); ++index) {
                if (buttons[index] == clicked) {
                    answer(static_cast<int>(index));
                    return;
                }
            }
        });
        box->setWindowModality(box->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
        box->open();
    }

private:
    std::function<QWidget*()> parent_;
};

class DialogFiles final : public FileChooser {
public:
    explicit DialogFiles(std::function<QWidget*()> parent) : parent_(std::move(parent)) {}

    void chooseFile(const QString& title, const QString& message, const QStringList& nameFilters,
                    std::function<void(std::optional<QString>)> chosen) override
    {
        auto* dialog = new QFileDialog(parent_(), title);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilters(nameFilters);
        showMessage(dialog, message);
        connectAnswer(dialog, std::move(chosen));
        dialog->open();
    }

    void chooseFolder(const QString& title, const QString& acceptLabel, const QString& message,
                      std::function<void(std::optional<QString>)> chosen) override
    {
        chooseWithOwnDialog(title, acceptLabel, message, false,
                            [chosen = std::move(chosen)](std::optional<std::vector<QString>> folders) {
                                if (!folders || folders->empty())
                                    chosen(std::nullopt);
                                else
                                    chosen(folders->front());
                            });
    }

    void chooseFolders(const QString& message, std::function<void(std::optional<std::vector<QString>>)> chosen) override
    {
        // Several folders selected in one go.
        chooseWithOwnDialog(message, QString(), QString(), true, std::move(chosen));
    }

    void chooseSaveFile(const QString& title, const QString& proposedName, const QString& nameFilter,
                        const QString& suffix, bool canCreateFolders,
                        std::function<void(std::optional<QString>)> chosen) override
    {
        auto* dialog = new QFileDialog(parent_(), title);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setOption(QFileDialog::ReadOnly, !canCreateFolders);
        dialog->setNameFilter(nameFilter);
        dialog->setDefaultSuffix(suffix);
        dialog->selectFile(proposedName);
        connectAnswer(dialog, std::move(chosen));
        dialog->open();
    }

private:
    // Folders are chosen in the application's own dialog, which lists every
    // folder whatever the bytes of its name, and answers with each path in
    // its exact spelling (ChosenPaths), however it reads as text. At home,
    // not at whatever folder the program was started from.
    void chooseWithOwnDialog(const QString& title, const QString& acceptLabel, const QString& message, bool several,
                             std::function<void(std::optional<std::vector<QString>>)> chosen)
    {
        auto* dialog = new FolderChooserDialog(parent_(), title, acceptLabel, message, several);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        auto shared = std::make_shared<std::function<void(std::optional<std::vector<QString>>)>>(std::move(chosen));
        QObject::connect(dialog, &FolderChooserDialog::foldersChosen, dialog,
                         [shared](const std::vector<std::string>& folders) {
                             auto answer = std::exchange(*shared, nullptr);
                             if (!answer)
                                 return;
                             std::vector<QString> spelled;
                             for (const auto& folder : folders)
                                 spelled.push_back(exactSpelling(folder));
                             answer(std::move(spelled));
                         });
        QObject::connect(dialog, &QDialog::rejected, dialog, [shared] {
            auto answer = std::exchange(*shared, nullptr);
            if (answer)
                answer(std::nullopt);
        });
        dialog->setWindowModality(dialog->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
        dialog->open();
    }

    // The message as a first row over the dialog's own rows: the title alone
    // sits in the window frame, where a question's explanation goes unseen.
    static void showMessage(QFileDialog* dialog, const QString& message)
    {
        auto* grid = qobject_cast<QGridLayout*>(dialog->layout());
        if (message.isEmpty() || grid == nullptr)
            return;
        struct Placed {
            QLayoutItem* item;
            int row, column, rowSpan, columnSpan;
        };
        std::vector<Placed> placed;
        for (int index = 0; index < grid->count(); ++index) {
            Placed entry{grid->itemAt(index), 0, 0, 1, 1};
            grid->getItemPosition(index, &entry.row, &entry.column, &entry.rowSpan, &entry.columnSpan);
            placed.push_back(entry);
        }
        while (grid->count() > 0)
            grid->takeAt(0);
        for (const auto& entry : placed)
            grid->addItem(entry.item, entry.row + 1, entry.column, entry.rowSpan, entry.columnSpan, entry.item->alignment());
        auto* label = new QLabel(message, dialog);
        label->setObjectName(QStringLiteral("fileDialogMessage"));
        // Paths and names from outside (an export's root) read as written.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        grid->addWidget(label, 0, 0, 1, std::max(grid->columnCount(), 1));
    }

    static void connectAnswer(QFileDialog* dialog, std::function<void(std::optional<QString>)> chosen)
    {
        auto shared = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(chosen));
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [shared](const QString& file) {
            auto answer = std::exchange(*shared, nullptr);
            if (answer)
                answer(file);
        });
        QObject::connect(dialog, &QDialog::rejected, dialog, [shared] {
            auto answer = std::exchange(*shared, nullptr);
            if (answer)
                answer(std::nullopt);
        });
    }

    std::function<QWidget*()> parent_;
};

// Presents `alert`, when there is a presenter; its answer changes nothing.
void tell(const std::shared_ptr<AlertPresenter>& alerts, const Alert& alert)
{
    if (alerts)
        alerts->present(alert, [](int) {});
}

// A warning with one OK button.
Alert notice(QString title, QString message)
{
    Alert alert;
    alert.title = std::move(title);
    alert.message = std::move(message);
    alert.buttons = {{QObject::tr("OK"), Alert::Role::accept}};
    alert.icon = Alert::Icon::warning;
    return alert;
}

// Local files and web addresses alike go to GIO by their URI, so a file's
// name never reaches a launcher script; when nothing takes one, the user is
// told where it is.
class DesktopUrls final : public UrlOpener {
public:
    explicit DesktopUrls(std::shared_ptr<AlertPresenter> alerts) : alerts_(std::move(alerts)) {}

    void open(const QUrl& url) override
    {
        auto alerts = alerts_;
        if (url.isLocalFile()) {
            // Not toLocalFile(): it reads a name that is not UTF-8 as text,
            // and the path it gives names nothing on the disk.
            const auto path = localPathOfURL(url);
            platform::Workspace::openItem(path, [alerts, path](bool taken) {
                if (!taken)
                    tell(alerts, DesktopHandoff::notOpened(path));
            });
            return;
        }
        platform::Workspace::openURI(url.toEncoded().toStdString(), [alerts, url](bool taken) {
            if (!taken)
                tell(alerts, DesktopHandoff::pageNotOpened(url));
        });
    }

private:
    std::shared_ptr<AlertPresenter> alerts_;
};

// The file manager shows the file selected; without one, its folder opens;
// without either, the user is told which folder holds it.
class WorkspaceRevealer final : public FileRevealer {
public:
    explicit WorkspaceRevealer(std::shared_ptr<AlertPresenter> alerts) : alerts_(std::move(alerts)) {}

    void reveal(const std::string& path) override
    {
        platform::Workspace::revealItems({path}, [alerts = alerts_, path](platform::Workspace::ShowOutcome outcome) {
            if (outcome == platform::Workspace::ShowOutcome::failed)
                tell(alerts, DesktopHandoff::notRevealed(path));
        });
    }

private:
    std::shared_ptr<AlertPresenter> alerts_;
};

QString displayed(const std::string& path) { return shownName(path); }

QString nameOf(const std::string& path) { return QFileInfo(displayed(path)).fileName(); }

class ThreadSleeper final : public Sleeper {
public:
    void sleep(double seconds) override { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
};

}  // namespace

Presenters Presenters::desktop(std::function<QWidget*()> parent, std::shared_ptr<AlertPresenter> alerts)
{
    Presenters presenters;
    presenters.alerts = alerts ? std::move(alerts) : std::make_shared<DialogAlerts>(parent);
    presenters.files = std::make_shared<DialogFiles>(parent);
    presenters.urls = std::make_shared<DesktopUrls>(presenters.alerts);
    presenters.revealer = std::make_shared<WorkspaceRevealer>(presenters.alerts);
    presenters.sleeper = std::make_shared<ThreadSleeper>();
    return presenters;
}

void Presenters::showFoldersOnTheDesktop(std::vector<std::string> folders, std::shared_ptr<AlertPresenter> alerts)
{
    for (auto& folder : folders) {
        platform::Workspace::showFolders({folder}, [alerts, folder](platform::Workspace::ShowOutcome outcome) {
            if (outcome == platform::Workspace::ShowOutcome::failed)
                tell(alerts, DesktopHandoff::folderNotShown(folder));
        });
    }
}

namespace DesktopHandoff {

Alert notOpened(const std::string& path)
{
    return notice(QObject::tr("Couldn't Open \u201c%1\u201d").arg(nameOf(path)),
                  QObject::tr("No application on this computer took it. It is at:\n%1").arg(displayed(path)));
}

Alert notRevealed(const std::string& path)
{
    const auto folder = QFileInfo(displayed(path)).path();
    return notice(QObject::tr("Couldn't Show \u201c%1\u201d in Files").arg(nameOf(path)),
                  QObject::tr("No file manager on this computer took it. It is in the folder:\n%1").arg(folder));
}

Alert folderNotShown(const std::string& folder)
{
    return notice(QObject::tr("Couldn't Show \u201c%1\u201d in Files").arg(nameOf(folder)),
                  QObject::tr("No file manager on this computer took it. It is at:\n%1").arg(displayed(folder)));
}

Alert pageNotOpened(const QUrl& url)
{
    return notice(QObject::tr("Couldn't Open the Web Page"),
                  QObject::tr("No web browser on this computer took it. Its address is:\n%1").arg(url.toDisplayString()));
}

}  // namespace DesktopHandoff

void FileChooser::chooseFolders(const QString& message,
                                std::function<void(std::optional<std::vector<QString>>)> chosen)
{
    chooseFolder(message, QString(), QString(), [chosen = std::move(chosen)](std::optional<QString> folder) {
        if (!folder)
            chosen(std::nullopt);
        else
            chosen(std::vector<QString>{*folder});
    });
}

void FileChooser::chooseSaveFile(const QString&, const QString&, const QString&, const QString&, bool,
                                 std::function<void(std::optional<QString>)> chosen)
{
    chosen(std::nullopt);
}

}  // namespace geminor::app
