#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>

#include "platform/SerialQueue.h"

namespace geminor {

enum class LogLevel : std::uint8_t { info = 0, warning = 1, error = 2, debug = 3 };

// The application's single log: "Geminor-app.log" in the logs folder.
// The four entry points may be called from any thread and never block; lines
// are written on the "app.norvale.geminor.logging" queue in the order queued.
class LogManager {
public:
    static LogManager& shared();

    static void info(const std::string& message, std::source_location where = std::source_location::current());
    static void warning(const std::string& message, std::source_location where = std::source_location::current());
    static void error(const std::string& message, std::source_location where = std::source_location::current());
    static void debug(const std::string& message, std::source_location where = std::source_location::current());

    void write(LogLevel level, const std::string& message, std::source_location where);
    void setDebugEnabled(bool enabled);
    // Waits until every line queued before the call is in the file.
    void flush();

    std::optional<std::filesystem::path> logPath() const { return logPath_; }

private:
    LogManager();
    void setupLogFile();
    void writeEntry(LogLevel level, const std::string& message, std::source_location where);
    void appendToFile(const std::string& text);

    std::optional<std::filesystem::path> logPath_;
    bool isDebugEnabled_ = false;  // logQueue_ only
    platform::SerialQueue logQueue_{"app.norvale.geminor.logging"};
};

}  // namespace geminor
