#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace geminor::helper {

// Who the helper serves. The kernel's word on the peer (its uid from
// SO_PEERCRED) is the only identity it trusts: the executable of a process
// proves nothing on Linux, since code can be preloaded into it and a process
// can exec it after connecting. A user is served when the helper gives them
// nothing they could not take already: root, or a member of a group that
// holds administrator rights (by default the groups sudo grants them to on
// the common distributions).
struct HelperAuthorisation {
    static const std::vector<std::string>& defaultGroups();  // "sudo", "wheel", "admin"

    // Whether `uid` is root or belongs to one of `allowedGroups` (by name), as
    // its primary group or a supplementary one, by the group database as it
    // is now. A user the password database does not know is not served.
    // Throws std::system_error when a lookup fails (no descriptor or memory
    // to be had, a database that cannot be read): that is no answer about
    // the user.
    static bool isAuthorised(uid_t uid, const std::vector<std::string>& allowedGroups);
};

}  // namespace geminor::helper
