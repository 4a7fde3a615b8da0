#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "model/FilterMatching.h"
#include "model/SearchText.h"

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> needle;
        if (c.searchText && !c.searchText->empty())
            needle = lowercasedForSearch(*c.searchText);
        EXPECT_EQ(matchesFilter(c.group, c.types, needle), c.passes);
    }
}

TEST(FilterMatching, TheSearchIndexFindsWhatTheSetTestPasses)
{
    // Texts from pieces that exercise every branch of the set test: case,
    // composed and decomposed accents, letters whose lower case changes
    // length or leaves ASCII, line breaks and bytes that are not UTF-8; one
    // index over many sets, so that no match may run from one set into the next.
    const std::vector<std::string> pieces = {
        "a", "B", "photo", "PHOTO ", "Caf\xC3\xA9", "cafe\xCC\x81", "\xC3\x89t\xC3\xA9", "\xE2\x84\xAA",  // Kelvin sign
        "\xC4\xB0",  // I with dot above
        "\xC3\x9F", "SS", "\r\n", "\n", "/", " ", ".JPG", "\xFF", "\xC3", "x\x80y", "1", "10"};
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
        const std::string needle = lowercasedForSearch(searchText);
        SCOPED_TRACE(testing::PrintToString(searchText));
        std::vector<std::uint32_t> expected;
        for (std::uint32_t i = 0; i < groups.size(); ++i)
            if (matchesFilter(*groups[i], noTypes, needle))
                expected.push_back(i);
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
