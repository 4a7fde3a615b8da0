/*
 * Turns one share's helper status into the texts and controls its row displays, without changing
 * the status or keeping anything between calls. The state variant decides the status line, the
 * controls and whether there is a command, while the enabled and hasSettings flags refine that
 * choice. A caller needs to ask again for each new status, since the results are plain copies.
 * Commands come back complete, so whatever displays one has to pass it through maskedCommand
 * first.
 */
#include "app/Views/NASHelperRowContent.h"

namespace geminor::app {

namespace {

// Merges several lambdas into one callable so that std::visit picks the branch by the state's
// type. The using declaration brings in the call operator of each base; without it the calls would
// be ambiguous.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

NASStatusLine statusLine(const NASHelperShareStatus& status)
{
    using S = NASHelperShareStatus;
    // There is no catch-all branch here, so a state type added to the variant fails to compile
    // until it gets a line.
    return std::visit(
        Overloaded{
            [](const S::Connected& state) -> NASStatusLine {
                return {"Connected \u2014 helper " + state.version + " serving " + state.serverRoot,
                        "checkmark.circle.fill", "green"};
            },
            [&](const S::Failed& state) -> NASStatusLine {
                // The same error reads differently by the enabled flag: with the message "timed
                // out", a share that isn't enabled shows "Not connected: timed out".
                const std::string lead = status.enabled
                                             ? "Unavailable \u2014 this share's folders are skipped until it's back. "
                                             : "Not connected: ";
                return {lead + state.error.message, "exclamationmark.triangle.fill", "orange"};
            },
            [](const S::Deploying& state) -> NASStatusLine {
                return {state.progress, "arrow.down.circle", "secondary"};
            },
            [](const S::WaitingForHelper&) -> NASStatusLine {
                return {"Helper files are on the share. Waiting for the helper to start\u2026", "hourglass",
                        "secondary"};
            },
            [](const S::Uninstalling& state) -> NASStatusLine {
                // A note replaces the plain text and raises the row to the orange warning look.
                if (state.note)
                    return {*state.note, "exclamationmark.triangle.fill", "orange"};
                return {"Uninstalling", "trash", "secondary"};
            },
            [](const S::Idle&) -> NASStatusLine {
                return {"Not connected \u2014 scans over SMB", "circle", "secondary"};
            },
            [](const S::Checking&) -> NASStatusLine { return {"Checking\u2026", "circle.dotted", "secondary"}; },
        },
        status.state);
}

std::vector<NASRowControl> actionButtons(const NASHelperShareStatus& status)
{
    using S = NASHelperShareStatus;
    using C = NASRowControl;
    std::vector<C> controls;
    const auto connectOrDisconnect = [&] {
        if (status.enabled) {
            controls.push_back(C::disconnect);
        } else {
            controls.push_back(C::connect);
        }
    };
    // The order of the pushes is the order on screen. A failed, enabled share with settings whose
    // error asks for the start command gets deployHelper, retry, disconnect, moreActions; one with
    // none of these gets just connect. The Failed lambda wins over the generic one because a
    // non-template is preferred on an equal match.
    std::visit(Overloaded{
                   [&](const S::Failed& state) {
                       if (state.error.showStartCommand)
                           controls.push_back(C::deployHelper);
                       if (status.enabled)
                           controls.push_back(C::retry);
                       connectOrDisconnect();
                       if (status.hasSettings)
                           controls.push_back(C::moreActions);
                   },
                   [&](const auto& state) {
                       using T = std::decay_t<decltype(state)>;
                       // The generic branch accepts any type, so a new state compiles here but
                       // gets no controls until it is added to this chain.
                       if constexpr (std::is_same_v<T, S::Connected> || std::is_same_v<T, S::Idle>) {
                           connectOrDisconnect();
                           if (status.hasSettings)
                               controls.push_back(C::moreActions);
                       } else if constexpr (std::is_same_v<T, S::Deploying> || std::is_same_v<T, S::Checking>) {
                           controls.push_back(C::progress);
                       } else if constexpr (std::is_same_v<T, S::WaitingForHelper>) {
                           controls.push_back(C::cancel);
                       } else if constexpr (std::is_same_v<T, S::Uninstalling>) {
                           controls.push_back(C::cancel);
                           controls.push_back(C::removeFromShare);
                       }
                   },
               },
               status.state);
    return controls;
}

std::string controlTitle(NASRowControl control)
{
    switch (control) {
    case NASRowControl::deployHelper:
        return "Deploy Helper\u2026";
    case NASRowControl::connect:
        return "Connect";
    case NASRowControl::retry:
        return "Retry";
    case NASRowControl::disconnect:
        return "Disconnect";
    case NASRowControl::cancel:
        return "Cancel";
    case NASRowControl::removeFromShare:
        return "Remove from Share";
    case NASRowControl::moreActions:
    case NASRowControl::progress:
        return {};
    }
    // Reached only by a value outside the enumerators. Leaving out a default label lets the
    // compiler warn when a new control has no title.
    return {};
}

std::string shareTitle(const NASHelperShareStatus& status)
{
    return status.share.share + " on " + status.share.host;
}

std::string shareSubtitle(const NASHelperShareStatus& status)
{
    // Only a count of exactly 1 drops the plural: "1 source folder", but "0 source folders".
    return status.share.mountPoint + " \u00b7 " + std::to_string(status.sourceCount) + " source folder" +
           (status.sourceCount == 1 ? "" : "s");
}

std::optional<NASCommand> commandOf(const NASHelperShareStatus& status)
{
    if (const auto* waiting = std::get_if<NASHelperShareStatus::WaitingForHelper>(&status.state)) {
        return NASCommand{"On the NAS, open a root shell (sudo -s), cd into the share if you can, and paste this "
                          "command. It installs the helper as a service and starts it.",
                          waiting->command};
    }
    if (const auto* uninstalling = std::get_if<NASHelperShareStatus::Uninstalling>(&status.state)) {
        return NASCommand{"On the NAS, in a root shell, run this command to stop and remove this share's helper. "
                          "Then click Remove from Share.",
                          uninstalling->command};
    }
    return std::nullopt;
}

// Copies the command piece by piece, putting eight bullets in place of each quoted value whatever
// its length. For GEMINOR_CODE='ab' run, the value starts at 14 and its closing quote is at 16,
// giving GEMINOR_CODE='••••••••' run.
std::string maskedCommand(const std::string& command)
{
    static const std::string marker = "GEMINOR_CODE='";
    std::string masked;
    std::size_t from = 0;
    while (true) {
        const auto start = command.find(marker, from);
        if (start == std::string::npos)
            break;
        const auto valueStart = start + marker.size();
        const auto end = command.find('\'', valueStart);
        if (end == std::string::npos)
            break;
        masked.append(command, from, valueStart - from);
        masked += "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
        // Continues at the closing quote, not after it, so the next append copies the quote.
        from = end;
    }
    // An unterminated code is cut off rather than shown.
    const auto open = command.find(marker, from);
    // Found only when the loop stopped for want of a closing quote; otherwise the rest of the
    // command holds no marker and is copied as it is.
    if (open != std::string::npos) {
        masked.append(command, from, open + marker.size() - from);
        masked += "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
        return masked;
    }
    masked.append(command, from, std::string::npos);
    return masked;
}

}  // namespace geminor::app
