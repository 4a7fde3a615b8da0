// Runs one removal or in-place replacement in a process of its own and prints
// what came of it, one "field: value" line each; for tests (a crash at a step
// boundary) and for checking a replacement from outside.
//
//   cleanup_probe remove|symlink|clone|same-volume DUPLICATE PRIMARY [--root ROOT]...
//                 [--privileged] [--recover-space-immediately] [--trash-fails]
//                 [--helper-socket PATH] [--stop-after STEP] [--no-exchange] [--notes FOLDER] [--ahead]
//   cleanup_probe recover [--privileged] [--recover-space-immediately] [--trash-fails] [--notes FOLDER]
//
// --stop-after kills the process with SIGKILL when the operation reaches the
// named step boundary (note-drafted, set-aside, link-created, link-checked,
// cloned, metadata-restored, exchanged, original-removed), or clone-created:
// once the clone's temporary file is made, before the primary is cloned into
// it. --notes keeps the notes of replacements under way in FOLDER instead of
// the application's data folder. --ahead writes the replacement's note ahead
// of it, as a cleanup run writes those of its next files, and the
// replacement takes that note. --trash-fails answers every
// Trash move with a failure, as a volume without a Trash does. --no-exchange
// answers every exchange of two items with EINVAL, as a file system without
// one does, so the replacement sets the duplicate aside. same-volume
// prints whether the two paths lie on one volume. recover runs the recovery
// of interrupted replacements an instance makes at its start, as another
// instance sharing the notes folder would, and prints how many it put right.
// Exit status 0 on success (or the same volume), 1 on failure, 2 on a usage
// error.

#include "cleanup/InterruptedReplacements.h"
#include "cleanup/Removal.h"
#include "cleanup/Replacement.h"
#include "cleanup/Volumes.h"
#include "foundation/FileOperations.h"
#include "foundation/FileServices.h"
#include "foundation/HelperAvailability.h"
#include "foundation/LogManager.h"
#include "foundation/XPCService.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace geminor;

// GIO (2.74) keeps two small strings of a failed trash move; the sanitizer
// build of the probe must not fail a test for a leak of the library's. GLib
// has no frame pointers, so the stacks are taken the slow way to name it.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libgio-2.0.so\n";
}
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

namespace {

[[noreturn]] void usage(const std::string& why)
{
    std::cerr << "cleanup_probe: " << why
              << "\nusage: cleanup_probe remove|symlink|clone|same-volume DUPLICATE PRIMARY [--root ROOT]... [--privileged]"
                 " [--recover-space-immediately] [--trash-fails] [--helper-socket PATH] [--stop-after STEP]"
                 " [--no-exchange] [--notes FOLDER] [--ahead]\n       cleanup_probe recover [--privileged]"
                 " [--recover-space-immediately] [--trash-fails] [--notes FOLDER]\n";
    std::exit(2);
}

class FailingTrash final : public platform::Trash {
public:
    platform::TrashMove moveToTrash(const std::string&, const std::string&) override
    {
        return {platform::FileResult{ENOTSUP, "Trashing not supported on this volume"}, {}, {}};
    }
};

const char* dispositionText(const std::optional<RemovalDisposition>& disposition)
{
    if (!disposition)
        return "";
    switch (*disposition) {
    case RemovalDisposition::trashed:
        return "trashed";
    case RemovalDisposition::recovered:
        return "recovered";
    case RemovalDisposition::deleted:
        return "deleted";
    }
    return "";
}

int printRemoval(const RemovalResult& result)
{
    std::cout << "success: " << (result.success ? "true" : "false") << "\n";
    if (result.error)
        std::cout << "error: " << *result.error << "\n";
    if (result.recoveryPath)
        std::cout << "recoveryPath: " << *result.recoveryPath << "\n";
    if (result.disposition)
        std::cout << "disposition: " << dispositionText(result.disposition) << "\n";
    return result.success ? 0 : 1;
}

int printClone(const CloneReplacement& result)
{
    if (result) {
        std::cout << "success: true\n";
        if (result->location)
            std::cout << "location: " << *result->location << "\n";
        return 0;
    }
    const auto& error = result.error();
    std::cout << "success: false\ncode: " << error.code << "\ndescription: " << error.description << "\n";
    if (error.failureReason)
        std::cout << "failureReason: " << *error.failureReason << "\n";
    if (error.recoverySuggestion)
        std::cout << "recoverySuggestion: " << *error.recoverySuggestion << "\n";
    for (const auto& [key, value] : error.userInfo) {
        std::cout << key << ": ";
        if (const auto* text = std::get_if<std::string>(&value)) {
            std::cout << *text;
        } else {
            const auto& list = std::get<std::vector<std::string>>(value);
            for (std::size_t i = 0; i < list.size(); ++i)
                std::cout << (i ? "; " : "") << list[i];
        }
        std::cout << "\n";
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::vector<std::string> positional;
    std::vector<std::string> roots;
    bool privileged = false;
    bool recoverSpaceImmediately = false;
    bool trashFails = false;
    bool noExchange = false;
    bool ahead = false;
    std::string stopAfter;
    std::string notes;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= arguments.size())
                usage(argument + " needs a value");
            return arguments[++i];
        };
        if (argument == "--root") {
            roots.push_back(value());
        } else if (argument == "--privileged") {
            privileged = true;
        } else if (argument == "--recover-space-immediately") {
            recoverSpaceImmediately = true;
        } else if (argument == "--trash-fails") {
            trashFails = true;
        } else if (argument == "--no-exchange") {
            noExchange = true;
        } else if (argument == "--ahead") {
            ahead = true;
        } else if (argument == "--stop-after") {
            stopAfter = value();
        } else if (argument == "--notes") {
            notes = value();
        } else if (argument == "--helper-socket") {
            XPCService::Configuration configuration;
            configuration.socketPath = value();
            XPCService::configure(configuration);
            isHelperAvailable.store(true);
        } else if (argument.rfind("--", 0) == 0) {
            usage("unknown option " + argument);
        } else {
            positional.push_back(argument);
        }
    }
    const bool recovery = positional.size() == 1 && positional[0] == "recover";
    if (positional.size() != 3 && !recovery)
        usage("an operation, a duplicate and a primary are needed");
    positional.resize(3);
    const std::string& operation = positional[0];
    const std::string& duplicate = positional[1];
    const std::string& primary = positional[2];

    AppSettings::Preferences preferences;
    preferences.recoverSpaceImmediately = recoverSpaceImmediately;
    preferences.usePrivilegedHelper = privileged;
    CleanupServices services;
    services.preferences = CleanupPreferences(preferences);
    FailingTrash failing;
    if (trashFails)
        services.trash = &failing;
    if (noExchange)
        services.exchangeItems = [](const std::string& a, const std::string& b) {
            return platform::FileResult{EINVAL, "Cannot exchange " + a + " and " + b + ": Invalid argument"};
        };
    if (!notes.empty())
        services.replacementNotes = notes;
    if (!stopAfter.empty())
        services.stepObserver = [&](std::string_view step) {
            if (step == stopAfter) {
                LogManager::shared().flush();
                ::raise(SIGKILL);
            }
        };
    if (stopAfter == "clone-created")
        // The file the clone goes into, made as the clone makes it, and the
        // process ended before anything is cloned into it.
        services.cloneFile = [](const std::string&, const std::string& destination, bool) {
            const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::fsync(fd);
            LogManager::shared().flush();
            ::raise(SIGKILL);
            return FileOperations::Outcome{};
        };

    std::unique_ptr<ReplacementNotesAhead> notesAhead;
    if (ahead && (operation == "symlink" || operation == "clone")) {
        const bool symlink = operation == "symlink";
        std::vector<ReplacementNote> written = {ReplacementNote{
            symlink ? ReplacementNote::Kind::symlink : ReplacementNote::Kind::clone, duplicate,
            symlink ? pendingPathFor(duplicate) : temporaryClonePathFor(duplicate), primary, roots, 0, 0}};
        notesAhead = std::make_unique<ReplacementNotesAhead>(std::move(written), services);
        services.notesAhead = notesAhead.get();
    }

    int status = 2;
    if (recovery) {
        std::cout << "recovered: " << recoverInterruptedReplacements(services) << "\n";
        status = 0;
    } else if (operation == "remove") {
        status = printRemoval(removeWithRetry(duplicate, privileged, roots, services));
    } else if (operation == "symlink") {
        status = printRemoval(replaceWithSymlink(duplicate, primary, privileged, roots, services));
    } else if (operation == "same-volume") {
        const bool same = isSameVolume(duplicate, primary, services.preferences);
        std::cout << "sameVolume: " << (same ? "true" : "false") << "\n";
        status = same ? 0 : 1;
    } else if (operation == "clone") {
        auto seen = FileServices::stat(primary);
        if (!seen) {
            std::cout << "success: false\ncode: 1\ndescription: Cannot read the primary\n";
            status = 1;
        } else {
            status = printClone(replaceWithClone(duplicate, primary, stampOf(*seen), privileged, roots, services));
        }
    } else {
        usage("unknown operation " + operation);
    }
    std::cout.flush();
    LogManager::shared().flush();
    return status;
}
