#pragma once
// What the model asks of the user interface when an operation needs the user:
// a file or folder chosen, an alert read. The application implements it with
// window-modal dialogs; tests script the answers. Every call returns at once
// and answers through its completion on the main thread, so nothing waits on
// a dialog while holding the model's state.

#include <functional>
#include <optional>
#include <string>

namespace geminor {

class UiPrompts {
public:
    enum class AlertStyle { informational, warning, critical };

    virtual ~UiPrompts() = default;

    // One existing file; `filter` is a Qt-style name filter such as
    // "JSON (*.json)". None when the user cancels.
    virtual void chooseFile(const std::string& title, const std::string& message, const std::string& filter,
                            std::function<void(std::optional<std::string>)> done) = 0;
    // One existing folder; `prompt` labels the accept button. None when the
    // user cancels.
    virtual void chooseFolder(const std::string& title, const std::string& prompt, const std::string& message,
                              std::function<void(std::optional<std::string>)> done) = 0;
    // An alert with one button; the informative text is shown as plain text.
    virtual void alert(AlertStyle style, const std::string& title, const std::string& informativeText,
                       std::function<void()> done) = 0;

    // The one kind of file a save chooser offers: "PDF document" with "pdf".
    struct ContentType {
        std::string description;
        std::string extension;  // without the dot
        friend bool operator==(const ContentType&, const ContentType&) = default;
    };
    struct SaveFileRequest {
        std::string title;
        std::string proposedName;
        ContentType contentType;
        bool canCreateFolders = true;
    };
    // A file to write, new or to replace (the chooser confirms a replacement
    // itself). None when the user cancels.
    virtual void chooseSaveFile(const SaveFileRequest& request,
                                std::function<void(std::optional<std::string>)> done) = 0;
    // Shows a folder in the file manager; returns at once, whatever comes of it.
    virtual void openFolder(const std::string& path) = 0;
};

}  // namespace geminor
