/*
 * Keeps secrets in a map keyed by service and account together; each operation takes the mutex,
 * then runs check(), then touches the map. Tests can fill or inspect the public members directly,
 * holding the mutex if other threads use the store.
 */
#pragma once

#include "platform/SecretStore.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace geminor::testing {

// A keyring in memory for unit tests; `failWith` makes every call fail.
class MemorySecretStore : public platform::SecretStore {
public:
    struct Item {
        std::string label;
        std::string secret;
    };

    std::optional<std::string> read(const std::string& service, const std::string& account) override
    {
        std::lock_guard lock(mutex);
        check();
        auto found = items.find({service, account});
        // A missing item gives nullopt, not an error.
        return found == items.end() ? std::nullopt : std::optional(found->second.secret);
    }
    void remove(const std::string& service, const std::string& account) override
    {
        std::lock_guard lock(mutex);
        check();
        items.erase({service, account});
    }
    void add(const std::string& service, const std::string& account, const std::string& label,
             const std::string& secret) override
    {
        std::lock_guard lock(mutex);
        check();
        // Adding an existing pair replaces its label and secret.
        items.insert_or_assign({service, account}, Item{label, secret});
    }

    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Item> items;
    std::optional<std::pair<int, std::string>> failWith;

private:
    // Runs before the map is touched, so a failing call leaves the items unchanged.
    void check()
    {
        if (failWith)
            throw platform::SecretStoreError(failWith->first, failWith->second);
    }
};

}  // namespace geminor::testing
