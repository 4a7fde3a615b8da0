/*
 * Shows one duplicate set as a header with figures above a list with one row per copy. setGroup
 * takes a snapshot of the set into group_, and the header, the painting, the hit tests and the
 * tooltips read that snapshot, with one geometry function placing the parts of a row for all three
 * row uses. Selection and focus live in the shared context state, whose changes repaint the rows
 * and scroll the list. A clean request goes from a button or menu through an optional question to
 * cleanNow or cleanGroupNow, which look the set up again in the model before they call the
 * context's callback.
 */
#include "app/Views/DetailPane.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <filesystem>

#include "app/ContentView.h"
#include "app/ContentViewAlerts.h"
#include "app/LocalFileURL.h"
#include "app/Views/Symbols.h"
#include "app/Views/ThumbnailView.h"
#include "app/Views/ViewStyle.h"
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "platform/ByteCountFormatter.h"
#include "platform/NumberFormatting.h"

namespace geminor::app {

namespace {

using Kind = DuplicatePath::ProtectionReason::Kind;

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

QString bytes(std::uint64_t count) { return qtText(platform::ByteCountFormatter::string(count)); }

// A label with a symbol before its text, for the header's figures.
QLabel* figureLabel(QWidget* parent) { return plainLabel(parent); }

// The one-colour form of a symbol, so that tinting keeps its shape.
QIcon tintableIcon(const std::string& symbol)
{
    const QIcon plain = symbolIcon(symbol);
    // The theme is asked for the same icon name with a suffix, and the plain icon is the fallback
    // when the theme has no such variant.
    const QString symbolic = QString::fromUtf8(themeIconName(symbol)) + QStringLiteral("-symbolic");
    return QIcon::hasThemeIcon(symbolic) ? QIcon::fromTheme(symbolic) : plain;
}

}  // namespace

std::vector<PathRowBadge> pathRowBadges(const DuplicatePath& copy)
{
    // Badges are collected in the order they are drawn, left to right. A copy can be both primary
    // and a clone and then gets both, but protection has a single kind, so at most one of the two
    // protection badges is added.
    std::vector<PathRowBadge> badges;
    if (copy.isPrimary)
        badges.push_back({QObject::tr("PRIMARY"), {}, QColor(0x0a, 0x84, 0xff), {}});
    if (copy.isClone)
        badges.push_back({QObject::tr("CLONE"), {}, QColor(0x30, 0xa1, 0x4e), {}});
    // Only the protection badges carry a tooltip and a symbol. The empty tooltip of the others
    // matters in toolTipAt, where hovering over such a badge shows nothing instead of falling
    // through to the path.
    if (copy.protection.kind == Kind::locked)
        badges.push_back({QObject::tr("LOCKED"), "lock.fill", QColor(0xe0, 0x3c, 0x31),
                          QObject::tr("File is locked (immutable) — cleanup is blocked")});
    else if (copy.protection.kind == Kind::protectedContainer)
        badges.push_back({QObject::tr("PROTECTED"),
                          copy.protection.container == "photoslibrary" ? "photo.on.rectangle" : "music.note",
                          QColor(0x9b, 0x4d, 0xca), QObject::tr("File is inside a protected library — cleanup is blocked")});
    return badges;
}

std::vector<PathRowButton> pathRowButtons(const DuplicatePath& copy, const DuplicateGroup& group, PathRowFlags flags)
{
    using B = PathRowButton::Kind;
    // The primary row gets no buttons at all, which also lets its text run to the right padding in
    // geometry.
    if (copy.isPrimary)
        return {};
    // The order here is the order on screen. A clone gets four buttons and any other non-primary
    // copy five, and geometry derives the width of the strip from that count. A button that can't
    // be used now is listed as disabled, so the strip doesn't shift while an action runs.
    std::vector<PathRowButton> buttons;
    buttons.push_back({B::promote, "star", QObject::tr("Promote to primary"), !flags.isCleaningUp});
    buttons.push_back({B::rename, "pencil", QObject::tr("Rename"), !flags.isCleaningUp});
    // A clone gets no clean button. For the other copies the button stays visible but disabled
    // when the copy is protected, when the set has no primary path or while any action runs; the
    // tooltip tells only the protected case apart.
    if (!copy.isClone) {
        const bool protectedCopy = copy.protection.kind != Kind::none;
        buttons.push_back({B::clean, "sparkles",
                           protectedCopy ? QObject::tr("Cleanup blocked — file is protected")
                                         : ContentView::cleanupModeDescription(),
                           group.primaryPath.has_value() && !protectedCopy && !flags.isActionRunning});
    }
    buttons.push_back({B::reveal, "magnifyingglass", QObject::tr("Show in Files"), true});
    buttons.push_back({B::preview, "sidebar.squares.right", QObject::tr("Preview file"), true});
    return buttons;
}

std::string containingFolder(const std::string& path)
{
    // Works on the text alone and never touches the disk. "/a/b.txt" gives "/a", while "/b.txt"
    // and a bare "b.txt" both give "/", so the result is never empty.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::vector<const DuplicatePath*> cleanablePaths(const DuplicateGroup& group)
{
    // The pointers refer to elements of group.paths, so they hold only while the group lives and
    // its paths are not changed. Don't keep them across a callback or a dialog; cleanablePathNames
    // copies the strings for that.
    std::vector<const DuplicatePath*> copies;
    for (const auto& copy : group.paths) {
        if (copy.isCleanable())
            copies.push_back(&copy);
    }
    return copies;
}

std::vector<std::string> cleanablePathNames(const DuplicateGroup& group)
{
    // Owned strings, so the result may outlive the group.
    std::vector<std::string> paths;
    for (const auto* copy : cleanablePaths(group))
        paths.push_back(copy->path);
    return paths;
}

// --- The list's model: one row per copy, nothing else; the delegate reads the set ---

class DetailPane::CopiesModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    void reset(std::size_t rows)
    {
        // The count must be set between the begin and end calls, because the view asks for the row
        // count again once the reset ends. setGroup swaps the snapshot before calling this, so the
        // new rows are read from the new set.
        beginResetModel();
        rows_ = rows;
        endResetModel();
    }
    // A list has no children, so any valid parent has zero rows.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(rows_); }
    // No role holds anything, since the delegate takes all it draws from the pane by row number.
    QVariant data(const QModelIndex&, int) const override { return {}; }

private:
    // A plain count that can differ for a moment from the pane's snapshot, which is why the
    // delegate checks each row number against group.paths before using it.
    std::size_t rows_ = 0;
};

// --- The path row, painted and hit-tested by one delegate ---

class DetailPane::RowDelegate final : public QStyledItemDelegate {
public:
    static constexpr int padding = 12;
    static constexpr int verticalPadding = 8;
    static constexpr int thumbnailSide = 48;
    static constexpr int symbolWidth = 16;
    static constexpr int buttonSide = 22;
    static constexpr int buttonSpacing = 4;
    // That makes 48 + 16 + 1 = 65 pixels. scrollToSelection multiplies by this constant to find a
    // row, so each row must keep exactly this height.
    static constexpr int rowHeight = thumbnailSide + 2 * verticalPadding + 1;  // and the divider

    // The pane is the parent and so owns the delegate, which makes the raw pointer and the one
    // captured by the loader's callback last as long as they are needed. The callback repaints the
    // rows when the loader reports back, and repaintRows needs list_ to exist, so no path may be
    // set before the constructor has made the list.
    RowDelegate(DetailPane* pane)
        : QStyledItemDelegate(pane), pane_(pane), thumbnail_([pane] { pane->repaintRows(); })
    {
    }

    // One loader serves the whole list: each row draws this same picture, taken from the first
    // copy by setGroup. The requested size is twice the 48 pixels drawn.
    void setThumbnailPath(const std::string& path) { thumbnail_.setPath(path, QSize(96, 96)); }
    const ThumbnailLoader& thumbnail() const { return thumbnail_; }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {400, rowHeight}; }

    // Where the parts of one row lie, in the coordinates of the row rectangle passed in. It is
    // worked out afresh for each paint, click and tooltip and never stored, so it can't go stale
    // after a resize or a change of flags.
    struct Geometry {
        QRect thumbnail;
        QRect symbol;
        QRect text;
        std::vector<std::pair<PathRowButton, QRect>> buttons;
    };

    // Expects the row without its divider line. Painting, clicking and tooltips must all pass the
    // same adjusted rectangle, or the areas that react would drift from what is drawn.
    Geometry geometry(const QRect& row, const DuplicatePath& copy) const
    {
        Geometry g;
        const int top = row.top() + verticalPadding;
        g.thumbnail = QRect(row.left() + padding, top, thumbnailSide, thumbnailSide);
        g.symbol = QRect(g.thumbnail.right() + 1 + padding, top, symbolWidth, thumbnailSide);
        int right = row.right() - padding;
        const auto buttons = pathRowButtons(copy, pane_->group(), pane_->flags());
        // Lays the strip out from the right edge; the last button has no gap after it, hence the
        // added spacing. For a row of width 400 at 0, right is 387, so five buttons start at 387 -
        // 5 * 26 + 4 = 261 and a clone's four at 287.
        int x = right - int(buttons.size()) * (buttonSide + buttonSpacing) + buttonSpacing;
        const int buttonTop = top + (thumbnailSide - buttonSide) / 2;
        for (const auto& button : buttons) {
            g.buttons.emplace_back(button, QRect(x, buttonTop, buttonSide, buttonSide));
            x += buttonSide + buttonSpacing;
        }
        // The text ends one padding before the first button. Without buttons it keeps the right
        // edge set above.
        if (!buttons.empty())
            right = g.buttons.front().second.left() - padding;
        // QRect::right() is the last pixel inside, so one is added to get the first pixel after
        // it. In a row of width 400 the symbol covers 72 to 87, the text starts at 100, and with
        // five buttons it is 249 - 100 = 149 wide. The clamp below keeps a very narrow row from
        // giving a negative width.
        const int textLeft = g.symbol.right() + 1 + padding;
        g.text = QRect(textLeft, top, std::max(0, right - textLeft), thumbnailSide);
        return g;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto& group = pane_->group();
        if (index.row() < 0 || std::size_t(index.row()) >= group.paths.size())
            return;
        const auto& copy = group.paths[std::size_t(index.row())];
        const auto* view = pane_->copiesList();
        // Leaves the bottom pixel to the divider, which is drawn at the end from the full
        // option.rect.
        const QRect row = option.rect.adjusted(0, 0, 0, -1);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);

        const auto& state = *pane_->context_.state;
        // The view itself has no selection, so the selected row is recognised by comparing ids
        // with the shared state. With nothing selected the optional is empty and equals no id.
        const bool selected = state.selectedPathID.value() == copy.id;
        QColor background = Qt::transparent;
        // Selection wins over the role tint: accent colour while the path list is the active pane,
        // a neutral shade while another pane is. Only an unselected row shows the faint primary or
        // clone colour, and primary wins when a copy is both.
        if (selected && state.activePane.value() == FocusPane::pathList) {
            background = accentColour(view);
            background.setAlphaF(0.15f);
        } else if (selected) {
            background = view->palette().color(QPalette::WindowText);
            background.setAlphaF(0.12f);
        } else if (copy.isPrimary) {
            background = QColor(0x0a, 0x84, 0xff, 13);
        } else if (copy.isClone) {
            background = QColor(0x30, 0xa1, 0x4e, 13);
        }
        if (background.alpha() > 0)
            painter->fillRect(row, background);
        // Drawn after the background so that the stripe stays visible on a selected row. toolTipAt
        // tests the same three pixels at the left edge.
        if (pane_->isInSelectedFolder(copy))
            painter->fillRect(QRect(row.left(), row.top(), 3, row.height()), accentColour(view));

        const Geometry g = geometry(row, copy);
        thumbnail_.paint(*painter, g.thumbnail, view->palette());
        paintRoleSymbol(*painter, g.symbol, copy, view);
        paintText(*painter, g.text, copy, view);
        for (const auto& [button, rect] : g.buttons) {
            const QIcon icon = symbolIcon(button.symbol);
            // The inset of 3 on each side leaves a 16 pixel icon in the 22 pixel button, while the
            // whole 22 pixels react to clicks.
            icon.paint(painter, rect.adjusted(3, 3, -3, -3), Qt::AlignCenter,
                       button.enabled ? QIcon::Normal : QIcon::Disabled);
        }
        QColor line = view->palette().color(QPalette::WindowText);
        line.setAlphaF(0.1f);
        painter->setPen(line);
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        painter->restore();
    }

    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override
    {
        // Actions run on release. Press and double-click are reported as handled but do nothing
        // here.
        if (event->type() != QEvent::MouseButtonRelease)
            return event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        const auto& group = pane_->group();
        if (index.row() < 0 || std::size_t(index.row()) >= group.paths.size())
            return false;
        // A copy, not a reference: the click can lead to handlers that call setGroup, which
        // replaces the snapshot this element lives in.
        const DuplicatePath copy = group.paths[std::size_t(index.row())];
        clickAt(mouse->position().toPoint(), option.rect.adjusted(0, 0, 0, -1), copy);
        return true;
    }

    void clickAt(QPoint point, const QRect& row, const DuplicatePath& copy)
    {
        // The areas are tried in order: thumbnail, buttons, then the rest of the row, which
        // selects the copy.
        const Geometry g = geometry(row, copy);
        if (g.thumbnail.contains(point)) {
            pane_->preview(copy.path);
            return;
        }
        for (const auto& [button, rect] : g.buttons) {
            if (!rect.contains(point))
                continue;
            // A disabled button still swallows the click, since the return below applies to both
            // cases. A click on it therefore doesn't select the row.
            if (button.enabled)
                pane_->runButton(button.kind, copy);
            return;
        }
        pane_->selectCopy(copy.id);
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        const auto& group = pane_->group();
        // Requests that are not tooltips, and rows outside the snapshot, go to the base class.
        if (event->type() != QEvent::ToolTip || index.row() < 0 || std::size_t(index.row()) >= group.paths.size())
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const auto& copy = group.paths[std::size_t(index.row())];
        const QString tip = toolTipAt(event->pos(), option.rect.adjusted(0, 0, 0, -1), copy);
        // An empty tip hides the one still on screen, so moving from a button to a bare part of
        // the row doesn't leave the old text behind.
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(event->globalPos(), tip, view);
        return true;
    }

    QString toolTipAt(QPoint point, const QRect& row, const DuplicatePath& copy) const
    {
        // The stripe comes first because it belongs to no rectangle in the geometry. The badges
        // must be tried before the text, as they lie inside the text area and would otherwise show
        // the path.
        if (pane_->isInSelectedFolder(copy) && point.x() < row.left() + 3)
            return tr("In the folder selected in the sidebar");
        const Geometry g = geometry(row, copy);
        for (const auto& [button, rect] : g.buttons) {
            if (rect.contains(point))
                return button.toolTip;
        }
        // Measured again from the text rectangle with the same function that paintText uses, so
        // the tip areas match the painted badges.
        for (const auto& [badge, rect] : badgeRects(g.text, copy, pane_->copiesList())) {
            if (rect.contains(point))
                return badge.toolTip;
        }
        if (g.text.contains(point))
            return plainToolTip(shownName(copy.path));
        return {};
    }

private:
    static QFont nameFont(const QWidget* view, bool primary)
    {
        QFont font = view->font();
        font.setWeight(primary ? QFont::DemiBold : QFont::Normal);
        return font;
    }
    static QFont badgeFont(const QWidget* view) { return captionFont(view, 2, QFont::Bold); }

    // The name line's top, and the three lines' heights: centred in the row.
    struct Lines {
        QRect name, folder, size;
    };
    static Lines lines(const QRect& text, const QWidget* view)
    {
        // The name's height is taken from the heavier primary font for each row, whatever its
        // role, so the lines sit at the same height in primary and other rows.
        const int nameHeight = QFontMetrics(nameFont(view, true)).height();
        const int folderHeight = QFontMetrics(captionFont(view)).height();
        const int sizeHeight = QFontMetrics(captionFont(view, 2)).height();
        // The extra 4 are the two gaps of 2 pixels between the three lines.
        const int total = nameHeight + folderHeight + sizeHeight + 4;
        int y = text.top() + (text.height() - total) / 2;
        Lines l;
        l.name = QRect(text.left(), y, text.width(), nameHeight);
        y += nameHeight + 2;
        l.folder = QRect(text.left(), y, text.width(), folderHeight);
        y += folderHeight + 2;
        l.size = QRect(text.left(), y, text.width(), sizeHeight);
        return l;
    }

    static std::vector<std::pair<PathRowBadge, QRect>> badgeRects(const QRect& text, const DuplicatePath& copy,
                                                                  const QWidget* view)
    {
        std::vector<std::pair<PathRowBadge, QRect>> placed;
        const Lines l = lines(text, view);
        // Must be the font the name is painted with, since the badges start where the measured
        // name ends.
        const QFontMetrics nameMetrics(nameFont(view, copy.isPrimary));
        const QString name = shownName(fileName(copy.path));
        const auto badges = pathRowBadges(copy);
        const QFontMetrics badgeMetrics(badgeFont(view));
        // Each badge counts with a gap of 6, which covers the space between the name and the first
        // badge as well as those between badges.
        int badgesWidth = 0;
        for (const auto& badge : badges)
            badgesWidth += badgeWidth(badge, badgeMetrics) + 6;
        // A pixel or two of slack: eliding measures a little wider than the advance.
        const int nameWidth =
            std::min(nameMetrics.horizontalAdvance(name) + 2, std::max(0, text.width() - badgesWidth));
        int x = text.left() + nameWidth + 6;
        const int height = badgeMetrics.height() + 2;
        for (const auto& badge : badges) {
            const int width = badgeWidth(badge, badgeMetrics);
            placed.emplace_back(badge, QRect(x, l.name.center().y() - height / 2, width, height));
            x += width + 6;
        }
        return placed;
    }

    static int badgeWidth(const PathRowBadge& badge, const QFontMetrics& metrics)
    {
        const int symbol = badge.symbol.empty() ? 0 : metrics.height() - 2 + 2;
        // The 10 is the padding of 5 on each side that paintText takes off again.
        return metrics.horizontalAdvance(badge.text) + symbol + 10;
    }

    void paintRoleSymbol(QPainter& painter, const QRect& frame, const DuplicatePath& copy, const QWidget* view) const
    {
        const char* symbol = copy.isPrimary ? "star.fill" : copy.isClone ? "doc.on.doc.fill" : "doc";
        const QColor colour = copy.isPrimary ? QColor(0xf5, 0xb8, 0x00)
                              : copy.isClone ? QColor(0x30, 0xa1, 0x4e)
                                             : secondaryColour(view);
        QRect box(0, 0, 16, 16);
        box.moveCenter(frame.center());
        painter.drawPixmap(box, tinted(tintableIcon(symbol), colour, box.size(), view->devicePixelRatioF()));
    }

    static QPixmap tinted(const QIcon& icon, const QColor& colour, QSize size, qreal ratio)
    {
        QPixmap pixmap = icon.pixmap(size, ratio);
        // A null pixmap, as from an icon the theme can't supply, is passed on as it is, because a
        // painter can't be opened on it.
        if (pixmap.isNull())
            return pixmap;
        QPainter tint(&pixmap);
        // SourceIn keeps the alpha of the pixels already there and replaces only their colour, so
        // the fill takes the shape of the icon. The filled rectangle is in device pixels and so
        // covers at least the whole pixmap at any scale.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(pixmap.rect(), colour);
        return pixmap;
    }

    void paintText(QPainter& painter, const QRect& text, const DuplicatePath& copy, const QWidget* view) const
    {
        const Lines l = lines(text, view);
        const auto placed = badgeRects(text, copy, view);
        // Takes back the gap of 6 that badgeRects put before the first badge, so the name is cut
        // exactly where its measured width ends.
        const int nameRight = placed.empty() ? text.right() : placed.front().second.left() - 6;
        const QFont font = nameFont(view, copy.isPrimary);
        painter.setFont(font);
        painter.setPen(view->palette().color(QPalette::WindowText));
        const QString name = shownName(fileName(copy.path));
        const QRect nameRect(l.name.left(), l.name.top(), std::max(0, nameRight - l.name.left()), l.name.height());
        painter.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetrics(font).elidedText(name, Qt::ElideMiddle, nameRect.width()));
        const QFont badge = badgeFont(view);
        for (const auto& [item, rect] : placed) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(item.colour);
            // A radius of half the height gives the badge fully round ends.
            painter.drawRoundedRect(QRectF(rect), rect.height() / 2.0, rect.height() / 2.0);
            QRect content = rect.adjusted(5, 1, -5, -1);
            if (!item.symbol.empty()) {
                const int side = content.height();
                painter.drawPixmap(QRect(content.left(), content.top(), side, side),
                                   tinted(tintableIcon(item.symbol), Qt::white, QSize(side, side),
                                          view->devicePixelRatioF()));
                content.setLeft(content.left() + side + 2);
            }
            painter.setFont(badge);
            painter.setPen(Qt::white);
            painter.drawText(content, Qt::AlignCenter, item.text);
        }
        const QString folder = shownName(containingFolder(copy.path));
        painter.setFont(captionFont(view));
        painter.setPen(secondaryColour(view));
        // The folder loses its beginning when it is too long, so the nearest folders stay
        // readable, whereas the name above is cut in the middle and keeps its extension.
        painter.drawText(l.folder, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetrics(captionFont(view)).elidedText(folder, Qt::ElideLeft, l.folder.width()));
        QColor tertiary = view->palette().color(QPalette::WindowText);
        tertiary.setAlphaF(0.45f);
        painter.setFont(captionFont(view, 2));
        painter.setPen(tertiary);
        painter.drawText(l.size, Qt::AlignLeft | Qt::AlignVCenter, bytes(copy.fileSize));
    }

    DetailPane* pane_;
    ThumbnailLoader thumbnail_;
};

// --- The pane ---

DetailPane::DetailPane(Context context, QWidget* parent)
    : QWidget(parent), context_(std::move(context)), group_(std::make_shared<DuplicateGroup>())
{
    // group_ starts as an empty set and setGroup never stores null, so the methods of the pane use
    // it without a check.
    setObjectName(QStringLiteral("detailView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    header_ = new QWidget(this);
    header_->setObjectName(QStringLiteral("detailHeader"));
    header_->setContextMenuPolicy(Qt::CustomContextMenu);
    auto* headerLayout = new QVBoxLayout(header_);
    headerLayout->setContentsMargins(12, 10, 12, 10);
    headerLayout->setSpacing(8);
    auto* title = new QHBoxLayout;
    title->setSpacing(12);
    thumbnail_ = new ThumbnailView(QSize(64, 64), header_);
    thumbnail_->setToolTip(tr("Preview"));
    title->addWidget(thumbnail_);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    name_ = plainLabel(header_);
    QFont titleFont = font();
    // pointSizeF is not positive when the font was given in pixels; then 10 is the base and the
    // title becomes 13 points.
    titleFont.setPointSizeF((titleFont.pointSizeF() > 0 ? titleFont.pointSizeF() : 10.0) + 3);
    titleFont.setWeight(QFont::DemiBold);
    name_->setFont(titleFont);
    asset_ = plainLabel(header_);
    asset_->setFont(captionFont(this));
    setForeground(asset_, secondaryColour(this));
    asset_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    names->addWidget(name_);
    names->addWidget(asset_);
    title->addLayout(names, 1);
    headerLayout->addLayout(title);
    auto* figures = new QHBoxLayout;
    figures->setSpacing(20);
    // The order is fixed: refreshHeader fills figures_ by position, so a new figure needs a place
    // both here and there. Index 3, the wasted size, is the one drawn in orange.
    const char* symbols[] = {"doc.on.doc", "arrow.triangle.branch", "internaldrive", "trash"};
    for (int index = 0; index < 4; ++index) {
        auto* figure = new QHBoxLayout;
        figure->setSpacing(4);
        auto* icon = new QLabel(header_);
        const QColor colour = index == 3 ? QColor(0xf0, 0x8c, 0x00) : secondaryColour(this);
        QPixmap symbol = tintableIcon(symbols[index]).pixmap(QSize(12, 12), devicePixelRatioF());
        // Tinted once, here, so the header icons keep the colour they got at construction.
        if (!symbol.isNull()) {
            QPainter tint(&symbol);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(symbol.rect(), colour);
        }
        icon->setPixmap(symbol);
        auto* text = figureLabel(header_);
        text->setFont(captionFont(this));
        setForeground(text, colour);
        figure->addWidget(icon);
        figure->addWidget(text);
        figures->addLayout(figure);
        figures_.push_back(text);
    }
    figures->addStretch(1);
    headerLayout->addLayout(figures);
    layout->addWidget(header_);
    layout->addWidget(divider(this));

    // The model and the delegate must exist before they are handed to the list below.
    model_ = new CopiesModel(this);
    delegate_ = new RowDelegate(this);
    list_ = new QListView(this);
    list_->setObjectName(QStringLiteral("copiesList"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setUniformItemSizes(true);
    // The view's own selection is off because the selected copy lives in the shared state, where
    // other parts of the window can set it too; the delegate paints it.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFocusPolicy(Qt::NoFocus);  // the window's key filter drives it
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Makes the scroll bar count in pixels. scrollToSelection works out its target in pixels and
    // would land on the wrong row if the bar counted items.
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setMouseTracking(true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setModel(model_);
    list_->setItemDelegate(delegate_);
    layout->addWidget(list_, 1);

    scroll_ = new QVariantAnimation(this);
    scroll_->setDuration(200);
    scroll_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(scroll_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { list_->verticalScrollBar()->setValue(value.toInt()); });

    connect(thumbnail_, &ThumbnailView::clicked, this, [this] {
        // The set can be empty, so the first path is read only after the check.
        if (!group_->paths.empty())
            preview(group_->paths.front().path);
    });
    connect(header_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        makeActionMenu(headerMenuItems(), this)->popup(header_->mapToGlobal(at));
    });
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const auto index = list_->indexAt(at);
        // The click may be below the last row, where there is no copy and so no menu.
        if (!index.isValid() || std::size_t(index.row()) >= group_->paths.size())
            return;
        const DuplicatePath copy = group_->paths[std::size_t(index.row())];
        makeActionMenu(rowMenuItems(copy), this)->popup(list_->viewport()->mapToGlobal(at));
    });

    // No token is kept for these two state callbacks, so they can still be called after the pane
    // is gone. The QPointer turns null at that point and makes them do nothing.
    QPointer<DetailPane> self(this);
    auto& state = *context_.state;
    state.selectedPathID.onChange([self](const std::optional<CopyID>& id) {
        if (!self)
            return;
        self->repaintRows();
        // Clearing the selection repaints the rows but leaves the scroll position alone.
        if (id)
            self->scrollToSelection();
    });
    state.activePane.onChange([self](FocusPane) {
        if (self)
            self->repaintRows();
    });
    auto& model = *context_.model;
    // Subscribes and stores the matching unsubscribe step in one go. The stored step holds a
    // reference to the model's value, so the model must outlive the pane.
    auto watch = [this](auto& published, std::function<void()> changed) {
        const auto token = published.subscribe([changed](const auto&) { changed(); });
        unsubscribers_.push_back([&published, token] { published.unsubscribe(token); });
    };
    watch(model.selectedFolder, [this] { refreshMatcher(); });
    watch(model.folderTree, [this] { refreshMatcher(); });
    // These flags decide which buttons are enabled, and the buttons are rebuilt on each paint, so
    // a repaint is all they need.
    const auto repaint = [this] { repaintRows(); };
    watch(model.isCleaningUp, repaint);
    watch(model.isPromoting, repaint);
    watch(model.isPreparingFolderAction, repaint);
    refreshHeader();
}

DetailPane::~DetailPane()
{
    // The model's callbacks capture a raw this, so they have to be removed here, before the pane's
    // memory goes away.
    for (auto& unsubscribe : unsubscribers_)
        unsubscribe();
}

void DetailPane::setGroup(const DuplicateGroup* group)
{
    // Compares what a row displays and acts on. The sizes are compared first because std::equal
    // takes no end for the second range and would otherwise read past it.
    const bool sameCopies = group != nullptr && group->id == group_->id && group->paths.size() == group_->paths.size() &&
                            std::equal(group->paths.begin(), group->paths.end(), group_->paths.begin(),
                                       [](const DuplicatePath& a, const DuplicatePath& b) {
                                           return a.id == b.id && a.path == b.path && a.isPrimary == b.isPrimary &&
                                                  a.isClone == b.isClone && a.protection == b.protection &&
                                                  a.fileSize == b.fileSize;
                                       });
    // Like sameCopies, this has to be worked out before the next statement replaces group_. A null
    // group is never the same set.
    const bool sameSet = group != nullptr && group->id == group_->id;
    // Replaced even when the rows are equal, since the name or the total sizes may have changed. A
    // menu that is still open holds its own reference to the old snapshot.
    group_ = group ? std::make_shared<const DuplicateGroup>(*group) : std::make_shared<const DuplicateGroup>();
    refreshHeader();
    // Leaves the list, its scroll position and the loaded thumbnail untouched when no row changed,
    // so a routine update from the model costs only a repaint.
    if (sameCopies) {
        repaintRows();
        return;
    }
    // Read before the reset, which can move the scroll bar. Stopping the animation keeps it from
    // driving the list on towards a row of the old contents.
    const int scrolled = list_->verticalScrollBar()->value();
    scroll_->stop();
    model_->reset(group_->paths.size());
    delegate_->setThumbnailPath(group_->paths.empty() ? std::string() : group_->paths.front().path);
    refreshMatcher();
    // An edit of the shown set (a promotion, a rename) keeps the place in the list.
    if (sameSet)
        list_->verticalScrollBar()->setValue(scrolled);
}

void DetailPane::refreshHeader()
{
    const auto& group = *group_;
    // An empty set still gets a full header: the thumbnail is hidden and the counts are those of
    // an empty group.
    const bool hasFirst = !group.paths.empty();
    thumbnail_->setVisible(hasFirst);
    thumbnail_->setPath(hasFirst ? group.paths.front().path : std::string());
    name_->setText(qtText(group.assetName));
    // Shows the last eight characters, so an id of twelve is cut from position 4. An id of eight
    // or fewer is shown whole.
    const std::string shortID = group.id.size() > 8 ? group.id.substr(group.id.size() - 8) : group.id;
    asset_->setText(tr("Asset: …%1").arg(qtText(shortID)));
    figures_[0]->setText(qtText(platform::countedNoun(static_cast<std::int64_t>(group.paths.size()), "copy", "copies")));
    figures_[1]->setText(qtText(platform::countedNoun(group.duplicateCount, "duplicate", "duplicates")));
    figures_[2]->setText(bytes(group.totalSize) + QStringLiteral(" total"));
    figures_[3]->setText(bytes(group.wastedSize) + QStringLiteral(" wasted"));
}

QStringList DetailPane::figureTexts() const
{
    // Gives the texts in the order of figures_: copies, duplicates, total, wasted.
    QStringList texts;
    for (auto* figure : figures_)
        texts << figure->text();
    return texts;
}

// Built when the folder, the tree or the set changes; each row then only matches.
void DetailPane::refreshMatcher()
{
    const auto& model = *context_.model;
    const auto& folder = model.selectedFolder.value();
    if (!folder) {
        // Without a selected folder there is no matcher, and isInSelectedFolder is then false for
        // each copy.
        matcher_.reset();
    } else {
        std::vector<std::string> nested;
        for (const auto& root : model.folderTree.value().sourceRoots) {
            if (root == *folder)
                continue;
            // The added slash makes this a test on whole folder names: for "/data", the root
            // "/data/photos" counts as inside but "/database" doesn't. "/" is handled apart
            // because adding a slash would give "//", which no ordinary path starts with.
            const bool inside = *folder == "/" ? root.starts_with("/") : root.starts_with(*folder + "/");
            if (inside)
                nested.push_back(root);
        }
        matcher_ = FolderMatcher{*folder, std::move(nested)};
    }
    // The stripe depends on the matcher, so both outcomes need a repaint.
    repaintRows();
}

bool DetailPane::isInSelectedFolder(const DuplicatePath& copy) const
{
    return matcher_ && matcher_->matches(copy.path);
}

PathRowFlags DetailPane::flags() const
{
    const auto& model = *context_.model;
    // Read from the model on each call, so a row painted, clicked or hovered over sees the current
    // state.
    return {model.isCleaningUp.value(), model.isActionRunning()};
}

// The rows are drawn on the viewport, so that is the widget to update. Qt merges repeated requests
// into one paint, which makes it cheap to call this from several callbacks in a row.
void DetailPane::repaintRows() { list_->viewport()->update(); }

int DetailPane::rowOf(const CopyID& id) const
{
    for (std::size_t index = 0; index < group_->paths.size(); ++index) {
        if (group_->paths[index].id == id)
            return int(index);
    }
    // Means that the id is not in the shown set, as can happen when the selection still refers to
    // another one.
    return -1;
}

void DetailPane::scrollToSelection()
{
    const auto& id = context_.state->selectedPathID.value();
    const int row = id ? rowOf(*id) : -1;
    if (row < 0)
        return;
    auto* bar = list_->verticalScrollBar();
    const int rowHeight = RowDelegate::rowHeight;
    // Puts the middle of the row in the middle of the viewport. Row 10 in a viewport of 400 gives
    // 650 + 32 - 200 = 482; row 0 would give -168 and is held at the bar's minimum.
    const int target = std::clamp(row * rowHeight + rowHeight / 2 - list_->viewport()->height() / 2, bar->minimum(),
                                  bar->maximum());
    // A running animation would overwrite the value set below, and a new one has to start from
    // where the list is now.
    scroll_->stop();
    // A hidden pane jumps straight to the place, as nobody would see the movement.
    if (!isVisible() || target == bar->value()) {
        bar->setValue(target);
        return;
    }
    scroll_->setStartValue(bar->value());
    scroll_->setEndValue(target);
    scroll_->start();
}

void DetailPane::selectCopy(const CopyID& id)
{
    auto& state = *context_.state;
    // Setting the id runs the callback from the constructor, which repaints and scrolls; making
    // the path list active then changes the row from the neutral shade to the accent colour.
    state.selectedPathID.set(id);
    state.activePane.set(FocusPane::pathList);
}

void DetailPane::requestRename(const std::string& path)
{
    auto& state = *context_.state;
    // The path and the proposed name are set before the flag, so whatever reacts to the flag finds
    // both filled in.
    state.renamePath.set(path);
    state.renameNewName.set(fileName(path));
    state.showRenameSheet.set(true);
}

std::optional<DuplicateGroup> DetailPane::currentGroup(const std::string& id) const
{
    // Searches the model's present sets, not the snapshot in group_, which may be older. The
    // result is a copy, so it stays valid when the model replaces its list.
    for (const auto& group : context_.model->duplicateGroups().value()) {
        if (group.id == id)
            return group;
    }
    LogManager::debug("Detail pane: set " + id + " is gone; nothing to do");
    return std::nullopt;
}

void DetailPane::cleanNow(const std::string& groupID, const std::string& path,
                          std::optional<AppSettings::CleanupMode> mode)
{
    // Time may have passed while a question was open, so everything is checked again here: the set
    // must still exist and have a primary, and the copy must still be in it and cleanable. If not,
    // nothing is cleaned.
    const auto group = currentGroup(groupID);
    if (!group || !group->primaryPath)
        return;
    const auto copy = std::find_if(group->paths.begin(), group->paths.end(),
                                   [&](const DuplicatePath& entry) { return entry.path == path; });
    if (copy == group->paths.end() || !copy->isCleanable()) {
        LogManager::debug("Detail pane: the copy to clean is gone or no longer cleanable");
        return;
    }
    // Passes the primary path as it is now, which may differ from the one at the time of the
    // question. An empty mode is handed on as it is.
    if (context_.cleanPath)
        context_.cleanPath(path, *group->primaryPath, mode);
}

void DetailPane::cleanGroupNow(const std::string& groupID, std::optional<AppSettings::CleanupMode> mode)
{
    const auto group = currentGroup(groupID);
    // The same check as in cleanNow, for the whole set: at least one copy must still be cleanable.
    if (!group || !group->primaryPath || cleanablePaths(*group).empty())
        return;
    if (context_.cleanGroup)
        context_.cleanGroup(*group, mode);
}

void DetailPane::requestCleanAll()
{
    // The id is kept by value, so the answer applies to the set that was asked about even if the
    // pane shows another one by then.
    const std::string id = group_->id;
    const auto count = cleanablePaths(*group_).size();
    Alert alert;
    alert.title = tr("Clean All Duplicates?");
    alert.message = tr("Clean %1 duplicate(s) of \"%2\"? The primary copy will be kept.")
                        .arg(count)
                        .arg(qtText(group_->assetName));
    alert.buttons = {{tr("Cancel"), Alert::Role::reject},
                     {(count == 1 ? tr("Clean 1 Duplicate") : tr("Clean %1 Duplicates").arg(count)), Alert::Role::destructive}};
    // Index 0 is Cancel, so the default answer cleans nothing.
    alert.defaultButton = 0;
    // Clones the volumes cannot hold are asked about even when the question is off.
    const auto mode = ContentViewAlerts::offerTrashForClones(*context_.model, alert, cleanablePathNames(*group_));
    if ((!context_.model->preferences().confirmCleanAll && !mode) || !context_.presenters.alerts) {
        cleanGroupNow(id, std::nullopt);
        return;
    }
    QPointer<DetailPane> self(this);
    // The number is the position in alert.buttons, so 1 is the destructive button. Reordering the
    // buttons means changing this test as well.
    context_.presenters.alerts->present(alert, [self, id, mode](int button) {
        if (self && button == 1)
            self->cleanGroupNow(id, mode);
    });
}

void DetailPane::requestClean(const DuplicatePath& copy)
{
    // The copy may be an element of the current snapshot, so its path and the set's id are taken
    // by value before the question opens.
    const std::string id = group_->id;
    const std::string path = copy.path;
    Alert alert;
    alert.title = tr("Clean Duplicate?");
    alert.message = tr("Clean \"%1\"? The primary copy will be kept.")
                        .arg(shownName(fileName(path)));
    alert.buttons = {{tr("Cancel"), Alert::Role::reject}, {tr("Clean"), Alert::Role::destructive}};
    alert.defaultButton = 0;
    const auto mode = ContentViewAlerts::offerTrashForClones(*context_.model, alert, {path});
    // The question is left out only if the preference turns it off and no mode came back for this
    // path; a returned mode brings it up in spite of the preference.
    if ((!context_.model->preferences().confirmCleanSelected && !mode) || !context_.presenters.alerts) {
        cleanNow(id, path, std::nullopt);
        return;
    }
    QPointer<DetailPane> self(this);
    context_.presenters.alerts->present(alert, [self, id, path, mode](int button) {
        if (self && button == 1)
            self->cleanNow(id, path, mode);
    });
}

void DetailPane::runButton(PathRowButton::Kind kind, const DuplicatePath& copy)
{
    using B = PathRowButton::Kind;
    // Reached from clickAt for enabled buttons only, so the flags are not tested again. Cleaning
    // goes through its question first, while promotion goes straight to the model.
    switch (kind) {
    case B::promote:
        context_.model->makePrimary(group_->id, copy.path);
        return;
    case B::rename:
        requestRename(copy.path);
        return;
    case B::clean:
        requestClean(copy);
        return;
    case B::reveal:
        reveal(copy.path);
        return;
    case B::preview:
        preview(copy.path);
        return;
    }
}

namespace {

void copyText(const QString& text) { QGuiApplication::clipboard()->setText(text); }

// A menu action that does nothing once the pane is gone.
std::function<void()> whileAlive(QPointer<DetailPane> pane, std::function<void(DetailPane&)> action)
{
    return [pane, action = std::move(action)] {
        if (pane)
            action(*pane);
    };
}

}  // namespace

void DetailPane::preview(const std::string& path)
{
    // The callback is optional, as are the presenters used by openFile and reveal; without one the
    // request is dropped silently.
    if (context_.onPreview)
        context_.onPreview(path);
}

void DetailPane::openFile(const std::string& path)
{
    if (context_.presenters.urls)
        context_.presenters.urls->open(localFileURL(path));
}

void DetailPane::reveal(const std::string& path)
{
    if (context_.presenters.revealer)
        context_.presenters.revealer->reveal(path);
}

std::vector<ActionMenuItem> DetailPane::headerMenuItems()
{
    std::vector<ActionMenuItem> items;
    // Holds the snapshot for as long as the menu lives, so copying the name or the paths gives
    // what was shown when the menu was built, even after setGroup.
    const auto group = group_;
    // A popup menu doesn't block, so an action may be triggered after the pane is gone. Actions
    // that use the pane go through this guard; those that only fill the clipboard capture their
    // data and don't need it.
    const auto guarded = [self = QPointer<DetailPane>(this)](std::function<void(DetailPane&)> action) {
        return whileAlive(self, std::move(action));
    };
    if (!group->paths.empty()) {
        const std::string first = group->paths.front().path;
        items.push_back({tr("Preview"), "eye", {}, true, false, guarded([first](DetailPane& pane) { pane.preview(first); })});
        items.push_back({tr("Open with Default App"), "arrow.up.forward.app", {}, true, false,
                         guarded([first](DetailPane& pane) { pane.openFile(first); })});
        items.push_back({tr("Show Primary in Files"), "magnifyingglass", {}, true, false,
                         guarded([first](DetailPane& pane) { pane.reveal(first); })});
    }
    items.push_back(ActionMenuItem::divider());
    // The entry appears only for a set that can be cleaned, and its enabled state is fixed when
    // the menu is built. cleanGroupNow checks the set again afterwards.
    if (!cleanablePaths(*group).empty() && group->primaryPath) {
        items.push_back({tr("Clean All Duplicates"), "sparkles", {}, !context_.model->isActionRunning(), false,
                         guarded([](DetailPane& pane) { pane.requestCleanAll(); })});
        items.push_back(ActionMenuItem::divider());
    }
    items.push_back({tr("Show Asset Record"), "info.circle", {}, true, false, guarded([](DetailPane& pane) {
                         if (pane.context_.onShowRecord)
                             pane.context_.onShowRecord();
                     })});
    items.push_back({tr("Copy Asset Name"), "textformat", {}, true, false,
                     [name = group->assetName] { copyText(qtText(name)); }});
    items.push_back({tr("Copy All Paths"), "list.clipboard", {}, true, false, [group] {
                         QStringList paths;
                         for (const auto& copy : group->paths)
                             paths << QFile::decodeName(QByteArray::fromStdString(copy.path));
                         copyText(paths.join(QLatin1Char('\n')));
                     }});
    return items;
}

std::vector<ActionMenuItem> DetailPane::rowMenuItems(const DuplicatePath& copy)
{
    std::vector<ActionMenuItem> items;
    const auto group = group_;
    // Taken once, so all entries of this menu agree on the same state.
    const auto state = flags();
    const std::string path = copy.path;
    const auto guarded = [self = QPointer<DetailPane>(this)](std::function<void(DetailPane&)> action) {
        return whileAlive(self, std::move(action));
    };
    items.push_back({tr("Preview"), "eye", {}, true, false, guarded([path](DetailPane& pane) { pane.preview(path); })});
    items.push_back({tr("Open with Default App"), "arrow.up.forward.app", {}, true, false,
                     guarded([path](DetailPane& pane) { pane.openFile(path); })});
    items.push_back({tr("Show in Files"), "magnifyingglass", QKeySequence(tr("Ctrl+R")), true, false,
                     guarded([path](DetailPane& pane) { pane.reveal(path); })});
    const std::string folder = containingFolder(path);
    const auto& counts = context_.model->folderTree.value().counts;
    // Enabled only if the model's folder tree has a count for exactly this folder, so the entry
    // can't ask for a folder the tree doesn't list.
    items.push_back({tr("Go to Folder"), "sidebar.left", {}, counts.count(folder) > 0, false,
                     guarded([folder](DetailPane& pane) { pane.context_.model->revealFolder(folder); })});
    items.push_back(ActionMenuItem::divider());
    if (!copy.isPrimary) {
        items.push_back({tr("Promote to Primary"), "star", QKeySequence(tr("Ctrl+P")), !state.isCleaningUp, false,
                         guarded([id = group->id, path](DetailPane& pane) { pane.context_.model->makePrimary(id, path); })});
    }
    // Offered for the primary copy too, which has no rename button in its row.
    items.push_back({tr("Rename..."), "pencil", QKeySequence(tr("Ctrl+E")), !state.isCleaningUp, false,
                     guarded([path](DetailPane& pane) { pane.requestRename(path); })});
    // Follows the rules of the row's clean button with one difference: a set without a primary
    // path has no entry here, while the button is shown disabled. A protected copy or a running
    // action disables the entry.
    if (!copy.isPrimary && !copy.isClone && group->primaryPath) {
        items.push_back({tr("Clean Selected Duplicate"), "sparkles", QKeySequence(tr("Ctrl+Backspace")),
                         copy.protection.kind == Kind::none && !state.isActionRunning, false,
                         guarded([copy](DetailPane& pane) { pane.requestClean(copy); })});
    }
    items.push_back(ActionMenuItem::divider());
    items.push_back({tr("Copy Path"), "doc.on.clipboard", QKeySequence(tr("Ctrl+Shift+C")), true, false,
                     [path] { copyText(QFile::decodeName(QByteArray::fromStdString(path))); }});
    items.push_back({tr("Copy Filename"), "textformat", {}, true, false,
                     [path] { copyText(QFile::decodeName(QByteArray::fromStdString(fileName(path)))); }});
    return items;
}

void DetailPane::openRowMenu(const CopyID& id)
{
    const auto& copies = group_->paths;
    const auto found = std::find_if(copies.begin(), copies.end(), [&](const DuplicatePath& copy) { return copy.id == id; });
    // An id that isn't in the shown set opens no menu.
    if (found == copies.end())
        return;
    // The model has one row per path in the same order, so the position in the vector is also the
    // row number.
    const QModelIndex index = list_->model()->index(static_cast<int>(found - copies.begin()), 0);
    // Must come before visualRect, which depends on the scroll position; otherwise the menu for a
    // row out of view would open outside the list.
    list_->scrollTo(index);
    const QRect row = list_->visualRect(index);
    const DuplicatePath copy = *found;
    // With no mouse position to go by, the menu opens at the bottom edge of the row, 24 pixels in
    // from its left.
    makeActionMenu(rowMenuItems(copy), this)->popup(list_->viewport()->mapToGlobal(QPoint(row.left() + 24, row.bottom())));
}

}  // namespace geminor::app
