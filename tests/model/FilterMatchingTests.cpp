#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "model/FilterMatching.h"
#include "model/SearchText.h"
#include "platform/TextNormalization.h"

namespace geminor::test {

namespace {

DuplicateGroup setOf(const std::string& name, const std::vector<std::string>& paths)
{
    std::vector<DuplicatePath> copies;
    for (const auto& path : paths) {
        DuplicatePath copy;
        copy.path = path;
        copies.push_back(copy);
    }
    return makeDuplicateGroup("ID", name, std::nullopt, copies);
}

// The fold as whole strings, case-mapped and then composed: the reference for
// the fold the filter does in place.
std::string referenceFold(const std::string& text)
{
    return platform::precomposedForm(lowercased(text));
}

bool referenceMatch(const DuplicateGroup& group, const std::string& needle)
{
    if (referenceFold(group.assetName).find(needle) != std::string::npos)
        return true;
    for (const auto& copy : group.paths)
        if (referenceFold(copy.path).find(needle) != std::string::npos)
            return true;
    return false;
}

}  // namespace

TEST(FilterMatching, SetsAgainstTypesAndSearchText)
{
    using Types = std::set<std::string, std::less<>>;
    struct Case {
        const char* name;
        DuplicateGroup group;
        Types types;
        std::optional<std::string> searchText;  // as typed; made a needle as the filter task does
        bool passes;
    };
    const std::string nfdCafe = "Cafe\xCC\x81 Menu.txt";  // e + combining acute
    const std::vector<Case> cases = {
        {"no types, no search", setOf("a.txt", {"/x/a.txt"}), {}, std::nullopt, true},
        {"type not selected", setOf("Holiday.JPG", {"/x/a"}), {"png"}, "holiday", false},
        {"type selected", setOf("Holiday.JPG", {"/x/a"}), {"jpg", "png"}, std::nullopt, true},
        {"JPG matches the name", setOf("Holiday.JPG", {"/x/a"}), {}, "JPG", true},
        {"JPG matches only a path", setOf("Holiday", {"/x/a", "/y/IMG_1.Jpg"}), {}, "JPG", true},
        {"third path only", setOf("a", {"/p/1", "/p/2", "/p/needle/3"}), {}, "needle", true},
        {"nothing matches", setOf("a", {"/p/1", "/p/2"}), {}, "zzz", false},
        {"non-ASCII needle against an upper-case name", setOf("CAFÉ.txt", {}), {}, "é", true},
        {"ASCII needle against a non-ASCII name", setOf("Ärger-Notes.TXT", {}), {}, "notes", true},
        {"one blank", setOf("a b", {}), {}, " ", true},
        {"one blank, in a path", setOf("ab", {"/p/a b"}), {}, " ", true},
        {"one blank, nowhere", setOf("ab", {"/p/ab"}), {}, " ", false},
        {"no paths: the name only", setOf("name", {}), {}, "path", false},
        {"NFD name against an NFC needle", setOf(nfdCafe, {}), {}, "café", true},
        {"NFC name against an NFD needle", setOf("Café Menu.txt", {}), {}, "cafe\xCC\x81", true},
        {"invalid UTF-8 in the name, ASCII needle", setOf("Bad\xFF\xFEName.txt", {}), {}, "name", true},
        {"invalid UTF-8 in the name: searched as bytes", setOf("Bad\xFF\xC3\xA9.txt", {}), {}, "é", true},
        {"invalid UTF-8 in the name: only ASCII letters folded", setOf("Bad\xFF\xC3\x89.txt", {}), {}, "é", false},
        {"needle with a line feed", setOf("two\nLINES", {}), {}, "two\nlines", true},
        {"needle with a line feed, absent", setOf("two lines", {}), {}, "two\nlines", false},
        {"punctuation is not folded", setOf("a@b", {}), {}, "@", true},
        {"a bracket does not match a backtick", setOf("a`b", {}), {}, "@", false},
        {"Ä finds ä", setOf("\xC3\x84rger.txt", {}), {}, "\xC3\xA4rger", true},
        {"ä finds Ä", setOf("\xC3\xA4rger.txt", {}), {}, "\xC3\x84RGER", true},
        {"Ä does not find a", setOf("\xC3\x84rger.txt", {}), {}, "arger", false},
        {"ß does not find ss", setOf("Stra\xC3\x9F" "e.txt", {}), {}, "strasse", false},
        {"ss does not find ß", setOf("STRASSE.txt", {}), {}, "stra\xC3\x9F" "e", false},
        {"capital ẞ finds ß", setOf("STRA\xE1\xBA\x9E" "E.txt", {}), {}, "stra\xC3\x9F" "e", true},
        {"Greek capitals find small letters", setOf("\xCE\x91\xCE\x98\xCE\x97\xCE\x9D\xCE\x91.jpg", {}), {},
         "\xCE\xB1\xCE\xB8\xCE\xB7\xCE\xBD\xCE\xB1", true},  // ΑΘΗΝΑ, αθηνα
        {"Cyrillic capitals find small letters", setOf("x", {"/\xD0\x9C\xD0\x98\xD0\xA0/a"}), {},
         "\xD0\xBC\xD0\xB8\xD1\x80", true},  // МИР, мир
        {"Kelvin sign finds k", setOf("5 \xE2\x84\xAA.txt", {}), {}, "5 k", true},
        {"digits in a non-ASCII name", setOf("Caf\xC3\xA9 12.txt", {}), {}, "\xC3\xA9 12", true},
        {"digits: 12 does not find 1 2", setOf("Caf\xC3\xA9 12.txt", {}), {}, "1 2", false},
        {"mixed case in a non-ASCII path", setOf("x", {"/CaF\xC3\x89/IMG.JPG"}), {}, "caf\xC3\xA9/img", true},
        {"non-ASCII needle against ASCII texts", setOf("cafe", {"/cafe/x"}), {}, "caf\xC3\xA9", false},
        {"a name does not run into its path", setOf("Caf\xC3\xA9", {"/x"}), {}, "\xC3\xA9/x", false},
        {"needle with a line feed, non-ASCII text", setOf("\xC3\x89t\xC3\xA9\r\nB", {}), {}, "\xC3\xA9\r\nb", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> needle;
        if (c.searchText && !c.searchText->empty())
            needle = lowercasedForSearch(*c.searchText);
        EXPECT_EQ(matchesFilter(c.group, c.types, needle), c.passes);
    }
}

// The fold without a string of its own gives what the case mapping of whole
// strings followed by composition gives.
TEST(FilterMatching, FoldingIsLowerCaseThenComposed)
{
    struct Case {
        std::string text, folded;
    };
    const std::vector<Case> cases = {
        {"ABC 12", "abc 12"},
        {"\xC3\x84rger", "\xC3\xA4rger"},                               // Ärger
        {"A\xCC\x88rger", "\xC3\xA4rger"},                              // A + combining diaeresis
        {"\xC3\x84\xCC\x84", "\xC7\x9F"},                                 // Ä + combining macron: ǟ
        {"\xC3\x97\xC3\x9E\xC3\xBF", "\xC3\x97\xC3\xBE\xC3\xBF"},            // ×Þÿ: × stays
        {"Caf\xC3\x89\xC3", "caf\xC3\x89\xC3"},                          // cut short: not UTF-8
        {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},                         // ß stays
        {"STRA\xE1\xBA\x9E" "E", "stra\xC3\x9F" "e"},                    // capital ẞ
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                         // İ: i and a combining dot
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                         // ΣΑ: sigma not final
        {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // ПРИВЕТ
        {"\xE2\x84\xAA", "k"},                                           // Kelvin sign
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                                 // fullwidth A: no width folding
        {"Bad\xFF\xC3\x89", "bad\xFF\xC3\x89"},                            // not UTF-8: ASCII letters only
        {"", ""},
        {std::string(300, 'X').append("\xC3\x89"), std::string(300, 'x').append("\xC3\xA9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(lowercasedForSearch(c.text), c.folded);
        EXPECT_EQ(referenceFold(c.text), c.folded);
        std::string appended = "x";
        appendLowercasedForSearch(appended, c.text);
        EXPECT_EQ(appended, "x" + c.folded);
    }
}

// Text below U+0100 is folded without the whole-string mapping: every
// character there, capital or not, beside ASCII letters, folds as it does.
TEST(FilterMatching, LatinOneFoldsAsTheCaseMappingDoes)
{
    for (unsigned code = 0x80; code <= 0xFF; ++code) {
        const std::string character{static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
        const auto text = "Q" + character + "e/" + character;
        SCOPED_TRACE(code);
        EXPECT_EQ(lowercasedForSearch(text), referenceFold(text));
    }
}

TEST(FilterMatching, TheSearchIndexAndTheSetTestMatchTheReference)
{
    // Texts from pieces that exercise every branch of the set test: case,
    // composed and decomposed accents, letters whose lower case changes
    // length or leaves ASCII, line breaks and bytes that are not UTF-8; one
    // index over many sets, so that no match may run from one set into the next.
    const std::vector<std::string> pieces = {
        "a", "B", "photo", "PHOTO ", "Caf\xC3\xA9", "cafe\xCC\x81", "\xC3\x89t\xC3\xA9", "\xE2\x84\xAA",  // Kelvin sign
        "\xC4\xB0",  // I with dot above
        "\xC3\x9F", "SS", "\r\n", "\n", "/", " ", ".JPG", "\xFF", "\xC3", "x\x80y", "1", "10",
        "\xCE\xA3", "\xCE\x9F", "\xCF\x82",  // Σ, Ο, ς
        "\xD0\x96", "\xD0\xB6",               // Ж, ж
        "\xC3\x84", "A\xCC\x88", "\xE1\xBA\x9E"};
    std::mt19937 random(20261215);
    auto text = [&](std::size_t most) {
        std::string result;
        const std::size_t count = random() % (most + 1);
        for (std::size_t i = 0; i < count; ++i)
            result += pieces[random() % pieces.size()];
        return result;
    };
    std::vector<std::shared_ptr<const DuplicateGroup>> groups;
    for (int i = 0; i < 400; ++i) {
        std::vector<std::string> paths;
        for (std::size_t k = random() % 4; k > 0; --k)
            paths.push_back("/" + text(4));
        groups.push_back(std::make_shared<const DuplicateGroup>(setOf(text(5), paths)));
    }
    const SearchIndex index(groups);
    const std::set<std::string, std::less<>> noTypes;
    for (int n = 0; n < 300; ++n) {
        const std::string searchText = n == 0 ? std::string("e") : text(2);
        if (searchText.empty())
            continue;
        const std::string needle = referenceFold(searchText);
        SCOPED_TRACE(::testing::PrintToString(searchText));
        EXPECT_EQ(lowercasedForSearch(searchText), needle);
        std::vector<std::uint32_t> expected;
        for (std::uint32_t i = 0; i < groups.size(); ++i) {
            if (referenceMatch(*groups[i], needle))
                expected.push_back(i);
            EXPECT_EQ(matchesFilter(*groups[i], noTypes, needle), referenceMatch(*groups[i], needle));
        }
        const auto found = index.matching(needle);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, expected);
    }

    // A NUL byte could join two texts of the index: such a needle is left to
    // the set test.
    EXPECT_EQ(index.matching(std::string("a\0b", 3)), std::nullopt);
    EXPECT_EQ(SearchIndex({}).matching("a"), std::vector<std::uint32_t>{});
}

TEST(FilterMatching, ASCIISearchHasThreeAnswers)
{
    struct Case {
        std::string text, needle;
        ASCIISearch answer;
    };
    const std::vector<Case> cases = {
        {"Holiday.JPG", "jpg", ASCIISearch::found},   {"Holiday.JPG", "png", ASCIISearch::notFound},
        {"abc", "", ASCIISearch::found},              {"ab", "abc", ASCIISearch::notFound},
        {"", "", ASCIISearch::found},                 {"JPG", "jpg", ASCIISearch::found},
        {"Café", "caf", ASCIISearch::notASCII},       {"x\x80", "x", ASCIISearch::notASCII},
        {"[]", "{}", ASCIISearch::notFound},          {"A_B", "a_b", ASCIISearch::found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.needle);
        EXPECT_EQ(asciiContainsIgnoringCase(c.text, c.needle), c.answer);
    }
}

}  // namespace geminor::test
