// The NAS helper rows and tables of the model and the flows behind the NAS
// helper sheet. Rows, tables and settings live on the main thread; the
// keyring, the network and the share are reached from the NAS helper's own
// worker pool, whose tasks hold the model weakly and post their results back.

#include <algorithm>
#include <cctype>
#include <set>

#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "platform/MainExecutor.h"
#include "platform/Random.h"
#include "platform/UserDefaults.h"
#include "platform/WorkerPool.h"

namespace geminor {

namespace {

using State = NASHelperShareStatus::State;
using Weak = std::weak_ptr<GeminorModel>;

// Never destroyed: a task may hold the last handle of a model, and a pool
// that waited for its own task would wait for ever.
platform::WorkerPool& nasPool()
{
    // At most four tasks run at once on this pool, so slow keyring, network or share calls for
    // different shares can overlap. Two tasks for the same share can overlap too, which is why
    // results are checked again on the main thread before they are applied.
    static auto* pool = new platform::WorkerPool("app.norvale.geminor.nas-helper", 4);
    return *pool;
}

// The way back from a pool task: rows, tables and settings are touched only inside work posted
// here, so they need no lock.
void onMain(std::function<void()> work)
{
    platform::MainExecutor::shared().post(std::move(work));
}

// Lets the services carry their own secret store and falls back to the system's one. Callers
// dereference the result at once, holding the shared pointer for as long as they use the store.
std::shared_ptr<platform::SecretStore> secretsOf(const GeminorModel::NASHelperServices& services)
{
    return services.secrets ? services.secrets : platform::systemSecretStore();
}

std::string versionOf(const GeminorModel::NASHelperServices& services)
{
    return services.appVersion.empty() ? appVersion() : services.appVersion;
}

// The wait's deadline is both set and compared through this function. Mixing in a direct
// steady_clock call would compare times of two clocks whenever the services bring their own.
std::chrono::steady_clock::time_point nowOf(const GeminorModel::NASHelperServices& services)
{
    return services.clock ? services.clock() : std::chrono::steady_clock::now();
}

// Returns a copy of the whole stored map, keyed by share key. A change is load, edit, save within
// one main thread turn. Saving a copy that was loaded before a pool task would write back old
// entries of other shares.
std::map<std::string, NASHelperConfig> loadSettings()
{
    return NASHelperConfig::loadHelperConfigs(platform::UserDefaults::standard());
}

void saveSettings(const std::map<std::string, NASHelperConfig>& settings)
{
    NASHelperConfig::saveHelperConfigs(settings, platform::UserDefaults::standard());
}

// The index fits only the vector that was passed in. Once the rows have been published again it
// must be looked up anew.
std::optional<std::size_t> rowIndex(const std::vector<NASHelperShareStatus>& rows, const std::string& key)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].share.shareKey() == key)
            return i;
    }
    return std::nullopt;
}

// One change of the published rows.
void changeRow(GeminorModel& model, const std::string& key, const std::function<void(NASHelperShareStatus&)>& change)
{
    // Works on a copy and publishes the whole list in one set. When the key has no row nothing is
    // published, so a late result for a share that has left the list does no harm.
    auto rows = model.nasHelperShares.value();
    const auto index = rowIndex(rows, key);
    if (!index)
        return;
    change(rows[*index]);
    model.nasHelperShares.set(std::move(rows));
}

// Both flags travel with the error. mayBeRunning matters to removal, which refuses to delete files
// while an error from a check carries it.
State failedState(const std::string& message, bool showStartCommand = false, bool mayBeRunning = false)
{
    return NASHelperShareStatus::Failed{NASHelperConnectError{message, showStartCommand, mayBeRunning}};
}

std::string describe(const std::exception& error)
{
    return error.what();
}

// Filled by a pool task and then moved to the main thread, so the two threads never use it at the
// same time.
struct RecheckOutcome {
    std::vector<std::pair<std::string, SMBShare>> folders;  // folder id, its share
    std::vector<SMBShare> shares;                           // first mount of each share key
    // Holds entries just for shares whose settings are enabled. A share missing here was not
    // asked, which is different from a failed check.
    std::map<std::string, NASHelperConnectResult> checks;   // share key -> result
};

// Second half of a recheck, on the main thread. It builds new rows and tables from the outcome and
// compares them with the old rows, so that only a change for the worse is reported. `settings` is
// the copy taken when the recheck began, the same one the checks were made with.
void applyRecheck(GeminorModel& model, const std::map<std::string, NASHelperConfig>& settings,
                  RecheckOutcome outcome, bool alertOnNewFailures)
{
    std::map<std::string, NASHelperShareStatus> previous;
    for (const auto& row : model.nasHelperShares.value())
        previous.emplace(row.share.shareKey(), row);
    std::vector<NASHelperShareStatus> rows;
    std::map<std::string, RemoteScanSource> remotes;
    std::map<std::string, std::int64_t> newPorts;
    std::vector<std::string> newFailures;
    for (const auto& share : outcome.shares) {
        const auto key = share.shareKey();
        const auto stored = settings.find(key);
        const auto before = previous.find(key);
        const bool hadRow = before != previous.end();
        NASHelperShareStatus row;
        row.share = share;
        row.enabled = stored != settings.end() && stored->second.enabled;
        row.hasSettings = stored != settings.end();
        // Counts folders by share key and not by mount. With two folders on share X and one on
        // share Y, the row of X gets 2 and that of Y gets 1, even if X is mounted twice.
        row.sourceCount = std::count_if(outcome.folders.begin(), outcome.folders.end(),
                                         [&](const auto& folder) { return folder.second.shareKey() == key; });
        const auto check = outcome.checks.find(key);
        if (check != outcome.checks.end()) {
            if (const auto* error = std::get_if<NASHelperConnectError>(&check->second)) {
                LogManager::warning("NAS helper for " + key + " unavailable \u2014 its sources are skipped, results kept: " +
                                    error->message);
                // A failure is old news only if the row was already enabled and Failed. A
                // Connected row that fails is reported once, and the next recheck finds it Failed
                // and stays quiet. A disabled row that failed earlier, from a deploy for instance,
                // still counts as new once it is enabled.
                const bool known = hadRow && before->second.enabled &&
                                   std::holds_alternative<NASHelperShareStatus::Failed>(before->second.state);
                if (!known) {
                    newFailures.push_back(share.share + " on " + share.host + ": " + error->message);
                    LogManager::shared().logActivity(
                        UIActivityType::accessDenied, share.mountPoint,
                        {{"directory", share.share},
                         {"error", "NAS helper unavailable \u2014 source folders on this share are skipped, results "
                                   "kept. " +
                                       error->message}});
                }
                row.state = NASHelperShareStatus::Failed{*error};
            } else {
                const auto& connection = std::get<NASHelperConnection>(check->second);
                // Only a share that answered gets a remote. Failed and unchecked shares are left
                // out of the new table, so an entry from an earlier recheck does not survive.
                remotes[key] = RemoteScanSource{connection.client, share.mountPoint};
                // The check may find the helper on another port than the stored one. With 5000
                // stored and 5001 answering, 5001 is noted here and written below.
                if (stored != settings.end() && stored->second.port != connection.port)
                    newPorts[key] = connection.port;
                if (!hadRow || !std::holds_alternative<NASHelperShareStatus::Connected>(before->second.state))
                    LogManager::info("NAS helper connected for " + key + ": " + connection.hello.hostname + ":" +
                                     std::to_string(connection.port) + " serving " + connection.hello.root);
                row.state = NASHelperShareStatus::Connected{connection.hello.version, connection.hello.root};
            }
        } else if (hadRow && !before->second.enabled &&
                   std::holds_alternative<NASHelperShareStatus::Failed>(before->second.state)) {
            // Keeps the message of an action that failed on a share that was never enabled.
            // Without this branch, a refresh of the list would turn the failed deploy into Idle
            // and its reason would be gone.
            row.state = before->second.state;
        } else {
            row.state = NASHelperShareStatus::Idle{};
        }
        // An action in progress outranks whatever the recheck found. Its row holds the progress
        // text or the command the user still has to run, and the flow that set the state is the
        // one to end it. Code that wants a recheck to decide the state must first move the row out
        // of these three.
        if (hadRow && (std::holds_alternative<NASHelperShareStatus::Deploying>(before->second.state) ||
                       std::holds_alternative<NASHelperShareStatus::WaitingForHelper>(before->second.state) ||
                       std::holds_alternative<NASHelperShareStatus::Uninstalling>(before->second.state)))
            row.state = before->second.state;
        rows.push_back(std::move(row));
    }
    if (!newPorts.empty()) {
        // Fresh settings: changes made while the checks ran are kept.
        auto current = loadSettings();
        // A share whose settings were removed while the checks ran is skipped, so the port alone
        // does not bring its entry back.
        for (const auto& [key, port] : newPorts) {
            if (auto entry = current.find(key); entry != current.end())
                entry->second.port = port;
        }
        saveSettings(current);
    }
    // Rows, remotes and the folder table are replaced in the same main thread turn, so later main
    // thread work sees all three from one recheck.
    model.nasHelperShares.set(std::move(rows));
    model.nasHelperRemotes = std::move(remotes);
    // Lists each folder found on a share, whether or not that share uses the helper. A folder that
    // is not on a share has no entry.
    std::map<std::string, std::string> shareOfFolder;
    for (const auto& [id, share] : outcome.folders)
        shareOfFolder[id] = share.shareKey();
    model.nasHelperShareOfFolder = std::move(shareOfFolder);
    // The log lines and activities above are written in either case. The flag silences only the
    // alert.
    if (newFailures.empty() || !alertOnNewFailures)
        return;
    std::string text = "The NAS helper isn't available, so scans skip the source folders on " +
                       std::string(newFailures.size() == 1 ? "this share" : "these shares") +
                       ". Their existing results are kept. Disconnect the helper (File \u25b8 Connect to NAS "
                       "Helper\u2026) to scan over SMB instead.\n\n";
    for (std::size_t i = 0; i < newFailures.size(); ++i)
        text += (i ? "\n" : "") + newFailures[i];
    // An error that is still waiting to be read is kept and the new text goes below it. The new
    // string is complete before set is called, so the reference into the old value is not used
    // afterwards.
    const auto& last = model.lastErrorMessage.value();
    model.lastErrorMessage.set(last ? *last + "\n\n" + text : text);
}

}  // namespace

// A wait for the agent: one timer or one check at a time; cancelling stops
// the timer and makes a running check's result count for nothing.
struct GeminorModel::NASHelperWait {
    // Read and written on the main thread only, by cancel() and by the poll's timer and result
    // steps. The pool task in between does not look at it, so a plain bool is enough.
    bool cancelled = false;
    std::optional<platform::MainExecutor::Token> timer;

    // Call on the main thread. A timer that has not fired is withdrawn. A check already on the
    // pool runs to its end, and its result step then sees the flag and returns. A second call is
    // harmless.
    void cancel()
    {
        cancelled = true;
        if (timer)
            platform::MainExecutor::shared().cancel(*timer);
        timer.reset();
    }
};

// Waits for the pool alone. Results that the tasks posted to the main thread may still be pending
// afterwards, and a wait between two polls has no task here at all.
void GeminorModel::waitUntilNASHelperTasksEnded()
{
    nasPool().waitUntilIdle();
}

// Gathers folders and settings on the main thread, looks up mounts and checks helpers on the pool,
// then hands the outcome to applyRecheck on the main thread. With listAllShares false and no share
// enabled there is nothing to ask, and the rows and tables are emptied.
void GeminorModel::recheckNASHelperShares(bool listAllShares, bool alertOnNewFailures,
                                          std::function<void()> completion)
{
    assertMainThread();
    auto settings = loadSettings();
    const bool anyEnabled =
        std::any_of(settings.begin(), settings.end(), [](const auto& entry) { return entry.second.enabled; });
    if (!listAllShares && !anyEnabled) {
        nasHelperShares.set({});
        nasHelperRemotes.clear();
        nasHelperShareOfFolder.clear();
        // On this path completion runs before the method returns. On the other path it runs later
        // from the main executor, so callers must be ready for both.
        if (completion)
            completion();
        return;
    }
    std::vector<std::pair<std::string, std::string>> folders;
    // The folders are copied as plain id and path pairs, since the task must not read the model's
    // own list from its thread.
    for (const auto& folder : sourceFolders_.value()) {
        if (folder.isAvailable)
            folders.emplace_back(folder.id, folder.path);
    }
    Weak weakModel = weak_from_this();
    auto services = nasHelperServices;
    const auto version = versionOf(services);
    // The task is mutable so that the captured settings and completion can be moved on. Captures
    // of a plain lambda are const, and std::move on them would silently copy.
    nasPool().add([weakModel, folders = std::move(folders), settings = std::move(settings), services, version,
                   alertOnNewFailures, completion = std::move(completion)]() mutable {
        RecheckOutcome outcome;
        for (const auto& [id, path] : folders) {
            const auto share = smbShareForPath(path, services.mountLookup);
            if (!share)
                continue;
            outcome.folders.emplace_back(id, *share);
            const auto key = share->shareKey();
            // The first folder on a share decides which mount stands for it, and the rows come out
            // in this order. Folders on /mnt/a and /mnt/b with the same share key give one share
            // entry, with /mnt/a, but two folder entries.
            if (std::none_of(outcome.shares.begin(), outcome.shares.end(),
                             [&](const SMBShare& known) { return known.shareKey() == key; }))
                outcome.shares.push_back(*share);
        }
        for (const auto& share : outcome.shares) {
            const auto stored = settings.find(share.shareKey());
            // Disabled shares are listed without being contacted, so showing all shares costs no
            // connection attempt for them.
            if (stored == settings.end() || !stored->second.enabled)
                continue;
            outcome.checks.emplace(share.shareKey(), openNASHelperConnection(share, stored->second, version,
                                                                              *secretsOf(services), services.check));
        }
        onMain([weakModel, settings = std::move(settings), outcome = std::move(outcome), alertOnNewFailures,
                completion = std::move(completion)]() mutable {
            // The model may be gone by now, and then its results are dropped. Completion still
            // runs, so a caller waiting for it is not left hanging.
            if (auto model = weakModel.lock())
                applyRecheck(*model, settings, std::move(outcome), alertOnNewFailures);
            if (completion)
                completion();
        });
    });
}

// Three hops: settings and access code through ensureNASHelperSettings, the check on the pool, and
// the result on the main thread. A share without a row is ignored. The share becomes enabled only
// at the end, when the helper has answered.
void GeminorModel::connectNASHelper(const SMBShare& share)
{
    assertMainThread();
    const auto key = share.shareKey();
    if (!rowIndex(nasHelperShares.value(), key))
        return;
    Weak weakModel = weak_from_this();
    ensureNASHelperSettings(share, [weakModel, share, key](std::optional<NASHelperConfig> settings,
                                                           std::optional<std::string>) {
        auto owner = weakModel.lock();
        // No settings means the access code could not be read or stored. ensureNASHelperSettings
        // has already put that failure in the row, so nothing is set here.
        if (!owner || !settings)
            return;
        owner->setNASHelperState(key, NASHelperShareStatus::Checking{});
        auto services = owner->nasHelperServices;
        const auto version = versionOf(services);
        nasPool().add([weakModel, share, key, settings = *settings, services, version] {
            auto result = openNASHelperConnection(share, settings, version, *secretsOf(services), services.check);
            onMain([weakModel, share, key, result = std::move(result)] {
                auto model = weakModel.lock();
                // The list may have changed during the check. If the row is gone the result is
                // dropped, and even a good answer does not enable the share.
                if (!model || !rowIndex(model->nasHelperShares.value(), key))
                    return;
                if (const auto* error = std::get_if<NASHelperConnectError>(&result)) {
                    model->setNASHelperState(key, NASHelperShareStatus::Failed{*error});
                    LogManager::warning("NAS helper connect to " + key + " failed: " + error->message);
                } else {
                    model->applyNASHelperConnection(share, std::get<NASHelperConnection>(result));
                }
            });
        });
    });
}

// Turns the helper off for the share but keeps its settings entry and its access code. Connecting
// later reuses both, so the deployment ID stays the same and no new deploy is needed.
void GeminorModel::disconnectNASHelper(const SMBShare& share)
{
    assertMainThread();
    const auto key = share.shareKey();
    auto settings = loadSettings();
    if (auto entry = settings.find(key); entry != settings.end())
        entry->second.enabled = false;
    saveSettings(settings);
    // A wait left running would enable the share again once the agent answers.
    if (auto wait = nasHelperWaitTasks.find(key); wait != nasHelperWaitTasks.end()) {
        wait->second->cancel();
        nasHelperWaitTasks.erase(wait);
    }
    // The remote goes in the same turn as the enabled flag, so no later main thread work finds a
    // client for a share that is switched off.
    nasHelperRemotes.erase(key);
    changeRow(*this, key, [](NASHelperShareStatus& row) { row.enabled = false; });
    setNASHelperState(key, NASHelperShareStatus::Idle{});
    LogManager::info("NAS helper disconnected for " + key + " \u2014 its sources scan over SMB");
}

// Takes the mount points whose helper was lost in a scan and fails their rows. Settings are not
// touched and the rows stay enabled, so the next recheck asks the helper again. If it still fails,
// applyRecheck finds an enabled Failed row and raises no second alert.
void GeminorModel::markNASHelperSharesLost(const std::vector<std::string>& failedShareRoots,
                                           const std::vector<std::string>& helperErrors)
{
    assertMainThread();
    // Only the first error is shown, and it is used for all the lost shares, since the errors are
    // not matched to roots.
    const std::string reason = helperErrors.empty() ? "the helper stopped answering" : helperErrors.front();
    // The set drops repeated roots: a mount named by three failed folders is handled once.
    const std::set<std::string> roots(failedShareRoots.begin(), failedShareRoots.end());
    for (const auto& root : roots) {
        const auto& rows = nasHelperShares.value();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const NASHelperShareStatus& candidate) {
            return candidate.share.mountPoint == root && candidate.enabled;
        });
        if (row == rows.end())
            continue;
        // `rows` refers to the published value and `row` points into it. Key and position must
        // therefore be taken before set replaces the list.
        const auto key = row->share.shareKey();
        auto changed = rows;
        changed[static_cast<std::size_t>(row - rows.begin())].state =
            failedState("Lost during the scan: " + reason, true, false);
        nasHelperShares.set(std::move(changed));
        nasHelperRemotes.erase(key);
    }
}

// Finds or makes the settings and access code of a share, then calls `then` on the main thread. On
// a keyring failure the row is set to Failed and `then` gets two empty values. If the model is
// gone by then, `then` is not called at all.
void GeminorModel::ensureNASHelperSettings(
    const SMBShare& share, std::function<void(std::optional<NASHelperConfig>, std::optional<std::string>)> then)
{
    assertMainThread();
    const auto key = share.shareKey();
    auto stored = loadSettings();
    NASHelperConfig settings;
    if (auto entry = stored.find(key); entry != stored.end()) {
        settings = entry->second;
    } else {
        settings.shareKey = key;
        settings.host = share.host;
        // A new entry starts at the first port of the range, and the port that answers replaces it
        // once a connection is made.
        settings.port = NASHelperCheck::firstPort;
        settings.deploymentID = platform::makeUUIDString();
        // The cast to unsigned char is needed because std::tolower is undefined for negative char
        // values.
        std::transform(settings.deploymentID.begin(), settings.deploymentID.end(), settings.deploymentID.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Having settings does not mean the helper is in use. applyNASHelperConnection switches
        // this on after an answer, so a deploy that is never started leaves the share scanning
        // over SMB.
        settings.enabled = false;
    }
    Weak weakModel = weak_from_this();
    auto secrets = secretsOf(nasHelperServices);
    nasPool().add([weakModel, key, settings, secrets, then = std::move(then)] {
        std::optional<std::string> code;
        std::optional<std::string> failure;
        try {
            code = NASHelperKeychain::readAccessCode(key, NASHelperKeychain::service, *secrets);
            if (!code) {
                code = NASHelperKeychain::makeAccessCode();
                // The code is stored before anyone gets to use it. Were it handed on first, a
                // keyring failure could leave a helper started with a code this computer can't
                // look up again.
                NASHelperKeychain::storeAccessCode(*code, key, NASHelperKeychain::service, *secrets);
            }
        } catch (const std::exception& error) {
            failure = "The access code couldn't be stored: " + describe(error);
            // When storing throws, `code` already holds the fresh value. It is cleared so that an
            // unstored code can't be taken for a usable one.
            code.reset();
        }
        onMain([weakModel, key, settings, code = std::move(code), failure = std::move(failure),
                then = std::move(then)] {
            auto model = weakModel.lock();
            if (!model)
                return;
            if (failure) {
                model->setNASHelperState(key, failedState(*failure));
                LogManager::error("NAS helper settings for " + key + ": " + *failure);
                then(std::nullopt, std::nullopt);
                return;
            }
            // Fresh settings: only this share's entry is put.
            auto current = loadSettings();
            auto kept = settings;
            // Another call may have stored an entry while this one was at the keyring. If two
            // calls made IDs A and B and A was saved first, the second finds A here, drops B and
            // passes A on. Both flows then work with the same deployment ID.
            if (auto entry = current.find(key); entry != current.end())
                kept = entry->second;
            current[key] = kept;
            saveSettings(current);
            changeRow(*model, key, [](NASHelperShareStatus& row) { row.hasSettings = true; });
            then(kept, code);
        });
    });
}

// The one way to a live helper, shared by connect and by the wait after a deploy. It stores the
// enabled flag and the port that answered, publishes the remote and updates the row. Settings that
// have been removed meanwhile are not made again.
void GeminorModel::applyNASHelperConnection(const SMBShare& share, const NASHelperConnection& connection)
{
    assertMainThread();
    const auto key = share.shareKey();
    auto settings = loadSettings();
    if (auto entry = settings.find(key); entry != settings.end()) {
        entry->second.enabled = true;
        entry->second.port = connection.port;
    }
    saveSettings(settings);
    nasHelperRemotes[key] = RemoteScanSource{connection.client, share.mountPoint};
    if (rowIndex(nasHelperShares.value(), key)) {
        changeRow(*this, key, [](NASHelperShareStatus& row) { row.enabled = true; });
        setNASHelperState(key, NASHelperShareStatus::Connected{connection.hello.version, connection.hello.root});
    }
    LogManager::info("NAS helper connected for " + key + ": " + connection.hello.hostname + ":" +
                     std::to_string(connection.port) + " serving " + connection.hello.root + ", version " +
                     connection.hello.version);
    showToast("Connected to the NAS helper on " + share.host);
}

void GeminorModel::setNASHelperState(const std::string& shareKey, NASHelperShareStatus::State state)
{
    assertMainThread();
    changeRow(*this, shareKey, [&](NASHelperShareStatus& row) { row.state = std::move(state); });
}

// Checks what can be refused at once, gets settings and access code, then fetches and writes the
// helper on the pool. It does not start the helper: the user runs the resulting command on the NAS
// while waitForNASHelper polls for an answer.
void GeminorModel::deployNASHelper(const SMBShare& share)
{
    assertMainThread();
    const auto key = share.shareKey();
    if (!rowIndex(nasHelperShares.value(), key))
        return;
    // Refused up front because the settings and the written files belong to the whole share, and
    // this mount shows only a folder of it.
    if (!share.subPath.empty()) {
        setNASHelperState(key, failedState(share.mountPoint + " is a folder inside the share " + share.share +
                                           ", not the share itself. Mount the whole share to use the NAS helper."));
        return;
    }
    // Nothing to download: refused before settings or an access code are made for it.
    if (nasHelperServices.deploy.artifactTable().empty()) {
        setNASHelperState(key, failedState(NASHelperDeploy::noBuildsMessage()));
        return;
    }
    Weak weakModel = weak_from_this();
    ensureNASHelperSettings(share, [weakModel, share, key](std::optional<NASHelperConfig> settings,
                                                           std::optional<std::string> code) {
        auto owner = weakModel.lock();
        if (!owner || !settings)
            return;
        if (!code) {
            owner->setNASHelperState(key, failedState("The access code couldn't be read: no access code"));
            return;
        }
        owner->setNASHelperState(key, NASHelperShareStatus::Deploying{"Preparing the helper\u2026"});
        LogManager::info("NAS helper deploy to " + key + " (" + share.mountPoint + ") started");
        auto services = owner->nasHelperServices;
        const auto version = versionOf(services);
        nasPool().add([weakModel, share, key, settings = *settings, code = *code, services, version] {
            // Called on the pool thread, so every text is posted to the main thread. It captures
            // the weak handle, which keeps a long download from holding the model alive.
            auto progress = [weakModel, key](const std::string& text) {
                onMain([weakModel, key, text] {
                    if (auto model = weakModel.lock())
                        model->setNASHelperState(key, NASHelperShareStatus::Deploying{text});
                });
            };
            const std::string helperVersion = NASHelperDeploy::helperVersion;
            std::optional<std::string> command;
            std::string failure;
            try {
                const auto builds = NASHelperDeploy::prepareArtifacts(version, progress, services.deploy);
                progress("Writing the helper to " + share.share + "\u2026");
                // The digest returned for the written helper goes into the start command, so the
                // files must be written before the command can be made.
                const auto digest = NASHelperDeploy::deployHelper(share, settings, builds, helperVersion, services.deploy);
                command = NASHelperDeploy::startCommand(settings, helperVersion, digest, code);
                // No exception here, but settings that can't be turned into a command. It ends in
                // the same failure path as a thrown error, with its own message.
                if (!command)
                    failure = NASHelperDeploy::damagedSettingsMessage(key);
            } catch (const std::exception& error) {
                failure = describe(error);
            }
            if (command) {
                onMain([weakModel, share, settings, command = std::move(*command), helperVersion] {
                    LogManager::info("NAS helper " + helperVersion + " written to " + share.mountPoint + "/" +
                                     NASHelperDeploy::hiddenFolderName + "; waiting for it to start");
                    auto model = weakModel.lock();
                    if (!model)
                        return;
                    // The command is built with the access code, so it goes into the row's state
                    // and the log line above names only the folder. The state is set before the
                    // wait begins, because a successful poll replaces it with Connected.
                    model->setNASHelperState(share.shareKey(), NASHelperShareStatus::WaitingForHelper{command});
                    model->waitForNASHelper(share, settings);
                });
                return;
            }
            onMain([weakModel, key, failure] {
                LogManager::error("NAS helper deploy to " + key + " failed: " + failure);
                if (auto model = weakModel.lock())
                    model->setNASHelperState(key, failedState(failure));
            });
        });
    });
}

namespace {

// What one wait needs from poll to poll. Timer, pool task and result step share it, and the weak
// model handle means that a wait of many minutes does not keep the model alive. Settings and
// services are the ones of the deploy, unaffected by later changes.
struct WaitContext {
    Weak model;
    std::shared_ptr<GeminorModel::NASHelperWait> wait;
    SMBShare share;
    NASHelperConfig settings;
    std::string version;
    GeminorModel::NASHelperServices services;
    std::chrono::steady_clock::time_point deadline;
};

// Erases the entry only if it is still this wait. A second deploy puts its own wait under the same
// key, and an older one ending late must not remove it, or the newer wait could no longer be
// cancelled through the table.
void endWait(GeminorModel& model, const WaitContext& context)
{
    const auto entry = model.nasHelperWaitTasks.find(context.share.shareKey());
    if (entry != model.nasHelperWaitTasks.end() && entry->second == context.wait)
        model.nasHelperWaitTasks.erase(entry);
}

// One round of polling: pause, check on the pool, result on the main thread. The next round is
// scheduled only from the result step, so checks of one wait never overlap, however long one
// takes.
void scheduleWaitPoll(std::shared_ptr<WaitContext> context)
{
    context->wait->timer = platform::MainExecutor::shared().postAfter(context->services.waitPause, [context] {
        // The timer has fired, so its token is dropped before anything else. A later cancel()
        // would otherwise try to withdraw a timer that no longer exists.
        context->wait->timer.reset();
        if (context->wait->cancelled || context->model.expired())
            return;
        nasPool().add([context] {
            auto result = openNASHelperConnection(context->share, context->settings, context->version,
                                                  *secretsOf(context->services), context->services.check);
            onMain([context, result = std::move(result)] {
                // Checked a second time because the wait may have been cancelled while the check
                // ran. Without this, a late answer would enable a share the user has just
                // disconnected.
                if (context->wait->cancelled)
                    return;
                auto model = context->model.lock();
                if (!model)
                    return;
                if (const auto* connection = std::get_if<NASHelperConnection>(&result)) {
                    // The wait leaves the table first, so the share no longer counts as waiting
                    // when the connection is applied.
                    endWait(*model, *context);
                    model->applyNASHelperConnection(context->share, *connection);
                    return;
                }
                // The deadline is looked at only after a failed check. A helper that answers in
                // the last round is still accepted, and the wait can outlast the limit by one
                // pause and one check.
                if (nowOf(context->services) < context->deadline) {
                    scheduleWaitPoll(context);
                    return;
                }
                endWait(*model, *context);
                model->setNASHelperState(
                    context->share.shareKey(),
                    failedState("The helper didn't start within 30 minutes. Deploy again to get a fresh command.",
                                true, false));
            });
        });
    });
}

}  // namespace

void GeminorModel::waitForNASHelper(const SMBShare& share, const NASHelperConfig& settings)
{
    assertMainThread();
    const auto key = share.shareKey();
    // There is one wait per share. The earlier one is cancelled, not just replaced, since its
    // timer holds its own context and would keep polling with the older settings.
    if (auto earlier = nasHelperWaitTasks.find(key); earlier != nasHelperWaitTasks.end())
        earlier->second->cancel();
    auto context = std::make_shared<WaitContext>();
    context->model = weak_from_this();
    context->wait = std::make_shared<NASHelperWait>();
    context->share = share;
    context->settings = settings;
    context->services = nasHelperServices;
    context->version = versionOf(context->services);
    // waitLimit is read as seconds and may have a fraction: 2.5 gives a deadline 2.5 seconds from
    // now. The cast is needed because a floating point duration does not convert to the clock's
    // integer ticks by itself.
    context->deadline = nowOf(context->services) + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(context->services.waitLimit));
    nasHelperWaitTasks[key] = context->wait;
    scheduleWaitPoll(context);
}

// Shows the command that stops the helper on the NAS and changes nothing on the share, in the
// settings or in the keyring. That is left to removeNASHelperFromShare, once the user has run the
// command.
void GeminorModel::beginNASHelperUninstall(const SMBShare& share)
{
    assertMainThread();
    const auto key = share.shareKey();
    const auto settings = loadSettings();
    const auto entry = settings.find(key);
    if (entry == settings.end())
        return;
    // A helper still being waited for could answer now, and the wait would then replace the
    // uninstall command in the row with Connected.
    if (auto wait = nasHelperWaitTasks.find(key); wait != nasHelperWaitTasks.end())
        wait->second->cancel();
    const auto command = NASHelperDeploy::uninstallCommand(entry->second);
    if (!command) {
        setNASHelperState(key, failedState(NASHelperDeploy::damagedSettingsMessage(key)));
        return;
    }
    setNASHelperState(key, NASHelperShareStatus::Uninstalling{*command, std::nullopt});
}

// Second step of the uninstall. It asks whether the helper still answers, and only if it doesn't
// removes the files, then the access code, then the settings. Each step depends on the one before,
// so the order must stay.
void GeminorModel::removeNASHelperFromShare(const SMBShare& share)
{
    assertMainThread();
    const auto key = share.shareKey();
    const auto stored = loadSettings();
    const auto entry = stored.find(key);
    if (entry == stored.end())
        return;
    const auto settings = entry->second;
    // Made before the check, so that the command is at hand if the helper turns out to be running
    // and must be shown again.
    const auto command = NASHelperDeploy::uninstallCommand(settings);
    if (!command) {
        setNASHelperState(key, failedState(NASHelperDeploy::damagedSettingsMessage(key)));
        return;
    }
    setNASHelperState(key, NASHelperShareStatus::Checking{});
    Weak weakModel = weak_from_this();
    auto services = nasHelperServices;
    const auto version = versionOf(services);
    nasPool().add([weakModel, share, key, settings, services, version, command = *command] {
        const auto secrets = secretsOf(services);
        const auto check = openNASHelperConnection(share, settings, version, *secrets, services.check);
        const auto* error = std::get_if<NASHelperConnectError>(&check);
        // Here an error is the good outcome. A connection proves that the helper runs, and an
        // error with mayBeRunning leaves it open. Both send the user back to the command with
        // nothing deleted.
        if (!error || error->mayBeRunning) {
            onMain([weakModel, key, command] {
                if (auto model = weakModel.lock())
                    model->setNASHelperState(
                        key, NASHelperShareStatus::Uninstalling{
                                 command, "The helper is still running on the NAS. Run this command there first."});
            });
            return;
        }
        std::vector<std::string> problems;
        bool filesRemoved = true;
        try {
            NASHelperDeploy::removeDeployment(share, settings);
        } catch (const std::exception& failure) {
            filesRemoved = false;
            problems.push_back("The helper's files couldn't be removed from the share: " + describe(failure));
        }
        // The code goes with the settings only once the files are gone: this
        // computer's manifest left on the share would keep the folder there
        // for every later removal.
        if (filesRemoved) {
            try {
                NASHelperKeychain::deleteAccessCode(key, NASHelperKeychain::service, *secrets);
            } catch (const std::exception& failure) {
                // filesRemoved stays true here, so the settings are forgotten all the same. The
                // message names the keyring item because the row will no longer lead to it.
                problems.push_back("The access code couldn't be removed from the keyring (item " + key +
                                   "): " + describe(failure));
            }
        }
        onMain([weakModel, key, filesRemoved, problems] {
            auto model = weakModel.lock();
            if (!model)
                return;
            auto current = loadSettings();
            if (filesRemoved) {
                current.erase(key);
            } else if (auto kept = current.find(key); kept != current.end()) {
                // The files are still there, so the entry with its deployment ID is kept for
                // another try at removal. It is only disabled, and scans go on over SMB.
                kept->second.enabled = false;
            }
            saveSettings(current);
            model->nasHelperRemotes.erase(key);
            if (rowIndex(model->nasHelperShares.value(), key)) {
                changeRow(*model, key, [](NASHelperShareStatus& row) { row.enabled = false; });
                // hasSettings follows the stored entry: false once it is erased, unchanged when it
                // was kept for another try.
                if (filesRemoved)
                    changeRow(*model, key, [](NASHelperShareStatus& row) { row.hasSettings = false; });
            }
            if (problems.empty()) {
                LogManager::info("NAS helper for " + key + " uninstalled and forgotten");
                model->setNASHelperState(key, NASHelperShareStatus::Idle{});
                return;
            }
            // Joins the problems with spaces into one message for the row. It can't hold both
            // kinds, as the access code is not touched when the files could not be removed.
            std::string text;
            for (std::size_t i = 0; i < problems.size(); ++i)
                text += (i ? " " : "") + problems[i];
            LogManager::error("NAS helper uninstall for " + key + ": " + text);
            model->setNASHelperState(key, failedState(text));
        });
    });
}

// Stops a wait and has the row worked out afresh. Settings, access code and files already written
// stay as they are.
void GeminorModel::cancelNASHelperAction(const SMBShare& share)
{
    assertMainThread();
    const auto key = share.shareKey();
    if (auto wait = nasHelperWaitTasks.find(key); wait != nasHelperWaitTasks.end()) {
        wait->second->cancel();
        nasHelperWaitTasks.erase(wait);
    }
    // applyRecheck keeps a row that is Deploying, WaitingForHelper or Uninstalling. Without this
    // change of state the cancelled action would stay on show after the recheck.
    setNASHelperState(key, NASHelperShareStatus::Checking{});
    recheckNASHelpers(true, false, [] {});
}

}  // namespace geminor
