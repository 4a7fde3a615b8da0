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
        // Characters that draw nothing though they are no format character:
        // the combining grapheme joiner, variation selectors (the first and
        // last of each block), the Khmer inherent vowels, the Mongolian
        // variation selectors, the Hangul fillers; and places kept for such
        // characters that Unicode has not assigned yet.
        {"invoice\u034F.pdf", "invoice\\xCD\\x8F.pdf"},
        {"invoice\uFE00.pdf", "invoice\\xEF\\xB8\\x80.pdf"},
        {"invoice\uFE0F.pdf", "invoice\\xEF\\xB8\\x8F.pdf"},
        {"invoice\U000E0100.pdf", "invoice\\xF3\\xA0\\x84\\x80.pdf"},
        {"invoice\U000E01EF.pdf", "invoice\\xF3\\xA0\\x87\\xAF.pdf"},
        {"invoice\u17B4.pdf", "invoice\\xE1\\x9E\\xB4.pdf"},
        {"invoice\u17B5.pdf", "invoice\\xE1\\x9E\\xB5.pdf"},
        {"invoice\u180B.pdf", "invoice\\xE1\\xA0\\x8B.pdf"},
        {"invoice\u180F.pdf", "invoice\\xE1\\xA0\\x8F.pdf"},
        {"invoice\u115F.pdf", "invoice\\xE1\\x85\\x9F.pdf"},
        {"invoice\u1160.pdf", "invoice\\xE1\\x85\\xA0.pdf"},
        {"invoice\u3164.pdf", "invoice\\xE3\\x85\\xA4.pdf"},
        {"invoice\uFFA0.pdf", "invoice\\xEF\\xBE\\xA0.pdf"},
        {"invoice\u2065.pdf", "invoice\\xE2\\x81\\xA5.pdf"},
        {"invoice\uFFF0.pdf", "invoice\\xEF\\xBF\\xB0.pdf"},
        {"invoice\uFFF8.pdf", "invoice\\xEF\\xBF\\xB8.pdf"},
        {"invoice\U000E0080.pdf", "invoice\\xF3\\xA0\\x82\\x80.pdf"},
        {"invoice\U000E0FFF.pdf", "invoice\\xF3\\xA0\\xBF\\xBF.pdf"},
        // Look-alikes that draw something stay as they are: a Cyrillic "o",
        // and an accent composed and decomposed.
        {"inv\u043Eice.pdf", "inv\u043Eice.pdf"},
        {"caf\u00E9.pdf", "caf\u00E9.pdf"},
        {"cafe\u0301.pdf", "cafe\u0301.pdf"},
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
