// The pattern filter and the same-file skip that run over the listed files
// before anything is reconciled or hashed.

#include "scan/engine/ScanStages.h"

#include "foundation/LogManager.h"
#include "platform/HeapSettings.h"
#include "platform/PathComponents.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace geminor::SourceManager {

namespace {

// User patterns come from outside: a pattern with catastrophic backtracking
// must not stall a scan. A match that needs more steps than this counts as no
// match; file names are short, so real patterns stay far below it.
constexpr std::uint32_t patternMatchLimit = 100'000;
constexpr std::uint32_t patternDepthLimit = 10'000;
// The memory a match may use for backtracking, in KiB; an expression with a
// great many groups would otherwise take gigabytes before the depth limit.
constexpr std::uint32_t patternHeapLimitKiB = 16 * 1024;
// Compiled patterns are kept for reuse across the files of a scan; a list of
// patterns this long is not a real configuration, so the cache simply starts
// over when it gets there.
constexpr std::size_t compiledPatternCacheLimit = 512;

// One expression compiled twice: for names in UTF-8 (Unicode letters and
// case) and, since file names are bytes, for names that are not (ASCII case
// only). Both codes are null when the text does not compile.
class CompiledPattern {
public:
    CompiledPattern(const std::string& expression, std::string displayText)
        : displayText_(std::move(displayText))
    {
        int errorCode = 0;
        PCRE2_SIZE errorOffset = 0;
        auto compile = [&](std::uint32_t options) {
            return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                 options | PCRE2_CASELESS, &errorCode, &errorOffset, nullptr);
        };
        unicode_ = compile(PCRE2_UTF | PCRE2_UCP);
        bytes_ = compile(0);
        if (!unicode_ && !bytes_) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(errorCode, message, sizeof message);
            LogManager::warning("Exclude pattern '" + displayText_ + "' is not valid and matches no file: " +
                                reinterpret_cast<const char*>(message));
            return;
        }
        context_ = pcre2_match_context_create(nullptr);
        if (context_) {
            pcre2_set_match_limit(context_, patternMatchLimit);
            pcre2_set_depth_limit(context_, patternDepthLimit);
            pcre2_set_heap_limit(context_, patternHeapLimitKiB);
        }
    }
    ~CompiledPattern()
    {
        pcre2_match_context_free(context_);
        pcre2_code_free(unicode_);
        pcre2_code_free(bytes_);
    }
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;

    bool compiled() const { return unicode_ || bytes_; }

    // Whether the expression finds a match in `name`. Errors, the match limit
    // among them, count as no match. `data` is the caller's match data, of
    // any size: only whether there is a match is read. Any thread, each with
    // its own match data.
    bool matches(std::string_view name, pcre2_match_data* data)
    {
        if (!compiled() || !context_ || !data)
            return false;
        int result = unicode_ ? match(unicode_, name, data) : PCRE2_ERROR_UTF8_ERR1;
        if (result <= PCRE2_ERROR_UTF8_ERR1 && result >= PCRE2_ERROR_UTF8_ERR21)  // the name is not UTF-8
            result = bytes_ ? match(bytes_, name, data) : PCRE2_ERROR_NOMATCH;
        if (result >= 0)
            return true;
        if (result != PCRE2_ERROR_NOMATCH) {
            std::call_once(reportedFailure_, [&] {
                PCRE2_UCHAR message[256];
                pcre2_get_error_message(result, message, sizeof message);
                LogManager::warning("Exclude pattern '" + displayText_ + "' gave up on a file name (" +
                                    reinterpret_cast<const char*>(message) + "); treating it as no match");
            });
        }
        return false;
    }

private:
    int match(pcre2_code* code, std::string_view name, pcre2_match_data* data)
    {
        // A match whose groups do not fit `data` still reports 0, a match.
        return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data, context_);
    }

    std::string displayText_;
    pcre2_code* unicode_ = nullptr;  // null also when the text is not UTF-8
    pcre2_code* bytes_ = nullptr;    // null also when the text needs Unicode
    pcre2_match_context* context_ = nullptr;
    std::once_flag reportedFailure_;
};

// The expression of a glob: "*" any run, "?" one character, brackets kept as
// a class, everything else literal; anchored at both ends.
std::string globExpression(const std::string& pattern)
{
    std::string expression = "^";
    for (char c : pattern) {
        switch (c) {
        case '*': expression += ".*"; break;
        case '?': expression += '.'; break;
        case '.': expression += "\\."; break;
        case '[':
        case ']': expression += c; break;
        default:
            // A character that means something in an expression gets a
            // backslash; every other one stands for itself as it is, so "-"
            // still makes a range inside a bracket class ("[0-9]").
            if (std::string_view("\\^$|+(){}/").find(c) != std::string_view::npos)
                expression += '\\';
            expression += c;
        }
    }
    expression += '$';
    return expression;
}

enum class PatternKind : char { glob = 'g', expression = 'e' };

// The compiled form of a pattern text, shared by every thread.
std::shared_ptr<CompiledPattern> compiledPattern(PatternKind kind, const std::string& text)
{
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<CompiledPattern>> cache;

    std::string key = static_cast<char>(kind) + text;
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    if (cache.size() >= compiledPatternCacheLimit)
        cache.clear();
    auto compiled = kind == PatternKind::glob ? std::make_shared<CompiledPattern>(globExpression(text), text)
                                              : std::make_shared<CompiledPattern>(text, "/" + text + "/");
    cache.emplace(std::move(key), compiled);
    return compiled;
}

bool isExpressionPattern(const std::string& pattern)
{
    return pattern.size() >= 3 && pattern.front() == '/' && pattern.back() == '/';
}

// What a pattern text matches with: "/…/" is an expression when it
// compiles; anything else, such an expression that does not compile
// included, is a glob.
std::shared_ptr<CompiledPattern> resolvedPattern(const std::string& pattern)
{
    if (isExpressionPattern(pattern)) {
        auto expression = compiledPattern(PatternKind::expression, pattern.substr(1, pattern.size() - 2));
        if (expression->compiled())
            return expression;
    }
    return compiledPattern(PatternKind::glob, pattern);
}

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

MatchData newMatchData()
{
    return MatchData(pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
}

// The include and exclude patterns of one filter run, each compiled once,
// with one match data for all its matches. One thread at a time.
class NameFilter {
public:
    NameFilter(const std::vector<std::string>& includePatterns, const std::vector<std::string>& excludePatterns)
    {
        for (const auto& pattern : excludePatterns)
            excludes_.push_back(resolvedPattern(pattern));
        for (const auto& pattern : includePatterns)
            includes_.push_back(resolvedPattern(pattern));
    }

    bool keeps(std::string_view path)
    {
        const std::string_view name = fileName(path);
        for (const auto& pattern : excludes_)
            if (pattern->matches(name, data_.get()))
                return false;
        if (includes_.empty())
            return true;
        return std::any_of(includes_.begin(), includes_.end(),
                           [&](const auto& pattern) { return pattern->matches(name, data_.get()); });
    }

private:
    // The last component of a listed file's path, as lastPathComponent
    // gives it, without a copy when the path ends in a name.
    std::string_view fileName(std::string_view path)
    {
        const auto slash = path.find_last_of('/');
        if (!path.empty() && path.back() != '/')
            return slash == std::string_view::npos ? path : path.substr(slash + 1);
        spare_ = platform::lastPathComponent(path);
        return spare_;
    }

    std::vector<std::shared_ptr<CompiledPattern>> excludes_;
    std::vector<std::shared_ptr<CompiledPattern>> includes_;
    MatchData data_ = newMatchData();
    std::string spare_;
};

}  // namespace

bool compileExcludePattern(const std::string& pattern, const std::string& name)
{
    return compiledPattern(PatternKind::glob, pattern)->matches(name, newMatchData().get());
}

bool matchesExcludePatterns(const std::string& path, const std::vector<std::string>& includePatterns,
                            const std::vector<std::string>& excludePatterns)
{
    return NameFilter(includePatterns, excludePatterns).keeps(path);
}

namespace {

// The same-file skip over `count` listed entries, entry i given by
// `pathOf(i)`, `scopeOf(i)`, `deviceOf(i)` and `inodeOf(i)`. Two sorts of
// entry numbers and walks over their runs of equal keys: the first listing
// of each path goes on, and of the paths of one file the one that sorts
// first stays. Spends no memory on copies of the paths.
template <class PathOf, class ScopeOf, class DeviceOf, class InodeOf>
RepeatedPaths markRepeatedEntries(std::size_t count, PathOf pathOf, ScopeOf scopeOf, DeviceOf deviceOf,
                                  InodeOf inodeOf)
{
    RepeatedPaths result;
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    // Listings usually come sorted or nearly so; equal paths keep their
    // listing order, so the first of a run is the first listing.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return pathOf(a) < pathOf(b); });

    std::vector<bool> keep(count, false);
    std::vector<std::size_t> identified;  // first listings with an inode
    for (std::size_t at = 0; at < count; ++at) {
        const std::size_t i = order[at];
        if (at > 0 && pathOf(order[at - 1]) == pathOf(i)) {
            ++result.repeatedListings;
            continue;
        }
        if (inodeOf(i) == 0)
            keep[i] = true;
        else
            identified.push_back(i);
    }
    platform::releaseStorage(order);

    // `identified` is in path order; a stable sort by file keeps each file's
    // paths in that order, so the first of a run sorts first.
    auto sameFile = [&](std::size_t a, std::size_t b) {
        return inodeOf(a) == inodeOf(b) && deviceOf(a) == deviceOf(b) && scopeOf(a) == scopeOf(b);
    };
    std::stable_sort(identified.begin(), identified.end(), [&](std::size_t a, std::size_t b) {
        if (inodeOf(a) != inodeOf(b))
            return inodeOf(a) < inodeOf(b);
        if (deviceOf(a) != deviceOf(b))
            return deviceOf(a) < deviceOf(b);
        return scopeOf(a) < scopeOf(b);
    });
    for (std::size_t at = 0; at < identified.size(); ++at) {
        const std::size_t i = identified[at];
        if (at > 0 && sameFile(identified[at - 1], i))
            result.sameFilePaths.emplace(pathOf(i));
        else
            keep[i] = true;
    }

    for (std::size_t i = 0; i < count; ++i)
        if (keep[i])
            result.kept.push_back(i);
    return result;
}

}  // namespace

RepeatedPaths markRepeatedPaths(const std::vector<ListedEntry>& entries, const std::vector<std::string>& scopes)
{
    static const std::string localScope;
    return markRepeatedEntries(
        entries.size(), [&](std::size_t i) -> const std::string& { return entries[i].path; },
        [&](std::size_t i) -> const std::string& { return scopes.empty() ? localScope : scopes[i]; },
        [&](std::size_t i) { return entries[i].deviceID; }, [&](std::size_t i) { return entries[i].inode; });
}

std::vector<std::string> repeatedPathsLines(const RepeatedPaths& result)
{
    std::vector<std::string> lines;
    if (!result.sameFilePaths.empty()) {
        std::vector<std::string> examples(result.sameFilePaths.begin(), result.sameFilePaths.end());
        const auto shown = std::min<std::size_t>(examples.size(), 3);
        std::partial_sort(examples.begin(), examples.begin() + static_cast<std::ptrdiff_t>(shown), examples.end());
        std::string text;
        for (std::size_t i = 0; i < shown; ++i)
            text += (i ? ", " : "") + examples[i];
        lines.push_back("Skipped " + std::to_string(result.sameFilePaths.size()) +
                        " path(s) that are the same file as another scanned path (symlink or hard link), e.g. " + text);
    }
    if (result.repeatedListings > 0) {
        lines.push_back("Skipped " + std::to_string(result.repeatedListings) +
                        " repeated listing(s) of the same path (folder reached twice, e.g. through a symlink)");
    }
    return lines;
}

std::vector<DiscoveredFile> filterDiscoveredFiles(std::vector<DiscoveredFile> files,
                                                  const std::vector<std::string>& includePatterns,
                                                  const std::vector<std::string>& excludePatterns)
{
    NameFilter names(includePatterns, excludePatterns);
    std::erase_if(files, [&](const DiscoveredFile& file) { return !names.keeps(file.path); });

    static const std::string localScope;
    const auto result = markRepeatedEntries(
        files.size(), [&](std::size_t i) -> const std::string& { return files[i].path; },
        [&](std::size_t i) -> const std::string& {
            return files[i].remote ? files[i].remote->source.localMountRoot : localScope;
        },
        [&](std::size_t i) { return files[i].deviceID; }, [&](std::size_t i) { return files[i].inode; });
    if (result.kept.size() != files.size()) {
        std::vector<DiscoveredFile> kept;
        kept.reserve(result.kept.size());
        for (auto index : result.kept)
            kept.push_back(std::move(files[index]));
        files = std::move(kept);
    }
    for (const auto& line : repeatedPathsLines(result))
        LogManager::info(line);
    return files;
}

}  // namespace geminor::SourceManager
