/*
 * A folder dialog that lists one directory at a time without blocking the main thread. Every move,
 * whether by Up, Home, opening a row or the hidden box, goes through setDirectory, which clears
 * the rows and starts a thread to read the folder. The result is queued back to showListing, which
 * drops it unless it answers the newest request. Paths are kept as raw bytes throughout, and the
 * converted text is only for display. choose reports the selected rows, or the current folder when
 * none is selected.
 */
#include "FolderChooserDialog.h"

#include "app/Views/ViewStyle.h"
#include "platform/FileManager.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace geminor::app {

namespace {

// The root already ends in a slash: "/" and "usr" give "/usr", not "//usr", while "/home" and
// "docs" give "/home/docs".
std::string joined(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

QString displayed(const std::string& bytes) { return shownName(bytes); }

// The subfolders of `folder` this user can open (links to folders
// included), by name; or why the folder could not be read.
std::vector<std::string> subfolders(const std::string& folder, std::string& failure)
{
    std::vector<std::string> names;
    auto listed = platform::FileManager::contentsOfDirectory(folder, names);
    if (!listed.ok()) {
        // showListing recognises a failed read by this text not being empty.
        failure = listed.description;
        return {};
    }
    std::vector<std::string> folders;
    for (auto& name : names) {
        const auto path = joined(folder, name);
        struct stat info;
        // stat follows links, so a link to a folder counts and a broken one is left out. Listing a
        // folder needs read permission and reaching its entries needs execute permission, hence
        // both.
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(path.c_str(), R_OK | X_OK) == 0)
            folders.push_back(std::move(name));
    }
    return folders;
}

}  // namespace

FolderChooserDialog::FolderChooserDialog(QWidget* parent, const QString& title, const QString& acceptLabel,
                                         const QString& message, bool several)
    : QDialog(parent)
{
    setWindowTitle(title);
    setObjectName(QStringLiteral("folderChooser"));
    resize(560, 420);
    auto* layout = new QVBoxLayout(this);
    if (!message.isEmpty()) {
        auto* text = new QLabel(message, this);
        text->setObjectName(QStringLiteral("fileDialogMessage"));
        // Paths and names from outside (an export's root) read as written.
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        layout->addWidget(text);
    }

    auto* bar = new QHBoxLayout();
    up_ = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogToParent), tr("Up"), this);
    up_->setObjectName(QStringLiteral("folderChooserUp"));
    up_->setAutoDefault(false);
    connect(up_, &QPushButton::clicked, this, [this] {
        // "/home/docs" has its last slash at 5 and gives "/home". "/home" has it at 0, where the
        // cut would leave an empty path, so the root is used.
        const auto slash = directory_.find_last_of('/');
        setDirectory(slash == 0 || slash == std::string::npos ? "/" : directory_.substr(0, slash));
    });
    bar->addWidget(up_);
    auto* home = new QPushButton(style()->standardIcon(QStyle::SP_DirHomeIcon), tr("Home"), this);
    home->setObjectName(QStringLiteral("folderChooserHome"));
    home->setAutoDefault(false);
    connect(home, &QPushButton::clicked, this,
            [this] { setDirectory(QFile::encodeName(QDir::homePath()).toStdString()); });
    bar->addWidget(home);
    location_ = new QLabel(this);
    location_->setObjectName(QStringLiteral("folderChooserLocation"));
    location_->setTextFormat(Qt::PlainText);
    location_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bar->addWidget(location_, 1);
    layout->addLayout(bar);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("folderChooserList"));
    list_->setSelectionMode(several ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
    // Activation follows the platform's habit, a double click or Return for instance, and a single
    // click can stay a mere selection.
    connect(list_, &QListWidget::itemActivated, this, &FolderChooserDialog::enter);
    layout->addWidget(list_, 1);
    problem_ = new QLabel(this);
    problem_->setObjectName(QStringLiteral("folderChooserProblem"));
    problem_->setTextFormat(Qt::PlainText);
    problem_->setWordWrap(true);
    problem_->hide();
    layout->addWidget(problem_);

    hidden_ = new QCheckBox(tr("Show hidden folders"), this);
    hidden_->setObjectName(QStringLiteral("folderChooserShowHidden"));
    // The hidden names are filtered in showListing and not kept, so the folder is read again.
    connect(hidden_, &QCheckBox::toggled, this, [this] { setDirectory(directory_); });
    auto* buttons = new QDialogButtonBox(this);
    accept_ = buttons->addButton(acceptLabel.isEmpty() ? tr("Choose") : acceptLabel, QDialogButtonBox::AcceptRole);
    accept_->setObjectName(QStringLiteral("folderChooserAccept"));
    // Return in the list opens the folder; it does not choose it as well
    // (keyPressEvent).
    accept_->setAutoDefault(false);
    auto* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setAutoDefault(false);
    connect(accept_, &QPushButton::clicked, this, &FolderChooserDialog::choose);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* bottom = new QHBoxLayout();
    bottom->addWidget(hidden_);
    bottom->addStretch(1);
    bottom->addWidget(buttons);
    layout->addLayout(bottom);

    // Has to come last: setDirectory uses the list, the labels and the Up button at once, and the
    // listing it starts will read the checkbox.
    setDirectory(QFile::encodeName(QDir::homePath()).toStdString());
}

void FolderChooserDialog::setDirectory(std::string folder)
{
    // Up relies on there being no trailing slash: "/home/docs/" becomes "/home/docs". The size
    // test keeps the root's only slash.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    directory_ = std::move(folder);
    // Stays false until the listing of this very folder has arrived.
    listed_ = false;
    // Numbers the requests. If folder A is request 4 and B is request 5, a late answer for A
    // carries 4 and is ignored.
    const auto generation = ++generation_;
    // Rows hold only names, and pathOf joins them to directory_, so the old rows must go in the
    // same step that changes the folder.
    list_->clear();
    problem_->hide();
    location_->setText(displayed(directory_));
    up_->setEnabled(directory_ != "/");
    // Becomes null when the dialog is destroyed. The thread only carries it along; it is tested
    // and used on the main thread, where the dialog lives.
    QPointer<FolderChooserDialog> self = this;
    // Reading a slow or remote disk could take long, so it happens here on a copy of the path, as
    // directory_ may change meanwhile. The thread touches no widget.
    std::thread([self, generation, folder = directory_] {
        std::string failure;
        auto names = subfolders(folder, failure);
        QMetaObject::invokeMethod(
            qApp,
            [self, generation, names = std::move(names), failure = std::move(failure)]() mutable {
                if (self)
                    self->showListing(generation, std::move(names), failure);
            },
            Qt::QueuedConnection);
    }).detach();
}

void FolderChooserDialog::showListing(std::uint64_t generation, std::vector<std::string> names,
                                      const std::string& failure)
{
    if (generation != generation_)
        return;  // another folder was asked for meanwhile
    listed_ = true;
    // After a failure the names are empty, so the list stays blank beneath the shown reason.
    if (!failure.empty()) {
        problem_->setText(QString::fromStdString(failure));
        problem_->show();
    }
    std::vector<std::pair<QString, std::string>> rows;
    for (auto& name : names) {
        if (!hidden_->isChecked() && name.starts_with('.'))
            continue;
        // std::move is only a cast here: displayed has finished reading the name before the pair
        // takes its bytes.
        rows.emplace_back(displayed(name), std::move(name));
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        const int order = a.first.localeAwareCompare(b.first);
        // Different bytes can look alike or compare equal in the user's language; comparing the
        // bytes then gives a fixed order.
        return order != 0 ? order < 0 : a.second < b.second;
    });
    const QIcon icon = style()->standardIcon(QStyle::SP_DirIcon);
    for (const auto& [shown, bytes] : rows) {
        auto* item = new QListWidgetItem(icon, shown, list_);
        // The shown text may not convert back to the same bytes, so pathOf builds the path from
        // this copy.
        item->setData(nameBytesRole, QByteArray::fromStdString(bytes));
        item->setToolTip(displayed(joined(directory_, bytes)));
    }
}

std::string FolderChooserDialog::pathOf(const QListWidgetItem* item) const
{
    return joined(directory_, item->data(nameBytesRole).toByteArray().toStdString());
}

void FolderChooserDialog::enter(QListWidgetItem* item)
{
    if (item != nullptr)
        setDirectory(pathOf(item));
}

void FolderChooserDialog::keyPressEvent(QKeyEvent* event)
{
    // The list opens its current row on Return and Enter, then passes the
    // key on, and a dialog clicks its default button on it, which the
    // button box makes of the accept button: here the key ends. A button
    // that has the focus is pressed, as Space presses it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // With the focus in the list the cast gives null, and the key goes no further.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button != nullptr && button->isEnabled())
            button->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void FolderChooserDialog::choose()
{
    std::vector<std::string> chosen;
    for (int row = 0; row < list_->count(); ++row) {
        if (list_->item(row)->isSelected())
            chosen.push_back(pathOf(list_->item(row)));
    }
    // No selection means the folder being shown, so the dialog can choose the folder the user is
    // in.
    if (chosen.empty())
        chosen.push_back(directory_);
    // Emitted before accept, so directly connected receivers have the paths before the dialog
    // closes.
    emit foldersChosen(chosen);
    accept();
}

}  // namespace geminor::app
