/*
 * Stacks an outline, a progress card and an empty-state message in one grid cell and picks what
 * lies over the outline. Each refresh passes the model's groups to the outline, then asks
 * folderListOverlay for a choice; showOverlay swaps the widgets only when that choice differs from
 * the last one or none was shown yet. An overlay from the window's factory takes the card's place
 * for the list status and is dropped once the choice moves on. Nothing here subscribes to the
 * model, so the owner calls refresh after a change.
 */
#include "app/Views/FoldersView.h"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/Views/BusyIndicator.h"
#include "app/Views/EmptyStateWidget.h"
#include "app/Views/ViewStyle.h"
#include "model/GeminorModel.h"

namespace geminor::app {

FolderProgressCard::FolderProgressCard(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("folderProgressCard"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(8);
    auto* spinner = new BusyIndicator(this);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    label_ = plainLabel(this);
    label_->setFont(captionFont(this));
    label_->setAlignment(Qt::AlignCenter);
    setForeground(label_, secondaryColour(this));
    column->addWidget(label_, 0, Qt::AlignHCenter);
    // Maximum caps the card at its size hint, so it stays small in the middle of the cell.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
}

void FolderProgressCard::setText(const QString& text) { label_->setText(text); }
QString FolderProgressCard::text() const { return label_->text(); }

// Replaces QFrame's own painting, so no frame is drawn, only a rounded panel in the window colour
// at 92% opacity. The spinner and the label are child widgets and paint themselves above it.
void FolderProgressCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 10, 10);
    QColor background = palette().color(QPalette::Window);
    background.setAlphaF(0.92f);
    painter.fillPath(path, background);
}

FoldersView::FoldersView(Context context, QWidget* parent) : QWidget(parent), context_(std::move(context))
{
    setObjectName(QStringLiteral("duplicateFoldersView"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    outline_ = new DuplicateFoldersOutlineView(this);
    grid->addWidget(outline_, 0, 0);
    card_ = new FolderProgressCard(this);
    card_->hide();
    grid->addWidget(card_, 0, 0, Qt::AlignCenter);
    empty_ = new EmptyStateWidget("folder", tr("No Identical Folders"), QString(), this);
    empty_->setObjectName(QStringLiteral("noIdenticalFolders"));
    empty_->hide();
    grid->addWidget(empty_, 0, 0, Qt::AlignCenter);
    // Comes last because refresh uses the outline, the card and the empty state; context_.model
    // must be set by now.
    refresh();
}

void FoldersView::refresh()
{
    auto& model = *context_.model;
    outline_->update(model.visibleFolderGroups.value(), model.visibleFolderGroupsVersion.value(),
                     context_.menuItems);
    const auto choice =
        folderListOverlay(FolderModeInput::of(model, context_.searchText ? context_.searchText() : std::string()));
    // overlay_ starts with a default value that the first choice may equal, so shownOnce_ forces
    // the first showOverlay. Later an equal choice leaves the widgets alone, except that cleanup
    // progress shown on the card is still renewed.
    if (choice == overlay_ && shownOnce_) {
        if (choice.kind == FolderOverlay::Kind::listStatus && listStatus_ == nullptr && model.isCleaningUp.value())
            card_->setText(qtText(model.cleanupProgress.value()));
        return;
    }
    shownOnce_ = true;
    showOverlay(choice);
}

void FoldersView::showOverlay(const FolderOverlay& choice)
{
    using Kind = FolderOverlay::Kind;
    overlay_ = choice;
    auto& model = *context_.model;
    // The pointer is cleared at once, while deleteLater leaves the deletion to the event loop. A
    // later list status therefore makes a new overlay.
    if (listStatus_ != nullptr && choice.kind != Kind::listStatus) {
        listStatus_->deleteLater();
        listStatus_ = nullptr;
    }
    card_->hide();
    empty_->hide();
    switch (choice.kind) {
    case Kind::none:
        break;
    case Kind::listStatus:
        // The window's overlay stands over this view and places itself.
        if (listStatus_ == nullptr && context_.listStatusOverlay)
            listStatus_ = context_.listStatusOverlay(this);
        // Without a factory, or when it answers null, the card stands in.
        if (listStatus_ != nullptr) {
            listStatus_->raise();
            break;
        }
        card_->setText(model.isCleaningUp.value() ? qtText(model.cleanupProgress.value())
                                                  : tr("Promoting primaries\u2026"));
        card_->show();
        card_->raise();
        break;
    case Kind::progressCard:
        card_->setText(qtText(choice.text));
        card_->show();
        card_->raise();
        break;
    case Kind::emptyState: {
        // The description changes with the state; the widget is cheap to remake.
        auto* grid = static_cast<QGridLayout*>(layout());
        auto* next = new EmptyStateWidget("folder", tr("No Identical Folders"), qtText(choice.text), this);
        next->setObjectName(QStringLiteral("noIdenticalFolders"));
        // replaceWidget hands back the old layout item, which the caller must delete; the old
        // widget is not deleted with it and goes separately below.
        delete grid->replaceWidget(empty_, next);
        empty_->deleteLater();
        empty_ = next;
        grid->setAlignment(empty_, Qt::AlignCenter);
        empty_->show();
        empty_->raise();
        break;
    }
    }
}

QWidget* FoldersView::overlayWidget() const
{
    switch (overlay_.kind) {
    case FolderOverlay::Kind::none:
        return nullptr;
    case FolderOverlay::Kind::listStatus:
        return listStatus_ != nullptr ? listStatus_ : static_cast<QWidget*>(card_);
    case FolderOverlay::Kind::progressCard:
        return card_;
    case FolderOverlay::Kind::emptyState:
        return empty_;
    }
    return nullptr;
}

}  // namespace geminor::app
