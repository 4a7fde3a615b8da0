#include "platform/ControlCharacters.h"

#include "support/LookAlikeNames.h"

#include <gtest/gtest.h>

#include <string>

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
        // Beside the last format characters of the BMP and of the tags.
        {"\xEF\xBB\xBE \xEF\xBF\xB9\xEF\xBF\xBB \xEF\xBF\xBC \xF3\xA0\x82\x80",
         "\xEF\xBB\xBE \\xEF\\xBF\\xB9\\xEF\\xBF\\xBB \xEF\xBF\xBC \xF3\xA0\x82\x80"},
        {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\xD8\x9B", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\xD8\x9B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(geminor::platform::escapeControlCharacters(c.message), c.expected);
    }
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
