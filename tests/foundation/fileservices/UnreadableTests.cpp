/*
 * Checks how the folder walk and the hashes behave when permissions deny access. Each test first
 * builds its tree with full rights, then takes rights away with chmod, and only then calls
 * FileServices inside runUnprivileged, since root would ignore the mode bits. The callbacks reduce
 * their findings to one string, which is compared afterwards.
 */
#include "foundation/FileServices.h"
#include "foundation/fileservices/FileTree.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <sys/stat.h>

using geminor::FileServices;
using geminor::testing::FileTree;
using geminor::testing::runUnprivileged;

namespace {

// "F <path>" per file and "U <path>" per unreadable folder, sorted.
std::string describe(const FileServices::EnumerationResult& result)
{
    std::vector<std::string> lines;
    for (const auto& file : result.files)
        lines.push_back("F " + file.path);
    for (const auto& folder : result.unreadableDirectories)
        lines.push_back("U " + folder);
    // Sorting makes the text independent of the order in which workers find entries. "F" sorts
    // before "U", so files come first.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// Lets other users pass through the tree's root. Without it, the unprivileged run could be stopped
// there and never meet the folder or file under test.
void makeReachable(const FileTree& tree)
{
    ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
}

}  // namespace

TEST(UnreadableFolders, AreReportedAndTheWalkGoesOn)
{
    FileTree tree;
    makeReachable(tree);
    tree.file("open/a.txt");
    tree.file("closed/inside.txt");
    tree.file("open/deeper/closed too/x");
    tree.file("open/deeper/b.txt");
    ASSERT_EQ(::chmod(tree.path("closed").c_str(), 0), 0);
    // Mode 0311 leaves other users only the search right: the folder can be entered by name but
    // not listed. It must be reported just like the fully closed one. Both chmod calls come after
    // the files are made, as creating them needs those rights.
    ASSERT_EQ(::chmod(tree.path("open/deeper/closed too").c_str(), 0311), 0);  // no read right
    for (std::int64_t workers : {1, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        auto text = runUnprivileged([&] {
            return describe(FileServices::enumerateFiles(tree.root().string(), {}, workers, nullptr));
        });
        ASSERT_TRUE(text.has_value());
        // Neither "inside.txt" nor "x" appears, while "b.txt", beside a closed folder, does. Both
        // worker counts must give this same text.
        EXPECT_EQ(*text, "F " + tree.path("open/a.txt") + "\nF " + tree.path("open/deeper/b.txt") + "\nU "
                             + tree.path("closed") + "\nU " + tree.path("open/deeper/closed too") + "\n");
    }
}

TEST(UnreadableFolders, UnreadableRootGivesOnlyTheRoot)
{
    FileTree tree;
    makeReachable(tree);
    tree.file("root/a.txt");
    ASSERT_EQ(::chmod(tree.path("root").c_str(), 0), 0);
    auto text = runUnprivileged([&] { return describe(FileServices::enumerateFiles(tree.path("root"), {}, 2, nullptr)); });
    ASSERT_TRUE(text.has_value());
    // The starting folder is reported like any other unreadable one, so a caller can tell it from
    // an empty folder, which would give an empty text.
    EXPECT_EQ(*text, "U " + tree.path("root") + "\n");
}

TEST(UnreadableFiles, GiveNoHash)
{
    FileTree tree;
    makeReachable(tree);
    const auto path = tree.file("secret", "abc");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    auto text = runUnprivileged([&] {
        // Each function that wrongly returns a hash adds its name, so a failure shows which one
        // did.
        std::string out;
        out += geminor::headHashMD5(path, 3) ? "head " : "";
        out += geminor::tailHashMD5(path, 3) ? "tail " : "";
        out += FileServices::generateContentHash(path, 3, 3) ? "sampled " : "";
        out += FileServices::calculateFullMD5(path) ? "md5 " : "";
        out += FileServices::calculateFullSHA256(path) ? "sha256 " : "";
        return out;
    });
    // Needed before the comparison: an empty string counts as success only if the unprivileged run
    // really delivered a result.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "");
}
