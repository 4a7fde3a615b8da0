#pragma once

#include "protocol/HelperToolProtocol.h"

#include <optional>
#include <utility>

// The wire form of helper requests and replies. A message is the operation
// number (2 bytes) followed by the message's fields in order:
//   integers         little-endian, at their own width; bool one byte (any non-zero is true)
//   double, Date     the 8 bytes of the IEEE-754 value, little-endian
//   string, Bytes    8-byte length, then the bytes as they are (no terminator, no re-coding)
//   list             8-byte count, then the elements
//   map              8-byte count, then key and value pairs in key order
//   PropertyValue    1-byte kind (its index), then the value
//   EnumerationEntry path, fileSize, modificationDate, isDirectory, isSymbolicLink,
//                    isInProtectedContainer, deviceID, inode
// Decoding refuses anything malformed: a wrong operation number, lengths past
// the end, an unknown kind, bytes left over. All functions are pure and
// thread-safe.
namespace geminor::protocol {

// Writes a message; a measuring writer only counts the bytes, so a message
// can be built in a buffer of its exact size (a reply may carry megabytes of
// file data, which a growing buffer would copy again and again).
class MessageWriter {
public:
    enum class Mode { write, measure };
    explicit MessageWriter(Mode mode = Mode::write) : measuring_(mode == Mode::measure) {}

    void reserve(std::size_t size) { bytes_.reserve(size); }
    void putByte(std::uint8_t value)
    {
        if (measuring_)
            ++measured_;
        else
            bytes_.push_back(value);
    }
    void putUnsigned(std::uint64_t value, int width);
    void putBytes(const std::uint8_t* data, std::size_t size);
    std::size_t size() const { return measuring_ ? measured_ : bytes_.size(); }
    Bytes take() { return std::move(bytes_); }

private:
    bool measuring_ = false;
    std::size_t measured_ = 0;
    Bytes bytes_;
};

class MessageReader {
public:
    explicit MessageReader(const Bytes& bytes) : data_(bytes.data()), size_(bytes.size()) {}

    bool ok() const { return ok_; }
    bool atEnd() const { return position_ == size_; }
    std::uint8_t getByte();
    std::uint64_t getUnsigned(int width);
    // A length or count, refused (reader fails) when it exceeds what is left
    // times `minimumElementSize`, so a forged count cannot make us allocate.
    std::size_t getCount(std::size_t minimumElementSize);
    // The count of a list's or map's elements: as getCount, and refused too
    // (tooManyElements() then says so) above the limit set with limitElements.
    std::size_t getElementCount(std::size_t minimumElementSize);
    void limitElements(std::size_t most) { maximumElements_ = most; }
    bool tooManyElements() const { return tooManyElements_; }
    // How many lengths and counts were read: one for each string, byte
    // string, list and map.
    std::size_t countsRead() const { return countsRead_; }
    const std::uint8_t* getBytes(std::size_t size);
    void fail() { ok_ = false; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    bool ok_ = true;
    std::size_t maximumElements_ = static_cast<std::size_t>(-1);
    bool tooManyElements_ = false;
    std::size_t countsRead_ = 0;
};

namespace wire {

void put(MessageWriter& out, bool value);
void put(MessageWriter& out, std::uint16_t value);
void put(MessageWriter& out, std::uint32_t value);
void put(MessageWriter& out, std::int32_t value);
void put(MessageWriter& out, std::uint64_t value);
void put(MessageWriter& out, std::int64_t value);
void put(MessageWriter& out, double value);
void put(MessageWriter& out, platform::Date value);
void put(MessageWriter& out, const std::string& value);
void put(MessageWriter& out, const Bytes& value);
void put(MessageWriter& out, const PropertyValue& value);
void put(MessageWriter& out, const EnumerationEntry& value);

void get(MessageReader& in, bool& value);
void get(MessageReader& in, std::uint16_t& value);
void get(MessageReader& in, std::uint32_t& value);
void get(MessageReader& in, std::int32_t& value);
void get(MessageReader& in, std::uint64_t& value);
void get(MessageReader& in, std::int64_t& value);
void get(MessageReader& in, double& value);
void get(MessageReader& in, platform::Date& value);
void get(MessageReader& in, std::string& value);
void get(MessageReader& in, Bytes& value);
void get(MessageReader& in, PropertyValue& value);
void get(MessageReader& in, EnumerationEntry& value);

template <class T>
concept HasFields = requires(T value) { value.fields(); };

// Declared before any is defined, so each can use the others.
template <HasFields T>
void put(MessageWriter& out, const T& value);
template <HasFields T>
void get(MessageReader& in, T& value);
template <class T>
void put(MessageWriter& out, const std::vector<T>& list);
template <class T>
void get(MessageReader& in, std::vector<T>& list);
template <class T>
void put(MessageWriter& out, const std::map<std::string, T>& map);
template <class T>
void get(MessageReader& in, std::map<std::string, T>& map);

template <HasFields T>
void put(MessageWriter& out, const T& value)
{
    std::apply([&](const auto&... field) { (put(out, field), ...); }, value.fields());
}

template <HasFields T>
void get(MessageReader& in, T& value)
{
    std::apply([&](auto&... field) { (get(in, field), ...); }, value.fields());
}

template <class T>
void put(MessageWriter& out, const std::vector<T>& list)
{
    out.putUnsigned(list.size(), 8);
    for (const auto& element : list)
        put(out, element);
}

template <class T>
void get(MessageReader& in, std::vector<T>& list)
{
    std::size_t count = in.getElementCount(1);
    list.clear();
    list.reserve(count);
    for (std::size_t i = 0; i < count && in.ok(); ++i)
        get(in, list.emplace_back());
}

template <class T>
void put(MessageWriter& out, const std::map<std::string, T>& map)
{
    out.putUnsigned(map.size(), 8);
    for (const auto& [key, element] : map) {
        put(out, key);
        put(out, element);
    }
}

template <class T>
void get(MessageReader& in, std::map<std::string, T>& map)
{
    std::size_t count = in.getElementCount(9);
    map.clear();
    for (std::size_t i = 0; i < count && in.ok(); ++i) {
        std::string key;
        get(in, key);
        get(in, map[key]);  // a repeated key keeps its last value
    }
}

// Reads the operation number that begins every message; nullopt when missing
// or out of range.
std::optional<HelperOperation> getOperation(MessageReader& in);

}  // namespace wire

namespace wire {

// The operation number and `value`, in a buffer of exactly their size.
template <class Operation, class T>
Bytes encodeMessage(Operation operation, const T& value)
{
    MessageWriter measure(MessageWriter::Mode::measure);
    put(measure, static_cast<std::uint16_t>(operation));
    put(measure, value);
    MessageWriter out;
    out.reserve(measure.size());
    put(out, static_cast<std::uint16_t>(operation));
    put(out, value);
    return out.take();
}

}  // namespace wire

// The request as it travels (client side).
template <class Request>
Bytes encodeRequest(const Request& request)
{
    return wire::encodeMessage(Request::operation, request);
}

// Any request (helper side); nullopt for a malformed message.
std::optional<HelperRequest> decodeRequest(const Bytes& message);

// The same with lists and maps of at most `maximumElements` elements each
// (what a request decodes to grows with its element count, not only with its
// bytes). A request over it is `tooManyElements`: `request` then holds that
// operation's request with none of its fields read. `counts` is the number
// of strings, byte strings, lists and maps it holds, each an object of its
// own in memory.
struct DecodedRequest {
    std::optional<HelperRequest> request;
    bool tooManyElements = false;
    std::size_t counts = 0;
};
DecodedRequest decodeRequest(const Bytes& message, std::size_t maximumElements);

// The reply to a request of type Request (helper side).
template <class Request>
Bytes encodeReply(const typename Request::Reply& reply)
{
    return wire::encodeMessage(Request::operation, reply);
}

// The size of the message encodeReply makes of `reply`, without making it.
template <class Request>
std::size_t encodedReplySize(const typename Request::Reply& reply)
{
    MessageWriter measure(MessageWriter::Mode::measure);
    wire::put(measure, static_cast<std::uint16_t>(Request::operation));
    wire::put(measure, reply);
    return measure.size();
}

// The reply to a request of type Request (client side); nullopt when the
// message is malformed or answers another operation.
template <class Request>
std::optional<typename Request::Reply> decodeReply(const Bytes& message)
{
    MessageReader in(message);
    std::optional<HelperOperation> operation = wire::getOperation(in);
    if (!operation || *operation != Request::operation)
        return std::nullopt;
    typename Request::Reply reply;
    wire::get(in, reply);
    if (!in.ok() || !in.atEnd())
        return std::nullopt;
    return reply;
}

}  // namespace geminor::protocol
