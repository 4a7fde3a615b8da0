#pragma once

#include <string>

#include <compare>

namespace geminor::platform {

// A point in time as seconds since 1970-01-01 00:00 UTC, fraction kept.
// Plain value; the same representation the database, the helper protocol and
// file stamps use, so conversions never lose precision.
class Date {
public:
    constexpr Date() = default;
    constexpr explicit Date(double secondsSince1970) : seconds_(secondsSince1970) {}

    static Date now();

    constexpr double timeIntervalSince1970() const { return seconds_; }
    // Seconds from `other` to this date (negative when this one is earlier).
    constexpr double timeIntervalSince(Date other) const { return seconds_ - other.seconds_; }
    constexpr Date addingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }

    constexpr auto operator<=>(const Date&) const = default;

private:
    double seconds_ = 0;
};

// Monotonic seconds for measuring durations; unrelated to wall-clock time.
double monotonicSeconds();

// A duration for a log line: seconds with two decimals ("0.37").
std::string twoDecimalSeconds(double seconds);

}  // namespace geminor::platform
