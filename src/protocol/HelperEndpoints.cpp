/*
 * Settles where the helper's socket and the notice folder are, starting from built-in values that
 * a JSON configuration can override one by one. Separate steps read the configuration text from a
 * file, with checks on its owner and mode, and name the top-level key at which malformed text
 * breaks off. Unusable files and values are thrown as runtime_error with a message naming the file
 * or key, while an absent file is an ordinary empty result.
 */
#include "protocol/HelperEndpoints.h"

#include "platform/FileIO.h"
#include "platform/SystemNotice.h"
#include "protocol/HelperToolProtocol.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

namespace geminor::protocol {

HelperEndpoints HelperEndpoints::builtIn()
{
    return HelperEndpoints{defaultHelperSocketPath, platform::SystemNotice::defaultFolder()};
}

HelperEndpoints HelperEndpoints::of(const nlohmann::json& configuration)
{
    // A key that is absent keeps its built-in value, but one that is present must hold a valid
    // path: null or "" throws and does not fall back. Other keys are ignored.
    HelperEndpoints endpoints = builtIn();
    if (configuration.contains("socketPath"))
        endpoints.socketPath = configuredAbsolutePath(configuration["socketPath"], "socketPath");
    if (configuration.contains("noticeFolder"))
        endpoints.noticeFolder = configuredAbsolutePath(configuration["noticeFolder"], "noticeFolder");
    return endpoints;
}

std::optional<std::string> readConfigurationFile(const std::filesystem::path& file, uid_t owner)
{
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link. O_NONBLOCK keeps
    // a FIFO with no writer from blocking the open, so that the check for a regular file can
    // refuse it.
    platform::FileDescriptor opened = platform::openFile(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.valid()) {
        if (errno == ENOENT)
            return std::nullopt;
        throw std::runtime_error(file.native() + ": " + std::strerror(errno));
    }
    // Type, owner and mode are taken from the open descriptor, so they describe the very file that
    // is read below, even if the path is replaced meanwhile.
    auto status = platform::status(opened.get());
    if (!status || !S_ISREG(status->st_mode))
        throw std::runtime_error(file.native() + ": not a regular file");
    // Mode 0644 passes, while 0664 or 0646 is refused. The owner's own write bit does not matter.
    if (status->st_uid != owner || (status->st_mode & (S_IWGRP | S_IWOTH)))
        throw std::runtime_error(file.native() + ": must belong to " +
                                 (owner == 0 ? std::string("root") : "user " + std::to_string(owner)) +
                                 " and be writable by nobody else");
    // A configuration is a few lines; anything far larger is no configuration.
    std::optional<std::string> text = platform::readWhole(opened.get(), 1 << 20);
    if (!text)
        throw std::runtime_error(file.native() + ": " + std::strerror(errno));
    return text;
}

namespace {

// Follows a reading of the text only as far as the keys of its top level:
// which one's value was being read when the reading failed.
class KeyAtFault final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Stays empty when the reading fails outside a top-level value, such as before the first key
    // or at a missing comma between two entries.
    std::optional<std::string> atFault;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override
    {
        // Depth 1 is the inside of the outermost object. In {"a": {"b": ?}} the key "b" comes at
        // depth 2 and is passed over, so the fault is put down to "a".
        if (depth_ == 1) {
            current_ = name;
            awaitingValue_ = true;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        // Inside a top-level key's value, or where that value should begin.
        if ((depth_ == 1 && awaitingValue_) || depth_ > 1)
            atFault = current_;
        return false;
    }

private:
    bool value()
    {
        if (depth_ == 1)
            awaitingValue_ = false;
        return true;
    }
    bool open()
    {
        ++depth_;
        return true;
    }
    bool close()
    {
        // The depth drops first, so that value() sees depth 1 when a top-level object or array
        // ends and marks that key's value as complete.
        --depth_;
        return value();
    }

    int depth_ = 0;
    std::optional<std::string> current_;
    bool awaitingValue_ = false;
};

}  // namespace

// An empty result does not prove the text well formed: it also covers a fault that belongs to no
// key. For {"socketPath": } the key is seen, its value is still awaited when the parser fails, and
// "socketPath" is returned.
std::optional<std::string> configurationKeyAtFault(const std::string& text)
{
    KeyAtFault reader;
    if (nlohmann::json::sax_parse(text, &reader))
        return std::nullopt;
    return reader.atFault;
}

std::filesystem::path configuredAbsolutePath(const nlohmann::json& value, const char* key)
{
    // The order of the tests matters: get<std::string>() throws the library's own error on a
    // non-string, and front() needs a non-empty string. "/run/x" passes and "run/x" does not;
    // whether the path exists is not checked.
    if (!value.is_string() || value.get<std::string>().empty() || value.get<std::string>().front() != '/')
        throw std::runtime_error(std::string("\"") + key + "\" must be an absolute path");
    return value.get<std::string>();
}

}  // namespace geminor::protocol
