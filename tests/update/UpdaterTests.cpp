#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Digest.h"
#include "platform/MainExecutor.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"
#include "update/Updater.h"

namespace geminor::update {

namespace {

using testing::TempFolder;

std::string hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char pair[3];
    for (auto byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::string sha256Hex(const std::string& bytes)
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
        testing::waitUntil([this] { return server_.is_running(); });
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

std::string feedText(const std::string& version, const std::string& url, std::uint64_t size, const std::string& sha256,
                     std::size_t padding = 0)
{
    nlohmann::json feed = {{"version", version}, {"url", url}, {"size", size}, {"sha256", sha256}};
    if (padding > 0)
        feed["notes"] = std::string(padding, 'n');
    return feed.dump();
}

std::vector<std::string> filesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    return names;
}

class UpdaterFeed : public ::testing::Test {
protected:
    UpdaterConfiguration configuration(const std::string& feedURL) const
    {
        UpdaterConfiguration result;
        result.feedURL = feedURL;
        result.publicKey = key.publicKey();
        result.currentVersion = "1.3.3";
        result.downloadFolder = downloads;
        result.certificateAuthorityFile = certificate.certificateFile;
        return result;
    }

    TempFolder folder{"geminor-updates"};
    SelfSignedCertificate certificate{folder};
    FeedServer server{certificate};
    SigningKey key;
    SigningKey otherKey;
    std::filesystem::path downloads = folder.path() / "cache" / "app.norvale.geminor" / "Updates";
    const std::string package = "a package's bytes, never run";
};

}  // namespace

TEST_F(UpdaterFeed, OffersOnlyAVerifiedNewerVersionAndKeepsOnlyAVerifiedDownload)
{
    const auto good = feedText("9.9.9", server.url("/geminor.deb"), package.size(), sha256Hex(package));
    server.serve("/geminor.deb", package);

    struct Case {
        const char* name;
        std::function<std::string()> setUp;  // serves the case's files; returns the feed URL
        CheckResult::Status status;
        const char* error;              // part of the check's error
        std::vector<std::string> requests;  // the server's, by path
        bool downloads;                 // the offer's download is kept
    };
    const std::vector<Case> cases = {
        {"valid",
         [&] {
             server.serve("/valid.json", good);
             server.serve("/valid.json.sig", key.sign(good));
             return server.url("/valid.json");
         },
         CheckResult::Status::offered, "", {"/valid.json", "/valid.json.sig"}, true},
        {"one feed byte changed",
         [&] {
             auto changed = good;
             changed[changed.find("9.9.9")] = '8';
             server.serve("/changed.json", changed);
             server.serve("/changed.json.sig", key.sign(good));
             return server.url("/changed.json");
         },
         CheckResult::Status::failed, "signature is not valid", {"/changed.json", "/changed.json.sig"}, false},
        {"other key",
         [&] {
             server.serve("/other.json", good);
             server.serve("/other.json.sig", otherKey.sign(good));
             return server.url("/other.json");
         },
         CheckResult::Status::failed, "signature is not valid", {"/other.json", "/other.json.sig"}, false},
        {"http URL",
         [&] {
             server.serve("/valid.json", good);
             return server.plainURL("/valid.json");
         },
         CheckResult::Status::failed, "not https", {}, false},
        {"redirect to http",
         [&] {
             server.redirect("/moved.json", server.plainURL("/valid.json"));
             return server.url("/moved.json");
         },
         CheckResult::Status::failed, "Update check failed", {"/moved.json"}, false},
        {"wrong download digest",
         [&] {
             const auto wrong = feedText("9.9.9", server.url("/geminor.deb"), package.size(), sha256Hex("other bytes"));
             server.serve("/wrong.json", wrong);
             server.serve("/wrong.json.sig", key.sign(wrong));
             return server.url("/wrong.json");
         },
         CheckResult::Status::offered, "", {"/wrong.json", "/wrong.json.sig"}, false},
        {"oversize feed",
         [&] {
             const auto large = feedText("9.9.9", server.url("/geminor.deb"), package.size(), sha256Hex(package),
                                         Updater::maxFeedBytes);
             server.serve("/large.json", large);
             server.serve("/large.json.sig", key.sign(large));
             return server.url("/large.json");
         },
         CheckResult::Status::failed, "larger than 65536 bytes", {"/large.json"}, false},
        {"not newer",
         [&] {
             const auto same = feedText("1.3.3", server.url("/geminor.deb"), package.size(), sha256Hex(package));
             server.serve("/same.json", same);
             server.serve("/same.json.sig", key.sign(same));
             return server.url("/same.json");
         },
         CheckResult::Status::upToDate, "", {"/same.json", "/same.json.sig"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(downloads);
        const auto before = server.requests().size();
        const auto updater = Updater::create(configuration(c.setUp()));
        testing::LogCapture log;

        const auto result = updater->checkNow();
        EXPECT_EQ(result.status, c.status) << result.error;
        EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
        auto requests = server.requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(requests, c.requests);
        if (c.status == CheckResult::Status::failed) {
            EXPECT_TRUE(log.contains("ERROR", result.error));
        }
        if (c.status != CheckResult::Status::offered) {
            EXPECT_FALSE(result.offer.has_value());
            continue;
        }
        ASSERT_TRUE(result.offer.has_value());
        EXPECT_EQ(result.offer->version, "9.9.9");
        EXPECT_EQ(result.offer->url, server.url("/geminor.deb"));

        const auto download = updater->downloadNow(*result.offer);
        struct stat info {};
        ASSERT_EQ(::stat(downloads.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        if (c.downloads) {
            ASSERT_TRUE(download.file.has_value()) << download.error;
            EXPECT_EQ(*download.file, downloads / "Geminor-9.9.9.deb");
            EXPECT_EQ(testing::readFile(download.file->string()), package);
            EXPECT_EQ(filesIn(downloads), std::vector<std::string>{"Geminor-9.9.9.deb"});
            ASSERT_EQ(::stat(download.file->c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0111, 0u);  // never made runnable
        } else {
            EXPECT_FALSE(download.file.has_value());
            EXPECT_TRUE(filesIn(downloads).empty());
            EXPECT_TRUE(log.contains("ERROR", "Update download deleted: " + server.url("/geminor.deb")));
        }
    }
}

TEST_F(UpdaterFeed, ADownloadLargerThanDeclaredIsCutOffAndDeleted)
{
    server.serve("/geminor.deb", package);
    const UpdateOffer offer{"9.9.9", server.url("/geminor.deb"), package.size() - 1, sha256Hex(package)};
    testing::LogCapture log;
    const auto download = Updater::create(configuration(server.url("/feed.json")))->downloadNow(offer);
    EXPECT_FALSE(download.file.has_value());
    EXPECT_TRUE(filesIn(downloads).empty());
    EXPECT_TRUE(log.contains("ERROR", "larger than the declared"));
}

TEST_F(UpdaterFeed, ACheckHandsTheOfferToThePresenterOnTheMainExecutor)
{
    const auto good = feedText("10.0", server.url("/geminor.deb"), package.size(), sha256Hex(package));
    server.serve("/feed.json", good);
    server.serve("/feed.json.sig", key.sign(good));
    server.serve("/geminor.deb", package);
    auto& main = platform::MainExecutor::shared();
    main.bindToCurrentThread();
    const auto updater = Updater::create(configuration(server.url("/feed.json")));
    std::vector<UpdateOffer> presented;
    std::vector<bool> canCheck;
    updater->presenter = [&](const UpdateOffer& offer) { presented.push_back(offer); };
    updater->canCheckChanged = [&](bool value) { canCheck.push_back(value); };
    ASSERT_TRUE(updater->canCheckForUpdates());

    std::optional<CheckResult> result;
    updater->check([&](const CheckResult& done) { result = done; });
    EXPECT_FALSE(updater->canCheckForUpdates());
    updater->check([](const CheckResult&) { ADD_FAILURE() << "a second check while one runs"; });
    ASSERT_TRUE(main.pumpUntil([&] { return result.has_value(); }, testing::kPatience));
    EXPECT_EQ(result->status, CheckResult::Status::offered);
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].version, "10.0");
    EXPECT_TRUE(updater->canCheckForUpdates());
    main.runPending();
    EXPECT_EQ(canCheck, (std::vector<bool>{false, true}));

    std::optional<DownloadResult> download;
    std::uint64_t lastProgress = 0;
    updater->download(presented[0], [&](std::uint64_t received, std::uint64_t) { lastProgress = received; },
                      [&](const DownloadResult& done) { download = done; });
    ASSERT_TRUE(main.pumpUntil([&] { return download.has_value(); }, testing::kPatience));
    ASSERT_TRUE(download->file.has_value()) << download->error;
    EXPECT_EQ(download->file->filename(), "Geminor-10.0.deb");
    EXPECT_EQ(lastProgress, package.size());
}

TEST(Updater, WithoutAFeedOrKeyItNeverChecks)
{
    TempFolder folder;
    platform::UserDefaults defaults(folder.path() / "defaults.json");
    const auto configured = Updater::configurationFrom(defaults);
    EXPECT_TRUE(configured.feedURL.empty());  // the test build sets no feed
    const auto updater = Updater::create(configured);
    EXPECT_FALSE(updater->isConfigured());
    EXPECT_FALSE(updater->canCheckForUpdates());
    EXPECT_EQ(updater->checkNow().status, CheckResult::Status::failed);

    defaults.set(Updater::feedURLKey, "https://updates.example/feed.json");
    EXPECT_EQ(Updater::configurationFrom(defaults).feedURL, "https://updates.example/feed.json");

    EXPECT_FALSE(Updater::automaticallyChecks(defaults));
    EXPECT_FALSE(Updater::automaticallyDownloads(defaults));
    Updater::setAutomaticallyChecks(defaults, true);
    EXPECT_TRUE(Updater::automaticallyChecks(defaults));
    EXPECT_FALSE(Updater::automaticallyDownloads(defaults));
}

TEST(Updater, ComparesDottedVersions)
{
    const struct {
        const char* a;
        const char* b;
        std::optional<int> order;
    } cases[] = {
        {"1.3.3", "1.3.3", 0},  {"1.3", "1.3.0", 0},     {"1.10", "1.9", 1},    {"1.3.3", "1.3.10", -1},
        {"2", "1.99.99", 1},    {"01.2", "1.2", 0},      {"1.2.3a", "1.2", {}}, {"1..2", "1.2", {}},
        {"", "1", {}},          {"1.2.", "1.2", {}},     {"-1", "1", {}},       {"99999999999999999999", "1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(Updater::compareVersions(c.a, c.b), c.order);
    }
}

}  // namespace geminor::update
