#include "platform/HeapOptional.h"

#include <gtest/gtest.h>

#include <string>

using geminor::platform::HeapOptional;

// A scan's stages copy a file and change the copy's target; the file they
// copied from must keep its own.
TEST(HeapOptional, CopiesOwnTheirValue)
{
    HeapOptional<std::string> original = std::string("share/a.jpg");
    HeapOptional<std::string> copy = original;
    *copy = "share/b.jpg";
    EXPECT_EQ(*original, "share/a.jpg");
    EXPECT_EQ(*copy, "share/b.jpg");

    copy = original;
    EXPECT_EQ(*copy, "share/a.jpg");
    EXPECT_NE(copy.get(), original.get());

    const HeapOptional<std::string> none = std::optional<std::string>();
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get(), nullptr);
    copy = none;
    EXPECT_FALSE(copy.has_value());
    EXPECT_TRUE(original);
}
