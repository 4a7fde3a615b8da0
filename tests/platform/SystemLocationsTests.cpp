/*
 * Checks how the folders for logs, data, caches and settings follow from HOME and four XDG
 * variables. Each case changes the environment through its own ScopedEnvironment and then asks
 * SystemLocations for paths, so the answers must reflect the variables as they are at the call.
 * The last test leaves HOME without a value, and the password database has to supply the home
 * folder.
 */
#include "platform/SystemLocations.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace locations = geminor::platform::SystemLocations;
using geminor::testing::ScopedEnvironment;

TEST(SystemLocations, XDGVariablesDecideEachFolder)
{
    struct Case {
        const char* name;
        std::optional<std::string> xdg;  // the value of every XDG variable
        std::string state, data, cache, config;
    };
    // Only an absolute value counts: "/x" puts the logs in /x/norvale, while the relative "x" is
    // passed over and gives /h/.local/state/norvale, just as unset and empty do. The cache folder
    // comes back bare, /x or /h/.cache, with no application name below it.
    const Case cases[] = {
        {"set", "/x", "/x/norvale", "/x/app.norvale.geminor", "/x", "/x/app.norvale.geminor"},
        {"unset", std::nullopt, "/h/.local/state/norvale", "/h/.local/share/app.norvale.geminor", "/h/.cache",
         "/h/.config/app.norvale.geminor"},
        {"empty", "", "/h/.local/state/norvale", "/h/.local/share/app.norvale.geminor", "/h/.cache",
         "/h/.config/app.norvale.geminor"},
        {"relative", "x", "/h/.local/state/norvale", "/h/.local/share/app.norvale.geminor", "/h/.cache",
         "/h/.config/app.norvale.geminor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment;
        environment.set("HOME", "/h");
        for (const char* variable : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
            environment.set(variable, c.xdg);
        EXPECT_EQ(locations::home(), "/h");
        EXPECT_EQ(locations::logsFolder(), c.state);
        EXPECT_EQ(locations::applicationSupport(), c.data);
        EXPECT_EQ(locations::caches(), c.cache);
        EXPECT_EQ(locations::configFolder(), c.config);
        EXPECT_EQ(locations::userDefaultsFile(), c.config + "/defaults.json");
    }
}

TEST(SystemLocations, EachVariableCountsOnItsOwn)
{
    // Set and unset variables are mixed, so a lookup that reads a neighbour's variable, or falls
    // back for all four at once, gives a wrong path here.
    ScopedEnvironment environment;
    environment.set("HOME", "/h");
    environment.set("XDG_STATE_HOME", "/state");
    environment.set("XDG_DATA_HOME", std::nullopt);
    environment.set("XDG_CACHE_HOME", "/cache");
    environment.set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(locations::logsFolder(), "/state/norvale");
    EXPECT_EQ(locations::applicationSupport(), "/h/.local/share/app.norvale.geminor");
    EXPECT_EQ(locations::caches(), "/cache");
    EXPECT_EQ(locations::configFolder(), "/h/.config/app.norvale.geminor");
}

TEST(SystemLocations, WithoutHOMETheAccountsHomeIsUsed)
{
    const passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_dir)
        GTEST_SKIP() << "this account has no entry in the password database";
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        SCOPED_TRACE(value ? "empty" : "unset");
        ScopedEnvironment environment;
        environment.set("HOME", value);
        // Unset so that caches() has to build on the home folder; a value inherited from the
        // surrounding environment would decide the path instead.
        environment.set("XDG_CACHE_HOME", std::nullopt);
        EXPECT_EQ(locations::home(), entry->pw_dir);
        EXPECT_EQ(locations::caches(), std::filesystem::path(entry->pw_dir) / ".cache");
    }
}
