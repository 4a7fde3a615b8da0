#pragma once

// A temporary folder tree for file-system tests: created under $TMPDIR (or
// /tmp), removed with everything in it when the object goes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace geminor::testing {

class FileTree {
public:
    FileTree()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/geminor-test-XXXXXX";
        char* made = ::mkdtemp(pattern.data());
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        // Real path, so tests can compare with the resolved paths of the walk.
        root_ = std::filesystem::canonical(made);
    }
    ~FileTree()
    {
        std::error_code error;
        // Give back permissions taken away by a test, or the removal fails.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root_, std::filesystem::directory_options::skip_permission_denied, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, error);
        }
        std::filesystem::remove_all(root_, error);
    }
    FileTree(const FileTree&) = delete;
    FileTree& operator=(const FileTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::string path(const std::string& relative) const { return (root_ / relative).string(); }

    std::string folder(const std::string& relative) const
    {
        std::filesystem::create_directories(root_ / relative);
        return path(relative);
    }

    std::string file(const std::string& relative, const std::string& contents = "x") const
    {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::ofstream out(root_ / relative, std::ios::binary | std::ios::trunc);
        out << contents;
        return path(relative);
    }

    std::string link(const std::string& relative, const std::string& target) const
    {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::filesystem::create_symlink(target, root_ / relative);
        return path(relative);
    }

private:
    std::filesystem::path root_;
};

}  // namespace geminor::testing
