#include "foundation/BookmarkManager.h"

#include "foundation/LogManager.h"
#include "platform/DeadlineSemaphore.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace geminor {

namespace {

// Seconds as the shortest decimal text that reads back exactly, with a
// fractional part where the shortest form has none ("2.0", "0.25").
std::string secondsText(double seconds)
{
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

// What the worker and the waiting caller share; it outlives the call when
// the worker is still running at the deadline.
struct Resolution {
    platform::DeadlineSemaphore done;
    std::mutex mutex;
    std::optional<std::string> path;
    std::optional<std::string> error;
};

}  // namespace

BookmarkManager::BookmarkManager() : resolver_(platform::Bookmark::resolve) {}

BookmarkManager::BookmarkManager(Resolver resolver) : resolver_(std::move(resolver)) {}

std::optional<std::vector<std::uint8_t>> BookmarkManager::createBookmark(const std::string& path) const
{
    std::string error;
    auto data = platform::Bookmark::create(path, error);
    if (!data)
        LogManager::error("Failed to create bookmark for " + path + ": " + error);
    return data;
}

std::optional<std::string> BookmarkManager::resolveBookmark(const std::vector<std::uint8_t>& bookmarkData,
                                                            double timeout) const
{
    auto shared = std::make_shared<Resolution>();
    auto work = [shared, resolver = resolver_, bookmarkData] {
        std::string error;
        auto resolved = resolver(bookmarkData, error);
        {
            std::lock_guard lock(shared->mutex);
            if (!resolved) {
                shared->error = error;
            } else {
                shared->path = resolved->path == "/.nofollow" ? std::string("/") : resolved->path;
            }
        }
        shared->done.signal();
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& failure) {  // no thread to be had
        LogManager::error(std::string("Failed to resolve bookmark: ") + failure.what());
        return std::nullopt;
    }

    if (!shared->done.wait(timeout)) {
        LogManager::warning("Bookmark resolution timed out after " + secondsText(timeout) + "s - likely unmounted volume");
        return std::nullopt;
    }
    std::lock_guard lock(shared->mutex);
    if (shared->error) {
        LogManager::error("Failed to resolve bookmark: " + *shared->error);
        return std::nullopt;
    }
    return shared->path;
}

}  // namespace geminor
