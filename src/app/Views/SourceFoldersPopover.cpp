/*
 * Shows the model's source folders in a popup, with either a clickable empty state or a scrolling
 * list of rows with a footer. The constructor builds both once, and refresh() then reads the
 * model, switches between them, sets what is enabled and fits the height. Rows are rebuilt only
 * when the folders' ids, paths or order change, with rowFolders_ and rowWidgets_ kept index for
 * index so that other changes go to the existing rows. Choosing a folder is only announced by a
 * signal, while removing all of them is called on the model directly.
 */
#include "app/Views/SourceFoldersPopover.h"

#include <QEvent>

#include <algorithm>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/Views/SheetStyle.h"
#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"
#include "model/GeminorModel.h"

namespace geminor::app {

namespace {

constexpr int popoverWidth = 560;
constexpr int listMaximumHeight = 400;

}  // namespace

// Qt::Popup makes this a window of its own that closes on a click outside it, even though it has a
// parent.
SourceFoldersPopover::SourceFoldersPopover(std::shared_ptr<GeminorModel> model, QWidget* parent)
    : QFrame(parent, Qt::Popup), model_(std::move(model))
{
    setObjectName(QStringLiteral("sourceFoldersPopover"));
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(popoverWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout();
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon("folder.badge.gearshape").pixmap(18, 18));
    auto* title = plainLabel(this, QStringLiteral("Source Folders"));
    QFont headline = font();
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    add_ = new QToolButton(this);
    add_->setText(QStringLiteral("Add Folder"));
    add_->setIcon(symbolIcon("plus.circle.fill"));
    add_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    add_->setAutoRaise(true);
    add_->setToolTip(QStringLiteral("Add source folder"));
    // The button's click is forwarded as the chooseFolder signal, the same one the empty state
    // emits, so a listener needs one connection for both.
    connect(add_, &QToolButton::clicked, this, &SourceFoldersPopover::chooseFolder);
    header->addWidget(icon);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(add_);
    layout->addLayout(header);
    layout->addWidget(divider(this));

    empty_ = new QWidget(this);
    empty_->setObjectName(QStringLiteral("sourceFoldersEmptyState"));
    empty_->setCursor(Qt::PointingHandCursor);
    // A plain QWidget has no clicked signal, so clicks on the empty state are picked up in
    // eventFilter().
    empty_->installEventFilter(this);
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->setContentsMargins(0, 24, 0, 24);
    emptyLayout->setSpacing(12);
    auto* emptyIcon = new QLabel(empty_);
    emptyIcon->setPixmap(symbolIcon("folder.badge.plus").pixmap(40, 40));
    emptyIcon->setAlignment(Qt::AlignCenter);
    auto* emptyTitle = plainLabel(empty_, QStringLiteral("Add folders to scan for duplicates"));
    emptyTitle->setAlignment(Qt::AlignCenter);
    setForeground(emptyTitle, secondaryColour(this));
    auto* emptyHint = plainLabel(empty_, QStringLiteral("Click to select folders"));
    emptyHint->setAlignment(Qt::AlignCenter);
    emptyHint->setFont(captionFont(this, 1));
    QColor tertiary = secondaryColour(this);
    tertiary.setAlphaF(0.4f);
    setForeground(emptyHint, tertiary);
    for (auto* child : {static_cast<QWidget*>(emptyIcon), static_cast<QWidget*>(emptyTitle),
                        static_cast<QWidget*>(emptyHint)}) {
        // The labels let the mouse through, which makes the whole empty area one click target that
        // eventFilter() recognises as empty_.
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
        emptyLayout->addWidget(child);
    }
    layout->addWidget(empty_);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("sourceFoldersList"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rows_ = new QWidget(scroll_);
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(8);
    scroll_->setWidget(rows_);
    layout->addWidget(scroll_);

    footerDivider_ = divider(this);
    layout->addWidget(footerDivider_);
    footer_ = new QWidget(this);
    auto* footer = new QHBoxLayout(footer_);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->addStretch(1);
    // Destructive: the text and its symbol in the platform's warning red.
    const QColor warning = standardColour("red", this);
    removeAll_ = new QPushButton(QStringLiteral("Remove All"), footer_);
    removeAll_->setFlat(true);
    const int side = removeAll_->iconSize().height();
    // The colour is painted into the pixmap here, at the size and pixel ratio of this moment;
    // refresh() does not redo it.
    removeAll_->setIcon(QIcon(tintedSymbol("trash", warning, side, devicePixelRatioF())));
    setForeground(removeAll_, warning);
    // The handler holds the model weakly, so the connection adds no owner beyond model_.
    std::weak_ptr<GeminorModel> weakModel = model_;
    connect(removeAll_, &QPushButton::clicked, this, [weakModel] {
        if (auto m = weakModel.lock())
            m->removeAllSourceFolders();
    });
    footer->addWidget(removeAll_);
    layout->addWidget(footer_);
    // Must come last, as it uses the widgets created above.
    refresh();
}

// Brings the whole popover in line with the model and can be called repeatedly. The model must not
// be null.
void SourceFoldersPopover::refresh()
{
    const auto& model = *model_;
    const auto& folders = model.sourceFolders().value();
    add_->setEnabled(!model.isScanning.value());
    // Removing every folder purges their rows and primary choices: never while
    // a cleanup, promotion, database update or folder action writes them.
    removeAll_->setEnabled(!model.isScanning.value() && !model.isCleaningUp.value() && !model.isPromoting.value() &&
                           !model.isUpdatingDatabase.value() && !model.isPreparingFolderAction.value());

    const bool empty = folders.empty();
    empty_->setVisible(empty);
    scroll_->setVisible(!empty);
    footerDivider_->setVisible(!empty);
    footer_->setVisible(!empty);

    // The four-iterator form also compares lengths, so two folders against three is simply
    // unequal. Order counts as well: A, B turned into B, A leads to a rebuild.
    const bool sameFolders =
        std::equal(folders.begin(), folders.end(), rowFolders_.begin(), rowFolders_.end(),
                   [](const SourceFolder& a, const SourceFolder& b) { return a.id == b.id && a.path == b.path; });
    if (!sameFolders) {
        rebuildRows(folders);
    } else {
        // A folder that comes or goes keeps its row and what the row found
        // when it came on screen.
        for (std::size_t i = 0; i < folders.size(); ++i)
            rowWidgets_[i]->setFolder(folders[i]);
        // Stored even though ids and paths match, so the copy also carries the other fields the
        // rows have just been given.
        rowFolders_ = folders;
    }
    // The list grows with its rows up to 400 high, then scrolls.
    rows_->adjustSize();
    // Rows 250 high give a list of 250, and rows 900 high give 400 with scrolling. This has to
    // follow the row update, since the height comes from the current rows.
    scroll_->setFixedHeight(std::min(listMaximumHeight, rows_->sizeHint().height()));
    adjustSize();
}

// Replaces all rows, so whatever the old ones had found out is lost; refresh() calls it only when
// the set or order of folders differs.
void SourceFoldersPopover::rebuildRows(const std::vector<SourceFolder>& folders)
{
    // takeAt() hands over ownership of the layout item but not of its widget, so the two are
    // disposed of separately. The stretch at the end has no widget, hence the check.
    while (auto* item = rowsLayout_->takeAt(0)) {
        if (auto* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    // The old pointers must go at once, because their widgets are destroyed when control returns
    // to the event loop.
    rowWidgets_.clear();
    // The names are worked out from the whole list in one call and matched to the folders by
    // index.
    const auto names = SourceFolder::displayNames(folders);
    for (std::size_t index = 0; index < folders.size(); ++index) {
        auto* row = new BreadcrumbSourceFolderRow(folders[index], names[index], model_, prober_, rows_);
        rowWidgets_.push_back(row);
        rowsLayout_->addWidget(row);
    }
    // Keeps the rows at the top when the area is taller than they are. The next rebuild takes this
    // stretch out along with the rows.
    rowsLayout_->addStretch(1);
    rowFolders_ = folders;
}

// Refreshes before placing, so that the popover opens with current contents and size, then puts
// its top left corner under the anchor's lower left.
void SourceFoldersPopover::popUp(QWidget* anchor)
{
    refresh();
    QPoint at = anchor->mapToGlobal(QPoint(0, anchor->height()));
    if (auto* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        // Keeps the right edge on the screen: with an area from 0 to 1919 and a width of 560, an
        // anchor at 1500 is moved to 1359. On an area narrower than the popover the left edge
        // wins.
        at.setX(std::max(area.left(), std::min(at.x(), area.right() - width())));
    }
    move(at);
    show();
}

// Announcing the close here covers every way of hiding, including the popup being dismissed by a
// click elsewhere.
void SourceFoldersPopover::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    emit closed();
}

// Acts on the release of the left button and consumes it; other events, and those of other
// objects, go on to the base class.
bool SourceFoldersPopover::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == empty_ && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        emit chooseFolder();
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

}  // namespace geminor::app
