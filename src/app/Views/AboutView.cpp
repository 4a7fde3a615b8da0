/*
 * Builds the About dialog and unfolds its list of library credits by animating the dialog's
 * height. The constructor fills in missing services, lays out the widgets with the credits hidden,
 * measures the closed height and connects the buttons. From then on the toggle and the animation
 * work from the same flag and that measured height. Both links leave through the URL opener and do
 * nothing without one; the home page address must first pass as a web address.
 */
#include "app/Views/AboutView.h"

#include "GeminorVersion.h"
#include "app/Presenters.h"
#include "app/Views/SheetStyle.h"
#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace geminor::app {

namespace {

// The libraries the application links, each with its licence.
constexpr const char* kAcknowledgments[][2] = {
    {"Qt 6", "The Qt Company and contributors, LGPL-3.0"},
    {"SQLite", "D. Richard Hipp and contributors, public domain"},
    {"OpenSSL", "The OpenSSL Project Authors, Apache-2.0"},
    {"libcurl", "Daniel Stenberg and contributors, curl licence"},
    {"ICU", "Unicode, Inc. and others, Unicode-3.0"},
    {"nlohmann-json", "Niels Lohmann, MIT"},
    {"PCRE2", "University of Cambridge, BSD-3-Clause"},
    {"GLib", "The GLib authors, LGPL-2.1-or-later"},
    {"libsecret", "The libsecret authors, LGPL-2.1-or-later"},
    {"cairo", "The cairo authors, LGPL-2.1 or MPL-1.1"},
    {"pango", "The pango authors, LGPL-2.0-or-later"},
};

// Keeps a missing value visible: version "1.2" with an empty build reads "Version 1.2 (Unknown)".
QString orUnknown(const std::string& text)
{
    return text.empty() ? QStringLiteral("Unknown") : QString::fromStdString(text);
}

// Draws in device pixels and sets the ratio at the end. At ratio 2 the pixmap is 256 pixels a side
// with a corner radius of 32, and shows as 128 by 128.
QPixmap roundedIcon(const QIcon& icon, qreal ratio)
{
    const auto side = static_cast<int>(128 * ratio);
    // The icon may hand back a smaller pixmap than asked for; drawing it into the full square
    // below stretches it to fit.
    const QPixmap source = icon.pixmap(QSize(side, side));
    QPixmap rounded(side, side);
    // A new pixmap starts with undefined content, and the corners outside the clip are never
    // painted.
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, side, side), 16 * ratio, 16 * ratio);
    painter.setClipPath(clip);
    painter.drawPixmap(QRect(0, 0, side, side), source);
    // Painting has to end before the pixmap is changed or returned.
    painter.end();
    // Set any earlier, the ratio would scale the painter's coordinates, which are already in
    // device pixels, a second time.
    rounded.setDevicePixelRatio(ratio);
    return rounded;
}

// A real button in the palette's link colour, so it keeps a button's focus, keyboard and click
// behaviour. The parent owns it.
QPushButton* linkButton(const QString& title, const QFont& font, QWidget* parent)
{
    auto* button = sheetButton(title, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(font);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
    button->setPalette(palette);
    return button;
}

}  // namespace

QString AboutView::versionLine(const std::string& version, const std::string& build)
{
    // Both values go into one arg call, so a percent sign inside the version is not taken as the
    // place for the build.
    return QStringLiteral("Version %1 (%2)").arg(orUnknown(version), orUnknown(build));
}

QString AboutView::versionString() { return orUnknown(kShortVersion); }
QString AboutView::buildString() { return orUnknown(kBuildNumber); }

// A non-empty stored address wins over the built-in one. It is returned as it stands; the check
// comes when the link is clicked.
QString AboutView::homePageAddress()
{
    const auto stored = platform::UserDefaults::standard().string("homePageURL");
    if (stored && !stored->empty())
        return QString::fromStdString(*stored);
    return QStringLiteral(GEMINOR_HOME_PAGE);
}

// Gives back the parsed address if it is http or https with a host, and otherwise an empty URL,
// which the caller tests for. A bare domain name without a scheme parses as a path, has no host
// and is refused.
QUrl AboutView::openableWebAddress(const QString& address)
{
    // Blanks around the address are forgiven, but strict mode rejects malformed text instead of
    // repairing it.
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return {};
    const QString scheme = url.scheme().toLower();
    if (scheme != QStringLiteral("https") && scheme != QStringLiteral("http"))
        return {};
    return url;
}

AboutView::AboutView(Services services, QWidget* parent) : QDialog(parent), services_(std::move(services))
{
    setWindowTitle(tr("About Geminor"));
    // An empty service value stands for the default, so a caller can replace the address or the
    // licence file separately.
    if (services_.homePage.isEmpty())
        services_.homePage = homePageAddress();
    if (services_.licenceFile.isEmpty())
        services_.licenceFile =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(GEMINOR_LICENCE_FILE_NAME));

    auto* column = new QVBoxLayout(this);
    column->setSpacing(10);
    column->setContentsMargins(16, 16, 16, 16);
    column->setAlignment(Qt::AlignHCenter);

    // Without an icon the column begins with the name, and no gap is left.
    if (!services_.icon.isNull()) {
        auto* icon = new QLabel(this);
        icon->setObjectName(QStringLiteral("aboutIcon"));
        icon->setPixmap(roundedIcon(services_.icon, devicePixelRatioF()));
        // In logical pixels, so it fits the pixmap at any ratio.
        icon->setFixedSize(128, 128);
        column->addWidget(icon, 0, Qt::AlignHCenter);
    }
    auto* name = plainLabel(this, QStringLiteral("Geminor"));
    QFont nameFont = font();
    nameFont.setPointSizeF(24);
    nameFont.setBold(true);
    name->setFont(nameFont);
    column->addWidget(name, 0, Qt::AlignHCenter);

    const QFont subheadline = captionFont(this, 0);
    auto* version = plainLabel(this, versionLine(kShortVersion, kBuildNumber));
    version->setObjectName(QStringLiteral("aboutVersion"));
    version->setFont(subheadline);
    setForeground(version, secondaryColour(this));
    column->addWidget(version, 0, Qt::AlignHCenter);
    auto* copyright = plainLabel(this, QStringLiteral("\u00a9 2026 Norvale. All rights reserved."));
    copyright->setFont(subheadline);
    setForeground(copyright, secondaryColour(this));
    column->addWidget(copyright, 0, Qt::AlignHCenter);

    auto* line = divider(this);
    auto* lineRow = new QHBoxLayout;
    lineRow->setContentsMargins(40, 0, 40, 0);
    lineRow->addWidget(line);
    column->addLayout(lineRow);

    homePage_ = linkButton(services_.homePage, font(), this);
    homePage_->setIcon(symbolIcon("arrow.down.circle"));
    column->addWidget(homePage_, 0, Qt::AlignHCenter);
    connect(homePage_, &QPushButton::clicked, this, &AboutView::openHomePage);

    toggle_ = linkButton(tr("Acknowledgments"), captionFont(this), this);
    column->addWidget(toggle_, 0, Qt::AlignHCenter);
    connect(toggle_, &QPushButton::clicked, this, &AboutView::toggleAcknowledgments);

    block_ = new QWidget(this);
    block_->setObjectName(QStringLiteral("acknowledgments"));
    auto* blockColumn = new QVBoxLayout(block_);
    blockColumn->setContentsMargins(20, 0, 20, 0);
    blockColumn->setSpacing(4);
    auto* heading = plainLabel(block_, tr("Open-source libraries"));
    heading->setFont(captionFont(this, 1, QFont::Bold));
    blockColumn->addWidget(heading);
    auto* scroll = new QScrollArea(block_);
    scroll->setFrameShape(QFrame::NoFrame);
    // The credits follow the width of the view, so long lines wrap and no horizontal scroll bar is
    // needed.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* credits = new QWidget(scroll);
    auto* creditColumn = new QVBoxLayout(credits);
    creditColumn->setContentsMargins(0, 0, 0, 0);
    creditColumn->setSpacing(2);
    for (const auto& [library, licence] : kAcknowledgments) {
        auto* credit = plainLabel(credits, QStringLiteral("%1 \u2014 %2").arg(QString::fromUtf8(library),
                                                                               QString::fromUtf8(licence)));
        credit->setFont(captionFont(this, 2));
        credit->setWordWrap(true);
        setForeground(credit, secondaryColour(this));
        creditColumn->addWidget(credit);
    }
    // Takes up spare height, so the credits stay together at the top.
    creditColumn->addStretch();
    scroll->setWidget(credits);
    blockColumn->addWidget(scroll, 1);
    licence_ = linkButton(tr("View License"), captionFont(this, 2), block_);
    blockColumn->addWidget(licence_, 0, Qt::AlignLeft);
    connect(licence_, &QPushButton::clicked, this, &AboutView::openLicence);
    // Must come before the height is measured: a layout gives hidden widgets no room, so the size
    // hint then describes the closed dialog.
    block_->setVisible(false);
    column->addWidget(block_, 1);

    column->addStretch();
    column->addSpacing(8);
    close_ = sheetDefaultButton(tr("Close"), this);
    column->addWidget(close_, 0, Qt::AlignHCenter);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);

    // The frame is sized for the platform's own type: where the fonts run
    // taller, the sheet takes the height its parts need rather than draw
    // the name over the icon.
    closedHeight_ = std::max(kHeight, column->totalSizeHint().height());
    // A fixed size keeps the user from resizing the dialog; the animation changes the height by
    // setting a new fixed one at each step.
    setFixedSize(kWidth, closedHeight_);
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(200);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setFixedHeight(value.toInt()); });
    // Reads the flag at the end of the run, so after a toggle was reversed midway the block is
    // left as the last click asked.
    connect(animation_, &QVariantAnimation::finished, this, [this] {
        // The block leaves only once the sheet has shrunk around it.
        block_->setVisible(showAcknowledgments_);
    });
    // Close takes the focus at the start, so a key press does not begin on one of the links above
    // it.
    close_->setFocus(Qt::OtherFocusReason);
}

// Shows the block before the dialog grows and leaves hiding it to the end of the animation, so the
// credits stay in view in both directions.
void AboutView::toggleAcknowledgments()
{
    showAcknowledgments_ = !showAcknowledgments_;
    toggle_->setText(showAcknowledgments_ ? tr("Hide Acknowledgments") : tr("Acknowledgments"));
    if (showAcknowledgments_)
        block_->setVisible(true);
    // The open height adds a fixed difference to the measured one: a closed dialog 30 pixels
    // taller than kHeight opens 30 taller than kHeightWithAcknowledgments.
    animateHeight(showAcknowledgments_ ? closedHeight_ + (kHeightWithAcknowledgments - kHeight) : closedHeight_);
}

void AboutView::animateHeight(int to)
{
    // Stops the current run and starts from the height reached so far, so a click halfway turns
    // back from there instead of jumping.
    animation_->stop();
    animation_->setStartValue(height());
    animation_->setEndValue(to);
    animation_->start();
}

void AboutView::openHomePage()
{
    // Checked at each click, because the address may come from the stored settings or the caller
    // and can hold any text.
    const QUrl url = openableWebAddress(services_.homePage);
    if (url.isEmpty() || !services_.urls)
        return;
    services_.urls->open(url);
}

void AboutView::openLicence()
{
    // If the licence file is missing or is not a regular file, the click does nothing and no dead
    // path reaches the opener.
    if (!services_.urls || !QFileInfo(services_.licenceFile).isFile())
        return;
    services_.urls->open(QUrl::fromLocalFile(services_.licenceFile));
}

}  // namespace geminor::app
