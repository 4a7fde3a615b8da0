#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "foundation/FileServices.h"
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/HerdlineExport.h"
#include "model/HerdlineImport.h"
#include "model/TaskRunner.h"
#include "scan/database/ScanCache.h"
#include "platform/ControlCharacters.h"
#include "platform/HeapSettings.h"
#include "platform/JSONBytes.h"
#include "platform/MainExecutor.h"
#include "platform/PathComponents.h"
#include "platform/Random.h"
#include "platform/UserDefaults.h"

namespace geminor {

// What one import carries from step to step, and what it restores when its
// database write fails.
struct HerdlineImportWork {
    HerdlineDuplicateExport export_;
    std::string file;
    std::string localRoot;
    HerdlineImport::Resolution resolution;
    platform::Date importStart;
    std::size_t groupCount = 0;  // of the resolution, whose groups go once they are written
    std::vector<SourceFolder> previousFolders;
    bool previousStaticImport = false;
    // Set by the Stop command; every step off the main thread asks it.
    std::shared_ptr<platform::CancellationFlag> stop = std::make_shared<platform::CancellationFlag>();
    // The scan flags (running, progress, stopping) are this import's: it
    // set them, so the Stop command reaches it, and it clears them.
    bool ownsScanFlags = false;

    std::function<bool()> shouldStop() const
    {
        return [stop = stop] { return stop->isCancelled(); };
    }
};

namespace {

constexpr double sampleDeadlineSeconds = 10.0;

using Style = UiPrompts::AlertStyle;

// Remembers the local folder of an export root. A key or folder that JSON
// cannot hold (not UTF-8) is simply not remembered: the user is asked again.
void rememberRoot(const std::string& key, const std::string& folder)
{
    try {
        platform::UserDefaults::standard().set(key, folder);
    } catch (const std::exception& exception) {
        LogManager::warning("Herdline import: couldn't remember the local folder " +
                            folder + ": " + exception.what());
    }
}

std::string collapsedText(std::int64_t count)
{
    return std::to_string(count) + " reported set" + (count == 1 ? " was" : "s were") +
           " skipped: the object store held the same file under byte-distinct keys "
           "(e.g. NFC vs NFD spellings of the same name), which map to a single "
           "local file \u2014 a storage-side duplicate, not a local one.";
}

const char* const busyText = "Wait until the current import, cleanup or folder action has finished, then try again.";

std::string rejectedText(std::int64_t count)
{
    return std::to_string(count) + " exported path(s) pointed outside the chosen folder and were skipped.";
}

}  // namespace

void GeminorModel::chooseHerdlineExport()
{
    assertMainThread();
    if (!uiPrompts)
        return;
    if (!canImportHerdline()) {
        uiPrompts->alert(Style::warning, "Couldn't import", busyText, [] {});
        return;
    }
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    uiPrompts->chooseFile("Import Herdline Duplicate Set", "Choose a duplicate-set JSON exported by Herdline.",
                          "JSON (*.json)", [weakModel](std::optional<std::string> file) {
                              auto model = weakModel.lock();
                              if (model && file)
                                  model->importHerdlineExport(*file);
                          });
}

void GeminorModel::importHerdlineExport(const std::string& file)
{
    assertMainThread();
    auto alert = [this](Style style, const std::string& title, const std::string& text) {
        if (uiPrompts)
            uiPrompts->alert(style, title, text, [] {});
    };
    // A second import, or a cleanup's writes joining this import's batch,
    // would be thrown away with it or land in the emptied database.
    if (!canImportHerdline()) {
        alert(Style::warning, "Couldn't import", busyText);
        return;
    }
    if (auto schemaError = db.schemaError()) {
        alert(Style::warning, "Couldn't import", *schemaError);
        return;
    }
    isImportingHerdline.set(true);
    auto work = std::make_shared<HerdlineImportWork>();
    work->file = file;
    runningHerdlineImport_ = work;
    showHerdlineImportProgress("Reading Herdline export\u2026");
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // The file may sit on a slow or hung volume: read it off the main thread.
    auto* database = &db;
    TaskRunner::shared().run(TaskRunner::Priority::userInitiated, [weakModel, work, database](const platform::CancellationFlag&) {
        // A database that can't take the sets is found before anything is
        // read or asked, not at the commit after every path was resolved.
        auto unwritable = database->checkWritable();
        std::optional<platform::Expected<HerdlineDuplicateExport, std::string>> read;
        if (!unwritable)
            read.emplace(HerdlineDuplicateExport::decodeFile(work->file, work->shouldStop()));
        platform::MainExecutor::shared().post([weakModel, work, unwritable = std::move(unwritable),
                                               decodedOrNot = std::move(read)]() mutable {
            auto model = weakModel.lock();
            if (!model)
                return;
            if (work->stop->isCancelled()) {
                model->endHerdlineImport();
                return;
            }
            auto show = [&](Style style, const std::string& title, const std::string& text) {
                model->endHerdlineImport();
                if (model->uiPrompts)
                    model->uiPrompts->alert(style, title, text, [] {});
            };
            if (unwritable) {
                LogManager::warning("Herdline import refused: " + *unwritable);
                show(Style::warning, "Couldn't import", *unwritable);
                return;
            }
            auto& decoded = *decodedOrNot;
            if (!decoded) {
                LogManager::warning("Herdline import: couldn't read " + work->file +
                                    ": " + decoded.error());
                show(Style::warning, "Couldn't read Herdline export", decoded.error());
                return;
            }
            if (!decoded->filesystemRoot) {
                show(Style::warning, "No browsable filesystem in this export",
                     "This job copies object storage to object storage, so there are no local files to resolve "
                     "the duplicate sets against.");
                return;
            }
            if (decoded->sets.empty()) {
                show(Style::informational, "No duplicate sets in this export",
                     "Herdline reported no duplicate sets for this job side. (The file manifest may have been "
                     "pruned after harvest.)");
                return;
            }
            work->export_ = std::move(*decoded);
            model->runHerdlineImport(std::move(work));
        });
    });
}

bool GeminorModel::stopHerdlineImport()
{
    assertMainThread();
    if (!runningHerdlineImport_)
        return false;
    runningHerdlineImport_->stop->cancel();
    LogManager::info("Herdline import stopped by the user");
    return true;
}

void GeminorModel::showHerdlineImportProgress(const std::string& text)
{
    auto& work = *runningHerdlineImport_;
    if (!work.ownsScanFlags) {
        // A running scan keeps its own flags; the import's reset stops it.
        if (isScanning.value())
            return;
        work.ownsScanFlags = true;
        isScanning.set(true);
        isStopping = false;
        // Nothing of a scan is lost by stopping an import: no question first.
        scanStartedAt.reset();
    }
    scanProgress.set(text);
}

void GeminorModel::runHerdlineImport(std::shared_ptr<HerdlineImportWork> work)
{
    assertMainThread();
    const auto& root = *work->export_.filesystemRoot;
    const auto key = HerdlineImport::rootStorageKey(root);
    const auto exportRoot = HerdlineImport::rootPath(root);
    // A remembered folder is read back as it was stored, perhaps by an
    // earlier version that kept it as written: it is normalised like the root.
    auto remembered = platform::UserDefaults::standard().string(key);
    if (remembered)
        remembered = HerdlineImport::normalisedFolder(*remembered);
    const auto candidate = remembered ? *remembered : exportRoot;
    const auto sample = HerdlineImport::sampleLocalPath(work->export_, candidate);
    if (!sample) {
        work->localRoot = candidate;
        resolveAndImport(std::move(work));
        return;
    }

    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto decide = [weakModel, work, key, exportRoot, candidate, wasRemembered = remembered.has_value()](bool exists) {
        auto model = weakModel.lock();
        if (!model)
            return;
        if (work->stop->isCancelled()) {
            model->endHerdlineImport();
            return;
        }
        if (exists) {
            if (!wasRemembered)
                rememberRoot(key, candidate);
            work->localRoot = candidate;
            model->resolveAndImport(work);
            return;
        }
        model->locateLocalFolder(work, exportRoot, [weakModel, work, key](std::optional<std::string> chosen) {
            auto current = weakModel.lock();
            if (!current)
                return;
            if (!chosen || work->stop->isCancelled()) {
                current->endHerdlineImport();
                return;
            }
            const auto folder = HerdlineImport::normalisedFolder(*chosen);
            if (!folder) {
                current->endHerdlineImport();
                if (current->uiPrompts)
                    current->uiPrompts->alert(Style::warning, "Couldn't import",
                                              "The chosen folder\u2019s path holds a control character or is too "
                                              "long.",
                                              [] {});
                return;
            }
            rememberRoot(key, *folder);
            work->localRoot = *folder;
            current->resolveAndImport(work);
        });
    };
    // A stat on a hung mount never returns: the answer is whichever comes
    // first, the stat or the deadline, and a thread left hanging holds
    // nothing of the model.
    std::thread([answered, decide, path = *sample] {
        const bool exists = FileServices::stat(path).has_value();
        platform::MainExecutor::shared().post([answered, decide, exists] {
            if (!answered->exchange(true))
                decide(exists);
        });
    }).detach();
    platform::MainExecutor::shared().postAfter(sampleDeadlineSeconds, [answered, decide, path = *sample] {
        if (answered->exchange(true))
            return;
        LogManager::warning("Herdline import: no answer for " + path +
                            " within 10 s; asking for the local folder");
        decide(false);
    });
}

void GeminorModel::locateLocalFolder(const std::shared_ptr<HerdlineImportWork>& work, const std::string& rootPath,
                                     std::function<void(std::optional<std::string>)> done)
{
    assertMainThread();
    if (!uiPrompts) {
        done(std::nullopt);
        return;
    }
    const auto& filespace = work->export_.filesystemRoot->filespace;
    // Both come from the export: quoted short, whatever their length.
    const auto root = platform::quotedExcerpt(rootPath);
    const auto label = filespace ? "filespace \u201c" + platform::quotedExcerpt(*filespace) + "\u201d"
                                 : "path \u201c" + root + "\u201d";
    uiPrompts->chooseFolder("Locate Local Folder", "Use This Folder",
                            "\u201c" + root + "\u201d isn\u2019t mounted here. Choose the local folder for " + label +
                                " that corresponds to it \u2014 the duplicate file paths will be resolved under it.",
                            std::move(done));
}

void GeminorModel::resolveAndImport(std::shared_ptr<HerdlineImportWork> work)
{
    assertMainThread();
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    showHerdlineImportProgress("Resolving Herdline duplicate sets\u2026");
    // Resolution looks at the disk (links and spellings under the root).
    TaskRunner::shared().run(TaskRunner::Priority::userInitiated, [weakModel, work](const platform::CancellationFlag&) {
        // Only the groups go on: the decoded sets, as large again, are given
        // up set by set as they are mapped.
        work->resolution = HerdlineImport::resolveGroupsReleasingSets(work->export_, work->localRoot,
                                                                      work->shouldStop());
        work->groupCount = work->resolution.groups.size();
        platform::MainExecutor::shared().post([weakModel, work] {
            auto model = weakModel.lock();
            if (!model)
                return;
            if (work->stop->isCancelled()) {
                model->endHerdlineImport();
                return;
            }
            const auto& resolution = work->resolution;
            if (resolution.groups.empty()) {
                auto text = std::string("The export had no resolvable local duplicate sets.");
                if (resolution.collapsedCount > 0)
                    text += " All " + std::to_string(resolution.collapsedCount) +
                            " reported sets were object-storage-only "
                            "duplicates (e.g. NFC/NFD name variants) that map to a single local file.";
                model->endHerdlineImport();
                if (model->uiPrompts)
                    model->uiPrompts->alert(Style::informational, "Nothing to import", text, [] {});
                return;
            }
            work->previousFolders = model->sourceFolders_.value();
            work->previousStaticImport = model->isStaticImport_.value();
            work->importStart = platform::Date::now();
            // The stored folder list stays the earlier one until the sets are
            // committed; what a start after a crash needs to settle either
            // way is stored first, before anything else changes.
            model->setImportSourceFolder(work->localRoot);
            model->storePendingHerdlineImport(*work);
            // The earlier records are removed in the import's own
            // transaction: until it commits they stand.
            model->requestDatabaseReset([weakModel, work] {
                auto current = weakModel.lock();
                if (!current)
                    return;
                current->setIsStaticImport(true);
                // The reset cleared the scan flags, a stopped scan's included:
                // from here on they are the import's.
                work->ownsScanFlags = false;
                current->showHerdlineImportProgress("Importing Herdline duplicate sets\u2026");
                auto* database = &current->db;
                TaskRunner::shared().run(TaskRunner::Priority::userInitiated,
                                         [weakModel, work, database,
                                          observer = current->herdlineImportStepObserver](const platform::CancellationFlag&) {
                                             // What the start after a crash reads is on disk before the commit.
                                             platform::UserDefaults::standard().flush();
                                             const bool committed =
                                                 importIntoDatabase(*database, work->resolution.groups,
                                                                    work->importStart, work->shouldStop(), observer);
                                             if (committed && observer)
                                                 observer("committed");
                                             // The sets are in the database now, and are read back
                                             // from it to be shown: they are not held twice meanwhile.
                                             std::vector<HerdlineImport::ResolvedGroup>().swap(work->resolution.groups);
                                             platform::releaseFreeHeapPages();
                                             platform::MainExecutor::shared().post([weakModel, work, committed] {
                                                 if (auto owner = weakModel.lock())
                                                     owner->finishHerdlineImport(work, committed);
                                             });
                                         });
            }, /*keepRecords=*/true);
        });
    });
}

void GeminorModel::storePendingHerdlineImport(const HerdlineImportWork& work)
{
    if (hasFixedPreferences)
        return;
    auto folders = nlohmann::json::array();
    for (const auto& folder : sourceFolders_.value()) {
        if (folder.bookmarkData)
            folders.push_back({{"bookmark", platform::UserDefaults::encodeData(*folder.bookmarkData)},
                               {"path", platform::pathJSON(folder.path)}});
    }
    try {
        platform::UserDefaults::standard().set(herdlineImportPendingKey,
                                               {{"folders", std::move(folders)},
                                                {"start", work.importStart.timeIntervalSince1970()},
                                                {"previousStaticImport", work.previousStaticImport}});
    } catch (const nlohmann::json::exception& failure) {
        LogManager::error(std::string("Herdline import: couldn't note the import in progress: ") + failure.what());
    }
}

void GeminorModel::restoreBeforeHerdlineImport(const HerdlineImportWork& work)
{
    // The import's transaction was rolled back: the earlier records are
    // there, and so are the folders and the flag that go with them.
    setSourceFolders(work.previousFolders);
    saveSourceFolders();
    rebuildFolderExclusions();
    checkCloneCapability();
    setIsStaticImport(work.previousStaticImport);
    if (!hasFixedPreferences)
        platform::UserDefaults::standard().remove(herdlineImportPendingKey);
    // The reset emptied the scan cache and the sets shown: both are read again.
    auto* database = &db;
    auto cache = scanCache;
    const auto epoch = cache->epoch();
    TaskRunner::shared().run(TaskRunner::Priority::utility, [database, cache, epoch](const platform::CancellationFlag&) {
        cache->load(database->loadFullCache(), epoch, false);
    });
    refreshDuplicates();
}

void GeminorModel::finishHerdlineImport(const std::shared_ptr<HerdlineImportWork>& work, bool committed)
{
    assertMainThread();
    const auto& resolution = work->resolution;
    const auto count = std::to_string(work->groupCount);
    if (!committed) {
        const bool stopped = work->stop->isCancelled();
        if (stopped)
            LogManager::info("Herdline import: stopped, nothing imported");
        else
            LogManager::error("Herdline import: the database commit failed, nothing imported");
        const auto fault = db.lastBatchFault().value_or(ProcessedFilesDatabase::Fault{});
        restoreBeforeHerdlineImport(*work);
        endHerdlineImport();
        if (!stopped && uiPrompts)
            uiPrompts->alert(Style::critical, "Import failed",
                             "The duplicate sets couldn't be saved to the database (" +
                                 ProcessedFilesDatabase::faultCause(fault) + "). Nothing was imported.",
                             [] {});
        return;
    }
    if (work->stop->isCancelled())
        LogManager::info("Herdline import: the stop came after the sets were saved; they are kept");
    // The sets are in: the folder list that goes with them is stored now.
    saveSourceFolders();
    if (!hasFixedPreferences)
        platform::UserDefaults::standard().remove(herdlineImportPendingKey);
    // The publication below ends the scan flags.
    work->ownsScanFlags = false;
    LogManager::info("Imported " + count + " Herdline duplicate sets (job " + std::to_string(work->export_.jobID) +
                     ", side=" + work->export_.side + ") from " +
                     platform::lastPathComponent(work->file) +
                     ", root=" + work->localRoot + ", " +
                     std::to_string(resolution.collapsedCount) + " normalization artifacts skipped");
    publishScanResults(false);
    endHerdlineImport();
    std::string text;
    if (resolution.collapsedCount > 0)
        text = collapsedText(resolution.collapsedCount);
    if (resolution.rejectedCount > 0)
        text += (text.empty() ? "" : " ") + rejectedText(resolution.rejectedCount);
    if (!text.empty() && uiPrompts)
        uiPrompts->alert(Style::informational,
                         "Imported " + count + (work->groupCount == 1 ? " duplicate set" : " duplicate sets"),
                         text, [] {});
}

void GeminorModel::endHerdlineImport()
{
    if (runningHerdlineImport_ && runningHerdlineImport_->ownsScanFlags) {
        isScanning.set(false);
        isStopping = false;
        scanProgress.set(std::string());
    }
    runningHerdlineImport_.reset();
    isImportingHerdline.set(false);
}

void GeminorModel::setImportSourceFolder(const std::string& rawPath)
{
    assertMainThread();
    stopAllWatchers();
    isWatching.set(false);
    auto path = rawPath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // Stored only once the import's sets are committed.
    setSourceFolders({SourceFolder{platform::makeUUIDString(), path, bookmarkManager.createBookmark(path), true}});
    rebuildFolderExclusions();
    checkCloneCapability();
    LogManager::info("Import source folder set to " + path);
}

bool GeminorModel::importIntoDatabase(ProcessedFilesDatabase& database,
                                      const std::vector<HerdlineImport::ResolvedGroup>& groups, platform::Date start,
                                      const std::function<bool()>& shouldStop,
                                      const std::function<void(std::string_view)>& stepObserver)
{
    // One transaction: the sets are there whole or not at all. The duplicate
    // status comes from the export alone, so no hash is recorded; a cleanup
    // must read the files before it trusts them.
    //
    // A write per run of sets rather than per path: the writes read the
    // groups where they lie (the batch's end waits for every write, so the
    // groups and `shouldStop` outlive them) instead of carrying a copy of
    // each path, and the queue wakes once per run.
    constexpr std::size_t groupsPerWrite = 256;
    database.beginBatch();
    // The earlier records go in the same transaction: a crash, a stop or a
    // failed write before the commit leaves them as they were.
    database.queueWrite([&database, &stepObserver] {
        database.removeAllRecordsInBatch();
        if (stepObserver)
            stepObserver("reset");
    });
    for (std::size_t first = 0; first < groups.size(); first += groupsPerWrite) {
        const auto last = std::min(groups.size(), first + groupsPerWrite);
        database.queueWrite([&database, &groups, &shouldStop, &stepObserver, first, last, start] {
            if (shouldStop && shouldStop())
                return;
            for (std::size_t index = first; index < last; ++index) {
                const auto& group = groups[index];
                const std::optional<std::string> name = group.assetName;
                for (const auto& copy : group.paths)
                    database.insertAsset(copy.path, name, group.assetID, ContentHashes{}, copy.fileSize, start);
            }
            if (first == 0 && last < groups.size() && stepObserver)
                stepObserver("writing");
        });
    }
    database.queueWrite([&database, &shouldStop] {
        if (shouldStop && shouldStop())
            database.abandonBatch("the import was stopped");
    });
    return database.endBatch();
}

void GeminorModel::settleInterruptedHerdlineImport()
{
    assertMainThread();
    auto& defaults = platform::UserDefaults::standard();
    const auto pending = defaults.object(herdlineImportPendingKey);
    if (!pending)
        return;
    // The import's records carry its start as their modification time: one
    // of them in the file means its transaction committed.
    const auto start = pending->is_object() ? pending->find("start") : pending->end();
    const bool committed = start != pending->end() && start->is_number() &&
                           db.hasPathModifiedAt(platform::Date(start->get<double>()));
    const auto folders = pending->is_object() ? pending->find("folders") : pending->end();
    if (committed && folders != pending->end() && folders->is_array()) {
        defaults.set(sourceFoldersKey, *folders);
        defaults.set(isStaticImportKey, true);
        LogManager::info("Herdline import: its sets were saved before Geminor ended; its folder is the source "
                         "folder now");
    } else {
        const auto previous = pending->is_object() ? pending->find("previousStaticImport") : pending->end();
        defaults.set(isStaticImportKey, previous != pending->end() && previous->is_boolean() && previous->get<bool>());
        LogManager::warning("Herdline import: the last import didn't finish; nothing of it was kept");
        appendErrorMessage("The last Herdline import didn\u2019t finish, so nothing of it was kept. Your earlier "
                           "results and source folders are as they were.");
    }
    defaults.remove(herdlineImportPendingKey);
}

}  // namespace geminor
