#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace geminor::platform {

// Typed key-value settings kept in one JSON file. Every change rewrites the
// file through a temporary file and a rename, so a crash never leaves half a
// file. Values are JSON; byte strings are stored as {"$data": "<base64>"}.
// Thread-safe. A file that cannot be read or parsed counts as empty, and
// isUnreadable() tells it from a missing one.
//
// A change is seen by every reader at once, but the file is written later on
// one serial queue shared by all instances ("app.norvale.geminor.defaults"),
// so a caller on the GUI thread never waits for a slow or hung home folder.
// Writes queued behind a running one collapse into one write of the newest
// values. Creating an instance, reload() and the destructor first wait for
// the writes already queued, so a new reader of the same file sees them.
class UserDefaults {
public:
    // Told of every write that failed, on the writer queue, with the file and
    // why. The foundation logs it; this layer does not log.
    using WriteFailureHandler = std::function<void(const std::filesystem::path& file, const std::string& reason)>;
    static void setWriteFailureHandler(WriteFailureHandler handler);
    // Waits until every change made before the call, of every instance, is
    // on disk (or has failed). Called at quit and by tests.
    static void flushAll();

    // The user's defaults (SystemLocations::userDefaultsFile()). When HOME or
    // the XDG variables point somewhere else, the instance for that file is
    // returned; instances are never destroyed.
    static UserDefaults& standard();

    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::filesystem::path& file() const { return file_; }

    std::optional<nlohmann::json> object(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<std::vector<std::uint8_t>> data(const std::string& key) const;

    // Throws nlohmann::json::type_error, changing nothing, when a string in
    // `value` is not valid UTF-8 (JSON cannot hold it; store bytes as data).
    void set(const std::string& key, nlohmann::json value);
    void setData(const std::string& key, const std::vector<std::uint8_t>& bytes);
    void remove(const std::string& key);
    // The file exists but could not be read or parsed when it was last read,
    // so the values seen are not what is stored.
    bool isUnreadable() const;
    // Re-reads the file (another process may have written it).
    void reload();
    // Waits until this instance's changes made before the call are written.
    void flush();
    // How many times this instance has written its file; coalesced changes
    // count once.
    std::uint64_t fileWrites() const;
    // Changes with every change of the values (a set, a removal, a reload),
    // and is never the same for two instances: a reader may keep what it
    // made of the values while the revision stays the same.
    std::uint64_t revision() const { return revision_.load(); }

    static nlohmann::json encodeData(const std::vector<std::uint8_t>& bytes);
    static std::optional<std::vector<std::uint8_t>> decodeData(const nlohmann::json& value);

private:
    void load();
    // Queues `text` as the newest content; mutex_ held.
    void scheduleWrite(std::string text);
    void writePending();
    std::optional<std::string> save(const std::string& text);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    // Behind a pointer so that includers need not parse the JSON library.
    std::unique_ptr<nlohmann::json> values_;  // mutex_ held
    bool unreadable_ = false;
    std::optional<std::string> pendingText_;  // mutex_
    bool writeQueued_ = false;                // mutex_
    std::uint64_t fileWrites_ = 0;            // mutex_
    std::atomic<std::uint64_t> revision_{0};  // changed under mutex_, after the values
};

}  // namespace geminor::platform
