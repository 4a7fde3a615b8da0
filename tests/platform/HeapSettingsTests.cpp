#include "platform/HeapSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

// The scan lets go of each step's lists as soon as the step is done; a list
// that only looks emptied keeps its whole room resident to the scan's end.
TEST(HeapSettings, ReleasedListsKeepNoRoom)
{
    std::vector<std::string> files(10000, std::string(40, 'x'));
    files = {};  // the form that looks like a release: it keeps the capacity
    EXPECT_GE(files.capacity(), 10000u);
    geminor::platform::releaseStorage(files);
    EXPECT_EQ(files.capacity(), 0u);

    std::unordered_set<std::string> paths;
    for (int i = 0; i < 10000; ++i)
        paths.insert(std::to_string(i));
    const auto emptyBuckets = std::unordered_set<std::string>().bucket_count();
    geminor::platform::releaseStorage(paths);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(paths.bucket_count(), emptyBuckets);
}
