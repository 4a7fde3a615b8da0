/*
 * Turns folders into bookmark bytes and back, and keeps callers from hanging on a resolution that
 * stalls. Creation runs straight through on the calling thread. Resolution starts one detached
 * worker per bookmark, then collects the answers in order against a single deadline. Worker and
 * caller meet in a reference-counted Resolution: the worker stores a path or an error under the
 * mutex and then signals, and the caller reads the fields only after that signal.
 */
#include "foundation/BookmarkManager.h"

#include "foundation/LogManager.h"
#include "platform/DeadlineSemaphore.h"

#include <algorithm>
#include <charconv>
#include <chrono>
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
    // The letters catch exponents such as "1e+20" as well as "inf" and "nan", which must not get a
    // ".0"; a plain "5" becomes "5.0".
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
    // Its presence, not its text, marks the failure, so an empty message still counts as one.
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
    // One bookmark in gives exactly one entry out, so front() has an element even after a failure
    // or time-out.
    return resolveBookmarks({bookmarkData}, timeout).front();
}

std::vector<std::optional<std::string>> BookmarkManager::resolveBookmarks(
    const std::vector<std::vector<std::uint8_t>>& bookmarks, double timeout) const
{
    std::vector<std::shared_ptr<Resolution>> resolutions;
    std::vector<std::optional<std::string>> startFailures(bookmarks.size());
    for (std::size_t index = 0; index < bookmarks.size(); ++index) {
        auto shared = std::make_shared<Resolution>();
        // Pushed before the thread starts, so that indexes stay aligned with `bookmarks` even when
        // the start fails.
        resolutions.push_back(shared);
        // Everything is captured by value: the detached thread may outlive the caller's vector and
        // this manager, and the shared_ptr keeps the Resolution alive for a late answer.
        auto work = [shared, resolver = resolver_, bookmarkData = bookmarks[index]] {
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
            // Signalled after the lock is released, so the woken caller does not run straight into
            // a held mutex.
            shared->done.signal();
        };
        try {
            std::thread(std::move(work)).detach();
        } catch (const std::system_error& failure) {  // no thread to be had
            startFailures[index] = failure.what();
        }
    }

    // One deadline for all: every worker started at once, so the slowest
    // bookmark costs `timeout` and not one `timeout` per bookmark.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout));
    std::vector<std::optional<std::string>> paths(bookmarks.size());
    for (std::size_t index = 0; index < bookmarks.size(); ++index) {
        if (startFailures[index]) {
            LogManager::error("Failed to resolve bookmark: " + *startFailures[index]);
            continue;
        }
        const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
        // With a timeout of 2 s and a first answer after 1.5 s, the second bookmark has 0.5 s
        // left; past the deadline the negative remainder becomes 0.
        if (!resolutions[index]->done.wait(std::max(0.0, left.count()))) {
            LogManager::warning("Bookmark resolution timed out after " + secondsText(timeout) +
                                "s - likely unmounted volume");
            continue;
        }
        std::lock_guard lock(resolutions[index]->mutex);
        if (resolutions[index]->error) {
            LogManager::error("Failed to resolve bookmark: " + *resolutions[index]->error);
            continue;
        }
        paths[index] = resolutions[index]->path;
    }
    return paths;
}

}  // namespace geminor
