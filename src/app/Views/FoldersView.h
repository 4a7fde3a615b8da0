#pragma once
// Folders mode's list: the outline of identical folders with, centred over
// it, what the model is busy with or why the list is empty. Main thread only.

#include <QFrame>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "app/Views/DuplicateFoldersOutline.h"
#include "app/Views/FolderModeTexts.h"

class QLabel;

namespace geminor {
class GeminorModel;
}

namespace geminor::app {

class EmptyStateWidget;

// A spinner above a caption, on the card look without its shadow.
class FolderProgressCard : public QFrame {
    Q_OBJECT
public:
    explicit FolderProgressCard(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* label_ = nullptr;
};

class FoldersView : public QWidget {
    Q_OBJECT
public:
    struct Context {
        std::shared_ptr<GeminorModel> model;
        std::function<std::string()> searchText;
        DuplicateFoldersOutlineView::MenuBuilder menuItems;
        // The window's list-area overlay while a cleanup or a promotion runs,
        // made over the given view, which it covers as it chooses; none shows
        // the model's progress line on a card.
        std::function<QWidget*(QWidget* parent)> listStatusOverlay;
    };

    FoldersView(Context context, QWidget* parent = nullptr);

    // Hands the outline the model's groups (it reloads only on a new version)
    // and chooses the overlay anew.
    void refresh();

    DuplicateFoldersOutlineView* outline() const { return outline_; }
    const FolderOverlay& overlay() const { return overlay_; }
    // The widget over the outline now; none when it shows uncovered.
    QWidget* overlayWidget() const;

private:
    void showOverlay(const FolderOverlay& choice);

    Context context_;
    DuplicateFoldersOutlineView* outline_ = nullptr;
    FolderProgressCard* card_ = nullptr;
    EmptyStateWidget* empty_ = nullptr;
    QWidget* listStatus_ = nullptr;
    FolderOverlay overlay_;
    bool shownOnce_ = false;
};

}  // namespace geminor::app
