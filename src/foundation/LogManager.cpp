#include "foundation/LogManager.h"

#include "platform/SystemLocations.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace geminor {

LogManager& LogManager::shared()
{
    static LogManager* instance = new LogManager();  // lives for the whole process
    return *instance;
}

LogManager::LogManager() { setupLogFile(); }

void LogManager::info(const std::string& message, std::source_location where) { shared().write(LogLevel::info, message, where); }
void LogManager::warning(const std::string& message, std::source_location where) { shared().write(LogLevel::warning, message, where); }
void LogManager::error(const std::string& message, std::source_location where) { shared().write(LogLevel::error, message, where); }
void LogManager::debug(const std::string& message, std::source_location where) { shared().write(LogLevel::debug, message, where); }

void LogManager::write(LogLevel level, const std::string& message, std::source_location where)
{
    logQueue_.async([this, level, message, where] { writeEntry(level, message, where); });
}

void LogManager::setDebugEnabled(bool enabled)
{
    logQueue_.async([this, enabled] { isDebugEnabled_ = enabled; });
}

void LogManager::flush()
{
    logQueue_.sync([] {});
}

void LogManager::setupLogFile()
{
    auto folder = platform::SystemLocations::logsFolder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    logPath_ = folder / "Geminor-app.log";
}

void LogManager::writeEntry(LogLevel level, const std::string& message, std::source_location)
{
    if (level == LogLevel::debug && !isDebugEnabled_)
        return;
    static const char* names[] = {"INFO", "WARNING", "ERROR", "DEBUG"};
    appendToFile(std::string("[") + names[static_cast<int>(level)] + "] " + message + "\n");
}

void LogManager::appendToFile(const std::string& text)
{
    if (!logPath_)
        return;
    int fd = ::open(logPath_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] auto wrote = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace geminor
