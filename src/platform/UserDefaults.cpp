#include "platform/UserDefaults.h"

#include "platform/FileIO.h"
#include "platform/FileManager.h"
#include "platform/JSONBytes.h"
#include "platform/SerialQueue.h"
#include "platform/SystemLocations.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace geminor::platform {

namespace {

SerialQueue& writerQueue()
{
    static auto* queue = new SerialQueue("app.norvale.geminor.defaults");  // lives for the whole process
    return *queue;
}

std::mutex& handlerMutex()
{
    static std::mutex mutex;
    return mutex;
}

UserDefaults::WriteFailureHandler& failureHandler()
{
    static UserDefaults::WriteFailureHandler handler;
    return handler;
}

std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

void UserDefaults::setWriteFailureHandler(WriteFailureHandler handler)
{
    std::lock_guard lock(handlerMutex());
    failureHandler() = std::move(handler);
}

void UserDefaults::flushAll()
{
    writerQueue().sync([] {});
}

namespace {
// Revisions are drawn from one counter for every instance.
std::atomic<std::uint64_t> gLastRevision{0};
}  // namespace

UserDefaults& UserDefaults::standard()
{
    static std::mutex mutex;
    static auto* instances = new std::map<std::filesystem::path, std::unique_ptr<UserDefaults>>();
    auto file = SystemLocations::userDefaultsFile();
    std::lock_guard lock(mutex);
    auto& slot = (*instances)[file];
    if (!slot)
        slot = std::make_unique<UserDefaults>(file);
    return *slot;
}

UserDefaults::UserDefaults(std::filesystem::path file)
    : file_(std::move(file)), values_(std::make_unique<nlohmann::json>(nlohmann::json::object()))
{
    // Another instance of this process may still have a write of this file queued.
    flushAll();
    load();
    revision_ = ++gLastRevision;
}

UserDefaults::~UserDefaults()
{
    flush();
}

void UserDefaults::flush()
{
    // Every write of this instance is queued on the one queue, so an empty
    // item behind them ends after the last.
    writerQueue().sync([] {});
}

std::uint64_t UserDefaults::fileWrites() const
{
    std::lock_guard lock(mutex_);
    return fileWrites_;
}

void UserDefaults::scheduleWrite(std::string text)
{
    pendingText_ = std::move(text);
    if (writeQueued_)
        return;  // the queued write takes the newest text when it runs
    writeQueued_ = true;
    writerQueue().async([this] { writePending(); });
}

void UserDefaults::writePending()
{
    std::string text;
    {
        std::lock_guard lock(mutex_);
        writeQueued_ = false;
        if (!pendingText_)
            return;
        text = std::move(*pendingText_);
        pendingText_.reset();
    }
    // The file is written without the lock, so readers and setters never wait for the disk.
    auto failure = save(text);
    {
        std::lock_guard lock(mutex_);
        ++fileWrites_;
        if (!failure)
            unreadable_ = false;
    }
    if (failure) {
        WriteFailureHandler handler;
        {
            std::lock_guard lock(handlerMutex());
            handler = failureHandler();
        }
        if (handler)
            handler(file_, *failure);
    }
}

void UserDefaults::load()
{
    *values_ = nlohmann::json::object();
    unreadable_ = false;
    std::ifstream in(file_);
    if (!in) {
        std::error_code error;
        // Only a file that is not there is an empty store; one that exists
        // and cannot be opened holds settings this run cannot see.
        unreadable_ = std::filesystem::symlink_status(file_, error).type() != std::filesystem::file_type::not_found;
        return;
    }
    auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object())
        *values_ = std::move(parsed);
    else
        unreadable_ = true;
}

bool UserDefaults::isUnreadable() const
{
    std::lock_guard lock(mutex_);
    return unreadable_;
}

void UserDefaults::reload()
{
    flush();
    std::lock_guard lock(mutex_);
    load();
    revision_ = ++gLastRevision;
}

std::optional<std::string> UserDefaults::save(const std::string& text)
{
    // The rename below would put a regular file in place of a device node.
    if (FileManager::isDeviceNode(file_))
        return "a device node stands in place of the file";
    // A failure shows as a failed write of the file below.
    (void)FileManager::createDirectory(file_.parent_path().string(), 0700);
    auto temporary = file_;
    temporary += ".tmp-" + std::to_string(getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errnoText("cannot create the temporary file");
    if (!writeAll(fd, text)) {
        auto reason = errnoText("cannot write the temporary file");
        ::close(fd);
        ::unlink(temporary.c_str());
        return reason;
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
        auto reason = errnoText("cannot replace the file");
        ::unlink(temporary.c_str());
        return reason;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> UserDefaults::object(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto found = values_->find(key);
    if (found == values_->end())
        return std::nullopt;
    return *found;
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const
{
    auto value = object(key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const
{
    auto value = object(key);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    return value->get<std::int64_t>();
}

std::optional<double> UserDefaults::number(const std::string& key) const
{
    auto value = object(key);
    if (!value || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

std::optional<std::string> UserDefaults::string(const std::string& key) const
{
    auto value = object(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::vector<std::uint8_t>> UserDefaults::data(const std::string& key) const
{
    auto value = object(key);
    if (!value)
        return std::nullopt;
    return decodeData(*value);
}

void UserDefaults::set(const std::string& key, nlohmann::json value)
{
    std::lock_guard lock(mutex_);
    auto updated = *values_;
    updated[key] = std::move(value);
    // Serialised before anything changes: a string that is not UTF-8 throws
    // here and leaves the defaults as they were.
    std::string text = updated.dump(2);
    *values_ = std::move(updated);
    revision_ = ++gLastRevision;
    scheduleWrite(std::move(text));
}

void UserDefaults::setData(const std::string& key, const std::vector<std::uint8_t>& bytes)
{
    set(key, encodeData(bytes));
}

void UserDefaults::remove(const std::string& key)
{
    std::lock_guard lock(mutex_);
    if (values_->erase(key) > 0) {
        revision_ = ++gLastRevision;
        scheduleWrite(values_->dump(2));
    }
}

nlohmann::json UserDefaults::encodeData(const std::vector<std::uint8_t>& bytes)
{
    return dataJSON(bytes);
}

std::optional<std::vector<std::uint8_t>> UserDefaults::decodeData(const nlohmann::json& value)
{
    return dataFromJSON(value);
}

}  // namespace geminor::platform
