/*
 * Turns bytes and paths into JSON values and back without loss. Writing picks the form: a path
 * that is well-formed UTF-8 becomes a JSON string, and any other goes through dataJSON, which
 * wraps its base64 text in a one-member object. Reading mirrors this, with pathFromJSON handing
 * whatever is not a string to dataFromJSON. A value of the wrong shape comes back as nullopt, not
 * as an exception.
 */
#include "platform/JSONBytes.h"

#include "platform/TextNormalization.h"

#include <nlohmann/json.hpp>

namespace geminor::platform {

namespace {

const char* kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::vector<std::uint8_t>& bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Adds to i instead of subtracting from the unsigned size, which would wrap around for fewer
    // than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += {kBase64[n >> 18], kBase64[(n >> 12) & 63], kBase64[(n >> 6) & 63], kBase64[n & 63]};
    }
    // One byte left: 0x4D gives n = 0x4D0000, whose top digits are 19 and 16, hence "TQ==".
    if (i + 1 == bytes.size()) {
        std::uint32_t n = bytes[i] << 16;
        out += {kBase64[n >> 18], kBase64[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += {kBase64[n >> 18], kBase64[(n >> 12) & 63], kBase64[(n >> 6) & 63], '='};
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(const std::string& text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int a = value(text[i]), b = value(text[i + 1]);
        if (a < 0 || b < 0)
            return std::nullopt;
        // Undoes the encoder: "TQ==" gives a = 19 and b = 16, and (19 << 2) | (16 >> 4) is 77, the
        // byte 0x4D.
        out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
        if (text[i + 2] == '=')
            break;
        int c = value(text[i + 2]);
        if (c < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(((b & 15) << 4) | (c >> 2)));
        if (text[i + 3] == '=')
            break;
        int d = value(text[i + 3]);
        if (d < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(((c & 3) << 6) | d));
    }
    return out;
}

}  // namespace

nlohmann::json dataJSON(const std::vector<std::uint8_t>& bytes)
{
    return nlohmann::json{{"$data", base64Encode(bytes)}};
}

std::optional<std::vector<std::uint8_t>> dataFromJSON(const nlohmann::json& value)
{
    // The const operator[] needs the key to exist, so contains must be tested before it.
    if (!value.is_object() || value.size() != 1 || !value.contains("$data") || !value["$data"].is_string())
        return std::nullopt;
    return base64Decode(value["$data"].get<std::string>());
}

nlohmann::json pathJSON(const std::string& path)
{
    // The JSON library's dump throws by default on a string that is not valid UTF-8, so such a
    // path must take the data form.
    if (isWellFormedUTF8(path))
        return path;
    return dataJSON(std::vector<std::uint8_t>(path.begin(), path.end()));
}

std::optional<std::string> pathFromJSON(const nlohmann::json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    auto bytes = dataFromJSON(value);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace geminor::platform
