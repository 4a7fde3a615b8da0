/*
 * Cuts the request's files into batches, sends one batch at a time to the agent and sorts the
 * answers into recorded hashes, records without a hash, and positions handed back for hashing over
 * SMB. Files are known by their position in `request.files`, while the client answers by position
 * within a batch, so the loop keeps a map between the two. The counters of hashed and refused
 * files run across batches and feed the closing log lines. A failed batch ends the run and settles
 * the remaining files without a hash; a cancellation returns at once and leaves them unrecorded.
 */
#include "nas/NASHelperHash.h"

#include "foundation/LogManager.h"
#include "nas/NASHelperClient.h"
#include "platform/Date.h"
#include "platform/TextNormalization.h"

#include <cmath>
#include <cstdio>

namespace geminor {

namespace {

std::string formatted(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The agent hashes whatever it finds at the path; a file that changed since
// it was listed would get its new hash under the old stamp.
bool stampDiffers(const RemoteHashTarget& target, const FileStamp& found)
{
    if (target.expected) {
        const auto& expected = *target.expected;
        // The time test is negated so that a NaN on either side counts as a difference. Times
        // 0.0004 s apart agree, times 0.002 s apart don't; size and inode must match exactly.
        if (expected.size != found.size || expected.inode != found.inode ||
            !(std::fabs(expected.mtime - found.mtime) < 0.001))
            return true;
    }
    // Reached when the full stamp agrees or none was given. With no expected size either, nothing
    // can differ and the hash is accepted.
    return target.expectedSize && *target.expectedSize != found.size;
}

}  // namespace

HashingEngine::AgentResult hashThroughAgent(const HashingEngine::AgentRequest& request)
{
    const double start = platform::monotonicSeconds();
    HashingEngine::AgentResult result;
    const auto& files = request.files;
    // These files are recorded without a hash even when `hashRefusedOverSMB` is set: only single
    // refusals are handed back, not the lack of an agent.
    if (!request.client) {
        for (std::size_t i = 0; i < files.size(); ++i)
            request.record(i, std::nullopt, std::nullopt);
        result.reason = "NAS helper is not available";
        return result;
    }
    const NASHelperClient& client = *request.client;
    std::string label = client.host();
    if (label.empty())
        label = request.localMountRoot;
    const std::string kind(hashKindName(request.kind));

    std::size_t hashed = 0;
    std::size_t refused = 0;
    std::vector<std::string> examples;
    // `position` counts in `files`, not in the batch. A refusal settles its file exactly once, by
    // handing it back or by recording it, and doesn't stop the batch.
    auto refuse = [&](std::size_t position, const std::string& reason) {
        ++refused;
        if (examples.size() < 3)
            examples.push_back(std::string(files[position].path) + ": " + reason);
        if (request.hashRefusedOverSMB)
            result.handedBack.push_back(position);
        else
            request.record(position, std::nullopt, std::nullopt);
    };
    std::size_t begin = 0;
    while (begin < files.size()) {
        if (request.isCancelled && request.isCancelled())
            return result;
        std::size_t end = begin;
        std::size_t estimate = 0;
        // The estimate is tested before a file is added, so a batch takes at least one file and
        // the loop moves on even with a huge path. Paths of 1,000 bytes cost 1,080 each: after 925
        // files the estimate is 999,000, a 926th is taken, and 1,000,080 ends the batch.
        while (end < files.size() && end - begin < kHashBatchMaximumFiles && estimate <= kHashBatchMaximumEstimate) {
            estimate += files[end].remote->relativePath.size() + 80;
            ++end;
        }
        std::vector<NASHelperClient::HashItem> items;
        std::vector<std::size_t> positions;  // of each item, in `files`
        items.reserve(end - begin);
        positions.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            const auto& target = *files[i].remote;
            // The request is JSON, which holds UTF-8 text only: such a name
            // is refused alone, not sent to fail its whole batch.
            if (!platform::isWellFormedUTF8(target.relativePath)) {
                refuse(i, "its name is not UTF-8 text, which the NAS helper's requests can't carry");
                continue;
            }
            items.push_back({target.relativePath, target.expected, target.expectedSize});
            // A refused name leaves a gap, so the indexes drift apart: if the second of three
            // files is refused, `positions` is {0, 2} and the client's item 1 is file 2.
            positions.push_back(i);
        }
        std::vector<bool> seen(items.size(), false);
        auto onResult = [&](std::size_t at, std::optional<std::pair<platform::DigestValue, FileStamp>> hash,
                            std::optional<std::string> reason) {
            // Set before the outcome is decided, since a refusal settles the file as well. If the
            // request fails later, the clean-up below skips it and doesn't record it twice.
            seen[at] = true;
            const std::size_t position = positions[at];
            if (!hash) {
                refuse(position, reason.value_or("no reason given"));
                return;
            }
            if (stampDiffers(*files[position].remote, hash->second)) {
                refuse(position, "changed since it was listed");
                return;
            }
            ++hashed;
            request.record(position, std::move(hash->first), hash->second);
        };
        std::optional<std::string> failure;
        try {
            if (!items.empty())
                client.requestHashes(request.kind, request.sampleCount, request.workers, items,
                                     request.isCancelled ? request.isCancelled : [] { return false; }, onResult);
        } catch (const NASHelperException& exception) {
            if (exception.error().kind == NASHelperError::Kind::cancelled)
                return result;
            failure = exception.error().errorDescription();
        } catch (const std::exception& exception) {
            failure = exception.what();
        }
        if (failure) {
            // Results that arrived before the failure stand. Names refused above for their
            // encoding were never in `items`, so they aren't settled again here.
            for (std::size_t at = 0; at < items.size(); ++at)
                if (!seen[at])
                    request.record(positions[at], std::nullopt, std::nullopt);
            for (std::size_t i = end; i < files.size(); ++i)
                request.record(i, std::nullopt, std::nullopt);
            LogManager::error("NAS helper " + label + ": " + kind + " hashing failed after " + std::to_string(hashed) +
                              " of " + std::to_string(files.size()) + " files: " + *failure);
            // Moved only now, because the log line above still reads the text.
            result.reason = std::move(failure);
            return result;
        }
        begin = end;
    }

    // A request for a single file writes no summary. The rate counts only accepted hashes: 500 in
    // 2.0 s gives "250 files/s".
    if (files.size() > 1) {
        const double elapsed = platform::monotonicSeconds() - start;
        const double rate = elapsed > 0 ? static_cast<double>(hashed) / elapsed : 0;
        LogManager::info("NAS helper " + label + ": " + kind + "-hashed " + std::to_string(hashed) + " files in " +
                         formatted("%.1f", elapsed) + "s (" + formatted("%.0f", rate) + " files/s, " +
                         std::to_string(request.workers) + " workers)");
    }
    if (refused > 0) {
        std::string joined;
        for (std::size_t i = 0; i < examples.size(); ++i)
            joined += (i ? "; " : "") + examples[i];
        LogManager::warning("NAS helper " + label + " refused " + std::to_string(refused) + " files (" + kind + ")" +
                            (request.hashRefusedOverSMB ? ", hashing them over SMB" : "") + ", e.g. " + joined);
    }
    return result;
}

}  // namespace geminor
