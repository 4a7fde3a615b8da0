/*
 * Checks how a set of optional file digests turns into lookup keys, when it counts as complete for
 * a file's size and the configured hashing, and when two sets are equal. The first two are tables
 * of rows run through one loop each, so a new rule is a new row. Sampled digests count only
 * together: multisample, head, tail and the number of samples.
 */
#include <gtest/gtest.h>

#include "scan/database/ContentHashes.h"
#include "support/TestDigest.h"

namespace geminor::test {

namespace {

// The positional order is multisample, samples, head, tail, md5, sha256; the tables below rely on
// it too wherever they don't name the fields.
ContentHashes allSix()
{
    return ContentHashes{digestOf("aa11"), 3, digestOf("bb22"), digestOf("cc33"), digestOf("dd44"), digestOf("ee55")};
}

}  // namespace

TEST(ContentHashesKeys, TableOfFieldSets)
{
    struct Case {
        const char* name;
        ContentHashes hashes;
        std::vector<std::string> keys;
    };
    // Each full digest gives a key of its own, while the sampled parts give one joint key or none.
    // That key reads count, head, tail, multisample, which isn't the field order, and it starts
    // with the count so that 3 samples (s3:) never match 12 (s12:). The vectors are compared in
    // order, so the strongest key must come first.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"md5 only", ContentHashes{.md5 = digestOf("dd44")}, {"md5:" + hexOf("dd44")}},
        {"sha256 only", ContentHashes{.sha256 = digestOf("ee55")}, {"sha256:" + hexOf("ee55")}},
        {"sampled parts without a count", ContentHashes{.multisample = digestOf("aa11"), .head = digestOf("bb22"), .tail = digestOf("cc33")}, {}},
        {"sampled with 3 samples", ContentHashes{digestOf("aa11"), 3, digestOf("bb22"), digestOf("cc33"), {}, {}}, {"s3:" + hexOf("bb22") + ":" + hexOf("cc33") + ":" + hexOf("aa11")}},
        {"sampled with 12 samples", ContentHashes{digestOf("aa11"), 12, digestOf("bb22"), digestOf("cc33"), {}, {}}, {"s12:" + hexOf("bb22") + ":" + hexOf("cc33") + ":" + hexOf("aa11")}},
        {"sampled without tail", ContentHashes{digestOf("aa11"), 3, digestOf("bb22"), {}, {}, {}}, {}},
        {"bare head, tail or multisample", ContentHashes{.multisample = digestOf("aa11"), .head = digestOf("b"), .tail = digestOf("c")}, {}},
        {"all six, strongest first", allSix(), {"sha256:" + hexOf("ee55"), "md5:" + hexOf("dd44"),
                                                   "s3:" + hexOf("bb22") + ":" + hexOf("cc33") + ":" + hexOf("aa11")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.hashes.keys(), c.keys);
    }
}

TEST(ContentHashesIsComplete, SmallAndLargeFileRules)
{
    // Sizes below the limit take the small rule: 1048575 bytes needs the full digest of the chosen
    // kind, and another kind won't do. From 1048576 on, the sampled set is needed with exactly the
    // configured count, and full digests don't stand in for it.
    constexpr std::uint64_t limit = 1024 * 1024;
    const ContentHashes sampled3{digestOf("aa11"), 3, digestOf("bb22"), digestOf("cc33"), {}, {}};
    struct Case {
        const char* name;
        ContentHashes hashes;
        std::uint64_t size;
        // Varies for the sake of the last row: with limit 0 even size 0 isn't below it, so the
        // large rule applies.
        std::uint64_t limit;
        HashKind kind;
        std::int64_t samples;
        bool complete;
    };
    const Case cases[] = {
        {"small with md5, md5 kind", ContentHashes{.md5 = digestOf("d")}, limit - 1, limit, HashKind::md5, 3, true},
        {"small with only sha256, md5 kind", ContentHashes{.sha256 = digestOf("e")}, limit - 1, limit, HashKind::md5, 3, false},
        {"small with sha256, sha256 kind", ContentHashes{.sha256 = digestOf("e")}, 10, limit, HashKind::sha256, 3, true},
        {"small with only md5, sha256 kind", ContentHashes{.md5 = digestOf("d")}, 10, limit, HashKind::sha256, 3, false},
        {"small with sampled hashes only", sampled3, 10, limit, HashKind::md5, 3, false},
        {"exactly the limit takes the large rule", ContentHashes{.md5 = digestOf("d")}, limit, limit, HashKind::md5, 3, false},
        {"large, sampled with the configured count", sampled3, limit, limit, HashKind::md5, 3, true},
        {"large, sampled with 3 but 5 configured", sampled3, limit, limit, HashKind::md5, 5, false},
        {"large without a sample count", ContentHashes{.multisample = digestOf("a"), .head = digestOf("b"), .tail = digestOf("c")}, limit,
         limit, HashKind::md5, 3, false},
        {"large without tail", ContentHashes{digestOf("aa11"), 3, digestOf("bb22"), {}, {}, {}}, limit, limit, HashKind::md5, 3, false},
        {"large with full hashes only", ContentHashes{.md5 = digestOf("d"), .sha256 = digestOf("e")}, limit, limit, HashKind::sha256, 3, false},
        {"empty file, md5 kind", ContentHashes{.md5 = digestOf("d")}, 0, limit, HashKind::md5, 3, true},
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
    auto otherMD5 = allSix();
    otherMD5.md5 = digestOf("other");
    // One side has no md5 and the other has one; a comparison that skipped absent fields would
    // call them equal.
    EXPECT_NE(withoutMD5, otherMD5);
    EXPECT_NE(allSix(), otherMD5);
    // All digests agree here and only the count differs, yet 3 and 4 samples read different parts
    // of a file.
    auto otherCount = allSix();
    otherCount.samples = 4;
    EXPECT_NE(allSix(), otherCount);
}

}  // namespace geminor::test
