#pragma once

// An update feed as the maker publishes it, for the updater's tests and the
// application's: an Ed25519 signing key, a self-signed certificate for
// 127.0.0.1 and an HTTPS server answering from a table of paths.

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Digest.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

namespace geminor::testing {

inline std::string hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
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
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(context);
        return signature;
    }

private:
    EVP_PKEY* key_;
};

// A self-signed certificate for 127.0.0.1, written as PEM files; the updater
// is handed the certificate as its only authority.
struct SelfSignedCertificate {
    std::string certificateFile;
    std::string keyFile;

    explicit SelfSignedCertificate(const TempFolder& folder)
        : certificateFile((folder / "server.crt").string()), keyFile((folder / "server.key").string())
    {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* certificate = X509_new();
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(certificate, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* altNames = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(certificate, altNames, -1);
        X509_EXTENSION_free(altNames);
        X509_sign(certificate, key, EVP_sha256());
        FILE* out = std::fopen(certificateFile.c_str(), "w");
        PEM_write_X509(out, certificate);
        std::fclose(out);
        out = std::fopen(keyFile.c_str(), "w");
        PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

// An HTTPS server on 127.0.0.1 answering from a table of paths, counting
// the requests it gets.
class FeedServer {
public:
    explicit FeedServer(const SelfSignedCertificate& certificate)
        : server_(certificate.certificateFile.c_str(), certificate.keyFile.c_str())
    {
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            requests_.push_back(request.path);
            const auto found = routes_.find(request.path);
            if (found == routes_.end()) {
                response.status = 404;
                return;
            }
            if (!found->second.location.empty()) {
                response.status = 302;
                response.set_header("Location", found->second.location);
                return;
            }
            response.set_content(found->second.body, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        waitUntil([this] { return server_.is_running(); });
    }
    ~FeedServer()
    {
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    std::string plainURL(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void serve(const std::string& path, const std::string& body)
    {
        std::lock_guard lock(mutex_);
        routes_[path] = {body, {}};
    }
    void redirect(const std::string& path, const std::string& location)
    {
        std::lock_guard lock(mutex_);
        routes_[path] = {{}, location};
    }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    struct Route {
        std::string body;
        std::string location;
    };
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requests_;
};

inline std::string feedText(const std::string& version, const std::string& url, std::uint64_t size, const std::string& sha256,
                     std::size_t padding = 0)
{
    nlohmann::json feed = {{"version", version}, {"url", url}, {"size", size}, {"sha256", sha256}};
    if (padding > 0)
        feed["notes"] = std::string(padding, 'n');
    return feed.dump();
}

}  // namespace geminor::testing
