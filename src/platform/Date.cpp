#include "platform/Date.h"

#include <chrono>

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

}  // namespace geminor::platform
