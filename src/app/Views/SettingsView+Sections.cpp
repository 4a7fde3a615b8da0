// The eight sections of the settings window. Each control writes back only
// from its user signal (clicked, idClicked, activated, a user edit), so the
// refresh that shows stored values never stores anything itself.

#include "SettingsView.h"

#include "HeaderView.h"
#include "Popover.h"
#include "SegmentedPicker.h"
#include "SettingsStyle.h"
#include "Stepper.h"
#include "SwitchButton.h"
#include "Symbols.h"

#include "app/PreferencesManager.h"
#include "app/UpdateManager.h"
#include "foundation/FileServices.h"
#include "foundation/HelperStatusManager.h"
#include "platform/UserDefaults.h"
#include "update/Updater.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>
#include <set>

namespace geminor::app {

using settings::TextStyle;

namespace {

// Passing the parent to the constructor installs the layout on it, so the parent must not have a
// layout yet. Margins are zeroed because these stacks are nested, and the style's default margins
// would add up at each level. Panels that need padding set their own margins afterwards.
QVBoxLayout* stack(QWidget* parent, int spacing)
{
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Returns the widget and hands its layout back through `layout`, which must not be null because it
// is written without a check. The widget has no parent yet; it gets one, and with it an owner,
// when the caller adds it to a layout.
QWidget* group(int spacing, QVBoxLayout** layout)
{
    auto* widget = new QWidget();
    *layout = stack(widget, spacing);
    return widget;
}

// A settings row: the text at the leading edge, flexible space, the control.
QWidget* row(QWidget* leading, QWidget* control)
{
    // The leading widget has the only stretch factor, so it takes the spare width and pushes the
    // control to the far edge. A null control is allowed and leaves a row of text alone.
    auto* widget = new QWidget();
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(leading, 1);
    if (control)
        layout->addWidget(control, 0, Qt::AlignVCenter);
    return widget;
}

// Builds the text label and passes it to the widget overload above. Making the control the label's
// buddy ties the two together for assistive tools, which a plain neighbour in the layout would not
// do.
QWidget* row(const QString& text, QWidget* control)
{
    auto* leading = settings::label(text, TextStyle::body);
    leading->setBuddy(control);
    return row(leading, control);
}

// An empty title adds no header. performanceSection() uses that to put its own header into a row
// beside an info button. The 12 pixels between items are wider than the 2 to 4 used inside the
// groups below, which keeps a caption visibly close to its control.
QWidget* section(const QString& title, QVBoxLayout** layout)
{
    auto* widget = group(12, layout);
    if (!title.isEmpty())
        (*layout)->addWidget(new HeaderView(title));
    return widget;
}

QPushButton* pushButton(const QString& title)
{
    auto* button = new QPushButton(title);
    button->setAutoDefault(false);  // only "Done" takes Return
    return button;
}

// "**Title** — description": the title in bold.
QLabel* infoRowText(const QString& title, const QString& description, bool selectable)
{
    // Both strings are escaped because the label is rich text, and a "<" or "&" in them would
    // otherwise be read as markup. The two-argument arg() fills both places in one pass, so a "%2"
    // inside the title stays as it is; chained arg() calls would replace it.
    auto* text = new QLabel(QStringLiteral("<b>%1</b> \u2014 %2").arg(title.toHtmlEscaped(), description.toHtmlEscaped()));
    text->setTextFormat(Qt::RichText);
    // Callout text is long enough to need wrapping, and this label is made directly, not through
    // settings::label(), so format, wrapping and font are all set here.
    text->setWordWrap(true);
    text->setFont(settings::font(TextStyle::callout, text->font()));
    if (selectable)
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return text;
}

QWidget* exclusionInfoRow(const QString& title, const QString& description)
{
    auto* widget = new QWidget();
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* bullet = settings::label(QStringLiteral("\u2022"), TextStyle::callout, true);
    // Aligned to the top so that the bullet stays beside the first line when the description wraps
    // over several.
    layout->addWidget(bullet, 0, Qt::AlignTop);
    layout->addWidget(infoRowText(title, description, true), 1);
    return widget;
}

// The help texts can be selected and copied.
void makeSelectable(QWidget* popover)
{
    // The search covers nested children but finds only labels that are already in place, so
    // callers run this after the last widget has been added to the popover. It includes headings
    // and bullets as well as the paragraphs.
    for (auto* text : popover->findChildren<QLabel*>())
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

// A segmented picker whose segment ids are the positions of `titles`.
SegmentedPicker* picker(const QString& accessibleName, const char* name, std::initializer_list<const char*> titles)
{
    // Ids count up from 0 in the order of the titles. The click handlers use the id as an index
    // into a matching AppSettings list, so the order of the titles is part of the contract: moving
    // one here without moving its value there would store the wrong setting.
    auto* result = new SegmentedPicker(accessibleName);
    result->setObjectName(QString::fromUtf8(name));
    int id = 0;
    for (const char* title : titles)
        result->addSegment(QString::fromUtf8(title), id++);
    return result;
}

QString joinedExtensions(const std::set<std::string, std::less<>>& extensions)
{
    // The result has no dot before the first name, because the separator ", ." supplies dots only
    // between names. The callers end their own text with "." to complete it: "app" and "bundle"
    // become "app, .bundle" here and ".app, .bundle" on screen.
    std::vector<std::string> sorted(extensions.begin(), extensions.end());
    std::sort(sorted.begin(), sorted.end());
    QStringList names;
    for (const auto& name : sorted)
        names << QString::fromStdString(name);
    return names.join(QStringLiteral(", ."));
}

// One entry of a drop-down menu. The unit of `value` depends on the table: kThresholds counts in
// KB and kMinimumSizes in bytes, so a value must not be carried from one to the other.
struct Option {
    const char* title;
    std::uint64_t value;
};

// Values are in KB, as setFullHashThresholdKB() takes them: 4 MB is 4 × 1024 = 4096. The menu
// handler indexes this table by the chosen row, so reordering the entries reorders the menu with
// it.
constexpr Option kThresholds[] = {{"1 MB", 1024},   {"2 MB", 2048},   {"4 MB", 4096},  {"8 MB", 8192},
                                  {"16 MB", 16384}, {"32 MB", 32768}, {"64 MB", 65536}};
// Values are in bytes with 1,024 to the KB: 100 KB is 100 × 1024 = 102400, and 10 MB is 10 × 1024
// × 1024 = 10485760. The entry with 0 is the one for no limit.
constexpr Option kMinimumSizes[] = {{"No minimum", 0},
                                    {"1 KB", 1024},
                                    {"10 KB", 10240},
                                    {"100 KB (Recommended)", 102400},
                                    {"1 MB", 1048576},
                                    {"10 MB", 10485760}};

QComboBox* optionMenu(const Option* options, std::size_t count, int width, const QString& accessibleName)
{
    auto* combo = new QComboBox();
    // Items are added in table order and each carries its value as item data. The handlers read
    // the table by row and not the item data, so nothing may sort the menu or insert a row into
    // it. Naming qulonglong fixes the type held in the variant, whatever type std::uint64_t stands
    // for on the platform.
    for (std::size_t i = 0; i < count; ++i)
        combo->addItem(QString::fromUtf8(options[i].title), QVariant::fromValue<qulonglong>(options[i].value));
    combo->setFixedWidth(width);
    combo->setAccessibleName(accessibleName);
    return combo;
}

}  // namespace

// Like the other section builders, this creates the controls, keeps those needed later in members
// and connects them. It does not show the stored values: the picker has no chosen segment until
// setCurrent() is called on it.
QWidget* SettingsView::generalSection()
{
    QVBoxLayout* layout = nullptr;
    auto* widget = section(QStringLiteral("General"), &layout);
    appearance_ = picker(QStringLiteral("Appearance:"), "appearancePicker", {"Auto", "Light", "Dark"});
    connect(appearance_, &SegmentedPicker::segmentClicked, this, [this](int id) {
        // The id is the position of the title, so "Auto", "Light" and "Dark" must stand in the
        // order of allAppearanceModes. A click on "Dark" has id 2 and stores the third mode.
        services_.preferences->setAppearanceMode(AppSettings::allAppearanceModes.at(static_cast<std::size_t>(id)));
    });
    layout->addWidget(row(QStringLiteral("Appearance:"), appearance_));

    debugLogging_ = new SwitchButton(QStringLiteral("Debug Logging"));
    debugLogging_->setObjectName(QStringLiteral("debugLoggingSwitch"));
    // The slot gets the switch's new state and passes it straight to the setter. Having `this` as
    // the context object makes Qt drop the connection when the view is destroyed, so the captured
    // pointer is not used after that.
    connect(debugLogging_, &SwitchButton::clicked, this,
            [this](bool on) { services_.preferences->setDebugLogging(on); });
    layout->addWidget(row(QStringLiteral("Debug Logging"), debugLogging_));
    return widget;
}

QWidget* SettingsView::updatesSection()
{
    QVBoxLayout* layout = nullptr;
    auto* widget = section(QStringLiteral("Updates"), &layout);
    // The updater keeps both flags; they are read when drawn and written on a click, and never coupled.
    automaticChecks_ = new SwitchButton(QStringLiteral("Automatically check for updates"));
    automaticChecks_->setObjectName(QStringLiteral("automaticChecksSwitch"));
    // Copies the pointer out of `services_`, so the slot does not go through the view. The update
    // manager has to live at least as long as this connection.
    connect(automaticChecks_, &SwitchButton::clicked, this,
            [updates = services_.updates](bool on) { updates->setAutomaticallyChecks(on); });
    layout->addWidget(row(QStringLiteral("Automatically check for updates"), automaticChecks_));

    automaticDownloads_ = new SwitchButton(QStringLiteral("Automatically download updates"));
    automaticDownloads_->setObjectName(QStringLiteral("automaticDownloadsSwitch"));
    // Unlike the switch above, this one bypasses the update manager: a static function of the
    // updater writes the flag into the standard user defaults, so nothing needs to be captured.
    connect(automaticDownloads_, &SwitchButton::clicked, this, [](bool on) {
        update::Updater::setAutomaticallyDownloads(platform::UserDefaults::standard(), on);
    });
    layout->addWidget(row(QStringLiteral("Automatically download updates"), automaticDownloads_));

    checkNow_ = pushButton(QStringLiteral("Check for Updates Now"));
    checkNow_->setObjectName(QStringLiteral("checkForUpdatesButton"));
    auto* updates = services_.updates;
    // The signal connected next reports later changes only, so the state at this moment must be
    // read once by hand. `updates` is dereferenced here without a check and must not be null.
    checkNow_->setEnabled(updates->canCheckForUpdates());
    // The button itself is the receiver, so this connection ends with the button, even if the
    // update manager lives on and keeps sending the signal.
    connect(updates, &UpdateManager::canCheckForUpdatesChanged, checkNow_, &QPushButton::setEnabled);
    connect(checkNow_, &QPushButton::clicked, this, [updates] {
        // The state may have changed since the button was drawn.
        if (!updates->canCheckForUpdates())
            return;
        updates->checkForUpdates();
    });
    layout->addWidget(checkNow_, 0, Qt::AlignLeft);
    return widget;
}

QWidget* SettingsView::cleanupSection()
{
    QVBoxLayout* layout = nullptr;
    auto* widget = section(QStringLiteral("Duplicate Cleanup"), &layout);
    cleanupMode_ = picker(QStringLiteral("Cleanup mode:"), "cleanupModePicker",
                          {"Move to Trash", "Replace with Symlinks", "Replace with Clones"});
    connect(cleanupMode_, &SegmentedPicker::segmentClicked, this, [this](int id) {
        // The three titles above must follow the order of allCleanupModes. "Replace with Clones"
        // has id 2, so it stores the third entry.
        services_.preferences->setCleanupMode(AppSettings::allCleanupModes.at(static_cast<std::size_t>(id)));
    });
    layout->addWidget(cleanupMode_);

    // Created without text and kept in a member, so the description can be changed in place
    // without building the section again. As a caption2 label it wraps by itself.
    modeDescription_ = settings::label({}, TextStyle::caption2, true);
    modeDescription_->setObjectName(QStringLiteral("cleanupModeDescription"));
    layout->addWidget(modeDescription_);

    // This box, the green one and the cross-volume note are all added to the layout, and none is
    // hidden here. Their visibility has to be set after the section is built, or they would appear
    // together and contradict each other.
    warningBox_ = new settings::TintedPanel(settings::orange(), 0.1, 8);
    warningBox_->setObjectName(QStringLiteral("cloneWarningBox"));
    {
        auto* boxRow = new QHBoxLayout(warningBox_);
        boxRow->setContentsMargins(12, 12, 12, 12);
        boxRow->setSpacing(8);
        auto* icon = new QLabel();
        icon->setPixmap(settings::tintedSymbol("exclamationmark.triangle.fill", settings::orange(), 20).pixmap(20, 20));
        // At the top because the text beside it has a title and a wrapping caption. The green box
        // holds one caption and centres its icon instead.
        boxRow->addWidget(icon, 0, Qt::AlignTop);
        QVBoxLayout* texts = nullptr;
        auto* textColumn = group(4, &texts);
        texts->addWidget(settings::colouredLabel(QStringLiteral("Clone Mode Unavailable"), TextStyle::headline,
                                                 settings::orange()));
        warningText_ = settings::label({}, TextStyle::caption, true);
        warningText_->setObjectName(QStringLiteral("cloneWarningText"));
        texts->addWidget(warningText_);
        // The stretch gives the text column the full remaining width, which the wrapping caption
        // needs to break its lines sensibly.
        boxRow->addWidget(textColumn, 1);
    }
    layout->addWidget(warningBox_);

    allClearBox_ = new settings::TintedPanel(settings::green(), 0.1, 8);
    allClearBox_->setObjectName(QStringLiteral("cloneAllClearBox"));
    {
        auto* boxRow = new QHBoxLayout(allClearBox_);
        boxRow->setContentsMargins(8, 8, 8, 8);
        boxRow->setSpacing(8);
        auto* icon = new QLabel();
        icon->setPixmap(settings::tintedSymbol("checkmark.circle.fill", settings::green(), 20).pixmap(20, 20));
        boxRow->addWidget(icon, 0, Qt::AlignVCenter);
        boxRow->addWidget(settings::label(QStringLiteral("All source folders support cloning"), TextStyle::caption, true), 1);
    }
    layout->addWidget(allClearBox_);

    crossVolumeNote_ = settings::colouredLabel(
        QStringLiteral("Cross-volume duplicates will be skipped \u2014 clones and symlinks require files on the same volume."),
        TextStyle::caption2, settings::orange());
    crossVolumeNote_->setObjectName(QStringLiteral("crossVolumeNote"));
    layout->addWidget(crossVolumeNote_);
    layout->addWidget(settings::divider());

    originalsNote_ = settings::label({}, TextStyle::caption2);
    originalsNote_->setObjectName(QStringLiteral("originalsNote"));
    layout->addWidget(originalsNote_);
    return widget;
}

QWidget* SettingsView::verificationSection()
{
    QVBoxLayout* layout = nullptr;
    auto* widget = section(QStringLiteral("Duplicate Verification"), &layout);

    QVBoxLayout* method = nullptr;
    // A nested group with 4 pixels of spacing keeps the control and its explanation together,
    // against the 12 that separate the parts of a section.
    auto* methodGroup = group(4, &method);
    // Ids are 0 for multi-sample, 1 for SHA-256 and 2 for MD5, and this must be the order of
    // allHashVerifications. The explanation below names MD5 first, so it is no guide to the order.
    hashMethod_ = picker(QStringLiteral("Hash Method"), "hashMethodPicker", {"Multi-sample", "SHA-256", "MD5"});
    hashMethod_->setFixedWidth(240);
    // Choosing a method only stores it: the background switch is greyed, never changed.
    connect(hashMethod_, &SegmentedPicker::segmentClicked, this, [this](int id) {
        services_.preferences->setHashVerification(AppSettings::allHashVerifications.at(static_cast<std::size_t>(id)));
    });
    method->addWidget(row(QStringLiteral("Hash Method"), hashMethod_));
    method->addWidget(settings::label(
        QStringLiteral("Duplicates are always compared with multi-sample hashing during scan. MD5 or SHA-256 adds a "
                       "full-file hash before cleanup. SHA-256 is hardware-accelerated on most current processors."),
        TextStyle::caption2, true));
    layout->addWidget(methodGroup);

    QVBoxLayout* background = nullptr;
    auto* backgroundGroup = group(4, &background);
    verifyInBackground_ = new SwitchButton(QStringLiteral("Verify in background after scan"));
    verifyInBackground_->setObjectName(QStringLiteral("verifyInBackgroundSwitch"));
    connect(verifyInBackground_, &SwitchButton::clicked, this,
            [this](bool on) { services_.preferences->setVerifyInBackground(on); });
    background->addWidget(row(QStringLiteral("Verify in background after scan"), verifyInBackground_));
    // Starts empty and is held in a member, so its wording can change while the switch above it
    // stays where it is.
    verifyCaption_ = settings::label({}, TextStyle::caption2, true);
    verifyCaption_->setObjectName(QStringLiteral("verifyCaption"));
    background->addWidget(verifyCaption_);
    layout->addWidget(backgroundGroup);
    return widget;
}

QWidget* SettingsView::performanceSection()
{
    QVBoxLayout* layout = nullptr;
    // No title is passed, because the header is placed by hand further down, in one row with the
    // info button.
    auto* widget = section({}, &layout);
    auto* info = settings::infoButton(QStringLiteral("About the performance settings"));
    info->setObjectName(QStringLiteral("performanceInfoButton"));
    // The button has to exist first, since the popover is anchored to it. The returned pointer is
    // not needed here and is dropped.
    performanceInfoPopover(info);
    layout->addWidget(row(new HeaderView(QStringLiteral("Performance")), info));

    threshold_ = optionMenu(kThresholds, std::size(kThresholds), 120, QStringLiteral("Full hash threshold"));
    threshold_->setObjectName(QStringLiteral("thresholdMenu"));
    // `activated` is sent when the user picks a row, even the row already shown, and not when code
    // changes the current index. currentIndexChanged would also fire for the latter and write a
    // displayed value back.
    connect(threshold_, &QComboBox::activated, this, [this](int index) {
        // The row is a valid index because the menu was filled from this same table. Choosing "16
        // MB" gives row 4 and stores 16384.
        services_.preferences->setFullHashThresholdKB(static_cast<std::int64_t>(kThresholds[index].value));
    });
    layout->addWidget(row(QStringLiteral("Full hash threshold"), threshold_));

    // Describes one stepper as data, so that the loop below can build five of them with the same
    // code. The bounds are the range the control is given.
    struct StepperRow {
        const char* title;
        const char* name;
        std::int64_t minimum;
        std::int64_t maximum;
        // Pointers to members: `field` names the published value to read and `set` the setter to
        // call, both applied later to the preferences object. The two must belong to the same
        // setting, which the compiler cannot check because the types of all five are alike.
        platform::Published<std::int64_t> PreferencesManager::*field;
        void (PreferencesManager::*set)(std::int64_t);
    };
    const StepperRow rows[] = {
        {"Sample points", "samplePointsStepper", 3, 8, &PreferencesManager::samplePoints,
         &PreferencesManager::setSamplePoints},
        {"Hash workers", "hashWorkersStepper", 1, 16, &PreferencesManager::hashWorkers,
         &PreferencesManager::setHashWorkers},
        {"Enumeration workers", "enumerationWorkersStepper", 1, 8, &PreferencesManager::enumerationWorkers,
         &PreferencesManager::setEnumerationWorkers},
        {"NAS helper hash workers", "nasHelperHashWorkersStepper", 1, 32, &PreferencesManager::nasHelperHashWorkers,
         &PreferencesManager::setNasHelperHashWorkers},
        {"NAS helper enumeration workers", "nasHelperEnumerationWorkersStepper", 1, 8,
         &PreferencesManager::nasHelperEnumerationWorkers, &PreferencesManager::setNasHelperEnumerationWorkers},
    };
    for (const auto& entry : rows) {
        const QString title = QString::fromUtf8(entry.title);
        auto* stepper = new Stepper(entry.minimum, entry.maximum, title);
        stepper->setObjectName(QString::fromUtf8(entry.name));
        stepper->setFixedWidth(120);
        auto preferences = services_.preferences;
        // The setter is copied into the lambda. Capturing `entry` by reference would leave it
        // dangling, since `rows` is a local array that is gone once this function returns, while
        // the connection stays.
        connect(stepper, &Stepper::stepped, this, [preferences, set = entry.set](std::int64_t value) {
            ((*preferences).*set)(value);
        });
        // Pairs the stepper with a function that reads its stored value at the moment it is
        // called. Whoever walks the list can then bring the steppers up to date without knowing
        // which setting each one shows. Entries are appended and not cleared here, so building the
        // section twice on one view would list the steppers twice.
        steppers_.emplace_back(stepper, [preferences, field = entry.field] { return ((*preferences).*field).value(); });
        layout->addWidget(row(title, stepper));
    }
    return widget;
}

QWidget* SettingsView::performanceInfoPopover(QAbstractButton* anchor)
{
    auto* popover = new Popover(anchor, 380);
    popover->setObjectName(QStringLiteral("performanceInfo"));
    auto* layout = popover->content();
    layout->setSpacing(8);
    layout->addWidget(settings::label(QStringLiteral("Performance Settings"), TextStyle::headline));
    // Takes finished HTML and escapes nothing, which suits the fixed texts below. Text from
    // elsewhere would need toHtmlEscaped() first, as in infoRowText().
    auto paragraph = [](const QString& html) {
        auto* text = new QLabel(html);
        text->setTextFormat(Qt::RichText);
        text->setWordWrap(true);
        text->setFont(settings::font(TextStyle::caption, text->font()));
        return text;
    };
    layout->addWidget(paragraph(QStringLiteral(
        "<b>Full hash threshold</b> \u2014 Files smaller than this are fully hashed instead of using multi-sample. "
        "Larger values avoid seek overhead on slow storage.")));
    layout->addWidget(paragraph(QStringLiteral("Recommended by storage type:")));
    QVBoxLayout* lines = nullptr;
    auto* recommendations = group(2, &lines);
    for (const char* line : {"  Local SSD: 1 MB", "  Local HDD: 2 MB", "  SMB 1GbE: 2 MB", "  SMB 10GbE: 16 MB",
                             "  SMB 25GbE: 32 MB"}) {
        auto* text = new QLabel(QString::fromUtf8(line));
        // Plain text keeps the two leading spaces that indent these lines; rich text would
        // collapse them.
        text->setTextFormat(Qt::PlainText);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The system's fixed font comes with a size of its own. Taking the caption size computed
        // from the label's font, 9 points from a base of 10, makes these lines match the
        // paragraphs around them.
        mono.setPointSizeF(settings::font(TextStyle::caption, text->font()).pointSizeF());
        text->setFont(mono);
        lines->addWidget(text);
    }
    layout->addWidget(recommendations);
    layout->addWidget(paragraph(QStringLiteral(
        "<b>Sample points</b> \u2014 Number of middle-region reads for multi-sample confirmation. More points reduce "
        "false positives but increase scan time on network storage.")));
    layout->addWidget(paragraph(QStringLiteral(
        "<b>Hash workers</b> \u2014 Concurrent file hashing threads. Match to storage parallelism (4 for most NAS, 8+ "
        "for SSD arrays).")));
    layout->addWidget(paragraph(QStringLiteral(
        "<b>Enumeration workers</b> \u2014 Concurrent directory traversal threads. 2 is optimal for most SMB shares.")));
    // The defaults named in this text are written out by hand and not read from the preferences,
    // so a change of defaults has to be made here too.
    layout->addWidget(paragraph(QStringLiteral(
        "<b>NAS helper hash workers</b> and <b>NAS helper enumeration workers</b> \u2014 The same, for shares with a "
        "connected NAS helper, which reads files on the NAS itself. Hash and enumeration workers above apply to "
        "everything else. Defaults 16 and 4: on a ScaleLogic NAS each doubling of hash workers up to 16 made hashing "
        "about 1.3\u00d7 faster. Lower them if other people use the NAS while you scan.")));
    return popover;
}

QWidget* SettingsView::exclusionsSection()
{
    QVBoxLayout* layout = nullptr;
    auto* widget = section(QStringLiteral("Exclusions"), &layout);

    auto* dirInfo = settings::infoButton(QStringLiteral("About implicit directory exclusions"));
    dirInfo->setObjectName(QStringLiteral("implicitDirectoryInfoButton"));
    implicitDirectoryHelp(dirInfo);
    // The popover behind the info button explains exclusions that cannot be edited, so this row
    // has no setting of its own and nothing is stored from it.
    layout->addWidget(row(settings::label(QStringLiteral("Implicit Directory Exclusions"), TextStyle::subheadline), dirInfo));

    layout->addWidget(settings::label(QStringLiteral("Excluded Directories"), TextStyle::subheadline));
    layout->addWidget(settings::label(
        QStringLiteral("Add directories to skip during scanning, in addition to the implicit exclusions above."),
        TextStyle::caption2, true));

    // This line and the box after it are both added, and neither is hidden here. They stand for
    // the empty and the filled list, so one of them has to be hidden once the list is known.
    noExclusions_ = settings::label(QStringLiteral("No additional directories excluded"), TextStyle::caption, true);
    noExclusions_->setObjectName(QStringLiteral("noExclusionsText"));
    // Starting from the label's own font keeps the caption size; a newly made font would lose it.
    QFont italic = noExclusions_->font();
    italic.setItalic(true);
    noExclusions_->setFont(italic);
    noExclusions_->setContentsMargins(0, 4, 0, 4);
    layout->addWidget(noExclusions_);

    // The invalid colour is deliberate input: TintedPanel then uses the palette's text colour,
    // here at 5 percent, so the box stays a faint shade in both light and dark appearance.
    excludedBox_ = new settings::TintedPanel(QColor(), 0.05, 4);
    excludedBox_->setObjectName(QStringLiteral("excludedDirectoriesBox"));
    {
        auto* boxLayout = stack(excludedBox_, 0);
        // stack() zeroes the margins, so the padding inside the panel has to be set after it.
        boxLayout->setContentsMargins(8, 8, 8, 8);
        auto* scroll = new QScrollArea();
        scroll->setObjectName(QStringLiteral("excludedDirectoriesScroll"));
        // Lets the inner widget grow to the width of the view. With the horizontal bar switched
        // off below, a row that is still wider would be cut off and not scrollable.
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->viewport()->setAutoFillBackground(false);
        auto* rows = new QWidget();
        rows->setAutoFillBackground(false);
        excludedRows_ = stack(rows, 2);
        // The resizable inner widget can be taller than its rows. Top alignment keeps a short list
        // packed at the top; without it the spare height would be spread among the rows.
        excludedRows_->setAlignment(Qt::AlignTop);
        scroll->setWidget(rows);
        boxLayout->addWidget(scroll);
    }
    layout->addWidget(excludedBox_);

    auto* buttons = new QWidget();
    {
        auto* buttonRow = new QHBoxLayout(buttons);
        buttonRow->setContentsMargins(0, 0, 0, 0);
        auto* add = pushButton(QStringLiteral("Add Folder\u2026"));
        add->setObjectName(QStringLiteral("addFolderButton"));
        connect(add, &QPushButton::clicked, this, &SettingsView::addExcludedDirectories);
        buttonRow->addWidget(add);
        restoreDefaults_ = pushButton(QStringLiteral("Restore Defaults"));
        restoreDefaults_->setObjectName(QStringLiteral("restoreDefaultsButton"));
        connect(restoreDefaults_, &QPushButton::clicked, this, &SettingsView::restoreDefaultExclusions);
        buttonRow->addWidget(restoreDefaults_);
        // The stretch at the end takes the spare width, so both buttons keep their natural size at
        // the left.
        buttonRow->addStretch(1);
    }
    layout->addWidget(buttons);
    layout->addWidget(settings::divider());

    auto* typeInfo = settings::infoButton(QStringLiteral("About implicit file type exclusions"));
    typeInfo->setObjectName(QStringLiteral("implicitFileTypeInfoButton"));
    implicitFileTypeHelp(typeInfo);
    layout->addWidget(row(settings::label(QStringLiteral("Implicit File Type Exclusions"), TextStyle::subheadline), typeInfo));

    QVBoxLayout* minimum = nullptr;
    auto* minimumGroup = group(4, &minimum);
    minimum->addWidget(settings::label(QStringLiteral("Minimum File Size"), TextStyle::subheadline));
    minimum->addWidget(settings::label(
        QStringLiteral("Files smaller than this are skipped during scanning. Reduces noise from tiny configuration "
                       "files, lock files, and placeholders."),
        TextStyle::caption2, true));
    minimumSize_ = optionMenu(kMinimumSizes, std::size(kMinimumSizes), 220, QStringLiteral("Minimum File Size"));
    minimumSize_->setObjectName(QStringLiteral("minimumSizeMenu"));
    // Reads the same table the menu was filled from, this time in bytes: row 3, "100 KB
    // (Recommended)", stores 102400 and row 0 stores 0.
    connect(minimumSize_, &QComboBox::activated, this,
            [this](int index) { services_.preferences->setMinimumFileSize(kMinimumSizes[index].value); });
    minimum->addWidget(minimumSize_, 0, Qt::AlignLeft);
    // The menu's units are 1,024 bytes, the list's 1,000: the line under it
    // gives the exact limit and what the list shows for files below it.
    minimumSizeBytes_ = settings::label({}, TextStyle::caption2, true);
    minimumSizeBytes_->setObjectName(QStringLiteral("minimumSizeBytes"));
    minimum->addWidget(minimumSizeBytes_);
    layout->addWidget(minimumGroup);
    layout->addWidget(settings::divider());

    QVBoxLayout* patterns = nullptr;
    auto* patternsGroup = group(4, &patterns);
    patterns->addWidget(settings::label(QStringLiteral("Exclude Patterns"), TextStyle::subheadline));
    patterns->addWidget(settings::label(
        QStringLiteral("Filename patterns to skip during scanning (one per line). Supports glob (*, ?) and regex "
                       "(/pattern/) syntax. Matches against filenames only, not full paths."),
        TextStyle::caption2, true));
    patterns_ = new QPlainTextEdit();
    patterns_->setObjectName(QStringLiteral("excludePatternsEditor"));
    patterns_->setAccessibleName(QStringLiteral("Exclude Patterns"));
    // Tab moves on to the next control instead of typing a tab character. Otherwise someone using
    // the keyboard could enter the editor with Tab but not leave it the same way.
    patterns_->setTabChangesFocus(true);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // As in the performance help, the family comes from the system's fixed font and the size from
    // the caption style.
    mono.setPointSizeF(settings::font(TextStyle::caption, patterns_->font()).pointSizeF());
    patterns_->setFont(mono);
    patterns_->setFixedHeight(60);
    // Set before the connection below is made, so loading the stored text does not write it back.
    patterns_->setPlainText(QString::fromStdString(services_.preferences->excludePatternsText.value()));
    // textChanged would also fire for setPlainText; only the user's edits are stored.
    connect(patterns_->document(), &QTextDocument::contentsChange, this, [this](int, int removed, int added) {
        // A report in which no characters went away and none came leaves the text as it was, so
        // there is nothing to store.
        if (removed == 0 && added == 0)
            return;
        // Stores the complete text, not the change, so the stored value does not depend on earlier
        // edits having been applied in order. It is saved as typed, unfinished patterns included.
        services_.preferences->setExcludePatternsText(patterns_->toPlainText().toStdString());
    });
    patterns->addWidget(patterns_);
    layout->addWidget(patternsGroup);
    return widget;
}

QWidget* SettingsView::implicitDirectoryHelp(QAbstractButton* anchor)
{
    auto* popover = new Popover(anchor, 420);
    popover->setObjectName(QStringLiteral("implicitDirectoryHelp"));
    auto* layout = popover->content();
    layout->setSpacing(10);
    layout->addWidget(settings::label(QStringLiteral("Implicit Directory Exclusions"), TextStyle::headline));
    auto* intro = settings::label(
        QStringLiteral("The following directories are always excluded from scanning. These are detected automatically "
                       "based on filesystem metadata."),
        TextStyle::callout);
    // settings::label() turns wrapping on for the two caption styles only. Callout text has to ask
    // for it, or this sentence would run past the popover's width on one line.
    intro->setWordWrap(true);
    intro->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(intro);
    QVBoxLayout* items = nullptr;
    auto* list = group(4, &items);
    items->addWidget(exclusionInfoRow(QStringLiteral("System directories"),
                                      QStringLiteral("Owned by root at the top of / (e.g. /usr, /etc, /var)")));
    items->addWidget(exclusionInfoRow(QStringLiteral("Kernel file systems"),
                                      QStringLiteral("/proc, /sys and the file systems mounted there")));
    items->addWidget(exclusionInfoRow(QStringLiteral("Symbolic links"),
                                      QStringLiteral("Links to folders are not followed into")));
    layout->addWidget(list);
    auto* closing = settings::label(
        QStringLiteral("These exclusions cannot be disabled. To see the current list, check the debug log."),
        TextStyle::callout, true);
    closing->setWordWrap(true);
    closing->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(closing);
    // Comes last because it reaches only the labels that exist by now.
    makeSelectable(popover);
    return popover;
}

QWidget* SettingsView::implicitFileTypeHelp(QAbstractButton* anchor)
{
    auto* popover = new Popover(anchor, 420);
    popover->setObjectName(QStringLiteral("implicitFileTypeHelp"));
    auto* layout = popover->content();
    layout->setSpacing(10);
    layout->addWidget(settings::label(QStringLiteral("Implicit File Type Exclusions"), TextStyle::headline));
    auto* intro = settings::label(QStringLiteral("Certain file types are handled specially during scanning and cleanup."),
                                  TextStyle::callout);
    intro->setWordWrap(true);
    intro->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(intro);
    QVBoxLayout* items = nullptr;
    auto* list = group(4, &items);
    // The description ends in a dot for the first extension, and joinedExtensions() supplies the
    // others. The list comes from FileServices when the popover is built, so the help shows what
    // that class returns and needs no second copy of the names.
    items->addWidget(exclusionInfoRow(
        QStringLiteral("Opaque bundles"),
        QStringLiteral("Bundles are skipped entirely \u2014 their contents are not scanned: .") +
            joinedExtensions(FileServices::packageExtensions())));
    // Built like the entry above, but from the other list: these containers are scanned and only
    // their cleanup is blocked, whereas opaque bundles are skipped altogether.
    items->addWidget(exclusionInfoRow(
        QStringLiteral("Protected containers"),
        QStringLiteral("Libraries are scanned to find duplicates, but cleanup is blocked to protect library integrity: .") +
            joinedExtensions(FileServices::libraryPackageExtensions())));
    items->addWidget(exclusionInfoRow(
        QStringLiteral("Locked files"),
        QStringLiteral("Files with the immutable flag (chattr +i or +a) are scanned and shown with a lock badge, but "
                       "cleanup is blocked")));
    items->addWidget(exclusionInfoRow(QStringLiteral("Small files"),
                                      QStringLiteral("Files below the minimum file size are skipped during duplicate detection")));
    items->addWidget(exclusionInfoRow(QStringLiteral("Symbolic links"),
                                      QStringLiteral("Symlinks are not followed during scanning")));
    layout->addWidget(list);
    makeSelectable(popover);
    return popover;
}

QWidget* SettingsView::reportsSection()
{
    QVBoxLayout* layout = nullptr;
    auto* widget = section(QStringLiteral("Reports"), &layout);
    // "CSV" has id 0 and "PDF" id 1, which must match the order of allReportFormats. A new format
    // needs its title here at the same position as its value there.
    reportFormat_ = picker(QStringLiteral("Export format:"), "reportFormatPicker", {"CSV", "PDF"});
    connect(reportFormat_, &SegmentedPicker::segmentClicked, this, [this](int id) {
        services_.preferences->setReportFormat(AppSettings::allReportFormats.at(static_cast<std::size_t>(id)));
    });
    layout->addWidget(row(QStringLiteral("Export format:"), reportFormat_));
    return widget;
}

QWidget* SettingsView::advancedSection()
{
    QVBoxLayout* layout = nullptr;
    auto* widget = section(QStringLiteral("Advanced"), &layout);

    QVBoxLayout* helper = nullptr;
    auto* helperGroup = group(4, &helper);
    helperSwitch_ = new SwitchButton(QStringLiteral("Use privileged helper for scanning and cleanup"));
    helperSwitch_->setObjectName(QStringLiteral("privilegedHelperSwitch"));
    // A user's change only: showing the stored value on the first appearance starts nothing.
    connect(helperSwitch_, &SwitchButton::clicked, this, [this](bool on) {
        // The choice is stored first, and only switching on goes further. Switching off changes
        // the preference and does nothing else here, so a helper that is already registered is not
        // removed by this slot.
        services_.preferences->setUsePrivilegedHelper(on);
        if (on)
            turnHelperOn();
    });
    helper->addWidget(row(QStringLiteral("Use privileged helper for scanning and cleanup"), helperSwitch_));
    helper->addWidget(settings::label(
        QStringLiteral("Uses the privileged helper daemon for filesystem operations in directories the app can't "
                       "access directly (e.g., outside your home folder)."),
        TextStyle::caption2, true));

    helperRow_ = new QWidget();
    helperRow_->setObjectName(QStringLiteral("helperStatusRow"));
    {
        auto* statusRow = new QHBoxLayout(helperRow_);
        statusRow->setContentsMargins(0, 0, 0, 0);
        statusRow->setSpacing(6);
        helperDot_ = new QLabel();
        // The fixed size keeps the dot's place in the row whatever is shown in it; an empty label
        // would otherwise shrink to nothing.
        helperDot_->setFixedSize(8, 8);
        statusRow->addWidget(helperDot_, 0, Qt::AlignVCenter);
        helperText_ = settings::label({}, TextStyle::caption2, true);
        helperText_->setObjectName(QStringLiteral("helperStatusText"));
        // Undoes the wrapping that captions get by default. Next to the stretch in this row, a
        // wrapping label could be squeezed into several short lines.
        helperText_->setWordWrap(false);
        statusRow->addWidget(helperText_);
        statusRow->addStretch(1);
        // No settings page to send the user to here: registration (through polkit) is the one fix.
        auto* enable = pushButton(QStringLiteral("Enable Helper"));
        enable->setObjectName(QStringLiteral("helperButton"));
        enable->setFont(settings::font(TextStyle::caption, enable->font()));
        // A button of its own beside the switch: registration can be asked for again from here
        // without switching the preference off and on.
        connect(enable, &QPushButton::clicked, this, &SettingsView::requestHelperRegistration);
        statusRow->addWidget(enable);
    }
    helper->addWidget(helperRow_);

    helperBox_ = new settings::TintedPanel(settings::orange(), 0.1, 6);
    helperBox_->setObjectName(QStringLiteral("helperActionBox"));
    {
        auto* texts = stack(helperBox_, 4);
        texts->setContentsMargins(8, 8, 8, 8);
        auto* title = settings::colouredLabel(QStringLiteral("Action Required:"), TextStyle::caption, settings::orange());
        // Copied from the label so that the caption size stays and only the weight changes.
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        texts->addWidget(title);
        for (const auto* step : {"1. Click 'Enable Helper' above.", "2. You may be prompted for your password."}) {
            auto* text = settings::label(QString::fromUtf8(step), TextStyle::caption2);
            text->setWordWrap(false);
            texts->addWidget(text);
            // The steps are remembered as a list, apart from the failure text below, so the two
            // parts of the box can be treated separately. Like the steppers, the list is only
            // appended to, so the section is to be built once per view.
            helperSteps_.push_back(text);
        }
        helperFailure_ = settings::label({}, TextStyle::caption2, true);
        helperFailure_->setObjectName(QStringLiteral("helperFailureText"));
        helperFailure_->setTextFormat(Qt::PlainText);
        // Lets the user select and copy the message, for instance to search for it or pass it on.
        helperFailure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Wrapped at the card's width, not at the width of the steps above.
        helperFailure_->setMinimumWidth(440);
        texts->addWidget(helperFailure_);
    }
    // Left alignment gives the box its own preferred width, not the full width of the column. That
    // is why the minimum width set on the failure text decides how wide the box becomes.
    helper->addWidget(helperBox_, 0, Qt::AlignLeft);
    layout->addWidget(helperGroup);
    layout->addWidget(settings::divider());

    auto* database = new QWidget();
    {
        auto* databaseRow = new QHBoxLayout(database);
        databaseRow->setContentsMargins(0, 0, 0, 0);
        QVBoxLayout* titles = nullptr;
        auto* titleColumn = group(4, &titles);
        titles->addWidget(settings::label(QStringLiteral("File Index Database"), TextStyle::subheadline));
        auto* figures = new QWidget();
        auto* figuresRow = new QHBoxLayout(figures);
        figuresRow->setContentsMargins(0, 0, 0, 0);
        figuresRow->setSpacing(16);
        // Builds one icon and text pair and adds it to the row. `text` is a reference to a member
        // pointer, so the call also fills fileCount_ or databaseSize_. The layout pointer is
        // captured by value, and the lambda is used only within this block.
        auto figure = [figuresRow](std::string_view symbol, QLabel*& text, const char* name) {
            auto* pair = new QWidget();
            auto* pairRow = new QHBoxLayout(pair);
            pairRow->setContentsMargins(0, 0, 0, 0);
            pairRow->setSpacing(4);
            auto* icon = new QLabel();
            icon->setPixmap(settings::symbol(symbol).pixmap(14, 14));
            pairRow->addWidget(icon);
            text = settings::label({}, TextStyle::caption, true);
            // Figures belong on one line, so the caption's default wrapping is switched off again.
            text->setWordWrap(false);
            text->setObjectName(QString::fromUtf8(name));
            pairRow->addWidget(text);
            figuresRow->addWidget(pair);
        };
        figure("doc.on.doc", fileCount_, "databaseFileCount");
        figure("internaldrive", databaseSize_, "databaseSize");
        figuresRow->addStretch(1);
        titles->addWidget(figures);
        databaseRow->addWidget(titleColumn);
        // The stretch between the titles and the button pushes the button to the far edge, as
        // row() does for its control.
        databaseRow->addStretch(1);
        auto* reset = pushButton(QStringLiteral("Reset Database"));
        reset->setObjectName(QStringLiteral("resetDatabaseButton"));
        reset->setIcon(settings::symbol("trash"));
        // Changes a copy of the button's palette in one role, so the background and the other
        // colours still come from the style.
        QPalette destructive = reset->palette();
        destructive.setColor(QPalette::ButtonText, settings::red());
        reset->setPalette(destructive);
        connect(reset, &QPushButton::clicked, this, &SettingsView::askForDatabaseReset);
        databaseRow->addWidget(reset);
    }
    layout->addWidget(database);
    layout->addWidget(settings::label(
        QStringLiteral("The database stores indexed file metadata for incremental scanning. Resetting will require a "
                       "full rescan."),
        TextStyle::caption2, true));
    layout->addWidget(settings::divider());

    QVBoxLayout* confirmTexts = nullptr;
    auto* confirmColumn = group(2, &confirmTexts);
    confirmTexts->addWidget(settings::label(QStringLiteral("Confirmation Dialogs"), TextStyle::body));
    confirmTexts->addWidget(settings::label(
        QStringLiteral("Re-enable all suppressed \"Don't Ask Again\" confirmations."), TextStyle::caption2, true));
    resetDialogs_ = pushButton(QStringLiteral("Reset Dialogs"));
    resetDialogs_->setObjectName(QStringLiteral("resetDialogsButton"));
    connect(resetDialogs_, &QPushButton::clicked, this, &SettingsView::resetDialogs);
    // Uses the overload that takes a widget as the leading part, because the title and its caption
    // form a column here and not a single text.
    layout->addWidget(row(confirmColumn, resetDialogs_));
    return widget;
}

}  // namespace geminor::app
