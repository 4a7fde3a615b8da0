/*
 * Checks how scan progress is worded and delivered, how a source folder gets its name, and how
 * asset identifiers are built. Progress posted on a worker thread waits in the shared main
 * executor until the bound thread pumps it, so the delivery test first empties and binds that
 * executor. The identifier tests pin the bit layout with given times and random words, then look
 * for repeats between calls, between threads and between a parent and its forked child.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainExecutor.h"
#include "scan/engine/ScanStages.h"
#include "support/QuietThreads.h"

namespace geminor::test {

using SourceManager::makeAssetID;

// The counts appear only when the total is above zero. A total of 0 or -1 leaves the phase alone,
// even with 5000 items done, while 0 of 1 is still shown.
TEST(ScanProgressInfo, DisplayText)
{
    struct Case {
        ScanProgressInfo info;
        std::string text;
    };
    const Case cases[] = {
        {{"Discovering", 5000, 0, platform::Date(1.0)}, "Discovering"},
        {{"Discovering", 0, 0, std::nullopt}, "Discovering"},
        {{"Evaluating", 50, 120, std::nullopt}, "Evaluating  50 / 120"},
        {{"Hashing (small)", 120, 4000, std::nullopt}, "Hashing (small)  120 / 4000"},
        {{"Scanning", 0, 1, std::nullopt}, "Scanning  0 / 1"},
        {{"Odd", 3, -1, std::nullopt}, "Odd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.info.displayText(), c.text);
    }
}

TEST(ScanProgressInfo, PostedValuesReachTheClosureOnTheMainThreadWithTheCountsOfTheirMoment)
{
    auto& main = platform::MainExecutor::shared();
    // The executor is shared by the whole process, so closures left by earlier code would run in
    // runPending and spoil the pending count. Binding makes this thread the one that isMainThread
    // accepts.
    main.discardAll();
    main.bindToCurrentThread();
    std::vector<ScanProgressInfo> seen;
    std::vector<bool> onMain;
    // The vectors need no lock: the closure touches them only while runPending runs on this
    // thread.
    SourceManager::ProgressCallback progress = [&](const ScanProgressInfo& info) {
        seen.push_back(info);
        onMain.push_back(main.isMainThread());
    };
    std::thread poster([&] {
        SourceManager::postProgress(progress, "Discovering", 7, 0, platform::Date(5.0));
        SourceManager::postProgress(progress, "Evaluating", 50, 60);
    });
    // Joining first means both values have been posted, so the empty list proves that posting does
    // not call the closure itself.
    poster.join();
    EXPECT_TRUE(seen.empty()) << "delivered before the main thread pumped";
    main.runPending();
    ASSERT_EQ(seen.size(), 2u);
    // Each delivery carries the values given when it was posted, in posting order. The first is
    // not overwritten by the second.
    EXPECT_EQ(seen[0], (ScanProgressInfo{"Discovering", 7, 0, platform::Date(5.0)}));
    EXPECT_EQ(seen[1], (ScanProgressInfo{"Evaluating", 50, 60, std::nullopt}));
    EXPECT_EQ(onMain, (std::vector<bool>{true, true}));

    SourceManager::postProgress(nullptr, "Discovering", 1, 0);
    EXPECT_EQ(main.pendingCount(), 0u) << "nothing is posted without a closure";
}

// A trailing slash does not make the name empty, and the root folder, which has no last component,
// is named "/".
TEST(ScanRoot, NameIsTheLastComponent)
{
    EXPECT_EQ((ScanRoot{.url = "/home/u/Photos"}).name(), "Photos");
    EXPECT_EQ((ScanRoot{.url = "/home/u/Photos/"}).name(), "Photos");
    EXPECT_EQ((ScanRoot{.url = "/"}).name(), "/");
}

namespace {

// The 16 bytes of a UUID text.
std::vector<int> uuidBytes(const std::string& text)
{
    std::vector<int> bytes;
    std::string hex;
    for (char c : text)
        if (c != '-')
            hex += c;
    // Takes two digits at a time, so the 32 digits of a UUID give 16 values. A digit without a
    // partner would be dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace

TEST(MakeAssetID, LayoutOfAVersion7UUID)
{
    // The third group starts with the version digit 7. The fourth starts with 8, 9, A or B because
    // its top two bits are fixed at 10.
    const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-7[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    struct Case {
        const char* name;
        double seconds;
        std::string timePrefix;  // the first 12 hexadecimal digits
    };
    // Milliseconds are cut, not rounded: 0.0019 s is 1.9 ms and gives 1. The last case is 2^48 ms
    // plus one second, so only the 1000 ms remain, which is 3E8.
    const Case cases[] = {
        {"the epoch", 0.0, "000000000000"},
        {"before 1970 counts as 0", -12345.5, "000000000000"},
        {"one millisecond", 0.0019, "000000000001"},
        {"a 2024 date", 1'700'000'000.123, "018BCFE5687B"},
        {"bits above 47 are dropped", 281'474'976'710.656 + 1.0, "0000000003E8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = makeAssetID(platform::Date(c.seconds));
        EXPECT_EQ(id.size(), 36u);
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        std::string hex;
        for (char ch : id)
            if (ch != '-')
                hex += ch;
        EXPECT_EQ(hex.substr(0, 12), c.timePrefix);
        EXPECT_EQ(hex[12], '7');
    }
}

// Fixed random words make the result predictable. The bytes of r2 are laid out from the lowest up:
// 0x10 goes under the variant bits and gives 0x90, then 0x32, 0x54 and so on to 0xFE.
TEST(MakeAssetID, RandomBitsArePlacedAsLaidOut)
{
    const std::uint64_t r1 = 0x0123456789ABCDEFULL;
    const std::uint64_t r2 = 0xFEDCBA9876543210ULL;
    auto bytes = uuidBytes(makeAssetID(platform::Date(0.0), r1, r2));
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes[6], 0x70 | 0x0F);        // version, then the low 4 bits of r1
    EXPECT_EQ(bytes[7], 0xCD);               // bits 15..8 of r1
    EXPECT_EQ(bytes[8], 0x80 | (0x10 & 0x3F));  // variant, then the low 6 bits of r2
    const std::vector<int> tail(bytes.begin() + 9, bytes.end());
    EXPECT_EQ(tail, (std::vector<int>{0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}));
}

TEST(MakeAssetID, TwoCallsWithOneDateDifferInTheirRandomDigits)
{
    const platform::Date date(1'700'000'000.0);
    auto first = makeAssetID(date);
    auto second = makeAssetID(date);
    // The first 13 characters are twelve time digits and one hyphen, the part that depends on the
    // date alone.
    EXPECT_EQ(first.substr(0, 13), second.substr(0, 13));
    EXPECT_NE(first, second);
}

TEST(MakeAssetID, IdentifiersOfOneDateNeverRepeatAcrossThreads)
{
    // Enough identifiers per thread to use up several blocks of random words.
    const platform::Date date(1'700'000'000.0);
    constexpr int threads = 4;
    constexpr int perThread = 500;
    // Sized before the threads start, so the outer vector never moves and each thread appends only
    // to its own list without a lock.
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                made[static_cast<std::size_t>(t)].push_back(makeAssetID(date));
        });
    for (auto& worker : workers)
        worker.join();
    // The set merges equal identifiers, so a single repeat leaves fewer than 4 × 500 = 2000
    // entries.
    std::set<std::string> distinct;
    for (const auto& ids : made)
        distinct.insert(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads * perThread));
}

TEST(MakeAssetID, AForkedChildDoesNotRepeatItsParentsNextIdentifiers)
{
    const platform::Date date(1'700'000'000.0);
    makeAssetID(date);  // the parent now holds random words it has not used yet
    constexpr int count = 8;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // Fork copies only the calling thread. If another thread held the allocator's lock at that
    // moment, it would stay locked in the child and the first allocation there would hang.
    geminor::testing::waitUntilOtherThreadsSleep();  // the child allocates
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs the remaining tests nor flushes output
    // buffers copied from the parent.
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::string text;
        for (int i = 0; i < count; ++i)
            text += makeAssetID(date) + "\n";
        // The text is 8 × 37 = 296 bytes, small enough for the pipe to take in one write even
        // before the parent reads.
        const bool written = ::write(pipeEnds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    std::string fromChild;
    char buffer[512];
    // A result of 0 means every write end is closed. The parent has to close its own copy first,
    // or this loop would wait forever.
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        ASSERT_GT(got, 0);
        fromChild.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The parent draws its next identifiers after the fork. Had the child reused the copied random
    // words, its lines would already be in this set and their insertion would fail.
    std::set<std::string> ids;
    for (int i = 0; i < count; ++i)
        ids.insert(makeAssetID(date));
    std::istringstream lines(fromChild);
    int childCount = 0;
    for (std::string line; std::getline(lines, line); ++childCount)
        EXPECT_TRUE(ids.insert(line).second) << "the child repeated " << line;
    // Without this count, an empty reply from the child would pass the loop above unnoticed.
    EXPECT_EQ(childCount, count);
}

}  // namespace geminor::test
