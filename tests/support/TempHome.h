#pragma once

// Test fixtures shared by every test binary: a temporary folder that is removed
// afterwards, scoped environment variables, and a temporary home whose HOME
// and XDG folders all point inside a fresh temporary folder, so that nothing a
// test does touches the real user folders.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace geminor::testing {

// A fresh folder below the system's temporary folder, removed with its
// contents when the object goes away.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "geminor-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// Sets (or, with std::nullopt, unsets) environment variables and restores
// their previous values when it goes away.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            apply(it->first, it->second);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, std::optional<std::string> value)
    {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// HOME and XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME and XDG_CACHE_HOME
// pointed at folders inside one temporary folder (the folders themselves are
// not created); everything is restored and removed afterwards.
class TempHome {
public:
    TempHome()
    {
        environment_.set("HOME", (folder_ / "home").string());
        environment_.set("XDG_CONFIG_HOME", (folder_ / "config").string());
        environment_.set("XDG_DATA_HOME", (folder_ / "data").string());
        environment_.set("XDG_STATE_HOME", (folder_ / "state").string());
        environment_.set("XDG_CACHE_HOME", (folder_ / "cache").string());
        std::filesystem::create_directories(folder_ / "home");
    }

    const std::filesystem::path& root() const { return folder_.path(); }
    std::filesystem::path home() const { return folder_ / "home"; }

private:
    TempFolder folder_;
    ScopedEnvironment environment_;
};

// The whole content of a file, or an empty string when it cannot be read.
inline std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& file, const std::string& content)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace geminor::testing
