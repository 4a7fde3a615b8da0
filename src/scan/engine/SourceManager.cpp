#include "scan/engine/ScanStages.h"

#include "platform/Date.h"
#include "platform/MainExecutor.h"
#include "platform/PathComponents.h"
#include "platform/Random.h"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>

namespace geminor {


std::string ScanProgressInfo::displayText() const
{
    if (total < 1)
        return phase;
    return phase + "  " + std::to_string(processed) + " / " + std::to_string(total);
}

std::string ScanRoot::name() const
{
    return platform::lastPathComponent(url);
}

namespace SourceManager {

std::size_t IdentityHash::operator()(const Identity& identity) const
{
    std::size_t seed = std::hash<std::string>{}(identity.scope);
    auto combine = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<std::int32_t>{}(identity.deviceID));
    combine(std::hash<std::uint64_t>{}(identity.inode));
    return seed;
}

void postProgress(const ProgressCallback& progress, std::string phase, std::int64_t processed, std::int64_t total,
                  std::optional<platform::Date> startedAt)
{
    if (!progress)
        return;
    platform::MainExecutor::shared().post(
        [progress, info = ScanProgressInfo{std::move(phase), processed, total, startedAt}] { progress(info); });
}

bool ProgressPacer::due()
{
    if (interval_ <= 0)
        return true;
    const double now = platform::monotonicSeconds();
    double last = last_.load(std::memory_order_relaxed);
    while (now - last >= interval_) {
        if (last_.compare_exchange_weak(last, now, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void reportProgress(const ProgressCallback& progress, const std::string& phase, std::int64_t processed,
                    std::int64_t total)
{
    if (progress)
        progress(ScanProgressInfo{phase, processed, total, std::nullopt});
}

namespace {

// Random words for asset identifiers, drawn from the system a block at a
// time: a scan makes one identifier per new file, and one system call per
// identifier is a large part of that file's cost. Each thread has its own
// block; a forked child throws its copy away, so that it never hands out the
// identifiers its parent is about to.
constexpr std::size_t randomBlockWords = 64;
std::atomic<std::uint64_t> gForkGeneration{0};

struct RandomBlock {
    std::uint64_t words[randomBlockWords];
    std::size_t next = randomBlockWords;
    std::uint64_t generation = 0;
};

std::uint64_t nextRandomWord()
{
    static const bool forkHandlerInstalled = [] {
        ::pthread_atfork(nullptr, nullptr, [] { gForkGeneration.fetch_add(1); });
        return true;
    }();
    (void)forkHandlerInstalled;
    thread_local RandomBlock block;
    const auto generation = gForkGeneration.load();
    if (block.next == randomBlockWords || block.generation != generation) {
        const auto bytes = platform::randomBytes(sizeof block.words);
        std::memcpy(block.words, bytes.data(), sizeof block.words);
        block.next = 0;
        block.generation = generation;
    }
    return block.words[block.next++];
}

}  // namespace

std::string makeAssetID(platform::Date date)
{
    const auto r1 = nextRandomWord();
    const auto r2 = nextRandomWord();
    return makeAssetID(date, r1, r2);
}

std::string makeAssetID(platform::Date date, std::uint64_t r1, std::uint64_t r2)
{
    // Milliseconds since 1970, truncated; a time before 1970 (or not a number)
    // counts as 0 and one beyond the 64-bit range keeps the largest value.
    const double milliseconds = date.timeIntervalSince1970() * 1000.0;
    std::uint64_t ms = 0;
    if (milliseconds >= 18446744073709551616.0)
        ms = UINT64_MAX;
    else if (milliseconds > 0)
        ms = static_cast<std::uint64_t>(milliseconds);

    std::uint8_t bytes[16];
    for (int i = 0; i < 6; ++i)
        bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    bytes[6] = static_cast<std::uint8_t>(0x70 | (r1 & 0x0F));
    bytes[7] = static_cast<std::uint8_t>(r1 >> 8);
    bytes[8] = static_cast<std::uint8_t>(0x80 | (r2 & 0x3F));
    for (int i = 0; i < 7; ++i)
        bytes[9 + i] = static_cast<std::uint8_t>(r2 >> (8 + 8 * i));
    return platform::uuidText(bytes);
}

}  // namespace SourceManager

}  // namespace geminor
