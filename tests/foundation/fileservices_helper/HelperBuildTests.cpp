// FileServices as the helper uses it: the same walk and hashes, its own
// worker count, no cancellation, no progress.

#include "foundation/FileServices.h"
#include "foundation/fileservices/FileTree.h"
#include "support/TestDigest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using geminor::FileServices;
using geminor::testing::FileTree;
using geminor::test::textOf;

// The count is taken only from a JSON integer of at least 1; everything else falls back to 2. The
// text "4" isn't converted and 3.5 isn't cut to 3.
TEST(HelperFileServices, WorkerCountFromTheHelpersOwnDefaults)
{
    FileTree tree;
    struct Case {
        const char* name;
        const char* contents;  // nullptr: no file
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"no file", nullptr, 2},
        {"not JSON", "{", 2},
        {"no key", R"({"other": 7})", 2},
        {"zero", R"({"enumerationWorkers": 0})", 2},
        {"negative", R"({"enumerationWorkers": -3})", 2},
        {"one", R"({"enumerationWorkers": 1})", 1},
        {"six", R"({"enumerationWorkers": 6})", 6},
        {"text", R"({"enumerationWorkers": "4"})", 2},
        {"fraction", R"({"enumerationWorkers": 3.5})", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = tree.root() / (std::string(c.name) + ".json");
        // With no contents the path is passed on without a file behind it. Otherwise the temporary
        // stream closes at the end of the statement, so the text is on disk before it is read.
        if (c.contents)
            std::ofstream(file) << c.contents;
        EXPECT_EQ(FileServices::enumerationWorkerCount(file), c.expected);
    }
}

TEST(HelperFileServices, EnumerationAppliesTheSameRules)
{
    FileTree tree;
    // One entry per rule: hidden files, the excluded "skip" and the trash folder are left out, and
    // so is the bundle despite its upper-case extension. "skipped" stays, because an exclusion
    // matches whole path components and not a mere prefix. The photo library is entered.
    tree.file("a.txt");
    tree.file(".hidden");
    tree.file("skip/x");
    tree.file("skipped/x");
    tree.file("Geminor-Trash/x");
    tree.file("Bundle.APP/x");
    tree.file("My.photoslibrary/p.jpg");
    tree.folder("locked");
    // The settings file lies inside the walked tree, so it has to appear among the results too.
    const std::string defaults = tree.file("defaults.json", R"({"enumerationWorkers": 3})");
    auto result = FileServices::enumerateFilesForHelper(tree.root().string(), {tree.path("skip")}, defaults);
    std::vector<std::string> paths;
    for (const auto& file : result.files) {
        paths.push_back(file.path);
        // The flag must be set for the file in the photo library and clear for every other one.
        EXPECT_EQ(file.isInProtectedContainer, file.path == tree.path("My.photoslibrary/p.jpg"));
    }
    // Byte order puts the capital "M" before "a", which is why the library file leads the expected
    // list.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{tree.path("My.photoslibrary/p.jpg"), tree.path("a.txt"),
                                               tree.path("defaults.json"), tree.path("skipped/x")}));
    EXPECT_TRUE(result.unreadableDirectories.empty());

    auto missing = FileServices::enumerateFilesForHelper(tree.path("missing"), {}, defaults);
    EXPECT_TRUE(missing.files.empty());
    // A missing starting folder isn't silently empty: its path is returned as unreadable.
    EXPECT_EQ(missing.unreadableDirectories, std::vector<std::string>{tree.path("missing")});
}

TEST(HelperFileServices, SameHashesAsTheApplication)
{
    FileTree tree;
    const auto path = tree.file("abc", "abc");
    // The digests are the same literals as in the application's hashing tests, so both uses are
    // held to one result for "abc".
    EXPECT_EQ(textOf(FileServices::generateContentHash(path, 3, 3)), "e58e96f6a1864258fc0f25148e81c086");
    EXPECT_EQ(textOf(FileServices::calculateFullMD5(path)), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(textOf(FileServices::calculateFullSHA256(path)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A folder gives no hash here either.
    EXPECT_EQ(FileServices::calculateFullMD5(tree.root().string()), std::nullopt);
}
