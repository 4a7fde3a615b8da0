#pragma once
// What one share row of the NAS helper sheet shows for its status: header
// lines, status line, controls and command. Qt-free, so tables test every
// state.

#include <optional>
#include <string>
#include <vector>

#include "nas/NASHelperConnection.h"

namespace geminor::app {

struct NASStatusLine {
    std::string text;
    std::string symbol;  // a name of the symbol table
    std::string colour;  // "green", "orange" or "secondary"

    friend bool operator==(const NASStatusLine&, const NASStatusLine&) = default;
};

// A row's controls, left to right.
enum class NASRowControl { deployHelper, connect, retry, disconnect, cancel, removeFromShare, moreActions, progress };

struct NASCommand {
    std::string instructions;
    std::string command;  // as the device must run it; may hold the access code
};

NASStatusLine statusLine(const NASHelperShareStatus& status);
std::vector<NASRowControl> actionButtons(const NASHelperShareStatus& status);
// The button's title; empty for the menu and the progress indicator.
std::string controlTitle(NASRowControl control);

// "<share> on <host>"
std::string shareTitle(const NASHelperShareStatus& status);
// "<mount point> · <n> source folder[s]"
std::string shareSubtitle(const NASHelperShareStatus& status);
// The command of a waiting or uninstalling row.
std::optional<NASCommand> commandOf(const NASHelperShareStatus& status);

// The command as it may be shown: every access code given as GEMINOR_CODE='…'
// replaced by bullets.
std::string maskedCommand(const std::string& command);

}  // namespace geminor::app
