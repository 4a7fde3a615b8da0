/*
 * Plays the scan-end sound and sets the badge whether or not the application is in front, then
 * posts a desktop notice unless the application is active. Each platform hook may be unset and is
 * tested before its call.
 */
#include "model/GeminorModel.h"

#include "platform/ByteCountFormatter.h"

namespace geminor {

void GeminorModel::postScanCompleteNotice(std::int64_t duplicateFiles, std::uint64_t wastedBytes)
{
    if (desktopNotifier.playSound)
        desktopNotifier.playSound();
    if (desktopNotifier.setBadgeCount)
        desktopNotifier.setBadgeCount(duplicateFiles > 0 ? duplicateFiles : 0);
    // With no isApplicationActive hook the application counts as inactive, so the notice is still
    // posted.
    if (desktopNotifier.isApplicationActive && desktopNotifier.isApplicationActive())
        return;
    if (!desktopNotifier.notify)
        return;
    platform::DesktopNotifier::Notice notice;
    notice.requestID = "scan-complete";
    notice.title = "Scan Complete";
    notice.body = duplicateFiles > 0 ? std::to_string(duplicateFiles) + " duplicates found \u2014 " +
                                           platform::ByteCountFormatter::string(wastedBytes) + " duplicated"
                                     : "No duplicates found.";
    desktopNotifier.notify(notice);
}

}  // namespace geminor
