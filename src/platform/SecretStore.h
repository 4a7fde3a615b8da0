#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace geminor::platform {

// A failure of the secret store: the backend's code and message.
class SecretStoreError : public std::runtime_error {
public:
    SecretStoreError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Small secrets kept by the user's keyring, one per (service, account).
// Never a plain file. Operations block and throw SecretStoreError.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // None when no item exists.
    virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
    // A missing item is no error.
    virtual void remove(const std::string& service, const std::string& account) = 0;
    // Adds an item labelled `label` to the default collection.
    virtual void add(const std::string& service, const std::string& account, const std::string& label,
                     const std::string& secret) = 0;
};

// The Secret Service over D-Bus (libsecret), items with the attributes
// "service" and "account". Fails (SecretStoreError) when no Secret Service
// answers or its collection is locked.
std::shared_ptr<SecretStore> systemSecretStore();

}  // namespace geminor::platform
