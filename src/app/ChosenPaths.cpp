#include "app/ChosenPaths.h"

#include "platform/FileManager.h"

#include <QFile>

#include <optional>
#include <vector>

namespace geminor::app {

std::string chosenPath(const QString& chosen)
{
    const std::string spelled = QFile::encodeName(chosen).toStdString();
    if (!chosen.contains(QChar::ReplacementCharacter) || !chosen.startsWith(QLatin1Char('/')))
        return spelled;
    std::string path;
    for (const auto& part : chosen.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (!part.contains(QChar::ReplacementCharacter)) {
            path += "/" + QFile::encodeName(part).toStdString();
            continue;
        }
        std::vector<std::string> names;
        if (!platform::FileManager::contentsOfDirectory(path.empty() ? "/" : path, names).ok())
            return spelled;
        std::optional<std::string> match;
        for (const auto& name : names) {
            if (QFile::decodeName(QByteArray::fromStdString(name)) != part)
                continue;
            if (match)
                return spelled;  // two names read the same: no guessing which
            match = name;
        }
        if (!match)
            return spelled;
        path += "/" + *match;
    }
    return path.empty() ? spelled : path;
}

}  // namespace geminor::app
