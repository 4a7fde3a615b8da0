/*
 * Builds a dialog that edits one name and reports the choice through two callbacks. A keystroke
 * goes from the line edit into the shared `newName_` observable, and refresh() then asks
 * canRename() whether the Rename button may be used. The dialog holds that observable by
 * reference, so it must outlive the sheet. Renaming leaves the sheet open unless the callback
 * closes it, while Cancel falls back to reject() when no callback was given.
 */
#include "RenameSheet.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/Views/ViewStyle.h"

namespace geminor::app {

// The comparison is exact and case-sensitive, so changing "Photo.jpg" to "photo.jpg" counts as a
// new name.
bool RenameSheet::canRename(const QString& newName, const QString& currentName)
{
    return !newName.isEmpty() && newName != currentName;
}

RenameSheet::RenameSheet(QString currentName, Observable<std::string>& newName, std::function<void()> onRename,
                         std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent), currentName_(std::move(currentName)), newName_(newName), onRename_(std::move(onRename)),
      onCancel_(std::move(onCancel))
{
    // The title is what the window's sheet host finds it by.
    setWindowTitle(tr("Rename"));
    setFixedWidth(400);
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(16);

    auto* headline = plainLabel(this, tr("Rename File"));
    QFont headlineFont = headline->font();
    headlineFont.setWeight(QFont::DemiBold);
    headline->setFont(headlineFont);
    headline->setAlignment(Qt::AlignHCenter);
    stack->addWidget(headline);

    // The name as it stands: any bytes a name holds read literally.
    auto* current = plainLabel(this, tr("Current: %1").arg(currentName_));
    current->setObjectName(QStringLiteral("currentName"));
    current->setFont(captionFont(current));
    setForeground(current, secondaryColour(current));
    current->setAlignment(Qt::AlignHCenter);
    current->setWordWrap(true);
    stack->addWidget(current);

    field_ = new QLineEdit(this);
    field_->setPlaceholderText(tr("New name"));
    // The field starts from the observable, not from `currentName_`, so the two may differ when
    // the sheet opens.
    field_->setText(QString::fromStdString(newName_.value()));
    field_->setClearButtonEnabled(false);
    stack->addWidget(field_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(tr("Cancel"), this);
    rename_ = new QPushButton(tr("Rename"), this);
    // Buttons in a dialog are auto-default unless told otherwise, and a focused Cancel would then
    // take Return. With this off, refresh() alone decides the default button.
    cancel_->setAutoDefault(false);
    rename_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    buttons->addWidget(rename_);
    buttons->addStretch(1);
    stack->addLayout(buttons);

    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
        newName_.set(text.toStdString());
        refresh();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (onCancel_)
            onCancel_();
        else
            reject();
    });
    connect(rename_, &QPushButton::clicked, this, [this] {
        if (rename_->isEnabled() && onRename_)
            onRename_();
    });
    // Needs the field and both buttons to exist. It gives Rename its first state, which is
    // disabled when the field still holds the current name.
    refresh();
    // The name without its extension is what one usually changes.
    const int dot = static_cast<int>(field_->text().lastIndexOf(QLatin1Char('.')));
    field_->setFocus(Qt::OtherFocusReason);
    // For "photo.tar.gz" the last dot is at 9, so "photo.tar" is selected. ".profile" gives 0 and
    // "README" gives -1, and both are selected whole.
    if (dot > 0)
        field_->setSelection(0, dot);
    else
        field_->selectAll();
}

RenameSheet::~RenameSheet() = default;

void RenameSheet::refresh()
{
    const bool enabled = canRename(field_->text(), currentName_);
    rename_->setEnabled(enabled);
    // Return renames only while Rename can.
    rename_->setDefault(enabled);
}

void RenameSheet::keyPressEvent(QKeyEvent* event)
{
    // Enter on the number pad arrives with KeypadModifier, so it has to pass here as well as a
    // bare key.
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        switch (event->key()) {
        case Qt::Key_Escape:
            // Going through the button runs `onCancel_`; the base class would call reject()
            // directly.
            cancel_->click();
            event->accept();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (rename_->isEnabled())
                rename_->click();
            // Accepted even while Rename is disabled, so Return ends here and does not reach
            // QDialog's own handling.
            event->accept();
            return;
        default:
            break;
        }
    }
    QDialog::keyPressEvent(event);
}

}  // namespace geminor::app
