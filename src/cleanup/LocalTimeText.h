#pragma once
// Report times in the local time zone, for the cleanup report's files only.

#include "platform/Date.h"

#include <string>

namespace geminor {

// `date` (whole seconds) formatted by strftime's `format` in the local time zone.
std::string localTimeText(platform::Date date, const char* format);

}  // namespace geminor
