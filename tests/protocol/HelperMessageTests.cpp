/*
 * Checks the binary messages of the helper protocol by encoding requests and replies, decoding the
 * bytes and comparing the result with what went in. One list of sample requests, in the order of
 * their operation numbers, feeds the tests of numbering, of the round trip and of malformed input.
 * Replies are encoded and decoded with the request type as template argument, which ties each to
 * its operation. Other tests compare against bytes put together by hand, so that a change made to
 * both encoder and decoder still shows.
 */
#include "protocol/HelperMessage.h"

#include <gtest/gtest.h>

#include <limits>

using namespace geminor::protocol;
using geminor::platform::Date;

namespace {

// Paths are bytes: not UTF-8, with an embedded NUL and a newline.
const std::string kOddPath = std::string("/tmp/\xff\xfe odd\nname", 17) + std::string(1, '\0') + "tail";

// One request for each operation, at the position of its number less one: ReadFileDataRequest is
// at index 6 and has number 7. A new operation needs its sample at the matching place, or the
// numbering test fails. The values are picked for their edges: an empty path, the largest 64-bit
// offset, the same path twice in a list, negative numbers, and strings with a NUL inside.
std::vector<HelperRequest> sampleRequests()
{
    return {
        TestHelperConnectionRequest{},
        GetHelperVersionRequest{},
        InitializeHelperForUserRequest{"/home/someone"},
        CreateDirectoryRequest{kOddPath},
        RenameFileRequest{kOddPath, "/b/c"},
        DeleteFileRequest{""},
        ReadFileDataRequest{"/f", std::numeric_limits<std::uint64_t>::max(), 1u << 20},
        EnumerateDirectoryRequest{"/root", {"/root/a", kOddPath, ""}},
        ListDirectoryContentsRequest{"/"},
        GenerateContentHashRequest{"/f", 123456789012345ull, -3},
        CalculateFullMD5Request{"/md5"},
        CalculateFullSHA256Request{"/sha"},
        GetFileSizeRequest{"/size"},
        CheckFilesExistRequest{{"/a", "/a", "//a"}},
        GetStatInfoRequest{"/stat"},
        GetExtendedAttributesRequest{"/x"},
        SetOwnershipRequest{"/o", 4294967295u, 65534u},
        SetPermissionsRequest{"/p", 0104755},
        CreateSymbolicLinkRequest{"/link", "../relative/target"},
        CloneFileRequest{"/src", "/dst"},
        SetFileAttributesRequest{"/attr",
                                 {{"modificationDate", Date(1700000000.123456)},
                                  {"flag", true},
                                  {"negative", std::int64_t(-5)},
                                  {"big", std::numeric_limits<std::uint64_t>::max()},
                                  {"ratio", 0.25},
                                  {"text", std::string("t\0x", 3)},
                                  {"bytes", Bytes{0, 1, 255}}}},
        SetExtendedAttributesRequest{"/xa", {{"user.empty", {}}, {"user.\xc3\xa9t\xc3\xa9", {0, 0, 7}}}},
        GetPhysicalBlockOffsetRequest{"/blk"},
        GetVolumeInfoRequest{"/vol"},
    };
}

}  // namespace

TEST(HelperMessage, OperationsKeepTheirNumbersOnTheWire)
{
    // The numbers are the protocol: an application and a helper of different
    // builds must agree on them.
    struct Case {
        HelperOperation operation;
        int number;
    } cases[] = {
        {HelperOperation::testHelperConnection, 1}, {HelperOperation::getHelperVersion, 2},
        {HelperOperation::initializeHelperForUser, 3}, {HelperOperation::readFileData, 7},
        {HelperOperation::enumerateDirectory, 8}, {HelperOperation::checkFilesExist, 14},
        {HelperOperation::getStatInfo, 15}, {HelperOperation::cloneFile, 20},
        {HelperOperation::getPhysicalBlockOffset, 23}, {HelperOperation::getVolumeInfo, 24},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<int>(c.operation), c.number);

    auto requests = sampleRequests();
    // An operation added without a sample stops here, before the loop and the other tests could
    // pass without covering it.
    ASSERT_EQ(requests.size(), std::size_t(helperOperationCount));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        // Operation numbers start at 1 and variant indexes at 0, so the two differ by one
        // throughout. Checking both ties the order of the variant's alternatives to the numbers on
        // the wire: moving an alternative fails here even if its number is unchanged.
        std::visit([&](const auto& request) { EXPECT_EQ(static_cast<std::size_t>(request.operation), i + 1); },
                   requests[i]);
        EXPECT_EQ(requests[i].index(), i);
    }
}

TEST(HelperMessage, EveryRequestSurvivesTheTrip)
{
    for (const auto& original : sampleRequests()) {
        SCOPED_TRACE(original.index() + 1);
        // The visit hands encodeRequest the concrete type. On the way back decodeRequest gets
        // nothing but the bytes, so it must find the right alternative from the operation number
        // in them; the comparison below fails for a wrong alternative as well as for a wrong
        // field.
        Bytes message = std::visit([](const auto& request) { return encodeRequest(request); }, original);
        std::optional<HelperRequest> decoded = decodeRequest(message);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(*decoded == original);
    }
}

TEST(HelperMessage, RepliesSurviveTheTrip)
{
    EnumerateDirectoryReply enumeration;
    // The first entry sets its kind and flag, the second leaves them at their defaults. Between
    // them they carry dates before and after zero and a number, 1ull << 40, that 32 bits can't
    // hold.
    enumeration.files = {{kOddPath, 42, Date(1234.5), -7, 1ull << 40, geminor::platform::FileKind::symbolicLink, true},
                         {"/r/b", 0, Date(-1.25), 2049, 3}};
    enumeration.success = true;
    enumeration.errorMessage = "2 directories inaccessible even with helper: /r/x, /r/y";
    enumeration.unreadableDirectories = {"/r/x", "/r/y"};
    auto decoded = decodeReply<EnumerateDirectoryRequest>(encodeReply<EnumerateDirectoryRequest>(enumeration));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == enumeration);

    StatInfoReply stat{std::numeric_limits<std::uint64_t>::max(), -1, 1700000000.000000123, 0100644,
                       4294967295u, 0, true, ""};
    auto decodedStat = decodeReply<GetStatInfoRequest>(encodeReply<GetStatInfoRequest>(stat));
    ASSERT_TRUE(decodedStat);
    EXPECT_TRUE(*decodedStat == stat);

    // 70000 bytes is more than a 16-bit length could tell (65535), so a value cut to that width
    // would come back short.
    ExtendedAttributesReply attributes{{{"user.a", {1, 2}}, {"user.b", Bytes(70000, 9)}}, true, ""};
    auto decodedAttributes =
        decodeReply<GetExtendedAttributesRequest>(encodeReply<GetExtendedAttributesRequest>(attributes));
    ASSERT_TRUE(decodedAttributes);
    EXPECT_TRUE(*decodedAttributes == attributes);

    FilesExistReply existence{{{"/a", true}, {"//a", false}}, true, ""};
    auto decodedExistence = decodeReply<CheckFilesExistRequest>(encodeReply<CheckFilesExistRequest>(existence));
    ASSERT_TRUE(decodedExistence);
    EXPECT_TRUE(*decodedExistence == existence);

    VersionReply version{"1.0.3", "Version 1.0.3"};
    auto decodedVersion = decodeReply<GetHelperVersionRequest>(encodeReply<GetHelperVersionRequest>(version));
    ASSERT_TRUE(decodedVersion);
    EXPECT_TRUE(*decodedVersion == version);
}

// An enumeration entry travels as the eight values it had as a dictionary,
// its kind as the two flags isDirectory and isSymbolicLink.
TEST(HelperMessage, AnEnumerationEntryKeepsItsEightValuesOnTheWire)
{
    using geminor::platform::FileKind;
    struct Case {
        const char* name;
        FileKind kind;
        bool isDirectory;
        bool isSymbolicLink;
    };
    const Case cases[] = {
        {"file", FileKind::file, false, false},
        {"link", FileKind::symbolicLink, false, true},
        {"folder", FileKind::directory, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnumerateDirectoryReply reply;
        reply.files = {{"/r/a", 7, Date(12.5), -2, 99, c.kind, true}};
        reply.success = true;

        // The expected bytes are written value by value: two bytes of operation number, an
        // eight-byte count, the entry, then the rest of the reply. The order within an entry isn't
        // the struct's: there -2 and 99 stand before the kind, here they follow the three flags.
        // Reordering the struct's fields must not move anything on the wire.
        MessageWriter expected;
        wire::put(expected, static_cast<std::uint16_t>(HelperOperation::enumerateDirectory));
        expected.putUnsigned(1, 8);  // one entry
        wire::put(expected, std::string("/r/a"));
        wire::put(expected, std::uint64_t{7});
        wire::put(expected, Date(12.5));
        wire::put(expected, c.isDirectory);
        wire::put(expected, c.isSymbolicLink);
        wire::put(expected, true);
        wire::put(expected, std::int32_t{-2});
        wire::put(expected, std::uint64_t{99});
        wire::put(expected, true);            // success
        wire::put(expected, std::string());   // errorMessage
        expected.putUnsigned(0, 8);           // no unreadable directories
        const Bytes bytes = expected.take();

        // Each direction is held against the same fixed bytes. A round trip alone would also pass
        // if encoder and decoder swapped two values in the same way.
        EXPECT_EQ(encodeReply<EnumerateDirectoryRequest>(reply), bytes);
        auto decoded = decodeReply<EnumerateDirectoryRequest>(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(*decoded == reply);
    }
}

TEST(HelperMessage, AnyNonZeroBooleanIsTrue)
{
    Bytes message = encodeReply<TestHelperConnectionRequest>(StatusReply{true, ""});
    // Overwrites the encoded success flag, the first value of the reply, with a byte other than 0
    // or 1.
    message[2] = 2;  // after the two bytes of the operation number
    auto decoded = decodeReply<TestHelperConnectionRequest>(message);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->success);
}

TEST(HelperMessage, MalformedMessagesAreRefused)
{
    for (const auto& original : sampleRequests()) {
        SCOPED_TRACE(original.index() + 1);
        Bytes message = std::visit([](const auto& request) { return encodeRequest(request); }, original);
        // Every shorter prefix is incomplete, and a byte too many is refused too.
        for (std::size_t length = 0; length < message.size(); ++length)
            EXPECT_FALSE(decodeRequest(Bytes(message.begin(), message.begin() + length))) << length;
        // A decoder that stopped after the last field would accept this; it has to check that the
        // whole message was used up.
        Bytes longer = message;
        longer.push_back(0);
        EXPECT_FALSE(decodeRequest(longer));
    }

    // Operations run from 1 to 24, so 0 and 25 lie just outside. The forged messages name
    // operations 14 and 4, followed by eight bytes of count or length, lowest byte first: 2^63 - 1
    // list items and a string of 2^64 - 1 bytes. The second would also defeat a bounds check that
    // adds before comparing: the string starts at offset 10, and 10 + (2^64 - 1) wraps round to 9,
    // which is within the message.
    struct Case {
        const char* what;
        Bytes message;
    } cases[] = {
        {"operation 0", {0, 0}},
        {"operation 25", {25, 0}},
        // A list count far beyond the message must not allocate anything.
        {"forged count", {14, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
        {"forged string length", {4, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(decodeRequest(c.message));
    }

    SetFileAttributesRequest attributes{"/a", {{"k", true}}};
    Bytes message = encodeRequest(attributes);
    // The message ends with the kind byte and the one byte of the boolean, so the kind is second
    // from the end. The samples use seven kinds of value, numbered from 0, which makes 7 the first
    // number past them.
    message[message.size() - 2] = 7;  // the value's kind: no such alternative
    EXPECT_FALSE(decodeRequest(message));
}

TEST(HelperMessage, AReplyToAnotherOperationIsRefused)
{
    Bytes message = encodeReply<CalculateFullMD5Request>(DigestReply{"abc", true, ""});
    EXPECT_FALSE(decodeReply<CalculateFullSHA256Request>(message));
    // The same bytes decode under their own operation, so the refusal above comes from the
    // operation number (11 against the 12 asked for) and not from a badly formed message.
    EXPECT_TRUE(decodeReply<CalculateFullMD5Request>(message));
}

TEST(HelperMessage, AnEncodedMessageIsBuiltInABufferOfItsOwnSize)
{
    // A read's reply carries up to 16 MiB: a buffer that grew while it was
    // filled would have held it up to twice more, and copied it on the way.
    ReadFileDataReply read{Bytes(std::size_t(16) << 20, 7), true, ""};
    // Many small entries rather than one large block: a size worked out wrongly for an entry, or a
    // buffer grown by appending, shows here as spare capacity.
    EnumerateDirectoryReply listing;
    for (int i = 0; i < 1000; ++i)
        listing.files.push_back({"/r/" + std::to_string(i), 7, Date(12.5), -2, 99, geminor::platform::FileKind::file});
    struct Case {
        const char* what;
        Bytes message;
    } cases[] = {
        {"a read of 16 MiB", encodeReply<ReadFileDataRequest>(read)},
        {"a listing of 1000 files", encodeReply<EnumerateDirectoryRequest>(listing)},
        {"a request", encodeRequest(ReadFileDataRequest{"/a/b", 1, 2})},
    };
    // By reference, and the table takes each message straight from the encoder's return value. A
    // copied vector usually gets a buffer that just fits, which would hide spare capacity in the
    // original.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.message.capacity(), c.message.size());
    }
    EXPECT_TRUE(decodeReply<ReadFileDataRequest>(cases[0].message) == read);
}
