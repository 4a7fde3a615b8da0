#pragma once

// The duplicate sets Herdline exported for one side of a job, as read from its
// JSON file. The file comes from another product and may come from anyone, so
// decoding is bounded: the file's size, the nesting, the number of sets and
// paths and the length of each text are capped before they can cost memory,
// and every value must have exactly its type. Decode-only: nothing writes
// this format.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Expected.h"

namespace geminor {

struct HerdlineDuplicateExport {
    // Where the job's side lies when it is a file system: its mount on the
    // machine that ran the job and the subpath under that mount.
    struct FilesystemRoot {
        std::string kind;
        std::optional<std::string> filespace;
        std::optional<std::string> service;
        std::string subpath;
        std::string workerMount;
        friend bool operator==(const FilesystemRoot&, const FilesystemRoot&) = default;
    };

    // One set of files with identical content; paths are relative to the root.
    struct DuplicateSet {
        std::string hash;
        std::uint64_t size = 0;
        std::int64_t count = 0;
        std::vector<std::string> paths;
        friend bool operator==(const DuplicateSet&, const DuplicateSet&) = default;
    };

    std::int64_t jobID = 0;
    std::string side;
    std::optional<FilesystemRoot> filesystemRoot;
    std::vector<DuplicateSet> sets;
    friend bool operator==(const HerdlineDuplicateExport&, const HerdlineDuplicateExport&) = default;

    static constexpr std::uint64_t maximumFileSize = 512ull * 1024 * 1024;
    static constexpr std::size_t maximumDepth = 64;
    static constexpr std::size_t maximumSets = 1'000'000;
    static constexpr std::size_t maximumPaths = 5'000'000;
    // Paths (the exported ones, the mount, the subpath and the root they
    // make together) at PATH_MAX; every other text, keys included, at a few KiB.
    static constexpr std::size_t maximumPathBytes = 4096;
    static constexpr std::size_t maximumFilespaceBytes = 1024;
    static constexpr std::size_t maximumTextBytes = 4096;

    // The whole export or one text "<where>: <what>" saying why not, such as
    // "sets[12].size: expected a non-negative integer". The text quotes
    // little of the file, however large. Any thread.
    static platform::Expected<HerdlineDuplicateExport, std::string> decode(std::string_view text);
    // The same from a file, refused before reading when it is larger than
    // maximumFileSize, and never reading more than that if it grows meanwhile.
    // Once `shouldStop` says so, the reading ends with the text `stoppedText`.
    static platform::Expected<HerdlineDuplicateExport, std::string> decodeFile(
        const std::filesystem::path& file, const std::function<bool()>& shouldStop = {});
    static constexpr const char* stoppedText = "file: reading stopped";
};

}  // namespace geminor
