#pragma once
// One source folder in the Folders popover: its icon, name, state and path
// as a breadcrumb, and its remove button. The volume and the write test are
// asked off the main thread, each row once each time it comes on screen,
// so a hung mount never holds the window.

#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Views/BreadcrumbSegments.h"
#include "model/GeminorModel.h"

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace geminor::app {

// What the file system answers for a folder: the volume that holds it (none
// when statfs fails) and whether the folder can be written.
struct FolderProbeAnswer {
    std::optional<BreadcrumbVolume> volume;
    bool readOnly = false;
};

// Asks the file system about `path` on a thread of its own and hands the
// answer to `done` on the main thread, unless `deadline` passed first; a
// late answer is dropped, and the thread of a hung mount ends whenever the
// mount answers.
using FolderProber = std::function<FolderProbeAnswer(const std::string& path)>;
FolderProbeAnswer probeFolder(const std::string& path);

// The path as its volume and folders, separated by chevrons; the plain path
// until the volume is known.
class BreadcrumbPath : public QWidget {
    Q_OBJECT
public:
    explicit BreadcrumbPath(const std::string& path, QWidget* parent = nullptr);
    // Shows the segments for this volume answer (none: statfs failed).
    void setVolume(const std::optional<BreadcrumbVolume>& volume);
    const std::vector<BreadcrumbSegment>& segments() const { return segments_; }

private:
    void clear();
    std::string path_;
    QHBoxLayout* layout_ = nullptr;
    std::vector<BreadcrumbSegment> segments_;
};

class BreadcrumbSourceFolderRow : public QWidget {
    Q_OBJECT
public:
    // `name` is the folder's name as the list shows it (SourceFolder::displayNames).
    BreadcrumbSourceFolderRow(SourceFolder folder, const std::string& name, std::shared_ptr<GeminorModel> model,
                              FolderProber prober, QWidget* parent = nullptr);
    ~BreadcrumbSourceFolderRow() override;

    static constexpr std::chrono::milliseconds probeDeadline{2000};

    // Enables the remove button from the model's flags.
    void refresh();
    // The same folder as the model now publishes it: its connection badge
    // follows, and the lock stays as it was found.
    void setFolder(SourceFolder folder);

    const SourceFolder& folder() const { return folder_; }
    BreadcrumbPath* breadcrumb() const { return breadcrumb_; }
    QWidget* notConnectedBadge() const { return notConnected_; }
    QLabel* readOnlyLock() const { return lock_; }
    QToolButton* removeButton() const { return remove_; }
    bool isHovering() const { return hovering_; }
    // True once the current probe answered or gave up.
    bool probeSettled() const { return probeSettled_; }

protected:
    void showEvent(QShowEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void startProbe();

    SourceFolder folder_;
    std::shared_ptr<GeminorModel> model_;
    FolderProber prober_;
    BreadcrumbPath* breadcrumb_ = nullptr;
    QWidget* notConnected_ = nullptr;
    QLabel* lock_ = nullptr;
    QToolButton* remove_ = nullptr;
    bool hovering_ = false;
    bool probeSettled_ = false;
    std::uint64_t probeSerial_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace geminor::app
