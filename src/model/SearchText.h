#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace geminor {

// Full Unicode lower-case mapping in the root locale (so "İ" and "ẞ" map the
// same whatever the user's language). Text that is not UTF-8 has only its
// ASCII letters lowered, byte for byte. Any thread.
std::string lowercased(std::string_view text);

// The form in which set names, paths and search texts are compared: lower-cased
// as above, then canonically composed, so a decomposed name finds a composed
// needle and the other way round. Not UTF-8: ASCII letters lowered only.
std::string lowercasedForSearch(std::string_view text);
// Appends lowercasedForSearch(text) to `out`; text of ASCII and Latin-1
// letters, and text that is not UTF-8, without a string of their own.
void appendLowercasedForSearch(std::string& out, std::string_view text);

enum class ASCIISearch : std::uint8_t { found, notFound, notASCII };

// Whether `text` contains `needle` (ASCII, lower case), folding only the text's
// letters A to Z; notASCII when a byte of the text is 0x80 or above, since such
// a text needs lowercasedForSearch. An empty needle is found; a text shorter
// than the needle is not searched. Reads the bytes in place.
ASCIISearch asciiContainsIgnoringCase(std::string_view text, std::string_view needle);

}  // namespace geminor
