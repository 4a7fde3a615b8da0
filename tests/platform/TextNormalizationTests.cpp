/*
 * Checks the conversion between composed and decomposed accents, and a prefix test that treats
 * both spellings as equal. Accented letters are built from escaped bytes, so the form under test
 * is fixed by the bytes and not by how an editor saved the source. Malformed text has to pass
 * through unchanged and is compared byte by byte.
 */
#include "platform/TextNormalization.h"

#include <gtest/gtest.h>

#include <string>

using namespace geminor::platform;

namespace {

// "é" in both canonical forms.
const std::string eAcuteComposed = "\xC3\xA9";     // U+00E9
const std::string eAcuteDecomposed = "e\xCC\x81";  // U+0065 U+0301

}  // namespace

TEST(TextNormalization, ConvertsBetweenForms)
{
    // Mixed despite its name: the last accent is decomposed. Composing must change only that one,
    // and decomposing only the two before it.
    const std::string composed = "/Volumes/Caf" + eAcuteComposed + "/R" + eAcuteComposed + "sum" + eAcuteDecomposed;
    const std::string nfc = "/Volumes/Caf" + eAcuteComposed + "/R" + eAcuteComposed + "sum" + eAcuteComposed;
    const std::string nfd = "/Volumes/Caf" + eAcuteDecomposed + "/R" + eAcuteDecomposed + "sum" + eAcuteDecomposed;
    EXPECT_EQ(precomposedForm(composed), nfc);
    EXPECT_EQ(decomposedForm(composed), nfd);
    EXPECT_EQ(precomposedForm(nfd), nfc);
    EXPECT_EQ(decomposedForm(nfc), nfd);
}

TEST(TextNormalization, LeavesASCIIAndMalformedTextAlone)
{
    // The bytes FF and FE never occur in UTF-8, and a final C3 is the start of a character cut
    // short. The explicit length 3 keeps the zero byte inside the string, which would otherwise
    // end at "a".
    for (const std::string& text : {std::string("/home/user/Photos"), std::string(""),
                                   std::string("/data/\xFF\xFEraw"), std::string("/data/caf\xC3"),
                                   std::string("a\0b", 3)}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(precomposedForm(text), text);
        EXPECT_EQ(decomposedForm(text), text);
    }
}

TEST(TextNormalization, CanonicalPrefix)
{
    struct Case {
        const char* name;
        std::string text;
        std::string prefix;
        bool expected;
    };
    const std::string mixed = "/Caf" + eAcuteComposed + "/Th" + eAcuteDecomposed + "/";
    // A match must end between whole characters: "/Cafe" starts the bytes of "/Cafe" plus a
    // combining accent, yet the accent belongs to the e, so the answer is false. The prefix
    // "/data/a/" likewise refuses "/data/ab/file" because of its closing slash.
    const Case cases[] = {
        {"same bytes", "/data/a/file", "/data/a/", true},
        {"whole text", "/data/a/", "/data/a/", true},
        {"other folder", "/data/ab/file", "/data/a/", false},
        {"case differs", "/data/Photos/x", "/data/photos/", false},
        {"decomposed text, composed prefix", "/Caf" + eAcuteDecomposed + "/x", "/Caf" + eAcuteComposed + "/", true},
        {"composed text, decomposed prefix", "/Caf" + eAcuteComposed + "/x", "/Caf" + eAcuteDecomposed + "/", true},
        {"mixed forms", "/Caf" + eAcuteDecomposed + "/Th" + eAcuteComposed + "/x", mixed, true},
        {"base letter without its accent", "/Cafe" + std::string("\xCC\x81") + "x", "/Cafe", false},
        {"accent differs", "/Caf\xC3\xA8/x", "/Caf" + eAcuteComposed + "/", false},
        {"malformed text, same bytes", "/data/\xFF/x", "/data/\xFF/", true},
        {"malformed text, other bytes", "/data/\xFE/x", "/data/\xFF/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hasCanonicalPrefix(c.text, c.prefix), c.expected);
    }
}
