#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace geminor::platform {

using NotificationValue = std::variant<bool, std::int64_t, double, std::string, std::vector<std::uint8_t>>;
using UserInfo = std::map<std::string, NotificationValue>;

struct Notification {
    std::string name;
    UserInfo userInfo;
    // The value the notice is about, when it has one (any_cast to read it).
    std::any object;
};

// In-process notifications by name. Observers run on the posting thread, in
// the order they were added; an observer may remove itself or others while
// running. Thread-safe.
class NotificationCenter {
public:
    using ObserverToken = std::uint64_t;
    using Observer = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    ObserverToken addObserver(std::string name, Observer observer);
    void removeObserver(ObserverToken token);
    void post(const std::string& name, UserInfo userInfo = {}, std::any object = {});

private:
    std::mutex mutex_;
    std::map<ObserverToken, std::pair<std::string, Observer>> observers_;
    ObserverToken nextToken_ = 1;
};

}  // namespace geminor::platform
