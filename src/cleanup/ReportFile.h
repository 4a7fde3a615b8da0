#pragma once

#include <filesystem>
#include <string_view>

namespace geminor {

// The file a report is written to, in chunks. Every failure throws
// std::system_error whose text is "<destination>: <reason>".
//
// `inPlace` creates or truncates the destination at once and writes into it,
// so a failure leaves what was written so far. `replaceOnCommit` writes a
// hidden temporary file beside the destination and renames it over the
// destination only in commit(): until then the chosen file keeps its old
// contents, and a failure or an uncommitted end leaves nothing behind.
//
// The destination is a file the user chose: a new one is made as any
// program makes one (0666 less the umask), a replaced one keeps its
// permissions.
class ReportFile {
public:
    enum class Placement { inPlace, replaceOnCommit };

    ReportFile(std::filesystem::path destination, Placement placement);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    void write(std::string_view bytes);
    // Flushes and closes; for replaceOnCommit, then renames into place.
    void commit();

private:
    [[noreturn]] void fail(int code);
    void closeQuietly();

    std::filesystem::path destination_;
    std::filesystem::path temporary_;  // empty when writing in place
    int fd_ = -1;
};

// The whole of `bytes` to `destination` through a temporary file beside it.
void writeFileReplacing(const std::filesystem::path& destination, std::string_view bytes);

}  // namespace geminor
