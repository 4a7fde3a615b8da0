// The groups table over 100,000 sets, offscreen:
//
//   QT_QPA_PLATFORM=offscreen groups_table_bench [sets]
//
// Prints the time from handing the table a new list to its first paint, the
// main-thread time per page step while paging through every row (median,
// p99, longest; each step scrolls one page and paints it), and how many
// cells a republication with an unchanged version makes (none expected).

#include <QApplication>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ModelDataGenerator.h"
#include "app/ContentView.h"
#include "app/Views/GroupsTable.h"
#include "model/SortOrders.h"

using namespace geminor;
using Clock = std::chrono::steady_clock;

namespace {

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[index];
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    bench::ModelDataShape shape;
    if (argc > 1)
        shape.sets = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
    auto sets = bench::ModelDataGenerator(shape).groups("/srv/library");
    sortGroups(sets, defaultSortOrder());
    const auto groups = shareEach(std::move(sets));

    app::Observable<std::optional<std::string>> selection;
    app::Observable<std::vector<SortKey>> sortOrder{defaultSortOrder()};
    auto* table = new app::GroupsTable;
    app::GroupsTableCoordinator coordinator(table, {&selection, &sortOrder});
    coordinator.model().icon = &app::ContentView::iconForExtension;
    table->resize(900, 600);
    table->show();
    QApplication::processEvents();

    const auto start = Clock::now();
    coordinator.update(&groups, 0, 0);
    QApplication::processEvents();  // the view lays out the new rows
    table->viewport()->repaint();
    const double firstPaint = millisecondsSince(start);

    auto* bar = table->verticalScrollBar();
    std::vector<double> steps;
    while (bar->value() < bar->maximum()) {
        const auto step = Clock::now();
        bar->setValue(bar->value() + bar->pageStep());
        table->viewport()->repaint();
        QApplication::processEvents();
        steps.push_back(millisecondsSince(step));
    }

    const auto cellsBefore = coordinator.model().cellsMade();
    coordinator.update(&groups, 0, 0);
    QApplication::processEvents();
    const auto republishCells = coordinator.model().cellsMade() - cellsBefore;

    std::printf("sets: %zu\n", groups.size());
    std::printf("reset to first paint: %.1f ms\n", firstPaint);
    std::printf("page steps: %zu, median %.2f ms, p99 %.2f ms, longest %.2f ms (target p99 <= 16 ms)\n",
                steps.size(), percentile(steps, 0.5), percentile(steps, 0.99),
                steps.empty() ? 0.0 : *std::max_element(steps.begin(), steps.end()));
    std::printf("cells made by a republication with the same version: %llu\n",
                static_cast<unsigned long long>(republishCells));
    delete table;
    return 0;
}
