#pragma once

#include "platform/Digest.h"
#include "platform/DigestValue.h"

#include <optional>
#include <string>
#include <string_view>

namespace geminor::test {

// A digest that stands for `label` in a test: the MD5 of the label, so that
// equal labels give equal digests and different labels different ones.
inline platform::DigestValue digestOf(std::string_view label)
{
    return *platform::DigestValue::fromBytes(platform::Digest::md5(label.data(), label.size()));
}

// The text of digestOf(label), as the database and the hash keys hold it.
inline std::string hexOf(std::string_view label) { return digestOf(label).hex(); }

// The text of a computed digest, for comparing with a known value.
inline std::optional<std::string> textOf(const std::optional<platform::DigestValue>& digest)
{
    return digest ? std::optional<std::string>(digest->hex()) : std::nullopt;
}

}  // namespace geminor::test
