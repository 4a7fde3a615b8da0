#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace geminor::platform {

// Typed key-value settings kept in one JSON file. Every change rewrites the
// file through a temporary file and a rename, so a crash never leaves half a
// file. Values are JSON; byte strings are stored as {"$data": "<base64>"}.
// Thread-safe. A file that cannot be read or parsed counts as empty, and
// isUnreadable() tells it from a missing one.
class UserDefaults {
public:
    // The user's defaults (SystemLocations::userDefaultsFile()). When HOME or
    // the XDG variables point somewhere else, the instance for that file is
    // returned; instances are never destroyed.
    static UserDefaults& standard();

    explicit UserDefaults(std::filesystem::path file);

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

    static nlohmann::json encodeData(const std::vector<std::uint8_t>& bytes);
    static std::optional<std::vector<std::uint8_t>> decodeData(const nlohmann::json& value);

private:
    void load();
    bool save(const std::string& text);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();
    bool unreadable_ = false;
};

}  // namespace geminor::platform
