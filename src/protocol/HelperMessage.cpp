/*
 * Turns requests and replies into bytes and back for the application and its helper. Writing goes
 * through the put overloads into a MessageWriter, whose three append methods either store bytes or
 * just count them. Reading goes through the matching get overloads on a MessageReader, which
 * remembers its first failure: later reads then yield zeros or empty values, so callers check ok()
 * once at the end. Each put and get pair must agree on width and field order, since the bytes
 * carry no field names. decodeRequest ties it together: operation number first, then the matching
 * request's fields.
 */
#include "protocol/HelperMessage.h"

#include <bit>
#include <cstring>

namespace geminor::protocol {

// Emits the low byte first, so 0x0102 at width 2 becomes 02 01. Bits above the width are dropped
// silently, and width may be at most 8, since a 64-bit shift is undefined.
void MessageWriter::putUnsigned(std::uint64_t value, int width)
{
    if (measuring_) {
        measured_ += static_cast<std::size_t>(width);
        return;
    }
    for (int i = 0; i < width; ++i)
        bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void MessageWriter::putBytes(const std::uint8_t* data, std::size_t size)
{
    if (measuring_) {
        measured_ += size;
        return;
    }
    bytes_.insert(bytes_.end(), data, data + size);
}

std::uint8_t MessageReader::getByte()
{
    const std::uint8_t* byte = getBytes(1);
    return byte ? *byte : 0;
}

std::uint64_t MessageReader::getUnsigned(int width)
{
    const std::uint8_t* bytes = getBytes(static_cast<std::size_t>(width));
    std::uint64_t value = 0;
    // Each byte is widened before the shift; as a plain int, shifting by 32 or more would be
    // undefined. After a failed read the loop is skipped and the result is 0.
    for (int i = 0; bytes && i < width; ++i)
        value |= std::uint64_t(bytes[i]) << (8 * i);
    return value;
}

// Dividing what is left avoids the overflow that multiplying a huge count could cause. With 20
// bytes left and a minimum of 9, a count of 2 passes and 3 fails. A minimum of 0 turns the check
// off.
std::size_t MessageReader::getCount(std::size_t minimumElementSize)
{
    std::uint64_t count = getUnsigned(8);
    ++countsRead_;
    std::size_t left = size_ - position_;
    if (!ok_ || (minimumElementSize > 0 && count > left / minimumElementSize)) {
        ok_ = false;
        return 0;
    }
    return static_cast<std::size_t>(count);
}

// A count the message cannot hold fails in getCount first, without setting tooManyElements_, so
// that flag means the count itself was plausible but over the limit.
std::size_t MessageReader::getElementCount(std::size_t minimumElementSize)
{
    std::size_t count = getCount(minimumElementSize);
    if (ok_ && count > maximumElements_) {
        ok_ = false;
        tooManyElements_ = true;
        return 0;
    }
    return count;
}

const std::uint8_t* MessageReader::getBytes(std::size_t size)
{
    // position_ never passes size_, so the subtraction cannot wrap, whereas position_ + size
    // could.
    if (!ok_ || size > size_ - position_) {
        ok_ = false;
        return nullptr;
    }
    // The pointer leads into the message's own buffer, so it is good only while that buffer lives
    // unchanged.
    const std::uint8_t* start = data_ + position_;
    position_ += size;
    return start;
}

namespace wire {

void put(MessageWriter& out, bool value) { out.putByte(value ? 1 : 0); }
void put(MessageWriter& out, std::uint16_t value) { out.putUnsigned(value, 2); }
void put(MessageWriter& out, std::uint32_t value) { out.putUnsigned(value, 4); }
// The unsigned cast keeps the bit pattern: -1 travels as four FF bytes, and get turns it back.
void put(MessageWriter& out, std::int32_t value) { out.putUnsigned(static_cast<std::uint32_t>(value), 4); }
void put(MessageWriter& out, std::uint64_t value) { out.putUnsigned(value, 8); }
void put(MessageWriter& out, std::int64_t value) { out.putUnsigned(static_cast<std::uint64_t>(value), 8); }
void put(MessageWriter& out, double value) { out.putUnsigned(std::bit_cast<std::uint64_t>(value), 8); }
void put(MessageWriter& out, platform::Date value) { put(out, value.timeIntervalSince1970()); }

void put(MessageWriter& out, const std::string& value)
{
    out.putUnsigned(value.size(), 8);
    out.putBytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
}

void put(MessageWriter& out, const Bytes& value)
{
    out.putUnsigned(value.size(), 8);
    out.putBytes(value.data(), value.size());
}

// The variant's index is the wire kind, a std::string being 5, so reordering PropertyValue's
// alternatives changes the format.
void put(MessageWriter& out, const PropertyValue& value)
{
    out.putByte(static_cast<std::uint8_t>(value.index()));
    std::visit([&](const auto& alternative) { put(out, alternative); }, value);
}

// The entry's two kind flags travel as they did when the entry was a
// dictionary: a folder is never a link.
void put(MessageWriter& out, const EnumerationEntry& value)
{
    put(out, value.path);
    put(out, value.fileSize);
    put(out, value.modificationDate);
    put(out, value.isDirectory());
    put(out, value.isSymbolicLink());
    put(out, value.isInProtectedContainer);
    put(out, value.deviceID);
    put(out, value.inode);
}

void get(MessageReader& in, bool& value) { value = in.getByte() != 0; }
void get(MessageReader& in, std::uint16_t& value) { value = static_cast<std::uint16_t>(in.getUnsigned(2)); }
void get(MessageReader& in, std::uint32_t& value) { value = static_cast<std::uint32_t>(in.getUnsigned(4)); }
void get(MessageReader& in, std::int32_t& value)
{
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.getUnsigned(4)));
}
void get(MessageReader& in, std::uint64_t& value) { value = in.getUnsigned(8); }
void get(MessageReader& in, std::int64_t& value) { value = static_cast<std::int64_t>(in.getUnsigned(8)); }
void get(MessageReader& in, double& value) { value = std::bit_cast<double>(in.getUnsigned(8)); }

void get(MessageReader& in, platform::Date& value)
{
    double seconds = 0;
    get(in, seconds);
    value = platform::Date(seconds);
}

void get(MessageReader& in, std::string& value)
{
    // The length is checked against the remaining bytes before anything is copied. On failure the
    // string ends up empty, not with its old content.
    std::size_t size = in.getCount(1);
    const std::uint8_t* bytes = in.getBytes(size);
    value.assign(bytes ? reinterpret_cast<const char*>(bytes) : "", bytes ? size : 0);
}

void get(MessageReader& in, Bytes& value)
{
    std::size_t size = in.getCount(1);
    const std::uint8_t* bytes = in.getBytes(size);
    // On failure both ends are null, an empty range that clears the value.
    value.assign(bytes, bytes ? bytes + size : bytes);
}

void get(MessageReader& in, EnumerationEntry& value)
{
    bool isDirectory = false;
    bool isSymbolicLink = false;
    get(in, value.path);
    get(in, value.fileSize);
    get(in, value.modificationDate);
    get(in, isDirectory);
    get(in, isSymbolicLink);
    get(in, value.isInProtectedContainer);
    get(in, value.deviceID);
    get(in, value.inode);
    // The directory flag is tested first, so a message with both flags set yields a directory.
    value.kind = isDirectory      ? platform::FileKind::directory
                 : isSymbolicLink ? platform::FileKind::symbolicLink
                                  : platform::FileKind::file;
}

namespace {

template <std::size_t... I>
bool getAlternative(MessageReader& in, std::size_t kind, PropertyValue& value, std::index_sequence<I...>)
{
    return ((kind == I ? (get(in, value.emplace<I>()), true) : false) || ...);
}

template <std::size_t... I>
bool getRequest(MessageReader& in, std::size_t index, HelperRequest& request, std::index_sequence<I...>)
{
    return ((index == I ? (get(in, request.emplace<I>()), true) : false) || ...);
}

template <std::size_t... I>
void emptyRequest(std::size_t index, HelperRequest& request, std::index_sequence<I...>)
{
    ((index == I ? (request.emplace<I>(), true) : false) || ...);
}

}  // namespace

void get(MessageReader& in, PropertyValue& value)
{
    std::size_t kind = in.getByte();
    // ok() comes first because a failed getByte returns 0, which is also the valid kind for bool.
    if (!in.ok() ||
        !getAlternative(in, kind, value, std::make_index_sequence<std::variant_size_v<PropertyValue>>()))
        in.fail();
}

std::optional<HelperOperation> getOperation(MessageReader& in)
{
    std::uint16_t number = 0;
    get(in, number);
    // Refusing 0 here also keeps decodeRequest's subtraction of 1 from wrapping.
    if (!in.ok() || number < 1 || number > helperOperationCount)
        return std::nullopt;
    return static_cast<HelperOperation>(number);
}

}  // namespace wire

std::optional<HelperRequest> decodeRequest(const Bytes& message)
{
    // The largest size_t as limit means no count can exceed it, so tooManyElements stays false.
    return decodeRequest(message, static_cast<std::size_t>(-1)).request;
}

DecodedRequest decodeRequest(const Bytes& message, std::size_t maximumElements)
{
    MessageReader in(message);
    in.limitElements(maximumElements);
    std::optional<HelperOperation> operation = wire::getOperation(in);
    if (!operation)
        return {};
    HelperRequest request;
    // Operations start at 1 and alternatives at 0: createDirectory is 4 and sits at index 3.
    const auto index = static_cast<std::size_t>(*operation) - 1;
    constexpr auto alternatives = std::make_index_sequence<std::variant_size_v<HelperRequest>>();
    wire::getRequest(in, index, request, alternatives);
    // This must precede the ok() test, because an excessive count fails the reader too and would
    // otherwise look like a malformed message. Emplacing the request afresh discards fields
    // already read.
    if (in.tooManyElements()) {
        wire::emptyRequest(index, request, alternatives);
        return {std::move(request), true};
    }
    if (!in.ok() || !in.atEnd())
        return {};
    // For a checkFilesExist request with three paths the count is 4: the list and its three
    // strings.
    return {std::move(request), false, in.countsRead()};
}

}  // namespace geminor::protocol
