#pragma once

#include "app/Presenters.h"
#include "model/UiPrompts.h"

namespace geminor::app {

// The model's questions to the user, asked through the window's presenters:
// window-modal, non-native file dialogs and plain-text message boxes. Paths
// come back in the file system's own bytes.
class QtUiPrompts final : public UiPrompts {
public:
    explicit QtUiPrompts(Presenters presenters) : presenters_(std::move(presenters)) {}

    void chooseFile(const std::string& title, const std::string& message, const std::string& filter,
                    std::function<void(std::optional<std::string>)> done) override;
    void chooseFolder(const std::string& title, const std::string& prompt, const std::string& message,
                      std::function<void(std::optional<std::string>)> done) override;
    void alert(AlertStyle style, const std::string& title, const std::string& informativeText,
               std::function<void()> done) override;
    void chooseSaveFile(const SaveFileRequest& request, std::function<void(std::optional<std::string>)> done) override;
    void openFolder(const std::string& path) override;

private:
    Presenters presenters_;
};

}  // namespace geminor::app
