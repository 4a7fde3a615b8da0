/*
 * Compares digests that a test agent computes over HTTP with digests computed on this computer,
 * then checks how hashThroughAgent splits, records, refuses, fails and cancels a run. A test fills
 * a temporary folder, starts a TestAgent serving it, and points a NASHelperClient at the agent's
 * base URL. Single digests go through agentHash and localHash; whole runs go through requestFor,
 * which ties a request to a Recorded that collects results by position. The request points into
 * that Recorded, so the Recorded has to be created first and outlive the run. Batches are checked
 * from the agent's side, by reading its request lines back through itemCounts.
 */
#include "nas/NASHelperHash.h"

#include "foundation/FileServices.h"
#include "nas/NASHelperClient.h"
#include "nas/TestAgent.h"
#include "platform/ControlCharacters.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

using geminor::FileStamp;
using geminor::HashKind;
using geminor::NASHelperClient;
using geminor::HashingEngine;
using geminor::RemoteHashTarget;
using geminor::RemoteScanSource;
using geminor::testing::kAgentCode;
using geminor::testing::LogCapture;
using geminor::testing::TempFolder;
using geminor::testing::TestAgent;

namespace {

// Bytes that differ at every offset, so a sample read at a wrong place shows.
void writePattern(const std::string& path, std::size_t size)
{
    // Sized up front because the loop writes by index; size 0 skips the loop and gives an empty
    // file.
    std::string bytes(size, '\0');
    // The product is shifted and cut to its bits 13 to 20, so neighbouring bytes are far apart:
    // offset 0 gives 0, offset 1 gives 187, offset 2 gives 119. No random source is involved, so a
    // size yields the same file on each run.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    geminor::testing::writeFile(path, bytes);
}

// Computes the reference digest by reading the file directly. The size goes to the head, tail and
// middle hashes and has to be the file's real size; the sample count matters to the middle hash
// alone, while the two full digests take just the path.
std::optional<geminor::platform::DigestValue> localHash(HashKind kind, const std::string& path, std::uint64_t size, int samples)
{
    switch (kind) {
    case HashKind::head: return geminor::headHashMD5(path, size);
    case HashKind::tail: return geminor::tailHashMD5(path, size);
    case HashKind::middle: return geminor::FileServices::generateContentHash(path, size, samples);
    case HashKind::md5: return geminor::FileServices::calculateFullMD5(path);
    case HashKind::sha256: return geminor::FileServices::calculateFullSHA256(path);
    }
    // Reached only by a kind outside the five cases, for which there is no digest.
    return std::nullopt;
}

// Asks for the digest of one file and keeps the first half of what the callback receives. The
// callback writes to a local variable, so this relies on it having run by the time requestHashes
// returns. A file answered without a hash and a file not answered at all both come back as an
// empty optional.
std::optional<geminor::platform::DigestValue> agentHash(const NASHelperClient& client, HashKind kind,
                                                        const std::string& relative, int samples)
{
    std::optional<geminor::platform::DigestValue> result;
    client.requestHashes(kind, samples, 1, {{relative, std::nullopt, std::nullopt}},
                         [&](std::size_t, auto hash, auto) {
                             if (hash)
                                 result = hash->first;
                         });
    return result;
}

TEST(NASAgentHashing, TheAgentsDigestsEqualThisComputers)
{
    TempFolder root;
    // The sizes include the empty file and step across two edges by one byte: 19, 20, 21 and
    // 1,310,720 (20 times 65,536) against 1,310,721. An off-by-one in how either side picks its
    // bytes would show there.
    const std::vector<std::size_t> sizes{0, 1, 19, 20, 21, 65'536, 1'310'720, 1'310'721};
    for (auto size : sizes)
        writePattern(root / ("f" + std::to_string(size)), size);
    TestAgent agent(root.path().string());
    NASHelperClient client(agent.baseURL(), kAgentCode);
    struct Kind {
        HashKind kind;
        int samples;
    };
    // The middle hash runs with 1, 3 and 8 samples because its digest depends on the count; the 3
    // in the other rows has no effect on localHash. Seven rows by eight sizes make 56 comparisons.
    const std::vector<Kind> kinds{{HashKind::head, 3},   {HashKind::tail, 3},  {HashKind::middle, 1},
                                  {HashKind::middle, 3}, {HashKind::middle, 8}, {HashKind::md5, 3},
                                  {HashKind::sha256, 3}};
    for (const auto& kind : kinds) {
        for (auto size : sizes) {
            // The expectation sits in two nested loops, so the trace is what tells which kind,
            // count and size failed.
            SCOPED_TRACE(std::string(geminor::hashKindName(kind.kind)) + " samples " + std::to_string(kind.samples) +
                         " size " + std::to_string(size));
            const std::string name = "f" + std::to_string(size);
            // Both sides are optionals, so they have to agree on the absence of a digest as well
            // as on its value.
            EXPECT_EQ(agentHash(client, kind.kind, name, kind.samples),
                      localHash(kind.kind, root / name, size, kind.samples));
        }
    }
}

// A 6 GiB sparse file with data at the sample places: offsets beyond 32 bits.
TEST(NASAgentHashing, ASparseFileBeyondFourGigabytes)
{
    TempFolder root;
    // That is 6,442,450,944 bytes, above the 4,294,967,296 that 32 bits can count, so a truncated
    // offset would land at another place in the file.
    const std::uint64_t size = 6ull << 30;
    const auto path = (root / "sparse").string();
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file this way writes no data: the gaps read as zeros and take next to no disk
    // space, where the file system supports sparse files.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (int samples : {1, 3, 8})
        for (int i = 0; i < samples; ++i) {
            // Places the marks at the centres of equal slices of the middle 80 percent. One sample
            // lies at 0.5 of the size; three lie at about 0.233, 0.5 and 0.767; the last of eight
            // lies at 0.85, about 5.48 billion, beyond 32 bits. The formula has to follow the
            // places the middle hash reads, or the samples would see zeros and prove little.
            const auto offset =
                static_cast<off_t>(((i + 0.5) * 0.8 / samples + 0.1) * static_cast<double>(size));
            // The text names the sample and the count, so reading one sample's place for another
            // changes the digest. The mark of one sample and the second mark of three share the
            // centre of the file, where the later write wins.
            const std::string mark = "sample " + std::to_string(i) + "/" + std::to_string(samples);
            ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), offset), static_cast<ssize_t>(mark.size()));
        }
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    // Fills the last four bytes exactly, so the file keeps its size and the tail hash has
    // something other than zeros to read.
    ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
    ::close(fd);
    TestAgent agent(root.path().string());
    NASHelperClient client(agent.baseURL(), kAgentCode);
    // The two full digests are left out, as they would have to read the whole 6 GiB on both sides.
    for (auto [kind, samples] : std::vector<std::pair<HashKind, int>>{
             {HashKind::head, 3}, {HashKind::tail, 3}, {HashKind::middle, 1}, {HashKind::middle, 3},
             {HashKind::middle, 8}}) {
        SCOPED_TRACE(std::string(geminor::hashKindName(kind)) + " " + std::to_string(samples));
        EXPECT_EQ(agentHash(client, kind, "sparse", samples), localHash(kind, path, size, samples));
    }
}

// What hashThroughAgent handed back, by position, and the files its request
// names (a request holds only views of them).
struct Recorded {
    // A deque keeps its elements in place when more are added at the end. The request holds views
    // and pointers into them, which a growing vector would leave dangling.
    std::deque<HashingEngine::One> files;
    // Guards results and order while record runs, since a request is built with four workers.
    std::mutex mutex;
    // A key with an empty value means the file was recorded without a hash; a missing key means it
    // was not recorded. The tests depend on telling these two apart.
    std::map<std::size_t, std::optional<geminor::platform::DigestValue>> results;
    std::vector<std::size_t> order;
};

// Builds an MD5 request whose positions follow relativePaths, given a fresh Recorded. The request
// keeps pointers into recorded.files and its callback holds a reference to recorded, so recorded
// must outlive the request and any copy of it.
HashingEngine::AgentRequest requestFor(const std::shared_ptr<NASHelperClient>& client, const std::string& root,
                                       const std::vector<std::string>& relativePaths, Recorded& recorded)
{
    HashingEngine::AgentRequest request;
    request.client = client;
    request.localMountRoot = root;
    RemoteScanSource source{client, root};
    for (const auto& relative : relativePaths) {
        // The path and the target are stored in recorded first, and the request then refers to the
        // stored element instead of to a temporary. The last two fields of the target stay empty,
        // so there is nothing listed for the agent's stamp to be compared with unless a test fills
        // it in.
        const auto& file = recorded.files.emplace_back(HashingEngine::One{
            root + "/" + relative, RemoteHashTarget{source, relative, std::nullopt, std::nullopt}});
        // A pointer to the stored target, so a change made later through recorded.files reaches a
        // request that is already built.
        request.files.push_back({file.path, &*file.remote});
    }
    request.kind = HashKind::md5;
    request.sampleCount = 3;
    request.workers = 4;
    request.record = [&recorded](std::size_t position, std::optional<geminor::platform::DigestValue> hash,
                                 std::optional<FileStamp>) {
        std::lock_guard lock(recorded.mutex);
        // A position must be reported once. A repeat fails the test here but still overwrites the
        // value, so sizes checked later count distinct positions.
        EXPECT_FALSE(recorded.results.contains(position)) << "recorded twice: " << position;
        recorded.results[position] = std::move(hash);
        recorded.order.push_back(position);
    };
    return request;
}

// Turns the agent's request lines into the batch sizes it received, in the order the agent lists
// them. Requests to other endpoints are skipped.
std::vector<std::size_t> itemCounts(const TestAgent& agent)
{
    std::vector<std::size_t> counts;
    for (const auto& line : agent.requests()) {
        const auto at = line.find("items=");
        // Calling rfind with position 0 tests for a prefix. The offset 6 is the length of
        // "items=", and stoul stops at the first character that is no digit, so "items=2000
        // auth=ok" gives 2000.
        if (line.rfind("POST /v1/hash", 0) == 0 && at != std::string::npos)
            counts.push_back(std::stoul(line.substr(at + 6)));
    }
    return counts;
}

TEST(NASAgentHashing, BatchesBySizeAndCount)
{
    TempFolder root;
    TestAgent agent(root.path().string());
    auto client = std::make_shared<NASHelperClient>(agent.baseURL(), kAgentCode);
    struct Case {
        const char* name;
        std::size_t files;
        std::size_t pathBytes;
        std::vector<std::size_t> batches;
    };
    // The first case meets the limit on the number of files: 2,001 become 2,000 and 1. In the
    // second the batches close at 1,000 files, which is 920,000 bytes of path text, so length
    // closes a batch well before the count does.
    const std::vector<Case> cases{{"2,001 short paths", 2001, 8, {2000, 1}},
                                  {"3,000 paths of 920 bytes", 3000, 920, {1000, 1000, 1000}}};
    // Both cases share one agent, whose request list keeps growing. This marks how many counts
    // belong to earlier cases: 0 for the first, 2 for the second.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> paths;
        // Four folder names of 200 bytes, each with its slash, make 804 bytes. The length is
        // spread over several names because file systems commonly limit a single name to 255
        // bytes.
        const std::string folders = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" +
                                    std::string(200, 'f') + "/" + std::string(200, 'g') + "/";
        for (std::size_t i = 0; i < c.files; ++i) {
            const std::string number = std::to_string(i);
            std::string path = c.pathBytes > folders.size() ? folders : std::string();
            // Pads with "n" so that the number ends the path and the length comes out exact.
            // Number 7 gets 7 letters for an 8-byte path, and 115 letters after the 804 bytes of
            // folders for a 920-byte one. The subtraction is unsigned, so pathBytes must leave
            // room for the digits.
            path += std::string(c.pathBytes - path.size() - number.size(), 'n') + number;
            ASSERT_EQ(path.size(), c.pathBytes);
            paths.push_back(path);
        }
        Recorded recorded;
        auto result = geminor::hashThroughAgent(requestFor(client, root.path().string(), paths, recorded));
        EXPECT_FALSE(result.reason);
        EXPECT_EQ(recorded.results.size(), c.files);  // every missing file refused and recorded without a hash
        auto counts = itemCounts(agent);
        // Compares just the counts added by this case, so their order and number must both match.
        EXPECT_EQ(std::vector<std::size_t>(counts.begin() + static_cast<long>(seen), counts.end()), c.batches);
        seen = counts.size();
    }
}

// A name that is not UTF-8 cannot go into the agent's request, which is
// JSON: that file alone is refused (and hashed over SMB when asked), the
// others of its batch are hashed by the agent.
TEST(NASAgentHashing, ANameARequestCannotCarryIsRefusedAlone)
{
    TempFolder root;
    // In Latin-1 the byte E9 is an accented letter, but followed by a dot it is not valid UTF-8.
    // The name stands between two good ones, so the test sees whether the files before and after
    // it keep their own positions.
    const std::vector<std::string> names = {"a.bin", "caf\xE9.bin", "b.bin"};
    for (std::size_t i = 0; i < names.size(); ++i)
        root.writeFile(names[i], 100 + i);
    const auto base = root.path().string();
    TestAgent agent(base);
    auto client = std::make_shared<NASHelperClient>(agent.baseURL(), kAgentCode);
    // The same files run with both settings: a refused file is either handed back to the caller or
    // recorded without a hash, and not both.
    for (bool overSMB : {true, false}) {
        SCOPED_TRACE(overSMB ? "hashed over SMB" : "recorded without a hash");
        Recorded recorded;
        auto request = requestFor(client, base, names, recorded);
        request.hashRefusedOverSMB = overSMB;
        LogCapture log;

        auto result = geminor::hashThroughAgent(request);

        // The text after << is evaluated only when the expectation fails, which is when reason
        // holds a value to dereference.
        EXPECT_FALSE(result.reason) << *result.reason;
        EXPECT_EQ(result.handedBack, overSMB ? std::vector<std::size_t>{1} : std::vector<std::size_t>{});
        for (std::size_t i : {0u, 2u})
            EXPECT_EQ(recorded.results[i], geminor::FileServices::calculateFullMD5(base + "/" + names[i]));
        // Uses count because indexing the map would insert the missing key and hide the difference
        // between not recorded and recorded without a hash.
        EXPECT_EQ(recorded.results.count(1), overSMB ? 0u : 1u);
        const auto warnings = log.messages("WARNING");
        ASSERT_EQ(warnings.size(), 1u);
        // The log shows the byte escaped, as it shows every name.
        EXPECT_NE(warnings[0].find(geminor::platform::escapeControlCharacters(base + "/" + names[1])
                                   + ": its name is not UTF-8 text"),
                  std::string::npos)
            << warnings[0];
    }
}

TEST(NASAgentHashing, RefusalsFailuresAndCancellation)
{
    TempFolder root;
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        // Files 0 to 3 end in ".refuse" and 4 to 11 in ".ok", with sizes from 10 to 21 bytes. The
        // blocks below reuse them with differently configured agents, so a name ending in
        // ".refuse" is refused only where the agent is given that pattern.
        names.push_back("f" + std::to_string(i) + (i < 4 ? ".refuse" : ".ok"));
        root.writeFile(names.back(), 10 + static_cast<std::size_t>(i));
    }
    const auto base = root.path().string();
    {
        SCOPED_TRACE("four refusals, hashed over SMB");
        TestAgent agent(base, {"--refuse", "\\.refuse$"});
        auto client = std::make_shared<NASHelperClient>(agent.baseURL(), kAgentCode);
        Recorded recorded;
        auto request = requestFor(client, base, names, recorded);
        request.hashRefusedOverSMB = true;
        LogCapture log;
        auto result = geminor::hashThroughAgent(request);
        EXPECT_FALSE(result.reason);
        // The refused positions come back in ascending order and are absent from the results,
        // leaving 12 - 4 = 8 recorded.
        EXPECT_EQ(result.handedBack, (std::vector<std::size_t>{0, 1, 2, 3}));
        EXPECT_EQ(recorded.results.size(), 8u);
        for (const auto& [position, hash] : recorded.results)
            EXPECT_EQ(hash, geminor::FileServices::calculateFullMD5(base + "/" + names[position]));
        // One warning covers all four refusals: it gives the full count but quotes just the first
        // three files with their reasons.
        EXPECT_EQ(log.messages("WARNING"),
                  std::vector<std::string>{"NAS helper " + geminor::testing::ownLoopbackAddress() + " refused 4 files (md5), hashing them over SMB, e.g. " +
                                           base + "/f0.refuse: refused by pattern; " + base +
                                           "/f1.refuse: refused by pattern; " + base + "/f2.refuse: refused by pattern"});
        ASSERT_EQ(log.messages("INFO").size(), 1u);
        // Compares only the start of the line, since the text after "in " is not fixed.
        EXPECT_EQ(log.messages("INFO")[0].rfind("NAS helper " + geminor::testing::ownLoopbackAddress() + ": md5-hashed 8 files in ", 0), 0u);
    }
    {
        SCOPED_TRACE("four refusals without fallback");
        TestAgent agent(base, {"--refuse", "\\.refuse$"});
        auto client = std::make_shared<NASHelperClient>(agent.baseURL(), kAgentCode);
        Recorded recorded;
        auto result = geminor::hashThroughAgent(requestFor(client, base, names, recorded));
        EXPECT_TRUE(result.handedBack.empty());
        // Checked before the loop below, whose indexing would insert a missing position as an
        // empty value and so pass by itself.
        EXPECT_EQ(recorded.results.size(), 12u);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(recorded.results[i], std::nullopt);
    }
    {
        SCOPED_TRACE("a stamp that differs from the listed one");
        TestAgent agent(base, {"--stamp-size-delta", "1"});
        auto client = std::make_shared<NASHelperClient>(agent.baseURL(), kAgentCode);
        Recorded recorded;
        auto request = requestFor(client, base, {names[5]}, recorded);
        struct stat info {};
        ::stat((base + "/" + names[5]).c_str(), &info);
        // Set after the request was built, which works because the request points at this same
        // target. The file f5.ok has 15 bytes, its true size, so it is the agent's altered stamp
        // that disagrees.
        recorded.files[0].remote->expectedSize = static_cast<std::uint64_t>(info.st_size);
        LogCapture log;
        geminor::hashThroughAgent(request);
        EXPECT_EQ(recorded.results[0], std::nullopt);
        EXPECT_TRUE(log.messages("INFO").empty()) << "one file writes no summary";
        EXPECT_EQ(log.messages("WARNING"),
                  std::vector<std::string>{"NAS helper " + geminor::testing::ownLoopbackAddress() + " refused 1 files (md5), e.g. " + base + "/" +
                                           names[5] + ": changed since it was listed"});
    }
    {
        SCOPED_TRACE("the second of three batches fails");
        std::vector<std::string> many;
        for (int i = 0; i < 4500; ++i)
            many.push_back(names[static_cast<std::size_t>(4 + i % 8)]);
        TestAgent agent(base, {"--fail-request", "2"});
        auto client = std::make_shared<NASHelperClient>(agent.baseURL(), kAgentCode);
        Recorded recorded;
        LogCapture log;
        auto result = geminor::hashThroughAgent(requestFor(client, base, many, recorded));
        const std::string message = "The NAS helper returned an error (500): disk failed";
        EXPECT_EQ(result.reason, message);
        // After a failure the rest is still recorded, without hashes: 2,000 positions carry a
        // digest from the first batch, and the other 2,500 are empty. A caller thus gets an answer
        // for each position.
        EXPECT_EQ(recorded.results.size(), 4500u);
        std::size_t hashed = 0;
        for (const auto& [position, hash] : recorded.results)
            hashed += hash ? 1 : 0;
        EXPECT_EQ(hashed, 2000u);
        EXPECT_EQ(log.messages("ERROR"),
                  std::vector<std::string>{"NAS helper " + geminor::testing::ownLoopbackAddress() + ": md5 hashing failed after 2000 of 4500 files: " +
                                           message});
        // Of the batches 2,000, 2,000 and 500, the last is not sent once the second has failed.
        EXPECT_EQ(itemCounts(agent), (std::vector<std::size_t>{2000, 2000}));
    }
    {
        SCOPED_TRACE("cancelled between batches");
        std::vector<std::string> many(2500, names[5]);
        TestAgent agent(base);
        auto client = std::make_shared<NASHelperClient>(agent.baseURL(), kAgentCode);
        Recorded recorded;
        auto request = requestFor(client, base, many, recorded);
        std::atomic<bool> cancel{false};
        request.isCancelled = [&] { return cancel.load(); };
        // The original callback is copied out before it is replaced; the wrapper would otherwise
        // call itself. The wrapper holds this copy by reference, so both have to stay in scope
        // during the run.
        auto record = request.record;
        request.record = [&](std::size_t position, auto hash, auto stamp) {
            record(position, std::move(hash), stamp);
            // Position 1999 is the last of the first batch, so the flag is up before the second
            // batch of 500 would start.
            if (position == 1999)
                cancel = true;
        };
        LogCapture log;
        auto result = geminor::hashThroughAgent(request);
        EXPECT_FALSE(result.reason);
        // Unlike after a failure, the 500 files left over by a cancellation stay unrecorded, and
        // no reason or log line is given.
        EXPECT_EQ(recorded.results.size(), 2000u);
        EXPECT_TRUE(log.lines().empty());
    }
    {
        SCOPED_TRACE("cancelled during a request");
        // The agent pauses for 20 seconds after three results, so the cancellation has to take
        // effect while a reply is still open.
        TestAgent agent(base, {"--pause-ms", "20000", "--pause-after", "3"});
        auto client = std::make_shared<NASHelperClient>(agent.baseURL(), kAgentCode);
        Recorded recorded;
        auto request = requestFor(client, base, names, recorded);
        std::atomic<bool> cancel{false};
        request.isCancelled = [&] { return cancel.load(); };
        auto record = request.record;
        request.record = [&](std::size_t position, auto hash, auto stamp) {
            record(position, std::move(hash), stamp);
            cancel = true;
        };
        LogCapture log;
        auto result = geminor::hashThroughAgent(request);
        EXPECT_FALSE(result.reason);
        // The flag goes up at the first result, yet the three that precede the pause are recorded;
        // the other nine of the twelve are not.
        EXPECT_EQ(recorded.results.size(), 3u);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(NASAgentHashing, RootsAndTargets)
{
    TempFolder folder;
    std::filesystem::create_directories(folder.path() / "A");
    // The name "A" is a prefix of "AB", so a comparison of bare text could assign a file below AB
    // to the wrong client.
    std::filesystem::create_directories(folder.path() / "AB");
    const auto base = folder.path().string();
    auto a = std::make_shared<NASHelperClient>("http://a:1", "c");
    auto ab = std::make_shared<NASHelperClient>("http://ab:1", "c");
    // The third mount does not exist and reuses the first client; neither fact may drop it from
    // the list.
    auto roots = HashingEngine::remoteRoots({{a, base + "/A"}, {ab, base + "/AB"}, {a, "/no/such/mount"}});
    ASSERT_EQ(roots.size(), 3u);
    // Roots carry a closing slash, also where the folder is missing. The slash is what makes
    // prefix matching stop at a whole folder name.
    EXPECT_EQ(roots[2].first, "/no/such/mount/");
    auto inAB = HashingEngine::remoteTarget(base + "/AB/x/y.txt", std::nullopt, 5, roots);
    ASSERT_TRUE(inAB);
    // Compares the pointers, so it has to be the very client given for AB and not merely an equal
    // one.
    EXPECT_EQ(inAB->source.client, ab);
    EXPECT_EQ(inAB->relativePath, "x/y.txt");
    EXPECT_EQ(inAB->expectedSize, 5u);
    // The root itself has no path below it, so it gives no target.
    EXPECT_FALSE(HashingEngine::remoteTarget(base + "/A", std::nullopt, std::nullopt, roots));
    // "/ABC/z" begins with the text of both roots but with neither once their closing slash is
    // counted.
    EXPECT_FALSE(HashingEngine::remoteTarget(base + "/ABC/z", std::nullopt, std::nullopt, roots));
    EXPECT_TRUE(HashingEngine::remoteRoots({}).empty());
}

}  // namespace
