// The folder sidebar over 100,000 folders, fully expanded, offscreen:
//
//   QT_QPA_PLATFORM=offscreen sidebar_bench [folders per level]
//
// Prints the time to compute the visible rows (FolderTree::rows), to rebuild
// the sidebar's list model from them, and to the first paint of the list
// after a rebuild; each the median of five runs, with the longest.

#include <QApplication>
#include <QListView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Views/FolderSidebar.h"

using namespace geminor;
using Clock = std::chrono::steady_clock;

namespace {

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* name, std::vector<double> runs)
{
    std::sort(runs.begin(), runs.end());
    std::printf("%-28s median %8.1f ms   longest %8.1f ms\n", name, runs[runs.size() / 2], runs.back());
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int width = argc > 1 ? std::atoi(argv[1]) : 100;

    // 10 roots, `width` folders in each, `width` in each of those.
    FolderTree tree;
    std::unordered_set<std::string> expanded;
    for (int r = 0; r < 10; ++r) {
        const std::string root = "/srv/volume" + std::to_string(r);
        tree.roots.push_back(root);
        tree.counts[root] = width * width * 2;
        expanded.insert(root);
        auto& level1 = tree.children[root];
        for (int a = 0; a < width; ++a) {
            const std::string folder = root + "/Projects " + std::to_string(a);
            level1.push_back(folder);
            tree.counts[folder] = width * 2;
            expanded.insert(folder);
            auto& level2 = tree.children[folder];
            for (int b = 0; b < width; ++b) {
                const std::string leaf = folder + "/Take " + std::to_string(b);
                level2.push_back(leaf);
                tree.counts[leaf] = 2;
            }
        }
    }
    tree.sourceRoots = tree.roots;
    std::printf("folders: %zu, visible rows: %zu\n", tree.counts.size(), tree.rows(expanded).size());

    app::FolderSidebarModel rows;
    QListView list;
    list.setUniformItemSizes(true);
    list.setModel(&rows);
    list.setItemDelegate(new app::FolderSidebarDelegate(&list));
    list.resize(260, 800);
    list.show();
    QApplication::processEvents();

    std::vector<double> rowTimes, rebuildTimes, paintTimes;
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        const auto visible = tree.rows(expanded);
        rowTimes.push_back(millisecondsSince(start));

        start = Clock::now();
        rows.rebuild(tree, expanded);
        rebuildTimes.push_back(millisecondsSince(start));

        start = Clock::now();
        list.viewport()->repaint();
        QApplication::processEvents();
        paintTimes.push_back(millisecondsSince(start));
        if (visible.empty())
            return 1;
    }
    report("rows (FolderTree::rows)", rowTimes);
    report("list model rebuild", rebuildTimes);
    report("first paint after rebuild", paintTimes);
    return 0;
}
