#include "helper/HelperAuthorisation.h"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace geminor::helper {

namespace {

std::size_t bufferSize(int name)
{
    long suggested = ::sysconf(name);
    return suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
}

// The lookups answer 0 and no entry for a name the database lacks; some
// sources answer ENOENT, ESRCH, EBADF or EPERM for it too.
bool isFailure(int error)
{
    return error != 0 && error != ENOENT && error != ESRCH && error != EBADF && error != EPERM;
}

// A failed lookup in the password or group database: an error of the
// helper (no descriptor, no memory, a database that cannot be read), which
// says nothing about the user.
[[noreturn]] void lookupFailed(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), "cannot look up " + what);
}

// The primary group and the name of `uid`, or false when the password
// database has no such user.
bool findUser(uid_t uid, std::string& name, gid_t& primary)
{
    std::vector<char> buffer(bufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd entry{};
    passwd* found = nullptr;
    int error;
    while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (isFailure(error))
        lookupFailed(error, "user " + std::to_string(uid));
    if (!found || !found->pw_name)
        return false;
    name = found->pw_name;
    primary = found->pw_gid;
    return true;
}

std::vector<gid_t> groupsOf(const std::string& name, gid_t primary)
{
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        groups.resize(std::max<std::size_t>(static_cast<std::size_t>(count), groups.size() * 2));
    }
}

// Whether the group `name` exists, its id, and whether `user` is among its
// listed members; false when the group database has no such group.
bool findGroup(const std::string& name, const std::string& user, gid_t& gid, bool& listed)
{
    std::vector<char> buffer(bufferSize(_SC_GETGR_R_SIZE_MAX));
    group entry{};
    group* found = nullptr;
    int error;
    while ((error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (isFailure(error))
        lookupFailed(error, "group " + name);
    if (!found)
        return false;
    gid = found->gr_gid;
    listed = false;
    for (char** member = found->gr_mem; member && *member; ++member)
        listed = listed || user == *member;
    return true;
}

}  // namespace

const std::vector<std::string>& HelperAuthorisation::defaultGroups()
{
    static const std::vector<std::string> groups = {"sudo", "wheel", "admin"};
    return groups;
}

bool HelperAuthorisation::isAuthorised(uid_t uid, const std::vector<std::string>& allowedGroups)
{
    if (uid == 0)
        return true;
    std::string name;
    gid_t primary = 0;
    if (!findUser(uid, name, primary))
        return false;
    // The group's own entry first: its lookup says when it fails, where the
    // list of a user's groups leaves out what it could not read.
    std::vector<gid_t> gids;
    for (const auto& allowed : allowedGroups) {
        gid_t gid = 0;
        bool listed = false;
        if (!findGroup(allowed, name, gid, listed))
            continue;
        if (listed || gid == primary)
            return true;
        gids.push_back(gid);
    }
    if (gids.empty())
        return false;
    // Memberships that only the user's list of groups gives (directories
    // that do not list a group's members with the group).
    std::vector<gid_t> memberships = groupsOf(name, primary);
    return std::find_first_of(gids.begin(), gids.end(), memberships.begin(), memberships.end()) != gids.end();
}

}  // namespace geminor::helper
