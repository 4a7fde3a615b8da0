/*
 * Checks how an export of duplicate sets becomes groups of local paths under a folder on this
 * machine. The first tests create no files and pin the string rules: trimming slashes, normalising
 * a folder, joining an exported path to a root. The HerdlineResolutionOnDisk tests build a
 * temporary tree, because whether two spellings are one file, or a link leads out, depends on the
 * disk. Sets pass from exportOf into resolveGroups, with the local root as a separate argument,
 * and come back as groups with counts of rejected paths and collapsed sets.
 */
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/HerdlineImport.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace geminor {
namespace {

using Export = HerdlineDuplicateExport;
namespace HI = HerdlineImport;

// Both names look the same but differ in bytes: here é is one code point, in nfd it is a plain e
// followed by a combining accent.
const std::string nfc = "caf\u00e9.txt";
const std::string nfd = "cafe\u0301.txt";

// Takes the mount first, while the aggregate below stores the subpath before it. Both are strings,
// so a swap would still compile.
Export::FilesystemRoot rootOf(std::string mount, std::string subpath, std::optional<std::string> filespace = {})
{
    return {"posix", std::move(filespace), std::nullopt, std::move(subpath), std::move(mount)};
}

// The /mnt mount is only filler: expected paths lie under the root handed to the resolver, not
// under /mnt.
Export exportOf(std::vector<Export::DuplicateSet> sets)
{
    Export result;
    result.filesystemRoot = rootOf("/mnt", "");
    result.sets = std::move(sets);
    return result;
}

// Keeps the group's order, so comparing the result also checks which path comes first.
std::vector<std::string> pathsOf(const HI::ResolvedGroup& group)
{
    std::vector<std::string> paths;
    for (const auto& copy : group.paths)
        paths.push_back(copy.path);
    return paths;
}

// The added slash stops a sibling from matching: /t/root2/a does not lie under /t/root. The folder
// must come without a trailing slash. Equality counts as under, which a copy directly in the root
// needs when its parent is checked.
bool liesUnder(const std::string& path, const std::string& folder)
{
    return path == folder || path.starts_with(folder + "/");
}

std::string realPathOf(const std::string& path)
{
    // Given a null buffer, realpath allocates the result, which must be freed here. It returns
    // null when the path does not resolve, for instance when it is missing; that becomes an empty
    // string, and free accepts null.
    char* resolved = ::realpath(path.c_str(), nullptr);
    std::string text = resolved ? resolved : "";
    std::free(resolved);
    return text;
}

TEST(HerdlineResolution, RootPathsAndKeys)
{
    // The flag decides whether leading slashes stay; trailing ones go either way. A string of
    // slashes alone counts as trailing and ends up empty even with the flag set.
    EXPECT_EQ(HI::trimSlashes("//a/b//", true), "//a/b");
    EXPECT_EQ(HI::trimSlashes("//a/b//", false), "a/b");
    EXPECT_EQ(HI::trimSlashes("///", true), "");

    struct Case {
        const char* name;
        Export::FilesystemRoot root;
        std::string path;
        std::string key;
    };
    // A non-empty filespace gives the key on its own; otherwise the key ends in the normalised
    // path. Dot-dot is resolved after mount and subpath are joined: /mnt/pool with a/../../b/./c/
    // climbs from /mnt/pool/a to /mnt, then descends to /mnt/b/c. Climbing above / stays at /.
    const std::vector<Case> cases{
        {"mount and subpath", rootOf("/mnt/pool/", "/projects/"), "/mnt/pool/projects",
         "app.norvale.geminor.herdlineRoot.posix./mnt/pool/projects"},
        {"subpath /", rootOf("/mnt/pool", "/"), "/mnt/pool", "app.norvale.geminor.herdlineRoot.posix./mnt/pool"},
        {"empty subpath", rootOf("/mnt/pool//", ""), "/mnt/pool", "app.norvale.geminor.herdlineRoot.posix./mnt/pool"},
        {"filespace", rootOf("/mnt/pool", "p", "fs one"), "/mnt/pool/p",
         "app.norvale.geminor.herdlineRoot.filespace.fs one"},
        {"empty filespace keys by path", rootOf("/mnt/pool", "p", ""), "/mnt/pool/p",
         "app.norvale.geminor.herdlineRoot.posix./mnt/pool/p"},
        // A root is a folder the import makes a source folder: written plainly.
        {"mount /", rootOf("/", ""), "/", "app.norvale.geminor.herdlineRoot.posix./"},
        {"mount / and subpath /", rootOf("/", "/"), "/", "app.norvale.geminor.herdlineRoot.posix./"},
        {"dot-dot leads elsewhere", rootOf("/mnt/pool/../../../etc", ""), "/etc",
         "app.norvale.geminor.herdlineRoot.posix./etc"},
        {"dot-dot in the subpath", rootOf("/mnt/pool", "a/../../b/./c/"), "/mnt/b/c",
         "app.norvale.geminor.herdlineRoot.posix./mnt/b/c"},
        {"relative mount", rootOf("mnt", "p"), "/mnt/p", "app.norvale.geminor.herdlineRoot.posix./mnt/p"},
        {"empty mount", rootOf("", ""), "/", "app.norvale.geminor.herdlineRoot.posix./"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(HI::rootPath(row.root), row.path);
        EXPECT_EQ(HI::rootStorageKey(row.root), row.key);
    }
}

TEST(HerdlineResolution, FoldersAreNormalised)
{
    struct Case {
        std::string path;
        std::optional<std::string> folder;
    };
    // Three dots are an ordinary name. The last two rows sit on either side of the length limit: a
    // slash and PATH_MAX - 1 letters make exactly PATH_MAX bytes and pass, one more byte is
    // refused.
    const std::vector<Case> cases{
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b"},
        {"//a//./b/", "/a/b"},
        {"/a/../..", "/"},
        {"/..", "/"},
        {"", "/"},
        {"a/b", "/a/b"},
        {"/a/.../b", "/a/.../b"},
        {"/a\tb", std::nullopt},
        {"/a\x7f", std::nullopt},
        {"/" + std::string(PATH_MAX - 1, 'x'), "/" + std::string(PATH_MAX - 1, 'x')},
        {"/" + std::string(PATH_MAX, 'x'), std::nullopt},
    };
    for (const auto& row : cases) {
        // Shortens the trace for the rows about PATH_MAX long. Starting at 0 is valid for the
        // empty path too.
        SCOPED_TRACE(row.path.substr(0, 40));
        EXPECT_EQ(HI::normalisedFolder(row.path), row.folder);
    }
}

TEST(HerdlineResolution, LocalPathsStayUnderTheRoot)
{
    struct Case {
        std::string root;
        std::string exported;
        std::optional<std::string> local;
    };
    // Unlike a folder, an exported path with a dot-dot is refused instead of resolved, even a/..,
    // which would end at the root itself. A single name may have 255 bytes but not 256.
    const std::vector<Case> cases{
        {"/r/", "/a/b", "/r/a/b"},
        {"/r", "a/b", "/r/a/b"},
        {"/r//", "//a//b/", "/r/a/b"},
        {"/r", "", "/r"},
        {"/r", "/", "/r"},
        {"/r", "a/./b", "/r/a/b"},
        {"/", "x", "/x"},
        {"/r", nfd, "/r/" + nfd},  // bytes kept: on Linux the NFD name is another file
        {"/r", "../x", std::nullopt},
        {"/r", "a/../../x", std::nullopt},
        {"/r", "a/..", std::nullopt},
        {"/r", "a\nb", std::nullopt},
        {"/r", "a/b\x7f", std::nullopt},
        {"/r", std::string(256, 'n'), std::nullopt},
        {"/r", std::string(255, 'n'), "/r/" + std::string(255, 'n')},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.root + " + " + row.exported);
        EXPECT_EQ(HI::localPath(row.root, row.exported), row.local);
    }
}

TEST(HerdlineResolution, SampleIsTheFirstPathThatMaps)
{
    // h0 has no paths and ../out leaves the root, so the search moves on to in/a and never needs
    // h2.
    const auto sample = HI::sampleLocalPath(
        exportOf({{"h0", 1, 0, {}}, {"h1", 1, 2, {"../out", "in/a"}}, {"h2", 1, 2, {"b"}}}), "/r");
    EXPECT_EQ(sample, std::optional<std::string>("/r/in/a"));
    EXPECT_EQ(HI::sampleLocalPath(exportOf({{"h0", 1, 0, {}}}), "/r"), std::nullopt);
}

// Gives each test a root holding a folder "in" and a link "out" that leads to a sibling folder
// outside the root.
class HerdlineResolutionOnDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Creates the root as well, which must exist before the link can be placed in it.
        std::filesystem::create_directories(root + "/in");
        std::filesystem::create_directories(outside);
        std::filesystem::create_directory_symlink(outside, root + "/out");
    }
    void touch(const std::string& relative) { testing::writeFile(root + "/" + relative, "x"); }

    // Must stay declared before root and outside: members are initialised in declaration order,
    // and both take their value from this folder's path.
    testing::TempFolder folder;
    std::string root = (folder.path() / "root").string();
    std::string outside = (folder.path() / "outside").string();
};

TEST_F(HerdlineResolutionOnDisk, SetsAreMappedWithRejectsAndSpellingsCounted)
{
    // Folder "in" gets only the NFC spelling while "both" gets the two as separate files, so the
    // same pair of names merges in one and stays apart in the other.
    touch("in/" + nfc);
    touch("both/" + nfc);
    touch("both/" + nfd);
    struct Case {
        const char* name;
        Export::DuplicateSet set;
        std::vector<std::vector<std::string>> groups;
        std::int64_t collapsed;
        std::int64_t rejected;
    };
    // Rejections count paths, but collapsed counts sets that merging leaves with fewer than two
    // paths. So the last row reports 0 although two of its spellings merge: in/z and the NFC name
    // still form a group. The other files named need not exist.
    const std::vector<Case> cases{
        {"plain set, primary first", {"h", 4, 2, {"/in/b", "in/a"}}, {{root + "/in/b", root + "/in/a"}}, 0, 0},
        {"one path is not a set", {"h", 4, 1, {"in/a"}}, {}, 0, 0},
        {"a link inside the root that leads out", {"h", 4, 3, {"out/f", "in/f", "in/g"}},
         {{root + "/in/f", root + "/in/g"}}, 0, 1},
        {"escapes and control characters", {"h", 4, 4, {"../x", "a/../../x", "a/..", "in/a\nb"}}, {}, 0, 4},
        {"NFC and NFD with one spelling on disk", {"h", 4, 2, {"in/" + nfd, "in/" + nfc}}, {}, 1, 0},
        {"NFC and NFD as distinct files", {"h", 4, 2, {"both/" + nfc, "both/" + nfd}},
         {{root + "/both/" + nfc, root + "/both/" + nfd}}, 0, 0},
        {"exact repeats", {"h", 4, 2, {"in/a", "/in/a"}}, {}, 1, 0},
        {"three paths of which two collapse", {"h", 4, 3, {"in/z", "in/" + nfc, "in/" + nfd}},
         {{root + "/in/z", root + "/in/" + nfc}}, 0, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The trailing slash must not show up as a double slash in the results.
        const auto resolution = HI::resolveGroups(exportOf({row.set}), root + "/");
        std::vector<std::vector<std::string>> groups;
        for (const auto& group : resolution.groups) {
            groups.push_back(pathsOf(group));
            EXPECT_EQ(group.assetID, "h-4");
            // The primary is the first path that survives: in the row with the link, out/f is
            // rejected and in/f takes its place.
            EXPECT_EQ(group.primaryPath, group.paths.front().path);
            for (std::size_t i = 0; i < group.paths.size(); ++i) {
                EXPECT_EQ(group.paths[i].isPrimary, i == 0);
                // The size comes from the export's 4, not from the disk, where touch writes a
                // single byte.
                EXPECT_EQ(group.paths[i].fileSize, 4u);
            }
        }
        EXPECT_EQ(groups, row.groups);
        EXPECT_EQ(resolution.collapsedCount, row.collapsed);
        EXPECT_EQ(resolution.rejectedCount, row.rejected);

        // The import's way, giving up the decoded sets as it goes: the same groups.
        auto decoded = exportOf({row.set, row.set});
        // The set is given twice, so groups and counts double; equal sets are not merged with each
        // other.
        const auto releasing = HI::resolveGroupsReleasingSets(decoded, root + "/");
        EXPECT_TRUE(decoded.sets.empty());
        ASSERT_EQ(releasing.groups.size(), 2 * resolution.groups.size());
        // The modulo maps both halves back to the single run: with one group, 0 and 1 both compare
        // with group 0. When there are no groups the loop body never runs, and max keeps the
        // divisor from being zero.
        for (std::size_t i = 0; i < releasing.groups.size(); ++i)
            EXPECT_EQ(releasing.groups[i], resolution.groups[i % std::max<std::size_t>(resolution.groups.size(), 1)]);
        EXPECT_EQ(releasing.collapsedCount, 2 * row.collapsed);
        EXPECT_EQ(releasing.rejectedCount, 2 * row.rejected);
    }
}

TEST_F(HerdlineResolutionOnDisk, RootsAreResolvedNormalised)
{
    touch("in/a");
    touch("in/b");
    // A dot-dot is allowed in the chosen root, where it is resolved before the paths are joined to
    // it.
    const auto resolution = HI::resolveGroups(exportOf({{"h", 4, 2, {"in/a", "in/b"}}}), root + "/in/../.");
    ASSERT_EQ(resolution.groups.size(), 1u);
    EXPECT_EQ(pathsOf(resolution.groups[0]), (std::vector<std::string>{root + "/in/a", root + "/in/b"}));
}

TEST_F(HerdlineResolutionOnDisk, ALargeSetResolvesInProportionToItsSize)
{
    // Each step per path is a look-up: a set of 100,000 paths took half a
    // minute when every path was compared with every other.
    Export::DuplicateSet set{"h", 4, 0, {}};
    // The set's own count is left at 0, yet its paths must all be resolved.
    constexpr std::size_t count = 100'000;
    for (std::size_t i = 0; i < count; ++i)
        set.paths.push_back("in/file" + std::to_string(i) + (i % 2 ? nfc : nfd));
    // Index 0 is even and so used the NFD name, which makes this an exact repeat: 100,001 paths go
    // in and 100,000 come out.
    set.paths.push_back("in/file0" + nfd);  // a repeat
    const auto large = exportOf({set});
    // Started after the export is built and copied, so only the resolving is timed.
    const auto start = std::chrono::steady_clock::now();
    const auto resolution = HI::resolveGroups(large, root);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(resolution.groups.size(), 1u);
    EXPECT_EQ(resolution.groups[0].paths.size(), count);
    EXPECT_LT(seconds, 10.0);

    // Stopped before it began: nothing resolved.
    const auto stopped = HI::resolveGroups(large, root, [] { return true; });
    EXPECT_TRUE(stopped.groups.empty());
}

// An export whose every set points outside the folder writes a few lines by
// set and one in all, not one per set.
TEST_F(HerdlineResolutionOnDisk, PathsOutsideTheFolderAreLoggedByTheFirstSetsAndInAll)
{
    // Each set loses one path and keeps two, so 2000 rejections are expected while every set still
    // has enough paths for a group.
    std::vector<Export::DuplicateSet> sets;
    for (int index = 0; index < 2000; ++index)
        sets.push_back({"h" + std::to_string(index), 4, 3, {"../x", "in/a", "in/b"}});
    // Has to exist before the resolving starts, or its warnings would be missed.
    geminor::testing::LogCapture log;
    const auto resolution = HI::resolveGroups(exportOf(sets), root);
    EXPECT_EQ(resolution.rejectedCount, 2000);
    const auto lines = log.linesContaining("WARNING", "pointed outside the chosen folder");
    // Five lines for single sets plus the total. This must be an ASSERT, since front and back
    // below are undefined on an empty vector.
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.front(), "Herdline import: 1 path(s) of set h0 pointed outside the chosen folder and were skipped");
    EXPECT_EQ(lines.back(),
              "Herdline import: 2000 path(s) of 2000 sets pointed outside the chosen folder and were skipped in all");
}

TEST_F(HerdlineResolutionOnDisk, NoGeneratedExportRecordsAPathOutsideTheRoot)
{
    touch("in/" + nfc);
    touch("in/" + nfd);
    // Mixes steps that climb, the link that leads out, control characters, both spellings, and
    // names of 300 and 255 bytes, one over the limit and one at it.
    const std::vector<std::string> pieces{"..", ".", "", "/", "in", "out", "x", std::string(300, 'l'),
                                          std::string(255, 'k'), "a\x01", "\t", nfc, nfd, "..."};
    // The fixed seed lets a failing round come up again when the same build is rerun.
    std::mt19937 random(20261215);
    // The temporary folder may itself be reached through a link, so resolved parents are compared
    // with the resolved root.
    const auto realRoot = realPathOf(root);
    for (int round = 0; round < 1000; ++round) {
        Export generated;
        generated.filesystemRoot = rootOf("/mnt", "");
        for (int s = 0; s < 3; ++s) {
            Export::DuplicateSet set{"h" + std::to_string(s), 1, 0, {}};
            const auto count = 1 + random() % 4;
            for (std::size_t p = 0; p < count; ++p) {
                std::string path;
                // Zero parts give an empty path. The slash between parts is optional, so ".." and
                // "." can also join into the ordinary name "...".
                const auto parts = random() % 5;
                for (std::size_t c = 0; c < parts; ++c)
                    path += (random() % 2 ? "/" : "") + pieces[random() % pieces.size()];
                set.paths.push_back(path);
            }
            generated.sets.push_back(std::move(set));
        }
        const auto resolution = HI::resolveGroups(generated, root);
        for (const auto& group : resolution.groups) {
            for (const auto& copy : group.paths) {
                SCOPED_TRACE(copy.path);
                // Compares text only, so a path through the link, such as out/x, would pass; the
                // check of the resolved parent catches that.
                ASSERT_TRUE(liesUnder(copy.path, root));
                // The parent is resolved because the file itself often does not exist, and
                // realPathOf would then return nothing to compare.
                const auto parent = std::filesystem::path(copy.path).parent_path().string();
                const auto realParent = realPathOf(parent);
                // Empty means the parent folder is not on disk, so no link can be followed and the
                // text check has to do.
                if (!realParent.empty()) {
                    ASSERT_TRUE(liesUnder(realParent, realRoot));
                }
            }
        }
    }
}

}  // namespace
}  // namespace geminor
