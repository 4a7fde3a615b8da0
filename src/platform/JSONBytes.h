#pragma once

// Bytes in JSON, which holds only UTF-8 text: data as {"$data": "<base64>"},
// the form the user defaults keep bytes in, and a path (a Linux path is bytes,
// not necessarily UTF-8) as a plain string when it is well-formed UTF-8, else
// in the data form. Every ordinary name, and every file written before paths
// could take the data form, stays a plain string; either form reads back to
// the very bytes. Thread-safe; no state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace geminor::platform {

nlohmann::json dataJSON(const std::vector<std::uint8_t>& bytes);
// None unless `value` is exactly {"$data": <well-formed base64 text>}.
std::optional<std::vector<std::uint8_t>> dataFromJSON(const nlohmann::json& value);

nlohmann::json pathJSON(const std::string& path);
// A plain string as it is, the data form decoded; none for anything else.
std::optional<std::string> pathFromJSON(const nlohmann::json& value);

}  // namespace geminor::platform
