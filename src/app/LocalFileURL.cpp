/*
 * Converts between path bytes and file URLs, choosing the encoding by whether the path is
 * well-formed UTF-8.
 */
#include "app/LocalFileURL.h"

#include <QByteArray>
#include <QFile>

#include "platform/TextNormalization.h"

namespace geminor::app {

QUrl localFileURL(const std::string& path)
{
    const QByteArray bytes = QByteArray::fromStdString(path);
    if (platform::isWellFormedUTF8(path))
        return QUrl::fromLocalFile(QFile::decodeName(bytes));
    QUrl url;
    url.setScheme(QStringLiteral("file"));
    // Slashes stay separators, while byte 0xFF becomes "%FF" and a literal "%" becomes "%25",
    // which strict parsing leaves encoded.
    url.setPath(QString::fromLatin1(bytes.toPercentEncoding("/")), QUrl::StrictMode);
    return url;
}

std::string localPathOfURL(const QUrl& url)
{
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
}

}  // namespace geminor::app
