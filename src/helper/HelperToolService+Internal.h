#pragma once

// Shared by the files of HelperToolService only.

#include "helper/HelperToolService.h"
#include "platform/FileManager.h"
#include "platform/SafePath.h"

#include <algorithm>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace geminor::helper::detail {

// A path argument and whether the helper may use it (SafePath::problem);
// `path` is the sent path tidied of repeated and trailing slashes when it is
// usable, else as sent.
struct PathArgument {
    std::string path;
    std::optional<std::string> problem;
    bool usable() const { return !problem; }
};

PathArgument pathArgument(const std::string& sent);

// The reply text for an unusable path: "Not an absolute path: <path>" when it
// is relative, else "Refused path <path>: <problem>".
std::string unusableMessage(const PathArgument& argument);

// "Cannot reach <path>: <why>", saying so plainly when a symbolic link in the
// path stopped the walk.
std::string unreachableMessage(const std::string& path, int error);

// The item at a usable path: the folder that holds it, reached without links,
// and its name there. None with the errno when a folder on the way is
// missing, not a folder, or a link.
struct Located {
    platform::SafePath::Parent parent;
    std::string path;
    platform::FileManager::ItemAt item() const { return {parent.folder.get(), parent.name, path}; }
};
std::optional<Located> locate(const std::string& path, int& error);

// The item at a usable path itself (a final link opened as the link), with
// its status; none with the errno.
std::optional<platform::SafePath::Item> openItem(const std::string& path, int& error);

// Why an item reached safely (O_PATH) cannot be read or changed through its
// /proc name where /proc is not mounted.
inline constexpr const char* withoutProcReason =
    "/proc is not mounted, and without it the file cannot be opened safely";

// The regular file at a usable path, the last component not followed either,
// opened for reading (with `extraFlags`). None with a reason ("is a symbolic
// link", "not a regular file", withoutProcReason, or the system's text).
platform::FileDescriptor openRegularFile(const std::string& path, std::string& why, int extraFlags = 0);

// "<failure> <path>: <withoutProcReason>" when `why` (from openRegularFile)
// is that /proc is missing; none otherwise, for the request's own message.
std::optional<std::string> withoutProcMessage(const std::string& failure, const std::string& path,
                                              const std::string& why);

// Status of the item at a usable path itself: a link is described as the
// link, never followed, in any component. False with the errno.
bool statusOf(const std::string& path, struct stat& status, int& error);

// Why long work ended before its result: said after the failure text.
inline constexpr const char* stoppedReason = "stopped, the request ran out of time or its client went away";

// What a text in a reply costs the helper, on the high side, as counted
// against its MemoryBudget: the string with its heap block, and its bytes
// again in the encoded reply.
inline std::size_t textCost(std::size_t bytes) { return 64 + 2 * bytes; }

// Takes memory for a reply from `memory` in steps of at least 64 KiB, so
// that a list of many small entries does not go to the budget for each.
class ReplyMemory {
public:
    explicit ReplyMemory(MemoryBudget::Share& memory) : memory_(memory) {}
    // False when the reply cannot grow by `bytes`.
    [[nodiscard]] bool add(std::size_t bytes)
    {
        used_ += bytes;
        if (used_ <= taken_)
            return true;
        const std::size_t needed = used_ - taken_;
        for (std::size_t step : {std::max(needed, std::size_t(64) << 10), needed}) {
            if (memory_.take(step)) {
                taken_ += step;
                return true;
            }
        }
        return false;
    }

    // Makes the reply's part `bytes`, once what it holds is known: more is
    // taken (false when it is not free), and what is beyond it given back.
    [[nodiscard]] bool settle(std::size_t bytes)
    {
        if (bytes > used_)
            return add(bytes - used_);
        used_ = bytes;
        if (taken_ > bytes) {
            memory_.keepAtMost(memory_.taken() - (taken_ - bytes));
            taken_ = bytes;
        }
        return true;
    }

private:
    MemoryBudget::Share& memory_;
    std::size_t used_ = 0;
    std::size_t taken_ = 0;
};

}  // namespace geminor::helper::detail
