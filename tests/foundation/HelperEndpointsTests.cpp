// Where the application looks for the helper, read from the helper's own
// configuration file.

#include "foundation/HelperDaemon.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using geminor::helperEndpoints;
using geminor::protocol::HelperEndpoints;
using geminor::testing::LogCapture;
using geminor::testing::TempFolder;
using geminor::testing::writeFile;

// Each case builds its file in a folder of its own and checks both results of the read: the
// endpoints returned and whether a warning names the file.
TEST(HelperEndpoints, TheApplicationTakesThemFromRootsConfigurationOnly)
{
    // Root is also needed for the chown in a later case, as an ordinary user cannot give a file
    // away.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can write a configuration the application trusts";
    const HelperEndpoints builtIn = HelperEndpoints::builtIn();
    const std::string moved = R"({"socketPath": "/srv/h/helper.sock", "allowedExecutables": []})";

    struct Case {
        const char* name;
        std::function<void(const std::string& file)> make;  // nothing: no file
        HelperEndpoints expected;
        bool warned;
    };
    // A key that is left out keeps its built-in value, so naming only socketPath moves the socket
    // and leaves noticeFolder alone. A rejected file counts for nothing, even where its JSON is
    // valid.
    const Case cases[]{
        {"no file", nullptr, builtIn, false},
        {"socket moved", [&](const std::string& file) { writeFile(file, moved); },
         HelperEndpoints{"/srv/h/helper.sock", builtIn.noticeFolder}, false},
        {"both moved",
         [](const std::string& file) {
             writeFile(file, R"({"socketPath": "/srv/h/s", "noticeFolder": "/srv/h/notices"})");
         },
         HelperEndpoints{"/srv/h/s", "/srv/h/notices"}, false},
        {"neither named", [](const std::string& file) { writeFile(file, R"({"allowedGroups": ["sudo"]})"); }, builtIn,
         false},
        {"writable by its group",
         [&](const std::string& file) {
             // The mode is set after writing because the umask can take the group's write bit from
             // a newly created file.
             writeFile(file, moved);
             ::chmod(file.c_str(), 0664);
         },
         builtIn, true},
        {"another user's",
         [&](const std::string& file) {
             writeFile(file, moved);
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         },
         builtIn, true},
        {"a link to root's file",
         [&](const std::string& file) {
             // The target is root's own file with valid content, so only the link itself can be
             // the reason for the refusal.
             writeFile(file + ".real", moved);
             ASSERT_EQ(::symlink((file + ".real").c_str(), file.c_str()), 0);
         },
         builtIn, true},
        {"not JSON", [](const std::string& file) { writeFile(file, "socketPath=/srv/h/s"); }, builtIn, true},
        {"a relative socket", [](const std::string& file) { writeFile(file, R"({"socketPath": "h/s"})"); }, builtIn,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder("geminor-endpoints");
        const std::string file = folder / "app.norvale.geminor.helper.json";
        if (c.make)
            c.make(file);
        LogCapture log;

        EXPECT_EQ(helperEndpoints(file), c.expected);

        // Compared in both directions: a missing file and a usable one must stay silent, a
        // rejected one must be reported.
        EXPECT_EQ(log.contains("WARNING", "Ignoring the helper's configuration: " + file), c.warned);
    }
}
