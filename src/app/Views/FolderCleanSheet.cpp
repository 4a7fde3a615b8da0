/*
 * Shows a prepared folder cleanup confirmation and turns the user's answer into at most one
 * callback. The constructor lays out the texts and wires the buttons, and the dialog's own
 * rejection too, to finish(). That method closes the sheet before the chosen action runs and
 * ignores later calls.
 */
#include "app/Views/FolderCleanSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/Views/SheetStyle.h"
#include "app/Views/ViewStyle.h"

namespace geminor::app {

FolderCleanSheet::FolderCleanSheet(const FolderCleanConfirmation& confirmation, Actions actions, QWidget* parent)
    : QDialog(parent), actions_(std::move(actions))
{
    setObjectName(QStringLiteral("folderCleanSheet"));
    setWindowTitle(qtText(confirmation.title));
    setFixedWidth(680);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    auto* title = plainLabel(this, qtText(confirmation.title));
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    titleFont.setPointSizeF(titleFont.pointSizeF() + 1);
    title->setFont(titleFont);
    title->setWordWrap(true);
    column->addWidget(title);

    // Paths and names the user's folders hold read literally.
    message_ = plainLabel(this, qtText(confirmation.message));
    message_->setObjectName(QStringLiteral("folderCleanMessage"));
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(message_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = sheetButton(tr("Cancel"), this);
    buttons->addWidget(cancel_);
    // Without a secondary label there is no second button: secondary_ stays null and
    // actions_.secondary is not called.
    if (confirmation.secondaryLabel) {
        secondary_ = sheetButton(qtText(*confirmation.secondaryLabel), this);
        buttons->addWidget(secondary_);
        connect(secondary_, &QPushButton::clicked, this, [this] { finish(actions_.secondary); });
    }
    action_ = sheetButton(qtText(confirmation.actionLabel), this);
    buttons->addWidget(action_);
    column->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, [this] { finish({}); });
    connect(action_, &QPushButton::clicked, this, [this] { finish(actions_.confirm); });
    // Escape rejects: it cancels like the button.
    connect(this, &QDialog::rejected, this, [this] { finish({}); });
    // Space presses the focused button, so the initial focus goes to the answer that changes
    // nothing.
    cancel_->setFocus();
}

QString FolderCleanSheet::message() const { return message_->text(); }

void FolderCleanSheet::finish(const std::function<void()>& action)
{
    if (finished_)
        return;
    // Set before close(), because closing a visible QDialog rejects it and the rejected signal
    // calls finish() again with an empty action.
    finished_ = true;
    // Copied first: `action` can refer to a member of actions_, which is gone if closing deletes
    // the sheet.
    const auto run = action;
    close();
    if (run)
        run();
}

}  // namespace geminor::app
