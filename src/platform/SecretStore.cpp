/*
 * Keeps secrets in the user's keyring through libsecret's blocking calls. Each operation finds its
 * item by the service and account attributes of one schema, and failures leave through fail() as
 * exceptions. The store object holds no state of its own, so one shared instance serves all
 * callers.
 */
#include "platform/SecretStore.h"

#include <libsecret/secret.h>

namespace geminor::platform {

namespace {

// The entry with the null name ends the attribute list, and static storage keeps the schema valid
// for every call.
const SecretSchema* schema()
{
    // Matched by attributes only, so an item made by another tool with the
    // same service and account is found too.
    static const SecretSchema kSchema = {
        "app.norvale.geminor.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &kSchema;
}

// Takes ownership of the error, copying code and message before freeing it. A null error gives
// code -1 and "unknown failure".
[[noreturn]] void fail(GError* error)
{
    const int code = error ? error->code : -1;
    std::string message = error && error->message ? error->message : "unknown failure";
    if (error)
        g_error_free(error);
    throw SecretStoreError(code, message);
}

class LibsecretStore final : public SecretStore {
public:
    std::optional<std::string> read(const std::string& service, const std::string& account) override
    {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                    "account", account.c_str(), nullptr);
        // Checked before the secret, because a null secret without an error means only that no
        // item matched.
        if (error)
            fail(error);
        if (!secret)
            return std::nullopt;
        // The copy lets libsecret's own buffer be wiped and freed at once; it ends at the first
        // NUL byte.
        std::string value(secret);
        secret_password_free(secret);
        return value;
    }

    void remove(const std::string& service, const std::string& account) override
    {
        GError* error = nullptr;
        // The result is ignored because it is also false when nothing matched, which is no error
        // here.
        secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                   account.c_str(), nullptr);
        if (error)
            fail(error);
    }

    void add(const std::string& service, const std::string& account, const std::string& label,
             const std::string& secret) override
    {
        GError* error = nullptr;
        const gboolean stored =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                       &error, "service", service.c_str(), "account", account.c_str(), nullptr);
        // A false result without an error still throws, through the null case of fail().
        if (error || !stored)
            fail(error);
    }
};

}  // namespace

std::shared_ptr<SecretStore> systemSecretStore()
{
    static const auto store = std::make_shared<LibsecretStore>();
    return store;
}

}  // namespace geminor::platform
