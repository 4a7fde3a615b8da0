/*
 * Cuts the body of an HTTP reply into lines, turns each line into a record and gathers the records
 * into the state of a hash or a listing reply. The calls run in order: onStatus, feed for each
 * piece of the body, complete, then finish, which throws if something went wrong. feed passes
 * whole lines to handleLine, which offers them to the raw handler first and then to the JSON
 * parser and the line handler. The first problem found is kept in problem_ and ends the reading.
 * The handlers built here write through references into a reply state, which must outlive them.
 */
#include "nas/NDJSONStreamReader.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/ControlCharacters.h"

namespace geminor {

namespace {

using nlohmann::json;

// The length of the valid UTF-8 sequence that starts at `at`, or 0.
std::size_t validSequenceAt(std::string_view bytes, std::size_t at)
{
    // Plain char may be signed, and a byte such as 0xC3 would then compare as negative; the cast
    // keeps the range tests below right.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char c = byte(at);
    if (c < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, and 0xF5 and above would pass
    // U+10FFFF. They and stray continuation bytes match no branch and leave the length at 0.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        minimum = 0x10000;
    }
    // A sequence cut off by the end of the text is invalid too, and the loop below relies on this
    // test to stay inside the view.
    if (length == 0 || at + length > bytes.size())
        return 0;
    // The lead byte gives its low 5, 4 or 3 bits and each continuation byte adds 6. For C3 A9:
    // 0x03 shifted by 6 is 192, plus 0x29 makes 233, which is U+00E9.
    std::uint32_t scalar = length == 2 ? (c & 0x1Fu) : length == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80)
            return 0;
        scalar = (scalar << 6) | (byte(at + k) & 0x3Fu);
    }
    // The minimum refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800. UTF-16 surrogates
    // are no scalars and are refused as well.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
        return 0;
    return length;
}

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string utf8Repaired(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (const auto length = validSequenceAt(bytes, i)) {
            out.append(bytes, i, length);
            i += length;
        } else {
            // One bad byte gives one replacement of three bytes, and reading resumes at the next
            // byte, so a valid character right after it is kept. E2 82 without its third byte
            // becomes two replacements.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Empty text counts as valid. PlainLine lets bytes above 0x7F through unchecked, so
// takePlainFileLine needs this test to be as strict about paths as the JSON parser is.
bool isValidUTF8(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const auto length = validSequenceAt(bytes, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// A reader of one line in the plain form of takePlainFileLine; every step
// fails on anything outside it.
class PlainLine {
public:
    // The reader copies nothing: the views it hands out point into the line and are good only as
    // long as the line's bytes are.
    explicit PlainLine(std::string_view line) : at_(line.data()), end_(line.data() + line.size()) {}

    bool done() const { return at_ == end_; }
    // Moves on only when the character matches, so after a failed take another character can be
    // tried at the same place.
    bool take(char c)
    {
        if (at_ == end_ || *at_ != c)
            return false;
        ++at_;
        return true;
    }
    // A string without escapes or control characters.
    bool string(std::string_view& out)
    {
        if (!take('"'))
            return false;
        const char* start = at_;
        while (at_ != end_ && *at_ != '"') {
            const auto c = static_cast<unsigned char>(*at_);
            // An escape would have to be decoded, and the result could no longer be a view of the
            // line; such a line is left to the JSON parser.
            if (c < 0x20 || c == '\\')
                return false;
            ++at_;
        }
        // The text ended before a closing quote.
        if (at_ == end_)
            return false;
        out = std::string_view(start, static_cast<std::size_t>(at_ - start));
        ++at_;
        return true;
    }
    // A JSON number's text, checked against the JSON grammar.
    bool number(std::string_view& out, bool& whole)
    {
        const char* start = at_;
        // The minus is optional, so the result is ignored on purpose.
        take('-');
        auto digits = [&] {
            const char* first = at_;
            while (at_ != end_ && *at_ >= '0' && *at_ <= '9')
                ++at_;
            return at_ - first;
        };
        const char* integer = at_;
        const auto count = digits();
        // JSON forbids leading zeros: "0" passes, "07" and "-07" fail. The first digit is looked
        // up after the sign for that reason.
        if (count == 0 || (count > 1 && *integer == '0'))
            return false;
        // Tells how the number is written, not its value: "1e3" is not whole here, although it
        // equals 1000.
        whole = true;
        if (take('.')) {
            whole = false;
            if (digits() == 0)
                return false;
        }
        if (take('e') || take('E')) {
            whole = false;
            if (!take('+'))
                take('-');
            if (digits() == 0)
                return false;
        }
        out = std::string_view(start, static_cast<std::size_t>(at_ - start));
        return true;
    }
    // Compares the length first, so it never reads past the end. What follows the word is not
    // checked here: after "truex" the caller finds the x where it needs a comma or a brace.
    bool boolean(bool& out)
    {
        for (auto [text, value] : {std::pair<std::string_view, bool>{"true", true}, {"false", false}}) {
            if (static_cast<std::size_t>(end_ - at_) >= text.size() && std::string_view(at_, text.size()) == text) {
                at_ += text.size();
                out = value;
                return true;
            }
        }
        return false;
    }

private:
    const char* at_;
    const char* end_;
};

// A whole number without sign of at most 19 digits, which always fits.
std::optional<std::uint64_t> plainUnsigned(std::string_view text, bool whole)
{
    std::uint64_t value = 0;
    // The end pointer of from_chars needs no check, because a whole text from number holds nothing
    // but digits after the sign. A 20-digit value such as 18446744073709551615 fits but is refused
    // here, and unsigned64 reads it from the parsed line instead.
    if (!whole || text.empty() || text.front() == '-' || text.size() > 19 ||
        std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc())
        return std::nullopt;
    return value;
}

// A whole number of at most 18 digits, not "-0".
std::optional<std::int64_t> plainInteger(std::string_view text, bool whole)
{
    std::int64_t value = 0;
    const std::size_t sign = !text.empty() && text.front() == '-' ? 1 : 0;
    // The sign is left out of the digit count, so both signs have the same range, up to
    // 999999999999999999.
    if (!whole || text.size() - sign > 18 || text == "-0" ||
        std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc())
        return std::nullopt;
    return value;
}

// A finite number; whole ones of at most 15 digits, which a double holds exactly.
std::optional<double> plainFinite(std::string_view text, bool whole)
{
    double value = 0;
    // The text must not be empty, since front is read; number only succeeds with at least one
    // digit. "1.5" passes whatever its length, while "1e999" is out of a double's range and is
    // refused.
    if ((whole && text.size() - (text.front() == '-' ? 1 : 0) > 15) || text == "-0" ||
        std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// An unsigned 64-bit value of a JSON number, when it is a whole number that fits.
std::optional<std::uint64_t> unsigned64(const json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    // The parser stores whole numbers without a minus as unsigned and negative ones as signed, so
    // -5 reaches the next branch and is refused there.
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        return value >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(value)) : std::nullopt;
    }
    if (found->is_number_float()) {
        const double value = found->get<double>();
        // The upper bound is 2^64 itself and must be excluded: converting a double outside the
        // target's range is undefined. A number written 1e3 is accepted as 1000, and 1.5 fails the
        // floor test.
        if (std::isfinite(value) && value >= 0 && value < 18446744073709551616.0 && std::floor(value) == value)
            return static_cast<std::uint64_t>(value);
    }
    return std::nullopt;
}

// A signed 64-bit whole number.
std::optional<std::int64_t> integer64(const json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        // Anything above 2^63 - 1 would turn negative in the cast, so it is treated as absent.
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::optional<std::int64_t>(static_cast<std::int64_t>(value))
                   : std::nullopt;
    }
    if (found->is_number_integer())
        return found->get<std::int64_t>();
    if (found->is_number_float()) {
        const double value = found->get<double>();
        // -2^63 is included because it is the smallest int64 and a double holds it exactly; 2^63
        // is one too large and is excluded.
        if (std::isfinite(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0 &&
            std::floor(value) == value)
            return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

// Takes whole numbers as well as fractions. A missing key, another kind of value and a value that
// isn't finite all give the same empty result.
std::optional<double> finiteNumber(const json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_number())
        return std::nullopt;
    const double value = found->get<double>();
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// The pointer goes into the JSON object and is good only while that object lives unchanged. Null
// stands both for a missing key and for a value that isn't a string.
const std::string* text(const json& object, const char* key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

NASHelperError lineTooLong()
{
    return NASHelperError::badResponse("a line longer than " +
                                       std::to_string(NDJSONStreamReader::maximumLineBytes >> 20) + " MiB");
}

NASHelperError pathTooLong()
{
    return NASHelperError::badResponse("the file list names a path longer than " +
                                       std::to_string(kMaximumAgentPathBytes) + " bytes");
}

// What the list is counted as holding for a file of `path`.
std::size_t fileBytes(std::string_view path) { return DiscoverReplyState::bytesPerFile + 2 * path.size(); }

bool fits(const DiscoverReplyState& state, std::size_t bytes)
{
    // The first test keeps the subtraction from wrapping, and comparing with the room left avoids
    // a sum that could overflow. With a bound of 100 and 90 held, 10 more bytes fit and 11 don't.
    return state.heldBytes <= state.maximumBytes && bytes <= state.maximumBytes - state.heldBytes;
}

NASHelperError tooLarge(const DiscoverReplyState& state)
{
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    // A bound of 2097152 reads "2 MiB"; one that is no multiple of a mebibyte, such as 1500, is
    // given in bytes so that rounding doesn't misstate it.
    const auto bound = state.maximumBytes % mebibyte == 0 ? std::to_string(state.maximumBytes / mebibyte) + " MiB"
                                                           : std::to_string(state.maximumBytes) + " bytes";
    return NASHelperError::badResponse("the file list is larger than " + bound);
}

// Why a file record of `path` can't join the list, if it can't: the list is
// full, by its count or its bytes, or the path is longer than any path.
std::optional<NASHelperError> refusedFile(const DiscoverReplyState& state, std::string_view path)
{
    if (state.received >= state.maximumFiles)
        return NASHelperError::badResponse("the file list is longer than " + std::to_string(state.maximumFiles) +
                                           " files");
    if (path.size() > kMaximumAgentPathBytes)
        return pathTooLong();
    if (!fits(state, fileBytes(path)))
        return tooLarge(state);
    return std::nullopt;
}

// Checks nothing itself: refusedFile must have let the path through just before, or the list
// passes its bounds.
void addFile(DiscoverReplyState& state, NASHelperFile file)
{
    ++state.received;
    // The path's size has to be counted before the file is moved into the list on the next line.
    state.heldBytes += fileBytes(file.relativePath);
    state.files.push_back(std::move(file));
}

}  // namespace

// Counts other memory against the same total as the file records, so both share one bound. A
// refusal leaves the state as it was.
std::optional<NASHelperError> holdListingBytes(DiscoverReplyState& state, std::size_t bytes)
{
    if (!fits(state, bytes))
        return tooLarge(state);
    state.heldBytes += bytes;
    return std::nullopt;
}

bool isValidAgentPath(std::string_view path)
{
    if (path.empty() || path.size() > kMaximumAgentPathBytes || path.front() == '/' ||
        path.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        // Each part between slashes is tested: "a/b.txt" passes, while "a//b" and "a/" hold an
        // empty part and "a/../b" holds a step upwards. A name such as "..." is an ordinary one
        // and passes.
        const auto component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component.empty() || component == "." || component == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

// takeRaw may be empty; each line then goes straight to the JSON parser.
NDJSONStreamReader::NDJSONStreamReader(NASHelperClient::LineHandler handle,
                                       NASHelperClient::RawLineHandler takeRaw)
    : handle_(std::move(handle)), takeRaw_(std::move(takeRaw))
{
}

// Has to come before the first piece of the body, because feed decides by the status whether the
// bytes are records or the text of an error.
void NDJSONStreamReader::onStatus(long status) { status_ = status; }

bool NDJSONStreamReader::feed(const char* data, std::size_t size)
{
    // Pieces that still arrive after a problem are dropped, so the first problem is the one finish
    // reports. A false result tells the caller to send no more.
    if (problem_) {
        buffer_.clear();
        return false;
    }
    if (status_ != 200) {
        // Only the start of an error body is shown, and the rest may never end.
        const auto room = maximumErrorBodyBytes - errorBody_.size();
        // With room for 10 more bytes, a piece of 20 adds its first 10 and marks the body as cut.
        // A piece that fills the room exactly isn't a cut, and reading goes on.
        errorBody_.append(data, std::min(size, room));
        if (size > room) {
            errorBodyCut_ = true;
            return false;
        }
        return true;
    }
    // Only the new bytes are searched: the kept start of a line holds no line feed.
    std::size_t from = buffer_.size();
    // If "ab" is held and "c\nd" arrives, the search starts at 2 and finds the line feed at 3;
    // "abc" is handled, and "d" stays as the start of the next line.
    buffer_.append(data, size);
    std::size_t start = 0;
    while (!problem_) {
        const void* found = std::memchr(buffer_.data() + from, '\n', buffer_.size() - from);
        if (!found)
            break;
        const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
        // The line is passed as a place in the buffer, good only during the call: a handler that
        // wants to keep text must copy it.
        handleLine(buffer_.data() + start, end - start);
        start = end + 1;
        from = start;
    }
    if (!problem_) {
        // The handled lines are removed together after the loop; removing them one by one would
        // move the rest of the buffer for each line.
        buffer_.erase(0, start);
        // Bounds a line that has not ended yet, so a stream without line feeds can't grow the
        // buffer without limit. Finished lines are measured in handleLine.
        if (buffer_.size() > maximumLineBytes)
            problem_ = lineTooLong();
    }
    if (problem_) {
        buffer_.clear();
        // clear alone would keep the capacity, which may have grown to the size of a very long
        // line.
        buffer_.shrink_to_fit();
        return false;
    }
    return true;
}

void NDJSONStreamReader::handleLine(const char* data, std::size_t size)
{
    // Blank lines are skipped and don't count as records.
    if (size == 0)
        return;
    ++records_;
    if (size > maximumLineBytes) {
        problem_ = lineTooLong();
        return;
    }
    try {
        // True means the raw handler has dealt with the line. When it returns false it must have
        // left the reply state alone, because the same line is then parsed and handled again and
        // would be counted twice.
        if (takeRaw_ && takeRaw_(std::string_view(data, size)))
            return;
        // The last argument turns the parser's exceptions off; malformed text comes back as a
        // discarded value instead.
        json line = json::parse(data, data + size, nullptr, false);
        // A record must be an object with a string under "t". A type the handlers don't know isn't
        // an error: they pass over it.
        if (line.is_discarded() || !line.is_object() || !text(line, "t")) {
            problem_ = NASHelperError::badResponse("unreadable line");
            return;
        }
        if (auto problem = handle_(line))
            problem_ = std::move(problem);
    } catch (const NASHelperException& exception) {
        problem_ = exception.error();  // a handler's own stop, such as the listing's bound
    } catch (const std::exception&) {
        // The handlers check every access; this only catches allocation failure.
        problem_ = NASHelperError::badResponse("unreadable line");
    }
}

void NDJSONStreamReader::complete(std::optional<NASHelperError> error)
{
    // A transfer error counts only if nothing more exact is known. After a cut error body it is
    // ignored, since feed itself asked for the stop, and finish then reports the HTTP status with
    // the text kept.
    if (error && !problem_ && !errorBodyCut_)
        problem_ = std::move(error);
}

void NDJSONStreamReader::finish() const
{
    // A recorded problem goes before the status, so a transfer that broke off during an error
    // reply is reported as the transfer's error.
    if (problem_)
        throw NASHelperException(*problem_);
    if (status_ == 200)
        return;
    if (status_ == 401)
        throw NASHelperException(NASHelperError::unauthorized());
    std::string_view kept = errorBody_;
    if (errorBodyCut_) {
        // A character the cut split is left out rather than shown as invalid.
        for (std::size_t back = 1; back <= 3 && back <= kept.size(); ++back) {
            const auto at = kept.size() - back;
            // Steps back over continuation bytes to the last byte that starts a character. Three
            // steps are enough, because a split character leaves at most three bytes. If the text
            // ends in E2 82, the second step finds E2, its sequence is incomplete, and both bytes
            // go; a complete last character stays.
            if ((static_cast<unsigned char>(kept[at]) & 0xC0) != 0x80) {
                if (static_cast<unsigned char>(kept[at]) >= 0xC0 && validSequenceAt(kept, at) == 0)
                    kept.remove_suffix(back);
                break;
            }
        }
    }
    std::string body = utf8Repaired(std::string(kept));
    // Repairs lengthen the text: it is cut again, between two characters.
    const std::string_view ellipsis = "\xE2\x80\xA6";
    if (errorBodyCut_ || body.size() > maximumErrorBodyBytes) {
        // The ellipsis takes three bytes, so the text is first shortened by that much and the
        // result stays within the maximum.
        body.resize(platform::prefixAtCharacterBoundary(body, maximumErrorBodyBytes - ellipsis.size()).size());
        body += ellipsis;
    }
    throw NASHelperException(NASHelperError::http(status_, std::move(body)));
}

NASHelperClient::LineHandler parseHashLine(HashReplyState& state, HashKind kind,
                                           const NASHelperClient::OnResult& onResult)
{
    const std::size_t hashLength = kind == HashKind::sha256 ? 64 : 32;
    return [&state, hashLength, &onResult](const json& line) -> std::optional<NASHelperError> {
        const std::string* type = text(line, "t");
        if (!type)
            return std::nullopt;
        if (*type == "h" || *type == "x") {
            const auto id = integer64(line, "id");
            // The order matters: a negative id is refused before the cast, and the range is
            // checked before seen is indexed. With three files, ids 0 to 2 are accepted once each;
            // 3, -1 or a second 1 ends the reply.
            if (!id || *id < 0 || static_cast<std::uint64_t>(*id) >= state.seen.size() ||
                state.seen[static_cast<std::size_t>(*id)])
                return NASHelperError::badResponse("hash result for an unknown or repeated file");
            const auto position = static_cast<std::size_t>(*id);
            state.seen[position] = true;
            // Counts failures as well as digests, since checkHashReplyEnd compares the total with
            // the number of files asked for.
            ++state.answered;
            if (*type == "h") {
                const std::string* hash = text(line, "h");
                const auto size = unsigned64(line, "s");
                const auto inode = unsigned64(line, "i");
                const auto mtime = finiteNumber(line, "m");
                // The agent sends the digest as lower-case hexadecimal, of the kind's length.
                const auto digest = hash && hash->size() == hashLength ? platform::DigestValue::fromHex(*hash)
                                                                       : std::nullopt;
                if (!digest || !size || !inode || !mtime)
                    return NASHelperError::badResponse("incomplete hash line");
                onResult(position, std::pair<platform::DigestValue, FileStamp>{*digest, FileStamp{*size, *inode, *mtime}},
                         std::nullopt);
            } else {
                const std::string* reason = text(line, "error");
                // A file the agent could not hash is an answer, not a failure of the reply: the
                // caller gets the reason, and the other files go on.
                onResult(position, std::nullopt, reason ? *reason : std::string("no reason given"));
            }
        } else if (*type == "e") {
            // Only stored here; checkHashReplyEnd judges it once the reply is over.
            state.end = line;
        }
        return std::nullopt;
    };
}

std::optional<NASHelperError> checkHashReplyEnd(const HashReplyState& state, std::size_t count)
{
    const auto answered = std::to_string(state.answered);
    const auto total = std::to_string(count);
    // Without an end record the reply was cut short, even if the transfer itself ended normally.
    if (!state.end)
        return NASHelperError::badResponse("the hash results ended early (" + answered + " of " + total + " files)");
    auto cancelled = state.end->find("cancelled");
    if (cancelled != state.end->end() && cancelled->is_boolean() && cancelled->get<bool>())
        return NASHelperError::badResponse("the helper stopped hashing");
    const auto files = integer64(*state.end, "files");
    // Both counts must agree with the request: if 10 files were asked for and 10 answered, an end
    // record that says 9 is still refused.
    if (state.answered != count || !files || *files < 0 || static_cast<std::uint64_t>(*files) != count)
        return NASHelperError::badResponse("received " + answered + " hash results for " + total + " files");
    return std::nullopt;
}

NASHelperClient::LineHandler parseDiscoverLine(
    DiscoverReplyState& state, std::function<void(const FileServices::EnumerationProgress&)> progress)
{
    return [&state, progress = std::move(progress)](const json& line) -> std::optional<NASHelperError> {
        const std::string* type = text(line, "t");
        if (!type)
            return std::nullopt;
        if (*type == "f") {
            const std::string* path = text(line, "p");
            const auto size = unsigned64(line, "s");
            const auto mtime = finiteNumber(line, "m");
            const auto device = integer64(line, "d");
            const auto inode = unsigned64(line, "i");
            // The bounds are tested before the fields, so a full list is reported as full even
            // when the record is incomplete. A missing path passes here as empty and is refused by
            // the next test.
            if (auto refused = refusedFile(state, path ? std::string_view(*path) : std::string_view()))
                return refused;
            if (!path || !isValidAgentPath(*path) || !size || !mtime || !device || !inode)
                return NASHelperError::badResponse("incomplete file line");
            // The flag is optional: a missing one, or one of another kind, means false, and a
            // number counts as true unless it is zero.
            bool container = false;
            if (auto flag = line.find("c"); flag != line.end()) {
                if (flag->is_boolean())
                    container = flag->get<bool>();
                else if (flag->is_number())
                    container = flag->get<double>() != 0;
            }
            // The device number keeps its low 32 bits, as the record's field holds.
            const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*device) & 0xFFFF'FFFFu);
            // For the low 32 bits taken above, a device of 4294967298, which is 2^32 + 2, is
            // stored as 2, and -1 stays -1.
            addFile(state, NASHelperFile{*path, *size, platform::Date(*mtime), static_cast<std::int32_t>(low),
                                         *inode, container});
        } else if (*type == "p") {
            if (!progress)
                return std::nullopt;
            FileServices::EnumerationProgress snapshot;
            // Progress is only informative, so a missing or unusable number becomes 0 instead of
            // ending the listing.
            snapshot.filesFound = integer64(line, "files").value_or(0);
            snapshot.directoriesListed = integer64(line, "dirs").value_or(0);
            snapshot.directoriesQueued = integer64(line, kQueuedKey).value_or(0);
            if (const std::string* oldest = text(line, "oldest"); oldest && isValidAgentPath(*oldest))
                snapshot.oldestInFlightPath = *oldest;
            snapshot.oldestInFlightSeconds = finiteNumber(line, "oldestSeconds").value_or(0);
            progress(snapshot);
        } else if (*type == "e") {
            std::vector<std::string> failed;
            if (auto list = line.find("failed"); list != line.end() && list->is_array()) {
                for (const auto& entry : *list) {
                    if (!entry.is_string()) {
                        failed.clear();
                        break;
                    }
                    const auto& folder = entry.get_ref<const std::string&>();
                    if (folder.size() > kMaximumAgentPathBytes)
                        return pathTooLong();
                    // A folder the walk could not read must name a folder: a
                    // malformed one could otherwise make kept results look deleted.
                    if (!folder.empty() && !isValidAgentPath(folder))
                        return NASHelperError::badResponse("incomplete end line");
                    failed.push_back(folder);
                }
            }
            // Set only after the whole list has been checked, so a refused end line leaves the
            // state's earlier value in place.
            state.failed = std::move(failed);
            // -1 marks a missing count and keeps it apart from a listing that announces 0 files.
            state.announced = integer64(line, "files").value_or(-1);
            auto cancelled = line.find("cancelled");
            state.cancelled = cancelled != line.end() && cancelled->is_boolean() && cancelled->get<bool>();
        }
        return std::nullopt;
    };
}

// Reads the common form of a file record without building a JSON object. A false result isn't an
// error: nothing has been changed, and handleLine gives the same line to the JSON parser.
NASHelperClient::RawLineHandler takePlainFileLine(DiscoverReplyState& state)
{
    return [&state](std::string_view line) {
        PlainLine reader(line);
        std::string_view type;
        std::string_view path;
        std::optional<std::uint64_t> size;
        std::optional<double> mtime;
        std::optional<std::int64_t> device;
        std::optional<std::uint64_t> inode;
        std::optional<bool> container;
        bool typed = false;
        bool pathed = false;
        // No white space is accepted anywhere between the parts, so a line with a space after a
        // colon takes the longer way.
        if (!reader.take('{'))
            return false;
        do {
            std::string_view key;
            if (!reader.string(key) || !reader.take(':'))
                return false;
            std::string_view number;
            bool whole = false;
            bool flag = false;
            // A key given twice fails the "not yet seen" test, falls through to the number
            // branches and ends in a false result there.
            if (key == "t" && !typed) {
                typed = reader.string(type);
                if (!typed)
                    return false;
            } else if (key == "p" && !pathed) {
                pathed = reader.string(path);
                if (!pathed)
                    return false;
            } else if (key == "c" && !container) {
                // A flag written as a number is refused here and read by parseDiscoverLine.
                if (!reader.boolean(flag))
                    return false;
                container = flag;
            } else if (!reader.number(number, whole)) {
                return false;
            } else if (key == "s" && !size) {
                // The assignment inside the condition is meant: it stores the value and tests
                // whether there is one.
                if (!(size = plainUnsigned(number, whole)))
                    return false;
            } else if (key == "i" && !inode) {
                if (!(inode = plainUnsigned(number, whole)))
                    return false;
            } else if (key == "d" && !device) {
                if (!(device = plainInteger(number, whole)))
                    return false;
            } else if (key == "m" && !mtime) {
                if (!(mtime = plainFinite(number, whole)))
                    return false;
            } else {
                return false;  // another key, or one given twice
            }
        } while (reader.take(','));
        // A record the list can't take is left to parseDiscoverLine, which
        // says why.
        if (!reader.take('}') || !reader.done() || type != "f" || !pathed || !size || !mtime || !device ||
            !inode || refusedFile(state, path) || !isValidUTF8(path) || !isValidAgentPath(path))
            return false;
        // Must narrow the device number just as parseDiscoverLine does, or the same file would get
        // different records depending on how its line was written.
        const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*device) & 0xFFFF'FFFFu);
        // The path is copied into a string of its own, since the view points into the reader's
        // buffer. This is the first change to the state and comes after the last test that can
        // fail.
        addFile(state, NASHelperFile{std::string(path), *size, platform::Date(*mtime), static_cast<std::int32_t>(low),
                                     *inode, container.value_or(false)});
        return true;
    };
}

}  // namespace geminor
