#pragma once

#include "platform/DigestValue.h"
#include "scan/database/HashKind.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace geminor {

// The hashes known for one file or asset, each absent until computed (never
// empty). Values are digests; they become text only in the database and
// in the hash keys. Two files that share a hash key (keys()) have the same
// content. Plain value.
struct ContentHashes {
    std::optional<platform::DigestValue> multisample{};  // one MD5 over samples spread across the file
    std::optional<std::int64_t> samples{};              // the number of samples `multisample` was taken with
    std::optional<platform::DigestValue> head{};        // MD5 of the first 64 KiB (the whole file when shorter)
    std::optional<platform::DigestValue> tail{};        // MD5 of the last 64 KiB (the whole file when shorter)
    std::optional<platform::DigestValue> md5{};         // MD5 of the whole file
    std::optional<platform::DigestValue> sha256{};      // SHA-256 of the whole file

    // The hash keys, strongest first, each only when all its parts are
    // present, each digest as lower-case hexadecimal: "sha256:<sha256>", "md5:<md5>",
    // "s<samples>:<head>:<tail>:<multisample>". The database's duplicate
    // report builds the same texts in SQL, so the two must stay in step.
    std::vector<std::string> keys() const;

    // Whether these hashes settle a file of `fileSize` bytes without reading
    // it again: below `smallFileLimit`, the whole-file hash of `fullHashKind`
    // (SHA-256 for sha256, MD5 for any other kind); otherwise head, tail and
    // a multisample taken with exactly `sampleCount` samples.
    bool isComplete(std::uint64_t fileSize, std::uint64_t smallFileLimit, HashKind fullHashKind,
                    std::int64_t sampleCount) const;

    // Whether any field is present.
    bool hasAny() const { return multisample || samples || head || tail || md5 || sha256; }

    friend bool operator==(const ContentHashes&, const ContentHashes&) = default;
};

}  // namespace geminor
