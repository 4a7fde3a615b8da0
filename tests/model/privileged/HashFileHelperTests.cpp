// hashFile for a caller that cannot read the file: the real helper hashes it
// when the file lies in a given folder, and is never asked otherwise.

#include "foundation/FileServices.h"
#include "model/HashFile.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "support/HelperForNobody.h"
#include "support/TestFiles.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace geminor {
namespace {

using HashFileThroughHelper = testing::HelperForNobody;

TEST_F(HashFileThroughHelper, OnlyFilesInsideTheGivenFoldersAreHashedByTheHelper)
{
    // Opened to everyone on the next line because the unprivileged callback creates its database
    // in it.
    testing::TempFolder folder("geminor-hashfile-helper");
    ::chmod(folder.path().c_str(), 0777);
    const std::string source = folder / "source";
    const std::string inside = source + "/locked.bin";
    const std::string outside = folder / "elsewhere/locked.bin";
    // Both files get the same bytes, so they differ in place alone. The parent folders stay open
    // to everyone: what shuts the caller out is the file's own mode 0000.
    for (const auto& path : {inside, outside}) {
        testing::writeFile(path, "bytes only root may read");
        ::chmod(path.c_str(), 0000);
        ::chmod(std::filesystem::path(path).parent_path().c_str(), 0755);
    }
    // Mode 0000 does not stop root, so the expected hash is computed here without the helper.
    const auto expected = FileServices::calculateFullSHA256(inside);
    ASSERT_TRUE(expected);

    struct Case {
        const char* name;
        std::string path;
        bool usePrivilegedHelper;
        std::optional<platform::DigestValue> hash;
    };
    // The second row changes just the path and the third just the flag, so each refusal has one
    // cause.
    const std::vector<Case> cases{
        {"inside a source folder", inside, true, expected},
        {"outside every source folder", outside, true, std::nullopt},
        {"helper not allowed", inside, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = testing::runUnprivileged([&] {
            // Were the file readable, hashFile could succeed by itself and the first row would
            // pass without the helper.
            if (FileServices::calculateFullSHA256(c.path))
                return std::string("the file is readable without the helper; the test proves nothing");
            useTheHelper();
            // The process id in the name keeps rows run in separate processes from sharing a
            // database.
            const std::string databaseFile = folder / ("nobody-" + std::to_string(::getpid()) + ".sqlite");
            ProcessedFilesDatabase database(databaseFile);
            auto hash = hashFile(c.path, AppSettings::HashVerification::sha256, c.usePrivilegedHelper, database, {},
                                 std::nullopt, {source});
            // The result travels as text, with "none" for no hash.
            return hash ? hash->hex() : std::string("none");
        });
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.hash ? c.hash->hex() : "none");
    }
}

}  // namespace
}  // namespace geminor
