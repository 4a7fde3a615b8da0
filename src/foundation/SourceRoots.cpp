#include "foundation/SourceRoots.h"

namespace geminor {

namespace {

bool holds(const std::string& root, const std::string& path) {
    if (root == "/") {
        return !path.empty() && path.front() == '/';
    }
    if (root.empty() || path.size() < root.size() || path.compare(0, root.size(), root) != 0) {
        return false;
    }
    return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace

std::optional<std::string> containingSourceRoot(const std::string& path, const std::vector<std::string>& roots) {
    const std::string* best = nullptr;
    for (const std::string& root : roots) {
        if (holds(root, path) && (best == nullptr || root.size() > best->size())) {
            best = &root;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return *best;
}

}  // namespace geminor
