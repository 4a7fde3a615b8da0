#include "platform/ControlCharacters.h"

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
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(geminor::platform::escapeControlCharacters(c.message), c.expected);
    }
}
