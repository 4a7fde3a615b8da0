/*
 * Feeds canned newline-delimited JSON replies to the stream reader and compares the results, the
 * kept state and the final error with what is expected. Control goes from the HTTP status through
 * the body pieces to completion and then finish, which throws the reply's error if it has one. The
 * line parsers write into a reply state that the test owns and reads afterwards, so that state has
 * to outlive the reader. Hash replies need a further check of that state once the reader is done,
 * while listings are judged by the state and the reader's error alone. The last test mutates
 * well-formed replies and checks the same rules on what comes out.
 */
#include "nas/NDJSONStreamReader.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using geminor::DiscoverReplyState;
using geminor::HashKind;
using geminor::HashReplyState;
using geminor::NASHelperError;
using geminor::NASHelperException;
using geminor::NDJSONStreamReader;

namespace {

// The hash cases accept lower-case hex of this length as MD5 and refuse upper case or 64
// characters, so these two values have to keep their form.
const std::string kMD5A(32, 'a');
const std::string kMD5B(32, 'b');

// The id is an int so that a test can write -1 into the line. The hash goes in unchecked, which
// lets the cases build lines with an empty or wrong hash. The closing line feed is part of the
// record, because a line without one is not handed to the parser.
std::string hashLine(int id, const std::string& hash = kMD5A)
{
    return R"({"t":"h","id":)" + std::to_string(id) + R"(,"h":")" + hash + R"(","s":5,"i":7,"m":1.5})" + "\n";
}

// How a reply reaches the reader.
enum class Chunking { whole, oneByte, random };

// Feeds `status` and `body` in pieces, then completes; returns the outcome of
// finish (none when it returned normally).
std::optional<NASHelperError> run(NDJSONStreamReader& reader, long status, const std::string& body,
                                  Chunking chunking, unsigned seed = 1)
{
    // The status has to come before the body, since it decides whether the bytes are records to
    // parse or the text of an HTTP error.
    reader.onStatus(status);
    // A fixed seed gives the same cuts on each run, and two readers given the same body and seed
    // see identical pieces.
    std::mt19937 random(seed);
    std::size_t at = 0;
    bool stopped = false;
    // An empty body never reaches feed, so the reader then sees a status and a completion only.
    while (at < body.size() && !stopped) {
        std::size_t piece = body.size() - at;
        // For a whole reply the piece stays at all the remaining bytes, so one call delivers
        // everything. The random case draws 1 to 17 bytes, short enough to cut inside keys,
        // escapes and multi-byte characters, and the min keeps the last piece inside the body.
        if (chunking == Chunking::oneByte)
            piece = 1;
        else if (chunking == Chunking::random)
            piece = std::min<std::size_t>(piece, std::uniform_int_distribution<std::size_t>(1, 17)(random));
        // A false return means the reader wants no more. The loop then ends and the rest of the
        // body is dropped, as it would be when a transfer is broken off.
        stopped = !reader.feed(body.data() + at, piece);
        at += piece;
    }
    // Stopping the transfer is what ends it with curl's write error.
    reader.complete(stopped ? std::optional(NASHelperError::unreachable("write error")) : std::nullopt);
    // finish is called after complete, when the outcome is settled. Only NASHelperException
    // becomes a returned error; an exception of another type leaves this function, and the
    // mutation test relies on that to notice it.
    try {
        reader.finish();
        return std::nullopt;
    } catch (const NASHelperException& exception) {
        return exception.error();
    }
}

struct HashOutcome {
    std::vector<std::string> calls;  // "id:hash" or "id:x:reason", in order
    // Holds the reader's error, or else the one from the check of the reply's end; empty when both
    // were content.
    std::optional<NASHelperError> error;
};

HashOutcome runHashReply(long status, const std::string& body, std::size_t files, Chunking chunking,
                         unsigned seed = 1)
{
    HashOutcome outcome;
    HashReplyState state;
    // One flag for each requested file, indexed by id. With 3 files the ids 0, 1 and 2 are known,
    // so id 3 is refused as unknown and a second result for id 1 as repeated.
    state.seen.assign(files, false);
    geminor::NASHelperClient::OnResult onResult =
        [&](std::size_t id, std::optional<std::pair<geminor::platform::DigestValue, geminor::FileStamp>> hash,
            std::optional<std::string> reason) {
            // A result carries either a digest or a reason. The digest is turned back into hex so
            // that it can be compared with the text sent, and "?" would show up in a failed
            // comparison if a result came with neither.
            outcome.calls.push_back(std::to_string(id) + ":" + (hash ? hash->first.hex() : "x:" + reason.value_or("?")));
        };
    NDJSONStreamReader reader(geminor::parseHashLine(state, HashKind::md5, onResult));
    outcome.error = run(reader, status, body, chunking, seed);
    // The end check runs only after a clean read. Otherwise a reply stopped at a bad line would
    // also count as ended early, and that would hide the error that stopped it.
    if (!outcome.error)
        outcome.error = geminor::checkHashReplyEnd(state, files);
    return outcome;
}

TEST(NDJSONStreamReader, HashRepliesGiveTheSameOutcomeHoweverTheyArriveInPieces)
{
    // The line feed stands in an ordinary literal joined to the raw one, because inside a raw
    // string \n would be a backslash and an n.
    const std::string end3 = R"({"t":"e","files":3,"cancelled":false})" "\n";
    const auto all3 = hashLine(0) + hashLine(1, kMD5B) + R"({"t":"x","id":2,"error":"gone"})" "\n";
    struct Case {
        const char* name;
        long status;
        std::string body;
        std::vector<std::string> calls;
        std::optional<NASHelperError> error;
    };
    // Results given before a bad line stay reported, and nothing after it is: in the array case id
    // 0 is reported, "[1,2]" stops the reader and id 1 never arrives. A failed file counts as a
    // result, so two hashes and one "x" answer 3 files. The end record must then announce the same
    // number: files 2, or no files at all, fails although 3 results came for 3 files. The size
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds.
    const std::vector<Case> cases{
        {"three results and the end", 200, all3 + end3, {"0:" + kMD5A, "1:" + kMD5B, "2:x:gone"}, std::nullopt},
        {"empty lines are skipped", 200, "\n" + hashLine(0) + "\n\n" + hashLine(1) + hashLine(2) + end3,
         {"0:" + kMD5A, "1:" + kMD5A, "2:" + kMD5A}, std::nullopt},
        {"an end without its line feed is never read", 200, all3 + R"({"t":"e","files":3})",
         {"0:" + kMD5A, "1:" + kMD5B, "2:x:gone"},
         NASHelperError::badResponse("the hash results ended early (3 of 3 files)")},
        {"an array line", 200, hashLine(0) + "[1,2]\n" + hashLine(1), {"0:" + kMD5A},
         NASHelperError::badResponse("unreadable line")},
        {"a numeric t", 200, R"({"t":5})" "\n" + hashLine(0), {}, NASHelperError::badResponse("unreadable line")},
        {"an object without t", 200, R"({"id":0})" "\n", {}, NASHelperError::badResponse("unreadable line")},
        {"a 503 with a text body", 503, "busy, try later\n", {}, NASHelperError::http(503, "busy, try later\n")},
        {"401", 401, "no", {}, NASHelperError::unauthorized()},
        {"an unknown id", 200, hashLine(3), {},
         NASHelperError::badResponse("hash result for an unknown or repeated file")},
        {"a negative id", 200, hashLine(-1), {},
         NASHelperError::badResponse("hash result for an unknown or repeated file")},
        {"a fractional id", 200, R"({"t":"x","id":0.5})" "\n", {},
         NASHelperError::badResponse("hash result for an unknown or repeated file")},
        {"a repeated id", 200, hashLine(1) + hashLine(1), {"1:" + kMD5A},
         NASHelperError::badResponse("hash result for an unknown or repeated file")},
        {"x without error", 200, R"({"t":"x","id":0})" "\n", {"0:x:no reason given"},
         NASHelperError::badResponse("the hash results ended early (1 of 3 files)")},
        {"an empty hash", 200, hashLine(0, ""), {}, NASHelperError::badResponse("incomplete hash line")},
        {"an upper-case hash", 200, hashLine(0, std::string(32, 'A')), {},
         NASHelperError::badResponse("incomplete hash line")},
        {"a hash of the wrong length", 200, hashLine(0, std::string(64, 'a')), {},
         NASHelperError::badResponse("incomplete hash line")},
        {"a negative size", 200, R"({"t":"h","id":0,"h":")" + kMD5A + R"(","s":-1,"i":7,"m":1})" "\n", {},
         NASHelperError::badResponse("incomplete hash line")},
        {"a size beyond 64 bits", 200,
         R"({"t":"h","id":0,"h":")" + kMD5A + R"(","s":18446744073709551616,"i":7,"m":1})" "\n", {},
         NASHelperError::badResponse("incomplete hash line")},
        {"a time as text", 200, R"({"t":"h","id":0,"h":")" + kMD5A + R"(","s":1,"i":7,"m":"1"})" "\n", {},
         NASHelperError::badResponse("incomplete hash line")},
        {"all results but files is M-1", 200, all3 + R"({"t":"e","files":2})" "\n",
         {"0:" + kMD5A, "1:" + kMD5B, "2:x:gone"}, NASHelperError::badResponse("received 3 hash results for 3 files")},
        {"an end without files", 200, all3 + R"({"t":"e"})" "\n", {"0:" + kMD5A, "1:" + kMD5B, "2:x:gone"},
         NASHelperError::badResponse("received 3 hash results for 3 files")},
        {"cancelled even with every result", 200, all3 + R"({"t":"e","files":3,"cancelled":true})" "\n",
         {"0:" + kMD5A, "1:" + kMD5B, "2:x:gone"}, NASHelperError::badResponse("the helper stopped hashing")},
        {"two ends: the last counts", 200, all3 + R"({"t":"e","files":3,"cancelled":true})" "\n" + end3,
         {"0:" + kMD5A, "1:" + kMD5B, "2:x:gone"}, std::nullopt},
        {"unknown kinds are ignored", 200, R"({"t":"zz","id":99})" "\n" + all3 + end3,
         {"0:" + kMD5A, "1:" + kMD5B, "2:x:gone"}, std::nullopt},
        {"a line over 1 MiB", 200, hashLine(0) + "{\"t\":\"p\",\"pad\":\"" + std::string(1 << 20, 'y') + "\"}\n",
         {"0:" + kMD5A}, NASHelperError::badResponse("a line longer than 1 MiB")},
        {"invalid UTF-8", 200, "{\"t\":\"h\xff\"}\n", {}, NASHelperError::badResponse("unreadable line")},
    };
    // Each case runs with the same expectation for all ways of cutting, so a result that depends
    // on where a piece ends fails here.
    for (const auto& c : cases) {
        for (auto chunking : {Chunking::whole, Chunking::oneByte, Chunking::random}) {
            if (chunking == Chunking::oneByte && c.body.size() > 100'000)
                continue;  // the long line is cut in pieces by the random case
            // The number in the trace is the position in the enum: 0 is whole, 1 is one byte, 2 is
            // random.
            SCOPED_TRACE(std::string(c.name) + " / chunking " + std::to_string(static_cast<int>(chunking)));
            auto outcome = runHashReply(c.status, c.body, 3, chunking);
            EXPECT_EQ(outcome.calls, c.calls);
            EXPECT_EQ(outcome.error, c.error);
        }
    }
}

TEST(NDJSONStreamReader, ALongErrorBodyIsCutAndMarked)
{
    // The ellipsis takes 3 bytes in UTF-8, and these count towards the limit: 4093 letters and the
    // mark make 4096 bytes.
    const std::string ellipsis = "\xE2\x80\xA6";
    auto outcome = runHashReply(500, std::string(70'000, 'z'), 1, Chunking::random);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->status, 500);
    EXPECT_EQ(outcome.error->text, std::string(4093, 'z') + ellipsis);

    // Cut between two characters, whatever the cut meets: a character split
    // by the reading limit, or repairs that make the text longer.
    std::string euros;
    // Each euro sign is 3 bytes, so the body has 6000. With 3 bytes kept for the mark, 4093
    // remain, which hold 1364 whole characters or 4092 bytes; one more would be split. The shown
    // text is therefore 4095 bytes, one under the limit.
    for (int i = 0; i < 2000; ++i)
        euros += "\xE2\x82\xAC";
    struct Case {
        const char* name;
        std::string body;
        std::string shown;
    };
    // Each invalid byte is replaced by the 3-byte replacement character, so 3000 bytes grow to
    // 9000. The limit has to hold for the repaired text, which again leaves room for 1364
    // characters and the mark. A body of exactly 4096 bytes is shown whole and gets no mark.
    const std::vector<Case> cases{
        {"a split character", euros, euros.substr(0, 4092) + ellipsis},
        {"invalid bytes repaired", std::string(3000, '\xff'),
         [&] {
             std::string shown;
             for (int i = 0; i < 1364; ++i)
                 shown += "\xEF\xBF\xBD";
             return shown + ellipsis;
         }()},
        {"exactly the limit", std::string(4096, 'a'), std::string(4096, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cut = runHashReply(503, c.body, 1, Chunking::random);
        ASSERT_TRUE(cut.error);
        EXPECT_EQ(cut.error->text, c.shown);
        EXPECT_LE(cut.error->text.size(), NDJSONStreamReader::maximumErrorBodyBytes);
    }

    // A short body is repaired too, so the text of an HTTP error is valid UTF-8 whether or not it
    // had to be cut.
    auto repaired = runHashReply(500, "bad \xff byte", 1, Chunking::whole);
    EXPECT_EQ(repaired.error, NASHelperError::http(500, "bad \xEF\xBF\xBD byte"));
}

TEST(NDJSONStreamReader, AProblemInALineWinsOverTheTransportErrorItCauses)
{
    HashReplyState state;
    state.seen.assign(1, false);
    geminor::NASHelperClient::OnResult ignore = [](auto, auto, auto) {};
    NDJSONStreamReader reader(geminor::parseHashLine(state, HashKind::md5, ignore));
    reader.onStatus(200);
    // The array is valid JSON but not a record, so the reader keeps that problem and asks for the
    // transfer to stop.
    EXPECT_FALSE(reader.feed("[]\n", 3));
    // A stopped reader refuses later bytes without parsing them, which the zero answered count
    // below confirms. Both temporary strings live until the call returns, so the pointer stays
    // valid while the reader uses it.
    EXPECT_FALSE(reader.feed(hashLine(0).data(), hashLine(0).size()));  // dropped
    // The transport reports its own error because the transfer was broken off. Had that one
    // replaced the stored problem, the caller would see a cancellation and not the line that
    // caused it.
    reader.complete(NASHelperError::cancelled());
    EXPECT_EQ(reader.problem(), NASHelperError::badResponse("unreadable line"));
    EXPECT_EQ(state.answered, 0u);
}

TEST(NDJSONStreamReader, ListingRepliesFillFilesProgressAndTheEnd)
{
    // The defaults describe a listing whose end record never came: nothing announced and neither
    // ended nor cancelled. An end record without files also leaves the announced count at -1,
    // which keeps it apart from an announced 0.
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> paths;
        std::optional<NASHelperError> error;
        std::int64_t announced = -1;
        bool ended = false;
        bool cancelled = false;
    };
    const std::string file = R"({"t":"f","p":"a/b.txt","s":3,"m":2.5,"d":4294967297,"i":9,"c":1})" "\n";
    // The path goes into the JSON text as it is, so a caller that wants an escape has to write it
    // out itself.
    auto fileAt = [](const std::string& path) { return R"({"t":"f","p":")" + path + R"(","s":3,"m":2.5,"d":1,"i":9})" "\n"; };
    auto failedAt = [](const std::string& path) { return R"({"t":"e","files":0,"failed":[")" + path + R"("]})" "\n"; };
    // Two bytes for "a/" and 4094 for the name make 4096, the longest path that is accepted; one
    // more "b" is refused.
    const std::string longest = "a/" + std::string(4094, 'b');  // the system's limit on a path
    const auto pathTooLong = NASHelperError::badResponse("the file list names a path longer than 4096 bytes");
    // A listing without an end record is no error for the reader, unlike a hash reply; the state
    // shows it by leaving the failed folders unset. The path limit applies after decoding: "a\/"
    // and 4094 letters are 4097 bytes on the wire but 4096 once the escape is resolved, so they
    // pass. Folders named as failed obey the same path rules as files. The last case has no line
    // feed at all, which shows that an overlong line is refused while it is still growing.
    const std::vector<Case> cases{
        {"a file and the end", file + R"({"t":"e","failed":["x"],"files":1})" "\n", {"a/b.txt"}, std::nullopt, 1,
         true},
        {"a file without d", R"({"t":"f","p":"a","s":3,"m":2.5,"i":9})" "\n", {},
         NASHelperError::badResponse("incomplete file line")},
        {"a path with an empty component", R"({"t":"f","p":"dir/","s":3,"m":2.5,"d":1,"i":9})" "\n", {},
         NASHelperError::badResponse("incomplete file line")},
        {"a path going up", R"({"t":"f","p":"a/../b","s":3,"m":2.5,"d":1,"i":9})" "\n", {},
         NASHelperError::badResponse("incomplete file line")},
        {"an absolute path", R"({"t":"f","p":"/etc/passwd","s":3,"m":2.5,"d":1,"i":9})" "\n", {},
         NASHelperError::badResponse("incomplete file line")},
        {"an end without files", file + R"({"t":"e"})" "\n", {"a/b.txt"}, std::nullopt, -1, true},
        {"an end that was cancelled", R"({"t":"e","files":0,"cancelled":true})" "\n", {}, std::nullopt, 0, true,
         true},
        {"a failed folder going up", R"({"t":"e","files":0,"failed":["../x"]})" "\n", {},
         NASHelperError::badResponse("incomplete end line")},
        {"no end", file, {"a/b.txt"}, std::nullopt},
        {"a path of 4096 bytes", fileAt(longest), {longest}, std::nullopt},
        {"a path of 4096 bytes once decoded", fileAt("a\\/" + std::string(4094, 'b')), {longest}, std::nullopt},
        {"a path of 4097 bytes", fileAt(longest + "b"), {}, pathTooLong},
        {"a failed folder of 4096 bytes", failedAt(longest), {}, std::nullopt, 0, true},
        {"a failed folder of 4097 bytes", failedAt(longest + "b"), {}, pathTooLong},
        {"a line longer than 1 MiB", R"({"t":"z","z":")" + std::string(1 << 20, 'z') + "\"}\n", {},
         NASHelperError::badResponse("a line longer than 1 MiB")},
        {"1 MiB without a line feed", std::string((1 << 20) + 1, ' '), {},
         NASHelperError::badResponse("a line longer than 1 MiB")},
    };
    for (const auto& c : cases) {
        for (auto chunking : {Chunking::whole, Chunking::oneByte, Chunking::random}) {
            SCOPED_TRACE(std::string(c.name) + " / chunking " + std::to_string(static_cast<int>(chunking)));
            // Files pile up in the state, so each run needs a new one; a shared state would carry
            // paths over from the run before.
            DiscoverReplyState state;
            NDJSONStreamReader reader(geminor::parseDiscoverLine(state, nullptr));
            EXPECT_EQ(run(reader, 200, c.body, chunking), c.error);
            std::vector<std::string> paths;
            for (const auto& f : state.files)
                paths.push_back(f.relativePath);
            EXPECT_EQ(paths, c.paths);
            // After an error just the paths are compared, since a reply that broke off promises
            // nothing about its end, count or cancel flag.
            if (!c.error) {
                // The list of failed folders is set by the end record even when it is empty, so
                // its presence is what marks a listing as ended.
                EXPECT_EQ(state.failed.has_value(), c.ended);
                EXPECT_EQ(state.announced, c.announced);
                EXPECT_EQ(state.cancelled, c.cancelled);
            }
        }
    }
    DiscoverReplyState state;
    NDJSONStreamReader reader(geminor::parseDiscoverLine(state, nullptr));
    ASSERT_EQ(run(reader, 200, file, Chunking::whole), std::nullopt);
    ASSERT_EQ(state.files.size(), 1u);
    // The record sends 4294967297, which is 2^32 + 1; keeping the low 32 bits leaves 1.
    EXPECT_EQ(state.files[0].deviceID, 1);  // the low 32 bits
    EXPECT_TRUE(state.files[0].isInProtectedContainer);
    EXPECT_EQ(state.files[0].modificationDate.timeIntervalSince1970(), 2.5);
}

// A listing read with and without the plain-line path: what was kept and the outcome.
struct ListingOutcome {
    std::vector<std::tuple<std::string, std::uint64_t, double, std::int32_t, std::uint64_t, bool>> files;
    std::optional<NASHelperError> error;
    bool operator==(const ListingOutcome&) const = default;
};

// With the plain path on, the reader gets a second parser that may take a line before the JSON
// parser sees it. Both write to the same state, so the files stay in the order of their lines and
// share one byte count.
ListingOutcome readListing(const std::string& body, bool plainPath, Chunking chunking, unsigned seed = 1,
                           std::size_t maximumBytes = DiscoverReplyState::defaultMaximumBytes)
{
    DiscoverReplyState state;
    // The bound has to be set before the first line is read, because records are counted as they
    // are added.
    state.maximumBytes = maximumBytes;
    NDJSONStreamReader reader(geminor::parseDiscoverLine(state, [](const auto&) {}),
                              plainPath ? geminor::takePlainFileLine(state) : nullptr);
    ListingOutcome outcome;
    outcome.error = run(reader, 200, body, chunking, seed);
    for (const auto& f : state.files)
        outcome.files.emplace_back(f.relativePath, f.fileSize, f.modificationDate.timeIntervalSince1970(), f.deviceID,
                                   f.inode, f.isInProtectedContainer);
    return outcome;
}

// Both ways of reading a file record count the same bytes against the
// list's bound and refuse the same record (the bound made small here; the
// real one is held by the listing tests through an agent).
TEST(NDJSONStreamReader, AListingEndsAtItsByteBound)
{
    const std::string plain = R"({"t":"f","p":"ab","s":3,"m":2.5,"d":1,"i":9})" "\n";
    const std::string decoded = R"({"t":"f","p":"a\u0062","s":3,"m":2.5,"d":1,"i":9})" "\n";
    const std::size_t fileBytes = DiscoverReplyState::bytesPerFile + 2 * 2;
    for (const bool plainPath : {true, false}) {
        for (const auto& last : {plain, decoded}) {
            SCOPED_TRACE(std::string(plainPath ? "plain path" : "JSON path") + (last == plain ? ", plain" : ", decoded"));
            // Two files fill the bound exactly and are accepted, so the bound itself is still
            // allowed. The third file goes over it and is refused without being stored, which
            // leaves two files in the list.
            const auto two = readListing(plain + last, plainPath, Chunking::whole, 1, 2 * fileBytes);
            EXPECT_EQ(two.error, std::nullopt);
            EXPECT_EQ(two.files.size(), 2u);
            const auto three = readListing(plain + plain + last, plainPath, Chunking::whole, 1, 2 * fileBytes);
            EXPECT_EQ(three.error, NASHelperError::badResponse("the file list is larger than " +
                                                               std::to_string(2 * fileBytes) + " bytes"));
            EXPECT_EQ(three.files.size(), 2u);
        }
    }
    const auto mebibyte = readListing(plain, true, Chunking::whole, 1, 1 << 20);
    EXPECT_EQ(mebibyte.files.size(), 1u);
}

// The plain-line path gives what the JSON path gives, for the lines it takes
// and for those it leaves to it.
TEST(NDJSONStreamReader, ThePlainLinePathAgreesWithTheJSONPath)
{
    // Only agreement is tested, so a line that both ways refuse passes just like one that both
    // accept. Many entries sit at the edges of number parsing: 9999999999999999999 is above the
    // signed 64-bit range but fits the unsigned one, 18446744073709551615 is the largest that
    // fits, and 1e400 is beyond a double. Others are not valid JSON, such as 03, "2." or a raw
    // control character. The bytes ED A0 80 encode a surrogate, which UTF-8 forbids.
    const std::vector<std::pair<const char*, std::string>> lines{
        {"plain", R"({"t":"f","p":"a/b.txt","s":3,"m":2.5,"d":4294967297,"i":9,"c":true})"},
        {"keys in another order", R"({"i":9,"d":-1,"m":1700000000.123456,"s":0,"p":"x","t":"f"})"},
        {"whole mtime", R"({"t":"f","p":"x","s":3,"m":1700000000,"d":1,"i":9})"},
        {"exponent mtime", R"({"t":"f","p":"x","s":3,"m":1.7e9,"d":1,"i":9})"},
        {"negative mtime", R"({"t":"f","p":"x","s":3,"m":-0.5,"d":1,"i":9})"},
        {"c as a number", R"({"t":"f","p":"x","s":3,"m":2.5,"d":1,"i":9,"c":1})"},
        {"c false", R"({"t":"f","p":"x","s":3,"m":2.5,"d":1,"i":9,"c":false})"},
        {"an unknown key", R"({"t":"f","p":"x","s":3,"m":2.5,"d":1,"i":9,"z":[1]})"},
        {"a key twice", R"({"t":"f","p":"x","s":3,"s":4,"m":2.5,"d":1,"i":9})"},
        {"spaces", R"({ "t": "f", "p": "x", "s": 3, "m": 2.5, "d": 1, "i": 9 })"},
        {"an escaped path", R"({"t":"f","p":"a\/bé","s":3,"m":2.5,"d":1,"i":9})"},
        {"UTF-8 path", "{\"t\":\"f\",\"p\":\"caf\xC3\xA9/\xE2\x84\xA6\",\"s\":3,\"m\":2.5,\"d\":1,\"i\":9}"},
        {"invalid UTF-8 path", "{\"t\":\"f\",\"p\":\"caf\xC3(\",\"s\":3,\"m\":2.5,\"d\":1,\"i\":9}"},
        {"a surrogate in the path", "{\"t\":\"f\",\"p\":\"\xED\xA0\x80\",\"s\":3,\"m\":2.5,\"d\":1,\"i\":9}"},
        {"a control character in the path", std::string(R"({"t":"f","p":"a)") + '\x01' + R"(","s":3,"m":2.5,"d":1,"i":9})"},
        {"a path going up", R"({"t":"f","p":"a/../b","s":3,"m":2.5,"d":1,"i":9})"},
        {"an empty path", R"({"t":"f","p":"","s":3,"m":2.5,"d":1,"i":9})"},
        {"a path of 4096 bytes", R"({"t":"f","p":")" + std::string(4096, 'x') + R"(","s":3,"m":2.5,"d":1,"i":9})"},
        {"a path of 4097 bytes", R"({"t":"f","p":")" + std::string(4097, 'x') + R"(","s":3,"m":2.5,"d":1,"i":9})"},
        {"largest size", R"({"t":"f","p":"x","s":18446744073709551615,"m":2.5,"d":1,"i":9})"},
        {"size too large", R"({"t":"f","p":"x","s":18446744073709551616,"m":2.5,"d":1,"i":9})"},
        {"19-digit size", R"({"t":"f","p":"x","s":9999999999999999999,"m":2.5,"d":1,"i":9})"},
        {"negative size", R"({"t":"f","p":"x","s":-3,"m":2.5,"d":1,"i":9})"},
        {"fractional size", R"({"t":"f","p":"x","s":3.5,"m":2.5,"d":1,"i":9})"},
        {"whole size written as a fraction", R"({"t":"f","p":"x","s":3.0,"m":2.5,"d":1,"i":9})"},
        {"leading zero", R"({"t":"f","p":"x","s":03,"m":2.5,"d":1,"i":9})"},
        {"minus zero device", R"({"t":"f","p":"x","s":3,"m":2.5,"d":-0,"i":9})"},
        {"large device", R"({"t":"f","p":"x","s":3,"m":2.5,"d":-9223372036854775808,"i":9})"},
        {"mtime out of range", R"({"t":"f","p":"x","s":3,"m":1e400,"d":1,"i":9})"},
        {"mtime as a string", R"({"t":"f","p":"x","s":3,"m":"2.5","d":1,"i":9})"},
        {"a long whole mtime", R"({"t":"f","p":"x","s":3,"m":12345678901234567890,"d":1,"i":9})"},
        {"no inode", R"({"t":"f","p":"x","s":3,"m":2.5,"d":1})"},
        {"dot without digits", R"({"t":"f","p":"x","s":3,"m":2.,"d":1,"i":9})"},
        {"trailing bytes", R"({"t":"f","p":"x","s":3,"m":2.5,"d":1,"i":9}x)"},
        {"a progress line", R"({"t":"p","files":1,"queued":2,"oldest":"d"})"},
        {"an end line", R"({"t":"e","failed":[],"files":1})"},
    };
    for (const auto& [name, line] : lines) {
        SCOPED_TRACE(name);
        const std::string body = line + "\n";
        // The JSON path sets the expected outcome, read in one piece; the plain path then has to
        // match it for each way of cutting.
        const auto expected = readListing(body, false, Chunking::whole);
        for (auto chunking : {Chunking::whole, Chunking::oneByte, Chunking::random})
            EXPECT_EQ(readListing(body, true, chunking), expected);
    }
    // The plain forms are taken by the plain path itself.
    DiscoverReplyState state;
    auto take = geminor::takePlainFileLine(state);
    // Agreement alone would also hold if the plain path took nothing, so it is called directly
    // here, with lines that have no line feed. The indexes refer to the table above: 0 is the
    // plain record, 1 has its keys in another order and 9 has spaces. A new entry before index 9
    // shifts them.
    EXPECT_TRUE(take(lines[0].second));
    EXPECT_TRUE(take(lines[1].second));
    EXPECT_FALSE(take(lines[9].second));
    // The two lines taken were stored and the declined one added nothing, so the JSON parser can
    // read it afterwards without storing a file twice.
    EXPECT_EQ(state.files.size(), 2u);
}

TEST(NDJSONStreamReader, ProgressRecordsReachTheHandlerWithDefaults)
{
    DiscoverReplyState state;
    std::vector<geminor::FileServices::EnumerationProgress> seen;
    NDJSONStreamReader reader(geminor::parseDiscoverLine(
        state, [&](const geminor::FileServices::EnumerationProgress& progress) { seen.push_back(progress); }));
    // Progress is treated leniently: wrong fields do not end the reply, in contrast to file and
    // end records. A count sent as text becomes 0, and a path that goes up or exceeds 4096 bytes
    // is left out while the record itself still reaches the handler.
    const std::string body = R"({"t":"p","files":5,"dirs":2,"queued":3,"oldest":"a/b","oldestSeconds":1.5})" "\n"
                             R"({"t":"p","oldest":"../up","files":"many"})" "\n" R"({"t":"p","oldest":")" +
                             std::string(4097, 'x') + R"("})" "\n";
    ASSERT_EQ(run(reader, 200, body, Chunking::whole), std::nullopt);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].filesFound, 5);
    EXPECT_EQ(seen[0].directoriesListed, 2);
    EXPECT_EQ(seen[0].directoriesQueued, 3);
    EXPECT_EQ(seen[0].oldestInFlightPath, "a/b");
    EXPECT_EQ(seen[0].oldestInFlightSeconds, 1.5);
    EXPECT_EQ(seen[1].filesFound, 0);
    EXPECT_FALSE(seen[1].oldestInFlightPath);
    EXPECT_FALSE(seen[2].oldestInFlightPath) << "a path longer than any path";
}

// Mutated replies: whatever arrives, the reader ends with success or one known
// error, reports no id twice and lets no exception out.
TEST(NDJSONStreamReaderFuzz, MutatedRepliesNeverEscapeOrRepeatAnId)
{
    // One generator drives all rounds, and the number of draws differs from round to round, so a
    // failing round can be repeated only by running those before it.
    std::mt19937 random(20261214);
    std::string hashReply;
    for (int id = 0; id < 6; ++id)
        hashReply += hashLine(id, id % 2 ? kMD5A : kMD5B);
    // Ids 0 to 5 bring hashes and id 6 a failure, so 7 files are answered and the unmutated reply
    // would pass the end check.
    hashReply += R"({"t":"x","id":6,"error":"gone"})" "\n" R"({"t":"e","files":7})" "\n";
    std::string listReply;
    for (int i = 0; i < 6; ++i)
        listReply += R"({"t":"f","p":"d/f)" + std::to_string(i) + R"(","s":3,"m":2.5,"d":1,"i":9})" "\n";
    listReply += R"({"t":"p","files":6,"queued":1,"oldest":"d"})" "\n" R"({"t":"e","failed":[],"files":6})" "\n";

    // These are the texts without numbers in them. The ones for an overlong path are absent
    // because at most four small insertions cannot stretch a path to 4096 bytes, and the big
    // insertion makes the line itself too long first.
    const std::set<std::string> knownTexts{"unreadable line",
                                           "a line longer than 1 MiB",
                                           "hash result for an unknown or repeated file",
                                           "incomplete hash line",
                                           "incomplete file line",
                                           "incomplete end line",
                                           "the helper stopped hashing"};
    auto mutate = [&](std::string body) {
        const int steps = std::uniform_int_distribution<int>(1, 4)(random);
        // Truncation or erasing can empty the body. The loop has to stop then, because size() - 1
        // would wrap around to a huge upper limit and give a position outside the string.
        for (int step = 0; step < steps && !body.empty(); ++step) {
            const auto at = std::uniform_int_distribution<std::size_t>(0, body.size() - 1)(random);
            switch (std::uniform_int_distribution<int>(0, 7)(random)) {
            case 0: body.resize(at); break;                                          // truncation
            // substr returns a copy of up to 40 bytes, fewer near the end, so the insertion does
            // not read from the string it is changing.
            case 1: body.insert(at, body.substr(at, 40)); break;                     // duplication
            case 2: body[at] = static_cast<char>(0x80 | (random() & 0x7F)); break;  // invalid UTF-8
            case 3: body[at] = static_cast<char>(random() & 0xFF); break;
            case 4: body.insert(at, std::to_string(random())); break;  // wrong counts
            case 5: body.insert(at, "\"x\""); break;                  // wrong types
            case 6: body.erase(at, std::uniform_int_distribution<std::size_t>(1, 20)(random)); break;
            case 7:
                // The long line is kept rare because it is costly: one in 8 * 200 = 1600 steps,
                // which over 100,000 rounds of 1 to 4 steps still gives about 150 of them.
                if (random() % 200 == 0)
                    body.insert(at, std::string(5 << 20, 'q'));  // a 5 MiB line
                else
                    body.insert(at, "\n");
                break;
            }
        }
        return body;
    };
    for (int round = 0; round < 100'000; ++round) {
        const bool hashing = round % 2 == 0;
        const std::string body = mutate(hashing ? hashReply : listReply);
        const auto seed = static_cast<unsigned>(random());
        std::optional<NASHelperError> error;
        if (hashing) {
            std::set<std::size_t> reported;
            bool repeated = false;
            HashReplyState state;
            state.seen.assign(7, false);
            geminor::NASHelperClient::OnResult onResult = [&](std::size_t id, auto, auto) {
                // insert reports false for an id that is already in the set. The flag stays set
                // once raised, so a later new id cannot clear it.
                repeated = repeated || !reported.insert(id).second;
            };
            NDJSONStreamReader reader(geminor::parseHashLine(state, HashKind::md5, onResult));
            // Errors the reader knows come back as a value, so an exception seen here is one that
            // got past its own error handling.
            ASSERT_NO_THROW(error = run(reader, 200, body, Chunking::random, seed));
            if (!error)
                error = geminor::checkHashReplyEnd(state, 7);
            ASSERT_FALSE(repeated) << "round " << round;
        } else {
            ListingOutcome plain;
            ASSERT_NO_THROW(plain = readListing(body, true, Chunking::random, seed));
            // The same seed cuts the body at the same places, so the use of the plain path is the
            // only difference between the two readings.
            ListingOutcome decoded = readListing(body, false, Chunking::random, seed);
            ASSERT_EQ(plain, decoded) << "round " << round;
            error = plain.error;
        }
        if (error && error->kind == NASHelperError::Kind::badResponse) {
            // Messages that carry counts cannot be listed in full, so their beginnings are
            // compared: rfind with position 0 can match only at the start of the text.
            const bool known = knownTexts.contains(error->text) || error->text.rfind("received ", 0) == 0 ||
                               error->text.rfind("the hash results ended early (", 0) == 0;
            ASSERT_TRUE(known) << "round " << round << ": " << error->text;
        } else if (error) {
            // The only other error is the transport's, raised by the reader's own stop.
            ASSERT_EQ(error->kind, NASHelperError::Kind::unreachable) << "round " << round;
        }
    }
}

}  // namespace
