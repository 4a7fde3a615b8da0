// Every operation of the helper, driven through the socket of the real
// program: a table of cases per operation, successes and failures, with the
// exact reply texts.

#include "HelperDaemon.h"

#include "foundation/FileServices.h"
#include "support/LoopMount.h"
#include "support/SeededBytes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/xattr.h>

using namespace geminor::protocol;
using namespace geminor::testing;
using geminor::platform::Date;

namespace {

// One helper process serves all the tests of this fixture, while each test has its own files_
// folder. What the process itself gathers, such as its peak memory, therefore carries over from
// one test to the next.
class HelperOperations : public ::testing::Test {
protected:
    static void SetUpTestSuite() { daemon_ = new HelperDaemon(); }
    static void TearDownTestSuite()
    {
        delete daemon_;
        daemon_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so a helper that did not start
    // gives its diagnostics rather than a row of failed requests.
    void SetUp() override { ASSERT_TRUE(daemon_->started()) << daemon_->diagnostics(); }

    // Each request type names its reply type, so a test gets the right reply struct without
    // spelling it out.
    template <class Request>
    typename Request::Reply reply(const Request& request)
    {
        return daemon_->reply(request);
    }
    std::string path(const std::string& name) const { return files_ / name; }
    // Returns the path so that a case table can create its file in place. Such files are made
    // while the table is built, before its first request is sent. Nested names such as "tree/a/b"
    // are passed without making their folders first.
    std::string file(const std::string& name, const std::string& contents = "content")
    {
        writeFile(path(name), contents);
        return path(name);
    }

    // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object; it is null
    // before the first test and after the last.
    static HelperDaemon* daemon_;
    TempFolder files_{"geminor-helperops"};
};

HelperDaemon* HelperOperations::daemon_ = nullptr;

// The text is compared even on success, where the tables expect it to be empty.
void expectStatus(const StatusReply& reply, bool success, const std::string& message)
{
    EXPECT_EQ(reply.success, success);
    EXPECT_EQ(reply.errorMessage, message);
}

struct StatusCase {
    std::string what;
    std::string path;
    bool success;
    std::string message;
};

// symlink_status does not follow the link, so this is true for a dangling one as well, where
// std::filesystem::exists says false.
bool isLink(const std::string& path) { return std::filesystem::is_symlink(std::filesystem::symlink_status(path)); }

}  // namespace

TEST_F(HelperOperations, CreateDirectory)
{
    // Made by the test itself, so the first case shows that asking for a folder that is already
    // there succeeds.
    std::string folder = path("folder");
    std::filesystem::create_directory(folder);
    std::string regular = file("regular");
    std::filesystem::create_directory_symlink(folder, path("link-to-folder"));
    // The rows run in order against the same folder. The ".." row comes before "new" exists and
    // must not create it on the way to "escaped"; "new/a/b" then makes three levels in one
    // request.
    StatusCase cases[] = {
        {"existing folder", folder, true, ""},
        {"link to a folder", path("link-to-folder"), false,
         "Cannot create the folder " + path("link-to-folder") + ": a symbolic link in the path is not followed"},
        {"below a link to a folder", path("link-to-folder/new"), false,
         "Cannot create the folder " + path("link-to-folder/new") + ": a symbolic link in the path is not followed"},
        {"a \"..\" component", path("new/../escaped"), false,
         "Refused path " + path("new/../escaped") + ": path holds a \".\" or \"..\" component"},
        {"nested new folders", path("new/a/b"), true, ""},
        {"existing file", regular, false, "A file already exists at the target directory path"},
        {"below a file", regular + "/sub", false, "Cannot create the folder " + regular + "/sub: Not a directory"},
        {"relative path", "relative/folder", false, "Not an absolute path: relative/folder"},
        {"tilde is not expanded", "~/folder", false, "Not an absolute path: ~/folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectStatus(reply(CreateDirectoryRequest{c.path}), c.success, c.message);
    }
    EXPECT_TRUE(std::filesystem::is_directory(path("new/a/b")));
    // Where "link-to-folder/new" would have landed had the link been followed; the check for
    // "escaped" does the same for the ".." path.
    EXPECT_FALSE(std::filesystem::exists(path("folder/new")));
    EXPECT_FALSE(std::filesystem::exists(path("escaped")));
}

TEST_F(HelperOperations, RenameFile)
{
    // Different contents in kept and taken, so that an overwritten or exchanged file would show in
    // the reads at the end.
    std::string kept = file("kept", "kept");
    std::string taken = file("taken", "taken");
    std::string moved = file("moved");
    std::filesystem::create_symlink(path("nowhere"), path("dangling"));
    // A folder of another user: folders made inside it for a rename are hers.
    std::string userFolder = path("user");
    // Handed to kNobody before the requests, so that the x and x/y made for the rename have an
    // owner other than root to take after.
    std::filesystem::create_directory(userFolder);
    ::chown(userFolder.c_str(), kNobody, kNobody);

    // Two kinds of path appear in the messages. "//missing/" is reported in its tidied form, while
    // a path refused for its "." is quoted as it was sent. A failure to make the parent carries
    // the message of the folder step inside its own.
    struct Case {
        std::string what;
        std::string source;
        std::string destination;
        bool success;
        std::string message;
    } cases[] = {
        {"plain move", moved, path("moved-to"), true, ""},
        {"into folders that do not exist", file("deep"), userFolder + "/x/y/deep", true, ""},
        {"a dangling link moves as it is", path("dangling"), path("dangling-moved"), true, ""},
        {"missing source, slashes tidied", files_.path().string() + "//missing/", path("any"), false,
         "Source file does not exist: " + path("missing")},
        {"a \".\" component", files_.path().string() + "/./" + "kept", path("any"), false,
         "Refused path " + files_.path().string() + "/./kept: path holds a \".\" or \"..\" component"},
        {"destination exists", kept, taken, false, "Cannot move " + kept + " to " + taken + ": File exists"},
        {"parent cannot be made", file("src"), file("plain") + "/sub/dest", false,
         "Failed to create parent directory: Cannot create the folder " + path("plain") + "/sub: Not a directory"},
        {"relative destination", file("src2"), "dest", false, "Not an absolute path: dest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectStatus(reply(RenameFileRequest{c.source, c.destination}), c.success, c.message);
    }
    EXPECT_EQ(readFile(path("moved-to")), "content");
    // The move must not need the target of the link: "nowhere" never exists, and the entry is
    // still a link under its new name.
    EXPECT_TRUE(isLink(path("dangling-moved")));
    EXPECT_EQ(readFile(kept), "kept");
    EXPECT_EQ(readFile(taken), "taken");
    // Both levels are checked, since the second folder is made inside the first and has to get the
    // same owner and group, not those of the root helper.
    for (const std::string& made : {userFolder + "/x", userFolder + "/x/y"}) {
        SCOPED_TRACE(made);
        struct stat status {};
        ASSERT_EQ(::stat(made.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, kNobody);
        EXPECT_EQ(status.st_gid, kNobody);
    }
}

TEST_F(HelperOperations, DeleteFile)
{
    std::string target = file("target");
    std::filesystem::create_symlink(target, path("link"));
    std::filesystem::create_symlink(path("nowhere"), path("dangling"));
    // Two levels deep, so the case that deletes "tree" has to remove a folder inside it and not
    // just its direct entries.
    file("tree/a/b", "x");
    // The ".." case comes after "tree" and "plain" have been deleted, and still gets the refusal
    // rather than "File does not exist": the components are checked before the disk is asked.
    StatusCase cases[] = {
        {"file", file("plain"), true, ""},
        {"folder with contents", path("tree"), true, ""},
        {"a link, not its target", path("link"), true, ""},
        {"a dangling link", path("dangling"), true, ""},
        {"missing, slashes tidied", files_.path().string() + "//gone//", false, "File does not exist: " + path("gone")},
        {"a \"..\" component", path("tree/../plain"), false,
         "Refused path " + path("tree/../plain") + ": path holds a \".\" or \"..\" component"},
        {"relative", "gone", false, "Not an absolute path: gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectStatus(reply(DeleteFileRequest{c.path}), c.success, c.message);
        // Both checks are needed after a success: exists() follows links, so for a link left
        // dangling it would say false although the entry is still there.
        EXPECT_FALSE(c.success && isLink(c.path));
        EXPECT_FALSE(c.success && std::filesystem::exists(c.path));
    }
    // The link to this file was deleted in the loop, so the file would be gone had the helper
    // followed it.
    EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(HelperOperations, DevicesAreNeitherRemovedNorMovedNorWrittenOver)
{
    // The helper acts as root, so only its own checks keep a device such as
    // /dev/null in place; this one is a copy of it in the test's folder.
    std::string device = path("folder/null");
    std::filesystem::create_directories(path("folder"));
    if (!makeNullDevice(device))
        GTEST_SKIP() << "device nodes cannot be made here: " << std::strerror(errno);
    std::string regular = file("regular");
    const std::string notPermitted = ": Operation not permitted";
    // The cases hold calls rather than paths because three kinds of request are tried. Each call
    // is made in the loop, so the device is checked after each of them. When its folder is to be
    // deleted, the message names the device and not the folder.
    struct Case {
        std::string what;
        std::function<StatusReply()> request;
        std::string message;
    } cases[] = {
        {"deleted", [&] { return reply(DeleteFileRequest{device}); }, "Cannot remove the device " + device + notPermitted},
        {"deleted with its folder", [&] { return reply(DeleteFileRequest{path("folder")}); },
         "Cannot remove the device " + device + notPermitted},
        {"renamed away", [&] { return reply(RenameFileRequest{device, path("moved")}); },
         "Cannot move the device " + device + notPermitted},
        {"renamed onto", [&] { return reply(RenameFileRequest{regular, device}); },
         "Cannot move " + regular + " to " + device + ": File exists"},
        {"cloned onto", [&] { return reply(CloneFileRequest{regular, device}); }, "clonefile() failed: File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectStatus(c.request(), false, c.message);
        EXPECT_TRUE(isNullDevice(device));
    }
    // The same file is the source of the rename and of the clone, so it must still be in place
    // under its own name.
    EXPECT_EQ(readFile(regular), "content");
}

TEST_F(HelperOperations, ReadFileData)
{
    // The length is given because the text holds a zero byte: ten digits, \0 and \xff make 12
    // bytes. Reading 100 bytes from offset 8 thus yields the last four, "89", \0 and \xff.
    std::string data = file("data", std::string("0123456789\0\xff", 12));
    std::string folder = path("folder");
    std::filesystem::create_directory(folder);
    // 2 GiB, of which the first 16 MiB and one byte hold data: one read
    // answers at most 16 MiB, so the helper never holds a range in memory
    // (and its encoded copy) that it could not afford.
    std::string big = sparseFile(path("big"), off_t(2) << 30);
    // One byte longer than the largest read, so a full read from offset 1 ends exactly on the last
    // seeded byte, and one shifted by a byte would not match.
    std::string head = seededBytes(maximumReadLength + 1, 49);
    {
        int fd = ::open(big.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        ::close(fd);
    }
    // The limit applies to the bytes the file still has in the range, not to the length asked for:
    // 2^31 bytes from ten before the end succeed with ten zeros. A length of 2^63 is the
    // exception, refused even on the 12-byte file.
    struct Case {
        std::string what;
        std::string path;
        std::uint64_t offset;
        std::uint64_t length;
        bool success;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"middle", data, 2, 3, true, "234", ""},
        {"to the end and beyond", data, 8, 100, true, std::string("89\0\xff", 4), ""},
        {"offset past the end", data, 1000, 4, true, "", ""},
        {"length 0", data, 0, 0, true, "", ""},
        {"length 2^63", data, 0, 1ull << 63, false, "", "Requested length is too large: 9223372036854775808"},
        {"missing", path("missing"), 0, 1, false, "", "Cannot open file for reading: " + path("missing")},
        {"folder", folder, 0, 1, false, "", "Cannot open file for reading: " + folder},
        {"2 GiB", big, 0, std::uint64_t(1) << 31, false, "", "Requested length is too large: 2147483648"},
        {"one byte more than a read answers", big, 0, maximumReadLength + 1, false, "",
         "Requested length is too large: 16777217"},
        {"as much as a read answers", big, 1, maximumReadLength, true, head.substr(1), ""},
        {"a long range with little left in it", big, (std::uint64_t(2) << 30) - 10, std::uint64_t(1) << 31, true,
         std::string(10, '\0'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = reply(ReadFileDataRequest{c.path, c.offset, c.length});
        EXPECT_EQ(answer.success, c.success);
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not up to 16 MiB of
        // bytes.
        EXPECT_TRUE(std::string(answer.data.begin(), answer.data.end()) == c.bytes) << answer.data.size() << " bytes";
        EXPECT_EQ(answer.errorMessage, c.message);
    }
    // VmHWM is the highest resident size since the process started, so it covers the reads above
    // even though their memory may have been given back.
    std::int64_t peak = processKiB(daemon_->pid(), "VmHWM");
    // Without this a figure of zero or less would pass the upper bound below and prove nothing.
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 512 * 1024) << "peak " << peak << " KiB";
}

TEST_F(HelperOperations, ListDirectoryContents)
{
    file("listed/a");
    file("listed/.hidden");
    file("listed/sub/inner");
    // The trailing slash must make no difference. The reply holds bare names of one level: "sub"
    // is there, its "inner" is not, and neither are "." and "..".
    auto listed = reply(ListDirectoryContentsRequest{path("listed") + "/"});
    EXPECT_TRUE(listed.success);
    EXPECT_EQ(listed.errorMessage, "");
    // A folder yields its entries in no set order, so they are sorted before the comparison.
    std::sort(listed.names.begin(), listed.names.end());
    EXPECT_EQ(listed.names, (std::vector<std::string>{".hidden", "a", "sub"}));

    auto missing = reply(ListDirectoryContentsRequest{path("missing")});
    EXPECT_FALSE(missing.success);
    EXPECT_TRUE(missing.names.empty());
    EXPECT_EQ(missing.errorMessage, "Cannot list " + path("missing") + ": No such file or directory");
}

TEST_F(HelperOperations, EnumerateDirectory)
{
    file("tree/a.txt", "aaa");
    file("tree/excluded/b.txt");
    // Its name begins with the name of the excluded folder: the exclusion must compare whole
    // components, or c.txt would vanish along with b.txt.
    file("tree/excludedSibling/c.txt");
    file("tree/.hidden/d.txt");
    std::filesystem::create_directory(path("empty"));
    std::filesystem::create_directory_symlink(path("tree"), path("tree-link"));
    // The reply gives resolved paths, so exclusions and expected files are written in that form;
    // it differs from path("tree") if the temporary folder itself lies behind a link.
    std::string resolved = std::filesystem::canonical(path("tree"));

    // A root that cannot be walked does not fail the request: success stays true and the root,
    // exactly as sent, is the one entry among the unreadable folders. Files below ".hidden" are
    // missing from the expected lists because the walk leaves them out.
    struct Case {
        std::string what;
        std::string root;
        std::vector<std::string> excluded;
        std::vector<std::string> files;
        std::vector<std::string> unreadable;
    } cases[] = {
        {"exclusion without a slash", path("tree"), {resolved + "/excluded"},
         {resolved + "/a.txt", resolved + "/excludedSibling/c.txt"}, {}},
        {"exclusion with a slash", path("tree"), {resolved + "/excluded/"},
         {resolved + "/a.txt", resolved + "/excludedSibling/c.txt"}, {}},
        {"root through a link is not followed", path("tree-link"), {}, {}, {path("tree-link")}},
        {"root below a link is not followed", path("tree-link/excluded"), {}, {}, {path("tree-link/excluded")}},
        {"root with a \"..\" component", path("tree/../tree"), {}, {}, {path("tree/../tree")}},
        {"empty folder", path("empty"), {}, {}, {}},
        {"missing root", path("missing"), {}, {}, {path("missing")}},
        {"relative root", "relative", {}, {}, {"relative"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = reply(EnumerateDirectoryRequest{c.root, c.excluded});
        EXPECT_TRUE(answer.success);
        std::vector<std::string> paths;
        for (const auto& entry : answer.files) {
            paths.push_back(entry.path);
            EXPECT_FALSE(entry.isDirectory());
        }
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, c.files);
        EXPECT_EQ(answer.unreadableDirectories, c.unreadable);
        // No case expects more than one unreadable folder, so the count in the text can be fixed
        // at 1.
        std::string message =
            c.unreadable.empty() ? "" : "1 directories inaccessible even with helper: " + c.unreadable[0];
        EXPECT_EQ(answer.errorMessage, message);
    }

    // An entry carries the file's own facts.
    auto answer = reply(EnumerateDirectoryRequest{path("tree"), {}});
    auto entry = std::find_if(answer.files.begin(), answer.files.end(),
                              [&](const auto& e) { return e.path == resolved + "/a.txt"; });
    // Fatal, since the iterator is dereferenced from here on.
    ASSERT_NE(entry, answer.files.end());
    struct stat status {};
    ASSERT_EQ(::stat(entry->path.c_str(), &status), 0);
    EXPECT_EQ(entry->fileSize, 3u);
    EXPECT_EQ(entry->inode, status.st_ino);
    // The reply carries the device number in 32 bits, so the wider st_dev is narrowed in the same
    // way before they are compared.
    EXPECT_EQ(entry->deviceID, static_cast<std::int32_t>(status.st_dev));
    EXPECT_DOUBLE_EQ(entry->modificationDate.timeIntervalSince1970(),
                     double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9);
    EXPECT_FALSE(entry->isSymbolicLink());
}

TEST(HelperEnumeration, ReportsEveryFolderItCannotReadAndGoesOn)
{
    // Without root's power to read any folder, folders of another user with
    // mode 000 are unreadable to the helper too.
    HelperDaemonOptions options;
    options.withoutReadOverride = true;
    options.enumerationWorkers = 0;  // below 1: the walk still runs, on 2 workers
    // A helper of its own, because the one shared by the fixture keeps the power to read any
    // folder and would list both closed ones.
    HelperDaemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.diagnostics();
    TempFolder tree("geminor-unreadable");
    ::chmod(tree.path().c_str(), 0755);
    std::string root = std::filesystem::canonical(tree.path());
    writeFile(root + "/ok.txt", "x");
    // The file inside goes in first and the folder is closed after it. If the helper could read
    // the folder, inside.txt would turn up as a second file.
    for (std::string name : {"closed1", "closed2"}) {
        writeFile(root + "/" + name + "/inside.txt", "x");
        ::chown((root + "/" + name).c_str(), kNobody, kNobody);
        ::chmod((root + "/" + name).c_str(), 0);
    }
    auto answer = daemon.reply(EnumerateDirectoryRequest{root, {}});
    EXPECT_TRUE(answer.success);
    // Fatal because the next line takes the first element; it also shows that the walk went on
    // past the closed folders to ok.txt.
    ASSERT_EQ(answer.files.size(), 1u);
    EXPECT_EQ(answer.files[0].path, root + "/ok.txt");
    // A sorted copy: with several workers either folder may be reported first, and the message
    // below must list them in the order of the reply itself.
    auto unreadable = answer.unreadableDirectories;
    std::sort(unreadable.begin(), unreadable.end());
    ASSERT_EQ(unreadable, (std::vector<std::string>{root + "/closed1", root + "/closed2"}));
    EXPECT_EQ(answer.errorMessage, "2 directories inaccessible even with helper: " +
                                       answer.unreadableDirectories[0] + ", " + answer.unreadableDirectories[1]);
}

// The helper walks with the application's rules: the lost+found at the top
// of an ext4 volume, which root can read, is passed over; the user's own
// folder of that name is listed.
TEST_F(HelperOperations, EnumerationPassesOverTheVolumesLostAndFound)
{
    // A volume of 16 MiB. Where it cannot be mounted the test is skipped with the reason, not
    // failed.
    LoopMount ext4(LoopMount::ext4(), 16ll << 20);
    if (!ext4.mounted())
        GTEST_SKIP() << ext4.reason();
    // Put there by the test, since an empty lost+found would give no file either way and the check
    // would pass without showing anything.
    writeFile(ext4 / "lost+found/#12", "recovered");
    writeFile(ext4 / "Photos/a.jpg", "a");
    writeFile(ext4 / "Photos/lost+found/kept.jpg", "k");
    auto answer = reply(EnumerateDirectoryRequest{ext4.path(), {}});
    EXPECT_TRUE(answer.success);
    std::vector<std::string> paths;
    for (const auto& entry : answer.files)
        paths.push_back(entry.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{ext4 / "Photos/a.jpg", ext4 / "Photos/lost+found/kept.jpg"}));
    // A folder passed over by rule is not an unreadable one, so it must neither be listed here nor
    // lead to a message.
    EXPECT_TRUE(answer.unreadableDirectories.empty());
    EXPECT_EQ(answer.errorMessage, "");
}

TEST_F(HelperOperations, Hashes)
{
    std::string abc = file("abc", "abc");
    std::string empty = file("empty", "");
    std::string folder = path("folder");
    std::filesystem::create_directory(folder);

    // The expected digests are written out rather than computed, so that a mistake shared by the
    // test and the helper cannot cancel itself out. They are in lower-case hex.
    struct DigestCase {
        std::string what;
        std::string path;
        bool sha256;
        bool success;
        std::string hash;
        std::string message;
    } digests[] = {
        {"md5 of abc", abc, false, true, "900150983cd24fb0d6963f7d28e17f72", ""},
        {"sha-256 of abc", abc, true, true, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ""},
        {"md5 of nothing", empty, false, true, "d41d8cd98f00b204e9800998ecf8427e", ""},
        {"sha-256 of nothing", empty, true, true,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", ""},
        {"md5 of a folder", folder, false, false, "", "Failed to calculate MD5 for: " + folder},
        {"md5 of a missing file", path("missing"), false, false, "", "Failed to calculate MD5 for: " + path("missing")},
        {"sha-256 of a missing file", path("missing"), true, false, "",
         "Failed to calculate SHA-256 for: " + path("missing")},
    };
    for (const auto& c : digests) {
        SCOPED_TRACE(c.what);
        // One table can serve both algorithms because the two requests have the same reply type,
        // which the conditional expression relies on.
        auto answer = c.sha256 ? reply(CalculateFullSHA256Request{c.path}) : reply(CalculateFullMD5Request{c.path});
        EXPECT_EQ(answer.success, c.success);
        EXPECT_EQ(answer.hash, c.hash);
        EXPECT_EQ(answer.errorMessage, c.message);
    }

    // 100'000 + 4 = 100'004 bytes, the size sent in the first and third case. The second sends
    // 50'000 for the same file, and the helper must work with that number and return it.
    std::string sampled = file("sampled", std::string(100'000, 'q') + "tail");
    struct SampleCase {
        std::string what;
        std::uint64_t size;
        std::int64_t samples;
        bool success;
    } samples[] = {
        {"size on disk", 100'004, 3, true},
        {"size sent is used as sent", 50'000, 5, true},
        {"no samples", 100'004, 0, false},
    };
    for (const auto& c : samples) {
        SCOPED_TRACE(c.what);
        auto answer = reply(GenerateContentHashRequest{sampled, c.size, c.samples});
        EXPECT_EQ(answer.success, c.success);
        if (c.success) {
            // Computed in the test process with the same size and sample count: hashes from the
            // helper have to equal those of FileServices, or the same file would seem to differ
            // depending on who read it.
            EXPECT_EQ(answer.hash, geminor::FileServices::generateContentHash(sampled, c.size, c.samples).value().hex());
            EXPECT_EQ(answer.method, "multisample");
            EXPECT_EQ(answer.fileSize, c.size);
            EXPECT_EQ(answer.errorMessage, "");
        } else {
            // A failed reply does not repeat the size it was sent; the other fields are empty or
            // zero and only the message is filled.
            EXPECT_EQ(answer.hash, "");
            EXPECT_EQ(answer.method, "");
            EXPECT_EQ(answer.fileSize, 0u);
            EXPECT_EQ(answer.errorMessage, "Failed to generate content hash for: " + sampled);
        }
    }
}

TEST_F(HelperOperations, SizeStatAndExistence)
{
    std::string data = file("data", "12345");
    ::chown(data.c_str(), kNobody, 100);
    ::chmod(data.c_str(), 0640);
    // The first entry is the access time, left alone through UTIME_OMIT; the second sets the
    // modification time to 1'700'000'000.5, a fraction a double holds exactly.
    timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 500'000'000}};
    ::utimensat(AT_FDCWD, data.c_str(), times, 0);
    std::filesystem::create_symlink(data, path("link"));

    auto size = reply(GetFileSizeRequest{data});
    EXPECT_TRUE(size.success);
    EXPECT_EQ(size.size, 5u);
    // A link is described as itself: its size is that of its text.
    auto linkSize = reply(GetFileSizeRequest{path("link")});
    EXPECT_TRUE(linkSize.success);
    EXPECT_EQ(linkSize.size, data.size());
    auto noSize = reply(GetFileSizeRequest{path("missing")});
    EXPECT_FALSE(noSize.success);
    EXPECT_EQ(noSize.size, 0u);
    EXPECT_EQ(noSize.errorMessage, "Failed to get file size for: " + path("missing"));

    auto stat = reply(GetStatInfoRequest{data});
    // The reply above is named stat as well, so the type needs the word struct and the function
    // the leading colons.
    struct stat expected {};
    ASSERT_EQ(::stat(data.c_str(), &expected), 0);
    EXPECT_TRUE(stat.success);
    EXPECT_EQ(stat.fileSize, 5u);
    EXPECT_EQ(stat.deviceID, static_cast<std::int32_t>(expected.st_dev));
    EXPECT_DOUBLE_EQ(stat.modificationTime, 1'700'000'000.5);
    // The whole st_mode: 0100000 marks a regular file and 0640 are the permissions set above. For
    // the link further down, 0120000 marks a symbolic link and 0777 is what Linux gives each of
    // them.
    EXPECT_EQ(stat.mode, 0100640);
    EXPECT_EQ(stat.uid, kNobody);
    EXPECT_EQ(stat.gid, 100u);
    EXPECT_EQ(stat.errorMessage, "");
    auto linkStat = reply(GetStatInfoRequest{path("link")});
    EXPECT_TRUE(linkStat.success);
    EXPECT_EQ(linkStat.mode, 0120777);
    EXPECT_EQ(linkStat.fileSize, data.size());
    // The link belongs to root, who made it, while its target was handed to kNobody, so an answer
    // about the target would show here.
    EXPECT_EQ(linkStat.uid, 0u);
    auto noStat = reply(GetStatInfoRequest{files_.path().string() + "//missing"});
    // The whole reply is compared: all numbers are zero after a failure, and the double slash is
    // tidied in the message.
    EXPECT_TRUE(noStat == (StatInfoReply{0, 0, 0, 0, 0, 0, false, "stat() failed for: " + path("missing")}));

    // Keys are the paths as sent; each is tested in its standardized form. A
    // dangling link is there, whatever it names.
    std::filesystem::create_symlink(path("nowhere"), path("dangling"));
    std::string doubled = files_.path().string() + "//data";
    // One file is asked for under two spellings, and each must have its own entry in the answer.
    // The relative "data" is simply reported as not there and does not fail the request.
    auto exist = reply(CheckFilesExistRequest{{data, doubled, path("missing"), path("dangling"), "data"}});
    EXPECT_TRUE(exist.success);
    EXPECT_EQ(exist.existence, (std::map<std::string, bool>{
                                   {data, true}, {doubled, true}, {path("missing"), false},
                                   {path("dangling"), true}, {"data", false}}));
}

TEST_F(HelperOperations, ExtendedAttributes)
{
    std::string tagged = file("tagged");
    ASSERT_EQ(::setxattr(tagged.c_str(), "user.a", "1", 1, 0), 0);
    ASSERT_EQ(::setxattr(tagged.c_str(), "user.empty", "", 0, 0), 0);
    // The value starts with a zero byte and the name has letters outside ASCII, so the helper must
    // go by lengths and pass the name through byte for byte.
    ASSERT_EQ(::setxattr(tagged.c_str(), "user.\xc3\xa9t\xc3\xa9", "\0\1", 2, 0), 0);
    // Root's own namespace is set too, but never handed out.
    ASSERT_EQ(::setxattr(tagged.c_str(), "trusted.geminor", "t", 1, 0), 0) << std::strerror(errno);
    std::string plain = file("plain");

    // A missing file gives the same answer as one without attributes, success with an empty map,
    // so a caller cannot tell the two apart from this reply.
    struct Case {
        std::string what;
        std::string path;
        std::map<std::string, Bytes> attributes;
    } cases[] = {
        {"with attributes; empty values and other namespaces left out", tagged,
         {{"user.a", {'1'}}, {"user.\xc3\xa9t\xc3\xa9", {0, 1}}}},
        {"without attributes", plain, {}},
        {"missing file", path("missing"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = reply(GetExtendedAttributesRequest{c.path});
        EXPECT_TRUE(answer.success);
        EXPECT_EQ(answer.errorMessage, "");
        EXPECT_EQ(answer.attributes, c.attributes);
    }

    std::string target = file("target");
    expectStatus(reply(SetExtendedAttributesRequest{target, {{"user.x", {1, 2, 3}}, {"user.empty", {}}}}), true, "");
    // "user." has the right prefix but nothing after it, so it gets past the namespace check and
    // fails only when it is set. It sorts before "user.y", so finding user.y afterwards shows that
    // the helper went on after the failure.
    expectStatus(reply(SetExtendedAttributesRequest{target, {{"user.y", {7}}, {"user.", {1}}}}), false,
                 "Failed to set xattrs: user.");
    char value[8];
    EXPECT_EQ(::getxattr(target.c_str(), "user.x", value, sizeof value), 3);
    // Zero is the length of a value that exists and is empty; a missing attribute would give -1.
    // Setting therefore keeps an empty value, while reading attributes through the helper leaves
    // it out.
    EXPECT_EQ(::getxattr(target.c_str(), "user.empty", value, sizeof value), 0);
    EXPECT_EQ(::getxattr(target.c_str(), "user.y", value, sizeof value), 1);  // the others stay set
}

TEST_F(HelperOperations, ExtendedAttributesOutsideTheUserNamespaceAreRefused)
{
    // The helper runs as root: any other namespace would let a caller grant
    // file capabilities or write labels and trusted attributes.
    struct Case {
        std::string what;
        std::map<std::string, Bytes> attributes;
        std::string refused;
    } cases[] = {
        {"file capabilities", {{"security.capability", {1, 0, 0, 2}}}, "security.capability"},
        {"security label", {{"security.selinux", {'x'}}}, "security.selinux"},
        {"trusted", {{"trusted.geminor", {1}}}, "trusted.geminor"},
        {"access list", {{"system.posix_acl_access", {2, 0, 0, 0}}}, "system.posix_acl_access"},
        {"no namespace", {{"bogus", {1}}}, "bogus"},
        {"prefix case matters", {{"User.x", {1}}}, "User.x"},
        {"empty name", {{"", {1}}}, ""},
        {"several, beside a user attribute", {{"trusted.a", {1}}, {"trusted.b", {1}}, {"user.ok", {1}}},
         "trusted.a, trusted.b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same path is used in each case; since nothing may be written, no attribute is
        // carried from one case to the next.
        std::string target = file("refused");
        expectStatus(reply(SetExtendedAttributesRequest{target, c.attributes}), false,
                     "Only user extended attributes (user.*) can be set: " + c.refused);
        // Refused before anything is written, the user attribute too.
        for (const auto& entry : c.attributes) {
            if (entry.first.empty())
                continue;
            char value[8];
            // getxattr returns the length or -1, so below zero means absent, and even an empty
            // value would fail the check.
            EXPECT_LT(::getxattr(target.c_str(), entry.first.c_str(), value, sizeof value), 0) << entry.first;
        }
    }
}

TEST_F(HelperOperations, OwnershipPermissionsDatesAndLinks)
{
    std::string target = file("target");
    StatusCase owners[] = {
        {"existing", target, true, ""},
        {"missing", path("missing"), false, "No such file or directory"},
    };
    for (const auto& c : owners) {
        SCOPED_TRACE(c.what);
        // Both requests run on each row, with the same expected text: for the missing file each
        // passes on the plain system error, without the path.
        expectStatus(reply(SetOwnershipRequest{c.path, kNobody, kNobody}), c.success, c.message);
        expectStatus(reply(SetPermissionsRequest{c.path, 0604}), c.success, c.message);
    }
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kNobody);
    EXPECT_EQ(status.st_mode & 07777, 0604u);

    // Keys other than modificationDate are ignored as long as a date is there. A value of another
    // type counts as no date, so "yesterday" gets the same answer as a request without the key.
    struct AttributeCase {
        std::string what;
        PropertyDictionary attributes;
        bool success;
        std::string message;
    } attributes[] = {
        {"a date", {{"modificationDate", Date(1'600'000'000.25)}, {"ignored", true}}, true, ""},
        {"only other keys", {{"creationDate", Date(1)}}, false,
         "No supported attributes provided (only modificationDate is allowed)"},
        {"not a date", {{"modificationDate", std::string("yesterday")}}, false,
         "No supported attributes provided (only modificationDate is allowed)"},
    };
    for (const auto& c : attributes) {
        SCOPED_TRACE(c.what);
        expectStatus(reply(SetFileAttributesRequest{target, c.attributes}), c.success, c.message);
    }
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // Only the whole seconds are compared; the date sent was 1'600'000'000.25. The two refused
    // requests after it must have left the time as it was.
    EXPECT_EQ(status.st_mtim.tv_sec, 1'600'000'000);
    // A proper date on a missing file: the request gets past the check for supported attributes
    // and fails at the file itself, this time with the path in the message.
    auto missingDate = reply(SetFileAttributesRequest{path("missing"), {{"modificationDate", Date(5)}}});
    EXPECT_FALSE(missingDate.success);
    EXPECT_EQ(missingDate.errorMessage,
              "Cannot set the modification date of " + path("missing") + ": No such file or directory");

    // The content is the text the link holds, standardized before it is stored: "../x/./y" becomes
    // "../x/y" and keeps its leading "..", and "/a//b/" becomes "/a/b". The destinations do not
    // have to exist.
    struct LinkCase {
        std::string what;
        std::string link;
        std::string destination;
        bool success;
        std::string message;
        std::string content;
    } links[] = {
        {"relative destination, standardized", path("link"), "../x/./y", true, "", "../x/y"},
        {"absolute destination", path("link2"), "/a//b/", true, "", "/a/b"},
        {"link path taken", target, "/x", false, "Cannot create the symbolic link " + target + ": File exists", ""},
    };
    for (const auto& c : links) {
        SCOPED_TRACE(c.what);
        expectStatus(reply(CreateSymbolicLinkRequest{c.link, c.destination}), c.success, c.message);
        if (c.success) {
            // read_symlink returns the stored text without looking for the target.
            EXPECT_EQ(std::filesystem::read_symlink(c.link), c.content);
        }
    }
}

TEST_F(HelperOperations, ClonesVolumesAndBlockOffsets)
{
    std::string source = file("source", std::string(8192, 'c'));
    std::vector<StatusCase> clones = {
        {"missing source", path("missing"), false, "Source file does not exist: " + path("missing")},
    };
    // What a clone does here depends on the volume under the temporary folder, so this row is
    // added only where clones are not supported. Successful clones are tested on a mounted volume
    // in the next test.
    if (!geminor::FileServices::volumeInfo(source).value().supportsClones)
        clones.push_back({"volume without clones", source, false, "clonefile() failed: Operation not supported"});
    for (const auto& c : clones) {
        SCOPED_TRACE(c.what);
        expectStatus(reply(CloneFileRequest{c.path, path("clone")}), c.success, c.message);
    }

    auto root = reply(GetVolumeInfoRequest{"/"});
    EXPECT_TRUE(root.success);
    EXPECT_EQ(root.volumePath, "/");
    auto local = reply(GetVolumeInfoRequest{source});
    // The same question asked in the test process, so the comparison holds on any machine; the
    // last two fields are the success flag and the empty message.
    auto expected = geminor::FileServices::volumeInfo(source).value();
    EXPECT_TRUE(local == (VolumeInfoReply{expected.supportsClones, expected.volumeName, expected.volumePath,
                                          expected.isReadOnly, true, ""}));
    EXPECT_TRUE(reply(GetVolumeInfoRequest{path("missing")}) ==
                (VolumeInfoReply{false, "", "", false, false, "Failed to get volume info for: " + path("missing")}));

    auto offset = reply(GetPhysicalBlockOffsetRequest{source});
    EXPECT_TRUE(offset.success) << offset.errorMessage;
    // The 8192 bytes of source give it a block on the disk. The empty file below has none, so the
    // lookup fails with "No such device or address" where a missing file already fails at open().
    EXPECT_GT(offset.offset, 0);
    auto hole = reply(GetPhysicalBlockOffsetRequest{file("empty", "")});
    EXPECT_FALSE(hole.success);
    EXPECT_EQ(hole.errorMessage, "fcntl() failed: No such device or address");
    auto missing = reply(GetPhysicalBlockOffsetRequest{path("missing")});
    EXPECT_TRUE(missing == (BlockOffsetReply{0, false, "open() failed: No such file or directory"}));
}

TEST_F(HelperOperations, ClonesOnAVolumeThatHoldsThem)
{
    // Made with block sharing turned on and 320 MiB in size, so the outcome does not hang on the
    // file system of the temporary folder. Without the mount the test is skipped.
    LoopMount xfs(LoopMount::xfsWithReflink(), 320ll << 20);
    if (!xfs.mounted())
        GTEST_SKIP() << xfs.reason();
    writeFile(xfs / "source", std::string(100'000, 'z'));
    writeFile(xfs / "taken", "taken");
    struct Case {
        std::string what;
        std::string destination;
        bool success;
        std::string message;
    } cases[] = {
        {"new destination", xfs / "clone", true, ""},
        {"existing destination", xfs / "taken", false, "clonefile() failed: File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectStatus(reply(CloneFileRequest{xfs / "source", c.destination}), c.success, c.message);
    }
    EXPECT_EQ(readFile(xfs / "clone"), std::string(100'000, 'z'));
    // The refused clone must leave the existing destination with its old contents.
    EXPECT_EQ(readFile(xfs / "taken"), "taken");

    // A clone of root's set-user-ID or set-group-ID program is an ordinary
    // program: the bits stay behind, the rest of the mode comes along.
    struct ModeCase {
        std::string what;
        mode_t source;
        mode_t clone;
    } modes[] = {
        {"set-user-ID", 04755, 0755},
        {"set-group-ID", 02750, 0750},
        {"both", 06711, 0711},
        {"sticky and plain bits", 01644, 01644},
    };
    int index = 0;
    for (const auto& c : modes) {
        SCOPED_TRACE(c.what);
        std::string program = xfs / ("program" + std::to_string(index));
        // The index goes up here and not in the line above, so a program and its clone share a
        // number and each case starts with a free destination.
        std::string clone = xfs / ("program-clone" + std::to_string(index++));
        writeFile(program, "#!/bin/sh\n");
        ASSERT_EQ(::chmod(program.c_str(), c.source), 0);
        expectStatus(reply(CloneFileRequest{program, clone}), true, "");
        struct stat status {};
        ASSERT_EQ(::stat(clone.c_str(), &status), 0);
        // The mask leaves out the file type but keeps the set-ID and sticky bits, the very ones
        // this table is about.
        EXPECT_EQ(status.st_mode & 07777, c.clone);
        // The clone belongs to root, which is why a set-user-ID bit carried along would matter.
        EXPECT_EQ(status.st_uid, 0u);
    }

    auto volume = reply(GetVolumeInfoRequest{xfs / "source"});
    EXPECT_TRUE(volume.success);
    // True for an XFS volume: the flag follows the ability to clone and not the name of the file
    // system. The test before this one compares the same reply with supportsClones of
    // FileServices.
    EXPECT_TRUE(volume.isAPFS);
    // The question names a file, and the answer is the mount point of the volume that holds it.
    EXPECT_EQ(volume.volumePath, xfs.path());
    EXPECT_FALSE(volume.isReadOnly);
}
