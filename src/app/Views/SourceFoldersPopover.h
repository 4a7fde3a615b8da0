#pragma once

#include <QFrame>

#include <functional>
#include <memory>
#include <vector>

#include "app/Views/BreadcrumbSourceFolderRow.h"

class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace geminor {
class GeminorModel;
}

namespace geminor::app {

// The source folders under the toolbar's Folders button: the list with its
// remove buttons, Add Folder and Remove All, or an empty state that adds a
// folder when clicked. A popup, so an outside click closes it.
class SourceFoldersPopover : public QFrame {
    Q_OBJECT
public:
    SourceFoldersPopover(std::shared_ptr<GeminorModel> model, QWidget* parent = nullptr);

    // Rebuilds the rows and the enabled states from the model.
    void refresh();
    // Opens under `anchor` (the Folders button).
    void popUp(QWidget* anchor);

    QToolButton* addButton() const { return add_; }
    QPushButton* removeAllButton() const { return removeAll_; }
    QWidget* emptyState() const { return empty_; }
    QScrollArea* list() const { return scroll_; }
    const std::vector<BreadcrumbSourceFolderRow*>& rows() const { return rowWidgets_; }
    // How the rows ask the file system about their folders; tests stand in
    // a slow or hung volume.
    void setProber(FolderProber prober) { prober_ = std::move(prober); }

signals:
    void chooseFolder();
    void closed();

protected:
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildRows(const std::vector<SourceFolder>& folders);

    std::shared_ptr<GeminorModel> model_;
    QToolButton* add_ = nullptr;
    QWidget* empty_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* rows_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QFrame* footerDivider_ = nullptr;
    QWidget* footer_ = nullptr;
    QPushButton* removeAll_ = nullptr;
    // Kept while the folders stay the same, so that a row asks the file
    // system once each time it comes on screen, not at every refresh.
    std::vector<BreadcrumbSourceFolderRow*> rowWidgets_;
    std::vector<SourceFolder> rowFolders_;
    FolderProber prober_;
};

}  // namespace geminor::app
