#include "GeminorVersion.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using geminor::testing::readFile;
using geminor::testing::runProgram;
using geminor::testing::TemporaryHome;

// The program starts its services in the user's folders and exits 0; a second
// start appends to the same log and keeps the stored settings.
TEST(Startup, StartsTheLogAndTheSettingsAndExits)
{
    TemporaryHome home;
    const auto log = home.stateFolder() / "norvale" / "Geminor-app.log";
    const auto defaults = home.configFolder() / "app.norvale.geminor" / "defaults.json";

    ASSERT_EQ(runProgram({GEMINOR_APP_BINARY}, false), 0);
    auto text = readFile(log.string());
    EXPECT_EQ(text.rfind("\n" + std::string(80, '=') + "\nGeminor Started\n", 0), 0u) << text;
    EXPECT_NE(text.find(std::string("\nVersion: ") + geminor::kShortVersion + "\n"), std::string::npos);
    auto stored = nlohmann::json::parse(readFile(defaults.string()), nullptr, false);
    ASSERT_TRUE(stored.is_object());
    EXPECT_TRUE(stored["app.norvale.geminor.preferences"]["preferences"]["manualScanDefaultsApplied"] == true);

    auto settingsBefore = readFile(defaults.string());
    ASSERT_EQ(runProgram({GEMINOR_APP_BINARY}, false), 0);
    auto again = readFile(log.string());
    EXPECT_EQ(again.substr(0, text.size()), text);
    EXPECT_NE(again.find("Geminor Started", text.size()), std::string::npos);
    EXPECT_EQ(readFile(defaults.string()), settingsBefore);
}
