/*
 * Turns counts into display text through ICU; countedNoun builds on groupedInteger and so shares
 * its fallback to plain digits.
 */
#include "platform/NumberFormatting.h"

#include <memory>

#include <unicode/numfmt.h>
#include <unicode/unistr.h>

namespace geminor::platform {

std::string groupedInteger(std::int64_t value)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(status));
    if (U_FAILURE(status) || !format)
        return std::to_string(value);
    format->setGroupingUsed(true);
    icu::UnicodeString text;
    format->format(static_cast<int64_t>(value), text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

std::string countedNoun(std::int64_t count, std::string_view singular, std::string_view plural)
{
    // Only exactly 1 takes the singular, so 0, -1 and 21 all get the plural.
    return groupedInteger(count) + " " + std::string(count == 1 ? singular : plural);
}

}  // namespace geminor::platform
