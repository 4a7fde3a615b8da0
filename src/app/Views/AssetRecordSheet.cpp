/*
 * Shows one asset's record in a fixed-size dialog whose body is a stack of three pages: busy, not
 * found and record. The constructor builds the pages and queues a single read on the database's
 * queue; the result is posted back through the main executor to showRecord, which picks the page.
 * For a found record, the rows computed by assetRecordRows are turned into widgets by
 * recordContent. A shared token, held weakly by the queued work, tells the posted answer whether
 * the sheet still exists.
 */
#include "app/Views/AssetRecordSheet.h"

#include "app/Views/BusyIndicator.h"
#include "app/Views/SheetStyle.h"
#include "app/Views/ViewStyle.h"
#include "platform/MainExecutor.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace geminor::app {

namespace {

// Takes the family from the system's fixed font but the size from the given one, so hashes line up
// with the text around them. The given font must be sized in points: Qt reports -1 for one sized
// in pixels.
QFont monospaced(const QFont& like)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(like.pointSizeF());
    return font;
}

// Hashes and ids stay on one line; names, paths and dates take at most two,
// cut in the middle.
QLabel* valueLabel(QWidget* parent, const AssetRecordRow& row, const QFont& font)
{
    // The monospaced flag also decides behaviour: these values can be selected and copied with
    // mouse or keyboard, while the others are elided labels limited to two lines.
    if (row.monospaced) {
        auto* label = plainLabel(parent, QString::fromStdString(row.value));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        label->setFont(monospaced(font));
        return label;
    }
    auto* label = new MiddleElidedLabel(QString::fromStdString(row.value), 2, parent);
    label->setFont(font);
    return label;
}

// A word on a capsule: white on blue for PRIMARY, on green for CLONE.
class Badge : public QLabel {
public:
    Badge(const QString& word, const QColor& fill, QWidget* parent) : QLabel(parent), fill_(fill)
    {
        setTextFormat(Qt::PlainText);
        setText(word);
        setFont(captionFont(parent, 2, QFont::Bold));
        // The margins leave room for the rounded ends, since the capsule is painted over the whole
        // widget and not just behind the text.
        setContentsMargins(5, 1, 5, 1);
        setForeground(this, Qt::white);
        // Fixed in both directions, so the layout gives spare width to the path beside it and does
        // not stretch the capsule.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        {
            // The inner block ends this painter before QLabel opens its own, as a widget may have
            // only one active painter at a time. The fill must also come first, or it would cover
            // the word.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            const QRectF area = rect();
            // A radius of half the height makes the ends half circles: a badge 16 high gets a
            // radius of 8.
            path.addRoundedRect(area, area.height() / 2, area.height() / 2);
            painter.fillPath(path, fill_);
        }
        QLabel::paintEvent(event);
    }

private:
    QColor fill_;
};

// The path card's rounded background.
class Card : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(path, palette().color(QPalette::Base));
    }
};

}  // namespace

std::string AssetRecordSheet::dateText(platform::Date date)
{
    // Seconds become whole milliseconds, with any finer fraction cut off: 1.5 s gives 1500.
    const auto milliseconds = static_cast<qint64>(date.timeIntervalSince1970() * 1000.0);
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(milliseconds);
    // Medium date and time: the month abbreviated, the seconds shown, no zone.
    static const QString format = [] {
        // The format is built on the first call and reused afterwards. The long time format
        // carries a zone marker "t"; removing it and trimming turns "h:mm:ss AP t" into "h:mm:ss
        // AP", which then follows the fixed day, month and year part.
        QString clock = QLocale().timeFormat(QLocale::LongFormat);
        clock.remove(QLatin1Char('t'));
        return QStringLiteral("d MMM yyyy, ") + clock.trimmed();
    }();
    return QLocale().toString(time, format).toStdString();
}

AssetRecordSheet::AssetRecordSheet(std::string assetID, ProcessedFilesDatabase& database, QWidget* parent)
    : QDialog(parent), assetID_(std::move(assetID))
{
    setWindowTitle(tr("Asset Record"));
    setFixedSize(600, 500);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    addSheetHeader(this, column, tr("Asset Record"));
    column->addWidget(divider(this));

    stack_ = new QStackedWidget(this);
    auto* loading = new QWidget(stack_);
    auto* loadingColumn = new QVBoxLayout(loading);
    busy_ = new BusyIndicator(loading);
    loadingColumn->addStretch();
    loadingColumn->addWidget(busy_, 0, Qt::AlignCenter);
    loadingColumn->addStretch();
    // The first page added to a QStackedWidget becomes the current one, so the busy page shows
    // until showRecord switches, with no explicit call here.
    stack_->addWidget(loading);
    notFound_ = plainLabel(stack_, tr("Asset not found in database"));
    notFound_->setAlignment(Qt::AlignCenter);
    setForeground(notFound_, secondaryColour(this));
    stack_->addWidget(notFound_);
    scroll_ = new QScrollArea(stack_);
    scroll_->setObjectName(QStringLiteral("assetRecordArea"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, which fits with the horizontal bar being off: long
    // paths are elided, not scrolled to.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    stack_->addWidget(scroll_);
    column->addWidget(stack_, 1);
    column->addWidget(divider(this));

    done_ = addSheetFooter(this, column, tr("Done"));
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);

    // Read behind whatever the scan queued; the answer is dropped when the
    // sheet has closed meanwhile.
    std::weak_ptr<bool> alive = alive_;
    // The id is copied because this work can run after the sheet is gone. The database is captured
    // by reference, so it must outlive the queued work.
    database.databaseQueue().async([alive, self = this, &database, id = assetID_] {
        auto record = database.assetRecord(id);
        platform::MainExecutor::shared().post([alive, self, record = std::move(record)]() mutable {
            // The raw pointer may be used only after this check. The lambda is mutable so that the
            // record can be moved out of it, not copied.
            if (alive.lock())
                self->showRecord(std::move(record));
        });
    });
}

// Expires the token, so an answer posted earlier but run after this point leaves the sheet alone.
AssetRecordSheet::~AssetRecordSheet() { alive_.reset(); }

void AssetRecordSheet::showRecord(std::optional<ProcessedFilesDatabase::AssetRecord> record)
{
    // The record is stored before the rows are made from it, and an unset one is kept as well, so
    // record() and phase() agree in both outcomes.
    record_ = std::move(record);
    if (!record_) {
        phase_ = Phase::notFound;
        stack_->setCurrentWidget(notFound_);
        return;
    }
    phase_ = Phase::shown;
    // The scroll area takes ownership of the new content widget, which is why recordContent
    // creates it without a parent.
    scroll_->setWidget(recordContent(assetRecordRows(*record_, &AssetRecordSheet::dateText)));
    stack_->setCurrentWidget(scroll_);
}

// Lays out the asset grid first and then the path cards, in the order the rows arrive. Every
// widget is a child of the returned root or of a card in it, so deleting the root frees them all.
QWidget* AssetRecordSheet::recordContent(const AssetRecordContent& content)
{
    auto* root = new QWidget;
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    const QFont caption = captionFont(this);
    const QFont caption2 = captionFont(this, 2);
    QFont headline = font();
    headline.setWeight(QFont::DemiBold);

    auto* assetHeading = plainLabel(root, tr("Asset"));
    assetHeading->setFont(headline);
    column->addWidget(assetHeading);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    int line = 0;
    for (const auto& row : content.asset) {
        auto* label = plainLabel(root, QString::fromStdString(row.label));
        label->setFont(caption);
        setForeground(label, secondaryColour(this));
        grid->addWidget(label, line, 0, Qt::AlignRight | Qt::AlignTop);
        grid->addWidget(valueLabel(root, row, caption), line, 1, Qt::AlignLeft | Qt::AlignTop);
        ++line;
    }
    // The value column takes the spare width, so the labels keep to the width they need.
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);
    column->addWidget(divider(root));

    auto* pathsHeading = plainLabel(root, QString::fromStdString(content.pathsHeading));
    pathsHeading->setObjectName(QStringLiteral("pathsHeading"));
    pathsHeading->setFont(headline);
    column->addWidget(pathsHeading);
    for (const auto& path : content.paths) {
        auto* card = new Card(root);
        card->setObjectName(QStringLiteral("pathCard"));
        auto* cardColumn = new QVBoxLayout(card);
        cardColumn->setContentsMargins(8, 8, 8, 8);
        cardColumn->setSpacing(4);
        auto* pathRow = new QHBoxLayout;
        pathRow->setSpacing(6);
        auto* pathLabel = new MiddleElidedLabel(shownName(path.path), 2, card);
        pathLabel->setObjectName(QStringLiteral("pathLabel"));
        pathLabel->setFont(monospaced(caption));
        // The label may cut the path in the middle, so the tooltip carries it in full.
        pathLabel->setToolTip(plainToolTip(shownName(path.path)));
        pathRow->addWidget(pathLabel, 1);
        for (const auto& badge : path.badges) {
            // The colour hangs on the exact word pathCard writes; any word other than "PRIMARY"
            // turns green.
            auto* word = new Badge(QString::fromStdString(badge),
                                   standardColour(badge == "PRIMARY" ? "blue" : "green", this), card);
            word->setObjectName(QStringLiteral("badge"));
            pathRow->addWidget(word, 0, Qt::AlignVCenter);
        }
        cardColumn->addLayout(pathRow);
        auto* details = new QGridLayout;
        details->setContentsMargins(8, 0, 0, 0);
        details->setHorizontalSpacing(12);
        details->setVerticalSpacing(2);
        int detailLine = 0;
        for (const auto& row : path.details) {
            auto* label = plainLabel(card, QString::fromStdString(row.label));
            label->setFont(caption2);
            setForeground(label, secondaryColour(this));
            details->addWidget(label, detailLine, 0, Qt::AlignLeft | Qt::AlignTop);
            details->addWidget(valueLabel(card, row, caption2), detailLine, 1, Qt::AlignLeft | Qt::AlignTop);
            ++detailLine;
        }
        details->setColumnStretch(1, 1);
        cardColumn->addLayout(details);
        column->addWidget(card);
    }
    // Takes up the height left over when the record is shorter than the viewport; otherwise the
    // grid and cards would be spread apart.
    column->addStretch();
    return root;
}

}  // namespace geminor::app
