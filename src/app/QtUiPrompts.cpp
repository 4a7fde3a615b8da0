/*
 * Turns the model's requests for a file, a folder, a save location or an alert into calls on the
 * window's presenters, and carries the answers back through the caller's callback. The three path
 * questions wrap that callback in one adapter, so a cancelled dialog and a chosen path reach the
 * model in the same form. A missing presenter does not leave the caller waiting: a path question
 * answers with no path, and an alert counts as dismissed.
 */
#include "app/QtUiPrompts.h"

#include <QFile>

#include "app/ChosenPaths.h"
#include "app/LocalFileURL.h"

namespace geminor::app {

namespace {

// Holds the model's callback until the dialog answers. An empty callback is accepted, and the
// answer is then dropped.
std::function<void(std::optional<QString>)> answerWithPath(std::function<void(std::optional<std::string>)> done)
{
    return [done = std::move(done)](std::optional<QString> chosen) {
        if (!done)
            return;
        // An empty string counts as a cancel, so both cases arrive as nullopt.
        if (!chosen || chosen->isEmpty()) {
            done(std::nullopt);
            return;
        }
        // The name as the disk has it, also where it is not UTF-8.
        done(chosenPath(*chosen));
    };
}

}  // namespace

void QtUiPrompts::chooseFile(const std::string& title, const std::string& message, const std::string& filter,
                             std::function<void(std::optional<std::string>)> done)
{
    // This answer comes before the method returns, so callers must cope with their callback
    // running inside the call.
    if (!presenters_.files) {
        if (done)
            done(std::nullopt);
        return;
    }
    QStringList filters;
    // An empty filter must leave the list empty; appending it would pass on one blank entry.
    if (!filter.empty())
        filters << QString::fromStdString(filter);
    presenters_.files->chooseFile(QString::fromStdString(title), QString::fromStdString(message), filters,
                                  answerWithPath(std::move(done)));
}

void QtUiPrompts::chooseFolder(const std::string& title, const std::string& prompt, const std::string& message,
                               std::function<void(std::optional<std::string>)> done)
{
    if (!presenters_.files) {
        if (done)
            done(std::nullopt);
        return;
    }
    presenters_.files->chooseFolder(QString::fromStdString(title), QString::fromStdString(prompt),
                                    QString::fromStdString(message), answerWithPath(std::move(done)));
}

void QtUiPrompts::alert(AlertStyle style, const std::string& title, const std::string& informativeText,
                        std::function<void()> done)
{
    if (!presenters_.alerts) {
        if (done)
            done();
        return;
    }
    Alert alert;
    alert.title = QString::fromStdString(title);
    alert.message = QString::fromStdString(informativeText);
    alert.buttons = {{QStringLiteral("OK"), Alert::Role::accept}};
    alert.icon = style == AlertStyle::informational ? Alert::Icon::information
                 : style == AlertStyle::critical    ? Alert::Icon::critical
                                                    : Alert::Icon::warning;
    // With a single button there is nothing to tell apart, so its index is ignored.
    presenters_.alerts->present(alert, [done = std::move(done)](int) {
        if (done)
            done();
    });
}

void QtUiPrompts::chooseSaveFile(const SaveFileRequest& request, std::function<void(std::optional<std::string>)> done)
{
    if (!presenters_.files) {
        if (done)
            done(std::nullopt);
        return;
    }
    const auto suffix = QString::fromStdString(request.contentType.extension);
    // Description "Text" and extension "txt" give "Text (*.txt)", so the extension must come
    // without its dot.
    const auto filter = QString::fromStdString(request.contentType.description) + QStringLiteral(" (*.") + suffix
                        + QStringLiteral(")");
    // The proposed name is decoded as a file name, unlike the title, which is plain UTF-8 text.
    presenters_.files->chooseSaveFile(QString::fromStdString(request.title),
                                      QFile::decodeName(QByteArray::fromStdString(request.proposedName)), filter,
                                      suffix, request.canCreateFolders, answerWithPath(std::move(done)));
}

// The folder goes to the desktop's default handler as a file URI (through
// the URL opener), never through a shell.
void QtUiPrompts::openFolder(const std::string& path)
{
    if (presenters_.urls)
        presenters_.urls->open(localFileURL(path));
}

}  // namespace geminor::app
