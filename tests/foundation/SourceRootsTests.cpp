/*
 * Checks containingSourceRoot against a table: it returns the longest of the given roots that
 * holds the path, or nothing when no root does.
 */
#include "foundation/SourceRoots.h"

#include <gtest/gtest.h>

namespace geminor {
namespace {

TEST(ContainingSourceRoot, PicksTheLongestRootThatHoldsThePath) {
    const std::string composed = "/M\xC3\xBCsic";     // "Müsic" with a precomposed ü
    const std::string decomposed = "/Mu\xCC\x88sic";  // the same name, u and a combining diaeresis
    struct Case {
        const char* label;
        std::string path;
        std::vector<std::string> roots;
        std::optional<std::string> expected;
    };
    // A root holds a path only at a component boundary, so /Photos doesn't hold /Photos2/a.jpg
    // although the text begins alike. The order of the roots decides nothing: /a/b/c wins from the
    // middle of its list. Names are compared as bytes, so both spellings of the same name count as
    // different folders.
    const std::vector<Case> cases = {
        {"the root itself", "/Photos", {"/Photos"}, "/Photos"},
        {"a file below", "/Photos/a.jpg", {"/Photos"}, "/Photos"},
        {"a sibling sharing the prefix", "/Photos2/a.jpg", {"/Photos"}, std::nullopt},
        {"slash holds every absolute path", "/srv/a.jpg", {"/"}, "/"},
        {"slash loses to a longer root", "/srv/a.jpg", {"/", "/srv"}, "/srv"},
        {"the deepest of nested roots", "/a/b/c/d.jpg", {"/a", "/a/b/c", "/a/b"}, "/a/b/c"},
        {"the first of equally long roots", "/a/x", {"/a", "/a"}, "/a"},
        {"no roots", "/a/x", {}, std::nullopt},
        {"a relative path under slash", "a/x", {"/"}, std::nullopt},
        {"only the byte-equal spelling", composed + "/x.flac", {decomposed, composed}, composed},
        {"the other spelling holds nothing", decomposed + "/x.flac", {composed}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(containingSourceRoot(c.path, c.roots), c.expected);
    }
}

}  // namespace
}  // namespace geminor
