#pragma once

#include <QByteArray>
#include <QFile>
#include <QUrl>

#include <filesystem>
#include <string>

#include "platform/TextNormalization.h"

// The window's spellings of a copy's path, shared by its parts.
namespace geminor::app::content_view {

inline std::string lastComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// A name that is not UTF-8 cannot pass through text: its bytes go into the
// URL percent-encoded, as they are, and come back out the same.
inline std::string fileURL(const std::string& path)
{
    const QByteArray bytes = QByteArray::fromStdString(path);
    if (platform::isWellFormedUTF8(path))
        return QUrl::fromLocalFile(QFile::decodeName(bytes)).toString().toStdString();
    QUrl url;
    url.setScheme(QStringLiteral("file"));
    url.setPath(QString::fromLatin1(bytes.toPercentEncoding("/")), QUrl::StrictMode);
    return url.toString().toStdString();
}

inline std::string pathOfFileURL(const std::string& url)
{
    const QByteArray encoded = QUrl(QString::fromStdString(url)).path(QUrl::FullyEncoded).toLatin1();
    return QByteArray::fromPercentEncoding(encoded).toStdString();
}

}  // namespace geminor::app::content_view
