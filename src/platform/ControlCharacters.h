#pragma once

#include <string>
#include <string_view>

namespace geminor::platform {

// Text from outside (file names, client messages) made safe for a one-line
// log entry or report line, and read back to exactly one text: "\n", "\r",
// "\t" and the backslash itself become the two-character escapes "\n",
// "\r", "\t" and "\\"; other control characters (C0, DEL and C1, NEL among
// them), the line and paragraph separators U+2028 and U+2029, the
// characters that draw nothing of their own (Unicode's category Cf: the
// marks, embeddings, overrides and isolates that change the direction of
// the text, zero-width spaces and joiners, the byte-order mark, the soft
// hyphen, the tag characters; and every other default-ignorable character:
// the combining grapheme joiner, the variation selectors, the Hangul
// fillers and the like, with the places kept unassigned for them, U+E0000
// to U+E0FFF among them), and bytes that are not well-formed UTF-8 become
// "\xHH" for each byte; other well-formed UTF-8, look-alikes that draw
// something included, stays as it is.
std::string escapeControlCharacters(std::string_view text);

// The longest start of well-formed UTF-8 `text` that is at most `limit`
// bytes and ends between two characters.
std::string_view prefixAtCharacterBoundary(std::string_view text, std::size_t limit);

// How a message quotes text from outside, whatever its size: escaped as
// above, then cut to at most `limit` bytes between two characters or
// escapes, with "…" after it when something was left out.
std::string quotedExcerpt(std::string_view text, std::size_t limit = 200);

}  // namespace geminor::platform
