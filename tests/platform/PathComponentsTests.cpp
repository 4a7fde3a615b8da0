#include "platform/PathComponents.h"

#include <gtest/gtest.h>

TEST(PathComponents, LastComponent)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b.txt", "b.txt"}, {"/a/b/", "b"},  {"/a/b//", "b"}, {"b.txt", "b.txt"},
        {"/", "/"},            {"///", "/"},    {"", ""},        {"/a/.hidden", ".hidden"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(geminor::platform::lastPathComponent(path), expected);
    }
}
