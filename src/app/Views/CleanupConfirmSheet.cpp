/*
 * Asks for confirmation in a fixed-size dialog that can unfold a table of the files concerned. The
 * toggle leads to setExpanded, which measures the sheet, starts the row build if none has run and
 * applies the new size. Row building and list saving run on workers with their own hold on the
 * summary; their results are posted to the main thread, where alive_ is checked before the sheet
 * is touched. The closing buttons go through closeThenRun, which closes first and runs the
 * caller's action afterwards.
 */
#include "app/Views/CleanupConfirmSheet.h"

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <climits>

#include "app/Views/BusyIndicator.h"
#include "app/Views/SheetStyle.h"
#include "app/Views/ViewStyle.h"
#include "cleanup/PlannedCleanupList.h"
#include "foundation/LogManager.h"
#include "foundation/SettingsManager.h"
#include "model/TaskRunner.h"
#include "platform/ByteCountFormatter.h"
#include "platform/MainExecutor.h"

namespace geminor::app {

namespace {

QString pathText(const std::string& path) { return shownName(path); }

}  // namespace

// The file table's rows, converted to text only for the cells drawn.
class CleanupRowsModel final : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    ~CleanupRowsModel() override
    {
        // Freeing a million rows takes longer than the main thread may be held.
        if (rows_.size() > 10000)
            TaskRunner::shared().release(std::move(rows_));
    }

    void setRows(std::vector<CleanupConfirmRow> rows)
    {
        // The view must drop its old row count and indexes before the vector changes, hence the
        // reset around the assignment.
        beginResetModel();
        rows_ = std::move(rows);
        hasRows_ = true;
        endResetModel();
    }

    bool hasRows() const { return hasRows_; }
    const std::vector<CleanupConfirmRow>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override
    {
        // The table is flat, so a valid parent has no children. Qt counts rows in int, so a longer
        // list is cut at INT_MAX instead of wrapping.
        return parent.isValid() ? 0 : static_cast<int>(std::min<std::size_t>(rows_.size(), INT_MAX));
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 4; }

    QVariant data(const QModelIndex& index, int role) const override
    {
        // Guards the vector access below against an index that outlived a reset to fewer rows.
        if (!index.isValid() || static_cast<std::size_t>(index.row()) >= rows_.size())
            return {};
        const auto& row = rows_[static_cast<std::size_t>(index.row())];
        const bool size = index.column() == 2;
        switch (role) {
        case Qt::DisplayRole:
            // The formatter takes the unsigned count whole: no size wraps negative.
            return size ? QString::fromStdString(platform::ByteCountFormatter::string(row.size))
                        : pathText(textOf(row, index.column()));
        case Qt::ToolTipRole:
            return size ? QVariant() : QVariant(plainToolTip(pathText(textOf(row, index.column()))));
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(size ? (Qt::AlignRight | Qt::AlignVCenter) : (Qt::AlignLeft | Qt::AlignVCenter));
        case Qt::FontRole:
            return size ? QVariant(QFontDatabase::systemFont(QFontDatabase::FixedFont)) : QVariant();
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        static const char* const titles[] = {"Name", "Folder", "Size", "Kept Copy"};
        return section >= 0 && section < 4 ? QCoreApplication::translate("CleanupConfirmSheet", titles[section])
                                           : QVariant();
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        // Leaving out ItemIsSelectable and ItemIsEditable makes the cells display only.
        return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
    }

private:
    static const std::string& textOf(const CleanupConfirmRow& row, int column)
    {
        // Whatever is not column 0 or 1 gives the kept copy's path; data() handles the size column
        // before it calls this.
        return column == 0 ? row.name : column == 1 ? row.folder : row.primary;
    }

    std::vector<CleanupConfirmRow> rows_;
    // Kept apart from rows_.empty(): a cleanup of no files still counts as built once its empty
    // list has arrived.
    bool hasRows_ = false;
};

// "Show Files (1,234)" behind a chevron that turns down while expanded; the
// whole row, gaps included, takes the click.
class DisclosureToggle final : public QAbstractButton {
public:
    DisclosureToggle(const QString& text, QWidget* parent) : QAbstractButton(parent)
    {
        setText(text);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        turn_.setDuration(200);
        turn_.setEasingCurve(QEasingCurve::InOutQuad);
        connect(&turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            angle_ = value.toReal();
            update();
        });
        // Tied to toggled, not clicked, so the description also follows a setChecked from code.
        connect(this, &QAbstractButton::toggled, this, [this](bool expanded) {
            setAccessibleDescription(expanded ? QStringLiteral("expanded") : QStringLiteral("collapsed"));
        });
        setAccessibleName(text);
        setAccessibleDescription(QStringLiteral("collapsed"));
    }

    // At once, or over 0.2 s.
    void turnTo(bool expanded, bool animated)
    {
        const qreal target = expanded ? 90.0 : 0.0;
        // A turn still running would overwrite the angle set below at its next tick.
        turn_.stop();
        if (!animated) {
            angle_ = target;
            update();
            return;
        }
        // Starting from the current angle lets a second click reverse a turn midway without a
        // jump: stopped at 40 degrees, it runs from 40 back to 0.
        turn_.setStartValue(angle_);
        turn_.setEndValue(target);
        turn_.start();
    }

    qreal angle() const { return angle_; }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        // The 4 extra pixels of width leave 2 on each side; paintEvent starts the chevron at the
        // same 2.
        return {chevronSize() + kGap + metrics.horizontalAdvance(text()) + 4, std::max(metrics.height(), 16) + 4};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const int size = chevronSize();
        const QPointF centre(2 + size / 2.0, height() / 2.0);
        painter.save();
        // The chevron is drawn around the origin so that it turns about its own centre. Angle 0
        // points right, and 90 points down because Qt's y axis grows downwards.
        painter.translate(centre);
        painter.rotate(angle_);
        QPainterPath chevron;
        const qreal half = size * 0.3;
        chevron.moveTo(-half * 0.6, -half);
        chevron.lineTo(half * 0.6, 0);
        chevron.lineTo(-half * 0.6, half);
        painter.setPen(QPen(palette().color(QPalette::WindowText), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(chevron);
        painter.restore();
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect textBox(2 + size + kGap, 0, width() - size - kGap - 2, height());
        painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter, text());
        if (hasFocus()) {
            QColor ring = accentColour(this);
            painter.setPen(QPen(ring, 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
        }
    }

private:
    static constexpr int kGap = 6;
    // Follows the caption font's height, with a floor of 10 pixels for very small fonts.
    int chevronSize() const { return std::max(10, QFontMetrics(captionFont(this, 1, QFont::DemiBold)).height()); }

    QVariantAnimation turn_;
    qreal angle_ = 0;
};

// Creates every widget up front, the hidden file area included, but builds no rows. It ends with
// applySize, so the dialog has its collapsed size before it is shown.
CleanupConfirmSheet::CleanupConfirmSheet(Inputs inputs, Services services, QWidget* parent)
    : QDialog(parent), inputs_(std::move(inputs)), services_(std::move(services))
{
    // An empty summary in place of null lets the count, the row build and the save dereference it
    // without a check.
    if (!inputs_.summary)
        inputs_.summary = std::make_shared<const CleanupSummary>();
    if (!services_.writeList) {
        services_.writeList = [](const CleanupSummary& summary, AppSettings::CleanupMode mode, const std::string& path) {
            writePlannedCleanupList(summary, mode, path);
        };
    }
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    // The title is what the window's sheet host finds it by.
    setWindowTitle(inputs_.title);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(12);
    // The layout must not impose its own size limits, since applySize fixes the dialog's size
    // itself.
    stack->setSizeConstraint(QLayout::SetNoConstraint);

    auto* title = plainLabel(this, inputs_.title);
    title->setObjectName(QStringLiteral("title"));
    QFont headline = title->font();
    headline.setWeight(QFont::DemiBold);
    // pointSizeF is -1 for a font sized in pixels; the title then gets 10 + 1 = 11 points.
    headline.setPointSizeF((headline.pointSizeF() > 0 ? headline.pointSizeF() : 10.0) + 1);
    title->setFont(headline);
    title->setWordWrap(true);
    stack->addWidget(title);

    auto* message = plainLabel(this, inputs_.message);
    message->setObjectName(QStringLiteral("message"));
    message->setWordWrap(true);
    message->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    stack->addWidget(message);

    const auto count = static_cast<qlonglong>(inputs_.summary->filesToProcess.size());
    toggle_ = new DisclosureToggle(tr("Show Files (%1)").arg(QLocale().toString(count)), this);
    toggle_->setObjectName(QStringLiteral("showFiles"));
    // clicked fires for the user only, so the setChecked calls in showEvent and setExpanded don't
    // come back here. The button is already checked when this runs, so setExpanded finds it in
    // step and leaves the animated turn alone.
    connect(toggle_, &QAbstractButton::clicked, this, [this](bool expanded) {
        toggle_->turnTo(expanded, true);
        setExpanded(expanded);
    });
    stack->addWidget(toggle_, 0, Qt::AlignLeft);

    fileArea_ = new QStackedWidget(this);
    fileArea_->setObjectName(QStringLiteral("fileArea"));
    fileArea_->setMinimumHeight(kCleanupFileAreaMinimumHeight);
    auto* waiting = new QWidget(fileArea_);
    auto* waitingLayout = new QVBoxLayout(waiting);
    rowsSpinner_ = new BusyIndicator(waiting);
    waitingLayout->addWidget(rowsSpinner_, 0, Qt::AlignCenter);
    // The order of adding sets the page numbers buildRows relies on: 0 is the spinner, 1 the
    // table.
    fileArea_->addWidget(waiting);
    table_ = new QTableView(fileArea_);
    table_->setObjectName(QStringLiteral("cleanupFiles"));
    rowsModel_ = new CleanupRowsModel(table_);
    table_->setModel(rowsModel_);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setSortingEnabled(false);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setWordWrap(false);
    // Cutting at the left keeps the end of a long path, the part that tells neighbouring files
    // apart.
    table_->setTextElideMode(Qt::ElideLeft);
    table_->setAlternatingRowColors(true);
    table_->setShowGrid(false);
    table_->verticalHeader()->hide();
    // Uniform rows: a million of them cost the header nothing to lay out.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    auto* header = table_->horizontalHeader();
    header->setSectionsClickable(false);
    header->setSortIndicatorShown(false);
    header->setMinimumSectionSize(55);
    // This call sets all columns at once, so the exceptions must follow it. They name columns by
    // number, which needs the model to be set already.
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Fixed);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    // Name and size take 250 of the 640 pixels inside the margins of a 680 wide sheet; the two
    // stretched columns share what remains.
    header->resizeSection(0, 180);
    header->resizeSection(2, 70);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    fileArea_->addWidget(table_);
    // Hidden before applySize below measures the sheet, so that its minimum height isn't counted.
    fileArea_->hide();
    stack->addWidget(fileArea_, 1);

    auto* buttons = new QHBoxLayout;
    save_ = sheetButton(tr("Save List…"), this);
    save_->setObjectName(QStringLiteral("saveList"));
    connect(save_, &QPushButton::clicked, this, &CleanupConfirmSheet::saveList);
    buttons->addWidget(save_);
    saveSpinner_ = new BusyIndicator(this);
    saveSpinner_->hide();
    buttons->addWidget(saveSpinner_);
    buttons->addStretch(1);
    cancel_ = sheetButton(tr("Cancel"), this);
    // Cancel takes the same route as the other buttons, with an empty action, so only the close
    // happens.
    connect(cancel_, &QPushButton::clicked, this, [this] { closeThenRun(QDialog::Rejected, {}); });
    buttons->addWidget(cancel_);
    // Without an action the button isn't created and dontAskAgain_ stays null; the secondary
    // button follows the same rule.
    if (inputs_.onDontAskAgain) {
        dontAskAgain_ = sheetButton(tr("Don't Ask Again"), this);
        connect(dontAskAgain_, &QPushButton::clicked, this,
                [this] { closeThenRun(QDialog::Accepted, inputs_.onDontAskAgain); });
        buttons->addWidget(dontAskAgain_);
    }
    if (inputs_.secondaryActionLabel && inputs_.onSecondary) {
        secondary_ = sheetButton(*inputs_.secondaryActionLabel, this);
        connect(secondary_, &QPushButton::clicked, this,
                [this] { closeThenRun(QDialog::Accepted, inputs_.onSecondary); });
        buttons->addWidget(secondary_);
    }
    action_ = sheetButton(inputs_.actionLabel, this);
    action_->setObjectName(QStringLiteral("confirm"));
    connect(action_, &QPushButton::clicked, this, [this] { closeThenRun(QDialog::Accepted, inputs_.onConfirm); });
    buttons->addWidget(action_);
    stack->addLayout(buttons);

    save_->setEnabled(true);
    applySize();
}

CleanupConfirmSheet::~CleanupConfirmSheet()
{
    // Workers hold only weak pointers to this flag, so from here on their posted answers find it
    // gone. The destructor and those answers both run on the main thread, so the sheet can't
    // vanish between the check and its use.
    alive_.reset();
    // Usually the last hold on the summary, which may list a million files.
    TaskRunner::shared().release(std::move(inputs_.summary));
}

QAbstractButton* CleanupConfirmSheet::toggle() const { return toggle_; }

const std::vector<CleanupConfirmRow>* CleanupConfirmSheet::rows() const
{
    // Null means the rows haven't arrived; an empty vector means there are no files.
    return rowsModel_->hasRows() ? &rowsModel_->rows() : nullptr;
}

void CleanupConfirmSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A widget can get several show events, for instance when it is hidden and shown again.
    // Expanding only at the first keeps a sheet the user has collapsed from opening again.
    if (appeared_)
        return;
    appeared_ = true;
    if (inputs_.startExpanded && !showFiles_) {
        // The toggle is set first, without animation, so the sheet appears with its chevron
        // already down.
        toggle_->setChecked(true);
        toggle_->turnTo(true, false);
        setExpanded(true);
    }
}

void CleanupConfirmSheet::setExpanded(bool expanded)
{
    // Keeps the toggle in step when the call comes from code instead of a click.
    if (toggle_->isChecked() != expanded) {
        toggle_->setChecked(expanded);
        toggle_->turnTo(expanded, false);
    }
    showFiles_ = expanded;
    if (expanded) {
        // Measured anew at each expansion: the window may have been resized.
        QWidget* window = services_.windowToFit ? services_.windowToFit() : defaultWindowToFit();
        fileArea_->hide();
        // Must follow the hide above: when the sheet is already expanded, the file area would
        // otherwise be counted in the collapsed height.
        collapsedHeight_ = measuredHeight();
        expandedSize_ = window ? std::optional(expandedCleanupSheetSize(contentSizeOf(window), collapsedHeight_))
                               : std::nullopt;
        // A build still under way has no rows yet but has been counted, so collapsing and
        // expanding again before it ends doesn't start a second one.
        if (!rowsModel_->hasRows() && rowBuildsStarted_ == 0)
            buildRows();
    }
    // The area's visibility must change before applySize, which on a collapse measures the sheet
    // anew and would otherwise include the area's 200 pixels.
    fileArea_->setVisible(expanded);
    applySize();
}

QWidget* CleanupConfirmSheet::defaultWindowToFit() const
{
    // Null when no window of the application is active; setExpanded then leaves expandedSize_
    // empty and applySize uses its fallback.
    QWidget* window = QApplication::activeWindow();
    // A sheet fits the window it belongs to, not itself or another sheet.
    while (window != nullptr && qobject_cast<QDialog*>(window) != nullptr && window->parentWidget() != nullptr)
        window = window->parentWidget()->window();
    return window;
}

SheetSize CleanupConfirmSheet::contentSizeOf(const QWidget* window)
{
    // A main window's content lies between its toolbars, menu bar and status bar.
    if (const auto* main = qobject_cast<const QMainWindow*>(window); main && main->centralWidget())
        return {main->centralWidget()->width(), main->centralWidget()->height()};
    const QRect content = window->contentsRect();
    return {content.width(), content.height()};
}

int CleanupConfirmSheet::measuredHeight() const
{
    // What the content needs at the collapsed width; a hidden file area takes nothing.
    auto* stack = layout();
    // Brings the layout up to date now, after the file area was hidden or shown, instead of at the
    // next layout event.
    stack->activate();
    // The wrapped title and message get taller as the sheet gets narrower, so the height is asked
    // for at the fixed width of 680.
    return stack->hasHeightForWidth() ? stack->totalHeightForWidth(kCleanupSheetWidth)
                                      : stack->totalSizeHint().height();
}

// Chooses among three sizes: collapsed, measured again here; expanded to fit a window; or expanded
// with no window known. Callers set showFiles_, the file area's visibility and, for an expansion,
// collapsedHeight_ and expandedSize_ beforehand.
void CleanupConfirmSheet::applySize()
{
    if (!showFiles_) {
        collapsedHeight_ = measuredHeight();
        setFixedSize(kCleanupSheetWidth, collapsedHeight_);
    } else if (expandedSize_) {
        setFixedSize(expandedSize_->width, expandedSize_->height);
    } else {
        // No window to fit: the collapsed width, with room for the file area.
        setFixedSize(kCleanupSheetWidth, collapsedHeight_ + kCleanupFileAreaMinimumHeight + layout()->spacing());
    }
    centreOverOwner();
}

// A dialog keeps its corner when it grows; the sheet stays centred over the
// window it belongs to instead, as when it first opened.
void CleanupConfirmSheet::centreOverOwner()
{
    const QWidget* owner = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
    // Before the first show QDialog places itself over its parent; a move made here would count as
    // an explicit position and switch that off.
    if (owner == nullptr || !isVisible())
        return;
    const QRect area = owner->geometry();
    // A sheet wider than its owner overhangs equally on both sides: owner at x = 100 and 600 wide,
    // sheet 680 wide, gives 100 - 40 = 60.
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
}

// Shows the spinner page, sorts the items on a worker and fills the table back on the main thread.
// setExpanded makes sure this runs once per sheet.
void CleanupConfirmSheet::buildRows()
{
    ++rowBuildsStarted_;
    rowsSpinner_->show();
    fileArea_->setCurrentIndex(0);
    std::weak_ptr<bool> alive = alive_;
    // This second hold keeps the items alive for the worker if the sheet closes during the build.
    auto summary = inputs_.summary;
    TaskRunner::shared().run(TaskRunner::Priority::userInitiated,
                             [this, alive, summary](const platform::CancellationFlag&) {
                                 // Held through a shared pointer, so copying the posted callback
                                 // never copies the rows.
                                 auto rows = std::make_shared<std::vector<CleanupConfirmRow>>(
                                     cleanupConfirmRows(summary->filesToProcess));
                                 platform::MainExecutor::shared().post([this, alive, rows]() mutable {
                                     if (!alive.lock()) {
                                         TaskRunner::shared().release(std::move(rows));
                                         return;
                                     }
                                     // The model is filled before the page is switched and the
                                     // signal sent, so a listener to rowsReady already gets the
                                     // list from rows().
                                     rowsModel_->setRows(std::move(*rows));
                                     fileArea_->setCurrentIndex(1);
                                     emit rowsReady();
                                 });
                             });
}

void CleanupConfirmSheet::closeThenRun(int result, const std::function<void()>& action)
{
    // The sheet may be deleted by the close: the action runs from a copy.
    auto run = action;
    // `action` may refer to a member of inputs_, so neither it nor any other member is used after
    // this line. The sheet is already hidden when the action starts and may open something of its
    // own.
    done(result);
    if (run)
        run();
}

void CleanupConfirmSheet::keyPressEvent(QKeyEvent* event)
{
    // Enter on the number pad carries KeypadModifier; removing it makes that key count as plain
    // Enter below.
    const auto modifiers = event->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier);
    if (modifiers == Qt::NoModifier) {
        switch (event->key()) {
        case Qt::Key_Escape:
            // Clicking the button gives Escape the same path and result as Cancel.
            cancel_->click();
            event->accept();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // No button has Return: a cleanup is never one key away.
            event->accept();
            return;
        default:
            break;
        }
    }
    QDialog::keyPressEvent(event);
}

// Asks for a path, then writes the list on a worker and reports through finishSave. isSaving_
// spans only the writing, not the time the file dialog is open.
void CleanupConfirmSheet::saveList()
{
    if (isSaving_ || !services_.presenters.files)
        return;
    const platform::Date now = services_.now ? services_.now() : platform::Date::now();
    std::weak_ptr<bool> alive = alive_;
    services_.presenters.files->chooseSaveFile(
        tr("Save Cleanup List"), QString::fromStdString(cleanupListFileName(now)),
        tr("Comma-Separated Values (*.csv)"), QStringLiteral("csv"), true, [this, alive](std::optional<QString> chosen) {
            // The dialog may answer after the sheet has closed, so the flag is tested before any
            // member is read. isSaving_ is tested again because another chooser may have started a
            // save while this one was open.
            if (!alive.lock() || !chosen || chosen->isEmpty() || isSaving_)
                return;
            // encodeName gives the path as bytes in the file system's encoding, the form the
            // writer takes.
            const std::string path = QFile::encodeName(*chosen).toStdString();
            // The mode as it is now, not as it was when the sheet opened.
            const auto mode = inputs_.mode.value_or(SettingsManager::shared().cleanupMode());
            isSaving_ = true;
            save_->setEnabled(false);
            saveSpinner_->show();
            // The writer, summary, mode and path travel as the worker's own copies, so the writing
            // doesn't depend on the sheet staying open.
            auto writer = services_.writeList;
            auto summary = inputs_.summary;
            TaskRunner::shared().run(
                TaskRunner::Priority::userInitiated,
                [this, alive, writer, summary, mode, path](const platform::CancellationFlag&) {
                    // Carries a failure to the main thread as text; none means the list was
                    // written.
                    std::optional<std::string> error;
                    try {
                        writer(*summary, mode, path);
                        LogManager::info("Cleanup list saved: " + std::to_string(summary->filesToProcess.size()) +
                                         " files to " + path);
                    } catch (const std::exception& failure) {
                        error = failure.what();
                        LogManager::error("Couldn't save the cleanup list to " + path + ": " + *error);
                    }
                    // Posted after success and failure alike, since finishSave is what makes the
                    // save button usable again.
                    platform::MainExecutor::shared().post([this, alive, error] {
                        if (alive.lock())
                            finishSave(error);
                    });
                });
        });
}

// Runs on the main thread. The button and isSaving_ are restored before saveEnded is sent, so a
// listener may start another save at once.
void CleanupConfirmSheet::finishSave(std::optional<std::string> error)
{
    isSaving_ = false;
    save_->setEnabled(true);
    saveSpinner_->hide();
    emit saveEnded(!error.has_value());
    // Success needs no alert, and without an alert presenter a failure is told only by the signal
    // and the log.
    if (!error || !services_.presenters.alerts)
        return;
    Alert alert;
    alert.title = tr("Couldn't Save the List");
    alert.message = QString::fromStdString(*error);
    alert.buttons = {{tr("OK"), Alert::Role::accept}};
    alert.icon = Alert::Icon::warning;
    services_.presenters.alerts->present(alert, [](int) {});
}

}  // namespace geminor::app
