/*
 * Runs a TLS server on its own thread from construction to destruction. A certificate object comes
 * first, because the server is built from the two PEM files it writes. Tests then fill a map of
 * routes, before or between requests, and the handler looks up each GET path there, notes it in a
 * list and shapes the answer from the route found. One mutex guards both map and list, since tests
 * and handler use them from different threads.
 */
#pragma once

// An HTTPS server on 127.0.0.1 answering from a table of paths, with a
// self-signed certificate made in the test, and knobs for the ways a
// download goes wrong. The updater's feed and the NAS agent's builds are
// both served by it.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TestFiles.h"
#include "support/WaitUntil.h"

namespace geminor::testing {

// A self-signed certificate for 127.0.0.1 in PEM files (<name>.crt and
// <name>.key in `folder`); clients are handed it as their only authority.
struct TestCertificate {
    std::string certificateFile;
    std::string keyFile;

    explicit TestCertificate(const TempFolder& folder, const std::string& name = "server")
        : certificateFile((folder / (name + ".crt")).string()), keyFile((folder / (name + ".key")).string())
    {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* certificate = X509_new();
        // The field counts from zero, so 2 means X.509 v3, the version that allows the extension
        // added below.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        // Offsets in seconds from now: valid from an hour ago until a day ahead, so a slightly
        // differing clock does not reject it.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* subject = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                   -1, -1, 0);
        // Issuer equals subject, which lets a client holding this certificate as its authority
        // verify it against itself.
        X509_set_issuer_name(certificate, subject);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
        // Clients connecting to an IP address match it against an IP entry here, not a DNS one.
        X509_EXTENSION* altNames = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(certificate, altNames, -1);
        // X509_add_ext stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(altNames);
        // The signature covers everything set above, so any later change to the certificate would
        // invalidate it.
        X509_sign(certificate, key, EVP_sha256());
        FILE* out = std::fopen(certificateFile.c_str(), "w");
        PEM_write_X509(out, certificate);
        std::fclose(out);
        out = std::fopen(keyFile.c_str(), "w");
        // No cipher is given, so the key is written unencrypted and loads without a passphrase.
        PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

class HTTPSServer {
public:
    struct Route {
        Route(std::string body_ = {}, int status_ = 200, std::string location_ = {}, bool truncated_ = false)
            : body(std::move(body_)), status(status_), location(std::move(location_)), truncated(truncated_)
        {
        }
        std::string body;
        int status = 200;
        std::string location;   // a redirect when set
        bool truncated = false;  // announces the whole body, sends half, closes
    };

    explicit HTTPSServer(const TestCertificate& certificate)
        : server_(certificate.certificateFile.c_str(), certificate.keyFile.c_str())
    {
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            // A copy, so the lock is released before the answer is built and serve() may replace
            // the entry meanwhile.
            Route route;
            {
                std::lock_guard lock(mutex_);
                // Noted before the lookup, so paths answered with 404 are listed too.
                requests_.push_back(request.path);
                const auto found = routes_.find(request.path);
                if (found == routes_.end()) {
                    response.status = 404;
                    return;
                }
                route = found->second;
            }
            // A location wins over the route's own status, body and truncation.
            if (!route.location.empty()) {
                response.status = 302;
                response.set_header("Location", route.location);
                return;
            }
            response.status = route.status;
            if (route.truncated) {
                // The provider runs after this handler has returned and `route` is gone, so it
                // shares ownership of the body.
                auto body = std::make_shared<std::string>(route.body);
                response.set_content_provider(body->size(), "application/octet-stream",
                                              [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                  // With a 10-byte body, the first call at offset 0
                                                  // sends 5 bytes; the next comes at offset 5 and
                                                  // returns false, which ends the transfer short of
                                                  // the announced 10.
                                                  if (offset > 0)
                                                      return false;
                                                  sink.write(body->data(), body->size() / 2);
                                                  return true;
                                              });
                return;
            }
            response.set_content(route.body, "application/octet-stream");
        });
        // Bound before the thread starts, so the system's chosen port is already known when the
        // constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        waitUntil([this] { return server_.is_running(); });
    }
    ~HTTPSServer()
    {
        // Stopping makes listen_after_bind() return; joining first would wait forever.
        server_.stop();
        thread_.join();
    }
    HTTPSServer(const HTTPSServer&) = delete;
    HTTPSServer& operator=(const HTTPSServer&) = delete;

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The same TLS port under an http scheme; no plain listener stands behind it.
    std::string plainOrigin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return origin() + path; }
    std::string plainURL(const std::string& path) const { return plainOrigin() + path; }

    // Replaces any earlier route for exactly this path, and also works while the server is
    // running.
    void serve(const std::string& path, Route route)
    {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(route);
    }
    void redirect(const std::string& path, const std::string& location) { serve(path, Route({}, 302, location)); }

    // Every path asked for so far, in order.
    std::vector<std::string> requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The paths asked for since the last call.
    std::vector<std::string> takeRequests()
    {
        std::lock_guard lock(mutex_);
        // Read and emptied under one lock, so no request slips between two calls or shows up in
        // both.
        return std::exchange(requests_, {});
    }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requests_;
};

}  // namespace geminor::testing
