/*
 * Draws the chosen status over a list widget and turns clicks on it into signals. The constructor
 * builds the cards and empty states once and hides them; apply then fills the one that fits the
 * status, swaps it with the one on screen and calls place to size the overlay. The overlay is a
 * child of the list, so it works in the list's coordinates, and an event filter repeats the
 * placement when the list is resized. current_ ties these steps together: it is null exactly when
 * the overlay has nothing to show.
 */
#include "app/Views/ListStatusOverlay.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "app/Views/BusyIndicator.h"
#include "app/Views/EmptyStateWidget.h"
#include "app/Views/SheetStyle.h"
#include "app/Views/ViewStyle.h"

namespace geminor::app {

namespace {

constexpr int cornerRadius = 10;

// The length is passed along because a string_view need not end in a null character.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

}  // namespace

StatusCard::StatusCard(QWidget* parent) : QWidget(parent)
{
    stack_ = new QVBoxLayout(this);
    stack_->setSpacing(8);
    stack_->setAlignment(Qt::AlignCenter);
    setFramed(false);
}

void StatusCard::setFramed(bool framed)
{
    framed_ = framed;
    // The shadow needs room outside the card's own rectangle.
    const int side = framed ? 24 + shadowRadius : 0;
    const int top = framed ? 16 + shadowRadius : 0;
    // Framed, this makes 24 + 4 = 28 at the sides and 16 + 4 = 20 above and below. paintEvent
    // takes the same 4 off again to find the card's edge, so both must use shadowRadius.
    stack_->setContentsMargins(side, top, side, top);
    update();
}

void StatusCard::paintEvent(QPaintEvent*)
{
    if (!framed_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(shadowRadius, shadowRadius, -shadowRadius, -shadowRadius);
    // A blur of radius 4 without an offset, drawn as rings that fade outwards:
    // black at 0.33 at the card's edge.
    painter.setPen(Qt::NoPen);
    // The rings go from the widest to the narrowest and overlap, so the darkness adds up towards
    // the card. Ring 4 has fade 0.2 and alpha 2, ring 1 has fade 0.8 and alpha 27. The corner
    // radius grows with the ring to keep the curves concentric.
    for (int ring = shadowRadius; ring >= 1; --ring) {
        const double fade = 1.0 - static_cast<double>(ring) / (shadowRadius + 1);
        painter.setBrush(QColor(0, 0, 0, static_cast<int>(std::lround(0.33 * 255 * fade * fade / 2))));
        painter.drawRoundedRect(card.adjusted(-ring, -ring, ring, ring), cornerRadius + ring, cornerRadius + ring);
    }
    // Painted after the rings, since they are filled shapes that also darken the card's inside.
    QColor material = palette().color(QPalette::Window);
    material.setAlphaF(0.92f);
    painter.setBrush(material);
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.12f);
    painter.setPen(QPen(edge, 0.5));
    painter.drawRoundedRect(card, cornerRadius, cornerRadius);
}

AddSourceFolderState::AddSourceFolderState(QWidget* parent) : QWidget(parent)
{
    const auto content = emptyStateText(ListStatus::addSourceFolder);
    setCursor(Qt::PointingHandCursor);
    // Strong focus accepts both Tab and a click; without it the keys handled below would never
    // arrive.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(text(content.title));
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(8);
    stack->addStretch(1);
    auto* icon = new QLabel(this);
    icon->setPixmap(tintedSymbol(content.symbol, accentColour(this), 40, devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    auto* title = plainLabel(this, text(content.title));
    QFont headline = font();
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    title->setAlignment(Qt::AlignCenter);
    stack->addWidget(icon);
    stack->addWidget(title);
    stack->addStretch(1);
}

// The press is only remembered here, and accepted so that it doesn't travel on to the parent
// widgets.
void AddSourceFolderState::mousePressEvent(QMouseEvent* event)
{
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void AddSourceFolderState::mouseReleaseEvent(QMouseEvent* event)
{
    // A click needs a left press that began here and a release still inside, so dragging out
    // before letting go cancels it. The state is reset before the signal goes out, so a slot that
    // runs its own event loop finds no press pending.
    const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    if (click)
        emit activated();
}

void AddSourceFolderState::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        emit activated();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

// Only the keyboard's focus is drawn: the area itself is the list's background.
void AddSourceFolderState::paintEvent(QPaintEvent*)
{
    if (!hasFocus())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ring = accentColour(this);
    ring.setAlphaF(0.6f);
    painter.setPen(QPen(ring, 2));
    painter.setBrush(Qt::NoBrush);
    // The inset of 3 keeps the pen, 2 wide and centred on the outline, inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 6, 6);
}

// The list must not be null: it becomes the parent and gets the event filter at once. The filter
// is needed because a child widget isn't told when its parent changes size.
ListStatusOverlay::ListStatusOverlay(QWidget* list) : QWidget(list), list_(list)
{
    setObjectName(QStringLiteral("listStatusOverlay"));
    list_->installEventFilter(this);

    cleanupCard_ = new StatusCard(this);
    cleanupCard_->setObjectName(QStringLiteral("cleanupProgressCard"));
    cleanupBar_ = new QProgressBar(cleanupCard_);
    cleanupBar_->setFixedWidth(200);
    cleanupBar_->setRange(0, barSteps);
    cleanupBar_->setTextVisible(false);
    cleanupBar_->setAccessibleName(tr("Cleanup progress"));
    cleanupLine_ = plainLabel(cleanupCard_);
    cleanupLine_->setFont(captionFont(this));
    cleanupLine_->setAlignment(Qt::AlignCenter);
    setForeground(cleanupLine_, secondaryColour(this));
    cancelButton_ = new QPushButton(tr("Cancel"), cleanupCard_);
    cancelButton_->setFlat(true);
    // Keeps the button from becoming a dialog's default, where Return pressed elsewhere would
    // cancel the cleanup.
    cancelButton_->setAutoDefault(false);
    cancelButton_->setFont(captionFont(this));
    cancelButton_->setCursor(Qt::PointingHandCursor);
    setForeground(cancelButton_, palette().color(QPalette::Link));
    cleanupCard_->stack()->addWidget(cleanupBar_, 0, Qt::AlignHCenter);
    cleanupCard_->stack()->addWidget(cleanupLine_, 0, Qt::AlignHCenter);
    cleanupCard_->stack()->addWidget(cancelButton_, 0, Qt::AlignHCenter);
    // This card stays framed, while the busy card's frame is set by apply for each status.
    cleanupCard_->setFramed(true);
    connect(cancelButton_, &QPushButton::clicked, this, &ListStatusOverlay::cancelCleanupRequested);

    busyCard_ = new StatusCard(this);
    busyCard_->setObjectName(QStringLiteral("busyCard"));
    busySpinner_ = new BusyIndicator(busyCard_, 20);
    busyText_ = plainLabel(busyCard_);
    busyText_->setFont(captionFont(this));
    busyText_->setAlignment(Qt::AlignCenter);
    setForeground(busyText_, secondaryColour(this));
    busyCard_->stack()->addWidget(busySpinner_, 0, Qt::AlignHCenter);
    busyCard_->stack()->addWidget(busyText_, 0, Qt::AlignHCenter);

    auto emptyState = [this](ListStatus status) {
        const auto content = emptyStateText(status);
        return new EmptyStateWidget(content.symbol, text(content.title), text(content.description), this);
    };
    noMatches_ = emptyState(ListStatus::noMatches);
    noDuplicates_ = emptyState(ListStatus::noDuplicates);
    addFolder_ = new AddSourceFolderState(this);
    addFolder_->setObjectName(QStringLiteral("addSourceFolderState"));
    connect(addFolder_, &AddSourceFolderState::activated, this, &ListStatusOverlay::chooseSourceFolderRequested);

    // Child widgets appear along with their parent unless hidden explicitly. Hiding them all here
    // matches current_ being null, and apply can then show just one.
    for (QWidget* child : std::initializer_list<QWidget*>{cleanupCard_, busyCard_, noMatches_, noDuplicates_, addFolder_})
        child->hide();
    hide();
}

void ListStatusOverlay::apply(const ListStatusView& view)
{
    view_ = view;
    QWidget* next = nullptr;
    switch (view.status) {
    case ListStatus::none:
        break;
    case ListStatus::cleanupProgress:
        // The fraction becomes whole steps: 0.25 of 10000 is 2500.
        cleanupBar_->setValue(static_cast<int>(std::lround(view.progress * barSteps)));
        cleanupLine_->setText(QString::fromStdString(view.line));
        next = cleanupCard_;
        break;
    case ListStatus::promoting:
    case ListStatus::updatingDatabase:
    case ListStatus::filtering:
        busyText_->setText(QString::fromStdString(view.line));
        busyCard_->setFramed(isFramedCard(view.status));
        next = busyCard_;
        break;
    case ListStatus::noMatches:
        next = noMatches_;
        break;
    case ListStatus::noDuplicates:
        next = noDuplicates_;
        break;
    case ListStatus::addSourceFolder:
        next = addFolder_;
        break;
    }
    // Hiding and showing happen only on a real change, so repeated progress updates of the same
    // card just alter its bar and line.
    if (next != current_) {
        if (current_ != nullptr)
            current_->hide();
        current_ = next;
        if (current_ != nullptr)
            current_->show();
    }
    // The two empty states have nothing to click: the list beneath keeps its clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents, current_ == noMatches_ || current_ == noDuplicates_);
    setVisible(current_ != nullptr);
    // A card's size follows its line.
    if (current_ != nullptr)
        place();
}

// A card stands centred at its own size; an empty state covers the list.
void ListStatusOverlay::place()
{
    if (current_ == nullptr)
        return;
    const QRect area = list_->rect();
    QRect frame = area;
    if (current_ == cleanupCard_ || current_ == busyCard_) {
        // The size hint is capped at the list's size: a card that wants 300 in a list 250 wide
        // gets 250.
        const QSize size = current_->sizeHint().boundedTo(area.size());
        frame = QRect(QPoint(0, 0), size);
        frame.moveCenter(area.center());
    }
    setGeometry(frame);
    // Comes after the overlay's own move, because rect() must already be the new size. The child's
    // geometry is relative to the overlay, not to the list.
    current_->setGeometry(rect());
    raise();
}

bool ListStatusOverlay::eventFilter(QObject* watched, QEvent* event)
{
    // The list already has its new size when this event arrives, so place can read its rect. The
    // event is passed on, and the list still handles it itself.
    if (watched == list_ && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

}  // namespace geminor::app
