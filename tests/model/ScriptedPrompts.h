/*
 * Each question is recorded as it is asked, then the next answer is taken from the queue of its
 * kind and handed to the main executor. Callbacks therefore never run inside the call that asks;
 * they run once the test lets the executor work. Tests fill the answer queues beforehand and read
 * the records afterwards, all directly through public members.
 */
#pragma once

// The model's questions answered from a script, on the main thread as the
// window's dialogs would, with a record of what was asked.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "model/UiPrompts.h"
#include "platform/MainExecutor.h"

namespace geminor::test {

class ScriptedPrompts : public UiPrompts {
public:
    struct Alert {
        AlertStyle style;
        std::string title;
        std::string text;
    };
    // Used from the front, one per question. An entry without a value stands for a dialog that was
    // cancelled.
    std::deque<std::optional<std::string>> fileAnswers;
    std::deque<std::optional<std::string>> folderAnswers;
    std::deque<std::optional<std::string>> saveAnswers;
    std::vector<std::string> fileRequests;    // "title|message|filter"
    std::vector<std::string> folderRequests;  // "title|prompt|message"
    std::vector<SaveFileRequest> saveRequests;
    std::vector<std::string> openedFolders;
    std::vector<Alert> alerts;

    void chooseFile(const std::string& title, const std::string& message, const std::string& filter,
                    std::function<void(std::optional<std::string>)> done) override
    {
        fileRequests.push_back(title + "|" + message + "|" + filter);
        answer(fileAnswers, std::move(done));
    }
    void chooseFolder(const std::string& title, const std::string& prompt, const std::string& message,
                      std::function<void(std::optional<std::string>)> done) override
    {
        folderRequests.push_back(title + "|" + prompt + "|" + message);
        answer(folderAnswers, std::move(done));
    }
    void alert(AlertStyle style, const std::string& title, const std::string& informativeText,
               std::function<void()> done) override
    {
        alerts.push_back({style, title, informativeText});
        // An alert has no answer to choose, but its completion is still posted, so code that waits
        // for it continues in a later turn.
        platform::MainExecutor::shared().post(std::move(done));
    }
    void chooseSaveFile(const SaveFileRequest& request, std::function<void(std::optional<std::string>)> done) override
    {
        saveRequests.push_back(request);
        answer(saveAnswers, std::move(done));
    }
    void openFolder(const std::string& path) override { openedFolders.push_back(path); }

private:
    static void answer(std::deque<std::optional<std::string>>& script,
                       std::function<void(std::optional<std::string>)> done)
    {
        std::optional<std::string> chosen;
        // An exhausted script answers like a cancelled dialog, so an unexpected question can't
        // block a test.
        if (!script.empty()) {
            chosen = script.front();
            script.pop_front();
        }
        // The answer is captured by value because the local variable is gone when the task runs.
        platform::MainExecutor::shared().post([done = std::move(done), chosen] { done(chosen); });
    }
};

}  // namespace geminor::test
