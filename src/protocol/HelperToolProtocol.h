#pragma once

#include "platform/Date.h"
#include "platform/FileRecord.h"

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

// The requests between the application and its privileged helper and their
// replies, as plain values. Paths and names are byte strings (std::string
// holding whatever bytes the file system uses, not necessarily UTF-8). Every
// reply but the version query ends with `success` and `errorMessage`.
//
// Encoding and decoding: protocol/HelperMessage.h; one call over the socket:
// protocol/HelperCall.h.
namespace geminor::protocol {

using Bytes = std::vector<std::uint8_t>;

// The helper's name: its program, its unit and the prefix of its notices.
inline constexpr const char* helperServiceName = "app.norvale.geminor.helper";
inline constexpr const char* helperDidBecomeActiveNotice = "app.norvale.geminor.helper.didBecomeActive";
inline constexpr const char* helperDidBecomeInactiveNotice = "app.norvale.geminor.helper.didBecomeInactive";
// The helper's socket when installed (a root-owned runtime folder).
inline constexpr const char* defaultHelperSocketPath = "/run/app.norvale.geminor/helper.sock";
inline constexpr const char* helperVersion = "1.0.3";

// The operations, numbered in their fixed order; the number is what travels.
enum class HelperOperation : std::uint16_t {
    testHelperConnection = 1,
    getHelperVersion,
    initializeHelperForUser,
    createDirectory,
    renameFile,
    deleteFile,
    readFileData,
    enumerateDirectory,
    listDirectoryContents,
    generateContentHash,
    calculateFullMD5,
    calculateFullSHA256,
    getFileSize,
    checkFilesExist,
    getStatInfo,
    getExtendedAttributes,
    setOwnership,
    setPermissions,
    createSymbolicLink,
    cloneFile,
    setFileAttributes,
    setExtendedAttributes,
    getPhysicalBlockOffset,
    getVolumeInfo,
};
inline constexpr int helperOperationCount = 24;

// A value of a dictionary whose values may be of several kinds
// (setFileAttributes). Dates are seconds since 1970.
using PropertyValue = std::variant<bool, std::int64_t, std::uint64_t, double, platform::Date, std::string, Bytes>;
using PropertyDictionary = std::map<std::string, PropertyValue>;

// The members a message carries, in wire order; equality for tests.
#define GEMINOR_HELPER_FIELDS(...)                                                                                     \
    auto fields() { return std::tie(__VA_ARGS__); }                                                                    \
    auto fields() const { return std::tie(__VA_ARGS__); }                                                              \
    bool operator==(const auto& other) const { return fields() == other.fields(); }

// ----- Replies -------------------------------------------------------------------------------------------

// The reply of every operation that answers only success and a message.
struct StatusReply {
    bool success = false;
    std::string errorMessage;
    GEMINOR_HELPER_FIELDS(success, errorMessage)
};

struct VersionReply {
    std::string version;
    std::string message;
    GEMINOR_HELPER_FIELDS(version, message)
};

struct ReadFileDataReply {
    Bytes data;
    bool success = false;
    std::string errorMessage;
    GEMINOR_HELPER_FIELDS(data, success, errorMessage)
};

// One file found by the enumeration ("enumerationEntry"). Its wire form is
// the eight values of its dictionary form, by name: path (beginning with the
// resolved root), fileSize, modificationDate, isDirectory (always false),
// isSymbolicLink, isInProtectedContainer, deviceID, inode.
using EnumerationEntry = platform::FileRecord;

struct EnumerateDirectoryReply {
    std::vector<EnumerationEntry> files;
    bool success = false;
    // Empty, or "<n> directories inaccessible even with helper: <paths joined by ", ">".
    std::string errorMessage;
    // The same folders as a list, so the client never parses the message.
    std::vector<std::string> unreadableDirectories;
    GEMINOR_HELPER_FIELDS(files, success, errorMessage, unreadableDirectories)
};

struct NamesReply {
    std::vector<std::string> names;
    bool success = false;
    std::string errorMessage;
    GEMINOR_HELPER_FIELDS(names, success, errorMessage)
};

struct ContentHashReply {
    std::string hash;
    std::string method;  // "multisample" on success
    std::uint64_t fileSize = 0;
    bool success = false;
    std::string errorMessage;
    GEMINOR_HELPER_FIELDS(hash, method, fileSize, success, errorMessage)
};

// A full-file digest as lower-case hexadecimal.
struct DigestReply {
    std::string hash;
    bool success = false;
    std::string errorMessage;
    GEMINOR_HELPER_FIELDS(hash, success, errorMessage)
};

struct FileSizeReply {
    std::uint64_t size = 0;
    bool success = false;
    std::string errorMessage;
    GEMINOR_HELPER_FIELDS(size, success, errorMessage)
};

struct FilesExistReply {
    std::map<std::string, bool> existence;  // keyed by the paths as sent
    bool success = false;
    std::string errorMessage;
    GEMINOR_HELPER_FIELDS(existence, success, errorMessage)
};

struct StatInfoReply {
    std::uint64_t fileSize = 0;
    std::int32_t deviceID = 0;
    double modificationTime = 0;  // seconds since 1970, nanoseconds as fraction
    std::uint16_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    bool success = false;
    std::string errorMessage;
    GEMINOR_HELPER_FIELDS(fileSize, deviceID, modificationTime, mode, uid, gid, success, errorMessage)
};

struct ExtendedAttributesReply {
    std::map<std::string, Bytes> attributes;
    bool success = false;
    std::string errorMessage;
    GEMINOR_HELPER_FIELDS(attributes, success, errorMessage)
};

struct BlockOffsetReply {
    std::int64_t offset = 0;
    bool success = false;
    std::string errorMessage;
    GEMINOR_HELPER_FIELDS(offset, success, errorMessage)
};

struct VolumeInfoReply {
    bool isAPFS = false;  // the volume can hold clones (Btrfs, XFS with reflink)
    std::string volumeName;
    std::string volumePath;  // mount point
    bool isReadOnly = false;
    bool success = false;
    std::string errorMessage;
    GEMINOR_HELPER_FIELDS(isAPFS, volumeName, volumePath, isReadOnly, success, errorMessage)
};

// ----- Requests, in operation order ----------------------------------------------------------------------

#define GEMINOR_HELPER_REQUEST(op, ReplyType)                                                                          \
    static constexpr HelperOperation operation = HelperOperation::op;                                                  \
    using Reply = ReplyType;

struct TestHelperConnectionRequest {
    GEMINOR_HELPER_REQUEST(testHelperConnection, StatusReply)
    GEMINOR_HELPER_FIELDS()
};

struct GetHelperVersionRequest {
    GEMINOR_HELPER_REQUEST(getHelperVersion, VersionReply)
    GEMINOR_HELPER_FIELDS()
};

struct InitializeHelperForUserRequest {
    GEMINOR_HELPER_REQUEST(initializeHelperForUser, StatusReply)
    std::string userHome;
    GEMINOR_HELPER_FIELDS(userHome)
};

struct CreateDirectoryRequest {
    GEMINOR_HELPER_REQUEST(createDirectory, StatusReply)
    std::string path;
    GEMINOR_HELPER_FIELDS(path)
};

struct RenameFileRequest {
    GEMINOR_HELPER_REQUEST(renameFile, StatusReply)
    std::string sourcePath;
    std::string destinationPath;
    GEMINOR_HELPER_FIELDS(sourcePath, destinationPath)
};

struct DeleteFileRequest {
    GEMINOR_HELPER_REQUEST(deleteFile, StatusReply)
    std::string path;
    GEMINOR_HELPER_FIELDS(path)
};

// The most bytes one read answers; a longer range that holds more is refused.
inline constexpr std::uint64_t maximumReadLength = std::uint64_t(16) << 20;

struct ReadFileDataRequest {
    GEMINOR_HELPER_REQUEST(readFileData, ReadFileDataReply)
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    GEMINOR_HELPER_FIELDS(path, offset, length)
};

struct EnumerateDirectoryRequest {
    GEMINOR_HELPER_REQUEST(enumerateDirectory, EnumerateDirectoryReply)
    std::string path;
    std::vector<std::string> excludedPaths;
    GEMINOR_HELPER_FIELDS(path, excludedPaths)
};

struct ListDirectoryContentsRequest {
    GEMINOR_HELPER_REQUEST(listDirectoryContents, NamesReply)
    std::string path;
    GEMINOR_HELPER_FIELDS(path)
};

// The most samples a sampled hash takes; the application asks for 3 to 8.
inline constexpr std::int64_t maximumSampleCount = 1024;

// The most elements a list or map of one request holds (paths to test,
// excluded folders, attributes to set); the application sends a few.
inline constexpr std::size_t maximumRequestElements = 100'000;

struct GenerateContentHashRequest {
    GEMINOR_HELPER_REQUEST(generateContentHash, ContentHashReply)
    std::string path;
    std::uint64_t fileSize = 0;
    std::int64_t sampleCount = 0;
    GEMINOR_HELPER_FIELDS(path, fileSize, sampleCount)
};

struct CalculateFullMD5Request {
    GEMINOR_HELPER_REQUEST(calculateFullMD5, DigestReply)
    std::string path;
    GEMINOR_HELPER_FIELDS(path)
};

struct CalculateFullSHA256Request {
    GEMINOR_HELPER_REQUEST(calculateFullSHA256, DigestReply)
    std::string path;
    GEMINOR_HELPER_FIELDS(path)
};

struct GetFileSizeRequest {
    GEMINOR_HELPER_REQUEST(getFileSize, FileSizeReply)
    std::string path;
    GEMINOR_HELPER_FIELDS(path)
};

struct CheckFilesExistRequest {
    GEMINOR_HELPER_REQUEST(checkFilesExist, FilesExistReply)
    std::vector<std::string> paths;
    GEMINOR_HELPER_FIELDS(paths)
};

struct GetStatInfoRequest {
    GEMINOR_HELPER_REQUEST(getStatInfo, StatInfoReply)
    std::string path;
    GEMINOR_HELPER_FIELDS(path)
};

struct GetExtendedAttributesRequest {
    GEMINOR_HELPER_REQUEST(getExtendedAttributes, ExtendedAttributesReply)
    std::string path;
    GEMINOR_HELPER_FIELDS(path)
};

struct SetOwnershipRequest {
    GEMINOR_HELPER_REQUEST(setOwnership, StatusReply)
    std::string path;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    GEMINOR_HELPER_FIELDS(path, uid, gid)
};

struct SetPermissionsRequest {
    GEMINOR_HELPER_REQUEST(setPermissions, StatusReply)
    std::string path;
    std::uint16_t mode = 0;
    GEMINOR_HELPER_FIELDS(path, mode)
};

struct CreateSymbolicLinkRequest {
    GEMINOR_HELPER_REQUEST(createSymbolicLink, StatusReply)
    std::string path;         // the new link
    std::string destination;  // what it points to
    GEMINOR_HELPER_FIELDS(path, destination)
};

struct CloneFileRequest {
    GEMINOR_HELPER_REQUEST(cloneFile, StatusReply)
    std::string sourcePath;
    std::string destinationPath;
    GEMINOR_HELPER_FIELDS(sourcePath, destinationPath)
};

struct SetFileAttributesRequest {
    GEMINOR_HELPER_REQUEST(setFileAttributes, StatusReply)
    std::string path;
    PropertyDictionary attributes;  // only "modificationDate" (a Date) is applied
    GEMINOR_HELPER_FIELDS(path, attributes)
};

struct SetExtendedAttributesRequest {
    GEMINOR_HELPER_REQUEST(setExtendedAttributes, StatusReply)
    std::string path;
    std::map<std::string, Bytes> xattrs;
    GEMINOR_HELPER_FIELDS(path, xattrs)
};

struct GetPhysicalBlockOffsetRequest {
    GEMINOR_HELPER_REQUEST(getPhysicalBlockOffset, BlockOffsetReply)
    std::string path;
    GEMINOR_HELPER_FIELDS(path)
};

struct GetVolumeInfoRequest {
    GEMINOR_HELPER_REQUEST(getVolumeInfo, VolumeInfoReply)
    std::string path;
    GEMINOR_HELPER_FIELDS(path)
};

#undef GEMINOR_HELPER_REQUEST
#undef GEMINOR_HELPER_FIELDS

// Any request; alternative i is operation i + 1.
using HelperRequest = std::variant<
    TestHelperConnectionRequest, GetHelperVersionRequest, InitializeHelperForUserRequest, CreateDirectoryRequest,
    RenameFileRequest, DeleteFileRequest, ReadFileDataRequest, EnumerateDirectoryRequest,
    ListDirectoryContentsRequest, GenerateContentHashRequest, CalculateFullMD5Request, CalculateFullSHA256Request,
    GetFileSizeRequest, CheckFilesExistRequest, GetStatInfoRequest, GetExtendedAttributesRequest,
    SetOwnershipRequest, SetPermissionsRequest, CreateSymbolicLinkRequest, CloneFileRequest,
    SetFileAttributesRequest, SetExtendedAttributesRequest, GetPhysicalBlockOffsetRequest, GetVolumeInfoRequest>;

static_assert(std::variant_size_v<HelperRequest> == helperOperationCount);

}  // namespace geminor::protocol
