#pragma once

// Reads what the application log received after a point in a test. Lines
// are "[time] [LEVEL] message"; the "[file:line] " that debug logging adds
// after the level is left off the message.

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

// `message` without the "[file:line] " that debug logging puts before it.
inline std::string withoutSourcePosition(const std::string& message)
{
    auto close = message.find(']');
    if (message.empty() || message[0] != '[' || close == std::string::npos || message.compare(close, 2, "] ") != 0)
        return message;
    auto colon = message.rfind(':', close);
    if (colon == std::string::npos || colon < 2 || colon + 1 == close)
        return message;
    for (std::size_t i = 1; i < colon; ++i)
        if (message[i] == ' ')
            return message;
    for (std::size_t i = colon + 1; i < close; ++i)
        if (message[i] < '0' || message[i] > '9')
            return message;
    return message.substr(close + 2);
}

// The lines of a log text.
inline std::vector<LogLine> parseLogLines(const std::string& text)
{
    std::vector<LogLine> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        for (const char* level : {"INFO", "WARNING", "ERROR", "DEBUG"}) {
            std::string tag = std::string("[") + level + "] ";
            auto at = line.find(tag);
            if (at != std::string::npos) {
                result.push_back({level, withoutSourcePosition(line.substr(at + tag.size()))});
                break;
            }
        }
    }
    return result;
}

// The messages of one level, in order.
inline std::vector<std::string> messagesOf(const std::vector<LogLine>& lines, const std::string& level)
{
    std::vector<std::string> result;
    for (const auto& line : lines)
        if (line.level == level)
            result.push_back(line.message);
    return result;
}

class LogCapture {
public:
    LogCapture() { start_ = currentText().size(); }

    // The lines written since this capture was made (after waiting for the
    // log's queue).
    std::vector<LogLine> lines() const
    {
        std::string text = currentText();
        return parseLogLines(text.size() > start_ ? text.substr(start_) : std::string());
    }

    // The messages of one level, in order.
    std::vector<std::string> messages(const std::string& level) const { return messagesOf(lines(), level); }

    // True when a line of `level` with exactly `message` was written.
    bool has(const std::string& level, const std::string& message) const
    {
        for (auto& line : lines())
            if (line.level == level && line.message == message)
                return true;
        return false;
    }

    // The messages of the lines of `level` that contain `text`, in order.
    std::vector<std::string> linesContaining(const std::string& level, const std::string& text) const
    {
        std::vector<std::string> found;
        for (auto& message : messages(level))
            if (message.find(text) != std::string::npos)
                found.push_back(message);
        return found;
    }

    // True when a line of `level` contains `text`.
    bool contains(const std::string& level, const std::string& text) const
    {
        return !linesContaining(level, text).empty();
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
