// Planning a cleanup before it runs: the tally that decides each copy, the
// summary of the list or a folder, primary plans and the originals plan, and
// the words of the confirmation and the refusal. Real folders on two file
// systems for the volumes, a fake helper for the roots stat cannot reach.

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/HelperAvailability.h"
#include "foundation/XPCService.h"
#include "model/CleanupPlans.h"
#include "support/FakeHelper.h"
#include "support/TestFiles.h"

namespace geminor::test {
namespace {

using geminor::testing::FakeHelper;
using geminor::testing::TempFolder;
using Mode = AppSettings::CleanupMode;
using Kind = DuplicatePath::ProtectionReason::Kind;

// Builds a bare copy whose clone and protection marks stay at their defaults. The two builders
// below start from it and add the one mark that sends the tally down another branch.
DuplicatePath copyAt(const std::string& path, std::uint64_t size, bool isPrimary = false)
{
    DuplicatePath copy;
    copy.path = path;
    copy.fileSize = size;
    copy.isPrimary = isPrimary;
    return copy;
}

// The size is still passed, although a clone adds nothing to the tally's bytes; it lets a test
// notice if it ever did.
DuplicatePath cloneAt(const std::string& path, std::uint64_t size)
{
    auto copy = copyAt(path, size);
    copy.isClone = true;
    return copy;
}

// With `alsoClone` the copy carries both marks at once, which shows which of the two rules the
// tally applies first.
DuplicatePath protectedAt(const std::string& path, std::uint64_t size, bool alsoClone = false)
{
    auto copy = copyAt(path, size);
    copy.protection = DuplicatePath::ProtectionReason::locked();
    copy.isClone = alsoClone;
    return copy;
}

// Gives the expected device for comparison with the tally's. Since stat follows links, a path that
// is a link yields the device of its target.
std::uint64_t deviceOfPath(const std::string& path)
{
    struct stat info {};
    // A function that returns a value can't use an ASSERT macro, so a failed stat is reported and
    // the function goes on. The zeroed struct then makes the result 0 instead of leftover stack
    // bytes.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Narrowing to 32 unsigned bits before widening keeps a signed device number from being
    // sign-extended into a huge 64-bit value.
    return static_cast<std::uint32_t>(info.st_dev);
}

// A folder on a tmpfs (/dev/shm) when the temporary folder lies elsewhere:
// another volume than the test's temporary folder.
class OtherVolumeFolder {
public:
    // Leaves `path_` empty when no second volume can be had, so callers must ask `available()`
    // before they use `path()`.
    explicit OtherVolumeFolder(const std::string& beside)
    {
        struct stat shm {}, here {};
        // The device comparison comes last because both structs hold real values only once both
        // stat calls have succeeded. Equal devices mean the temporary folder is itself on that
        // tmpfs, which would make the folder useless as another volume.
        if (::stat("/dev/shm", &shm) != 0 || ::stat(beside.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
            return;
        // mkdtemp writes the chosen name over the six X characters in place, so it needs a mutable
        // buffer, and `pattern` is the real path only after success.
        std::string pattern = "/dev/shm/geminor-plans-XXXXXX";
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~OtherVolumeFolder()
    {
        // The empty check keeps remove_all away from an object that never made a folder. The
        // error_code overload doesn't report file system errors by throwing, which a destructor
        // must not let escape.
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    // Two owners of one path would each remove it, the first while the other was still using it.
    OtherVolumeFolder(const OtherVolumeFolder&) = delete;
    OtherVolumeFolder& operator=(const OtherVolumeFolder&) = delete;

    bool available() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    // Empty means that no folder was made; otherwise this object owns the folder and removes it.
    std::string path_;
};

// Points the helper calls at a fake and marks it running, for one test.
class HelperInUse {
public:
    // The old configuration is saved in the initializer list, before the body replaces it.
    // Construct this after the fake helper, so that it is destroyed first and the configuration no
    // longer names the fake's socket when the fake goes away.
    explicit HelperInUse(const FakeHelper& helper) : saved_(XPCService::configuration())
    {
        XPCService::configure({helper.socketPath(), {}, 0});
        isHelperAvailable.store(true);
    }
    // The flag goes down before the old configuration returns, so the helper isn't marked running
    // while the calls point elsewhere. It is set to false and not to its earlier value: tests
    // start from a helper that is not running.
    ~HelperInUse()
    {
        isHelperAvailable.store(false);
        XPCService::configure(saved_);
    }
    HelperInUse(const HelperInUse&) = delete;
    HelperInUse& operator=(const HelperInUse&) = delete;

private:
    // What the destructor puts back. The configuration is shared by the whole process, so a test
    // that left the fake in place would affect the tests after it.
    XPCService::Configuration saved_;
};

// Everything but the helper switch keeps its default, so two results that differ between
// `privileged(true)` and `privileged(false)` differ because of that switch.
CleanupPreferences privileged(bool on)
{
    AppSettings::Preferences preferences;
    preferences.usePrivilegedHelper = on;
    return CleanupPreferences(preferences);
}

// ---- The tally ---------------------------------------------------------------------------------------------

TEST(CleanupTally, DecidesEachCopyByTheFirstRuleThatApplies)
{
    // Two roots with known, different devices, one without a device.
    CleanupTally tally;
    // Symlink mode makes the tally compare volumes. The devices are filled in by hand, so these
    // invented paths never have to exist.
    tally.mode = Mode::symlink;
    tally.roots = {"/v1", "/v2", "/unknown"};
    tally.rootDevices = {{"/v1", 1}, {"/v2", 2}};

    // The copy and its primary both lie under /v1, device 1, so it passes. The copies under
    // /unknown and /elsewhere pass as well: a copy is left out for its volume only when both
    // devices are known and differ.
    tally.add(copyAt("/v1/a", 10), "A", "/v1/p");
    tally.add(copyAt("/v2/b", 20), "A", "/v1/p");        // another volume
    tally.add(copyAt("/unknown/c", 30), "A", "/v1/p");   // root without a device
    tally.add(copyAt("/elsewhere/d", 40), "A", "/v1/p"); // in no root
    tally.add(copyAt("/v1/a", 10), "B", "/v1/q");        // decided before
    tally.add(copyAt("/v2/b", 20), "B", "/v2/q");        // decided before, even where it would now pass
    tally.add(cloneAt("/v1/e", 50), "A", "/v1/p");
    tally.add(cloneAt("/v1/e", 50), "B", "/v1/q");       // a clone counts every time
    tally.add(protectedAt("/v1/f", 60), "A", "/v1/p");
    tally.add(protectedAt("/v1/f", 60), "B", "/v1/q");
    tally.add(protectedAt("/v1/g", 70, true), "A", "/v1/p");  // clone and protected: a clone

    // The items keep the order in which they were added, and each carries the set and primary of
    // the call that first decided it: /v1/a stays with set A. The bytes are 10 + 30 + 40 = 80.
    const std::vector<CleanupItem> expected = {
        {"/v1/a", "A", "/v1/p", 10}, {"/unknown/c", "A", "/v1/p", 30}, {"/elsewhere/d", "A", "/v1/p", 40}};
    EXPECT_EQ(tally.filesToProcess, expected);
    EXPECT_EQ(tally.totalBytes, 80u);
    // /v2/b was added twice but counts once, with its 20 bytes, because its path was remembered
    // when it was first left out.
    EXPECT_EQ(tally.crossVolumeCount, 1);
    EXPECT_EQ(tally.crossVolumeBytes, 20u);
    // Three clones are /v1/e twice and /v1/g once; two protected are /v1/f twice. /v1/g carries
    // both marks and counts as a clone alone, so the clone rule comes before the protection rule.
    EXPECT_EQ(tally.clonesKept, 3);
    EXPECT_EQ(tally.protectedKept, 2);
    // A clone's path is not remembered, which is why the same clone counts again when another set
    // lists it.
    EXPECT_FALSE(tally.countedPaths.contains("/v1/e"));

    // The same copies in trash mode: no volume is compared.
    tally = CleanupTally{};
    // The tally was replaced by a fresh one first. The old one remembers /v2/b as decided and
    // would have passed over it here.
    tally.mode = Mode::trash;
    tally.roots = {"/v1", "/v2"};
    tally.rootDevices = {{"/v1", 1}, {"/v2", 2}};
    tally.add(copyAt("/v2/b", 20), "A", "/v1/p");
    EXPECT_EQ(tally.filesToProcess.size(), 1u);
    EXPECT_EQ(tally.crossVolumeCount, 0);
}

// Roots may nest, and a wrong choice would compare a copy against the volume of an outer folder.
TEST(CleanupTally, DeviceOfAPathIsThatOfItsInnermostRoot)
{
    CleanupTally tally;
    tally.roots = {"/", "/data", "/data/inner", "/gone"};
    tally.rootDevices = {{"/", 1}, {"/data", 2}, {"/data/inner", 3}};
    struct Case {
        const char* path;
        std::optional<std::uint64_t> device;
    };
    // Roots match by whole path components: /data/innerx is not inside /data/inner and falls to
    // /data, device 2. /gone/x has no device even though / has one, because the innermost root
    // decides and the search does not fall back outwards. A relative path lies under no root, not
    // even /.
    for (const auto& c : {Case{"/data/inner/x", 3}, Case{"/data/innerx", 2}, Case{"/data", 2},
                          Case{"/other/x", 1}, Case{"/gone/x", std::nullopt}, Case{"relative", std::nullopt}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tally.deviceOf(c.path), c.device);
    }
}

TEST(MakeCleanupTally, FindsTheDeviceOfEachRootOnItsFileSystem)
{
    TempFolder temp("geminor-plans");
    // The second volume is optional here. Without it the test still checks the lookup, and just
    // the comparisons between two volumes are left out.
    OtherVolumeFolder other(temp.path().string());
    const auto here = (temp / "here").string();
    std::filesystem::create_directories(here);
    const auto link = (temp / "link").string();
    // Pointing the link at the other volume gives it a different device from the folder that holds
    // it, so a lookup that didn't follow links would be noticed.
    std::filesystem::create_directory_symlink(other.available() ? other.path() : here, link);
    const auto missing = (temp / "missing").string();

    for (auto mode : {Mode::symlink, Mode::clone}) {
        SCOPED_TRACE(static_cast<int>(mode));
        std::vector<std::string> roots = {here, link, missing};
        if (other.available())
            roots.push_back(other.path());
        const auto tally = makeCleanupTally(roots, mode, privileged(false));
        EXPECT_EQ(tally.mode, mode);
        EXPECT_EQ(tally.roots, roots);
        EXPECT_EQ(tally.rootDevices.at(here), deviceOfPath(here));
        // A linked root has the device of what it leads to.
        EXPECT_EQ(tally.rootDevices.at(link), deviceOfPath(other.available() ? other.path() : here));
        // A root that can't be reached gets no entry at all instead of a zero, because a zero
        // would compare as a real device and make its copies look like they were on another
        // volume.
        EXPECT_FALSE(tally.rootDevices.contains(missing));
        if (other.available()) {
            EXPECT_NE(tally.rootDevices.at(other.path()), tally.rootDevices.at(here));
            EXPECT_NE(tally.deviceOf(other.path() + "/x"), tally.deviceOf(here + "/x"));
        }
    }
    // Trash mode never compares volumes, so no device is looked up, even for roots that exist. The
    // roots themselves are still stored.
    const auto trash = makeCleanupTally({here, link}, Mode::trash, privileged(false));
    EXPECT_TRUE(trash.rootDevices.empty());
    EXPECT_EQ(trash.roots, (std::vector<std::string>{here, link}));
    EXPECT_TRUE(makeCleanupTally({}, Mode::clone).rootDevices.empty());
}

TEST(MakeCleanupTally, AsksTheHelperOnlyForRootsStatCannotReachWhenAllowed)
{
    TempFolder temp("geminor-plans");
    const auto here = (temp / "here").string();
    std::filesystem::create_directories(here);
    const auto hidden = (temp / "hidden").string();
    const auto refused = (temp / "refused").string();
    // The fake answers by path: a failure for `refused`, device 4242 for anything else. std::get
    // throws if a request of another type arrives, so the handler also pins down which request is
    // sent.
    FakeHelper helper([&](const protocol::HelperRequest& request) -> std::optional<protocol::Bytes> {
        const auto& stat = std::get<protocol::GetStatInfoRequest>(request);
        if (stat.path == refused)
            return FakeHelper::reply<protocol::GetStatInfoRequest>(protocol::StatInfoReply{
                0, 0, 0, 0, 0, 0, false, "No such file or directory"});
        protocol::StatInfoReply reply;
        reply.deviceID = 4242;
        reply.success = true;
        return FakeHelper::reply<protocol::GetStatInfoRequest>(reply);
    });
    HelperInUse inUse(helper);

    // Privileged: one request for each root that stat could not reach.
    auto tally = makeCleanupTally({here, hidden, refused}, Mode::clone, privileged(true));
    EXPECT_EQ(tally.rootDevices.at(here), deviceOfPath(here));
    EXPECT_EQ(tally.rootDevices.at(hidden), 4242u);
    EXPECT_FALSE(tally.rootDevices.contains(refused));
    // An ASSERT, because the lines below index into the requests. `here` caused none since stat
    // reached it, and the other two came in the order of the roots.
    ASSERT_EQ(helper.requestCount(), 2u);
    EXPECT_EQ(std::get<protocol::GetStatInfoRequest>(helper.requests()[0]).path, hidden);
    EXPECT_EQ(std::get<protocol::GetStatInfoRequest>(helper.requests()[1]).path, refused);

    // Not privileged, or trash mode: the helper hears nothing.
    tally = makeCleanupTally({here, hidden}, Mode::symlink, privileged(false));
    EXPECT_FALSE(tally.rootDevices.contains(hidden));
    tally = makeCleanupTally({here, hidden}, Mode::trash, privileged(true));
    EXPECT_TRUE(tally.rootDevices.empty());
    // The fake counts over its whole life, so an unchanged 2 shows that neither of the last two
    // tallies sent a request.
    EXPECT_EQ(helper.requestCount(), 2u);

    // A helper that is not running is not asked either.
    isHelperAvailable.store(false);
    tally = makeCleanupTally({hidden}, Mode::clone, privileged(true));
    EXPECT_TRUE(tally.rootDevices.empty());
    EXPECT_EQ(helper.requestCount(), 2u);
}

// ---- The summary -------------------------------------------------------------------------------------------

using Groups = std::vector<std::shared_ptr<const DuplicateGroup>>;

// A set of `copies` whose primary is `primary` (none: no primary); every copy
// at the primary's path carries the flag.
std::shared_ptr<const DuplicateGroup> set(const std::string& id, std::optional<std::string> primary,
                                          std::vector<DuplicatePath> copies)
{
    // The flag is set anew for each copy from the primary's path, so whatever the builders put
    // there is overwritten. With no primary, no copy is flagged.
    for (auto& copy : copies)
        copy.isPrimary = primary && copy.path == *primary;
    // The group takes its name from the last path component of the first copy, so `copies` must
    // not be empty. It has to be read before the copies are moved away in the next statement.
    const std::string name = copies.front().path.substr(copies.front().path.rfind('/') + 1);
    return std::make_shared<const DuplicateGroup>(makeDuplicateGroup(id, name, std::move(primary), std::move(copies)));
}

// The short form for plain sets: the first path is the primary and all copies have the same size.
// `paths` must not be empty.
std::shared_ptr<const DuplicateGroup> set(const std::string& id, const std::vector<std::string>& paths,
                                          std::uint64_t size = 10)
{
    std::vector<DuplicatePath> copies;
    for (const auto& path : paths)
        copies.push_back(copyAt(path, size));
    return set(id, paths.front(), std::move(copies));
}

// The defaults describe a trash cleanup with no roots and no helper, so a test that passes only
// groups and a folder never depends on a real volume.
FolderActionInput inputOf(Groups groups, std::optional<std::string> folder, Mode mode = Mode::trash,
                          std::vector<std::string> sourcePaths = {})
{
    FolderActionInput input;
    input.groups = std::make_shared<const Groups>(std::move(groups));
    input.folder = folder;
    // Without a folder the matcher stays unset, and the scope is the whole list.
    if (folder)
        input.matcher = FolderMatcher{*folder, {}};
    input.sourcePaths = std::move(sourcePaths);
    input.mode = mode;
    input.preferences = privileged(false);
    return input;
}

std::vector<std::string> pathsOf(const std::vector<CleanupItem>& items)
{
    std::vector<std::string> paths;
    for (const auto& item : items)
        paths.push_back(item.path);
    return paths;
}

// The whole list yields 5 items: three from A, one each from B and D. F adds none, as its /f/a1
// was already taken by A. Two clones kept are E's /f/e1 and /f/e2, and one protected is /f/e3. C's
// clone and protected copy don't count, because a set without a primary is counted as such and its
// copies are not tallied.
TEST(CleanupSummaryPlan, TalliesTheSetsInScope)
{
    // Sets: A primary outside /f with two copies inside; B whose only copy
    // in /f is its primary; C without a primary; D in the sibling /fx; E
    // with a clone and a protected copy in /f; F listing A's /f/a1 again.
    const Groups groups = {
        set("A", "/g/a", {copyAt("/g/a", 10), copyAt("/f/a1", 10), copyAt("/g/a2", 10), copyAt("/f/sub/a3", 10)}),
        set("B", "/f/b", {copyAt("/f/b", 20), copyAt("/g/b1", 20)}),
        set("C", std::nullopt, {copyAt("/f/c", 30), cloneAt("/f/c1", 30), protectedAt("/f/c2", 30)}),
        set("D", "/fx/d", {copyAt("/fx/d", 40), copyAt("/fx/d1", 40)}),
        set("E", "/g/e", {copyAt("/g/e", 50), cloneAt("/f/e1", 50), protectedAt("/f/e2", 50, true),
                          protectedAt("/f/e3", 50)}),
        set("F", "/g/f", {copyAt("/g/f", 10), copyAt("/f/a1", 10)}),
    };
    // `primariesInFolder` is 0 for the whole list, where there is no folder to count in, yet 5 for
    // the folder "/", which holds the primaries of all the sets but C.
    struct Case {
        const char* name;
        std::optional<std::string> folder;
        std::vector<std::string> items;
        std::int64_t primariesInFolder, clonesKept, protectedKept, setsWithoutPrimary;
    };
    const std::vector<Case> cases = {
        {"the whole list", std::nullopt, {"/f/a1", "/g/a2", "/f/sub/a3", "/g/b1", "/fx/d1"}, 0, 2, 1, 1},
        {"a folder", "/f", {"/f/a1", "/f/sub/a3"}, 1, 2, 1, 1},
        {"a folder whose only copy of a set is its primary", "/f/b", {}, 1, 0, 0, 0},
        {"the sibling whose name continues the folder's", "/fx", {"/fx/d1"}, 1, 0, 0, 0},
        {"a folder equal to a copy's path", "/f/sub/a3", {"/f/sub/a3"}, 0, 0, 0, 0},
        {"the root folder", "/", {"/f/a1", "/g/a2", "/f/sub/a3", "/g/b1", "/fx/d1"}, 5, 2, 1, 1},
        {"a folder holding nothing", "/nothing", {}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summary = makeCleanupSummary(inputOf(groups, c.folder));
        EXPECT_EQ(pathsOf(summary.filesToProcess), c.items);
        // The expected total is added up from the items, so the total can't drift from the list it
        // describes.
        std::uint64_t bytes = 0;
        for (const auto& item : summary.filesToProcess)
            bytes += item.fileSize;
        EXPECT_EQ(summary.totalBytes, bytes);
        EXPECT_EQ(summary.primariesInFolder, c.primariesInFolder);
        EXPECT_EQ(summary.clonesKept, c.clonesKept);
        EXPECT_EQ(summary.protectedKept, c.protectedKept);
        EXPECT_EQ(summary.setsWithoutPrimary, c.setsWithoutPrimary);
        EXPECT_EQ(summary.crossVolumeCount, 0);
    }
    // Each item names its set and is checked against the set's primary.
    const auto whole = makeCleanupSummary(inputOf(groups, std::nullopt));
    // /f/a1 is in both A and F; the set that comes first in the list claims it, along with its
    // primary.
    EXPECT_EQ(whole.filesToProcess.front(), (CleanupItem{"/f/a1", "A", "/g/a", 10}));
    EXPECT_EQ(whole.filesToProcess.back(), (CleanupItem{"/fx/d1", "D", "/fx/d", 40}));

    // An empty list and an input left wholly at its defaults must both give an empty summary.
    EXPECT_EQ(makeCleanupSummary(inputOf({}, std::nullopt)), CleanupSummary{});
    EXPECT_EQ(makeCleanupSummary(FolderActionInput{}), CleanupSummary{});
}

TEST(CleanupSummaryPlan, SetsInScopeKeepTheirOrderAndAllTheirCopies)
{
    const Groups groups = {set("A", {"/g/a", "/f/a"}), set("B", {"/g/b"}), set("C", {"/f/c", "/g/c"})};
    EXPECT_EQ(groupsInScope(inputOf(groups, std::nullopt)), groups);
    // Comparing the vectors compares shared pointers, so the result must hold the very same sets,
    // not rebuilt ones. A is in scope through /f/a alone and still brings its primary /g/a along.
    EXPECT_EQ(groupsInScope(inputOf(groups, "/f")), (Groups{groups[0], groups[2]}));
    // The matcher's nested roots are left out.
    auto input = inputOf(groups, "/f");
    // C's one copy in /f is the nested root itself, so leaving that root out takes C out of scope,
    // while A's /f/a is untouched.
    input.matcher->nestedRoots = {"/f/c"};
    EXPECT_EQ(groupsInScope(input), (Groups{groups[0]}));
}

TEST(CleanupSummaryPlan, CopiesOnAnotherVolumeAreLeftOutOnlyWhenReplacing)
{
    TempFolder temp("geminor-plans");
    OtherVolumeFolder other(temp.path().string());
    if (!other.available())
        GTEST_SKIP() << "no tmpfs apart from the temporary folder";
    const auto here = (temp / "here").string();
    std::filesystem::create_directories(here);
    const auto missing = (temp / "missing").string();
    // Left out are A's copy on the other volume (100 bytes) and B's copy here (7), since B's
    // primary is over there: 107 bytes. The rest pass, 100 + 100 + 3 = 203: `missing` has no
    // device and C's primary is in no root, so neither can be shown to be on another volume.
    const Groups groups = {
        set("A", {here + "/a", other.path() + "/a", here + "/a2", missing + "/a3"}, 100),
        set("B", {other.path() + "/b", here + "/b"}, 7),
        set("C", {"/nowhere/c", here + "/c"}, 3),
    };
    // The helper would know the missing root; it must not be asked in trash
    // mode, nor without the privileged preference.
    FakeHelper helper([](const protocol::HelperRequest&) {
        protocol::StatInfoReply reply;
        reply.success = true;
        reply.deviceID = 99;
        return std::optional(FakeHelper::reply<protocol::GetStatInfoRequest>(reply));
    });
    HelperInUse inUse(helper);
    const std::vector<std::string> roots = {here, other.path(), missing};
    for (auto mode : {Mode::symlink, Mode::clone}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const auto summary = makeCleanupSummary(inputOf(groups, std::nullopt, mode, roots));
        EXPECT_EQ(pathsOf(summary.filesToProcess),
                  (std::vector<std::string>{here + "/a2", missing + "/a3", here + "/c"}));
        EXPECT_EQ(summary.crossVolumeCount, 2);
        EXPECT_EQ(summary.crossVolumeBytes, 107u);
        EXPECT_EQ(summary.totalBytes, 203u);
    }
    const auto trash = makeCleanupSummary(inputOf(groups, std::nullopt, Mode::trash, roots));
    EXPECT_EQ(trash.filesToProcess.size(), 5u);
    EXPECT_EQ(trash.crossVolumeCount, 0);
    EXPECT_EQ(trash.crossVolumeBytes, 0u);
    // The symlink and clone runs could not reach `missing` either, yet sent nothing, because
    // `inputOf` leaves the helper preference off.
    EXPECT_EQ(helper.requestCount(), 0u);

    // Privileged and replacing: the missing root gets the helper's device,
    // another than both, so its copy is left out too.
    auto input = inputOf(groups, std::nullopt, Mode::trash, roots);
    input.preferences = privileged(true);
    EXPECT_EQ(makeCleanupSummary(input).crossVolumeCount, 0);
    EXPECT_EQ(helper.requestCount(), 0u);
    input.mode = Mode::clone;
    // Besides the two copies from before, /a3 under `missing` now has a known device that differs
    // from its primary's. One request was enough, as stat reached the other two roots.
    EXPECT_EQ(makeCleanupSummary(input).crossVolumeCount, 3);
    EXPECT_EQ(helper.requestCount(), 1u);
}

// ---- Primary plans and the originals plan ---------------------------------------------------------------------

TEST(PrimaryPlans, ChangeTheSetsWithOneCopyInTheFolder)
{
    // Each set stands for one situation, named by its id. Only a set with exactly one copy in the
    // folder can take that copy as its primary; with two or more there is no single choice, so the
    // set is counted and left alone.
    const Groups groups = {
        set("primary", "/Data/p", {copyAt("/Data/p", 1), copyAt("/x/p", 1)}),
        set("outside", "/x/o", {copyAt("/x/o", 1), copyAt("/Data/sub/o", 1)}),
        set("two", "/x/t", {copyAt("/x/t", 1), copyAt("/Data/t1", 1), copyAt("/Data/t2", 1)}),
        set("two with primary", "/Data/u", {copyAt("/Data/u", 1), copyAt("/Data/sub/u", 1)}),
        set("none", std::nullopt, {copyAt("/x/n", 1), copyAt("/Data/n", 1)}),
        set("sibling", "/x/s", {copyAt("/x/s", 1), copyAt("/Database/s", 1)}),
        set("away", {"/x/a", "/y/a"}),
    };
    struct Case {
        const char* name;
        std::string folder;
        std::vector<PrimaryChange> changes;
        std::int64_t alreadyPrimary, severalCopies;
    };
    // For /Data, "primary" already has its copy as primary, and the two sets named "two" hold two
    // copies each. For "/" all seven sets have several copies inside, so none changes. /Database
    // shares a prefix with /Data but is a folder of its own.
    const std::vector<Case> cases = {
        {"the folder", "/Data", {{"outside", "/Data/sub/o"}, {"none", "/Data/n"}}, 1, 2},
        {"the sibling only", "/Database", {{"sibling", "/Database/s"}}, 0, 0},
        {"a copy's own path", "/Data/t1", {{"two", "/Data/t1"}}, 0, 0},
        {"a primary's own path", "/Data/p", {}, 1, 0},
        {"the root folder", "/", {}, 0, 7},
        {"nothing inside", "/z", {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(makePrimaryPlan(c.folder, groups), (PrimaryPlan{c.folder, c.changes, c.alreadyPrimary, c.severalCopies}));
    }
    // The copies found are those of "primary", "outside" and "none", in list order: a set whose
    // copy is already the primary is found too, and sorted out later by the plan.
    const auto found = copiesInFolder("/Data", groups);
    ASSERT_EQ(found.copies.size(), 3u);
    EXPECT_EQ(found.copies[0].first, groups[0]);
    EXPECT_EQ(found.copies[0].second, "/Data/p");
    EXPECT_EQ(found.severalCopies, 2);
    EXPECT_TRUE(copiesInFolder("/Data", {}).copies.empty());
}

TEST(PrimaryPlans, OriginalsCleanEveryCopyOutsideAgainstTheOneInside)
{
    const Groups groups = {
        set("moves", "/x/m", {copyAt("/x/m", 10), copyAt("/keep/m", 10), copyAt("/y/m", 10)}),
        set("stays", "/keep/s", {copyAt("/keep/s", 20), copyAt("/x/s", 20)}),
        set("two", "/x/t", {copyAt("/x/t", 30), copyAt("/keep/t1", 30), copyAt("/keep/t2", 30)}),
        set("kept copies", "/x/k", {copyAt("/x/k", 40), copyAt("/keep/k", 40), cloneAt("/y/k", 40),
                                    protectedAt("/z/k", 40)}),
        set("none", std::nullopt, {copyAt("/x/n", 50), copyAt("/keep/n", 50)}),
        set("away", {"/x/a", "/y/a"}),
    };
    // No roots are needed, as trash mode compares no volumes. The summary is worked out as if the
    // primary changes had been made, before anything is changed.
    const auto plan = makeOriginalsCleanupPlan("/keep", groups, {}, Mode::trash, privileged(false));
    EXPECT_EQ(plan.primaryPlan,
              (PrimaryPlan{"/keep", {{"moves", "/keep/m"}, {"kept copies", "/keep/k"}, {"none", "/keep/n"}}, 1, 1}));
    // In "moves" the old primary /x/m becomes an item checked against /keep/m. "stays" needs no
    // change but is still cleaned, while "two" gives no items because the copy to keep is not
    // clear.
    const std::vector<CleanupItem> items = {
        {"/x/m", "moves", "/keep/m", 10},       {"/y/m", "moves", "/keep/m", 10}, {"/x/s", "stays", "/keep/s", 20},
        {"/x/k", "kept copies", "/keep/k", 40}, {"/x/n", "none", "/keep/n", 50},
    };
    EXPECT_EQ(plan.summary.filesToProcess, items);
    EXPECT_EQ(plan.summary.totalBytes, 130u);
    EXPECT_EQ(plan.summary.clonesKept, 1);
    EXPECT_EQ(plan.summary.protectedKept, 1);
    EXPECT_EQ(plan.summary.primariesInFolder, 0);
    // "none" has no primary in the list but gains /keep/n through the plan, so it no longer counts
    // as a set without one.
    EXPECT_EQ(plan.summary.setsWithoutPrimary, 0);
}

TEST(PrimaryPlans, OriginalsLeaveCopiesOnAnotherVolumeThanTheKeptOneWhenReplacing)
{
    TempFolder temp("geminor-plans");
    OtherVolumeFolder other(temp.path().string());
    if (!other.available())
        GTEST_SKIP() << "no tmpfs apart from the temporary folder";
    const auto keep = (temp / "keep").string();
    const auto here = (temp / "here").string();
    std::filesystem::create_directories(keep);
    std::filesystem::create_directories(here);
    // The current primary shares the other volume with one copy: that copy
    // is still another volume than the kept one.
    const Groups groups = {set("A", {other.path() + "/a", keep + "/a", here + "/a", other.path() + "/a2"}, 5)};
    const std::vector<std::string> roots = {keep, here, other.path()};
    for (auto mode : {Mode::symlink, Mode::clone}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const auto plan = makeOriginalsCleanupPlan(keep, groups, roots, mode, privileged(false));
        EXPECT_EQ(pathsOf(plan.summary.filesToProcess), (std::vector<std::string>{here + "/a"}));
        // Both copies on the other volume are left out, the current primary among them: 2 copies
        // of 5 bytes.
        EXPECT_EQ(plan.summary.crossVolumeCount, 2);
        EXPECT_EQ(plan.summary.crossVolumeBytes, 10u);
    }
    const auto trash = makeOriginalsCleanupPlan(keep, groups, roots, Mode::trash, privileged(false));
    EXPECT_EQ(trash.summary.filesToProcess.size(), 3u);
    EXPECT_EQ(trash.summary.crossVolumeCount, 0);
}

// ---- Texts -------------------------------------------------------------------------------------------------

CleanupSummary summaryOf(std::size_t files, std::uint64_t totalBytes)
{
    // Each item gets an equal whole share of the bytes, so the shares may add up to less than the
    // total, which is stored exactly. With no files the loop never runs and nothing is divided by
    // zero.
    CleanupSummary summary;
    for (std::size_t i = 0; i < files; ++i)
        summary.filesToProcess.push_back(CleanupItem{"/f/" + std::to_string(i), "A", "/p", totalBytes / files});
    summary.totalBytes = totalBytes;
    return summary;
}

TEST(CleanupTexts, ConfirmationSaysWhatTheCleanupWillDo)
{
    struct Case {
        const char* name;
        Mode mode;
        bool recoverSpaceImmediately;
        CleanupSummary summary;
        std::string text;
    };
    auto crossVolume = summaryOf(4, 4'000'000);
    crossVolume.crossVolumeCount = 2;
    crossVolume.crossVolumeBytes = 3'500'000'000;
    // The sentence about other volumes depends on the count, so bytes without a count must not
    // bring it up. The clones kept are likewise absent from the confirmation.
    auto bytesWithoutCount = summaryOf(1, 500);
    bytesWithoutCount.crossVolumeBytes = 10;
    bytesWithoutCount.clonesKept = 3;
    // Sizes use decimal units, rounded to whole KB but with a fraction for GB: 1500 bytes read as
    // 2 KB and 3,500,000,000 as 3.5 GB. The last sentence follows `recoverSpaceImmediately` in
    // every mode, not the mode itself.
    const std::vector<Case> cases = {
        {"trash", Mode::trash, false, summaryOf(3, 1500),
         "Move to Trash: 3 duplicate file(s) (2 KB). Primary copies will be kept. The duplicate files will be moved "
         "to Trash or a Geminor-Trash folder."},
        {"clone mode with copies on another volume", Mode::clone, false, crossVolume,
         "Replace with Clones: 4 duplicate file(s) (4 MB). Primary copies will be kept. 2 file(s) (3.5 GB) will be "
         "skipped: they are on a different volume than their primary, which symlinks and clones can't span. Use Move "
         "to Trash to remove those. The duplicate files will be moved to Trash or a Geminor-Trash folder."},
        {"symlinks, deleting for good, bytes but no count across volumes", Mode::symlink, true, bytesWithoutCount,
         "Replace with Symlinks: 1 duplicate file(s) (500 bytes). Primary copies will be kept. The duplicate files "
         "will be permanently deleted."},
        {"a quick cleanup's summary", Mode::trash, true, summaryOf(1, 0),
         "Move to Trash: 1 duplicate file(s) (Zero KB). Primary copies will be kept. The duplicate files will be "
         "permanently deleted."},
        {"a count grouped as the sheet's Show Files (4,017)", Mode::trash, false, summaryOf(4017, 4'000'000),
         "Move to Trash: 4,017 duplicate file(s) (4 MB). Primary copies will be kept. The duplicate files will be "
         "moved to Trash or a Geminor-Trash folder."},
    };
    // The counts are grouped in the user's locale: one that groups by thousands here.
    const auto previous = icu::Locale::getDefault();
    // ICU calls do nothing when the status passed in already holds an error, so it must start out
    // as zero.
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppSettings::Preferences preferences;
        preferences.cleanupMode = c.mode;
        preferences.recoverSpaceImmediately = c.recoverSpaceImmediately;
        EXPECT_EQ(cleanupConfirmationText(c.summary, preferences), c.text);
    }
    // The default locale belongs to the whole process, so it is put back for later tests. The loop
    // uses EXPECT, which doesn't leave the function on a mismatch, so this line is still reached.
    icu::Locale::setDefault(previous, status);
}

TEST(CleanupTexts, RefusalSaysWhyThereIsNothingToDo)
{
    struct Case {
        const char* name;
        CleanupSummary summary;
        std::optional<std::string> text;
    };
    CleanupSummary clonesAndNoPrimary;
    clonesAndNoPrimary.clonesKept = 2;
    clonesAndNoPrimary.setsWithoutPrimary = 1;
    // These three values must add no words: bytes on another volume without a count, a total
    // without files, and primaries in the folder.
    clonesAndNoPrimary.crossVolumeBytes = 5;
    clonesAndNoPrimary.totalBytes = 9;
    clonesAndNoPrimary.primariesInFolder = 4;
    // With all four counts set, the expected text below fixes the order of the sentences: volumes,
    // clones, protected copies, then sets without a primary.
    CleanupSummary everyReason;
    everyReason.crossVolumeCount = 1;
    everyReason.clonesKept = 1;
    everyReason.protectedKept = 3;
    everyReason.setsWithoutPrimary = 2;
    // One file to process is enough for no refusal at all, even though two reasons for leaving
    // others out are present.
    auto oneFile = summaryOf(1, 10);
    oneFile.clonesKept = 1;
    oneFile.setsWithoutPrimary = 1;
    const std::vector<Case> cases = {
        {"nothing at all", CleanupSummary{}, "Nothing to clean up."},
        {"clones and a set without primary", clonesAndNoPrimary,
         "Nothing to clean up: 2 duplicate(s) are already clones of their primary and take no extra space. 1 set(s) "
         "have no primary copy: choose the copy to keep (Promote to Primary) first."},
        {"every reason", everyReason,
         "Nothing to clean up: 1 duplicate(s) are on a different volume than their primary, which clones and "
         "symlinks can't span. Use Move to Trash to remove them. 1 duplicate(s) are already clones of their primary "
         "and take no extra space. 3 duplicate(s) are inside a Photos or Music library, which cleanup never changes. "
         "2 set(s) have no primary copy: choose the copy to keep (Promote to Primary) first."},
        {"a file to process", oneFile, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is an optional: no value means the cleanup may go ahead, which is different
        // from an empty text.
        EXPECT_EQ(cleanupRefusalText(c.summary), c.text);
    }
}

}  // namespace
}  // namespace geminor::test
