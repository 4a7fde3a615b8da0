#include "platform/TextNormalization.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace geminor::platform {

bool isASCII(std::string_view text)
{
    // Eight bytes at a time: a filter pass asks this of every name and path.
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0)
            return false;
    }
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    return true;
}

bool isWellFormedUTF8(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    if (static_cast<std::size_t>(length) != text.size())
        return false;
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

namespace {

std::string normalized(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&))
{
    // ASCII is identical in every canonical form; most paths are ASCII.
    if (isASCII(text) || !isWellFormedUTF8(text))
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    if (U_FAILURE(status))
        return std::string(text);
    std::string result;
    result.reserve(text.size() + text.size() / 2);
    icu::StringByteSink<std::string> sink(&result);
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status))
        return std::string(text);
    return result;
}

}  // namespace

std::string precomposedForm(std::string_view text)
{
    return normalized(text, &icu::Normalizer2::getNFCInstance);
}

std::string decomposedForm(std::string_view text)
{
    return normalized(text, &icu::Normalizer2::getNFDInstance);
}

bool hasCanonicalPrefix(std::string_view text, std::string_view prefix)
{
    if (isASCII(text) && isASCII(prefix))
        return text.starts_with(prefix);
    if (text.starts_with(prefix)) {
        // A byte prefix is a canonical prefix unless it cuts a combining
        // sequence short; that needs non-ASCII text right after it.
        if (text.size() == prefix.size() || static_cast<unsigned char>(text[prefix.size()]) < 0x80)
            return true;
    }
    const std::string decomposedText = decomposedForm(text);
    const std::string decomposedPrefix = decomposedForm(prefix);
    if (!std::string_view(decomposedText).starts_with(decomposedPrefix))
        return false;
    if (decomposedText.size() == decomposedPrefix.size())
        return true;
    // The match must end where the text may be cut: the next character
    // neither combines with nor composes onto what precedes it.
    const auto* bytes = reinterpret_cast<const uint8_t*>(decomposedText.data());
    auto i = static_cast<int32_t>(decomposedPrefix.size());
    UChar32 next;
    U8_NEXT(bytes, i, static_cast<int32_t>(decomposedText.size()), next);
    if (next < 0)
        return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return false;
    return nfc->hasBoundaryBefore(next);
}

}  // namespace geminor::platform
