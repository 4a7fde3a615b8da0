/*
 * Turns a path picked in a dialog into the bytes the file system knows it by, and turns raw bytes
 * into text that survives the trip back. exactSpelling walks the bytes with sequenceLength and
 * writes each byte outside a well-formed sequence as one escape unit; exactBytes undoes this.
 * chosenPath tries that reverse step first, then Qt's own encoding, and lists folders only for an
 * absolute path that contains U+FFFD.
 */
#include "app/ChosenPaths.h"

#include "platform/FileManager.h"

#include <QFile>

#include <optional>
#include <vector>

namespace geminor::app {

namespace {

constexpr char16_t kEscapedByte = 0xDC00;

// The length of the well-formed UTF-8 sequence at `at`, or 0 when the byte
// there starts none (a stray continuation, an overlong form, a surrogate, a
// code point past U+10FFFF, a truncated sequence).
std::size_t sequenceLength(const std::string& bytes, std::size_t at)
{
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte's range narrows for four leads. E0 80 80 would be an overlong form, so
        // E0 needs A0 or more; ED A0 80 would be the surrogate U+D800, so ED stops at 9F. Likewise
        // F0 starts at 90, and F4 stops at 8F, which ends the range at U+10FFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test must come first: it keeps byte(at + 1) from reading past the end when a lead
    // byte is the last one.
    if (at + length > bytes.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t next = at + 2; next < at + length; ++next) {
        if (byte(next) < 0x80 || byte(next) > 0xBF)
            return 0;
    }
    return length;
}

bool isEscapedByte(const QString& text, qsizetype at)
{
    const char16_t unit = text[at].unicode();
    // Escapes span U+DC80 to U+DCFF, since a byte below 0x80 is always a valid sequence by itself
    // and is never escaped.
    if (unit < kEscapedByte + 0x80 || unit > kEscapedByte + 0xFF)
        return false;
    // A low surrogate after a high one is half of a real character.
    return at == 0 || !text[at - 1].isHighSurrogate();
}

// Returns nullopt when the text holds no escape, which tells chosenPath to go on with the ordinary
// spelling.
std::optional<std::string> exactBytes(const QString& chosen)
{
    std::string bytes;
    bool escaped = false;
    qsizetype runStart = 0;
    for (qsizetype at = 0; at < chosen.size(); ++at) {
        if (!isEscapedByte(chosen, at))
            continue;
        bytes += chosen.mid(runStart, at - runStart).toUtf8().toStdString();
        // The reverse of exactSpelling: U+DCE9 minus 0xDC00 gives the byte 0xE9.
        bytes += static_cast<char>(chosen[at].unicode() - kEscapedByte);
        runStart = at + 1;
        escaped = true;
    }
    if (!escaped)
        return std::nullopt;
    bytes += chosen.mid(runStart).toUtf8().toStdString();
    return bytes;
}

}  // namespace

QString exactSpelling(const std::string& path)
{
    QString text;
    std::size_t runStart = 0;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t length = sequenceLength(path, at);
        if (length > 0) {
            at += length;
            continue;
        }
        // The valid run before the bad byte is decoded in one piece. For "a", 0xE9, "b" the text
        // becomes "a", U+DCE9, "b", and the next run starts at "b".
        text += QString::fromUtf8(path.data() + runStart, static_cast<qsizetype>(at - runStart));
        text += QChar(static_cast<char16_t>(kEscapedByte + static_cast<unsigned char>(path[at])));
        runStart = ++at;
    }
    text += QString::fromUtf8(path.data() + runStart, static_cast<qsizetype>(path.size() - runStart));
    return text;
}

std::string chosenPath(const QString& chosen)
{
    if (auto exact = exactBytes(chosen))
        return *exact;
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
        // path holds the real names found so far, so a folder below an undecodable one is listed
        // under its true bytes. A folder that cannot be listed ends the search with the plain
        // spelling.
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
