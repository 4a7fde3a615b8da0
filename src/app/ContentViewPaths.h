#pragma once

#include <QString>
#include <QUrl>

#include <filesystem>
#include <string>

#include "app/LocalFileURL.h"

// The window's spellings of a copy's path, shared by its parts.
namespace geminor::app::content_view {

inline std::string lastComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The preview's item is kept as the text of its file URL.
inline std::string fileURL(const std::string& path) { return localFileURL(path).toString().toStdString(); }

inline std::string pathOfFileURL(const std::string& url) { return localPathOfURL(QUrl(QString::fromStdString(url))); }

}  // namespace geminor::app::content_view
