#pragma once

// A signed update feed on a local HTTPS server that offers one version, and
// the configuration of an updater of version 1.3.3 that reads it.

#include <string>

#include "support/TestFiles.h"
#include "support/UpdateFeedServer.h"
#include "update/Updater.h"

namespace geminor::test {

struct OfferingFeed {
    explicit OfferingFeed(const std::string& version, const char* folderName)
        : folder(folderName), certificate(folder), server(certificate)
    {
        const auto feed = geminor::testing::feedText(version, server.url("/geminor.deb"), 10, std::string(64, 'a'));
        server.serve("/feed.json", feed);
        server.serve("/feed.json.sig", key.sign(feed));
        configuration.feedURL = server.url("/feed.json");
        configuration.publicKey = key.publicKey();
        configuration.currentVersion = "1.3.3";
        configuration.downloadFolder = folder.path() / "downloads";
        configuration.certificateAuthorityFile = certificate.certificateFile;
    }

    geminor::testing::TempFolder folder;
    geminor::testing::TestCertificate certificate;
    geminor::testing::HTTPSServer server;
    geminor::testing::SigningKey key;
    update::UpdaterConfiguration configuration;
};

}  // namespace geminor::test
