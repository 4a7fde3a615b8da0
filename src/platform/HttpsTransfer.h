#pragma once
// The one way this program fetches from the network: https for the request
// and for every redirect, the peer's certificate and host name checked
// against the system's store or a given authority file. Header-only, for the
// libraries that link libcurl.

#include <curl/curl.h>

#include <string>

namespace geminor::platform {

inline void restrictToVerifiedHttps(CURL* curl, const std::string& certificateAuthorityFile)
{
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!certificateAuthorityFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, certificateAuthorityFile.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

}  // namespace geminor::platform
