#include "platform/ControlCharacters.h"

#include "support/LookAlikeNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ControlCharacters, AreEscapedSoATextStaysOneLine)
{
    struct Case {
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"two\nlines", "two\\nlines"},
        {"carriage\rreturn\r\n", "carriage\\rreturn\\r\\n"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"bell\x07 escape\x1B[31m delete\x7F", "bell\\x07 escape\\x1B[31m delete\\x7F"},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},  // UTF-8 stays
        {"bad \xFF byte", "bad \\xFF byte"},
        {"cut \xE2\x9C", "cut \\xE2\\x9C"},                      // truncated sequence
        {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
        {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
        {"back\\slash", "back\\\\slash"},
        // Line breaks and controls beyond ASCII: NEL, the C1 range's ends,
        // the line and paragraph separators; their neighbours stay.
        {"nel\xC2\x85 c1\xC2\x80\xC2\x9F", "nel\\xC2\\x85 c1\\xC2\\x80\\xC2\\x9F"},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\xE2\\x80\\xA8ps\\xE2\\x80\\xA9"},
        {"nbsp\xC2\xA0 dash\xE2\x80\x94 ellipsis\xE2\x80\xA6", "nbsp\xC2\xA0 dash\xE2\x80\x94 ellipsis\xE2\x80\xA6"},
        // The characters that change the direction of what follows them: a
        // name "h", right-to-left override, "gnp.exe" must not read "hexe.png".
        {"h\xE2\x80\xAEgnp.exe", "h\\xE2\\x80\\xAEgnp.exe"},
        {"marks \xE2\x80\x8E\xE2\x80\x8F \xD8\x9C", "marks \\xE2\\x80\\x8E\\xE2\\x80\\x8F \\xD8\\x9C"},
        {"embeddings \xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
         "embeddings \\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD"},
        {"isolates \xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
         "isolates \\xE2\\x81\\xA6\\xE2\\x81\\xA7\\xE2\\x81\\xA8\\xE2\\x81\\xA9"},
        // Their visible neighbours and Arabic text stay as they are; the
        // joiners, which draw nothing, are escaped.
        {"zwj\xE2\x80\x8D nnbsp\xE2\x80\xAF word-joiner\xE2\x81\xA0 sup\xE2\x81\xB0",
         "zwj\\xE2\\x80\\x8D nnbsp\xE2\x80\xAF word-joiner\\xE2\\x81\\xA0 sup\xE2\x81\xB0"},
        // Beside the last format characters of the BMP, and past the last
        // place kept for characters that draw nothing (U+E1000).
        {"\xEF\xBB\xBE \xEF\xBF\xB9\xEF\xBF\xBB \xEF\xBF\xBC \xF3\xA1\x80\x80",
         "\xEF\xBB\xBE \\xEF\\xBF\\xB9\\xEF\\xBF\\xBB \xEF\xBF\xBC \xF3\xA1\x80\x80"},
        {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\xD8\x9B", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\xD8\x9B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(geminor::platform::escapeControlCharacters(c.message), c.expected);
    }
}

namespace {

// The UTF-8 bytes of one character.
std::string utf8(char32_t c)
{
    std::string bytes;
    if (c < 0x80) {
        bytes += static_cast<char>(c);
    } else if (c < 0x800) {
        bytes += static_cast<char>(0xC0 | (c >> 6));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes += static_cast<char>(0xE0 | (c >> 12));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        bytes += static_cast<char>(0xF0 | (c >> 18));
        bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
    return bytes;
}

std::string hexEscapes(const std::string& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char byte : bytes) {
        escaped += "\\x";
        escaped += digits[byte >> 4];
        escaped += digits[byte & 0xF];
    }
    return escaped;
}

}  // namespace

// Every character that draws nothing is escaped, whether Unicode files it
// as a format character or not, and whether it is assigned yet or only kept
// for such characters; the characters around each range stay as they are.
TEST(ControlCharacters, CharactersThatDrawNothingAreEscapedWhateverTheirCategory)
{
    struct Range {
        const char* what;
        char32_t first, last;
    };
    const Range escaped[] = {
        {"combining grapheme joiner", 0x034F, 0x034F},
        {"Hangul choseong filler", 0x115F, 0x115F},
        {"Hangul jungseong filler", 0x1160, 0x1160},
        {"Khmer inherent vowels", 0x17B4, 0x17B5},
        {"Mongolian variation selectors and vowel separator", 0x180B, 0x180F},
        {"unassigned among the invisible operators", 0x2065, 0x2065},
        {"Hangul filler", 0x3164, 0x3164},
        {"variation selectors", 0xFE00, 0xFE0F},
        {"halfwidth Hangul filler", 0xFFA0, 0xFFA0},
        {"unassigned, U+FFF0 to U+FFF8", 0xFFF0, 0xFFF8},
        {"variation selectors supplement", 0xE0100, 0xE01EF},
        {"unassigned rest of the tags' plane", 0xE0080, 0xE00FF},
        {"unassigned after the variation selectors", 0xE01F0, 0xE0FFF},
    };
    for (const auto& range : escaped) {
        SCOPED_TRACE(range.what);
        for (char32_t c = range.first; c <= range.last; ++c) {
            const auto bytes = utf8(c);
            ASSERT_EQ(geminor::platform::escapeControlCharacters("a" + bytes + "b"), "a" + hexEscapes(bytes) + "b")
                << std::hex << static_cast<unsigned>(c);
        }
    }
    // Visible neighbours, and look-alikes that draw something.
    const char32_t kept[] = {0x034E, 0x0350, 0x115E, 0x1161, 0x17B3, 0x17B6, 0x180A, 0x1810, 0x3163, 0x3165,
                             0xFDFF, 0xFE10, 0xFF9F, 0xFFA1, 0xFFFC, 0xE1000, 0xFF3C, 0x00E9, 0x0301};
    for (char32_t c : kept) {
        const auto bytes = utf8(c);
        EXPECT_EQ(geminor::platform::escapeControlCharacters("a" + bytes + "b"), "a" + bytes + "b")
            << std::hex << static_cast<unsigned>(c);
    }
}

// The selector that asks for a pictograph's emoji form changes how it looks,
// so it stays after a pictograph (the log's own "⚠️"); anywhere else it draws
// nothing and is escaped.
TEST(ControlCharacters, TheEmojiSelectorStaysOnlyAfterAPictograph)
{
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"\u26A0\uFE0F Clone", "\u26A0\uFE0F Clone"},
        {"a\u2764\uFE0Fb", "a\u2764\uFE0Fb"},
        {"invoice.pdf\uFE0F", "invoice.pdf\\xEF\\xB8\\x8F"},
        {"9\uFE0F", "9\\xEF\\xB8\\x8F"},
        {"\u00E9\uFE0F", "\u00E9\\xEF\\xB8\\x8F"},
        {"\u26A0\uFE0F\uFE0F", "\u26A0\uFE0F\\xEF\\xB8\\x8F"},
        {"\u26A0\uFE0E", "\u26A0\\xEF\\xB8\\x8E"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(geminor::platform::escapeControlCharacters(c.text), c.shown) << c.text;
}

TEST(ControlCharacters, OutsideTextIsQuotedAsAShortExcerpt)
{
    using geminor::platform::quotedExcerpt;
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string euro = "\xE2\x82\xAC";
    const Case cases[] = {
        {"short", 200, "short"},
        {"exactly", 7, "exactly"},
        {"one more", 7, "one mor\xE2\x80\xA6"},
        {"a" + euro + euro, 5, "a" + euro + "\xE2\x80\xA6"},        // never half a character
        {"a\nb\x01", 200, "a\\nb\\x01"},                               // escaped as in a log line
        // A cut never splits an escape: the excerpt's escapes read as the
        // text's own.
        {"ab\x01", 4, "ab\xE2\x80\xA6"},
        {"ab\x01", 5, "ab\xE2\x80\xA6"},
        {"ab\x01", 6, "ab\\x01"},
        {"a\\b", 2, "a\xE2\x80\xA6"},
        {"a\\b", 3, "a\\\\\xE2\x80\xA6"},
        {"a\nb", 2, "a\xE2\x80\xA6"},
        {std::string(16 * 1024 * 1024, 'x'), 200, std::string(200, 'x').append("\xE2\x80\xA6")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        EXPECT_EQ(quotedExcerpt(c.text, c.limit), c.expected);
    }
    EXPECT_EQ(geminor::platform::prefixAtCharacterBoundary("ab" + euro, 4), "ab");
    EXPECT_EQ(geminor::platform::prefixAtCharacterBoundary("ab" + euro, 5), "ab" + euro);
}

// Names that look alike as they are read apart once escaped: no two show
// the same text, and a name that spells another's escapes shows its own.
TEST(ControlCharacters, NamesThatLookAlikeAreEscapedApart)
{
    const auto names = geminor::testing::lookAlikeNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].shown);
        EXPECT_EQ(geminor::platform::escapeControlCharacters(names[i].name), names[i].shown);
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(names[i].shown, names[j].shown) << names[j].shown;
    }
}
