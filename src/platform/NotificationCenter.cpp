/*
 * Delivers each notification synchronously, on the posting thread, to the observers registered
 * under exactly its name. The mutex guards the table of observers but is released while one runs,
 * so an observer may add, remove or post in turn.
 */
#include "platform/NotificationCenter.h"

namespace geminor::platform {

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never destroyed, so code that runs during static destruction can still use it.
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(std::string name, Observer observer)
{
    std::lock_guard lock(mutex_);
    auto token = nextToken_++;
    observers_.emplace(token, std::make_pair(std::move(name), std::move(observer)));
    return token;
}

void NotificationCenter::removeObserver(ObserverToken token)
{
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void NotificationCenter::post(const std::string& name, UserInfo userInfo, std::any object)
{
    // A snapshot: an observer added while this post is being delivered does not receive it.
    std::vector<std::pair<ObserverToken, Observer>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : observers_)
            if (entry.first == name)
                matching.emplace_back(token, entry.second);
    }
    Notification notification{name, std::move(userInfo), std::move(object)};
    for (auto& [token, observer] : matching) {
        {
            std::lock_guard lock(mutex_);
            if (!observers_.contains(token))
                continue;  // removed by an earlier observer of this post
        }
        observer(notification);
    }
}

}  // namespace geminor::platform
