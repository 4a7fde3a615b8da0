#include <gtest/gtest.h>

#include "scan/database/ContentHashes.h"

namespace geminor::test {

namespace {

ContentHashes allSix()
{
    return ContentHashes{"aa11", 3, "bb22", "cc33", "dd44", "ee55"};
}

}  // namespace

TEST(ContentHashesKeys, TableOfFieldSets)
{
    struct Case {
        const char* name;
        ContentHashes hashes;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"md5 only", ContentHashes{.md5 = "dd44"}, {"md5:dd44"}},
        {"sha256 only", ContentHashes{.sha256 = "ee55"}, {"sha256:ee55"}},
        {"sampled parts without a count", ContentHashes{.multisample = "aa11", .head = "bb22", .tail = "cc33"}, {}},
        {"sampled with 3 samples", ContentHashes{"aa11", 3, "bb22", "cc33", {}, {}}, {"s3:bb22:cc33:aa11"}},
        {"sampled with 12 samples", ContentHashes{"aa11", 12, "bb22", "cc33", {}, {}}, {"s12:bb22:cc33:aa11"}},
        {"sampled without tail", ContentHashes{"aa11", 3, "bb22", {}, {}, {}}, {}},
        {"bare head, tail or multisample", ContentHashes{.multisample = "aa11", .head = "b", .tail = "c"}, {}},
        {"all six, strongest first", allSix(), {"sha256:ee55", "md5:dd44", "s3:bb22:cc33:aa11"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.hashes.keys(), c.keys);
    }
}

TEST(ContentHashesIsComplete, SmallAndLargeFileRules)
{
    constexpr std::uint64_t limit = 1024 * 1024;
    const ContentHashes sampled3{"aa11", 3, "bb22", "cc33", {}, {}};
    struct Case {
        const char* name;
        ContentHashes hashes;
        std::uint64_t size;
        std::uint64_t limit;
        HashKind kind;
        std::int64_t samples;
        bool complete;
    };
    const Case cases[] = {
        {"small with md5, md5 kind", ContentHashes{.md5 = "d"}, limit - 1, limit, HashKind::md5, 3, true},
        {"small with only sha256, md5 kind", ContentHashes{.sha256 = "e"}, limit - 1, limit, HashKind::md5, 3, false},
        {"small with sha256, sha256 kind", ContentHashes{.sha256 = "e"}, 10, limit, HashKind::sha256, 3, true},
        {"small with only md5, sha256 kind", ContentHashes{.md5 = "d"}, 10, limit, HashKind::sha256, 3, false},
        {"small with sampled hashes only", sampled3, 10, limit, HashKind::md5, 3, false},
        {"exactly the limit takes the large rule", ContentHashes{.md5 = "d"}, limit, limit, HashKind::md5, 3, false},
        {"large, sampled with the configured count", sampled3, limit, limit, HashKind::md5, 3, true},
        {"large, sampled with 3 but 5 configured", sampled3, limit, limit, HashKind::md5, 5, false},
        {"large without a sample count", ContentHashes{.multisample = "a", .head = "b", .tail = "c"}, limit,
         limit, HashKind::md5, 3, false},
        {"large without tail", ContentHashes{"aa11", 3, "bb22", {}, {}, {}}, limit, limit, HashKind::md5, 3, false},
        {"large with full hashes only", ContentHashes{.md5 = "d", .sha256 = "e"}, limit, limit, HashKind::sha256, 3, false},
        {"empty file, md5 kind", ContentHashes{.md5 = "d"}, 0, limit, HashKind::md5, 3, true},
        {"limit 0 makes every file large", sampled3, 0, 0, HashKind::md5, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.hashes.isComplete(c.size, c.limit, c.kind, c.samples), c.complete);
    }
}

TEST(ContentHashesEquality, AbsentEqualsOnlyAbsent)
{
    EXPECT_EQ(allSix(), allSix());
    auto withoutMD5 = allSix();
    withoutMD5.md5.reset();
    EXPECT_NE(allSix(), withoutMD5);
    auto emptyMD5 = allSix();
    emptyMD5.md5 = "";
    EXPECT_NE(withoutMD5, emptyMD5);
    auto otherCount = allSix();
    otherCount.samples = 4;
    EXPECT_NE(allSix(), otherCount);
}

}  // namespace geminor::test
