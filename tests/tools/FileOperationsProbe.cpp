// Runs one FileOperations call in a process of its own and prints what came
// of it as one JSON object: the result, the activities recorded and whether
// the helper still counts as available. Tests run it as an unprivileged user
// (root reads every folder, so "unreadable" needs another user) and read the
// log it wrote under its own HOME.
//
//   file_operations_probe [--helper-socket PATH] [--timeouts SINGLE,HASH,SUBTREE]
//                         [--cancel-when-exists PATH] [--minimum-size BYTES] [--debug]
//                         OPERATION ARGUMENTS...
//
// Operations (privileged is 0 or 1):
//   enumerate PRIVILEGED ROOT [EXCLUDED...]     hash PRIVILEGED PATH SIZE SAMPLES
//   rename PRIVILEGED SOURCE DESTINATION        delete PRIVILEGED PATH
//   mkdir PRIVILEGED PATH                       clone PRIVILEGED SOURCE DESTINATION
//   chown PRIVILEGED UID GID PATH               chmod PRIVILEGED OCTAL-MODE PATH
//   mtime PRIVILEGED SECONDS PATH               symlink PRIVILEGED LINK DESTINATION
//   setxattrs PRIVILEGED PATH NAME=VALUE...     xattrs PRIVILEGED PATH
//   stat PRIVILEGED PATH                        list PRIVILEGED PATH
//   volume PRIVILEGED PATH                      canclone PRIVILEGED PATH
//   recover PRIVILEGED PATH ROOT

#include "foundation/AppSettings.h"
#include "foundation/FileOperations.h"
#include "foundation/LogManager.h"
#include "foundation/XPCService.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace geminor;
using nlohmann::json;

namespace {

// Exits with 2 before any JSON is printed, which sets a wrong command line apart from an operation
// that failed.
[[noreturn]] void usage(const std::string& why)
{
    std::cerr << "file_operations_probe: " << why << "\n";
    std::exit(2);
}

// Takes each byte as one character of text. The value must be UTF-8, because the dump in main is
// strict and throws on anything else.
json bytesText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

json outcome(const FileOperations::Outcome& result) { return {{"success", result.success}, {"message", result.message}}; }

// The minimum file size given to enumerate.
std::uint64_t gMinimumSize = 0;

// a[0] is the operation, a[1] the privileged flag and the operands start at a[2]. The returned
// value becomes "result"; null stands for an operation that gave no value.
json run(const std::vector<std::string>& a, const FileServices::CancellationTest& isCancelled)
{
    // The count includes the operation and the flag, so need(3) asks for one operand. It has to
    // come before the operands are indexed.
    auto need = [&](std::size_t count) {
        if (a.size() < count)
            usage("too few arguments for " + a[0]);
    };
    need(3);
    const std::string& op = a[0];
    // Only exactly "1" asks for the privileged way; any other text counts as 0.
    bool privileged = a[1] == "1";
    if (op == "enumerate") {
        // need(3) keeps a.begin() + 3 within range; with just a root the list is empty.
        std::vector<std::string> excluded(a.begin() + 3, a.end());
        // The one operation that uses the cancellation test and --minimum-size. Its worker count
        // comes from the application's settings, so the settings of the user running the probe can
        // affect it.
        auto result =
            FileOperations::enumerateDirectory(a[2], excluded, privileged,
                                               AppSettings::load().effectiveEnumerationWorkers(), nullptr,
                                               isCancelled, gMinimumSize);
        json files = json::array();
        for (const auto& file : result.files)
            files.push_back({{"path", file.path}, {"size", file.fileSize}, {"inode", file.inode}});
        return {{"files", files},
                {"stillUnreadable", result.stillUnreadable},
                {"filesBelowMinimum", result.filesBelowMinimum}};
    }
    if (op == "hash") {
        need(5);
        // SIZE is read as unsigned and SAMPLES as signed. A missing hash is printed as null, not
        // as an empty string.
        auto hash = FileOperations::contentHash(a[2], std::stoull(a[3]), privileged, std::stoll(a[4]));
        return hash ? json(hash->hex()) : json(nullptr);
    }
    // These three share one shape, two paths and an Outcome, so the argument check is done once.
    if (op == "rename" || op == "clone" || op == "symlink") {
        need(4);
        if (op == "rename")
            return outcome(FileOperations::rename(a[2], a[3], privileged));
        if (op == "clone")
            return outcome(FileOperations::clone(a[2], a[3], privileged));
        return outcome(FileOperations::createSymbolicLink(a[2], a[3], privileged));
    }
    // The first need(3) already covers operations with a single path.
    if (op == "delete")
        return outcome(FileOperations::deleteItem(a[2], privileged));
    if (op == "mkdir")
        return outcome(FileOperations::createDirectory(a[2], privileged));
    // The path comes last, after both ids, hence a[4] and five arguments.
    if (op == "chown") {
        need(5);
        return outcome(FileOperations::setOwnership(static_cast<std::uint32_t>(std::stoul(a[2])),
                                                    static_cast<std::uint32_t>(std::stoul(a[3])), a[4], privileged));
    }
    // The mode is read in base 8, as chmod takes it: "644" becomes 420, which is 0644.
    if (op == "chmod") {
        need(4);
        return outcome(FileOperations::setPermissions(static_cast<std::uint16_t>(std::stoul(a[2], nullptr, 8)), a[3],
                                                      privileged));
    }
    // Nothing is reported back, so the result is null whatever happened; use "stat" to see the
    // time. Fractions of a second are accepted.
    if (op == "mtime") {
        need(4);
        FileOperations::setModificationDate(platform::Date(std::stod(a[2])), a[3], privileged);
        return nullptr;
    }
    // All attributes are parsed before the call, so a malformed one ends the probe with the file
    // untouched. A name given twice keeps its last value.
    if (op == "setxattrs") {
        std::map<std::string, std::vector<std::uint8_t>> attributes;
        for (std::size_t i = 3; i < a.size(); ++i) {
            // Splits at the first "=", so "user.note=a=b" sets user.note to "a=b" and "user.note="
            // sets an empty value.
            auto equals = a[i].find('=');
            if (equals == std::string::npos)
                usage("attributes are NAME=VALUE");
            std::string value = a[i].substr(equals + 1);
            attributes[a[i].substr(0, equals)] = std::vector<std::uint8_t>(value.begin(), value.end());
        }
        auto result = FileOperations::setExtendedAttributes(attributes, a[2], privileged);
        return {{"applied", result.applied}, {"failed", result.failed}};
    }
    if (op == "xattrs") {
        // Begun as an object so that a file without attributes prints {} and not null.
        json attributes = json::object();
        for (const auto& [name, value] : FileOperations::extendedAttributes(a[2], privileged))
            attributes[name] = bytesText(value);
        return attributes;
    }
    if (op == "stat") {
        auto info = FileOperations::stat(a[2], privileged);
        if (!info)
            return nullptr;
        // JSON has no octal, so mode is printed in decimal: permission bits 0644 count as 420.
        return {{"size", info->fileSize}, {"mode", info->mode}, {"uid", info->uid}, {"gid", info->gid},
                {"mtime", info->modificationDate.timeIntervalSince1970()}};
    }
    // Null means that no listing was returned, while an empty folder gives [].
    if (op == "list") {
        auto names = FileOperations::listDirectory(a[2], privileged);
        return names ? json(*names) : json(nullptr);
    }
    if (op == "volume") {
        auto volume = FileOperations::volumeInfo(a[2], privileged);
        if (!volume)
            return nullptr;
        return {{"supportsClones", volume->supportsClones}, {"name", volume->volumeName}, {"path", volume->volumePath},
                {"readOnly", volume->isReadOnly}};
    }
    if (op == "canclone") {
        auto [possible, reason] = FileOperations::canClone(a[2], privileged);
        // The reason is optional and printed as null when absent, so the key is present either
        // way.
        return {{"possible", possible}, {"reason", reason ? json(*reason) : json(nullptr)}};
    }
    if (op == "recover") {
        need(4);
        auto moved = FileOperations::moveToRecoveryFolder(a[2], a[3], privileged);
        return {{"success", moved.success},
                {"error", moved.error},
                {"destination", moved.destination ? json(*moved.destination) : json(nullptr)}};
    }
    // usage does not return, so this path needs no return value.
    usage("unknown operation " + op);
}

}  // namespace

// Options take effect as they are read, all before the operation runs. The exit status is 0 even
// if the operation failed; that shows only in the JSON.
int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string cancelFile;
    std::size_t i = 0;
    // Options end at the first argument without a leading "--", so later operands may begin with
    // "--" themselves.
    for (; i < arguments.size() && arguments[i].rfind("--", 0) == 0; ++i) {
        const std::string& option = arguments[i];
        if (option == "--debug") {
            LogManager::shared().setDebugEnabled(true);
            continue;
        }
        // Checked before the index moves on to the value. The value is taken as it is, even if it
        // starts with "--".
        if (i + 1 >= arguments.size())
            usage(option + " needs a value");
        const std::string& value = arguments[++i];
        // The flag is set without trying the socket, so the "helperAvailable" printed at the end
        // shows whether it was cleared during the run.
        if (option == "--helper-socket") {
            XPCService::Configuration configuration;
            configuration.socketPath = value;
            XPCService::configure(configuration);
            isHelperAvailable.store(true);
        } else if (option == "--timeouts") {
            FileOperations::HelperTimeouts timeouts;
            // All three numbers must be read: "5,30,60" sets singleItem 5, sampledHash 30 and
            // subtree 60, while "5,30" reads two and is refused.
            if (std::sscanf(value.c_str(), "%lf,%lf,%lf", &timeouts.singleItem, &timeouts.sampledHash,
                            &timeouts.subtree) != 3)
                usage("--timeouts takes three numbers");
            FileOperations::setHelperTimeouts(timeouts);
        } else if (option == "--cancel-when-exists") {
            cancelFile = value;
        } else if (option == "--minimum-size") {
            gMinimumSize = std::stoull(value);
        } else {
            usage("unknown option " + option);
        }
    }
    if (i >= arguments.size())
        usage("no operation");
    std::vector<std::string> operation(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
    // Looks at the file system on each call, so a test can cancel a running enumeration by
    // creating the file. Without the option the path is empty and the answer is always false.
    // cancelFile is held by reference and must outlive the run.
    FileServices::CancellationTest isCancelled = [&cancelFile] {
        struct stat info;
        return !cancelFile.empty() && ::stat(cancelFile.c_str(), &info) == 0;
    };

    json output;
    // Has to come before the activities and the helper flag are read, since both are meant to show
    // what this call left behind.
    output["result"] = run(operation, isCancelled);
    json activities = json::array();
    for (const auto& event : LogManager::shared().activityEvents()) {
        json details = json::object();
        for (const auto& [key, value] : event.details)
            details[key] = value;
        // The type is printed as the enum's number, so reordering the enum changes what tests
        // read.
        activities.push_back({{"type", static_cast<int>(event.activityType)}, {"path", event.filePath}, {"details", details}});
    }
    // Oldest first, the order they were recorded in.
    output["activities"] = json(std::vector<json>(activities.rbegin(), activities.rend()));
    output["helperAvailable"] = isHelperAvailable.load();
    // Flushed before the JSON is printed, so a test that has the output can go on to read the log.
    LogManager::shared().flush();
    std::cout << output.dump() << "\n";
    return 0;
}
