/*
 * Checks how paths reported by an agent on the NAS are turned into paths below the locally mounted
 * share. Names that SMB may show differently are looked up by listing or file number, while plain
 * names are taken as they stand, and the tests check the number of file system calls as well as
 * the paths. A resolver remembers what it has resolved, so within a test the order of calls on one
 * resolver matters. Real temporary folders stand in for the share.
 */
#include "nas/NASPathMapping.h"

#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "support/Unprivileged.h"


#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <type_traits>

using geminor::NASHelperFile;
using geminor::NASMappingFileSystem;
using geminor::NASPathResolver;
using geminor::testing::LogCapture;
using geminor::testing::TempFolder;

namespace {

// The real calls, counted.
struct CountingFileSystem {
    int lists = 0;
    int stats = 0;
    int kinds = 0;

    // Wraps each real call with a count. The returned functions hold a pointer to this object, so
    // it must stay in place and outlive any resolver that uses them, while the real calls are
    // captured by value.
    NASMappingFileSystem shim()
    {
        auto real = NASMappingFileSystem::real();
        NASMappingFileSystem counted;
        counted.list = [this, real](const std::string& folder) {
            ++lists;
            return real.list(folder);
        };
        counted.status = [this, real](const std::string& path) {
            ++stats;
            return real.status(path);
        };
        counted.entryKinds = [this, real](const std::string& folder) {
            ++kinds;
            return real.entryKinds(folder);
        };
        return counted;
    }
};

NASHelperFile agentFile(const std::string& path, std::uint64_t inode = 0)
{
    NASHelperFile file;
    file.relativePath = path;
    file.inode = inode;
    return file;
}

// The file must exist, as the result of stat isn't looked at.
std::uint64_t inodeOf(const std::string& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

TEST(NASPathMapping, NamesThatMayChange)
{
    struct Case {
        const char* name;
        bool mayChange;
    };
    // Trailing spaces and dots, colons, bars, control characters and non-ASCII letters may change.
    // Device names are matched without regard to case and up to the first dot, so "Lpt9.tar.gz"
    // counts, while "COM10.txt", "CON1" and "COM0" are ordinary names. The literal "a\x01" "b" is
    // split because b would otherwise be read as a further hex digit.
    const std::vector<Case> cases{{"report.pdf", false}, {"", false},          {"trailing ", true},
                                  {"trailing.", true},   {"Q3: totals", true}, {"a\x01" "b", true},
                                  {"caf\xC3\xA9", true}, {"CON", true},        {"con.txt", true},
                                  {"Lpt9.tar.gz", true}, {"Aux", true},        {"COM10.txt", false},
                                  {"conference", false}, {"CON1", false},      {"COM0", false},
                                  {"a|b", true},         {"del\x7F", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(geminor::nameMayChangeOverSMB(c.name), c.mayChange);
    }
    // OHM SIGN and U+F900 keep their scalars; an accented letter is decomposed.
    EXPECT_EQ(geminor::smbNameKey("\xE2\x84\xA6-\xC3\xA9"), "\xE2\x84\xA6-e\xCC\x81");
    EXPECT_EQ(geminor::smbNameKey("\xEF\xA4\x80"), "\xEF\xA4\x80");
    EXPECT_EQ(geminor::smbNameKey("plain"), "plain");
}

TEST(NASPathMapping, FilesAreMappedByNameListingOrFileNumber)
{
    TempFolder share;
    const auto root = share.path().string();
    share.writeFile("docs/report.pdf", 1);
    share.writeFile("docs/Q3: totals.xlsx", 1);
    share.writeFile("docs/caf\xC3\xA9.txt", 1);       // stored composed
    share.writeFile("docs/na\xC3\xAFve-shown.txt", 1);  // the agent's name for it differs
    CountingFileSystem counter;
    NASPathResolver resolver(root, counter.shim());

    auto ascii = resolver.mapRemoteFiles({agentFile("docs/report.pdf")});
    ASSERT_EQ(ascii.mapped.size(), 1u);
    EXPECT_EQ(ascii.mapped[0].second, root + "/docs/report.pdf");
    EXPECT_EQ(counter.lists + counter.stats, 0) << "an ASCII name costs no call";

    // The agent's file number can be taken from the local file here, because both sides are the
    // same disk.
    const auto shownInode = inodeOf(root + "/docs/na\xC3\xAFve-shown.txt");
    // One file for each way to a result: the first matches a listed name exactly, the second
    // matches once both names are brought to the same Unicode form, the third has a name that
    // isn't listed but the number of another file, and the fourth matches by neither and stays
    // unmatched.
    auto mapping = resolver.mapRemoteFiles({
        agentFile("docs/Q3: totals.xlsx"),
        agentFile("docs/cafe\xCC\x81.txt"),  // reported decomposed
        agentFile("docs/Q3\xEF\x80\xA2 totals.xlsx", shownInode),
        agentFile("docs/missing?.txt", 999'999'999),
    });
    std::vector<std::string> mapped;
    for (const auto& [file, path] : mapping.mapped)
        mapped.push_back(path);
    // The results keep the order in which the files were passed in.
    EXPECT_EQ(mapped, (std::vector<std::string>{root + "/docs/Q3: totals.xlsx", root + "/docs/caf\xC3\xA9.txt",
                                                root + "/docs/na\xC3\xAFve-shown.txt"}));
    ASSERT_EQ(mapping.unmatched.size(), 1u);
    EXPECT_EQ(mapping.unmatched[0].relativePath, "docs/missing?.txt");
    EXPECT_EQ(counter.lists, 1) << "one listing per folder";

    // A folder reported in the other form resolves to the listed bytes.
    std::filesystem::create_directories(share.path() / "r\xC3\xA9sum\xC3\xA9s");
    // The folder is new since the resolver was made. It is found because the share's top had not
    // been listed before; only docs had.
    share.writeFile("r\xC3\xA9sum\xC3\xA9s/a.txt", 1);
    auto other = resolver.mapRemoteFiles({agentFile("re\xCC\x81sume\xCC\x81s/a.txt")});
    ASSERT_EQ(other.mapped.size(), 1u);
    EXPECT_EQ(other.mapped[0].second, root + "/r\xC3\xA9sum\xC3\xA9s/a.txt");
}

TEST(NASPathMapping, UnmatchedSubfoldersOfAFolder)
{
    TempFolder share;
    const auto root = share.path().string();
    for (const char* folder : {"kept", "other", ".hidden"})
        std::filesystem::create_directories(share.path() / folder);
    share.writeFile("file.txt", 1);
    NASPathResolver resolver(root);
    // Resolving "kept" is what marks it as matched for the last check. Without this call it would
    // be reported beside "other".
    EXPECT_EQ(resolver.resolveDirectory("kept"), root + "/kept");
    // The colon means the name may differ over SMB, and no listed folder matches it, so there is
    // no answer rather than a guess.
    EXPECT_EQ(resolver.resolveDirectory("Shown:Other"), std::nullopt);
    // A path with ".." is refused even where, as here, it would not leave the share.
    EXPECT_EQ(resolver.resolveDirectory("a/.."), std::nullopt);
    // Only "other" is left: "kept" was resolved, "file.txt" is no folder, and the hidden folder is
    // left out.
    EXPECT_EQ(resolver.unmatchedSubfolders(root), std::vector<std::string>{root + "/other"});
}

// The resolver's tree names each folder's subfolders by views of their own
// names: it can be moved, which keeps them where they are, and never copied,
// which would leave the copy's views in the original.
TEST(NASPathMapping, AResolverMovesAndIsNeverCopied)
{
    static_assert(!std::is_copy_constructible_v<NASPathResolver>);
    static_assert(!std::is_copy_assignable_v<NASPathResolver>);
    static_assert(std::is_move_constructible_v<NASPathResolver>);
    static_assert(std::is_move_assignable_v<NASPathResolver>);
    TempFolder share;
    const auto root = share.path().string();
    // Names longer than a string holds in itself, so that they live apart.
    const std::string top(64, 't');
    const std::string inner(48, 'i');
    // Held in an optional so that the source can be destroyed before the moved resolver is used. A
    // view still pointing into the source would then refer to freed memory.
    std::optional<NASPathResolver> first(std::in_place, root);
    // None of these folders exists on disk. Plain ASCII names resolve without a look at the file
    // system, which lets the test exercise the tree alone.
    ASSERT_EQ(first->resolveDirectory(top + "/" + inner), root + "/" + top + "/" + inner);
    NASPathResolver moved(std::move(*first));
    first.reset();
    EXPECT_EQ(moved.resolveDirectory(top + "/" + inner + "/leaf"), root + "/" + top + "/" + inner + "/leaf");
    // "x:" might be shown differently and can't be resolved, so the answer is the deepest folder
    // above it that was.
    EXPECT_EQ(moved.nearestResolvedFolder(top + "/" + inner + "/x:"), root + "/" + top + "/" + inner);
    // The target starts with a tree of its own, so this covers replacing a tree and not just
    // building one from another.
    std::optional<NASPathResolver> assigned(std::in_place, root);
    *assigned = std::move(moved);
    EXPECT_EQ(assigned->resolveDirectory(top + "/" + inner + "/leaf/deeper"),
              root + "/" + top + "/" + inner + "/leaf/deeper");
    EXPECT_EQ(assigned->nearestResolvedFolder(top + "/x:/y"), root + "/" + top);
}

TEST(NASPathMapping, FoldersWithEntriesOfUnknownKind)
{
    // The two counts lie on either side of the limit: up to 200 entries of unknown kind may be
    // looked at one by one, 201 may not.
    for (std::size_t unknown : {std::size_t{200}, std::size_t{201}}) {
        SCOPED_TRACE(unknown);
        TempFolder share;
        const auto root = share.path().string();
        for (std::size_t i = 0; i < unknown; ++i)
            std::filesystem::create_directories(share.path() / ("d" + std::to_string(i)));
        CountingFileSystem counter;
        auto shim = counter.shim();
        // An empty map leaves the kind of every entry unknown, so that telling folders from files
        // would take a stat for each.
        shim.entryKinds = [](const std::string&) { return std::map<std::string, bool>{}; };  // d_type unknown
        NASPathResolver resolver(root, shim);
        LogCapture log;
        auto answer = resolver.unmatchedSubfolders(root);
        if (unknown == 200) {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->size(), 200u);
            EXPECT_EQ(counter.stats, 200);
            EXPECT_EQ(resolver.unmatchedFolderStats(), 200);
        } else {
            // No answer differs from an empty list: it means the subfolders can't be told, and the
            // existing results are kept. The limit is applied before the first stat, so the count
            // stays 0 instead of stopping at 200.
            EXPECT_FALSE(answer);
            EXPECT_EQ(counter.stats, 0);
            EXPECT_EQ(log.messages("WARNING"),
                      std::vector<std::string>{"NAS helper: can't tell which of 201 entries in " + root +
                                               " are folders without a stat each — keeping the existing results "
                                               "of the whole folder"});
        }
    }
}

TEST(NASPathMapping, AFolderThatCannotBeListed)
{
    TempFolder share;
    const auto root = share.path().string();
    ::chmod(root.c_str(), 0755);
    share.writeFile("locked/Q3: x.txt", 1);
    // Read while the folder is still open, since stat needs search permission on the folder that
    // holds the file.
    const auto inode = inodeOf(root + "/locked/Q3: x.txt");
    ::chmod((root + "/locked").c_str(), 0);
    // Run without privileges because root may list a folder whatever its permission bits say. The
    // share's own folder was set to 0755 so that another user can reach it.
    auto outcome = geminor::testing::runUnprivileged([&] {
        NASPathResolver resolver(root);
        auto mapping = resolver.mapRemoteFiles({agentFile("locked/Q3: x.txt", inode)});
        auto found = resolver.listingErrors().find(root + "/locked");
        // Puts the number of unmatched files and the recorded error into one text. A "-" would
        // mean that the failed listing left no error behind.
        return std::to_string(mapping.unmatched.size()) + " " +
               (found == resolver.listingErrors().end() ? std::string("-") : found->second);
    });
    ::chmod((root + "/locked").c_str(), 0700);
    // The folder has its permissions back by now, so the temporary folder can be removed whether
    // or not this check holds.
    EXPECT_EQ(outcome, "1 Permission denied (errno 13)");
}

}  // namespace
