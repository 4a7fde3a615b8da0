/*
 * Checks the file hashes against digests the tests work out from bytes they know. The head, tail
 * and sampled hashes cover part of the file followed by the size the caller passed, while the full
 * MD5 and SHA-256 cover the contents alone. Expected values are either fixed digests or built from
 * the generated contents with the local helpers, so offsets, lengths and the size suffix are all
 * pinned down. A path or size that can't be hashed must give std::nullopt, never the digest of
 * nothing.
 */
#include "foundation/FileServices.h"
#include "foundation/fileservices/FileTree.h"
#include "platform/Digest.h"
#include "support/SeededBytes.h"
#include "support/TestDigest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using geminor::FileServices;
using geminor::headHashMD5;
using geminor::tailHashMD5;
using geminor::platform::Digest;
using geminor::testing::FileTree;
using geminor::testing::seededBytes;
using geminor::test::textOf;

namespace {

// Eight bytes, lowest first, whatever the byte order of the machine: 100000 is 0x186a0 and gives
// a0 86 01 followed by five zero bytes. The width is fixed, so small sizes are padded too.
std::string littleEndian(std::uint64_t size)
{
    std::string out;
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((size >> (8 * i)) & 0xff);
    return out;
}

std::string md5Hex(const std::string& bytes)
{
    return FileServices::hexString(Digest::md5(bytes.data(), bytes.size()));
}

// The sampled hash computed independently from the offsets written out by hand.
std::string sampledHash(const std::string& contents, std::uint64_t size, const std::vector<std::uint64_t>& offsets,
                        std::size_t length)
{
    // The samples are joined in the order of the offsets with nothing between them, and the size
    // is added once at the end. Changing either would change every expected digest.
    std::string input;
    for (auto offset : offsets)
        input += contents.substr(offset, length);
    return md5Hex(input + littleEndian(size));
}

}  // namespace

// With three samples of one byte each, the sampled hash reads offsets 0, 1 and 2, which is the
// whole file. Head and tail windows are larger than the file and read the same "abc", so all three
// hash the same input. The full hashes differ because they carry no size suffix.
TEST(ContentHashes, ThreeByteFileGivesTheSameSuffixedHashFromEveryWindow)
{
    FileTree tree;
    const auto path = tree.file("abc.txt", "abc");
    const std::string expected = "e58e96f6a1864258fc0f25148e81c086";
    EXPECT_EQ(textOf(headHashMD5(path, 3)), expected);
    EXPECT_EQ(textOf(tailHashMD5(path, 3)), expected);
    EXPECT_EQ(textOf(FileServices::generateContentHash(path, 3, 3)), expected);
    EXPECT_EQ(textOf(FileServices::calculateFullMD5(path)), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(textOf(FileServices::calculateFullSHA256(path)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ContentHashes, EmptyFile)
{
    FileTree tree;
    const auto path = tree.file("empty", "");
    // For size zero, head and tail have no window and give nothing, but the sampled hash still
    // returns a digest. The full hashes give the well-known digests of empty input. Callers can't
    // treat the functions alike for empty files.
    EXPECT_EQ(headHashMD5(path, 0), std::nullopt);
    EXPECT_EQ(tailHashMD5(path, 0), std::nullopt);
    EXPECT_EQ(textOf(FileServices::generateContentHash(path, 0, 3)), "7dea362b3fac8e00956a4952a3d4f474");
    EXPECT_EQ(textOf(FileServices::calculateFullMD5(path)), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(textOf(FileServices::calculateFullSHA256(path)),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ContentHashes, SampleOffsetsAndLengths)
{
    struct Case {
        std::size_t size;
        std::int64_t samples;
        std::vector<std::uint64_t> offsets;
        std::size_t length;
    };
    // The offsets fit the middle 80 percent of the file cut into equal parts, with a sample
    // starting at the centre of each, rounded down. For 1000 bytes and 3 samples that is 233.3,
    // 500 and 766.7. The lengths fit a twentieth of the size, held between 1 and 65536: 1000 gives
    // 50, 10 and 19 are raised to 1, and 2000000 would give 100000 but is capped.
    const std::vector<Case> cases = {
        {1000, 3, {233, 500, 766}, 50},
        {10, 3, {2, 5, 7}, 1},
        {19, 1, {9}, 1},
        {20, 2, {6, 14}, 1},
        {2'000'000, 1, {1'000'000}, 65536},
    };
    FileTree tree;
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", " + std::to_string(c.samples) + " samples");
        // Seeding with the size keeps the contents the same on every run, so a failure can be
        // repeated.
        const auto contents = seededBytes(c.size, static_cast<unsigned>(c.size));
        const auto path = tree.file("sampled-" + std::to_string(c.size), contents);
        EXPECT_EQ(textOf(FileServices::generateContentHash(path, c.size, c.samples)),
                  sampledHash(contents, c.size, c.offsets, c.length));
    }
}

TEST(ContentHashes, GigabyteFileSamplesAreTakenAtTheirOffsets)
{
    FileTree tree;
    const std::uint64_t size = 1'000'000'000;
    const std::vector<std::uint64_t> offsets = {180'000'000, 340'000'000, 500'000'000, 660'000'000, 820'000'000};
    const auto path = tree.path("sparse");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing a gigabyte: the unwritten ranges read as zeros. Only the
    // blocks written below hold data.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    std::string expectedInput;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // A marker around each sample: a sample taken one byte off would differ.
        const auto block = seededBytes(65536 + 2, static_cast<unsigned>(i + 7));
        // Writing starts one byte early, so block[1] lands exactly on the offset: for the first
        // sample block[0] is at 179999999 and block[1] at 180000000. The last byte of the block
        // lies just past the sample.
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(offsets[i] - 1)),
                  static_cast<ssize_t>(block.size()));
        // Leaves out the first and last byte of the block, which are the markers on either side of
        // the sample.
        expectedInput += block.substr(1, 65536);
    }
    ::close(fd);
    EXPECT_EQ(textOf(FileServices::generateContentHash(path, size, 5)), md5Hex(expectedInput + littleEndian(size)));
}

TEST(ContentHashes, TailWindowCoversTheLast64KiB)
{
    FileTree tree;
    const auto contents = seededBytes(100'000, 3);
    const auto path = tree.file("tail", contents);
    // The tail window starts at 100000 - 65536 = 34464. The file is larger than one window, so
    // head and tail read different bytes here, unlike in the three-byte test.
    EXPECT_EQ(textOf(tailHashMD5(path, 100'000)), md5Hex(contents.substr(34'464) + littleEndian(100'000)));
    EXPECT_EQ(textOf(headHashMD5(path, 100'000)), md5Hex(contents.substr(0, 65'536) + littleEndian(100'000)));
}

TEST(ContentHashes, CallersSizeDecidesWindowAndSuffix)
{
    FileTree tree;
    const auto path = tree.file("abc", "abc");
    // The file is shorter than the caller thinks: what can be read is hashed,
    // with the caller's size in the suffix.
    EXPECT_EQ(textOf(headHashMD5(path, 10)), md5Hex("abc" + littleEndian(10)));
    // A claimed size of 10 is below the window length, so the tail starts at offset 0 and still
    // finds all three bytes.
    EXPECT_EQ(textOf(tailHashMD5(path, 10)), md5Hex("abc" + littleEndian(10)));
    // Samples placed beyond the end read nothing: no hash.
    EXPECT_EQ(FileServices::generateContentHash(path, 1000, 3), std::nullopt);
    // A smaller size reads less.
    EXPECT_EQ(textOf(headHashMD5(path, 2)), md5Hex("ab" + littleEndian(2)));
    // The tail window ends at the caller's size, not at the real end of the file, so this reads
    // "ab" and not "bc".
    EXPECT_EQ(textOf(tailHashMD5(path, 2)), md5Hex("ab" + littleEndian(2)));
}

TEST(ContentHashes, SampleCountBelowOneGivesNone)
{
    FileTree tree;
    const auto path = tree.file("abc", "abc");
    // The file is readable and its size correct, so the sample count alone causes the refusal. The
    // count is signed, and a negative one must not be taken for a huge number.
    EXPECT_EQ(FileServices::generateContentHash(path, 3, 0), std::nullopt);
    EXPECT_EQ(FileServices::generateContentHash(path, 3, -4), std::nullopt);
}

TEST(ContentHashes, FullHashesSpanManyChunks)
{
    FileTree tree;
    // The odd 17 bytes keep the length from being a multiple of any even chunk size, so the last
    // read is a short one. The expected digests come from one call over the whole buffer.
    const auto contents = seededBytes(3 * 1024 * 1024 + 17, 11);
    const auto path = tree.file("big", contents);
    EXPECT_EQ(textOf(FileServices::calculateFullMD5(path)), md5Hex(contents));
    EXPECT_EQ(textOf(FileServices::calculateFullSHA256(path)),
              FileServices::hexString(Digest::sha256(contents.data(), contents.size())));
}

TEST(ContentHashes, OnlyRegularFilesAreHashed)
{
    FileTree tree;
    const auto file = tree.file("file", "abc");
    const auto folder = tree.folder("folder");
    tree.link("linkToFile", file);
    tree.link("linkToFolder", folder);
    tree.link("dangling", tree.path("missing"));
    const auto fifo = tree.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

    using Hash = std::function<std::optional<geminor::platform::DigestValue>(const std::string&)>;
    // Wraps every hash in one signature, with the true size of 3 bound in, so a refusal comes from
    // the kind of path and not from a wrong size.
    const std::vector<std::pair<std::string, Hash>> operations = {
        {"head", [](const std::string& p) { return headHashMD5(p, 3); }},
        {"tail", [](const std::string& p) { return tailHashMD5(p, 3); }},
        {"sampled", [](const std::string& p) { return FileServices::generateContentHash(p, 3, 3); }},
        {"md5", [](const std::string& p) { return FileServices::calculateFullMD5(p); }},
        {"sha256", [](const std::string& p) { return FileServices::calculateFullSHA256(p); }},
    };
    for (const auto& [name, hash] : operations) {
        SCOPED_TRACE(name);
        for (const char* refused : {"folder", "linkToFolder", "dangling", "missing", "fifo"}) {
            SCOPED_TRACE(refused);
            // A fifo without a writer must not block the hash.
            EXPECT_EQ(hash(tree.path(refused)), std::nullopt);
        }
        // Links are followed, and the target decides. Two empty results would also compare equal,
        // so the next check is needed to show that a hash was really made.
        EXPECT_EQ(hash(tree.path("linkToFile")), hash(file));
        EXPECT_NE(hash(file), std::nullopt);
    }
    // A device can be opened and read but isn't a regular file, so opening it must fail as well.
    EXPECT_FALSE(FileServices::openRegularFileForReading("/dev/null"));
}

TEST(ContentHashes, HexStringIsLowerCaseTwoDigitsPerByte)
{
    // 0x00 and 0x0f show that leading zeros are kept, 0xa0 and 0xff that letters are lower case
    // and high bytes aren't sign-extended.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x7e};
    EXPECT_EQ(FileServices::hexString(bytes, sizeof bytes), "000fa0ff7e");
    EXPECT_EQ(FileServices::hexString(nullptr, 0), "");
}
