#pragma once

#include <QDialog>

#include <cstdint>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace geminor::app {

// The application's own folder chooser: the subfolders of one folder, read
// as the file system names them, so that a name that is not UTF-8 is listed
// too (shown as the rest of the window shows it, with "\xHH" for the bytes
// that are not text) and chosen byte for byte. Opens a folder by double
// click, Return or Enter, goes up and home by its buttons. Only the accept
// button chooses (Return never does): the selected folders, or the folder
// listed when none is selected.
// The listing is read on a thread of its own: a hung volume never holds the
// window. Main thread only.
//
// Qt's own file dialog cannot stand in: it leaves out every name that is not
// valid in the locale's encoding.
class FolderChooserDialog : public QDialog {
    Q_OBJECT
public:
    // The role of a row's data holding the folder's name as its bytes (a QByteArray).
    static constexpr int nameBytesRole = Qt::UserRole + 1;

    FolderChooserDialog(QWidget* parent, const QString& title, const QString& acceptLabel, const QString& message,
                        bool several);

    // The folder listed, as the file system names it.
    const std::string& directory() const { return directory_; }
    // Lists `folder` (an absolute path, its exact bytes).
    void setDirectory(std::string folder);
    // True once the listing of the folder now shown has arrived.
    bool isListed() const { return listed_; }

    QListWidget* list() const { return list_; }
    QPushButton* acceptButton() const { return accept_; }

signals:
    // The chosen folders' absolute paths, as the file system names them.
    void foldersChosen(const std::vector<std::string>& folders);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showListing(std::uint64_t generation, std::vector<std::string> names, const std::string& failure);
    void enter(QListWidgetItem* item);
    void choose();
    std::string pathOf(const QListWidgetItem* item) const;

    std::string directory_;
    std::uint64_t generation_ = 0;
    bool listed_ = false;
    QLabel* location_ = nullptr;
    QLabel* problem_ = nullptr;
    QListWidget* list_ = nullptr;
    QCheckBox* hidden_ = nullptr;
    QPushButton* up_ = nullptr;
    QPushButton* accept_ = nullptr;
};

}  // namespace geminor::app
