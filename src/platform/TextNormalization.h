#pragma once

#include <string>
#include <string_view>

namespace geminor::platform {

// Unicode canonical forms of UTF-8 text, on ICU. File names reach us in either
// form (a folder typed in one form, files written by another system in the
// other), so code that compares paths as text normalizes both sides first.
//
// Linux paths are bytes, not necessarily UTF-8: text that is not well-formed
// UTF-8 is returned unchanged, so it still compares equal to itself byte for
// byte. Thread-safe; no state.

// Whether every byte is below 0x80: such text is the same in every form.
bool isASCII(std::string_view text);

// Whether text is well-formed UTF-8; Linux names need not be.
bool isWellFormedUTF8(std::string_view text);

// Canonical composition (NFC): "é" as one code point.
std::string precomposedForm(std::string_view text);

// Canonical decomposition (NFD): "é" as "e" followed by a combining accent.
std::string decomposedForm(std::string_view text);

// True when `text` begins with `prefix` under canonical equivalence, with
// letter case significant. A prefix that ends inside a combining sequence of
// `text` (a base letter without its accent) does not match; folder prefixes
// end with "/", which never combines.
bool hasCanonicalPrefix(std::string_view text, std::string_view prefix);

}  // namespace geminor::platform
