// FileOperations in the test process (root), against a scripted helper: when
// the helper is asked, what is logged, what the caller gets.

#include "foundation/FileOperations.h"
#include "foundation/HelperAvailability.h"
#include "foundation/LogManager.h"
#include "foundation/XPCService.h"
#include "platform/ExtendedAttributes.h"

#include "support/FakeHelper.h"
#include "support/LogCapture.h"
#include "support/LoopMount.h"
#include "support/TestDigest.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

using namespace geminor;
using geminor::testing::FakeHelper;
using geminor::testing::LogCapture;
using geminor::testing::LogLine;
using geminor::testing::LoopMount;
using geminor::testing::pathExists;
using geminor::testing::readFile;
using geminor::testing::TempFolder;
using geminor::testing::writeFile;
using geminor::test::textOf;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Copies only the characters, with no terminating zero, so bytes("1") is a one-byte vector. The
// attribute tests depend on this when they compare whole values.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The reply of the request's own type when that type answers only success and
// a message; nothing otherwise.
std::optional<protocol::Bytes> statusReply(const protocol::HelperRequest& request, bool success,
                                           const std::string& message)
{
    // The variant is visited because the answer has to be encoded for the concrete request type.
    // The lambda spells out its return type, since one branch yields encoded bytes and the other
    // std::nullopt and the two could not be deduced to one type.
    return std::visit(
        [&](const auto& asked) -> std::optional<protocol::Bytes> {
            using Request = std::decay_t<decltype(asked)>;
            // The test is made at compile time so that the branch not taken is never instantiated.
            // With a plain if, reply<Request> would also be compiled with a StatusReply for
            // requests whose Reply is a different type.
            if constexpr (std::is_same_v<typename Request::Reply, protocol::StatusReply>)
                return FakeHelper::reply<Request>(protocol::StatusReply{success, message});
            else
                return std::nullopt;
        },
        request);
}

// Points the helper client at a fake helper (or at nothing) and marks the
// helper available; puts everything back afterwards.
class FileOperationsFallback : public ::testing::Test {
protected:
    // The client configuration is shared by the whole process, so it is copied before a test can
    // point it elsewhere.
    void SetUp() override
    {
        saved_ = XPCService::configuration();
    }
    void TearDown() override
    {
        // gtest runs this even after a failed ASSERT, so no test leaves its socket, timeouts or
        // debug logging to the next one. The availability flag is not restored from a saved value
        // but set to false, which means that every test starts without a helper until it calls
        // useHelper.
        XPCService::configure(saved_);
        isHelperAvailable.store(false);
        FileOperations::setHelperTimeouts({});
        LogManager::shared().setDebugEnabled(false);
    }
    void useHelper(const std::filesystem::path& socket)
    {
        // Calling this again inside a loop matters: a failed exchange with the helper clears
        // isHelperAvailable, and without raising it again the next case would never reach its
        // helper.
        XPCService::configure({socket, {}, 0});
        isHelperAvailable.store(true);
    }
    // Only the socket path is taken from the fake, so the fake itself must stay alive for as long
    // as operations are expected to get answers.
    void useHelper(const FakeHelper& helper) { useHelper(helper.socketPath()); }
    // For tests of a helper that never answers.
    static void useShortTimeouts() { FileOperations::setHelperTimeouts({0.3, 0.3, 0.3}); }

    TempFolder temp_;

private:
    // Written in SetUp and read in TearDown; tests have no access to it.
    XPCService::Configuration saved_;
};

}  // namespace

// ---- The common fallback ------------------------------------------------------------------------------------

TEST_F(FileOperationsFallback, ADirectSuccessNeverAsksTheHelper)
{
    // Each input makes one of the operations below succeed directly: "a" is renamed, "c" is
    // deleted, and "f" stays for the permission, ownership, date and read checks.
    writeFile(temp_ / "a", "a");
    writeFile(temp_ / "c", "c");
    writeFile(temp_ / "f", "f");
    std::filesystem::create_directory(temp_ / "existing");
    // This helper would refuse every status request with the text "unused". An operation that
    // consulted it by mistake would therefore show up in its own outcome as well as in the request
    // count.
    FakeHelper helper([](const protocol::HelperRequest& request) { return statusReply(request, false, "unused"); });
    useHelper(helper);
    LogCapture log;

    struct Case {
        const char* name;
        std::function<FileOperations::Outcome()> run;
    };
    // Every case passes true for the privilege argument while the helper is marked available, so
    // the direct success is the only thing that keeps the helper out. Creating a folder that
    // already exists counts as such a success.
    const Case cases[] = {
        {"rename", [&] { return FileOperations::rename(temp_ / "a", temp_ / "b", true); }},
        {"delete", [&] { return FileOperations::deleteItem(temp_ / "c", true); }},
        {"createDirectory", [&] { return FileOperations::createDirectory(temp_ / "new/nested", true); }},
        {"createDirectory existing", [&] { return FileOperations::createDirectory(temp_ / "existing", true); }},
        {"symlink", [&] { return FileOperations::createSymbolicLink(temp_ / "link", "f", true); }},
        {"setPermissions", [&] { return FileOperations::setPermissions(0600, temp_ / "f", true); }},
        {"setOwnership", [&] { return FileOperations::setOwnership(0, 0, temp_ / "f", true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = c.run();
        EXPECT_TRUE(outcome.success) << outcome.message;
        EXPECT_EQ(outcome.message, "");
    }
    // The setter's result is not available to the table above, so the date is read back instead. A
    // half second has an exact binary form, which lets the comparison be exact and still prove
    // that fractions of a second survive.
    FileOperations::setModificationDate(platform::Date(1'600'000'000.5), temp_ / "f", true);
    EXPECT_EQ(FileOperations::stat(temp_ / "f", true)->modificationDate, platform::Date(1'600'000'000.5));
    // The mask drops the file type bits that stat reports along with the permissions: 0100600 &
    // 07777 gives 0600, the value set by the setPermissions case.
    EXPECT_EQ(FileOperations::stat(temp_ / "f", true)->mode & 07777, 0600);
    // The folder is empty, so this also shows that an empty listing is a result and differs from
    // the empty optional that stands for failure.
    EXPECT_TRUE(FileOperations::listDirectory(temp_ / "existing", true));
    EXPECT_TRUE(FileOperations::volumeInfo(temp_ / "f", true));
    EXPECT_EQ(readFile(temp_ / "b"), "a");

    EXPECT_EQ(helper.requestCount(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

// Two conditions must both hold before the helper is asked: the caller passes the privilege
// argument and the helper is marked available. Each pass of the loop below removes one of them and
// expects the same direct error.
TEST_F(FileOperationsFallback, WithoutPermissionOrWithoutHelperTheDirectFailureStandsSilently)
{
    // These two are obstacles. A path below the regular file "file" fails with "Not a directory",
    // and a link at "existing" fails with "File exists"; the other cases fail because their path
    // is missing.
    writeFile(temp_ / "file", "x");
    writeFile(temp_ / "existing", "x");
    const std::string missing = temp_ / "missing";
    // It would report success for every status request, so a single wrong call would turn an
    // expected failure into a success.
    FakeHelper helper([](const protocol::HelperRequest& request) { return statusReply(request, true, ""); });

    struct Case {
        const char* name;
        std::function<FileOperations::Outcome(bool privileged)> run;
        std::string message;
    };
    // The messages come in two forms. Rename, delete, createDirectory and symlink put the action
    // and the paths before the system's error text, while setPermissions, setOwnership and clone
    // return the error text alone.
    const Case cases[] = {
        {"rename", [&](bool p) { return FileOperations::rename(missing, temp_ / "to", p); },
         "Cannot move " + missing + " to " + temp_ / "to" + ": No such file or directory"},
        {"delete", [&](bool p) { return FileOperations::deleteItem(missing, p); },
         "Cannot remove " + missing + ": No such file or directory"},
        {"createDirectory", [&](bool p) { return FileOperations::createDirectory(temp_ / "file/sub", p); },
         "Cannot create the folder " + temp_ / "file/sub" + ": Not a directory"},
        {"symlink", [&](bool p) { return FileOperations::createSymbolicLink(temp_ / "existing", "t", p); },
         "Cannot create the symbolic link " + temp_ / "existing" + ": File exists"},
        {"setPermissions", [&](bool p) { return FileOperations::setPermissions(0644, missing, p); },
         "No such file or directory"},
        {"setOwnership", [&](bool p) { return FileOperations::setOwnership(1, 1, missing, p); },
         "No such file or directory"},
        {"clone", [&](bool p) { return FileOperations::clone(missing, temp_ / "clone", p); },
         "No such file or directory"},
    };
    for (bool privileged : {false, true}) {
        // Not privileged: the helper is up but may not be asked. Privileged:
        // the helper is not available.
        useHelper(helper);
        // This must come after useHelper, which sets the flag to true. With privileged false the
        // flag stays true, and with privileged true it becomes false.
        isHelperAvailable.store(!privileged);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (privileged ? " privileged" : ""));
            LogCapture log;
            auto outcome = c.run(privileged);
            EXPECT_FALSE(outcome.success);
            EXPECT_EQ(outcome.message, c.message);
            EXPECT_TRUE(log.lines().empty());
        }
        LogCapture log;
        // No outcome is checked for this call; the log and the request count are what show that a
        // failed date change stays quiet.
        FileOperations::setModificationDate(platform::Date(0), missing, privileged);
        EXPECT_FALSE(FileOperations::stat(missing, privileged));
        EXPECT_FALSE(FileOperations::listDirectory(missing, privileged));
        EXPECT_FALSE(FileOperations::volumeInfo(missing, privileged));
        // The file exists but has no attributes, which is the very situation in which a permitted
        // call would turn to the helper.
        EXPECT_TRUE(FileOperations::extendedAttributes(temp_ / "file", privileged).empty());
        EXPECT_TRUE(log.lines().empty());
    }
    // Counted once after both passes, because the same fake served them and its count adds up.
    EXPECT_EQ(helper.requestCount(), 0u);
}

// Every case fails directly even for root, so each one has to reach the helper. The table runs
// twice, first against a helper that refuses and then against one that agrees, and checks the
// outcome, the log and the request sent.
TEST_F(FileOperationsFallback, TheHelperIsAskedOnceAndItsFailureLoggedOnce)
{
    writeFile(temp_ / "file", "x");
    writeFile(temp_ / "existing", "x");
    writeFile(temp_ / "source", "data");
    std::filesystem::create_directory(temp_ / "locked");
    // An immutable folder refuses new entries even to root: the clone is
    // refused with EPERM, the one failure that may go to the helper.
    bool haveImmutable = geminor::testing::runProgram({"chattr", "+i", temp_ / "locked"}) == 0;
    const std::string missing = temp_ / "missing";

    struct Case {
        const char* name;
        // The outcome is optional because setModificationDate gives none; its case returns an
        // empty optional and is judged by the log and the request alone.
        std::function<std::optional<FileOperations::Outcome>()> run;
        std::string logText;  // before ": <helper message>"
        // The predicates use std::get, which throws when the variant holds another request type,
        // so a wrong kind of request fails the test instead of being compared.
        std::function<bool(const protocol::HelperRequest&)> requestIsRight;
    };
    std::vector<Case> cases = {
        {"rename", [&] { return FileOperations::rename(missing, temp_ / "to", true); },
         "Helper rename also failed: " + missing + " → " + temp_ / "to",
         [&](const protocol::HelperRequest& r) {
             return std::get<protocol::RenameFileRequest>(r) == protocol::RenameFileRequest{missing, temp_ / "to"};
         }},
        {"delete", [&] { return FileOperations::deleteItem(missing, true); }, "Helper delete also failed: " + missing,
         [&](const protocol::HelperRequest& r) { return std::get<protocol::DeleteFileRequest>(r).path == missing; }},
        {"createDirectory", [&] { return FileOperations::createDirectory(temp_ / "file/sub", true); },
         "Helper createDirectory also failed: " + temp_ / "file/sub",
         [&](const protocol::HelperRequest& r) {
             return std::get<protocol::CreateDirectoryRequest>(r).path == temp_ / "file/sub";
         }},
        {"setOwnership", [&] { return FileOperations::setOwnership(1000, 1001, missing, true); },
         "Helper setOwnership also failed: " + missing + " 1000:1001",
         [&](const protocol::HelperRequest& r) {
             return std::get<protocol::SetOwnershipRequest>(r) == protocol::SetOwnershipRequest{missing, 1000, 1001};
         }},
        {"setPermissions", [&] { return FileOperations::setPermissions(0755, missing, true); },
         "Helper setPermissions also failed: " + missing + " 755",
         [&](const protocol::HelperRequest& r) {
             // The request carries the mode as a number, while the log prints it in octal without
             // the leading zero: 0755 appears as "755".
             return std::get<protocol::SetPermissionsRequest>(r) == protocol::SetPermissionsRequest{missing, 0755};
         }},
        {"setModificationDate",
         [&] {
             FileOperations::setModificationDate(platform::Date(1'500'000'000.5), missing, true);
             return std::optional<FileOperations::Outcome>();
         },
         "Helper setModificationDate also failed: " + missing,
         [&](const protocol::HelperRequest& r) {
             // The date does not travel in a field of its own but as an entry of an attribute
             // dictionary, under the key "modificationDate".
             const auto& asked = std::get<protocol::SetFileAttributesRequest>(r);
             return asked.path == missing &&
                    asked.attributes ==
                        protocol::PropertyDictionary{{"modificationDate", platform::Date(1'500'000'000.5)}};
         }},
        {"symlink", [&] { return FileOperations::createSymbolicLink(temp_ / "existing", "target", true); },
         "Helper symlink also failed: " + temp_ / "existing" + " → target",
         [&](const protocol::HelperRequest& r) {
             // The direct attempt fails because the path is taken, and the helper is still asked.
             // Clones differ here: a taken destination ends them without a request.
             return std::get<protocol::CreateSymbolicLinkRequest>(r) ==
                    protocol::CreateSymbolicLinkRequest{temp_ / "existing", "target"};
         }},
    };
    // chattr fails on file systems without the immutable flag or without the needed rights. The
    // clone would then not be refused with EPERM, so the case is left out rather than expected to
    // fail.
    if (haveImmutable) {
        cases.push_back({"clone", [&] { return FileOperations::clone(temp_ / "source", temp_ / "locked/clone", true); },
                         "Helper clone also failed: " + temp_ / "source" + " → " + temp_ / "locked/clone",
                         [&](const protocol::HelperRequest& r) {
                             return std::get<protocol::CloneFileRequest>(r) ==
                                    protocol::CloneFileRequest{temp_ / "source", temp_ / "locked/clone"};
                         }});
    }

    // The same cases can run a second time because the fake only answers and changes nothing on
    // disk: after a reported success the missing file is still missing, and the direct attempt
    // fails again.
    for (bool helperSucceeds : {false, true}) {
        // A new fake for each pass starts the request count at zero, which the index arithmetic
        // below depends on.
        FakeHelper helper([&](const protocol::HelperRequest& request) {
            return statusReply(request, helperSucceeds, helperSucceeds ? "" : "helper says no");
        });
        useHelper(helper);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(std::string(c.name) + (helperSucceeds ? ", helper succeeds" : ", helper fails"));
            LogCapture log;
            auto outcome = c.run();
            // The caller gets the helper's verdict and text, not those of the direct attempt. For
            // the missing file this is "helper says no" and not "No such file or directory".
            if (outcome) {
                EXPECT_EQ(outcome->success, helperSucceeds);
                EXPECT_EQ(outcome->message, helperSucceeds ? "" : "helper says no");
            }
            // When the helper succeeds, the direct failure before it leaves no trace in the log.
            // When it fails, there is exactly one line for both failures together.
            if (helperSucceeds)
                EXPECT_TRUE(log.lines().empty());
            else
                EXPECT_EQ(log.lines(), (std::vector<LogLine>{{"ERROR", c.logText + ": helper says no"}}));
            // With one request for each case, the count after case i is i + 1; case 0 leaves 1 and
            // case 1 leaves 2. It is an ASSERT because the next line reads entry i, which would
            // not exist if no request had arrived.
            ASSERT_EQ(helper.requestCount(), i + 1);
            EXPECT_TRUE(c.requestIsRight(helper.requests()[i]));
        }
    }
    // The flag has to go before the temporary folder can be deleted, since an immutable folder
    // cannot be removed even by root.
    if (haveImmutable)
        geminor::testing::runProgram({"chattr", "-i", temp_ / "locked"});
}

TEST_F(FileOperationsFallback, AnUnreachableOrSilentHelperIsAFailureWithTheErrorText)
{
    const std::string missing = temp_ / "missing";
    // The case that never answers has to wait for the limit to run out, here 0.3 seconds.
    useShortTimeouts();
    struct Case {
        const char* name;
        bool listening;
        std::string text;
    };
    for (const auto& c : {Case{"nothing listens", false, "Couldn't connect to the helper"},
                          Case{"never answers", true, "The helper didn't answer in time"}}) {
        SCOPED_TRACE(c.name);
        // The handler needs the helper it belongs to, which does not exist yet when the lambda is
        // written. It captures this pointer by reference, and the pointer is filled in before
        // useHelper makes the first request possible.
        FakeHelper* self = nullptr;
        FakeHelper helper([&](const protocol::HelperRequest&) { return self->silence(); });
        self = &helper;
        // In the first case the fake exists but the client is pointed at a path where no socket
        // was created, so the connection itself fails.
        useHelper(c.listening ? helper.socketPath() : std::filesystem::path(temp_ / "no-helper.sock"));
        LogCapture log;

        auto outcome = FileOperations::deleteItem(missing, true);

        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.message, c.text);
        // The expected line is searched for instead of comparing the whole list, because the
        // client may log a line of its own about the connection.
        auto errors = log.messages("ERROR");
        EXPECT_NE(std::find(errors.begin(), errors.end(), "Helper delete also failed: " + missing + ": " + c.text),
                  errors.end());
        // A helper that cannot be reached or stays silent is marked unavailable. A helper that
        // answers with a refusal keeps its flag, as the content hash test shows.
        EXPECT_FALSE(isHelperAvailable.load());

        // The flag now keeps the next operation away from the helper.
        auto before = helper.requestCount();
        // This second deletion fails directly, and comparing with the count taken just before
        // proves that no further request went out, whatever the first attempt had added.
        EXPECT_FALSE(FileOperations::deleteItem(missing, true).success);
        EXPECT_EQ(helper.requestCount(), before);
    }
}

// ---- Clones -------------------------------------------------------------------------------------------------

TEST_F(FileOperationsFallback, ClonesAskTheHelperOnlyWhenRightsWereMissing)
{
    // The sizes are in bytes: 320 << 20 is 320 MiB and 64 << 20 is 64 MiB. Two file systems are
    // needed, one that can share blocks between files and one that cannot, and the pair also gives
    // a clone across devices.
    LoopMount xfs(LoopMount::xfsWithReflink(), 320 << 20);
    LoopMount ext4(LoopMount::ext4(), 64 << 20);
    // Loop mounts need rights and tools that a test machine may lack, so the test is skipped with
    // the reason of the mount that failed, the xfs one first.
    if (!xfs.mounted() || !ext4.mounted())
        GTEST_SKIP() << (xfs.mounted() ? ext4.reason() : xfs.reason());
    writeFile(xfs / "source", "data");
    writeFile(xfs / "taken", "keep");
    writeFile(ext4 / "source", "data");
    // The helper would agree to anything, so a clone wrongly passed on would come back as a
    // success and break the checks on the failures below.
    FakeHelper helper([](const protocol::HelperRequest& request) { return statusReply(request, true, ""); });
    useHelper(helper);
    LogCapture log;

    auto cloned = FileOperations::clone(xfs / "source", xfs / "clone", true);
    EXPECT_TRUE(cloned.success) << cloned.message;
    EXPECT_EQ(readFile(xfs / "clone"), "data");

    struct Case {
        const char* name;
        std::string source, destination, message;
    };
    // None of these errors is about missing rights: they are an unsupported operation, a different
    // device and an existing name. A helper with more rights could not change them, so the direct
    // message is final.
    const Case failures[] = {
        {"no clones on ext4", ext4 / "source", ext4 / "clone", "Operation not supported"},
        {"across file systems", ext4 / "source", xfs / "foreign", "Invalid cross-device link"},
        {"destination taken", xfs / "source", xfs / "taken", "File exists"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        auto outcome = FileOperations::clone(c.source, c.destination, true);
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.message, c.message);
    }
    // A clone that fails must not leave an empty or partial destination behind, and must not touch
    // a file that already had the name.
    EXPECT_FALSE(pathExists(ext4 / "clone"));
    EXPECT_FALSE(pathExists(xfs / "foreign"));
    EXPECT_EQ(readFile(xfs / "taken"), "keep");
    EXPECT_EQ(helper.requestCount(), 0u);
    EXPECT_TRUE(log.lines().empty());

    EXPECT_TRUE(FileOperations::supportsClones(xfs / "source"));
    EXPECT_FALSE(FileOperations::supportsClones(ext4 / "source"));
    // Neither the file nor its parent folder exists here, and the answer is a plain false.
    EXPECT_FALSE(FileOperations::supportsClones(xfs / "missing/deeper"));
    // When cloning is possible, the second part of the pair, which otherwise holds the reason, is
    // empty.
    EXPECT_EQ(FileOperations::canClone(xfs / "source", false), (std::pair<bool, std::optional<std::string>>{true, {}}));
}

// The direct verdict for a missing path is replaced by one drawn from the helper's volume
// information, but only for a permitted call with the helper available.
TEST_F(FileOperationsFallback, CanCloneAsksForTheVolumeOnlyWhenTheDirectCheckFails)
{
    const std::string missing = temp_ / "missing/file";
    using Verdict = std::pair<bool, std::optional<std::string>>;
    const Verdict direct{false, "Path does not exist"};
    ASSERT_EQ(FileOperations::canClone(missing, true), direct);  // helper not available

    struct Case {
        const char* name;
        std::optional<protocol::VolumeInfoReply> reply;
        Verdict verdict;
    };
    // The reply lists clone support, volume name, volume path, read-only, success and error text,
    // in that order. The read-only case is {true, "Data", "/data", true, true, ""}: clones are
    // supported, yet the fourth value decides for "Volume 'Data' is read-only". When the fifth is
    // false, the caller gets a fixed sentence and not the helper's own text.
    const Case cases[] = {
        {"clone-capable and writable", protocol::VolumeInfoReply{true, "Data", "/data", false, true, ""}, {true, {}}},
        {"no clones", protocol::VolumeInfoReply{false, "Data", "/data", false, true, ""},
         {false, "Volume 'Data' does not support clones"}},
        {"read-only", protocol::VolumeInfoReply{true, "Data", "/data", true, true, ""},
         {false, "Volume 'Data' is read-only"}},
        {"helper failure", protocol::VolumeInfoReply{false, "", "", false, false, "Failed to get volume info for: x"},
         {false, "Cannot determine volume information"}},
        {"no reply", std::nullopt, {false, "Cannot determine volume information"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHelper helper([&](const protocol::HelperRequest&) -> std::optional<protocol::Bytes> {
            if (!c.reply)
                return std::nullopt;
            return FakeHelper::reply<protocol::GetVolumeInfoRequest>(*c.reply);
        });
        useHelper(helper);
        LogCapture log;
        // The call without privilege comes first, while the count is still zero, so the single
        // request counted afterwards can only belong to the privileged call.
        EXPECT_EQ(FileOperations::canClone(missing, false), direct);
        EXPECT_EQ(helper.requestCount(), 0u);
        EXPECT_EQ(FileOperations::canClone(missing, true), c.verdict);
        ASSERT_EQ(helper.requestCount(), 1u);
        EXPECT_EQ(std::get<protocol::GetVolumeInfoRequest>(helper.requests()[0]).path, missing);
        EXPECT_TRUE(log.messages("ERROR").empty() || !c.reply);  // only the client's own connection line
    }
}

// ---- Reads through the helper -------------------------------------------------------------------------------

TEST_F(FileOperationsFallback, StatusListingAndVolumeComeFromTheHelperWhenTheUserCannotRead)
{
    // The path is missing for the test process as well, because root can read nearly everything; a
    // missing file is the simple way to make the direct read fail.
    const std::string missing = temp_ / "missing";
    for (bool helperSucceeds : {true, false}) {
        SCOPED_TRACE(helperSucceeds ? "helper succeeds" : "helper fails");
        // One handler serves three kinds of request and picks the reply type by what the variant
        // holds. Whatever is neither a status nor a listing request is answered as volume
        // information.
        FakeHelper helper([&](const protocol::HelperRequest& request) -> std::optional<protocol::Bytes> {
            // The values are size, device, modification time in seconds, mode, user, group,
            // success and error text. The failing pass sends the same full data with success
            // false, so only that flag can make the results empty.
            if (std::holds_alternative<protocol::GetStatInfoRequest>(request))
                return FakeHelper::reply<protocol::GetStatInfoRequest>(
                    {1234, 7, 1'650'000'000.25, 0100640, 1000, 1001, helperSucceeds, ""});
            if (std::holds_alternative<protocol::ListDirectoryContentsRequest>(request))
                return FakeHelper::reply<protocol::ListDirectoryContentsRequest>({{"a", ".b"}, helperSucceeds, ""});
            return FakeHelper::reply<protocol::GetVolumeInfoRequest>({true, "Data", "/data", true, helperSucceeds, ""});
        });
        useHelper(helper);
        LogCapture log;

        auto status = FileOperations::stat(missing, true);
        auto names = FileOperations::listDirectory(missing, true);
        auto volume = FileOperations::volumeInfo(missing, true);

        EXPECT_EQ(helper.requestCount(), 3u);
        // Reads stay quiet even when the helper refuses, whereas a failed change logs an error.
        EXPECT_TRUE(log.lines().empty());
        if (!helperSucceeds) {
            EXPECT_FALSE(status);
            EXPECT_FALSE(names);
            EXPECT_FALSE(volume);
            continue;
        }
        // All three are checked before any is dereferenced below.
        ASSERT_TRUE(status && names && volume);
        EXPECT_EQ(status->fileSize, 1234u);
        EXPECT_EQ(status->deviceID, 7);
        EXPECT_EQ(status->modificationDate, platform::Date(1'650'000'000.25));
        // The mode arrives with its file type bits, 0100000 for a regular file plus the
        // permissions 0640, and is passed on unmasked.
        EXPECT_EQ(status->mode, 0100640);
        EXPECT_EQ(status->uid, 1000u);
        EXPECT_EQ(status->gid, 1001u);
        // The names keep the helper's order, and one that starts with a dot is not filtered out.
        EXPECT_EQ(*names, (std::vector<std::string>{"a", ".b"}));
        EXPECT_TRUE(volume->supportsClones);
        EXPECT_EQ(volume->volumeName, "Data");
        EXPECT_EQ(volume->volumePath, "/data");
        EXPECT_TRUE(volume->isReadOnly);
    }
}

TEST_F(FileOperationsFallback, ExtendedAttributesAskTheHelperOnlyWhenNoneCouldBeRead)
{
    writeFile(temp_ / "tagged", "");
    writeFile(temp_ / "plain", "");
    ASSERT_EQ(platform::ExtendedAttributes::set(temp_ / "tagged", "user.a", bytes("1")), 0);
    // An attribute with an empty value is set on purpose: the expected map below holds only
    // "user.a", so reading leaves empty values out.
    ASSERT_EQ(platform::ExtendedAttributes::set(temp_ / "tagged", "user.empty", {}), 0);

    struct Case {
        const char* name;
        std::optional<protocol::ExtendedAttributesReply> reply;
        std::map<std::string, Bytes> expected;
    };
    // In the failing case the reply still carries "user.z", and the expected map is empty:
    // attributes from a reply without success are dropped. A missing reply also ends as an empty
    // map and not as an error to the caller.
    const Case cases[] = {
        {"helper has some", protocol::ExtendedAttributesReply{{{"user.z", bytes("9")}}, true, ""},
         {{"user.z", bytes("9")}}},
        {"helper has none", protocol::ExtendedAttributesReply{{}, true, ""}, {}},
        {"helper fails", protocol::ExtendedAttributesReply{{{"user.z", bytes("9")}}, false, "no"}, {}},
        {"no reply", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHelper helper([&](const protocol::HelperRequest&) -> std::optional<protocol::Bytes> {
            if (!c.reply)
                return std::nullopt;
            return FakeHelper::reply<protocol::GetExtendedAttributesRequest>(*c.reply);
        });
        useHelper(helper);

        // One attribute read directly is enough to keep the helper out, although the call is
        // permitted to ask it.
        EXPECT_EQ(FileOperations::extendedAttributes(temp_ / "tagged", true),
                  (std::map<std::string, Bytes>{{"user.a", bytes("1")}}));
        EXPECT_EQ(helper.requestCount(), 0u);
        // A file without attributes gives an empty map, and without privilege that is the final
        // answer. Only the third call, on the same file with privilege, reaches the helper.
        EXPECT_TRUE(FileOperations::extendedAttributes(temp_ / "plain", false).empty());
        EXPECT_EQ(helper.requestCount(), 0u);
        EXPECT_EQ(FileOperations::extendedAttributes(temp_ / "plain", true), c.expected);
        EXPECT_EQ(helper.requestCount(), 1u);
    }
}

TEST_F(FileOperationsFallback, SettingExtendedAttributesSendsTheWholeMapWhenOneFails)
{
    writeFile(temp_ / "f", "");
    // "bogus." is no namespace the kernel knows: that write fails directly.
    const std::map<std::string, Bytes> attributes = {
        {"user.a", bytes("1")}, {"user.b", bytes("2")}, {"bogus.c", bytes("3")}};

    struct Case {
        const char* name;
        bool privileged;
        // Empty means that no request is expected at all, which is different from a helper that
        // answers with false.
        std::optional<bool> helperSucceeds;
        std::int64_t applied;
        std::vector<std::string> failed;
        std::vector<std::string> errors;
    };
    // Of the three attributes, "user.a" and "user.b" are written directly and "bogus.c" is
    // refused, so the direct result is 2 applied and 1 failed. A helper success replaces this with
    // 3 applied and none failed; a helper failure or a missing privilege leaves the direct result
    // as it was.
    const Case cases[] = {
        {"helper succeeds", true, true, 3, {}, {}},
        {"helper fails", true, false, 2, {"bogus.c"},
         {"Helper setExtendedAttributes also failed: " + temp_ / "f" + ": helper says no"}},
        {"not privileged", false, std::nullopt, 2, {"bogus.c"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text is sent along with a success too, and the first case expects no error line, so
        // the message counts only when success is false.
        FakeHelper helper([&](const protocol::HelperRequest& request) {
            return statusReply(request, c.helperSucceeds.value_or(false), "helper says no");
        });
        useHelper(helper);
        LogCapture log;

        auto result = FileOperations::setExtendedAttributes(attributes, temp_ / "f", c.privileged);

        EXPECT_EQ(result.applied, c.applied);
        EXPECT_EQ(result.failed, c.failed);
        EXPECT_EQ(log.messages("ERROR"), c.errors);
        ASSERT_EQ(helper.requestCount(), c.helperSucceeds ? 1u : 0u);
        if (c.helperSucceeds) {
            // The request holds all three attributes, including the two already written, and not
            // just the one that failed.
            EXPECT_EQ(std::get<protocol::SetExtendedAttributesRequest>(helper.requests()[0]).xattrs, attributes);
        }

        // An empty map ends with nothing applied and no request, even with privilege and an
        // available helper.
        EXPECT_EQ(FileOperations::setExtendedAttributes({}, temp_ / "f", true).applied, 0);
        EXPECT_EQ(helper.requestCount(), c.helperSucceeds ? 1u : 0u);
    }
    // The fake writes nothing, so this value can only come from the direct writes, which are kept
    // although another attribute failed.
    EXPECT_EQ(platform::ExtendedAttributes::value(temp_ / "f", "user.b"), bytes("2"));
}

// ---- Content hash -------------------------------------------------------------------------------------------

TEST_F(FileOperationsFallback, ContentHashFallsBackOnlyWhenTheDirectHashFails)
{
    writeFile(temp_ / "readable", std::string(5000, 'r'));
    FakeHelper* self = nullptr;
    enum class Mode { succeed, malformed, fail, silent } mode = Mode::succeed;
    FakeHelper helper([&](const protocol::HelperRequest&) -> std::optional<protocol::Bytes> {
        if (mode == Mode::silent)
            return self->silence();
        if (mode == Mode::fail)
            return FakeHelper::reply<protocol::GenerateContentHashRequest>({"", "", 0, false, "helper says no"});
        // The reply claims success but its hash has 8 hexadecimal digits, where the accepted one
        // has 32. It must be rejected for its form and not trusted for its flag.
        if (mode == Mode::malformed)
            return FakeHelper::reply<protocol::GenerateContentHashRequest>({"0123abcd", "multisample", 5000, true, ""});
        return FakeHelper::reply<protocol::GenerateContentHashRequest>(
            {"0123456789abcdef0123456789abcdef", "multisample", 5000, true, ""});
    });
    self = &helper;
    useHelper(helper);
    // The notice about falling back is logged at debug level and would otherwise not be captured.
    // TearDown switches the level off again.
    LogManager::shared().setDebugEnabled(true);
    const std::string missing = temp_ / "missing";

    {
        LogCapture log;
        EXPECT_EQ(FileOperations::contentHash(temp_ / "readable", 5000, true, 3),
                  FileServices::generateContentHash(temp_ / "readable", 5000, 3));
        // The comparison above would also hold if both sides had failed and were empty, so this
        // line makes sure that there is a hash.
        EXPECT_TRUE(FileOperations::contentHash(temp_ / "readable", 5000, true, 3));
        // Without privilege the direct failure produces no log line, not even the debug notice
        // that announces the fallback.
        EXPECT_FALSE(FileOperations::contentHash(missing, 5000, false, 3));
        EXPECT_EQ(helper.requestCount(), 0u);
        EXPECT_TRUE(log.lines().empty());
    }
    {
        LogCapture log;
        // The helper's 32 digits come back unchanged once the result is turned into text, so the
        // reply has been parsed into a hash and not altered on the way.
        EXPECT_EQ(textOf(FileOperations::contentHash(missing, 5000, true, 3)), "0123456789abcdef0123456789abcdef");
        ASSERT_EQ(helper.requestCount(), 1u);
        // The size and the last argument are handed on as the caller gave them, so the helper
        // hashes under the same terms as the direct attempt.
        EXPECT_EQ(std::get<protocol::GenerateContentHashRequest>(helper.requests()[0]),
                  (protocol::GenerateContentHashRequest{missing, 5000, 3}));
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, "DEBUG");
        EXPECT_EQ(lines[0].message, "Direct hash failed for " + missing + ", falling back to helper");
    }
    {
        mode = Mode::malformed;
        LogCapture log;
        EXPECT_FALSE(FileOperations::contentHash(missing, 5000, true, 3));
        // Only the error level is compared, because debug logging is on and the fallback notice is
        // captured as well.
        EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{"Helper hash also failed for " + missing + ": malformed reply"});
    }
    {
        mode = Mode::fail;
        LogCapture log;
        EXPECT_FALSE(FileOperations::contentHash(missing, 5000, true, 3));
        EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{"Helper hash also failed for " + missing + ": helper says no"});
        // A refusal is still an answer, so the helper stays available for the next operation.
        EXPECT_TRUE(isHelperAvailable.load());
    }
    {
        mode = Mode::silent;
        // The short limits are set only here, since this is the first block in which the client
        // waits in vain.
        useShortTimeouts();
        LogCapture log;
        EXPECT_FALSE(FileOperations::contentHash(missing, 5000, true, 3));
        EXPECT_EQ(log.messages("ERROR"), std::vector<std::string>{"Helper hash also failed for " + missing +
                                                                  ": The helper didn't answer in time"});
        EXPECT_FALSE(isHelperAvailable.load());
    }
}

// ---- Recovery folder ----------------------------------------------------------------------------------------

TEST_F(FileOperationsFallback, RecoveryFolderNamesKeepTheNameAndAddATagWhenTaken)
{
    struct Case {
        std::string name;
        std::string pattern;  // of the new name when the name is taken
    };
    // The tag of eight hexadecimal digits goes before the last extension only: "archive.tar.gz"
    // becomes "archive.tar-" plus the tag plus ".gz". A leading dot does not start an extension,
    // so ".bashrc" gets its tag at the end.
    const Case cases[] = {
        {"photo.jpg", R"(photo-[0-9A-F]{8}\.jpg)"},
        {"Makefile", R"(Makefile-[0-9A-F]{8})"},
        {"archive.tar.gz", R"(archive\.tar-[0-9A-F]{8}\.gz)"},
        {".bashrc", R"(\.bashrc-[0-9A-F]{8})"},
    };
    const std::string root = temp_ / "source";
    const std::string trash = root + "/Geminor-Trash";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two files with the same name in different folders make the names collide once both are
        // moved into the one recovery folder. Nothing else creates "first" and "second", so
        // writeFile has to.
        writeFile(root + "/first/" + c.name, "first");
        writeFile(root + "/second/" + c.name, "second");

        auto first = FileOperations::moveToRecoveryFolder(root + "/first/" + c.name, root, false);
        ASSERT_TRUE(first.success) << first.error;
        EXPECT_EQ(first.error, "");
        // The first file finds its name free and keeps it; the tag is added only on a collision.
        EXPECT_EQ(first.destination, trash + "/" + c.name);

        auto second = FileOperations::moveToRecoveryFolder(root + "/second/" + c.name, root, false);
        ASSERT_TRUE(second.success) << second.error;
        // The destination is optional and is dereferenced on the next line.
        ASSERT_TRUE(second.destination);
        auto newName = std::filesystem::path(*second.destination).filename().string();
        EXPECT_EQ(std::filesystem::path(*second.destination).parent_path(), trash);
        // regex_match must cover the whole name, so extra characters before or after the pattern
        // would fail.
        EXPECT_TRUE(std::regex_match(newName, std::regex(c.pattern))) << newName;

        // The contents are checked on both sides to show that the second move did not replace the
        // file already in the recovery folder.
        EXPECT_EQ(readFile(trash + "/" + c.name), "first");
        EXPECT_EQ(readFile(*second.destination), "second");
        EXPECT_FALSE(pathExists(root + "/first/" + c.name));
        EXPECT_FALSE(pathExists(root + "/second/" + c.name));
    }
}

TEST_F(FileOperationsFallback, RecoveryFolderFailuresLeaveTheFileWhereItWas)
{
    LogCapture log;
    const std::string root = temp_ / "source";
    // A regular file holds the name of the recovery folder, so the folder cannot be created. An
    // existing folder of that name would be accepted, as the second move in the previous test
    // shows.
    writeFile(root + "/Geminor-Trash", "a file, not a folder");
    writeFile(root + "/photo.jpg", "photo");

    auto blocked = FileOperations::moveToRecoveryFolder(root + "/photo.jpg", root, false);
    EXPECT_FALSE(blocked.success);
    // The error is built in layers: what the recovery step was doing, then the message of the
    // folder creation, which ends with the system's text.
    EXPECT_EQ(blocked.error, "Cannot create recovery folder: Cannot create the folder " + root +
                                 "/Geminor-Trash: File exists");
    EXPECT_FALSE(blocked.destination);
    EXPECT_EQ(readFile(root + "/photo.jpg"), "photo");

    // This root does not exist at all, so the recovery folder is created together with its parent
    // before the move is tried.
    const std::string other = temp_ / "other";
    auto missing = FileOperations::moveToRecoveryFolder(other + "/gone.jpg", other, false);
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.error, "Move to recovery folder failed: Cannot move " + other + "/gone.jpg to " + other +
                                 "/Geminor-Trash/gone.jpg: No such file or directory");
    EXPECT_FALSE(missing.destination);
    // The folder is made first and stays when the move fails, so an empty recovery folder can be
    // the result of a failed call.
    EXPECT_TRUE(std::filesystem::is_directory(other + "/Geminor-Trash"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileOperationsFallback, MetadataIsSetOnARegularFileOnlyNeverThroughALink)
{
    const std::string target = temp_ / "target";
    writeFile(target, "t");
    ::chmod(target.c_str(), 0600);
    const std::string link = temp_ / "link";
    std::filesystem::create_symlink(target, link);
    const std::string folder = temp_ / "folder";
    std::filesystem::create_directory(folder);
    // The state before the loop is the reference: a setter that followed the link would change the
    // target's owner, mode or time, and ::stat on the target would show it.
    struct stat before;
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    // The link leads to a regular file and the folder is no regular file, so both must be refused
    // by every setter.
    for (const std::string& path : {link, folder}) {
        SCOPED_TRACE(path);
        // The tests run as root, which the kernel would let change both paths. The refusal
        // therefore comes from FileOperations itself, reported with the text of EPERM.
        EXPECT_EQ(FileOperations::setOwnership(1234, 1234, path, false).message, "Operation not permitted");
        EXPECT_EQ(FileOperations::setPermissions(0666, path, false).message, "Operation not permitted");
        // This setter reports nothing here; the comparison of the target's modification time below
        // is what covers the link.
        FileOperations::setModificationDate(platform::Date(1'000'000'000), path, false);
        // A refused path counts as a failure of each attribute, so the name is listed in failed
        // and applied stays at 0.
        auto written = FileOperations::setExtendedAttributes({{"user.planted", bytes("x")}}, path, false);
        EXPECT_EQ(written.applied, 0);
        EXPECT_EQ(written.failed, (std::vector<std::string>{"user.planted"}));
    }
    struct stat after;
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_TRUE(platform::ExtendedAttributes::names(target).empty());

    // On the regular file itself every setter works.
    EXPECT_TRUE(FileOperations::setOwnership(1234, 1234, target, false).success);
    EXPECT_TRUE(FileOperations::setPermissions(0640, target, false).success);
    // The attribute written next changes the inode's change time but not the modification time, so
    // the date can still be checked at the end.
    FileOperations::setModificationDate(platform::Date(1'000'000'000.5), target, false);
    EXPECT_EQ(FileOperations::setExtendedAttributes({{"user.kept", bytes("x")}}, target, false).applied, 1);
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 1234U);
    // The mask removes the file type bits before comparing: 0100640 & 07777 gives 0640.
    EXPECT_EQ(after.st_mode & 07777, 0640U);
    EXPECT_EQ(FileOperations::stat(target, false)->modificationDate, platform::Date(1'000'000'000.5));
}

// The link points to a real folder, so following it would let the move succeed and put the file
// outside the root. The call has to fail as if the name were taken by a plain file.
TEST_F(FileOperationsFallback, ALinkPlantedAsTheRecoveryFolderIsNotFollowed)
{
    const std::string root = temp_ / "source";
    const std::string elsewhere = temp_ / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    writeFile(root + "/photo.jpg", "photo");
    std::filesystem::create_symlink(elsewhere, root + "/Geminor-Trash");

    auto moved = FileOperations::moveToRecoveryFolder(root + "/photo.jpg", root, false);
    EXPECT_FALSE(moved.success);
    EXPECT_EQ(moved.error, "Cannot create recovery folder: Cannot create the folder " + root +
                               "/Geminor-Trash: File exists");
    EXPECT_EQ(readFile(root + "/photo.jpg"), "photo");
    // The file staying in place does not prove that nothing was copied, so the folder behind the
    // link is checked as well.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}
