#pragma once

// Notices that a volume was mounted: the mount table is watched for changes
// and each mount point that was not there before is reported on the main
// executor. Showing files in the file manager is defined apart, in
// geminor_platform_desktop (Workspace+Reveal.cpp), so that only the
// application links GLib.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace geminor::platform {

class Workspace {
public:
    class Observation {
    public:
        virtual ~Observation() = default;
    };

    // `handler` runs on the main executor, once per newly appeared mount
    // point. Destroying the observation stops and joins its thread.
    static std::unique_ptr<Observation> observeMounts(std::function<void(const std::string& mountPoint)> handler);

    // --- In geminor_platform_desktop ---
    // Paths travel as file:// URIs in D-Bus and GIO calls, never through a
    // shell or a command line, so any bytes a name holds stay a name.
    enum class ShowOutcome { fileManager, foldersOpened, failed };
    // Opens one folder URI with the desktop's default handler; the seam
    // tests replace.
    using FolderOpener = std::function<bool(const std::string& folderURI)>;
    static FolderOpener defaultFolderOpener();

    // Selects `paths` in the file manager (org.freedesktop.FileManager1
    // ShowItems), else opens the folders that hold them. Returns at once; the
    // work runs on a queue of its own, and `done` (when given) gets the
    // outcome on the main executor, so that a caller can tell the user when
    // nothing on the desktop took the request.
    static void revealItems(std::vector<std::string> paths, std::function<void(ShowOutcome)> done = {});
    // Opens `paths` as folders in the file manager (ShowFolders), else
    // opens them with the default handler.
    static void showFolders(std::vector<std::string> paths, std::function<void(ShowOutcome)> done = {});

    // Opens the file with the desktop's default application for its type (a
    // folder with the default file manager). Returns at once, like
    // revealItems; `done` gets whether an application was started.
    static void openItem(std::string path, std::function<void(bool taken)> done = {});
    // Opens an address that is not a file (a web page) with the desktop's
    // default handler for its scheme, the same way.
    static void openURI(std::string uri, std::function<void(bool taken)> done = {});

    // The same, waiting for the outcome: for worker threads and tests.
    static ShowOutcome revealItemsNow(const std::vector<std::string>& paths,
                                      const FolderOpener& openFolder = defaultFolderOpener());
    static ShowOutcome showFoldersNow(const std::vector<std::string>& paths,
                                      const FolderOpener& openFolder = defaultFolderOpener());
    // False when the path has no file URI or no application takes it.
    static bool openItemNow(const std::string& path);
    // False when no application is registered for the address's scheme or
    // none could be started.
    static bool openURINow(const std::string& uri);
};

}  // namespace geminor::platform
