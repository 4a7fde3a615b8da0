#pragma once

#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <set>
#include <string>

class QCheckBox;
class QLabel;
class QMenu;

namespace geminor {
class GeminorModel;
}

namespace geminor::app {

// The file-type menu of the status bar: its rows are rebuilt each time it
// opens, and a click assigns the model one new set of chosen types.
class TypeFilterButton : public QToolButton {
    Q_OBJECT
public:
    explicit TypeFilterButton(std::shared_ptr<GeminorModel> model, QWidget* parent = nullptr);

    // The label, icon and colour after the chosen types.
    void refresh();
    QMenu* typeMenu() const { return menu_; }

    // "All Types", ".jpg" or "3 Types".
    static QString labelFor(const std::set<std::string, std::less<>>& chosen);

private:
    void rebuildMenu();

    std::shared_ptr<GeminorModel> model_;
    QMenu* menu_ = nullptr;
};

// Above the lists: Files or Folders, and in folder mode the summary and the
// small-groups checkbox. Writes the model only from the user's clicks.
class ListModeBar : public QWidget {
    Q_OBJECT
public:
    explicit ListModeBar(std::shared_ptr<GeminorModel> model, QWidget* parent = nullptr);

    void refresh();

    // The folder mode's texts, from the window that knows the folder groups;
    // an empty summary and a plain label until then.
    std::function<QString()> folderSummaryText;
    std::function<QString()> smallGroupsLabel;

    QToolButton* filesButton() const { return files_; }
    QToolButton* foldersButton() const { return folders_; }
    QCheckBox* smallGroups() const { return smallGroups_; }
    QLabel* summary() const { return summary_; }

private:
    std::shared_ptr<GeminorModel> model_;
    QToolButton* files_ = nullptr;
    QToolButton* folders_ = nullptr;
    QLabel* summary_ = nullptr;
    QWidget* stretch_ = nullptr;
    QCheckBox* smallGroups_ = nullptr;
};

}  // namespace geminor::app
