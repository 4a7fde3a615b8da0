#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace geminor {

// Plain text order: Unicode scalar values of the composed (NFC) forms, so
// canonically equivalent texts are equal; case-sensitive, no locale. UTF-8
// byte order is scalar order, so texts already composed compare as bytes.
// Text that is not UTF-8 compares as bytes. Negative, 0 or positive.
int plainTextCompare(std::string_view a, std::string_view b);
inline bool plainTextLess(std::string_view a, std::string_view b)
{
    return plainTextCompare(a, b) < 0;
}

// Whether the text is UTF-8 already in its composed form, which plain text
// order compares as bytes.
bool isPlainTextComposed(std::string_view text);

// The order of file names in the user's language: case-insensitive,
// accent-sensitive, digit runs by their value ("File 2" before "File 10").
// The locale is LC_ALL, LC_COLLATE or LANG, the first set. Each thread uses
// its own copy of the collator. Negative, 0 or positive.
int localizedStandardCompare(std::string_view a, std::string_view b);

// A key whose byte order is localizedStandardCompare's order, for sorting many
// texts by computing each text's key once.
std::string localizedSortKey(std::string_view text);
// Appends localizedSortKey(text) to `out`, without a string of its own.
void appendLocalizedSortKey(std::string& out, std::string_view text);

// Pins the collation locale ("en_US"); none goes back to the environment's.
// For tests.
void setCollationLocaleForTesting(std::optional<std::string> locale);

// The number of user-perceived characters (extended grapheme clusters); the
// number of bytes for text that is not UTF-8.
std::size_t graphemeCount(std::string_view text);

}  // namespace geminor
