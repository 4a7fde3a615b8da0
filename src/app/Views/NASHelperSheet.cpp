/*
 * Shows the helper status of the SMB shares as a dialog with one row per share, and passes the
 * rows' clicks on to the model. The first show starts a recheck; when it ends, and on later
 * changes of the model's share list, refresh matches the rows to that list. Each row redraws
 * itself from the status it is given and calls the model with that status's share, so results
 * return through the list and not from the click. A row whose state has a command also holds a
 * view that displays it masked and copies it in full.
 */
#include "app/Views/NASHelperSheet.h"

#include "app/Presenters.h"
#include "app/Views/BusyIndicator.h"
#include "app/Views/SheetStyle.h"
#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"
#include "model/GeminorModel.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace geminor::app {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

// --- CommandView ---

int& CommandView::clearAfterMilliseconds()
{
    // One value shared by all command views and returned by reference, so a caller can change it.
    // copyCommand reads it at each copy, so a change affects later copies and not timers already
    // running.
    static int milliseconds = 60'000;
    return milliseconds;
}

CommandView::CommandView(const NASCommand& command, QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    instructions_ = plainLabel(this);
    instructions_->setWordWrap(true);
    instructions_->setFont(captionFont(this));
    setForeground(instructions_, secondaryColour(this));
    column->addWidget(instructions_);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    commandLabel_ = new MiddleElidedLabel({}, 3, this);
    commandLabel_->setObjectName(QStringLiteral("command"));
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(captionFont(this).pointSizeF());
    commandLabel_->setFont(fixed);
    row->addWidget(commandLabel_, 1, Qt::AlignTop);
    copy_ = sheetButton(tr("Copy"), this);
    row->addWidget(copy_, 0, Qt::AlignTop);
    column->addLayout(row);
    connect(copy_, &QPushButton::clicked, this, &CommandView::copyCommand);
    // Has to come last, as it writes into the two labels made above.
    setCommand(command);
}

void CommandView::setCommand(const NASCommand& command)
{
    // The complete command stays in this member for copyCommand, because the label's text has
    // bullets where the code was and wouldn't run.
    command_ = command.command;
    instructions_->setText(text(command.instructions));
    // Only the masked form reaches the screen, so selecting it copies no secret.
    commandLabel_->setFullText(text(maskedCommand(command.command)));
}

void CommandView::copyCommand()
{
    // The timer's lambda takes this string by value, so it can still compare after this view is
    // gone or has been given another command.
    const QString secret = text(command_);
    auto* mime = new QMimeData;
    mime->setText(secret);
    // Clipboard managers that honour the hint keep no history of it.
    mime->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    // The clipboard takes ownership of the mime data, so it isn't deleted here.
    QGuiApplication::clipboard()->setMimeData(mime);
    // The timer belongs to the application: the sheet may be gone by then.
    QTimer::singleShot(clearAfterMilliseconds(), qApp, [secret] {
        // Clears only if the clipboard still holds this command; anything copied in the meantime
        // stays.
        auto* clipboard = QGuiApplication::clipboard();
        if (clipboard->text() == secret)
            clipboard->clear();
    });
}

// --- NASHelperShareRow ---

NASHelperShareRow::NASHelperShareRow(std::shared_ptr<GeminorModel> model, std::shared_ptr<AlertPresenter> alerts,
                                     QWidget* parent)
    : QFrame(parent), model_(std::move(model)), alerts_(std::move(alerts))
{
    // Builds the fixed frame of the row with empty labels and no controls. The row shows nothing
    // useful until setStatus has been called once.
    setObjectName(QStringLiteral("shareRow"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);

    auto* header = new QHBoxLayout;
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    title_ = plainLabel(this);
    QFont titleFont = font();
    titleFont.setWeight(QFont::Medium);
    title_->setFont(titleFont);
    subtitle_ = plainLabel(this);
    subtitle_->setFont(captionFont(this));
    setForeground(subtitle_, secondaryColour(this));
    names->addWidget(title_);
    names->addWidget(subtitle_);
    header->addLayout(names, 1);
    // The controls get a widget and layout of their own, so setStatus can empty that layout
    // without touching the names beside it.
    controls_ = new QWidget(this);
    auto* controlsRow = new QHBoxLayout(controls_);
    controlsRow->setContentsMargins(0, 0, 0, 0);
    controlsRow->setSpacing(6);
    header->addWidget(controls_, 0, Qt::AlignTop);
    column->addLayout(header);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    statusIcon_ = new QLabel(this);
    statusIcon_->setFixedSize(16, 16);
    statusText_ = plainLabel(this);
    statusText_->setObjectName(QStringLiteral("statusLine"));
    statusText_->setWordWrap(true);
    statusRow->addWidget(statusIcon_, 0, Qt::AlignTop);
    statusRow->addWidget(statusText_, 1);
    column->addLayout(statusRow);
}

void NASHelperShareRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    // Taking the text colour from the palette at each paint, at 6 percent opacity, gives a faint
    // tint on both light and dark themes.
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.06f);
    painter.fillPath(path, fill);
}

// Returns null when the current state doesn't offer the control. The menu button and the progress
// indicator are never in this map, so asking for them gives null too.
QPushButton* NASHelperShareRow::button(NASRowControl control) const
{
    const auto found = buttons_.find(control);
    return found == buttons_.end() ? nullptr : found->second;
}

// Updates labels and command in place, but makes the controls again only when needed. An equal
// status therefore leaves existing push buttons alone, along with their focus and pressed state.
void NASHelperShareRow::setStatus(const NASHelperShareStatus& status)
{
    // Has to be worked out before status_ is overwritten, or the comparison would always find them
    // equal. The empty map forces a build on the first call, even if the status equals the default
    // one.
    const bool controlsChange = status_ != status || buttons_.empty();
    status_ = status;
    title_->setText(text(shareTitle(status_)));
    subtitle_->setText(text(shareSubtitle(status_)));
    const auto line = statusLine(status_);
    const QColor colour = standardColour(line.colour, this);
    statusIcon_->setPixmap(tintedSymbol(line.symbol, colour, 16, devicePixelRatioF()));
    statusText_->setText(text(line.text));
    setForeground(statusText_, line.colour == "secondary" ? secondaryColour(this) : colour);

    const auto command = commandOf(status_);
    // Three cases: an existing view gets the new command, a missing one is added at the bottom of
    // the row, and one that no longer applies is deleted. Keeping the view avoids laying it out
    // anew on each update.
    if (command && command_) {
        command_->setCommand(*command);
    } else if (command) {
        command_ = new CommandView(*command, this);
        layout()->addWidget(command_);
    } else if (command_) {
        delete command_;
        // The null pointer is what tells the next call that a view has to be created again.
        command_ = nullptr;
    }

    if (!controlsChange)
        return;
    // The controls are made again: which ones show depends on the state.
    auto* row = static_cast<QHBoxLayout*>(controls_->layout());
    // Deleting a layout item doesn't delete its widget, so both are deleted, the widget first
    // because it is reached through the item. takeAt returns null once the layout is empty, which
    // ends the loop.
    while (auto* item = row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The widgets these pointers referred to have just been deleted.
    buttons_.clear();
    more_ = nullptr;
    for (const auto control : actionButtons(status_)) {
        if (control == NASRowControl::progress) {
            row->addWidget(new BusyIndicator(controls_));
        } else if (control == NASRowControl::moreActions) {
            more_ = new QToolButton(controls_);
            more_->setObjectName(QStringLiteral("moreActions"));
            more_->setIcon(symbolIcon("ellipsis.circle"));
            more_->setAutoRaise(true);
            more_->setPopupMode(QToolButton::InstantPopup);
            more_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
            more_->setAccessibleName(tr("More actions"));
            more_->setToolTip(tr("More actions"));
            // setMenu doesn't take ownership, so the button is made the menu's parent and deletes
            // it when the controls are rebuilt.
            auto* menu = new QMenu(more_);
            menu->addAction(tr("Deploy Again\u2026"), this, [this] { run(NASRowControl::deployHelper); });
            menu->addAction(tr("Uninstall\u2026"), this, &NASHelperShareRow::askToUninstall);
            more_->setMenu(menu);
            row->addWidget(more_);
        } else {
            auto* button = sheetButton(text(controlTitle(control)), controls_);
            // The control is captured by value because the loop variable is gone by the time of
            // the click.
            connect(button, &QPushButton::clicked, this, [this, control] { run(control); });
            buttons_[control] = button;
            row->addWidget(button);
        }
    }
}

void NASHelperShareRow::run(NASRowControl control)
{
    // A copy, because the model call may change the share list, and refresh would then overwrite
    // status_ or delete this row while the call still uses the share.
    const SMBShare share = status_.share;
    switch (control) {
    case NASRowControl::deployHelper:
        model_->deployNASHelper(share);
        break;
    case NASRowControl::connect:
    case NASRowControl::retry:
        model_->connectNASHelper(share);
        break;
    case NASRowControl::disconnect:
        model_->disconnectNASHelper(share);
        break;
    case NASRowControl::cancel:
        model_->cancelNASHelperAction(share);
        break;
    case NASRowControl::removeFromShare:
        model_->removeNASHelperFromShare(share);
        break;
    // Neither stands for a command: the menu's entries have their own handlers, and progress isn't
    // clickable.
    case NASRowControl::moreActions:
    case NASRowControl::progress:
        break;
    }
}

// Asks first and starts the uninstall only on the accepting answer. While a question is open,
// confirmUninstall_ turns further requests away; without a presenter nothing happens.
void NASHelperShareRow::askToUninstall()
{
    if (confirmUninstall_ || !alerts_)
        return;
    confirmUninstall_ = true;
    Alert alert;
    alert.title = tr("Uninstall the NAS helper for %1?").arg(text(status_.share.share));
    alert.message = tr("Source folders on this share go back to scanning over SMB. You'll get a command to remove "
                       "the helper from the NAS.");
    // The callback gets a button's position in this list and treats 0 as consent, so Uninstall has
    // to stay first.
    alert.buttons = {{tr("Uninstall\u2026"), Alert::Role::accept}, {tr("Cancel"), Alert::Role::reject}};
    alert.defaultButton = 0;
    // refresh can delete the row while the question is open. The guarded pointer then becomes null
    // and the answer is dropped.
    QPointer<NASHelperShareRow> self(this);
    alerts_->present(alert, [self](int button) {
        if (!self)
            return;
        // Reset for either answer, so that the question can be asked again after Cancel.
        self->confirmUninstall_ = false;
        // The row's status of the moment: it may have changed while asking.
        if (button == 0)
            self->model_->beginNASHelperUninstall(self->status_.share);
    });
}

// --- NASHelperSheet ---

NASHelperSheet::NASHelperSheet(std::shared_ptr<GeminorModel> model, std::shared_ptr<AlertPresenter> alerts,
                               QWidget* parent)
    : QDialog(parent), model_(std::move(model)), alerts_(std::move(alerts))
{
    setWindowTitle(tr("NAS Helper"));
    setFixedWidth(560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    auto* title = plainLabel(this, tr("NAS Helper"));
    QFont headline = font();
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    column->addWidget(title);
    auto* blurb = plainLabel(this, tr("A helper running on the NAS lists and hashes the files there, so scanning a "
                                      "large share doesn't read every file over the network. Cleanup still moves and "
                                      "deletes files over SMB. Works with source folders on SMB shares."));
    blurb->setWordWrap(true);
    setForeground(blurb, secondaryColour(this));
    column->addWidget(blurb);

    // The spinner, the notice and the scroll area share one place in the column, and refresh shows
    // one of them at a time. Until it first runs, the other two are hidden.
    spinner_ = new BusyIndicator(this);
    spinner_->setMinimumHeight(60);
    column->addWidget(spinner_, 0, Qt::AlignHCenter);
    notice_ = plainLabel(this, tr("None of your source folders is on an SMB share. The NAS helper works with SMB "
                                  "shares only; folders on NFS, WebDAV or local disks scan as usual."));
    notice_->setObjectName(QStringLiteral("notice"));
    notice_->setWordWrap(true);
    notice_->setAlignment(Qt::AlignCenter);
    notice_->setMinimumHeight(60);
    setForeground(notice_, secondaryColour(this));
    notice_->hide();
    column->addWidget(notice_);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* rowsHost = new QWidget(scroll_);
    rowsColumn_ = new QVBoxLayout(rowsHost);
    rowsColumn_->setContentsMargins(0, 0, 0, 0);
    rowsColumn_->setSpacing(10);
    rowsColumn_->addStretch();
    scroll_->setWidget(rowsHost);
    scroll_->hide();
    // Height the rows don't need goes below them, never between the title
    // and the text.
    column->addWidget(scroll_, 1);
    column->addStretch();

    auto* footer = new QHBoxLayout;
    footer->addStretch();
    done_ = sheetDefaultButton(tr("Done"), this);
    footer->addWidget(done_);
    column->addLayout(footer);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);

    // Changes that arrive during the recheck are ignored, since its end calls refresh anyway. The
    // handler reads the list from the model and not from its argument, so both paths work on the
    // same data.
    sharesToken_ = model_->nasHelperShares.subscribe([this](const std::vector<NASHelperShareStatus>&) {
        if (!isLoading_)
            refresh();
    });
    adjustSize();
}

NASHelperSheet::~NASHelperSheet()
{
    // Ends the recheck callback's right to use this object: its weak pointer can no longer be
    // locked. The subscription captures this as well, so it has to be removed before the object
    // goes.
    alive_.reset();
    model_->nasHelperShares.unsubscribe(sharesToken_);
}

NASHelperShareRow* NASHelperSheet::row(const std::string& shareKey) const
{
    const auto found = rows_.find(shareKey);
    return found == rows_.end() ? nullptr : found->second;
}

void NASHelperSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A dialog gets a show event each time it is shown, but the recheck is started only once per
    // sheet.
    if (!loadStarted_) {
        loadStarted_ = true;
        loadStatuses();
    }
}

void NASHelperSheet::loadStatuses()
{
    // The recheck goes on when the sheet closes early; its end then changes nothing.
    std::weak_ptr<bool> alive = alive_;
    model_->recheckNASHelpers(true, false, [alive, this] {
        // Has to come before any use of this, which may already be destroyed when the recheck
        // ends.
        if (!alive.lock())
            return;
        isLoading_ = false;
        refresh();
    });
}

// Matches the rows to the model's list, reusing them by share id so that an open question or a
// command view survives an update. With rows A and B and a new list B, C, row B is kept, C is
// created and A is deleted.
void NASHelperSheet::refresh()
{
    const auto& shares = model_->nasHelperShares.value();
    spinner_->setVisible(isLoading_);
    notice_->setVisible(!isLoading_ && shares.empty());
    scroll_->setVisible(!isLoading_ && !shares.empty());
    if (isLoading_)
        return;

    std::map<std::string, NASHelperShareRow*> kept;
    for (const auto& status : shares) {
        const auto key = status.id();
        auto found = rows_.find(key);
        NASHelperShareRow* shareRow = nullptr;
        if (found != rows_.end()) {
            shareRow = found->second;
            // Taking each reused row out of the old map leaves only the rows whose share has gone.
            rows_.erase(found);
        } else {
            shareRow = new NASHelperShareRow(model_, alerts_, scroll_->widget());
        }
        shareRow->setStatus(status);
        kept[key] = shareRow;
    }
    // Deleting a row also removes it from its parent's layout, so no item is left pointing at it.
    for (auto& [key, gone] : rows_)
        delete gone;
    rows_ = std::move(kept);
    // In the model's order, the stretch last.
    while (rowsColumn_->count() > 0)
        delete rowsColumn_->takeAt(0);
    // Emptying the layout deleted only its items, not the rows, so the same widgets are added
    // again. The lookup can't fail, because the loop above stored a row for each status id.
    for (const auto& status : shares)
        rowsColumn_->addWidget(rows_.at(status.id()));
    rowsColumn_->addStretch();

    fitRows();
    // A row's new parts are laid out on the next turn: fit again then.
    QTimer::singleShot(0, this, &NASHelperSheet::fitRows);
}

// Sets the scroll area's height from its rows, then lets the dialog follow. It can be called
// repeatedly, since it measures afresh each time.
void NASHelperSheet::fitRows()
{
    // As high as the rows at the sheet's fixed width, up to 360.
    auto* host = scroll_->widget();
    // Layouts cache their size hints, so without this the height could come from the texts of the
    // previous status.
    for (auto& [key, shareRow] : rows_)
        shareRow->layout()->invalidate();
    rowsColumn_->invalidate();
    // 520 is the sheet's fixed width of 560 less its two margins of 20. The scroll bar's width is
    // taken off as well, so the wrapped text still fits when the bar appears: a bar of 15 leaves
    // 505.
    const int width = 520 - style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // Wrapped labels grow taller as they get narrower, so the height is asked for at this width
    // where the layout supports it.
    const int contentHeight = rowsColumn_->hasHeightForWidth() ? rowsColumn_->heightForWidth(width)
                                                               : host->sizeHint().height();
    // The larger of the two measures wins, within the limit: 180 and 200 give 200, while 500 gives
    // 360 and the rows scroll.
    scroll_->setFixedHeight(std::min(360, std::max(contentHeight, host->sizeHint().height())));
    adjustSize();
}

}  // namespace geminor::app
