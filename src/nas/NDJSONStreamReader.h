#pragma once

#include "foundation/FileServices.h"
#include "nas/NASHelperClient.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace geminor {

// Reads one newline-delimited JSON reply as it arrives: the transfer hands it
// the status, the body in pieces and its end; the waiting caller then asks
// `finish`. The first problem wins and stops the reading. No exception leaves
// it: every reply is untrusted input.
class NDJSONStreamReader {
public:
    // Far more than any record needs (a file's, with a path of 4096 bytes
    // written with escapes, takes 25 KB), and room for an end record that
    // names many unreadable folders.
    static constexpr std::size_t maximumLineBytes = 1 << 20;
    // The body of an error reply is read up to this many bytes, then the
    // transfer is stopped: what is shown of it is at most this long, cut
    // between two characters.
    static constexpr std::size_t maximumErrorBodyBytes = 4096;

    // `takeRaw`, when given, sees each line first and may take it without
    // its being decoded. A NASHelperException that either throws becomes the
    // reply's problem.
    explicit NDJSONStreamReader(NASHelperClient::LineHandler handle, NASHelperClient::RawLineHandler takeRaw = {});

    // The reply's final status (0 when none came).
    void onStatus(long status);
    // One piece of the body; false once a problem is recorded (the transfer
    // is then to be stopped).
    bool feed(const char* data, std::size_t size);
    // The transfer ended; `error` is its failure (cancelled or transport),
    // recorded only when no problem came first and the reader did not stop
    // the transfer itself after enough of an error body.
    void complete(std::optional<NASHelperError> error);
    // Whether the reader stopped the transfer after enough of an error body.
    bool stoppedErrorBody() const { return errorBodyCut_; }
    // Throws NASHelperException with the first problem, unauthorized or http.
    void finish() const;

    const std::optional<NASHelperError>& problem() const { return problem_; }
    // The whole records (lines not empty) handed on so far.
    std::size_t records() const { return records_; }

private:
    void handleLine(const char* data, std::size_t size);

    NASHelperClient::LineHandler handle_;
    NASHelperClient::RawLineHandler takeRaw_;
    long status_ = 0;
    std::string buffer_;
    std::string errorBody_;
    bool errorBodyCut_ = false;
    std::optional<NASHelperError> problem_;
    std::size_t records_ = 0;
};

// State of a hash reply, kept by the request's caller.
struct HashReplyState {
    std::vector<bool> seen;
    std::size_t answered = 0;
    std::optional<nlohmann::json> end;
};
// The line handler of a hash reply for `kind` (which fixes the hash length).
NASHelperClient::LineHandler parseHashLine(HashReplyState& state, HashKind kind,
                                           const NASHelperClient::OnResult& onResult);
// The end checks of a hash reply of `count` files.
std::optional<NASHelperError> checkHashReplyEnd(const HashReplyState& state, std::size_t count);

// State of a listing reply.
struct DiscoverReplyState {
    // Beyond any share a scan can hold: an agent that sends records without
    // end is stopped here rather than when memory runs out.
    static constexpr std::size_t defaultMaximumFiles = 20'000'000;
    // What a file of the list is counted as holding besides its path: its
    // records on the way to the scan, with the room a growing list keeps
    // spare and the allocator's share. The path counts twice, as the agent
    // names it and as this computer does.
    static constexpr std::size_t bytesPerFile = 384;
    // The bytes one listing may hold, counted that way and with the folders
    // its paths name (NASPathResolver): about 3.5 million files with paths of
    // 100 bytes, ten to a folder. Records without end, however short, stop
    // here, long before the count's limit.
    // A client's limits may set another (NASHelperLimits::listingBytes).
    static constexpr std::size_t defaultMaximumBytes = NASHelperLimits::defaultListingBytes;

    std::vector<NASHelperFile> files;
    std::optional<std::vector<std::string>> failed;  // present once an end record came
    std::int64_t announced = -1;
    bool cancelled = false;
    // File records received, those taken from `files` early included, and
    // how many one listing may have.
    std::size_t received = 0;
    std::size_t maximumFiles = defaultMaximumFiles;
    // The bytes the listing holds, the files received and what mapping their
    // paths onto the mount keeps (holdListingBytes), and how many one listing may.
    std::size_t heldBytes = 0;
    std::size_t maximumBytes = defaultMaximumBytes;
};
// Counts `bytes` more that the listing holds besides its files; when they
// don't fit under its bound, nothing is counted and the bound's error comes back.
[[nodiscard]] std::optional<NASHelperError> holdListingBytes(DiscoverReplyState& state, std::size_t bytes);
// The key of the progress record's count of folders waiting to be listed.
inline constexpr const char* kQueuedKey = "queued";
NASHelperClient::LineHandler parseDiscoverLine(
    DiscoverReplyState& state, std::function<void(const FileServices::EnumerationProgress&)> progress);

// The file records of a listing in the plain form agents write (one flat
// object of the known keys without spaces, strings without escapes, whole
// numbers where whole numbers go), taken without building a JSON value: a
// listing is mostly these lines. They give the record parseDiscoverLine
// gives; every other line is left to it.
NASHelperClient::RawLineHandler takePlainFileLine(DiscoverReplyState& state);

// The longest path an agent may name: the system's limit on a path.
inline constexpr std::size_t kMaximumAgentPathBytes = PATH_MAX;

// Whether `path` is an agent path a reply may name: not empty, no longer
// than kMaximumAgentPathBytes, no leading "/", no NUL, no empty, "." or ".."
// component.
bool isValidAgentPath(std::string_view path);

}  // namespace geminor
