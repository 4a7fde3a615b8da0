#pragma once

// Reads what the application log received after a point in a test. Lines
// are "[time] [LEVEL] message" (debug logging adds "[file:line] " after the
// level, which tests leave off).

#include "foundation/LogManager.h"
#include "support/TestFiles.h"

#include <sstream>
#include <string>
#include <vector>

namespace geminor::testing {

struct LogLine {
    std::string level;  // "INFO", "WARNING", "ERROR", "DEBUG"
    std::string message;
    bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line)
{
    return out << "[" << line.level << "] " << line.message;
}

class LogCapture {
public:
    LogCapture() { start_ = currentText().size(); }

    // The lines written since this capture was made (after waiting for the
    // log's queue).
    std::vector<LogLine> lines() const
    {
        std::string text = currentText();
        std::vector<LogLine> result;
        std::istringstream in(text.size() > start_ ? text.substr(start_) : std::string());
        std::string line;
        while (std::getline(in, line)) {
            for (const char* level : {"INFO", "WARNING", "ERROR", "DEBUG"}) {
                std::string tag = std::string("[") + level + "] ";
                auto at = line.find(tag);
                if (at != std::string::npos) {
                    result.push_back({level, line.substr(at + tag.size())});
                    break;
                }
            }
        }
        return result;
    }

    // The messages of one level, in order.
    std::vector<std::string> messages(const std::string& level) const
    {
        std::vector<std::string> result;
        for (auto& line : lines())
            if (line.level == level)
                result.push_back(line.message);
        return result;
    }

    // True when a line of `level` with exactly `message` was written.
    bool has(const std::string& level, const std::string& message) const
    {
        for (auto& line : lines())
            if (line.level == level && line.message == message)
                return true;
        return false;
    }

private:
    static std::string currentText()
    {
        LogManager::shared().flush();
        auto path = LogManager::shared().logPath();
        return path ? readFile(path->string()) : std::string();
    }

    std::size_t start_ = 0;
};

}  // namespace geminor::testing
