#include <gio/gio.h>

#include <set>

#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/SessionBus.h"
#include "platform/Workspace.h"

namespace geminor::platform {

namespace {

// ShowItems may start the file manager through bus activation.
constexpr int fileManagerTimeoutMilliseconds = 25'000;

std::string fileURI(const std::string& path)
{
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr)
        return {};
    std::string text(uri);
    g_free(uri);
    return text;
}

std::string parentOf(const std::string& path)
{
    gchar* parent = g_path_get_dirname(path.c_str());
    std::string text(parent);
    g_free(parent);
    return text;
}

// Asks org.freedesktop.FileManager1 to run `method` on `uris`; false when
// there is no bus or no file manager answers.
bool callFileManager(const char* method, const std::vector<std::string>& uris)
{
    std::string unavailable;
    GDBusConnection* bus = openSessionBus(unavailable);
    if (bus == nullptr)
        return false;
    GError* error = nullptr;
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& uri : uris)
        g_variant_builder_add(&list, "s", uri.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method,
        g_variant_new("(@ass)", g_variant_builder_end(&list), ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        fileManagerTimeoutMilliseconds, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

Workspace::ShowOutcome show(const char* method, const std::vector<std::string>& paths, bool openParents,
                            const Workspace::FolderOpener& openFolder)
{
    std::vector<std::string> uris;
    for (const auto& path : paths) {
        auto uri = fileURI(path);
        if (!uri.empty())
            uris.push_back(std::move(uri));
    }
    if (uris.empty())
        return Workspace::ShowOutcome::failed;
    if (callFileManager(method, uris))
        return Workspace::ShowOutcome::fileManager;
    // Without a file manager on the bus the folders themselves are opened,
    // each once, in the order given.
    std::set<std::string> opened;
    bool any = false;
    for (const auto& path : paths) {
        const auto folderURI = fileURI(openParents ? parentOf(path) : path);
        if (folderURI.empty() || !opened.insert(folderURI).second)
            continue;
        any = (openFolder && openFolder(folderURI)) || any;
    }
    return any ? Workspace::ShowOutcome::foldersOpened : Workspace::ShowOutcome::failed;
}

// Hands `outcome` to `done` on the main executor, where callers show it.
template <class Outcome>
void reportOnMain(const std::function<void(Outcome)>& done, Outcome outcome)
{
    if (done)
        MainExecutor::shared().post([done, outcome] { done(outcome); });
}

SerialQueue& revealQueue()
{
    static SerialQueue queue("app.norvale.geminor.workspace");
    return queue;
}

}  // namespace

Workspace::FolderOpener Workspace::defaultFolderOpener()
{
    return [](const std::string& folderURI) { return openURINow(folderURI); };
}

Workspace::ShowOutcome Workspace::revealItemsNow(const std::vector<std::string>& paths, const FolderOpener& openFolder)
{
    return show("ShowItems", paths, true, openFolder);
}

Workspace::ShowOutcome Workspace::showFoldersNow(const std::vector<std::string>& paths, const FolderOpener& openFolder)
{
    return show("ShowFolders", paths, false, openFolder);
}

void Workspace::revealItems(std::vector<std::string> paths, std::function<void(ShowOutcome)> done)
{
    revealQueue().async([paths = std::move(paths), done = std::move(done)] {
        reportOnMain(done, revealItemsNow(paths));
    });
}

void Workspace::showFolders(std::vector<std::string> paths, std::function<void(ShowOutcome)> done)
{
    revealQueue().async([paths = std::move(paths), done = std::move(done)] {
        reportOnMain(done, showFoldersNow(paths));
    });
}

bool Workspace::openItemNow(const std::string& path)
{
    const auto uri = fileURI(path);
    return !uri.empty() && openURINow(uri);
}

bool Workspace::openURINow(const std::string& uri)
{
    // GIO picks the application the desktop's MIME associations name for
    // the scheme (or, for a file, its content type) and starts it without a
    // shell; it answers FALSE when none is registered or it cannot start.
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) != FALSE)
        return true;
    g_clear_error(&error);
    return false;
}

void Workspace::openItem(std::string path, std::function<void(bool)> done)
{
    revealQueue().async([path = std::move(path), done = std::move(done)] { reportOnMain(done, openItemNow(path)); });
}

void Workspace::openURI(std::string uri, std::function<void(bool)> done)
{
    revealQueue().async([uri = std::move(uri), done = std::move(done)] { reportOnMain(done, openURINow(uri)); });
}

}  // namespace geminor::platform
