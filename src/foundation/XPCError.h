#pragma once

#include <exception>

namespace geminor {

// What a call to the privileged helper throws when the helper gave no usable
// reply. A reply that reports failure is not an error: callers get it as it is.
class XPCError : public std::exception {
public:
    enum Code {
        proxyCreationFailed,  // no connection to the helper could be made (or it went away)
        timeout,              // no reply before the caller's deadline
        noResult,             // the call ended without a reply value
    };

    explicit XPCError(Code code) : code_(code) {}

    Code code() const noexcept { return code_; }
    // The user-facing text of the error.
    const char* what() const noexcept override { return description(code_); }
    static const char* description(Code code) noexcept
    {
        switch (code) {
        case proxyCreationFailed:
            return "Failed to create XPC proxy connection to helper tool";
        case timeout:
            return "XPC call timed out waiting for helper response";
        case noResult:
            break;
        }
        return "XPC call completed but returned no result";
    }

    bool operator==(Code code) const noexcept { return code_ == code; }

private:
    Code code_;
};

}  // namespace geminor
