#include "model/SearchText.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/TextNormalization.h"

namespace geminor {

namespace {

char foldASCII(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

std::string foldedASCII(std::string_view text)
{
    std::string result(text);
    for (auto& c : result)
        c = foldASCII(c);
    return result;
}

// Appends the search form of a text whose characters all lie below U+0100
// (ASCII and the Latin-1 letters, which most accented names use) without the
// case mapping and composition of whole strings: such text is composed as it
// is, and its capitals lower to the letter 0x20 above, but for U+00D7 (the
// multiplication sign). False, with `out` as it was, for any other text, which
// includes text that is not UTF-8.
bool appendLatin1Folded(std::string& out, std::string_view text)
{
    const auto start = out.size();
    out.resize(start + text.size());
    char* to = out.data() + start;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            *to++ = foldASCII(text[i]);
            continue;
        }
        // 0xC2 and 0xC3 lead U+0080 to U+00FF.
        const bool latin1 = (c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
                            (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80;
        if (!latin1) {
            out.resize(start);
            return false;
        }
        auto next = static_cast<unsigned char>(text[++i]);
        if (c == 0xC3 && next <= 0x9E && next != 0x97)  // U+00C0 to U+00DE
            next += 0x20;
        *to++ = static_cast<char>(c);
        *to++ = static_cast<char>(next);
    }
    return true;
}

}  // namespace

std::string lowercased(std::string_view text)
{
    if (platform::isASCII(text) || !platform::isWellFormedUTF8(text))
        return foldedASCII(text);
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

std::string lowercasedForSearch(std::string_view text)
{
    std::string result;
    appendLowercasedForSearch(result, text);
    return result;
}

void appendLowercasedForSearch(std::string& out, std::string_view text)
{
    if (appendLatin1Folded(out, text))
        return;
    if (!platform::isWellFormedUTF8(text)) {
        out.reserve(out.size() + text.size());
        for (char c : text)
            out.push_back(foldASCII(c));
        return;
    }
    // The same mapping as lowercased(), straight from UTF-8 into a buffer that
    // each thread keeps, then composed onto the end of `out`: a filter pass
    // folds every name and path, and a string for each would cost more than
    // the folding.
    thread_local std::string lower;
    lower.clear();
    UErrorCode status = U_ZERO_ERROR;
    {
        icu::StringByteSink<std::string> sink(&lower);
        icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                                  nullptr, status);
    }
    if (U_FAILURE(status)) {
        out += platform::precomposedForm(lowercased(text));
        return;
    }
    const auto* nfc = icu::Normalizer2::getNFCInstance(status);
    const auto start = out.size();
    if (U_SUCCESS(status) && !platform::isASCII(lower)) {
        icu::StringByteSink<std::string> sink(&out);
        nfc->normalizeUTF8(0, icu::StringPiece(lower.data(), static_cast<std::int32_t>(lower.size())), sink, nullptr,
                           status);
        if (U_SUCCESS(status))
            return;
        out.resize(start);  // as precomposedForm: the text as it is
    }
    out += lower;
}

ASCIISearch asciiContainsIgnoringCase(std::string_view text, std::string_view needle)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return ASCIISearch::notASCII;
    if (needle.empty())
        return ASCIISearch::found;
    if (text.size() < needle.size())
        return ASCIISearch::notFound;
    const std::size_t last = text.size() - needle.size();
    for (std::size_t start = 0; start <= last; ++start) {
        std::size_t i = 0;
        while (i < needle.size() && foldASCII(text[start + i]) == needle[i])
            ++i;
        if (i == needle.size())
            return ASCIISearch::found;
    }
    return ASCIISearch::notFound;
}

}  // namespace geminor
