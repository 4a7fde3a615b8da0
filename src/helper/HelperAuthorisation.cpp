#include "helper/HelperAuthorisation.h"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace geminor::helper {

namespace {

std::size_t bufferSize(int name)
{
    long suggested = ::sysconf(name);
    return suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
}

// The primary group and the name of `uid`, or false.
bool findUser(uid_t uid, std::string& name, gid_t& primary)
{
    std::vector<char> buffer(bufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd entry{};
    passwd* found = nullptr;
    int error;
    while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (error != 0 || !found || !found->pw_name)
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

bool findGroup(const std::string& name, gid_t& gid)
{
    std::vector<char> buffer(bufferSize(_SC_GETGR_R_SIZE_MAX));
    group entry{};
    group* found = nullptr;
    int error;
    while ((error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (error != 0 || !found)
        return false;
    gid = found->gr_gid;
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
    std::vector<gid_t> memberships = groupsOf(name, primary);
    for (const auto& allowed : allowedGroups) {
        gid_t gid = 0;
        if (findGroup(allowed, gid) && std::find(memberships.begin(), memberships.end(), gid) != memberships.end())
            return true;
    }
    return false;
}

}  // namespace geminor::helper
