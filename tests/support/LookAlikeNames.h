#pragma once

// Names that read alike when shown as they are, each with the one text that
// a log line or report shows for it. Every shown text is different, and none
// is a name that another shown text could be read back to.

#include <string>
#include <vector>

namespace geminor::testing {

struct LookAlikeName {
    std::string name;
    std::string shown;
};

inline std::vector<LookAlikeName> lookAlikeNames()
{
    return {
        {"invoice.pdf", "invoice.pdf"},
        // Characters that draw nothing: zero-width space, word joiner,
        // byte-order mark, soft hyphen, zero-width non-joiner and joiner.
        {"invoice\u200B.pdf", "invoice\\xE2\\x80\\x8B.pdf"},
        {"invoice\u2060.pdf", "invoice\\xE2\\x81\\xA0.pdf"},
        {"invoice\uFEFF.pdf", "invoice\\xEF\\xBB\\xBF.pdf"},
        {"invoice\u00AD.pdf", "invoice\\xC2\\xAD.pdf"},
        {"invoice\u200C.pdf", "invoice\\xE2\\x80\\x8C.pdf"},
        {"invoice\u200D.pdf", "invoice\\xE2\\x80\\x8D.pdf"},
        // The deprecated shaping controls, the first and the last.
        {"invoice\u206A.pdf", "invoice\\xE2\\x81\\xAA.pdf"},
        {"invoice\u206F.pdf", "invoice\\xE2\\x81\\xAF.pdf"},
        // Tag characters: language tag, tag "a", cancel tag; and an
        // unassigned place of their block.
        {"invoice\U000E0001.pdf", "invoice\\xF3\\xA0\\x80\\x81.pdf"},
        {"invoice\U000E0061.pdf", "invoice\\xF3\\xA0\\x81\\xA1.pdf"},
        {"invoice\U000E007F.pdf", "invoice\\xF3\\xA0\\x81\\xBF.pdf"},
        {"invoice\U000E0000.pdf", "invoice\\xF3\\xA0\\x80\\x80.pdf"},
        // "h", right-to-left override, "gnp.exe", and a name that spells
        // that override's escapes in plain ASCII.
        {"h\u202Egnp.exe", "h\\xE2\\x80\\xAEgnp.exe"},
        {"h\\xE2\\x80\\xAEgnp.exe", "h\\\\xE2\\\\x80\\\\xAEgnp.exe"},
        // A line break, and a name that spells its escape.
        {"two\nlines", "two\\nlines"},
        {"two\\nlines", "two\\\\nlines"},
        {"back\\slash", "back\\\\slash"},
    };
}

}  // namespace geminor::testing
