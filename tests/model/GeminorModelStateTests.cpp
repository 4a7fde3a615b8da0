/*
 * Checks what an assignment to a model does beyond storing the value: counters move, a filter pass
 * starts, or a preference is written. The tests change a model from makeModel, or plain groups,
 * and read the result on the same thread. The last test uses the process-wide defaults and current
 * model, so it depends on the order in which its models are created and released.
 */
#include <functional>

#include "GeminorModelTestSupport.h"
#include "platform/UserDefaults.h"

namespace geminor::test {

using ModelState = ModelFixture;

TEST_F(ModelState, AssignmentsRunTheirSideEffects)
{
    struct Case {
        const char* name;
        std::function<void(GeminorModel&)> act;
        std::int64_t groupsVersion;
        std::int64_t filterGeneration;
    };
    const std::vector<DuplicateGroup> sets = {groupOf("A", "a.jpg", 10, {"/r/a.jpg", "/r/b.jpg"})};
    const std::vector<Case> cases = {
        {"equal sets assigned twice count twice",
         [&](GeminorModel& m) {
             m.setDuplicateGroups(sets);
             m.setDuplicateGroups(sets);
         },
         2, 0},
        {"a new extension set filters", [](GeminorModel& m) { m.setSelectedFileExtensions({"jpg"}); }, 0, 1},
        {"an equal extension set does not filter again",
         [](GeminorModel& m) {
             m.setSelectedFileExtensions({"jpg"});
             m.setSelectedFileExtensions({"jpg"});
         },
         0, 1},
        {"the empty set it already holds does not filter",
         [](GeminorModel& m) { m.setSelectedFileExtensions({}); }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = makeModel();
        c.act(*model);
        EXPECT_EQ(model->groupsVersion, c.groupsVersion);
        EXPECT_EQ(model->filterGeneration, c.filterGeneration);
        // Both counters are read before this pump, so they show what the setters did at once. The
        // pump then lets a started pass publish while its model still exists.
        settleFilter(*model);
    }
}

TEST_F(ModelState, HiddenSetsNeverGoBelowZero)
{
    auto model = makeModel();
    std::vector<DuplicateGroup> twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back(groupOf("S" + std::to_string(i), "f.txt", 1, {"/r/a", "/r/b"}));
    // Twelve shown sets against a total of 10 would give -2, which must come out as 0. With a
    // total of 15, three are hidden.
    model->filteredGroups.set(shareEach(twelve));
    model->duplicateSetsTotal.set(10);
    EXPECT_EQ(model->setsHiddenByFilters(), 0);
    model->duplicateSetsTotal.set(15);
    EXPECT_EQ(model->setsHiddenByFilters(), 3);
}

TEST_F(ModelState, GroupsDifferingOnlyInTheirCopiesAreEqualAndHashAlike)
{
    auto a = groupOf("ID", "x.jpg", 5, {"/r/x.jpg", "/r/y.jpg"});
    auto b = a;
    // Path, clone flag and cleanable count take no part in equality, whereas wastedSize does. Code
    // that compares groups to detect a change won't notice these three.
    b.paths[1].path = "/r/z.jpg";
    b.paths[1].isClone = true;
    b.cleanableCount = 0;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<DuplicateGroup>{}(a), std::hash<DuplicateGroup>{}(b));
    b.wastedSize += 1;
    EXPECT_NE(a, b);
}

TEST_F(ModelState, OnlyNormalModePersistsFlagsAndBecomesCurrent)
{
    auto& defaults = platform::UserDefaults::standard();
    // A value left by an earlier run would look like one written by the model with fixed
    // preferences.
    defaults.remove(GeminorModel::isStaticImportKey);
    defaults.remove(GeminorModel::showFolderSidebarKey);
    {
        auto fixed = makeModel();
        fixed->setIsStaticImport(true);
        fixed->setShowFolderSidebar(false);
        EXPECT_FALSE(defaults.boolean(GeminorModel::isStaticImportKey));
        EXPECT_FALSE(defaults.boolean(GeminorModel::showFolderSidebarKey));
        EXPECT_EQ(GeminorModel::current(), nullptr);
    }
    // Passing nullopt instead of fixed preferences selects the normal mode, which writes the
    // defaults and registers the model as current.
    auto normal = makeModel(std::nullopt);
    EXPECT_EQ(GeminorModel::current(), normal);
    normal->setIsStaticImport(true);
    normal->setShowFolderSidebar(false);
    EXPECT_EQ(defaults.boolean(GeminorModel::isStaticImportKey), true);
    EXPECT_EQ(defaults.boolean(GeminorModel::showFolderSidebarKey), false);
    // This drops the test's own reference. A null current model afterwards shows that being
    // current doesn't keep a model alive.
    normal.reset();
    EXPECT_EQ(GeminorModel::current(), nullptr);
}

}  // namespace geminor::test
