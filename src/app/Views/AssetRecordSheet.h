#pragma once

#include <QDialog>

#include <memory>
#include <optional>
#include <string>

#include "app/Views/AssetRecordRows.h"
#include "scan/database/ProcessedFilesDatabase.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace geminor::app {

class BusyIndicator;

// What the database holds about one asset, read once on the database's queue
// (behind whatever a scan queued there) and shown when it arrives; a busy
// indicator stands until then. Nothing on it can be changed.
class AssetRecordSheet : public QDialog {
    Q_OBJECT
public:
    enum class Phase { loading, notFound, shown };

    AssetRecordSheet(std::string assetID, ProcessedFilesDatabase& database, QWidget* parent = nullptr);
    ~AssetRecordSheet() override;

    // The one date format of the sheet: the locale's medium date and time.
    static std::string dateText(platform::Date date);

    Phase phase() const { return phase_; }
    const std::optional<ProcessedFilesDatabase::AssetRecord>& record() const { return record_; }
    QPushButton* doneButton() const { return done_; }
    QScrollArea* recordArea() const { return scroll_; }

private:
    void showRecord(std::optional<ProcessedFilesDatabase::AssetRecord> record);
    QWidget* recordContent(const AssetRecordContent& content);

    std::string assetID_;
    Phase phase_ = Phase::loading;
    std::optional<ProcessedFilesDatabase::AssetRecord> record_;
    QStackedWidget* stack_ = nullptr;
    BusyIndicator* busy_ = nullptr;
    QLabel* notFound_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QPushButton* done_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace geminor::app
