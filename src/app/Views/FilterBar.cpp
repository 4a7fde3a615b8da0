/*
 * Two controls that show the model's filter state and write it back on clicks. Values flow from
 * the model to the widgets in refresh, and from a click through a setter to the model; the click
 * handlers leave the widgets' texts and icons alone, so refresh has to be called after the model
 * changes. Both controls share ownership of the model, while their handlers reach it through weak
 * pointers. The type menu is filled when it opens, so it shows the counts of that moment.
 */
#include "app/Views/FilterBar.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QSignalBlocker>

#include "app/Views/Symbols.h"
#include "app/Views/ViewStyle.h"
#include "model/GeminorModel.h"

namespace geminor::app {

TypeFilterButton::TypeFilterButton(std::shared_ptr<GeminorModel> model, QWidget* parent)
    : QToolButton(parent), model_(std::move(model))
{
    setObjectName(QStringLiteral("typeFilterMenu"));
    setAutoRaise(true);
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setFont(captionFont(this, 1));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    menu_ = new QMenu(this);
    // aboutToShow arrives before the menu is drawn, so the rows made in rebuildMenu are the ones
    // the user sees.
    connect(menu_, &QMenu::aboutToShow, this, &TypeFilterButton::rebuildMenu);
    setMenu(menu_);
    refresh();
}

QString TypeFilterButton::labelFor(const std::set<std::string, std::less<>>& chosen)
{
    if (chosen.empty())
        return QStringLiteral("All Types");
    if (chosen.size() == 1)
        return QLatin1Char('.') + qtText(*chosen.begin());
    return QString::number(chosen.size()) + QStringLiteral(" Types");
}

void TypeFilterButton::refresh()
{
    const auto& chosen = model_->selectedFileExtensions().value();
    setText(labelFor(chosen));
    setIcon(symbolIcon(chosen.empty() ? "line.3.horizontal.decrease.circle" : "line.3.horizontal.decrease.circle.fill"));
    // The colour is derived from the parent where there is one, not from the button whose own
    // foreground this call sets.
    setForeground(this, chosen.empty() ? secondaryColour(parentWidget() ? parentWidget() : this)
                                       : accentColour(parentWidget() ? parentWidget() : this));
}

void TypeFilterButton::rebuildMenu()
{
    menu_->clear();
    // A copy, because the row handlers below capture the set and run after this function has
    // returned.
    const auto chosen = model_->selectedFileExtensions().value();
    GeminorModel::Extensions all;
    for (const auto& [ext, count] : model_->fileExtensionCounts.value())
        all.insert(ext);
    // Captured weakly, so a menu action doesn't keep the model alive; once it is gone, a click
    // does nothing.
    std::weak_ptr<GeminorModel> weakModel = model_;
    auto assign = [weakModel](GeminorModel::Extensions extensions) {
        if (auto model = weakModel.lock())
            model->setSelectedFileExtensions(std::move(extensions));
    };
    bool hasButtons = false;
    // An empty set stands for no filter, so there is nothing to clear then.
    if (!chosen.empty()) {
        menu_->addAction(QStringLiteral("Clear Filter"), this, [assign] { assign({}); });
        hasButtons = true;
    }
    // Compares whole sets, so the row also appears when a chosen type no longer has a count. With
    // no types at all and none chosen, both rows and the separator are left out.
    if (chosen != all) {
        menu_->addAction(QStringLiteral("Select All"), this, [assign, all] { assign(all); });
        hasButtons = true;
    }
    if (hasButtons)
        menu_->addSeparator();
    for (const auto& [ext, count] : model_->fileExtensionCounts.value()) {
        // The text after the tab is drawn right-aligned, where a shortcut goes.
        auto* row = menu_->addAction(QLatin1Char('.') + qtText(ext) + QLatin1Char('\t') +
                                     QString::asprintf("%lld", static_cast<long long>(count)));
        row->setCheckable(true);
        row->setChecked(chosen.count(ext) > 0);
        // Toggles one type against the set as it was when the menu opened. With jpg and png
        // chosen, a click on png erases it and assigns jpg alone; a click on gif erases nothing,
        // so gif is inserted and three types are assigned.
        connect(row, &QAction::triggered, this, [assign, chosen, ext = ext] {
            auto next = chosen;
            if (!next.erase(ext))
                next.insert(ext);
            assign(std::move(next));
        });
    }
}

ListModeBar::ListModeBar(std::shared_ptr<GeminorModel> model, QWidget* parent) : QWidget(parent), model_(std::move(model))
{
    setObjectName(QStringLiteral("listModeBar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(12);

    auto* segments = new QHBoxLayout();
    segments->setSpacing(0);
    files_ = new QToolButton(this);
    files_->setText(QStringLiteral("Files"));
    folders_ = new QToolButton(this);
    folders_->setText(QStringLiteral("Folders"));
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    for (auto* button : {files_, folders_}) {
        button->setCheckable(true);
        button->setToolTip(QStringLiteral("Show duplicate files, or folders with identical contents"));
        group->addButton(button);
        segments->addWidget(button);
    }
    row->addLayout(segments);
    std::weak_ptr<GeminorModel> weakModel = model_;
    // clicked comes from the user and not from setChecked, so refresh can't write to the model
    // through this handler.
    connect(files_, &QToolButton::clicked, this, [weakModel] {
        if (auto m = weakModel.lock())
            m->setShowsDuplicateFolders(false);
    });
    connect(folders_, &QToolButton::clicked, this, [weakModel] {
        if (auto m = weakModel.lock())
            m->setShowsDuplicateFolders(true);
    });

    summary_ = plainLabel(this);
    summary_->setFont(captionFont(this, 1));
    setForeground(summary_, secondaryColour(this));
    row->addWidget(summary_);
    // A widget takes the place of a layout stretch because refresh has to show and hide it with
    // the rest of the folder controls.
    stretch_ = new QWidget(this);
    stretch_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(stretch_, 1);
    smallGroups_ = new QCheckBox(this);
    smallGroups_->setFont(captionFont(this, 1));
    connect(smallGroups_, &QCheckBox::clicked, this, [weakModel](bool on) {
        if (auto m = weakModel.lock())
            m->setShowsSmallFolderGroups(on);
    });
    row->addWidget(smallGroups_);
    // Runs before the owner can have set the two text functions, so refresh must cope with both
    // being empty.
    refresh();
}

void ListModeBar::refresh()
{
    const bool folders = model_->showsDuplicateFolders().value();
    {
        // Both buttons are blocked, because checking one makes the exclusive group uncheck the
        // other, and each would emit toggled.
        const QSignalBlocker filesBlocker(files_);
        const QSignalBlocker foldersBlocker(folders_);
        (folders ? folders_ : files_)->setChecked(true);
    }
    summary_->setVisible(folders);
    stretch_->setVisible(folders);
    smallGroups_->setVisible(folders);
    // In file mode the text functions aren't called, and the hidden controls keep their last
    // values until folder mode returns.
    if (!folders)
        return;
    summary_->setText(folderSummaryText ? folderSummaryText() : QString());
    smallGroups_->setText(smallGroupsLabel ? smallGroupsLabel() : QStringLiteral("Show small folder groups"));
    const QSignalBlocker blocker(smallGroups_);
    smallGroups_->setChecked(model_->showsSmallFolderGroups().value());
}

}  // namespace geminor::app
