// The duplicate model's operations at library scale. Median figures:
//   build/default/bench/model/model_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// After the table, the ratios of one run: the non-ASCII needle against the
// ASCII one, and the name sort against the median of the numeric sorts.
// Clone detection needs root (a loop-mounted XFS image); it is skipped otherwise.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "CountingAllocator.h"
#include "ModelDataGenerator.h"
#include "model/CloneDetection.h"
#include "model/DuplicateFolders.h"
#include "model/FilterMatching.h"
#include "model/FolderTree.h"
#include "model/GroupBuilding.h"
#include "model/SearchText.h"
#include "model/SortOrders.h"
#include "platform/FileManager.h"
#include "platform/MainExecutor.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "support/LoopMount.h"
#include "support/TestFiles.h"

namespace geminor::bench {

namespace {

constexpr std::size_t setCount = 100'000;
const std::string benchRoot = "/Library Root";

const std::vector<DuplicateGroup>& sharedGroups()
{
    static const std::vector<DuplicateGroup> groups = [] {
        ModelDataShape shape;
        shape.seed = 42;
        shape.sets = setCount;
        return ModelDataGenerator(shape).groups(benchRoot);
    }();
    return groups;
}

// Names and paths in ASCII only: the common case, in which the filter
// allocates nothing.
const std::vector<DuplicateGroup>& asciiGroups()
{
    static const std::vector<DuplicateGroup> groups = [] {
        ModelDataShape shape;
        shape.seed = 43;
        shape.sets = setCount;
        shape.nonASCIIShare = 0;
        shape.accentedFolders = false;
        return ModelDataGenerator(shape).groups(benchRoot);
    }();
    return groups;
}

void BuildGroups(benchmark::State& state)
{
    geminor::testing::TempFolder folder("geminor-model-bench");
    platform::MainExecutor::shared().bindToCurrentThread();
    DatabaseUpdateDebouncer notice;
    ProcessedFilesDatabase database(folder.path() / "bench.sqlite", 5000, notice);
    ModelDataShape shape;
    shape.sets = setCount;
    const std::string root = folder.path().string();  // a volume without clones
    const auto rows = ModelDataGenerator(shape).rows(root);
    for (auto _ : state) {
        auto groups = buildGroups(rows, 0, {root}, database);
        benchmark::DoNotOptimize(groups.data());
    }
    state.counters["sets"] = static_cast<double>(rows.size());
}
BENCHMARK(BuildGroups)->Unit(benchmark::kMillisecond);

// The filter task's work as the model's filter pass does it without the
// list's search index and order: the test of every set, keeping pointers to
// those that pass, then the sort of the pointers. The pass publishes the sets
// it shares with the model, so nothing is copied.
void FilterAndSort(benchmark::State& state, std::vector<SortKey> keys, std::optional<std::string> searchText,
                   bool asciiOnly)
{
    const auto& groups = asciiOnly ? asciiGroups() : sharedGroups();
    std::optional<std::string> needle;
    if (searchText)
        needle = lowercasedForSearch(*searchText);
    const std::set<std::string, std::less<>> noTypes;
    std::size_t passed = 0;
    std::vector<const DuplicateGroup*> kept;
    for (auto _ : state) {
        kept.clear();
        kept.reserve(groups.size());
        for (const auto& group : groups)
            if (matchesFilter(group, noTypes, needle))
                kept.push_back(&group);
        sortGroups(kept, keys);
        passed = kept.size();
        benchmark::DoNotOptimize(kept.data());
    }
    state.counters["passed"] = static_cast<double>(passed);

    // Allocations of the test alone, per set.
    const auto before = allocationCount();
    std::size_t matches = 0;
    for (const auto& group : groups)
        matches += matchesFilter(group, noTypes, needle) ? 1 : 0;
    benchmark::DoNotOptimize(matches);
    state.counters["allocs/set"] =
        static_cast<double>(allocationCount() - before) / static_cast<double>(groups.size());
}

using Field = SortKey::Field;
using Direction = SortKey::Direction;
BENCHMARK_CAPTURE(FilterAndSort, default_order, defaultSortOrder(), std::nullopt, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FilterAndSort, default_order_ascii_needle, defaultSortOrder(), std::string("Photo"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FilterAndSort, copyCount_forward, std::vector<SortKey>{{Field::copyCount, Direction::forward}},
                  std::nullopt, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FilterAndSort, copyCount_reverse, std::vector<SortKey>{{Field::copyCount, Direction::reverse}},
                  std::nullopt, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FilterAndSort, totalSize_forward, std::vector<SortKey>{{Field::totalSize, Direction::forward}},
                  std::nullopt, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FilterAndSort, totalSize_reverse, std::vector<SortKey>{{Field::totalSize, Direction::reverse}},
                  std::nullopt, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FilterAndSort, wastedSize_forward, std::vector<SortKey>{{Field::wastedSize, Direction::forward}},
                  std::nullopt, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FilterAndSort, wastedSize_reverse, std::vector<SortKey>{{Field::wastedSize, Direction::reverse}},
                  std::nullopt, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FilterAndSort, assetName_forward, std::vector<SortKey>{{Field::assetName, Direction::forward}},
                  std::nullopt, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FilterAndSort, default_order_nonascii_needle, defaultSortOrder(), std::string("Café"), false)
    ->Unit(benchmark::kMillisecond);

// A keystroke's filter pass as the model makes it once the list has its search
// index and its order for the sort keys (both made once per list): the
// needle's search, then the found sets picked out of the list's order.
void FilterPassWithListCaches(benchmark::State& state, std::vector<SortKey> keys, std::string searchText)
{
    static const auto shared = [] {
        std::vector<std::shared_ptr<const DuplicateGroup>> groups;
        for (const auto& group : sharedGroups())
            groups.push_back(std::make_shared<const DuplicateGroup>(group));
        return groups;
    }();
    const SearchIndex index(shared);
    const ListOrder order(shared, keys);
    const auto needle = lowercasedForSearch(searchText);
    std::size_t passed = 0;
    for (auto _ : state) {
        const auto arranged = order.arrange(shared, *index.matching(needle));
        passed = arranged.size();
        benchmark::DoNotOptimize(arranged.data());
    }
    state.counters["passed"] = static_cast<double>(passed);
}
BENCHMARK_CAPTURE(FilterPassWithListCaches, ascii_needle, defaultSortOrder(), std::string("Photo"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FilterPassWithListCaches, nonascii_needle, defaultSortOrder(), std::string("Caf\xC3\xA9"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FilterPassWithListCaches, nonascii_needle_by_name,
                  std::vector<SortKey>{{Field::assetName, Direction::forward}}, std::string("Caf\xC3\xA9"))
    ->Unit(benchmark::kMillisecond);

void DuplicateFoldersFind(benchmark::State& state)
{
    ModelDataShape shape;
    shape.seed = 7;
    const auto entries = ModelDataGenerator(shape).snapshot(benchRoot, 100'000, 10);
    auto pathOf = [](const DuplicateFolders::Entry& entry) -> std::string_view { return entry.path; };
    std::size_t groups = 0;
    std::vector<double> finds;
    std::vector<double> floors;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto forest = DuplicateFolders::find(entries, {benchRoot});
        finds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        groups = forest.size();
        benchmark::DoNotOptimize(forest.data());
        state.PauseTiming();
        floors.push_back(parentSplitFloorSeconds(entries, pathOf));
        state.ResumeTiming();
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    };
    state.counters["paths"] = static_cast<double>(entries.size());
    state.counters["top groups"] = static_cast<double>(groups);
    // Against the target (500 ms) and the floor measured beside each pass.
    state.counters["target ms"] = 500;
    state.counters["floor ms"] = median(floors) * 1e3;
    state.counters["x floor"] = median(finds) / median(floors);
}
BENCHMARK(DuplicateFoldersFind)->Unit(benchmark::kMillisecond);

void DuplicateFoldersFilter(benchmark::State& state)
{
    ModelDataShape shape;
    shape.seed = 8;
    const auto forest = DuplicateFolders::find(ModelDataGenerator(shape).snapshot(benchRoot, 30'000, 10), {benchRoot});
    const std::optional<std::string> needle = lowercasedForSearch("Folder 4");
    for (auto _ : state) {
        auto visible = DuplicateFolders::filter(forest, 100'000, needle);
        benchmark::DoNotOptimize(visible.data());
    }
    state.counters["paths"] = 300'000;
}
BENCHMARK(DuplicateFoldersFilter)->Unit(benchmark::kMillisecond);

void FolderTreeBuild(benchmark::State& state)
{
    const auto& groups = sharedGroups();  // 300,000 paths
    for (auto _ : state) {
        auto tree = FolderTree::build(groups, {benchRoot});
        benchmark::DoNotOptimize(tree.counts.size());
    }
    state.counters["paths"] = static_cast<double>(groups.size() * 3);
}
BENCHMARK(FolderTreeBuild)->Unit(benchmark::kMillisecond);

// 10,000 sets of three real files on an XFS image made with reflink: two
// copies of each set cloned, one plain. Time per copy examined.
void CloneDetectionOnXFS(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for a loop-mounted XFS image");
        for (auto _ : state) {
        }
        return;
    }
    geminor::testing::LoopMount mount(geminor::testing::LoopMount::xfsWithReflink(), 1LL << 30);
    if (!mount.mounted()) {
        state.SkipWithError(mount.reason().c_str());
        for (auto _ : state) {
        }
        return;
    }
    constexpr std::size_t sets = 10'000;
    std::vector<std::vector<CloneCandidate>> copies(sets);
    for (std::size_t set = 0; set < sets; ++set) {
        const std::string folder = mount / ("set" + std::to_string(set / 100));
        const std::string a = folder + "/" + std::to_string(set) + "a";
        geminor::testing::writeFile(a, std::string(8192, static_cast<char>('a' + set % 26)) + std::to_string(set));
        platform::FileManager::cloneFile(a, folder + "/" + std::to_string(set) + "b");
        geminor::testing::writeFile(folder + "/" + std::to_string(set) + "c",
                                    std::string(8192, static_cast<char>('a' + set % 26)) + std::to_string(set));
        for (const char* copy : {"a", "b", "c"})
            copies[set].push_back({folder + "/" + std::to_string(set) + copy, false});
    }
    ::sync();
    geminor::testing::TempFolder folder("geminor-model-bench");
    platform::MainExecutor::shared().bindToCurrentThread();
    DatabaseUpdateDebouncer notice;
    ProcessedFilesDatabase database(folder.path() / "bench.sqlite", 5000, notice);
    // One pass first, as the first build after a scan, so the measured passes
    // find the clones already stored and write nothing.
    for (std::size_t set = 0; set < sets; ++set) {
        auto found = detectClones(copies[set], std::to_string(set), database, true);
        for (auto& copy : copies[set])
            copy.storedClone = found[copy.path];
    }
    std::size_t clones = 0;
    for (auto _ : state) {
        clones = 0;
        for (std::size_t set = 0; set < sets; ++set)
            for (const auto& [path, clone] : detectClones(copies[set], std::to_string(set), database, true))
                clones += clone ? 1 : 0;
    }
    state.counters["clones"] = static_cast<double>(clones);
    state.counters["per copy"] =
        benchmark::Counter(static_cast<double>(sets * 3), benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}
BENCHMARK(CloneDetectionOnXFS)->Unit(benchmark::kMillisecond)->Iterations(3);

// The console table, and the real time of each benchmark kept for the
// ratios: the median of its repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[run.run_name.str()] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration)
                times_[run.run_name.str()].push_back(run.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Milliseconds, as the benchmarks report them; none when it did not run.
    std::optional<double> time(const std::string& name) const
    {
        if (auto median = medians_.find(name); median != medians_.end())
            return median->second;
        auto times = times_.find(name);
        if (times == times_.end() || times->second.empty())
            return std::nullopt;
        auto sorted = times->second;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }

    // `name` against the median of `against` (the one of them alone, or the
    // middle one of several).
    void printRatio(const char* what, const std::string& name, const std::vector<std::string>& against,
                    std::optional<double> limit) const
    {
        const auto time = this->time(name);
        std::vector<double> floors;
        for (const auto& other : against)
            if (const auto t = this->time(other))
                floors.push_back(*t);
        if (!time || floors.empty())
            return;
        std::sort(floors.begin(), floors.end());
        const double floor = floors[floors.size() / 2];
        std::printf("%s: %.1f ms against %.1f ms, ratio %.2f", what, *time, floor, *time / floor);
        if (limit)
            std::printf(" (limit %.1f)", *limit);
        std::printf("\n");
    }

private:
    std::map<std::string, double> medians_;
    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

}  // namespace geminor::bench

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    geminor::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The needles' limit is held from keystroke to published, in
    // model_launch_bench. A keystroke's pass searches the list's index; the
    // pass without it runs only for a needle the index cannot search (one
    // holding NUL). Here the non-ASCII needle keeps twelve times the sets
    // the ASCII one does.
    reporter.printRatio("keystroke pass, non-ASCII needle against the ASCII needle",
                        "FilterPassWithListCaches/nonascii_needle", {"FilterPassWithListCaches/ascii_needle"},
                        std::nullopt);
    reporter.printRatio("pass without the search index, non-ASCII needle against the ASCII needle",
                        "FilterAndSort/default_order_nonascii_needle", {"FilterAndSort/default_order_ascii_needle"},
                        std::nullopt);
    reporter.printRatio("name sort against the median numeric sort", "FilterAndSort/assetName_forward",
                        {"FilterAndSort/copyCount_forward", "FilterAndSort/copyCount_reverse",
                         "FilterAndSort/totalSize_forward", "FilterAndSort/totalSize_reverse",
                         "FilterAndSort/wastedSize_forward", "FilterAndSort/wastedSize_reverse"},
                        2.0);
    benchmark::Shutdown();
    return 0;
}
