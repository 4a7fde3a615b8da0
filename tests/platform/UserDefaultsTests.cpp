/*
 * Exercises a key-value store kept in a single JSON file, usually by writing through one instance
 * and checking the result through another instance on the same path or by parsing the file. A
 * change is visible at once to the instance that made it, but it reaches the disk on a separate
 * queue, so the tests that parse the file call flush() first. The fixture gives each of its tests
 * a fresh path. The remaining cases cover the byte encoding, the shared standard() instance and
 * the process-wide handler for failed writes.
 */
#include "platform/UserDefaults.h"

#include "support/TestEnvironment.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using geminor::platform::UserDefaults;
using geminor::testing::readFile;
using geminor::testing::TempFolder;
using geminor::testing::TemporaryHome;
using geminor::testing::writeFile;
using nlohmann::json;

namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    // Must be declared before `file`, whose initializer reads the folder's path.
    TempFolder folder;
    // The fixture doesn't create the "config" level, so a test that starts with set() also checks
    // that the store makes the missing folder itself.
    std::filesystem::path file = folder.path() / "config" / "defaults.json";
};

// Gives 0 when stat fails, so a file that has vanished compares unequal to one that was there
// before.
ino_t inodeOf(const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace

TEST_F(UserDefaultsTest, TypedValuesSurviveANewInstance)
{
    {
        // No flush() in this block: the values have to be readable by a new instance once the
        // writer has been destroyed.
        UserDefaults defaults(file);
        defaults.set("flag", true);
        // This is -(2^53 + 1), which a double cannot hold: it would come back as
        // -9007199254740992. Equality below therefore shows that integers don't pass through
        // floating point.
        defaults.set("count", std::int64_t{-9007199254740993});
        defaults.set("ratio", 0.25);
        defaults.set("name", "Geminor ✓");
        defaults.set("tree", json{{"preferences", {{"list", {"a", "b"}}}}});
        // 0xFF and 0x80 can't stand in UTF-8 text like this, so raw bytes need an encoding before
        // they go into JSON.
        defaults.setData("blob", {0x00, 0xFF, 0x10, 0x80});
    }
    UserDefaults reread(file);
    EXPECT_EQ(reread.boolean("flag"), true);
    EXPECT_EQ(reread.integer("count"), std::int64_t{-9007199254740993});
    EXPECT_EQ(reread.number("ratio"), 0.25);
    EXPECT_EQ(reread.string("name"), "Geminor ✓");
    EXPECT_EQ(reread.object("tree"), (json{{"preferences", {{"list", {"a", "b"}}}}}));
    EXPECT_EQ(reread.data("blob"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x10, 0x80}));
    // An absent key gives no value at all, which differs from a stored JSON null.
    EXPECT_EQ(reread.object("missing"), std::nullopt);
}

TEST_F(UserDefaultsTest, GettersOfTheWrongTypeGiveNothing)
{
    UserDefaults defaults(file);
    defaults.set("text", "1");
    defaults.set("flag", true);
    defaults.set("fraction", 1.5);
    defaults.set("whole", 3);
    // The string "1" is converted neither to true nor to the integer 1: getters check the stored
    // type and don't parse text.
    EXPECT_EQ(defaults.boolean("text"), std::nullopt);
    EXPECT_EQ(defaults.integer("text"), std::nullopt);
    EXPECT_EQ(defaults.string("flag"), std::nullopt);
    // 1.5 is refused rather than cut to 1. The opposite direction is allowed, because 3 becomes
    // 3.0 without loss.
    EXPECT_EQ(defaults.integer("fraction"), std::nullopt);
    EXPECT_EQ(defaults.number("whole"), 3.0);  // an integer is a number
    // A plain string isn't taken for bytes; those are stored as an object with a "$data" key.
    EXPECT_EQ(defaults.data("text"), std::nullopt);
    EXPECT_EQ(defaults.boolean("missing"), std::nullopt);
}

TEST_F(UserDefaultsTest, BytesOfEveryLengthRoundTrip)
{
    // Lengths 0 to 7 cover every base64 padding case.
    for (std::size_t length = 0; length < 8; ++length) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        std::vector<std::uint8_t> bytes;
        // The bytes run 255, 218, 181 and so on down to 33 for i = 6, so nothing wraps and the
        // first values have the high bit set.
        for (std::size_t i = 0; i < length; ++i)
            bytes.push_back(static_cast<std::uint8_t>(0xFF - i * 37));
        auto key = "bytes" + std::to_string(length);
        // Each temporary is destroyed at the end of its statement, so the writer is gone before
        // the next line opens the file.
        UserDefaults(file).setData(key, bytes);
        EXPECT_EQ(UserDefaults(file).data(key), bytes);
    }
}

TEST(UserDefaultsData, RejectsValuesThatAreNotStoredBytes)
{
    // "AAEC" is valid base64 for the bytes 0, 1, 2, so the first and last cases fail on shape
    // alone: one lacks the "$data" object, the other has a second key and must count as an
    // ordinary object.
    const json cases[] = {
        json("AAEC"),
        json{{"$data", 12}},
        json{{"$data", "AAE"}},    // not a multiple of four
        json{{"$data", "AA*C"}},   // not base64
        json{{"$data", "AAEC"}, {"extra", 1}},
    };
    for (const auto& value : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(UserDefaults::decodeData(value), std::nullopt);
    }
    // A valid value has to pass as well, otherwise a decoder that refused everything would satisfy
    // the loop above.
    EXPECT_EQ(UserDefaults::decodeData(UserDefaults::encodeData({1, 2, 3})), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(UserDefaultsTest, RemoveAndReload)
{
    UserDefaults defaults(file);
    defaults.set("a", 1);
    defaults.set("b", 2);
    defaults.remove("a");
    // Removing a key that was never set must neither throw nor disturb the others.
    defaults.remove("never there");
    EXPECT_EQ(UserDefaults(file).object("a"), std::nullopt);
    EXPECT_EQ(UserDefaults(file).integer("b"), 2);

    // Another writer changes the file; reload() sees it.
    UserDefaults(file).set("b", 3);
    // Reads are answered from this instance's own values, so it keeps 2 until reload() takes the 3
    // from the file.
    EXPECT_EQ(defaults.integer("b"), 2);
    defaults.reload();
    EXPECT_EQ(defaults.integer("b"), 3);
}

TEST_F(UserDefaultsTest, AnUnreadableFileCountsAsEmpty)
{
    // The first two fail to parse; the last two are valid JSON but not objects, so they have no
    // keys to look up. All four must behave like a file with no values.
    const std::string cases[] = {"", "{not json", "[1, 2]", "\"text\""};
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        writeFile(file, content);
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.object("anything"), std::nullopt);
        defaults.set("key", 1);
        defaults.flush();
        // The unusable content is replaced as a whole: the file holds just the new key.
        EXPECT_EQ(json::parse(readFile(file)), (json{{"key", 1}}));
    }
}

TEST_F(UserDefaultsTest, EveryChangeReplacesTheFileThroughARename)
{
    UserDefaults defaults(file);
    defaults.set("generation", 1);
    // The file has to exist on disk before it can be given a hard link.
    defaults.flush();
    // A second name for the old file: an in-place rewrite would change it too.
    auto oldCopy = folder.path() / "old-generation.json";
    // The link also keeps the old inode in use, so the replacement file cannot be handed the same
    // number and make the comparison below fail by chance.
    std::filesystem::create_hard_link(file, oldCopy);
    auto oldInode = inodeOf(file);

    defaults.set("generation", 2);
    defaults.flush();
    EXPECT_NE(inodeOf(file), oldInode);
    EXPECT_EQ(json::parse(readFile(oldCopy)), (json{{"generation", 1}}));
    EXPECT_EQ(json::parse(readFile(file)), (json{{"generation", 2}}));

    // No temporary file is left beside it, and only the user can read it.
    std::vector<std::string> names;
    // The hard link was made one level up, so it doesn't show in this listing. Directory order is
    // unspecified, but a single expected entry needs no sorting.
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"defaults.json"}));
    // The mask drops the set-id and sticky bits, leaving the nine permission bits to compare with
    // 0600.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(UserDefaultsTest, ADeviceInPlaceOfTheFileIsNeverReplaced)
{
    // The device node must be in place before the store opens the path, so the folder is made by
    // hand here.
    std::filesystem::create_directories(file.parent_path());
    if (!geminor::testing::makeNullDevice(file))
        GTEST_SKIP() << "device nodes cannot be made here: " << std::strerror(errno);
    UserDefaults defaults(file);
    defaults.set("a", 1);
    defaults.flush();
    // A rename onto this path would have swapped the node for a regular file.
    EXPECT_TRUE(geminor::testing::isNullDevice(file));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"defaults.json"})) << "no temporary file left";
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing)
{
    UserDefaults defaults(file);
    std::vector<std::thread> threads;
    // Each thread writes 25 keys of its own through one shared instance. `t` is captured by value
    // because the loop variable changes while the threads run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto key = "k" + std::to_string(t) + "-" + std::to_string(i);
                defaults.set(key, i);
                (void)defaults.integer(key);
            }
        });
    for (auto& thread : threads)
        thread.join();
    defaults.flush();
    // 4 threads times 25 distinct keys is 100; an update overwritten by another thread would leave
    // fewer.
    EXPECT_EQ(json::parse(readFile(file)).size(), 100u);
}

TEST(UserDefaultsStandard, FollowsTheConfigFolderOfTheMoment)
{
    // Lives outside the block so that the path under the first home can be compared with the one
    // under the second.
    std::filesystem::path firstFile;
    {
        TemporaryHome home;
        auto& defaults = UserDefaults::standard();
        // While the config folder stays the same, repeated calls give the same object.
        EXPECT_EQ(&defaults, &UserDefaults::standard());
        firstFile = home.configFolder() / "app.norvale.geminor" / "defaults.json";
        EXPECT_EQ(defaults.file(), firstFile);
        defaults.set("where", "first");
        defaults.flush();
        EXPECT_EQ(json::parse(readFile(firstFile)), (json{{"where", "first"}}));
    }
    TemporaryHome other;
    EXPECT_NE(UserDefaults::standard().file(), firstFile);
    // Values set under the first home must not follow into the second.
    EXPECT_EQ(UserDefaults::standard().object("where"), std::nullopt);
}

TEST_F(UserDefaultsTest, TextThatIsNotUTF8IsRefusedWithoutHarm)
{
    UserDefaults defaults(file);
    defaults.set("kept", "before");
    // 0xE9 is an accented letter in Latin-1, but in UTF-8 it starts a three-byte sequence that
    // never comes, and nlohmann::json throws type_error when it serializes such text.
    EXPECT_THROW(defaults.set("path", std::string("/data/caf\xE9")), json::type_error);
    // The refused value must not stay in memory either: the whole set is written together, so one
    // bad string would make each later write fail too.
    EXPECT_EQ(defaults.object("path"), std::nullopt);
    // Later changes are still written.
    defaults.set("after", 1);
    defaults.flush();
    EXPECT_EQ(json::parse(readFile(file)), (json{{"kept", "before"}, {"after", 1}}));
}

// The file is written on a queue of its own: a burst of changes collapses into
// far fewer writes, and the last one holds the newest value.
TEST_F(UserDefaultsTest, ABurstOfChangesEndsWithTheNewestValueOnDisk)
{
    UserDefaults defaults(file);
    for (int i = 1; i <= 1000; ++i) {
        defaults.set("counter", i);
        ASSERT_EQ(defaults.integer("counter"), i) << "readers see a change at once";
    }
    defaults.flush();
    EXPECT_EQ(json::parse(readFile(file)), (json{{"counter", 1000}}));
    EXPECT_EQ(UserDefaults(file).integer("counter"), 1000) << "another instance reads what was written";
    // How many changes share a write depends on timing, so only the bounds are fixed: at least one
    // write, and no more than one per change.
    EXPECT_GE(defaults.fileWrites(), 1u);
    EXPECT_LE(defaults.fileWrites(), 1000u);
}

TEST_F(UserDefaultsTest, AFailedWriteReachesTheHandlerAndKeepsTheValue)
{
    // A regular file where the folder should be: no write can succeed, even as root.
    writeFile(file.parent_path(), "not a folder");
    std::vector<std::string> failures;
    // The handler may run on the thread that writes the file, so it takes a lock before it touches
    // the list.
    std::mutex mutex;
    UserDefaults::setWriteFailureHandler([&](const std::filesystem::path& failed, const std::string& reason) {
        std::lock_guard lock(mutex);
        failures.push_back(failed.string() + ": " + reason);
    });
    {
        // The store is destroyed at the end of this block, before the handler is cleared, so a
        // late write can't go unreported.
        UserDefaults defaults(file);
        defaults.set("key", 1);
        defaults.flush();
        // A failed write doesn't roll back the value in memory.
        EXPECT_EQ(defaults.integer("key"), 1);
    }
    // The handler is shared by the whole process and refers to locals of this test, so it must be
    // removed before they go out of scope.
    UserDefaults::setWriteFailureHandler(nullptr);
    // One failed change gives one report: neither flush() nor the destructor may add a second.
    ASSERT_EQ(failures.size(), 1u);
    // rfind with position 0 is a prefix test, so whatever follows the fixed part of the reason is
    // left open.
    EXPECT_EQ(failures[0].rfind(file.string() + ": cannot create the temporary file", 0), 0u) << failures[0];
}
