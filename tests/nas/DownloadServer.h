/*
 * Answers each GET from a table of routes keyed by path, which a test fills with serve() and can
 * change while the server runs. The handler runs on the server's own threads, so one mutex guards
 * both the routes and the list of requested paths that takeRequests() hands over. The certificate
 * files must exist before the server is constructed; once its constructor returns, origin() holds
 * the bound port.
 */
#pragma once

// An HTTPS server on 127.0.0.1 for the agent's builds, with a certificate
// made for the test by the openssl tool, and knobs for the ways a download
// goes wrong.

#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace geminor::testing {

// A self-signed certificate for 127.0.0.1 in PEM files; the client trusts it
// as its only authority.
struct TestCertificate {
    std::string certificateFile;
    std::string keyFile;

    TestCertificate(const TempFolder& folder, const std::string& name)
        : certificateFile((folder / (name + ".crt")).string()), keyFile((folder / (name + ".key")).string())
    {
        // -nodes leaves the key without a passphrase, so the server can load it unattended; the
        // subjectAltName entry is there because clients check an IP address against it rather than
        // the CN.
        const int status = runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", keyFile, "-out",
                                       certificateFile, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                       "subjectAltName=IP:127.0.0.1"});
        if (status != 0)
            std::abort();
    }
};

class DownloadServer {
public:
    struct Route {
        // Not explicit, so a std::string body alone converts to a Route answered with 200.
        Route(std::string body_ = {}, int status_ = 200, std::string location_ = {}, bool truncated_ = false)
            : body(std::move(body_)), status(status_), location(std::move(location_)), truncated(truncated_)
        {
        }
        std::string body;
        int status = 200;
        std::string location;   // a redirect when set
        bool truncated = false;  // announces the whole body, sends half, closes
    };

    explicit DownloadServer(const TestCertificate& certificate)
        : server_(certificate.certificateFile.c_str(), certificate.keyFile.c_str())
    {
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            Route route;
            {
                std::lock_guard lock(mutex_);
                // Recorded before the lookup, so paths that end in a 404 are listed too.
                requests_.push_back(request.path);
                const auto found = routes_.find(request.path);
                if (found == routes_.end()) {
                    response.status = 404;
                    return;
                }
                // A copy, so the lock is released before the answer is built and a later serve()
                // can't change it midway.
                route = found->second;
            }
            // A location wins over status, body and truncated: the answer is a 302 without a body.
            if (!route.location.empty()) {
                response.status = 302;
                response.set_header("Location", route.location);
                return;
            }
            response.status = route.status;
            if (route.truncated) {
                auto body = std::make_shared<std::string>(route.body);
                // The provider runs after this handler has returned, hence the shared body. For 10
                // bytes it announces 10 and sends 5; the next call, at offset 5, returns false,
                // which makes httplib drop the connection.
                response.set_content_provider(body->size(), "application/octet-stream",
                                              [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                  if (offset > 0)
                                                      return false;
                                                  sink.write(body->data(), body->size() / 2);
                                                  return true;
                                              });
                return;
            }
            response.set_content(route.body, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() acts only on a running server, so destroying one before its loop started would
        // leave join() waiting.
        waitUntil([this] { return server_.is_running(); });
    }
    ~DownloadServer()
    {
        server_.stop();
        thread_.join();
    }
    DownloadServer(const DownloadServer&) = delete;
    DownloadServer& operator=(const DownloadServer&) = delete;

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string plainOrigin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void serve(const std::string& path, Route route)
    {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(route);
    }
    std::vector<std::string> takeRequests()
    {
        std::lock_guard lock(mutex_);
        // Empties the list, so a call returns only the paths requested since the one before.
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
