/*
 * Tests the decoding of a Herdline duplicate export, from JSON text or from a file, into either a
 * value or one error text. The long tests are tables: a loop decodes the row's input and compares
 * a refusal word for word, so a reworded message needs a changed row. Small builders paste JSON
 * together for inputs too long or too deep for a fixture. The later tests cover the file itself
 * (size cap, missing file, directory) and a seeded run of damaged texts.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "model/HerdlineExport.h"
#include "support/TestFiles.h"

namespace geminor {
namespace {

using Export = HerdlineDuplicateExport;

std::string fixture(const std::string& name)
{
    return std::string(GEMINOR_FIXTURES_DIR) + "/herdline/" + name;
}

// A row with `error` expects a refusal with exactly that text, and its `check` is not run. A row
// without `error` expects a value, and an empty `check` means that decoding at all is enough.
struct DecodeCase {
    std::string name;
    // A fixture file's name, or the text itself when `inlineText` is set.
    std::string source;
    bool inlineText = false;
    std::optional<std::string> error;
    std::function<void(const Export&)> check;
};

// The enclosing object counts as a level too, so the result is `depth` + 1 levels deep: nested(63)
// reaches 64 and is accepted. The arrays sit under a key the decoder doesn't use, which shows that
// the depth limit holds in ignored values as well.
std::string nested(std::size_t depth)
{
    return R"({"job_id": 1, "side": "s", "sets": [], "nest": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The text is pasted in without escaping, so it must already be valid inside a JSON string: the
// C++ literal "a\\tb" arrives as the JSON escape \t and decodes to a tab.
std::string withFilespace(const std::string& filespace)
{
    return R"({"job_id": 1, "side": "s", "sets": [], "filesystem_root": {"kind": "k", "subpath": "", "worker_mount": "/m", "filespace": ")" +
           filespace + R"("}})";
}

TEST(HerdlineExportDecoding, FixturesDecodeOrRefuseWithOneText)
{
    // The place where the depth error is reported. The object is level 1 and the array in `nest`
    // level 2, so 63 rounds of "[0]" name the array at level 65, the first one beyond the limit of
    // 64.
    std::string deepWhere = "nest";
    for (std::size_t level = 1; level < Export::maximumDepth; ++level)
        deepWhere += "[0]";
    const std::vector<DecodeCase> cases{
        {"minimal valid", "minimal.json", false, std::nullopt,
         [](const Export& decoded) {
             EXPECT_EQ(decoded.jobID, 7);
             EXPECT_EQ(decoded.side, "source");
             ASSERT_TRUE(decoded.filesystemRoot);
             EXPECT_EQ(*decoded.filesystemRoot,
                       (Export::FilesystemRoot{"posix", "fs1", "nfs", "/projects/", "/mnt/pool/"}));
             ASSERT_EQ(decoded.sets.size(), 1u);
             EXPECT_EQ(decoded.sets[0], (Export::DuplicateSet{"abc", 10, 2, {"a.txt", "/b/c.txt"}}));
         }},
        {"root null", "root-null.json", false, std::nullopt,
         [](const Export& decoded) {
             EXPECT_FALSE(decoded.filesystemRoot);
             EXPECT_EQ(decoded.side, "destination");
         }},
        {"empty filespace", "empty-filespace.json", false, std::nullopt,
         [](const Export& decoded) {
             ASSERT_TRUE(decoded.filesystemRoot);
             // An empty string stays distinct from an absent key: the filespace is present and
             // empty, while the service is not there at all.
             EXPECT_EQ(decoded.filesystemRoot->filespace, std::optional<std::string>(""));
             EXPECT_EQ(decoded.filesystemRoot->service, std::nullopt);
         }},
        {"empty sets", "empty-sets.json", false, std::nullopt,
         [](const Export& decoded) {
             EXPECT_TRUE(decoded.sets.empty());
             EXPECT_FALSE(decoded.filesystemRoot);
         }},
        {"a set with no paths", "set-without-paths.json", false, std::nullopt,
         [](const Export& decoded) {
             ASSERT_EQ(decoded.sets.size(), 1u);
             EXPECT_TRUE(decoded.sets[0].paths.empty());
         }},
        {"unknown keys at every level", "unknown-keys.json", false, std::nullopt,
         [](const Export& decoded) {
             EXPECT_EQ(decoded.jobID, -3);
             ASSERT_EQ(decoded.sets.size(), 1u);
             // 2^63 - 1 is the largest size accepted. Rows further down give 2^63 and 2^64, which
             // are refused with two different texts.
             EXPECT_EQ(decoded.sets[0],
                       (Export::DuplicateSet{"h", 9223372036854775807ull, 9223372036854775807ll, {"x", "y"}}));
             ASSERT_TRUE(decoded.filesystemRoot);
             EXPECT_EQ(decoded.filesystemRoot->subpath, "p");
         }},
        {"job_id missing", "job-id-missing.json", false, "job_id: required key missing", {}},
        {"side null", "side-null.json", false, "side: must not be null", {}},
        {"size 1.5", "size-fraction.json", false, "sets[0].size: expected a non-negative integer", {}},
        {"size -1", "size-negative.json", false, "sets[1].size: expected a non-negative integer", {}},
        {"size 2^64", "size-too-large.json", false, "sets[0].size: expected a non-negative integer", {}},
        {"size 2^63", R"({"job_id": 1, "side": "s", "sets": [{"hash": "h", "size": 9223372036854775808, "count": 2, "paths": []}]})",
         true, "sets[0].size: outside the range of a signed 64-bit integer", {}},
        {"job_id 2^63", "job-id-too-large.json", false, "job_id: outside the range of a signed 64-bit integer", {}},
        {"wrong type in an optional key", "optional-wrong-type.json", false,
         "filesystem_root.filespace: expected a string", {}},
        {"truncated text", "truncated.json", false,
         "file: invalid JSON at byte 91: invalid string: missing closing quote",
         {}},
        {"invalid UTF-8", "invalid-utf8.json", false,
         "file: invalid JSON at byte 86: invalid string: ill-formed UTF-8 byte",
         {}},
        {"NUL escape in a path", "nul-in-path.json", false, "sets[3].paths[0]: contains a NUL character", {}},
        {"100,000 nested arrays", nested(100'000), true, deepWhere + ": nested deeper than 64 levels", {}},
        {"64 nested levels are fine", nested(Export::maximumDepth - 1), true, std::nullopt, {}},
        {"2,000-byte filespace", withFilespace(std::string(2000, 'f')), true,
         "filesystem_root.filespace: longer than 1024 bytes", {}},
        {"1,024-byte filespace", withFilespace(std::string(1024, 'f')), true, std::nullopt, {}},
        {"control character in the filespace", withFilespace("a\\tb"), true,
         "filesystem_root.filespace: contains a control character", {}},
        {"not an object", "[]", true, "file: expected a JSON object", {}},
        {"a set that is not an object", R"({"job_id": 1, "side": "s", "sets": [3]})", true,
         "sets[0]: expected an object", {}},
        {"a key twice", R"({"job_id": 1, "job_id": 2, "side": "s", "sets": []})", true, "job_id: duplicate key", {}},
        {"a path too long", R"({"job_id": 1, "side": "s", "sets": [{"hash": "h", "size": 1, "count": 1, "paths": [")" +
                                  std::string(4097, 'p') + R"("]}]})",
         true, "sets[0].paths[0]: longer than 4096 bytes", {}},
        {"a required key of a set missing", R"({"job_id": 1, "side": "s", "sets": [{"hash": "h", "size": 1, "paths": []}]})",
         true, "sets[0].count: required key missing", {}},
        {"empty file", "", true,
         "file: invalid JSON at byte 1: unexpected end of input; expected '[', '{', or a literal",
         {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto decoded = row.inlineText ? Export::decode(row.source) : Export::decodeFile(fixture(row.source));
        if (row.error) {
            // Must end the test on failure: the next line reads the error, which a decoded value
            // doesn't have.
            ASSERT_FALSE(decoded) << "decoded although it should not";
            EXPECT_EQ(decoded.error(), *row.error);
            continue;
        }
        // The message after << is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(decoded) << decoded.error();
        // Calling an empty std::function would throw, and several rows leave it empty.
        if (row.check)
            row.check(*decoded);
    }
}

// An export whose root, document or one set has the given fields replaced
// (values as JSON text).
std::string exportWith(const std::map<std::string, std::string>& changes)
{
    std::map<std::string, std::string> values{{"side", R"("s")"},           {"kind", R"("posix")"},
                                              {"service", R"("nfs")"},      {"subpath", R"("p")"},
                                              {"worker_mount", R"("/m")"},  {"hash", R"("h")"},
                                              {"path", R"("a")"}};
    // A field has to match one of the names above exactly: any other name is stored here but never
    // reaches the text.
    for (const auto& [field, value] : changes)
        values[field] = value;
    return R"({"job_id": 1, "side": )" + values["side"] + R"(, "filesystem_root": {"kind": )" + values["kind"] +
           R"(, "service": )" + values["service"] + R"(, "subpath": )" + values["subpath"] + R"(, "worker_mount": )" +
           values["worker_mount"] + R"(}, "sets": [{"hash": )" + values["hash"] +
           R"(, "size": 1, "count": 2, "paths": [)" + values["path"] + R"(, "b"]}]})";
}

std::string quoted(const std::string& text)
{
    return '"' + text + '"';
}

TEST(HerdlineExportDecoding, EveryTextHasALimitAndErrorsQuoteLittle)
{
    const std::string mebibyte(1024 * 1024, 'x');
    // The long key comes first and job_id has the wrong type as well. The expected text names the
    // key, so its limit is reported ahead of the type error.
    const std::string longKey = R"({")" + mebibyte + R"(": 1, "job_id": "not a number", "side": "s", "sets": []})";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> error;
    };
    // The joined length of mount and subpath has its own limit: 3,001 and 2,000 bytes each pass
    // alone, but together they exceed 4,096. The row with a mount of exactly 4,096 bytes therefore
    // empties the subpath. In the expected key error, 64 characters and an ellipsis stand for the
    // whole key.
    const std::vector<Case> cases{
        {"1 MiB worker_mount", exportWith({{"worker_mount", quoted("/" + mebibyte)}}),
         "filesystem_root.worker_mount: longer than 4096 bytes"},
        {"1 MiB subpath", exportWith({{"subpath", quoted(mebibyte)}}), "filesystem_root.subpath: longer than 4096 bytes"},
        {"mount and subpath together too long",
         exportWith({{"worker_mount", quoted("/" + std::string(3000, 'm'))}, {"subpath", quoted(std::string(2000, 's'))}}),
         "filesystem_root.subpath: with worker_mount longer than 4096 bytes"},
        {"4,096-byte worker_mount", exportWith({{"worker_mount", quoted("/" + std::string(4095, 'm'))}, {"subpath", R"("")"}}),
         std::nullopt},
        {"control character in worker_mount", exportWith({{"worker_mount", quoted("/mnt\\n/x")}}),
         "filesystem_root.worker_mount: contains a control character"},
        {"control character in subpath", exportWith({{"subpath", quoted("a\\u001bb")}}),
         "filesystem_root.subpath: contains a control character"},
        {"1 MiB side", exportWith({{"side", quoted(mebibyte)}}), "side: longer than 4096 bytes"},
        {"1 MiB kind", exportWith({{"kind", quoted(mebibyte)}}), "filesystem_root.kind: longer than 4096 bytes"},
        {"1 MiB service", exportWith({{"service", quoted(mebibyte)}}), "filesystem_root.service: longer than 4096 bytes"},
        {"1 MiB hash", exportWith({{"hash", quoted(mebibyte)}}), "sets[0].hash: longer than 4096 bytes"},
        {"4,096-byte hash", exportWith({{"hash", quoted(std::string(4096, 'h'))}}), std::nullopt},
        {"1 MiB key", longKey, std::string(64, 'x') + "\u2026: key longer than 4096 bytes"},
        {"4,096-byte ignored key", R"({")" + std::string(4096, 'k') + R"(": 1, "job_id": 1, "side": "s", "sets": []})",
         std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto decoded = Export::decode(row.text);
        if (!row.error) {
            EXPECT_TRUE(decoded) << decoded.error();
            continue;
        }
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), *row.error);
    }

    // An error under a long ignored key quotes only a little of it.
    const auto nestedError = Export::decode(R"({")" + std::string(4000, 'k') + R"(": )" + std::string(100, '[') +
                                            std::string(100, ']') + R"(, "job_id": 1, "side": "s", "sets": []})");
    ASSERT_FALSE(nestedError);
    // The 4,000-byte key is under the key limit, so the failure comes from the 100 arrays below
    // it. A bound of 300 bytes leaves no room for the full key in the reported place.
    EXPECT_LT(nestedError.error().size(), 300u) << nestedError.error();
    EXPECT_NE(nestedError.error().find("nested deeper than 64 levels"), std::string::npos);
}

// The peak is a high-water mark for the whole process and never falls, so a difference of two
// calls shows growth beyond the earlier peak. Linux gives it in KiB.
long peakResidentKiB()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(HerdlineExportDecoding, FileOverTheCapIsRefusedWithoutReadingIt)
{
    testing::TempFolder folder;
    const auto file = (folder.path() / "huge.json").string();
    {
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Extending the file by truncation writes no data, so one byte more than the cap costs
        // hardly any disk space where sparse files are supported.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(Export::maximumFileSize + 1)), 0);
        ::close(fd);
    }
    const auto before = peakResidentKiB();
    const auto decoded = Export::decodeFile(file);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "file: larger than 512 MiB");
    // 16 MiB leaves room for ordinary allocations, yet is far below what loading a file of more
    // than 512 MiB would add.
    EXPECT_LT(peakResidentKiB() - before, 16 * 1024) << "the file was read";
}

TEST(HerdlineExportDecoding, FilesThatCannotBeReadSayWhy)
{
    testing::TempFolder folder;
    const auto missing = Export::decodeFile(folder.path() / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "file: No such file or directory");
    const auto directory = Export::decodeFile(folder.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "file: not a regular file");
}

TEST(HerdlineExportDecoding, MutatedExportsDecodeOrGiveOneText)
{
    const auto original = testing::readFile(fixture("unknown-keys.json"));
    // Mixes JSON punctuation, number and literal characters, a control byte and bytes that are not
    // valid UTF-8 on their own. The space after \xc3 also ends that hex escape, which would
    // otherwise take in the 9.
    const std::string alphabet = "{}[]\",:0-.e\\u\x01\xff\xc3 9ntf";
    // A fixed seed, with plain remainders in place of library distributions, gives the same 3,000
    // texts on each run, so a failure can be repeated.
    std::mt19937 random(1215);
    for (int round = 0; round < 3000; ++round) {
        auto text = original;
        const auto edits = 1 + random() % 4;
        for (std::size_t e = 0; e < edits; ++e) {
            const auto at = random() % text.size();
            switch (random() % 3) {
            case 0:
                text[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                // The count may reach past the end; erase then stops at the end of the text.
                text.erase(at, 1 + random() % 8);
                break;
            default:
                text.insert(at, 1, alphabet[random() % alphabet.size()]);
                break;
            }
            // An empty text would make the next remainder a division by zero.
            if (text.empty())
                text = "{";
        }
        const auto decoded = Export::decode(text);
        // Some damaged texts are still valid exports, so success is accepted and only the shape of
        // a refusal is checked.
        if (!decoded) {
            SCOPED_TRACE(text);
            // One "<where>: <what>" text, never a crash or an exception.
            EXPECT_NE(decoded.error().find(": "), std::string::npos) << decoded.error();
        }
    }
}

}  // namespace
}  // namespace geminor
