#pragma once

#include <QByteArray>
#include <QFile>
#include <QUrl>

#include <filesystem>
#include <string>

// The window's spellings of a copy's path, shared by its parts.
namespace geminor::app::content_view {

inline std::string lastComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }

inline std::string fileURL(const std::string& path)
{
    return QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path))).toString().toStdString();
}

inline std::string pathOfFileURL(const std::string& url)
{
    return QFile::encodeName(QUrl(QString::fromStdString(url)).toLocalFile()).toStdString();
}

}  // namespace geminor::app::content_view
