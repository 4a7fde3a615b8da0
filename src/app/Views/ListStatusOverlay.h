#pragma once
// The one view over the list area: a progress card centred over the list, or
// an empty state over all of it; hidden when nothing is chosen, so every
// click reaches the list.

#include <QWidget>

#include "app/Views/ListStatusContent.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace geminor::app {

class BusyIndicator;
class EmptyStateWidget;

// A card's content in a vertical stack (centred, spacing 8). Framed, it is
// padded 24 by 16 on a translucent rounded rectangle of the window's colour
// (radius 10) with a soft shadow of radius 4; plain, it is the stack alone.
class StatusCard : public QWidget {
    Q_OBJECT
public:
    explicit StatusCard(QWidget* parent = nullptr);
    void setFramed(bool framed);
    bool isFramed() const { return framed_; }
    QVBoxLayout* stack() const { return stack_; }

    // Room around the card for its shadow.
    static constexpr int shadowRadius = 4;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* stack_ = nullptr;
    bool framed_ = false;
};

// The area that adds a source folder: all of it takes the click (pointing
// hand over it), and Return, Enter or Space while it has the focus.
class AddSourceFolderState : public QWidget {
    Q_OBJECT
public:
    explicit AddSourceFolderState(QWidget* parent = nullptr);

signals:
    void activated();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool pressed_ = false;
};

class ListStatusOverlay : public QWidget {
    Q_OBJECT
public:
    // Stands over `list`, following its size.
    explicit ListStatusOverlay(QWidget* list);

    void apply(const ListStatusView& view);
    const ListStatusView& view() const { return view_; }

    // The view on screen, none while hidden.
    QWidget* current() const { return current_; }
    StatusCard* cleanupCard() const { return cleanupCard_; }
    StatusCard* busyCard() const { return busyCard_; }
    QProgressBar* cleanupBar() const { return cleanupBar_; }
    QLabel* cleanupLine() const { return cleanupLine_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QLabel* busyText() const { return busyText_; }
    EmptyStateWidget* noMatchesState() const { return noMatches_; }
    EmptyStateWidget* noDuplicatesState() const { return noDuplicates_; }
    AddSourceFolderState* addSourceFolderState() const { return addFolder_; }

    // Steps of the cleanup bar: fine enough for a smooth bar, far inside an int.
    static constexpr int barSteps = 10000;

signals:
    void cancelCleanupRequested();
    void chooseSourceFolderRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QWidget* list_ = nullptr;
    ListStatusView view_;
    QWidget* current_ = nullptr;
    StatusCard* cleanupCard_ = nullptr;
    QProgressBar* cleanupBar_ = nullptr;
    QLabel* cleanupLine_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    StatusCard* busyCard_ = nullptr;
    BusyIndicator* busySpinner_ = nullptr;
    QLabel* busyText_ = nullptr;
    EmptyStateWidget* noMatches_ = nullptr;
    EmptyStateWidget* noDuplicates_ = nullptr;
    AddSourceFolderState* addFolder_ = nullptr;
};

}  // namespace geminor::app
