/*
 * Turns a release's details into feed text and signs it with a throwaway key. A test passes
 * feedText a digest in the form sha256Hex gives, then has a SigningKey sign the resulting string.
 * The signature covers exact bytes, so the text served must be the very string signed, and the
 * public key must come from the same SigningKey.
 */
#pragma once

// An update feed as the maker publishes it, for the updater's tests and the
// application's: an Ed25519 signing key and the feed's text, served by the
// local HTTPS server.

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/Digest.h"
#include "support/HTTPSServer.h"

namespace geminor::testing {

inline std::string hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    // Two digits and snprintf's terminating null; byte 10 gives "0a".
    char pair[3];
    for (auto byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

inline std::string sha256Hex(const std::string& bytes)
{
    return hex(platform::Digest::sha256(bytes.data(), bytes.size()));
}

class SigningKey {
public:
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~SigningKey() { EVP_PKEY_free(key_); }
    // The destructor frees the key, so a copy would free it twice.
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::vector<std::uint8_t> publicKey() const
    {
        std::vector<std::uint8_t> raw(32);
        std::size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key_, raw.data(), &length);
        return raw;
    }
    std::string sign(const std::string& message) const
    {
        // An Ed25519 signature is 64 raw bytes, not hex text.
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // No digest is named because Ed25519 does its own hashing and signs the message in one
        // call.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(context);
        return signature;
    }

private:
    EVP_PKEY* key_;
};

inline std::string feedText(const std::string& version, const std::string& url, std::uint64_t size, const std::string& sha256,
                     std::size_t padding = 0)
{
    nlohmann::json feed = {{"version", version}, {"url", url}, {"size", size}, {"sha256", sha256}};
    // Grows the feed by at least `padding` bytes; zero leaves "notes" out.
    if (padding > 0)
        feed["notes"] = std::string(padding, 'n');
    return feed.dump();
}

}  // namespace geminor::testing
