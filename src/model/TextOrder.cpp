/*
 * Compares, keys and measures UTF-8 text, either in a fixed byte-based order or through an ICU
 * collator for the user's locale. Plain comparison goes straight to bytes when both texts allow it
 * and composes them first when they don't. Locale comparison and sort keys start from one lazily
 * built prototype collator, which a thread clones under a lock and then uses without locking. A
 * generation counter tells threads when their clone is out of date.
 */
#include "model/TextOrder.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/TextNormalization.h"

namespace geminor {

namespace {

// string_view compares chars as unsigned bytes, so 0xC3 sorts after 'z', as scalar order needs.
// The result is reduced to -1, 0 or 1.
int byteCompare(std::string_view a, std::string_view b)
{
    const int result = a.compare(b);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

}  // namespace

bool isPlainTextComposed(std::string_view text)
{
    if (platform::isASCII(text))
        return true;
    UErrorCode status = U_ZERO_ERROR;
    const auto* nfc = icu::Normalizer2::getNFCInstance(status);
    // An ICU failure answers false, which sends plainTextCompare down its slower path rather than
    // claiming a composed form.
    if (U_FAILURE(status))
        return false;
    const bool composed =
        nfc->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), status);
    return U_SUCCESS(status) && composed;
}

namespace {

// Ill-formed bytes come out as U+FFFD, so a sort key can be made even for text that is not UTF-8.
icu::UnicodeString unicodeOf(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// The collator every thread clones. Replaced by the test hook, which raises
// the generation so that each thread's copy is renewed on its next use.
// Workers are never joined, so a sort may begin on one while the process
// exits: the prototype and its lock are never destroyed.
struct Prototype {
    std::mutex lock;
    std::unique_ptr<icu::Collator> collator;
};

Prototype& prototype()
{
    static auto* shared = new Prototype();
    return *shared;
}

std::atomic<std::uint64_t> prototypeGeneration{1};

std::string environmentLocale()
{
    for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            std::string name(value);
            // "en_US.UTF-8" becomes "en_US" and "de_DE@euro" becomes "de_DE". "C.UTF-8" becomes
            // "C", whose empty result selects the root collation without trying the next variable.
            name = name.substr(0, name.find_first_of(".@"));
            if (name == "C" || name == "POSIX")
                return {};
            return name;
        }
    }
    return {};
}

std::unique_ptr<icu::Collator> makeCollator(const std::string& localeName)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = localeName.empty() ? icu::Locale::getRoot() : icu::Locale(localeName.c_str());
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !collator) {
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (!collator)
        std::abort();  // ICU's root collation data is part of the library itself
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    // Secondary strength is what drops case but keeps accents: "a" equals "A" and differs from
    // "á". Comparison and sort keys agree because both use a collator with these attributes.
    collator->setAttribute(UCOL_STRENGTH, UCOL_SECONDARY, status);
    collator->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
    return collator;
}

// The reference belongs to the calling thread and must not be handed to another. A later call may
// replace the object behind it, so fetch it anew for each operation.
icu::Collator& threadCollator()
{
    thread_local std::unique_ptr<icu::Collator> collator;
    thread_local std::uint64_t generation = 0;
    const auto current = prototypeGeneration.load(std::memory_order_acquire);
    if (!collator || generation != current) {
        auto& shared = prototype();
        std::lock_guard lock(shared.lock);
        if (!shared.collator)
            shared.collator = makeCollator(environmentLocale());
        collator.reset(shared.collator->clone());
        // Read again under the lock, since the generation may have moved after the first load. The
        // setter raises it under the same lock, so this value matches the collator just cloned.
        generation = prototypeGeneration.load(std::memory_order_acquire);
    }
    return *collator;
}

}  // namespace

int plainTextCompare(std::string_view a, std::string_view b)
{
    if (isPlainTextComposed(a) && isPlainTextComposed(b))
        return byteCompare(a, b);
    if (!platform::isWellFormedUTF8(a) || !platform::isWellFormedUTF8(b))
        return byteCompare(a, b);
    // Reached when both texts are well formed and at least one isn't composed: "e" plus U+0301
    // becomes U+00E9, so the two spellings give 0.
    return byteCompare(platform::precomposedForm(a), platform::precomposedForm(b));
}

int localizedStandardCompare(std::string_view a, std::string_view b)
{
    UErrorCode status = U_ZERO_ERROR;
    const auto result = threadCollator().compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                                     icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())),
                                                     status);
    if (U_FAILURE(status))
        return byteCompare(a, b);
    return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

std::string localizedSortKey(std::string_view text)
{
    std::string key;
    appendLocalizedSortKey(key, text);
    return key;
}

void appendLocalizedSortKey(std::string& out, std::string_view text)
{
    auto& collator = threadCollator();
    const auto unicode = unicodeOf(text);
    const auto start = out.size();
    // A first guess that often saves a second pass: "File 10" has 7 UTF-16 units, so it gets 30
    // bytes.
    auto room = static_cast<std::size_t>(unicode.length()) * 2 + 16;
    out.resize(start + room);
    auto length = collator.getSortKey(unicode, reinterpret_cast<std::uint8_t*>(out.data() + start),
                                      static_cast<std::int32_t>(room));
    // getSortKey returns the length it needs even when the buffer is too small. The pointer is
    // taken afresh for the second call because resize may move the string's storage.
    if (static_cast<std::size_t>(length) > room) {
        room = static_cast<std::size_t>(length);
        out.resize(start + room);
        length = collator.getSortKey(unicode, reinterpret_cast<std::uint8_t*>(out.data() + start),
                                     static_cast<std::int32_t>(room));
    }
    // The key ends with a 0 byte, which compares equal on both sides.
    out.resize(start + static_cast<std::size_t>(length));
}

void setCollationLocaleForTesting(std::optional<std::string> locale)
{
    auto& shared = prototype();
    std::lock_guard lock(shared.lock);
    // Replaced before the generation rises, both under the lock, so a thread that sees the new
    // number clones the new collator. Sort keys made earlier can't be compared with later ones.
    shared.collator = makeCollator(locale ? *locale : environmentLocale());
    prototypeGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::size_t graphemeCount(std::string_view text)
{
    if (platform::isASCII(text)) {
        // Only a CR LF pair is one cluster of two ASCII characters.
        std::size_t count = text.size();
        for (std::size_t i = 1; i < text.size(); ++i)
            if (text[i - 1] == '\r' && text[i] == '\n')
                --count;
        return count;
    }
    if (!platform::isWellFormedUTF8(text))
        return text.size();
    UErrorCode status = U_ZERO_ERROR;
    // Created once per thread. If that fails the pointer stays null, and this thread counts bytes
    // for non-ASCII text from then on.
    thread_local std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!characters)
        return text.size();
    const auto unicode = unicodeOf(text);
    // The iterator refers to this string without copying it, so `unicode` must live until the loop
    // ends. The next call sets a new text before iterating.
    characters->setText(unicode);
    std::size_t count = 0;
    characters->first();
    while (characters->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

}  // namespace geminor
