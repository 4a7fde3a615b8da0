/*
 * Decodes an export of duplicate sets from JSON, held in memory or in a file, into a
 * HerdlineDuplicateExport or an error text that names the position. The parser's events reach a
 * reader that keeps a stack of the open objects and arrays; the innermost one and its current key
 * decide which field a value fills. Limits on depth, counts and text lengths are checked as values
 * arrive, so reading stops at the first misfit. A file goes through the same parser by way of a
 * bounded buffer, whose own reason for ending the input takes precedence over the parser's result.
 */
#include "model/HerdlineExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <limits>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "platform/ControlCharacters.h"
#include "platform/FileDescriptor.h"

namespace geminor {

namespace {

using Json = nlohmann::json;
using Result = platform::Expected<HerdlineDuplicateExport, std::string>;

// Where a value goes, from the object or array it stands in and its key.
enum class Slot {
    // `ignored` stands for an unlisted key and for everything nested below it.
    document, jobID, side, root, sets, kind, filespace, service, subpath, workerMount,
    set, hash, size, count, paths, path, ignored
};

// The SAX events of nlohmann's parser written straight into the records, so
// that no document tree of the whole file is ever built. Any event that does
// not fit stops the parser with `error` set.
class ExportReader {
public:
    // Filled while parsing, so it is incomplete until the parser is through; parse() hands it out
    // only on success.
    HerdlineDuplicateExport result;
    // Empty until something fails; parse_error() keeps a text that is already here.
    std::string error;

    bool null() { return scalar(Value::null); }
    bool boolean(bool) { return scalar(Value::boolean); }
    // The parser reports negative integers here and the others through number_unsigned: -5 comes
    // here, 5 goes there. The value is parked in a member because scalar() is passed only the
    // type.
    bool number_integer(Json::number_integer_t value)
    {
        integer_ = value;
        return scalar(Value::integer);
    }
    bool number_unsigned(Json::number_unsigned_t value)
    {
        unsigned_ = value;
        return scalar(Value::unsignedInteger);
    }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(Value::fraction); }
    bool string(Json::string_t& value)
    {
        // Points at the parser's own string, which is good only during this event; text() takes
        // the value before the event returns.
        string_ = &value;
        return scalar(Value::string);
    }
    bool binary(Json::binary_t&) { return scalar(Value::other); }

    bool start_object(std::size_t) { return startContainer(true); }
    bool start_array(std::size_t) { return startContainer(false); }
    bool key(Json::string_t& name)
    {
        // Checked before the key is stored, so that an oversized key is never copied whole into
        // the frame.
        if (name.size() > HerdlineDuplicateExport::maximumTextBytes) {
            frames_.back().key = name.substr(0, quotedKeyBytes + 4);  // enough to be quoted as cut
            return fail("key longer than " + std::to_string(HerdlineDuplicateExport::maximumTextBytes) + " bytes");
        }
        frames_.back().key = name;
        return true;
    }
    bool end_object() { return endContainer(); }
    bool end_array() { return endContainer(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& exception)
    {
        if (!error.empty())
            return false;
        // The parser's text quotes the bytes it last read, which may be anything.
        std::string reason = exception.what();
        // Keeps the middle of the parser's message: "... while parsing value - invalid literal;
        // last read: 'tx'" becomes "invalid literal".
        const auto dash = reason.find(" - ");
        reason = dash == std::string::npos ? std::string("syntax error") : reason.substr(dash + 3);
        const auto lastRead = reason.find("; last read");
        if (lastRead != std::string::npos)
            reason.erase(lastRead);
        error = "file: invalid JSON at byte " + std::to_string(position) + ": " + platform::quotedExcerpt(reason);
        return false;
    }

    // Required keys of the top-level object, once the parser is through.
    bool finished() const { return topSeen_; }

private:
    enum class Value { null, boolean, integer, unsignedInteger, fraction, string, other };

    // One open object or array, pushed by startContainer() and popped by endContainer(). Between
    // the two, `key` or `index` gives the position that where() prints, which is why some checks
    // overwrite `key` before they fail.
    struct Frame {
        Slot slot;                // what this object or array is
        bool isObject;
        std::string key;          // objects: the key of the value being read
        std::size_t index = 0;    // arrays: the index of the element being read
        std::vector<std::string> seen;  // objects: the listed keys met so far
    };

    // The meaning of a key depends on the object around it: "kind" is a field inside
    // "filesystem_root" but is ignored at the top level. With no frame open the value is the
    // document itself. Inside an ignored container the default case keeps everything ignored, even
    // keys that are listed elsewhere.
    Slot slotOfNext() const
    {
        if (frames_.empty())
            return Slot::document;
        const auto& frame = frames_.back();
        const auto& name = frame.key;
        switch (frame.slot) {
        case Slot::document:
            if (name == "job_id") return Slot::jobID;
            if (name == "side") return Slot::side;
            if (name == "filesystem_root") return Slot::root;
            if (name == "sets") return Slot::sets;
            return Slot::ignored;
        case Slot::root:
            if (name == "kind") return Slot::kind;
            if (name == "filespace") return Slot::filespace;
            if (name == "service") return Slot::service;
            if (name == "subpath") return Slot::subpath;
            if (name == "worker_mount") return Slot::workerMount;
            return Slot::ignored;
        case Slot::sets:
            return Slot::set;
        case Slot::set:
            if (name == "hash") return Slot::hash;
            if (name == "size") return Slot::size;
            if (name == "count") return Slot::count;
            if (name == "paths") return Slot::paths;
            return Slot::ignored;
        case Slot::paths:
            return Slot::path;
        default:
            return Slot::ignored;
        }
    }

    // "sets[3].paths[0]": the position of the value being read. Keys come
    // from the file, so each is quoted short and so is the whole position.
    std::string where() const
    {
        // Goes from the outermost frame inward. With "sets" as the top-level key, index 3 in the
        // array and "size" in the set, the parts join to sets[3].size.
        std::string text;
        for (const auto& frame : frames_) {
            if (frame.isObject) {
                if (!text.empty())
                    text += '.';
                text += platform::quotedExcerpt(frame.key, quotedKeyBytes);
            } else {
                text += '[' + std::to_string(frame.index) + ']';
            }
        }
        return text.empty() ? std::string("file") : platform::quotedExcerpt(text);
    }

    // Returns false so that callers can pass it straight on, which stops the parser. It must run
    // while the frames still describe the offending value, so before a frame is popped or an index
    // moves on.
    bool fail(const std::string& what)
    {
        error = where() + ": " + what;
        return false;
    }

    // Marks a listed key as met; a second value for it is refused rather
    // than silently merged or replaced.
    bool noteKey(Slot slot)
    {
        // Unlisted keys may repeat, and array elements have no key to compare.
        if (slot == Slot::ignored || frames_.empty() || !frames_.back().isObject)
            return true;
        auto& seen = frames_.back().seen;
        if (std::find(seen.begin(), seen.end(), frames_.back().key) != seen.end())
            return fail("duplicate key");
        seen.push_back(frames_.back().key);
        return true;
    }

    // Runs after a scalar and after a closed container alike, so the index counts elements of both
    // sorts. In an object nothing needs to move, since the next key overwrites the last one.
    void afterValue()
    {
        if (!frames_.empty() && !frames_.back().isObject)
            ++frames_.back().index;
    }

    // Valid only for slots inside a set: startContainer() appends the set before any of its keys
    // can arrive. currentRoot() relies on the same order for the root.
    HerdlineDuplicateExport::DuplicateSet& currentSet() { return result.sets.back(); }
    HerdlineDuplicateExport::FilesystemRoot& currentRoot() { return *result.filesystemRoot; }

    // Slot::document needs no entry, because scalar() and startContainer() word that error
    // themselves.
    static std::string typeName(Slot slot)
    {
        switch (slot) {
        case Slot::jobID:
        case Slot::count:
            return "an integer";
        case Slot::size:
            return "a non-negative integer";
        case Slot::root:
        case Slot::set:
            return "an object";
        case Slot::sets:
        case Slot::paths:
            return "an array";
        default:
            return "a string";
        }
    }

    bool wrongType(Slot slot, Value value)
    {
        if (value == Value::null)
            return fail("must not be null");
        return fail("expected " + typeName(slot));
    }

    // A text that is kept: never with a NUL, which no path or key can hold,
    // and never longer than its limit. The texts that name the root (and
    // become a folder, a settings key and the words of a question) hold no
    // control character either.
    bool text(Slot slot, std::string& target)
    {
        // A reference into the parser's string, moved from only once every check has passed.
        auto& value = *string_;
        if (value.find('\0') != std::string::npos)
            return fail("contains a NUL character");
        // The limit counts bytes, not characters, and a text of exactly that length is accepted.
        const auto limit = limitOf(slot);
        if (value.size() > limit)
            return fail("longer than " + std::to_string(limit) + " bytes");
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 there and
        // count as a control character. Tabs and line breaks are refused along with the rest.
        if ((slot == Slot::filespace || slot == Slot::workerMount || slot == Slot::subpath) &&
            std::any_of(value.begin(), value.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }))
            return fail("contains a control character");
        target = std::move(value);
        return true;
    }

    static std::size_t limitOf(Slot slot)
    {
        switch (slot) {
        case Slot::path:
        case Slot::workerMount:
        case Slot::subpath:
            return HerdlineDuplicateExport::maximumPathBytes;
        case Slot::filespace:
            return HerdlineDuplicateExport::maximumFilespaceBytes;
        default:
            return HerdlineDuplicateExport::maximumTextBytes;
        }
    }

    // Takes both integer forms the parser reports. 9223372036854775807 fits; one more is refused,
    // since the cast could not keep its value. Numbers written as 5.0 or 1e3 arrive as fractions
    // and are a wrong type.
    bool signedInteger(Slot slot, Value value, std::int64_t& target)
    {
        if (value == Value::integer) {
            target = integer_;
            return true;
        }
        if (value == Value::unsignedInteger) {
            if (unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail("outside the range of a signed 64-bit integer");
            target = static_cast<std::int64_t>(unsigned_);
            return true;
        }
        return wrongType(slot, value);
    }

    // The order matters: a repeated key is refused before assign() could overwrite the first
    // value, and the index moves only after assign(), so that an error names the element it
    // belongs to.
    bool scalar(Value value)
    {
        const auto slot = slotOfNext();
        if (slot == Slot::document)
            return fail("expected a JSON object");
        if (!noteKey(slot))
            return false;
        const bool ok = assign(slot, value);
        afterValue();
        return ok;
    }

    // Stores one scalar, or refuses it when its slot wants another type. The default case catches
    // a scalar standing where a set or an array belongs.
    bool assign(Slot slot, Value value)
    {
        const bool isString = value == Value::string;
        switch (slot) {
        case Slot::ignored:
            return true;
        case Slot::jobID:
            return signedInteger(slot, value, result.jobID);
        case Slot::count:
            return signedInteger(slot, value, currentSet().count);
        case Slot::size:
            if (value == Value::unsignedInteger) {
                // No file holds more bytes than a signed 64-bit offset counts,
                // and the database keeps sizes as such.
                if (unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return fail("outside the range of a signed 64-bit integer");
                currentSet().size = unsigned_;
                return true;
            }
            // Negative numbers are refused here, but -0 arrives as a signed integer of value 0 and
            // is taken as size 0.
            if (value == Value::integer && integer_ >= 0) {
                currentSet().size = static_cast<std::uint64_t>(integer_);
                return true;
            }
            return value == Value::null ? fail("must not be null") : fail("expected a non-negative integer");
        case Slot::root:
            // An absent or null root are the same: nothing to resolve against.
            return value == Value::null ? true : wrongType(slot, value);
        case Slot::filespace:
        case Slot::service: {
            // Null leaves the field unset, the same as an absent key, while an empty string sets
            // it to an empty text.
            if (value == Value::null)
                return true;
            if (!isString)
                return wrongType(slot, value);
            auto& target = slot == Slot::filespace ? currentRoot().filespace : currentRoot().service;
            // The field must hold a string before text() can write into it.
            target.emplace();
            return text(slot, *target);
        }
        case Slot::side:
            return isString ? text(slot, result.side) : wrongType(slot, value);
        case Slot::kind:
            return isString ? text(slot, currentRoot().kind) : wrongType(slot, value);
        case Slot::subpath:
            return isString ? text(slot, currentRoot().subpath) : wrongType(slot, value);
        case Slot::workerMount:
            return isString ? text(slot, currentRoot().workerMount) : wrongType(slot, value);
        case Slot::hash:
            return isString ? text(slot, currentSet().hash) : wrongType(slot, value);
        case Slot::path: {
            if (!isString)
                return wrongType(slot, value);
            // Counted before the list grows, so the limit also bounds the memory used.
            if (!countPath())
                return false;
            auto& paths = currentSet().paths;
            paths.emplace_back();
            return text(slot, paths.back());
        }
        default:
            return wrongType(slot, value);
        }
    }

    // The limit covers the whole export and not each set: the counter is not reset when a new set
    // starts.
    bool countPath()
    {
        if (pathCount_ == HerdlineDuplicateExport::maximumPaths)
            return fail("more than " + std::to_string(HerdlineDuplicateExport::maximumPaths) + " paths in the export");
        ++pathCount_;
        return true;
    }

    // Opens an object or array: depth first, then duplicate key, then type, and only then the
    // record and its frame. A failure in any of these leaves the stack as it was, so the error
    // names the place where the container stands.
    bool startContainer(bool isObject)
    {
        if (frames_.size() >= HerdlineDuplicateExport::maximumDepth)
            return fail("nested deeper than " + std::to_string(HerdlineDuplicateExport::maximumDepth) + " levels");
        auto slot = slotOfNext();
        if (!noteKey(slot))
            return false;
        // An ignored container still gets a frame, so that its end event has one to pop and the
        // depth limit counts it too.
        if (slot == Slot::ignored) {
            frames_.push_back({Slot::ignored, isObject, {}, 0, {}});
            return true;
        }
        // Slots for scalars are in neither list, so an object given for "hash" fails with
        // "expected a string".
        const bool wantsObject = slot == Slot::document || slot == Slot::root || slot == Slot::set;
        const bool wantsArray = slot == Slot::sets || slot == Slot::paths;
        if ((isObject && !wantsObject) || (!isObject && !wantsArray)) {
            if (slot == Slot::document)
                return fail("expected a JSON object");
            return fail("expected " + typeName(slot));
        }
        switch (slot) {
        case Slot::root:
            // Created before the frame is pushed, because the keys inside write through
            // currentRoot().
            result.filesystemRoot.emplace();
            break;
        case Slot::set:
            if (result.sets.size() == HerdlineDuplicateExport::maximumSets)
                return fail("more than " + std::to_string(HerdlineDuplicateExport::maximumSets) + " sets");
            result.sets.emplace_back();
            break;
        default:
            break;
        }
        frames_.push_back({slot, isObject, {}, 0, {}});
        return true;
    }

    // The checks run while the frame is still open, since their errors take the position from it.
    // After the pop, `frame` no longer refers to anything, and the enclosing array, if there is
    // one, moves on to its next element.
    bool endContainer()
    {
        auto& frame = frames_.back();
        if (!missingKeys(frame))
            return false;
        if (frame.slot == Slot::root) {
            // Mount and subpath make one folder path, bounded like any path.
            const auto& root = currentRoot();
            // The extra 1 is the slash between the parts: "/mnt" with "a/b" gives 4 + 1 + 3 = 8.
            // An empty subpath adds no slash and leaves 4.
            const auto joined = root.workerMount.size() + (root.subpath.empty() ? 0 : 1 + root.subpath.size());
            if (joined > HerdlineDuplicateExport::maximumPathBytes) {
                // Makes the error name "subpath" instead of whichever key came last in the object.
                frame.key = "subpath";
                return fail("with worker_mount longer than " +
                            std::to_string(HerdlineDuplicateExport::maximumPathBytes) + " bytes");
            }
        }
        // The top-level object has closed with its required keys present, which finished()
        // reports.
        if (frame.slot == Slot::document)
            topSeen_ = true;
        frames_.pop_back();
        afterValue();
        return true;
    }

    // Only presence counts here; the types were checked as the values arrived. "filesystem_root",
    // "filespace" and "service" are in no list and may be absent.
    bool missingKeys(Frame& frame)
    {
        static const std::vector<std::string> documentKeys{"job_id", "side", "sets"};
        static const std::vector<std::string> rootKeys{"kind", "subpath", "worker_mount"};
        static const std::vector<std::string> setKeys{"hash", "size", "count", "paths"};
        const std::vector<std::string>* required = nullptr;
        switch (frame.slot) {
        case Slot::document:
            required = &documentKeys;
            break;
        case Slot::root:
            required = &rootKeys;
            break;
        case Slot::set:
            required = &setKeys;
            break;
        default:
            return true;
        }
        // The first missing key in list order is reported: a set with only "hash" and "size" fails
        // on "count".
        for (const auto& name : *required) {
            if (std::find(frame.seen.begin(), frame.seen.end(), name) == frame.seen.end()) {
                frame.key = name;
                return fail("required key missing");
            }
        }
        return true;
    }

    // The outermost container comes first, and the back is the one being read.
    std::vector<Frame> frames_;
    std::size_t pathCount_ = 0;
    bool topSeen_ = false;
    // The latest number or string from the parser. Each is meaningful only while the Value passed
    // to scalar() names its type.
    Json::number_integer_t integer_ = 0;
    Json::number_unsigned_t unsigned_ = 0;
    Json::string_t* string_ = nullptr;
    static constexpr std::size_t quotedKeyBytes = 64;
};

// Runs one reader over a text or a stream. Exceptions become error texts as well, so callers have
// a single way to learn of a failure.
template <class Input>
Result parse(Input&& input)
{
    ExportReader reader;
    try {
        const bool parsed = Json::sax_parse(std::forward<Input>(input), &reader);
        // A parser that reports success is not enough: the top-level object must also have been
        // closed by the reader.
        if (!parsed || !reader.finished())
            return platform::Unexpected{reader.error.empty() ? std::string("file: invalid JSON") : reader.error};
    } catch (const std::exception& exception) {
        return platform::Unexpected{"file: " + platform::quotedExcerpt(exception.what())};
    }
    return std::move(reader.result);
}

// Reads a descriptor through a fixed buffer and ends the input once more than
// `budget` bytes came, so a file that grows after it was measured still
// cannot make the parser read without bound.
class BoundedFileBuffer : public std::streambuf {
public:
    // The descriptor is borrowed and not closed here. `shouldStop` is kept by reference, so the
    // caller's function must outlive this buffer.
    BoundedFileBuffer(int fd, std::uint64_t budget, const std::function<bool()>& shouldStop)
        : fd_(fd), budget_(budget), shouldStop_(shouldStop)
    {
    }
    bool exceeded() const { return exceeded_; }
    bool stopped() const { return stopped_; }
    const std::string& readError() const { return readError_; }

protected:
    // Refills the buffer once the parser has used it up. Each way of ending looks like the end of
    // the file to the parser, so the cause is recorded for decodeFile() to ask about.
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        // An ended input stays ended; without this a further call would read on past the stop.
        if (exceeded_ || stopped_ || !readError_.empty())
            return traits_type::eof();
        // Asked once before each refill, so a stop takes effect after at most one more buffer of
        // input.
        if (shouldStop_ && shouldStop_()) {
            stopped_ = true;
            return traits_type::eof();
        }
        ssize_t count = 0;
        // A read interrupted by a signal is tried again and not reported as an error.
        do {
            count = ::read(fd_, buffer_, sizeof buffer_);
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            readError_ = std::strerror(errno);
            return traits_type::eof();
        }
        if (count == 0)
            return traits_type::eof();
        total_ += static_cast<std::uint64_t>(count);
        // The chunk that crosses the budget is dropped whole. With a budget of 100000, a first
        // read of 65536 bytes passes and a second one makes 131072 and ends the input. Exactly
        // `budget` bytes are still allowed.
        if (total_ > budget_) {
            exceeded_ = true;
            return traits_type::eof();
        }
        setg(buffer_, buffer_, buffer_ + count);
        return traits_type::to_int_type(*gptr());
    }

private:
    int fd_;
    std::uint64_t budget_;
    const std::function<bool()>& shouldStop_;
    std::uint64_t total_ = 0;
    bool exceeded_ = false;
    bool stopped_ = false;
    std::string readError_;
    // The parser reads straight from this array, and each refill overwrites it.
    char buffer_[64 * 1024];
};

// Shared by the checks on text, on measured size and on bytes read. The figure is written out, so
// it has to change together with maximumFileSize.
const std::string tooLarge = "file: larger than 512 MiB";

}  // namespace

Result HerdlineDuplicateExport::decode(std::string_view text)
{
    if (text.size() > maximumFileSize)
        return platform::Unexpected{tooLarge};
    return parse(text);
}

// Type and size are taken from the open descriptor and not from the path, so the file examined is
// the file read even if the path is replaced meanwhile.
Result HerdlineDuplicateExport::decodeFile(const std::filesystem::path& file, const std::function<bool()>& shouldStop)
{
    // Non-blocking, so that a named pipe chosen by mistake is refused below
    // instead of waiting for a writer.
    platform::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return platform::Unexpected{"file: " + std::string(std::strerror(errno))};
    struct ::stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return platform::Unexpected{"file: " + std::string(std::strerror(errno))};
    if (!S_ISREG(status.st_mode))
        return platform::Unexpected{std::string("file: not a regular file")};
    // Refuses a large file before any of it is read; the buffer applies the same limit again to
    // the bytes that really come.
    if (static_cast<std::uint64_t>(status.st_size) > maximumFileSize)
        return platform::Unexpected{tooLarge};
    // Only the opening had to be non-blocking. If the flags cannot be read or set, reading goes on
    // with them as they are.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

    BoundedFileBuffer buffer(fd.get(), maximumFileSize, shouldStop);
    std::istream stream(&buffer);
    auto result = parse(stream);
    // The buffer is asked before the result is used: a cut input may look like broken JSON, or
    // like a complete document if the cut falls after the last brace. At most one of the three
    // causes is set, because underflow() reads no further after the first.
    if (buffer.stopped())
        return platform::Unexpected{std::string(stoppedText)};
    if (buffer.exceeded())
        return platform::Unexpected{tooLarge};
    if (!buffer.readError().empty())
        return platform::Unexpected{"file: " + buffer.readError()};
    return result;
}

}  // namespace geminor
