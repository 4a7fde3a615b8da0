// Hashing one file for a scan that runs without the rights to read it: the
// whole-file digests and the sampled hash come from the privileged helper,
// head and tail never do.

#include "foundation/FileServices.h"
#include "scan/engine/ScanStages.h"
#include "support/HelperForNobody.h"
#include "support/TestFiles.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace geminor {

namespace {

std::string orNone(const std::optional<platform::DigestValue>& value) { return value ? value->hex() : "none"; }

using PrivilegedHashing = testing::HelperForNobody;

}  // namespace

// The scan runs as nobody, which stands for an administrator here.
TEST_F(PrivilegedHashing, AFileTheScanCannotReadIsHashedByTheHelperWhenAllowed)
{
    testing::TempFolder folder("geminor-scan-privileged");
    ::chmod(folder.path().c_str(), 0755);
    const std::string secret = folder / "secret";
    const std::string file = secret + "/photo.raw";
    testing::writeFile(file, std::string(200'000, 'q') + "tail");
    ::chmod(file.c_str(), 0600);
    ::chmod(secret.c_str(), 0700);
    const std::uint64_t size = 200'004;

    struct Case {
        HashKind kind;
        bool privileged;
        bool helperAvailable;
        std::optional<platform::DigestValue> expected;
    };
    const Case cases[] = {
        {HashKind::md5, true, true, FileServices::calculateFullMD5(file)},
        {HashKind::sha256, true, true, FileServices::calculateFullSHA256(file)},
        {HashKind::middle, true, true, FileServices::generateContentHash(file, size, 3)},
        {HashKind::head, true, true, std::nullopt},  // never through the helper
        {HashKind::tail, true, true, std::nullopt},
        {HashKind::md5, false, true, std::nullopt},  // the helper may not be used for this root
        {HashKind::md5, true, false, std::nullopt},  // the helper is not available
        {HashKind::sha256, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(hashKindName(c.kind)) + (c.privileged ? " privileged" : " unprivileged") +
                     (c.helperAvailable ? ", helper available" : ", no helper"));
        if (c.expected) {
            ASSERT_NE(orNone(c.expected), "none") << "root must read the file";
        }
        auto text = testing::runUnprivileged([&] {
            useTheHelper(c.helperAvailable);
            if (FileServices::calculateFullMD5(file))
                return std::string("the file is readable without the helper; the test proves nothing");
            return orNone(SourceManager::hashWithMethod(c.kind, file, size, c.privileged, 3));
        });
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, orNone(c.expected));
    }
}

}  // namespace geminor
