#pragma once

#include <string>
#include <string_view>

namespace geminor::platform {

// Text from outside (file names, client messages) made safe for a one-line
// log entry or report line: "\n", "\r" and "\t" become those two-character
// escapes; other control characters (C0, DEL and C1, NEL among them), the
// line and paragraph separators U+2028 and U+2029, the characters that
// change the direction of the text (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), and bytes that are not well-formed UTF-8
// become "\xHH" for each byte; other well-formed UTF-8 stays as it is.
std::string escapeControlCharacters(std::string_view text);

// The longest start of well-formed UTF-8 `text` that is at most `limit`
// bytes and ends between two characters.
std::string_view prefixAtCharacterBoundary(std::string_view text, std::size_t limit);

// How a message quotes text from outside, whatever its size: escaped as
// above, then cut to at most `limit` bytes between two characters, with
// "…" after it when something was left out.
std::string quotedExcerpt(std::string_view text, std::size_t limit = 200);

}  // namespace geminor::platform
