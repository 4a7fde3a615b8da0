#pragma once

// A temporary folder tree for file-system tests, removed with everything in
// it when the object goes. Its root is a real path (no links), as the paths
// an enumeration reports are.

#include "support/TestFiles.h"

#include <filesystem>
#include <string>

namespace geminor::testing {

class FileTree {
public:
    FileTree() : root_(std::filesystem::canonical(folder_.path())) {}

    const std::filesystem::path& root() const { return root_; }
    std::string path(const std::string& relative) const { return (root_ / relative).string(); }

    std::string folder(const std::string& relative) const
    {
        std::filesystem::create_directories(root_ / relative);
        return path(relative);
    }

    std::string file(const std::string& relative, const std::string& contents = "x") const
    {
        writeFile(path(relative), contents);
        return path(relative);
    }

    std::string link(const std::string& relative, const std::string& target) const
    {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::filesystem::create_symlink(target, root_ / relative);
        return path(relative);
    }

private:
    TempFolder folder_{"geminor-fileservices"};
    std::filesystem::path root_;
};

}  // namespace geminor::testing
