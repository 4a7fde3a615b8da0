#include "platform/ControlCharacters.h"

#include <algorithm>

#include <unicode/uchar.h>

namespace geminor::platform {

namespace {

// Length of the well-formed UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

// The character of the well-formed sequence of `length` bytes at `at`.
char32_t codePoint(std::string_view text, std::size_t at, std::size_t length)
{
    static constexpr unsigned char leadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t value = static_cast<unsigned char>(text[at]) & leadBits[length];
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return value;
}

// Characters that draw nothing of their own yet make a name differ or read
// differently: the format characters (the direction marks, embeddings,
// overrides and isolates among them: "h", right-to-left override, "gnp.exe"
// reads "hexe.png"; zero-width spaces and joiners, the byte-order mark, the
// soft hyphen, the deprecated shaping controls, the tag characters); the
// other characters Unicode calls default ignorable, which a text shows as
// nothing whatever their category (the combining grapheme joiner, the
// variation selectors, the Khmer inherent vowels, the Mongolian variation
// selectors, the Hangul fillers), together with the places Unicode keeps
// unassigned for such characters (U+2065, U+FFF0 to U+FFF8, and U+E0000 to
// U+E0FFF, named here as well should the ICU at hand predate one of them).
bool isInvisibleFormat(char32_t c)
{
    const auto character = static_cast<UChar32>(c);
    return u_charType(character) == U_FORMAT_CHAR || u_hasBinaryProperty(character, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)
           || c == 0x2065 || (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Whether a character beyond ASCII still breaks a line, controls a terminal
// or hides in the text around it: a C1 control character (U+0080 to U+009F,
// NEL among them), the line and paragraph separators U+2028 and U+2029,
// which text layout and many viewers take for line breaks, or an invisible
// format character.
bool breaksOrControls(char32_t c)
{
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || isInvisibleFormat(c);
}

}  // namespace

std::string escapeControlCharacters(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    auto hex = [&](unsigned char byte) {
        static const char* digits = "0123456789ABCDEF";
        escaped += "\\x";
        escaped += digits[byte >> 4];
        escaped += digits[byte & 0xF];
    };
    // Whether the character just copied is a pictograph beyond ASCII, whose
    // emoji form the variation selector U+FE0F asks for ("⚠️"): shown there,
    // the selector changes how the pictograph looks, so it stays as it is.
    bool afterPictograph = false;
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            const auto length = utf8SequenceLength(text, i);
            const char32_t c = length ? codePoint(text, i, length) : 0;
            const bool emojiForm = c == 0xFE0F && afterPictograph;
            afterPictograph = length && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI);
            if (length && (emojiForm || !breaksOrControls(c))) {
                escaped.append(text.substr(i, length));
                i += length;
            } else if (length) {
                for (std::size_t end = i + length; i < end; ++i)
                    hex(static_cast<unsigned char>(text[i]));
            } else {
                hex(byte);
                ++i;
            }
            continue;
        }
        afterPictograph = false;
        switch (byte) {
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        case '\\': escaped += "\\\\"; break;  // so that no name reads as another's escapes
        default:
            if (byte < 0x20 || byte == 0x7F)
                hex(byte);
            else
                escaped += static_cast<char>(byte);
        }
        ++i;
    }
    return escaped;
}

std::string_view prefixAtCharacterBoundary(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    // Back over continuation bytes to the lead byte of the character cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string quotedExcerpt(std::string_view text, std::size_t limit)
{
    // Escaping never shortens, so the bytes past the limit (and the few of a
    // character cut there) can't reach the excerpt: they are never copied.
    const auto head = text.substr(0, std::min(text.size(), limit + 4));
    auto escaped = escapeControlCharacters(head);
    if (escaped.size() <= limit && head.size() == text.size())
        return escaped;
    // Cut between two escapes or characters, never inside one, so that the
    // excerpt reads back to the start of the text.
    std::size_t end = 0;
    for (std::size_t at = 0; at < escaped.size();) {
        std::size_t next = at + 1;
        if (escaped[at] == '\\')
            next = at + (escaped[at + 1] == 'x' ? 4 : 2);
        else if (auto lead = static_cast<unsigned char>(escaped[at]); lead >= 0x80)
            next = at + (lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2);
        if (next > limit)
            break;
        end = at = next;
    }
    std::string excerpt = escaped.substr(0, end);
    excerpt += "\u2026";
    return excerpt;
}

}  // namespace geminor::platform
