/*
 * Reads the wall clock for dates and the steady clock for durations, both as seconds in a double.
 */
#include "platform/Date.h"

#include <chrono>
#include <cstdio>

namespace geminor::platform {

Date Date::now()
{
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    return Date(duration<double>(since).count());
}

double monotonicSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string twoDecimalSeconds(double seconds)
{
    char text[32];
    // snprintf cuts the text at 31 characters rather than overflow.
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

}  // namespace geminor::platform
