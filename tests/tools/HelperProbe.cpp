// A tiny client of the helper for tests that need a client process of their
// own: one that runs as another user, or one the helper does not allow.
//
//   helper_probe <socket> ping
//   helper_probe <socket> list <folder>        names, one a line
//   helper_probe <socket> enumerate <folder>   file paths, one a line
//   helper_probe <socket> md5 <file>
//   helper_probe <socket> raw <request file>   sends the encoded request in
//                                             the file; the reply's bytes follow
//
// The first output line is "<transport status> <success flag>"; what follows
// depends on the request. Exit status 0 when the helper replied.

#include "protocol/HelperCall.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

using namespace geminor::protocol;
using geminor::platform::HelperTransport::CallStatus;

namespace {

const char* statusName(CallStatus status)
{
    switch (status) {
    case CallStatus::replied:
        return "replied";
    case CallStatus::cannotConnect:
        return "cannotConnect";
    case CallStatus::timedOut:
        return "timedOut";
    case CallStatus::noResult:
        return "noResult";
    case CallStatus::notAuthorised:
        return "notAuthorised";
    }
    return "?";
}

template <class Request, class Print>
int run(const std::string& socket, const Request& request, Print print)
{
    auto result = callHelper(socket, request, 30);
    std::cout << statusName(result.status) << " " << (result.reply && result.reply->success ? 1 : 0) << "\n";
    if (!result.reply)
        return 1;
    print(*result.reply);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    std::string socket = argv[1];
    std::string command = argv[2];
    std::string path = argc > 3 ? argv[3] : "";
    if (command == "ping")
        return run(socket, TestHelperConnectionRequest{}, [](const auto& reply) { std::cout << reply.errorMessage << "\n"; });
    if (command == "list")
        return run(socket, ListDirectoryContentsRequest{path}, [](const auto& reply) {
            for (const auto& name : reply.names)
                std::cout << name << "\n";
        });
    if (command == "enumerate")
        return run(socket, EnumerateDirectoryRequest{path, {}}, [](const auto& reply) {
            for (const auto& file : reply.files)
                std::cout << file.path << "\n";
        });
    if (command == "raw") {
        std::ifstream file(path, std::ios::binary);
        std::vector<std::uint8_t> request((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto result = geminor::platform::HelperTransport::call(socket, request, 30);
        std::cout << statusName(result.status) << "\n";
        std::cout.write(reinterpret_cast<const char*>(result.reply.data()), static_cast<std::streamsize>(result.reply.size()));
        return result.status == CallStatus::replied ? 0 : 1;
    }
    if (command == "md5")
        return run(socket, CalculateFullMD5Request{path}, [](const auto& reply) { std::cout << reply.hash << "\n"; });
    return 2;
}
