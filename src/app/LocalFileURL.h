#pragma once

#include <QUrl>

#include <string>

namespace geminor::app {

// A local path as a file URL and back, byte for byte. A path that is UTF-8
// gets the URL Qt gives its text; a name that is not UTF-8 cannot pass
// through text, so its bytes go into the URL percent-encoded, as they are,
// and come back out the same. The desktop's opener reads them as the file.
QUrl localFileURL(const std::string& path);

// The path of a local file URL, each percent-encoded byte as it is.
std::string localPathOfURL(const QUrl& url);

}  // namespace geminor::app
