// geminor-test-agent: a NAS agent for tests and benchmarks. It serves a local
// folder with the agent protocol (GET /v1/hello, POST /v1/hash, POST
// /v1/discover, replies streamed as NDJSON) and computes its digests on its
// own, from the definition of the hash kinds, so that comparisons with the
// application's hashing compare two implementations.
//
//   geminor-test-agent --root DIR [--host 127.x.y.z] [--ports 8788-8797]
//       [--deployment UUID] [--log FILE] [knobs...]
//
// The access code comes from the variable GEMINOR_CODE, never from argv. The
// agent listens on the first free port of the range and prints "port N".
// GEMINOR_TEST_AGENT_HOST, when set, is the address listened on whatever
// --host says: the install script starts the agent on every address, where
// tests running side by side would answer each other's checks.
// Knobs (each may be given once unless noted):
//   --status ROUTE=CODE, --body ROUTE=TEXT  answer ROUTE (hello, hash,
//       discover) with this status and body instead
//   --body-bytes ROUTE=N                    with --status: the body text (or
//       "error ") repeated to N bytes, streamed; 0: without end
//   --endless-files                         a listing sends made-up file
//       records without end
//   --made-up-files N                       a listing sends N made-up file
//       records and its end record
//   --path-bytes N                          made-up records' paths are N
//       bytes long (folders of 200-byte names, then the record's number)
//   --folder-bytes N                        those folders have names of N
//       bytes (200): with 1, a path of 4096 bytes is 2,000 folders deep
//   --folder-per-file                       each made-up record lies in
//       folders of its own: its number names the top one, its file is "f"
//   --late-after K                          made-up records after the Kth
//       have names ending in ":" (a name the client maps only once the
//       listing is over), written as the escape \u003a (a line the client
//       decodes in full)
//   --sizes one|unique|mixed                made-up records' sizes: all 1 (the
//       default), each its own (its number), or every other one its own
//   --unending-line                         a listing sends one file record
//       whose path never ends, a byte each --slow-ms ms (100)
//   --unending-hash-line                    a hash reply sends one result
//       whose digest never ends, a byte each --slow-ms ms (100)
//   --filler ROUTE=LINE [--filler-after K]  after K lines (0) a reply to
//       ROUTE (hash, discover) sends LINE over and over, without end,
//       instead of the rest
//   --line-ms N                             a reply's lines go one at a
//       time, N ms apart
//   --redirect ROUTE                        answer ROUTE with 302
//   --hello-set KEY=JSON (repeatable)       replace or add a hello key
//   --hello-drop KEY (repeatable)           leave a hello key out
//   --pause-ms N [--pause-after K]          pause N ms after K records (0)
//   --chunk N [--slow-ms M]                 write in pieces of N bytes, M ms apart
//   --no-end, --duplicate-end, --files-delta D, --cancelled
//   --refuse REGEX                          refuse files whose path matches
//   --malformed-after K                     a line that is no JSON after K records
//   --spelling nfd                          report names decomposed
//   --fail-folder PATH (repeatable)         report PATH as unreadable, skip it
//   --silent                                accept requests, never answer
//   --wrong-hash                            hash records carry a wrong digest
//   --stamp-size-delta D                    hash records report size + D
//   --fail-request N                        the Nth hash request (from 1) gets 500
//   --lost-after N [--lost-how exit|silent] after N hash requests the agent is
//       lost: the next one ends the process without a reply (exit, the
//       default), or it and every later request is never answered (silent)
// The request log has one line per request: method, path, item count and
// auth=ok|bad|missing.

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

struct Options {
    std::string root;
    std::string host = "127.0.0.1";
    int firstPort = 8788;
    int lastPort = 8797;
    std::string deployment = "00000000-0000-4000-8000-000000000000";
    std::string logFile;
    std::string code;
    std::map<std::string, int> status;
    std::map<std::string, std::string> body;
    std::map<std::string, unsigned long long> bodyBytes;
    bool endlessFiles = false;
    long madeUpFiles = -1;
    std::size_t pathBytes = 0;
    std::size_t folderBytes = 200;
    bool folderPerFile = false;
    long lateAfter = -1;
    std::string sizes = "one";
    bool unendingLine = false;
    bool unendingHashLine = false;
    std::map<std::string, std::string> filler;
    long fillerAfter = 0;
    int lineMs = 0;
    std::set<std::string> redirect;
    std::map<std::string, json> helloSet;
    std::set<std::string> helloDrop;
    int pauseMs = 0;
    long pauseAfter = 0;
    std::size_t chunk = 0;
    int slowMs = 0;
    bool noEnd = false;
    bool duplicateEnd = false;
    long filesDelta = 0;
    bool cancelled = false;
    std::optional<std::regex> refuse;
    long malformedAfter = -1;
    bool nfd = false;
    std::set<std::string> failFolders;
    bool silent = false;
    bool wrongHash = false;
    long stampSizeDelta = 0;
    long failRequest = 0;
    long lostAfter = -1;
    bool lostSilently = false;
};

Options gOptions;
std::mutex gLogMutex;
std::atomic<bool> gStopping{false};
std::atomic<long> gHashRequests{0};
std::atomic<bool> gLost{false};

void writeLog(const std::string& line)
{
    if (gOptions.logFile.empty())
        return;
    std::lock_guard lock(gLogMutex);
    std::ofstream out(gOptions.logFile, std::ios::app);
    out << line << '\n';
}

std::string authOf(const httplib::Request& request)
{
    if (!request.has_header("Authorization"))
        return "missing";
    return request.get_header_value("Authorization") == "Bearer " + gOptions.code ? "ok" : "bad";
}

// ---- Digests, as the application defines them -----------------------------

std::string hex(const unsigned char* bytes, unsigned length)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

struct Digest {
    explicit Digest(const EVP_MD* md) : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, md, nullptr); }
    ~Digest() { EVP_MD_CTX_free(context); }
    void add(const void* data, std::size_t size) { EVP_DigestUpdate(context, data, size); }
    // Sampled kinds end with the file size as 8 little-endian bytes.
    void addSize(std::uint64_t size)
    {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(size >> (8 * i));
        add(bytes, 8);
    }
    std::string finish()
    {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(context, out, &length);
        return hex(out, length);
    }
    EVP_MD_CTX* context;
};

bool readAt(int fd, unsigned char* buffer, std::size_t length, std::uint64_t offset, std::size_t& got)
{
    got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, buffer + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> computeHash(const std::string& kind, int fd, std::uint64_t size, long samples)
{
    constexpr std::uint64_t window = 65536;
    std::vector<unsigned char> buffer(1 << 20);
    if (kind == "head" || kind == "tail") {
        if (size == 0)
            return std::nullopt;
        const std::uint64_t length = std::min(size, window);
        const std::uint64_t offset = kind == "tail" ? size - length : 0;
        std::size_t got = 0;
        if (!readAt(fd, buffer.data(), length, offset, got) || got == 0)
            return std::nullopt;
        Digest digest(EVP_md5());
        digest.add(buffer.data(), got);
        digest.addSize(size);
        return digest.finish();
    }
    if (kind == "middle") {
        if (samples < 1)
            return std::nullopt;
        const std::uint64_t length = size < 20 ? 1 : std::min(size / 20, window);
        Digest digest(EVP_md5());
        for (long i = 0; i < samples; ++i) {
            const double start = ((static_cast<double>(i) + 0.5) * 0.8 / static_cast<double>(samples) + 0.1) *
                                 static_cast<double>(size);
            std::size_t got = 0;
            if (!readAt(fd, buffer.data(), length, static_cast<std::uint64_t>(start), got))
                return std::nullopt;
            if (got == 0 && size != 0)
                return std::nullopt;
            digest.add(buffer.data(), got);
        }
        digest.addSize(size);
        return digest.finish();
    }
    if (kind == "md5" || kind == "sha256") {
        Digest digest(kind == "md5" ? EVP_md5() : EVP_sha256());
        std::uint64_t offset = 0;
        for (;;) {
            std::size_t got = 0;
            if (!readAt(fd, buffer.data(), buffer.size(), offset, got))
                return std::nullopt;
            if (got == 0)
                break;
            digest.add(buffer.data(), got);
            offset += got;
        }
        return digest.finish();
    }
    return std::nullopt;
}

double mtimeOf(const struct stat& info)
{
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

std::string spelled(const std::string& path)
{
    if (!gOptions.nfd)
        return path;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(path);
    icu::UnicodeString out = nfd->normalize(text, status);
    std::string result;
    out.toUTF8String(result);
    return U_SUCCESS(status) ? result : path;
}

// ---- Streaming -------------------------------------------------------------

// Lines produced on demand; `next` returns false when the reply is over.
struct LineSource {
    std::function<bool(std::string&)> next;
};

// Writes a reply's lines with the knobs for pauses, pieces and faults.
void streamReply(httplib::Response& response, std::shared_ptr<LineSource> source, const std::string& route)
{
    const auto found = gOptions.filler.find(route);
    const std::string filler = found == gOptions.filler.end() ? std::string() : found->second;
    response.set_chunked_content_provider(
        "application/x-ndjson", [source, filler, records = 0L, pending = std::string(), finished = false](
                                    std::size_t, httplib::DataSink& sink) mutable {
            auto send = [&](const std::string& bytes) {
                if (gOptions.chunk == 0)
                    return sink.write(bytes.data(), bytes.size());
                for (std::size_t at = 0; at < bytes.size(); at += gOptions.chunk) {
                    if (!sink.write(bytes.data() + at, std::min(gOptions.chunk, bytes.size() - at)))
                        return false;
                    if (gOptions.slowMs > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(gOptions.slowMs));
                }
                return true;
            };
            if (finished) {
                sink.done();
                return true;
            }
            std::string batch;
            for (int n = 0; n < 256; ++n) {
                if (gOptions.pauseMs > 0 && records == gOptions.pauseAfter) {
                    if (!batch.empty() && !send(batch))
                        return false;
                    batch.clear();
                    std::this_thread::sleep_for(std::chrono::milliseconds(gOptions.pauseMs));
                }
                if (gOptions.malformedAfter == records)
                    batch += "{not json\n";
                std::string line;
                if (gStopping.load()) {
                    finished = true;
                    break;
                }
                if (!filler.empty() && records >= gOptions.fillerAfter) {
                    line = filler;
                } else if (!source->next(line)) {
                    finished = true;
                    break;
                }
                batch += line;
                batch += '\n';
                ++records;
                if (gOptions.lineMs > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(gOptions.lineMs));
                    break;
                }
            }
            if (!batch.empty() && !send(batch))
                return false;
            if (finished)
                sink.done();
            return true;
        });
}

std::string endLine(json end)
{
    end["t"] = "e";
    if (gOptions.cancelled)
        end["cancelled"] = true;
    return end.dump(-1, ' ', false, json::error_handler_t::replace);  // failed folders' names, as in fileLine
}

// The reply line of one requested file: its hash record or its refusal.
std::string hashLine(const json& item, const std::string& kind, long samples)
{
    json out;
    out["id"] = item.value("id", -1L);
    const std::string path = item.value("p", "");
    const std::string full = gOptions.root + "/" + path;
    auto refuse = [&](const std::string& why) {
        out["t"] = "x";
        out["error"] = why;
        return out.dump();
    };
    if (gOptions.refuse && std::regex_search(path, *gOptions.refuse))
        return refuse("refused by pattern");
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return refuse(std::strerror(errno));
    struct stat info {};
    ::fstat(fd, &info);
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return refuse("not a regular file");
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (item.contains("s") && item["s"].get<std::uint64_t>() != size) {
        ::close(fd);
        return refuse("size changed");
    }
    if (item.contains("i") && item["i"].get<std::uint64_t>() != info.st_ino) {
        ::close(fd);
        return refuse("file number changed");
    }
    auto hash = computeHash(kind, fd, size, samples);
    ::close(fd);
    if (!hash)
        return refuse("unreadable");
    if (gOptions.wrongHash)
        (*hash)[0] = (*hash)[0] == '0' ? '1' : '0';
    out["t"] = "h";
    out["h"] = *hash;
    out["s"] = static_cast<std::uint64_t>(static_cast<long>(size) + gOptions.stampSizeDelta);
    out["i"] = static_cast<std::uint64_t>(info.st_ino);
    out["m"] = mtimeOf(info);
    return out.dump();
}

// The files of one hash request, hashed by as many threads as the request's
// "workers" asks (1 to 16), the way an agent spreads its reading; the reply
// still gives them in request order.
class HashJob : public std::enable_shared_from_this<HashJob> {
public:
    HashJob(json files, std::string kind, long samples)
        : files_(std::move(files)), kind_(std::move(kind)), samples_(samples), lines_(files_.size())
    {
    }

    // The threads hold the job, so a reply abandoned by its client only
    // tells them to stop.
    void start(long workers)
    {
        const auto threads = std::min<std::size_t>(static_cast<std::size_t>(std::clamp(workers, 1L, 16L)),
                                                   std::max<std::size_t>(files_.size(), 1));
        for (std::size_t i = 0; i < threads; ++i)
            std::thread([self = shared_from_this()] { self->work(); }).detach();
    }

    void stop() { stopping_ = true; }
    std::size_t size() const { return files_.size(); }

    std::string take(std::size_t index)
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return lines_[index].has_value(); });
        return std::move(*lines_[index]);
    }

private:
    void work()
    {
        for (;;) {
            const std::size_t index = next_++;
            if (index >= files_.size() || stopping_)
                return;
            auto line = hashLine(files_[index], kind_, samples_);
            std::lock_guard lock(mutex_);
            lines_[index] = std::move(line);
            ready_.notify_all();
        }
    }

    const json files_;
    const std::string kind_;
    const long samples_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::optional<std::string>> lines_;
};

// A reply of one line that never ends: `start`, then `more` each --slow-ms ms.
void unendingLine(httplib::Response& response, std::string start, std::string more)
{
    response.set_chunked_content_provider(
        "application/x-ndjson", [start, more, started = false](std::size_t, httplib::DataSink& sink) mutable {
            if (gStopping.load()) {
                sink.done();
                return true;
            }
            if (!started) {
                started = true;
                return sink.write(start.data(), start.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(gOptions.slowMs > 0 ? gOptions.slowMs : 100));
            return sink.write(more.data(), more.size());
        });
}

void handleHash(const httplib::Request& request, httplib::Response& response)
{
    const long number = ++gHashRequests;
    if (gOptions.lostAfter >= 0 && number > gOptions.lostAfter) {
        if (!gOptions.lostSilently)
            std::_Exit(0);  // as a crash or a power cut: the connection just closes
        gLost = true;
        while (!gStopping.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
    }
    if (number == gOptions.failRequest) {
        response.status = 500;
        response.set_content("disk failed", "text/plain");
        return;
    }
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("files") || !body["files"].is_array()) {
        response.status = 400;
        response.set_content("bad request body", "text/plain");
        return;
    }
    if (gOptions.unendingHashLine) {
        unendingLine(response, "{\"i\":1,\"id\":0,\"m\":1.5,\"s\":1,\"t\":\"h\",\"h\":\"", "0");
        return;
    }
    auto job = std::make_shared<HashJob>(body["files"], body.value("kind", ""), body.value("sampleCount", 3L));
    job->start(body.value("workers", 1L));
    // Stops the job's threads once the reply is over or abandoned.
    auto stopper = std::shared_ptr<void>(nullptr, [job](void*) { job->stop(); });
    auto index = std::make_shared<std::size_t>(0);
    auto endsSent = std::make_shared<int>(0);
    auto source = std::make_shared<LineSource>();
    source->next = [job, stopper, index, endsSent](std::string& line) {
        if (*index < job->size()) {
            line = job->take((*index)++);
            return true;
        }
        const int ends = gOptions.noEnd ? 0 : gOptions.duplicateEnd ? 2 : 1;
        if (*endsSent >= ends)
            return false;
        ++*endsSent;
        line = endLine({{"files", static_cast<long>(job->size()) + gOptions.filesDelta}});
        return true;
    };
    streamReply(response, source, "hash");
}

// A file record as the JSON library writes it (keys in order, the shortest
// number that reads back the same), formatted directly when the path needs
// no escaping, which is most of a listing's time otherwise.
std::string fileLine(const std::string& path, const struct stat& info)
{
    const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
    const double mtime = mtimeOf(info);
    if (!plain || !std::isfinite(mtime)) {
        json out = {{"t", "f"},
                    {"p", path},
                    {"s", static_cast<std::uint64_t>(info.st_size)},
                    {"m", mtime},
                    {"d", static_cast<std::int64_t>(info.st_dev)},
                    {"i", static_cast<std::uint64_t>(info.st_ino)}};
        // A name that is not UTF-8 cannot go into JSON as it is: its invalid
        // bytes are sent as U+FFFD rather than the listing breaking off there.
        return out.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    char number[64];
    auto written = std::to_chars(number, number + sizeof number, mtime);
    std::string mtimeText(number, written.ptr);
    if (mtimeText.find_first_of(".e") == std::string::npos)
        mtimeText += ".0";
    std::string line;
    line.reserve(path.size() + 96);
    line += "{\"d\":" + std::to_string(static_cast<std::int64_t>(info.st_dev));
    line += ",\"i\":" + std::to_string(static_cast<std::uint64_t>(info.st_ino));
    line += ",\"m\":" + mtimeText;
    line += ",\"p\":\"" + path;
    line += "\",\"s\":" + std::to_string(static_cast<std::uint64_t>(info.st_size));
    line += ",\"t\":\"f\"}";
    return line;
}

// One folder as a listing thread read it: its subfolders to walk (excluded
// ones left out) and its file records, both in name order.
struct Listing {
    bool failed = false;
    std::vector<std::string> subfolders;
    std::vector<std::string> fileLines;
};

// Folders listed ahead of the reply by several threads, the way an agent on a
// NAS lists many folders at once. The reply still takes them in breadth-first
// order, so its lines are those of a walk that lists one folder at a time.
class Prefetch : public std::enable_shared_from_this<Prefetch> {
public:
    Prefetch(std::set<std::string> excluded, std::uint64_t minimumSize)
        : excluded_(std::move(excluded)), minimumSize_(minimumSize)
    {
    }

    // Starts the threads on the walk's top folder. They hold the state, so a
    // reply abandoned by its client only tells them to stop.
    void start(const std::string& top, unsigned threads)
    {
        todo_.push_back(top);
        for (unsigned i = 0; i < threads; ++i)
            std::thread([self = shared_from_this()] { self->work(); }).detach();
    }

    void stop()
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

    // The listing of `folder`, once a thread has read it.
    std::shared_ptr<Listing> take(const std::string& folder)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_.contains(folder); });
        auto node = done_.extract(folder);
        return node.mapped();
    }

private:
    void work()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !todo_.empty() || listing_ == 0; });
            if (stopping_ || (todo_.empty() && listing_ == 0)) {
                changed_.notify_all();
                return;
            }
            const std::string folder = std::move(todo_.front());
            todo_.pop_front();
            ++listing_;
            lock.unlock();
            auto listing = list(folder);
            lock.lock();
            --listing_;
            for (const auto& subfolder : listing->subfolders)
                todo_.push_back(subfolder);
            done_.emplace(folder, std::move(listing));
            changed_.notify_all();
        }
    }

    std::string full(const std::string& agentPath) const
    {
        return agentPath.empty() ? gOptions.root : gOptions.root + "/" + agentPath;
    }

    std::shared_ptr<Listing> list(const std::string& folder) const
    {
        auto listing = std::make_shared<Listing>();
        if (gOptions.failFolders.contains(folder)) {
            listing->failed = true;
            return listing;
        }
        const int fd = ::open(full(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (!dir) {
            if (fd >= 0)
                ::close(fd);
            listing->failed = true;
            return listing;
        }
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(std::move(name));
        }
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const std::string child = folder.empty() ? name : folder + "/" + name;
            struct stat info {};
            if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(info.st_mode)) {
                if (!excluded_.contains(child))
                    listing->subfolders.push_back(child);
            } else if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) >= minimumSize_) {
                listing->fileLines.push_back(fileLine(spelled(child), info));
            }
        }
        ::closedir(dir);
        return listing;
    }

    const std::set<std::string> excluded_;
    const std::uint64_t minimumSize_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> todo_;
    std::map<std::string, std::shared_ptr<Listing>> done_;
    int listing_ = 0;
    bool stopping_ = false;
};

// A breadth-first walk that yields one record at a time.
struct Walk {
    std::deque<std::string> queue;  // agent paths of folders to list
    std::vector<std::string> pendingFiles;
    std::shared_ptr<Prefetch> prefetch;
    std::vector<std::string> failed;
    long filesSent = 0;
    long dirsListed = 0;
    int endsSent = 0;
    bool progressDue = false;

    // `workers` listing threads, as the request's "workers" asks (1 to 16).
    Walk(const std::string& top, std::set<std::string> excluded, std::uint64_t minimumSize, long workers)
        : prefetch(std::make_shared<Prefetch>(std::move(excluded), minimumSize))
    {
        queue.push_back(top);
        prefetch->start(top, static_cast<unsigned>(std::clamp(workers, 1L, 16L)));
    }
    ~Walk() { prefetch->stop(); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    void list(const std::string& folder)
    {
        ++dirsListed;
        auto listing = prefetch->take(folder);
        if (listing->failed) {
            failed.push_back(folder);
            return;
        }
        queue.insert(queue.end(), listing->subfolders.begin(), listing->subfolders.end());
        pendingFiles.insert(pendingFiles.end(), std::make_move_iterator(listing->fileLines.begin()),
                            std::make_move_iterator(listing->fileLines.end()));
        progressDue = true;
    }

    bool next(std::string& line)
    {
        while (pendingFiles.empty() && !queue.empty()) {
            if (progressDue) {
                progressDue = false;
                json progress = {{"t", "p"},
                                 {"files", filesSent},
                                 {"dirs", dirsListed},
                                 {"queued", static_cast<long>(queue.size())},
                                 {"oldest", queue.front()},
                                 {"oldestSeconds", 0.5}};
                if (queue.front().empty())
                    progress.erase("oldest");
                line = progress.dump(-1, ' ', false, json::error_handler_t::replace);  // as in fileLine
                return true;
            }
            const std::string folder = queue.front();
            queue.pop_front();
            list(folder);
        }
        if (!pendingFiles.empty()) {
            line = std::move(pendingFiles.back());
            pendingFiles.pop_back();
            ++filesSent;
            return true;
        }
        const int ends = gOptions.noEnd ? 0 : gOptions.duplicateEnd ? 2 : 1;
        if (endsSent >= ends)
            return false;
        ++endsSent;
        line = endLine({{"files", filesSent + gOptions.filesDelta}, {"failed", failed}});
        return true;
    }
};

// The folder of made-up records whose paths are `length` bytes long: `top`,
// then names of --folder-bytes bytes, the last one shorter.
std::string madeUpFolder(const std::string& top, std::size_t length)
{
    std::string folder = top;
    const std::size_t nameBytes = std::max<std::size_t>(gOptions.folderBytes, 1);
    while (length > folder.size() + nameBytes + 1)
        folder += "/" + std::string(nameBytes, 'x');
    const std::size_t room = length > folder.size() ? length - folder.size() : 0;
    if (room >= 2)
        folder += "/" + std::string(room - 1, 'x');
    else if (room == 1)
        folder += "x";
    return folder;
}

// A file record of a listing made up rather than walked: "made-up/N" (or
// "N/f" in folders of its own), or a path of --path-bytes bytes once decoded,
// for the Nth record.
std::string madeUpFileLine(long number)
{
    const bool late = gOptions.lateAfter >= 0 && number > gOptions.lateAfter;
    const std::string top = gOptions.folderPerFile ? std::to_string(number) : "m";
    std::string name = (gOptions.folderPerFile ? "f" : std::to_string(number)) + (late ? ":" : "");
    std::string path;
    if (gOptions.pathBytes > name.size() + 1) {
        const std::size_t length = gOptions.pathBytes - name.size() - 1;
        if (gOptions.folderPerFile) {
            path = madeUpFolder(top, length) + "/" + name;
        } else {
            static thread_local std::pair<std::size_t, std::string> folder;  // (length, folder): the last one made
            if (folder.first != length)
                folder = {length, madeUpFolder(top, length)};
            path = folder.second + "/" + name;
        }
    } else {
        path = (gOptions.folderPerFile ? top : std::string("made-up")) + "/" + name;
    }
    if (late)
        path.replace(path.size() - 1, 1, "\\u003a");
    std::string line;
    line.reserve(path.size() + 64);
    line += "{\"d\":1,\"i\":" + std::to_string(number) + ",\"m\":1.5,\"p\":\"";
    line += path;
    const bool ownSize = gOptions.sizes == "unique" || (gOptions.sizes == "mixed" && number % 2 == 0);
    line += "\",\"s\":" + (ownSize ? std::to_string(number + 1) : std::string("1")) + ",\"t\":\"f\"}";
    return line;
}

void handleDiscover(const httplib::Request& request, httplib::Response& response)
{
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("path") || !body["path"].is_string()) {
        response.status = 400;
        response.set_content("bad request body", "text/plain");
        return;
    }
    std::set<std::string> excluded;
    for (const auto& path : body.value("excludedPaths", json::array()))
        if (path.is_string())
            excluded.insert(path.get<std::string>());
    const auto asked = body.find("workers");
    const long workers = asked != body.end() && asked->is_number_integer()
                             ? asked->get<long>()
                             : static_cast<long>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    if (gOptions.unendingLine) {
        unendingLine(response, "{\"d\":1,\"i\":1,\"m\":1.5,\"s\":1,\"t\":\"f\",\"p\":\"", "x");
        return;
    }
    auto source = std::make_shared<LineSource>();
    if (gOptions.endlessFiles || gOptions.madeUpFiles >= 0) {
        source->next = [number = 0L, endsSent = 0](std::string& line) mutable {
            if (gStopping.load())
                return false;
            if (gOptions.endlessFiles || number < gOptions.madeUpFiles) {
                line = madeUpFileLine(++number);
                return true;
            }
            const int ends = gOptions.noEnd ? 0 : gOptions.duplicateEnd ? 2 : 1;
            if (endsSent >= ends)
                return false;
            ++endsSent;
            line = endLine({{"files", number + gOptions.filesDelta}, {"failed", json::array()}});
            return true;
        };
        streamReply(response, source, "discover");
        return;
    }
    auto walk = std::make_shared<Walk>(body["path"].get<std::string>(), std::move(excluded),
                                       body.value("minimumFileSize", std::uint64_t{0}), workers);
    source->next = [walk](std::string& line) { return walk->next(line); };
    streamReply(response, source, "discover");
}

json helloBody()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    json hello = {{"helper", "geminor-helper"}, {"version", "1.3.3"},     {"coreRevision", 2},
                  {"protocolVersion", 2},       {"hostname", name},        {"deploymentID", gOptions.deployment},
                  {"root", gOptions.root},      {"rootReadable", ::access(gOptions.root.c_str(), R_OK | X_OK) == 0}};
    for (const auto& [key, value] : gOptions.helloSet)
        hello[key] = value;
    for (const auto& key : gOptions.helloDrop)
        hello.erase(key);
    return hello;
}

// Answers with a knob's status and body when the route has one.
bool overridden(const std::string& route, httplib::Response& response)
{
    if (gOptions.silent || gLost.load()) {
        while (!gStopping.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    }
    if (gOptions.redirect.contains(route)) {
        response.status = 302;
        response.set_header("Location", "http://127.0.0.1:9/elsewhere");
        return true;
    }
    auto status = gOptions.status.find(route);
    if (status == gOptions.status.end())
        return false;
    response.status = status->second;
    auto body = gOptions.body.find(route);
    std::string text = body == gOptions.body.end() ? std::string() : body->second;
    auto bytes = gOptions.bodyBytes.find(route);
    if (bytes == gOptions.bodyBytes.end()) {
        response.set_content(text, "text/plain");
        return true;
    }
    if (text.empty())
        text = "error ";
    // The text repeated into pieces of about 64 KiB, up to the byte count.
    std::string piece;
    while (piece.size() < 64 * 1024)
        piece += text;
    response.set_chunked_content_provider(
        "text/plain", [piece, limit = bytes->second, sent = 0ULL](std::size_t, httplib::DataSink& sink) mutable {
            if (gStopping.load() || (limit > 0 && sent >= limit)) {
                sink.done();
                return true;
            }
            const auto size = limit > 0 ? std::min<unsigned long long>(piece.size(), limit - sent) : piece.size();
            sent += size;
            return sink.write(piece.data(), static_cast<std::size_t>(size));
        });
    return true;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: geminor-test-agent --root DIR [--host H] [--ports A-B] [--deployment ID] "
                         "[--log FILE] [knobs]\n");
    std::exit(2);
}

std::pair<std::string, std::string> split(const std::string& text, char separator)
{
    const auto at = text.find(separator);
    if (at == std::string::npos)
        usage();
    return {text.substr(0, at), text.substr(at + 1)};
}

void parse(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (option == "--root") gOptions.root = value();
        else if (option == "--host") gOptions.host = value();
        else if (option == "--ports") {
            auto [first, last] = split(value(), '-');
            gOptions.firstPort = std::stoi(first);
            gOptions.lastPort = std::stoi(last);
        } else if (option == "--deployment") gOptions.deployment = value();
        else if (option == "--log") gOptions.logFile = value();
        else if (option == "--status") {
            auto [route, code] = split(value(), '=');
            gOptions.status[route] = std::stoi(code);
        } else if (option == "--body") {
            auto [route, text] = split(value(), '=');
            gOptions.body[route] = text;
        } else if (option == "--body-bytes") {
            auto [route, count] = split(value(), '=');
            gOptions.bodyBytes[route] = std::stoull(count);
        } else if (option == "--endless-files") gOptions.endlessFiles = true;
        else if (option == "--made-up-files") gOptions.madeUpFiles = std::stol(value());
        else if (option == "--path-bytes") gOptions.pathBytes = std::stoul(value());
        else if (option == "--folder-bytes") gOptions.folderBytes = std::stoul(value());
        else if (option == "--folder-per-file") gOptions.folderPerFile = true;
        else if (option == "--late-after") gOptions.lateAfter = std::stol(value());
        else if (option == "--sizes") {
            gOptions.sizes = value();
            if (gOptions.sizes != "one" && gOptions.sizes != "unique" && gOptions.sizes != "mixed")
                usage();
        } else if (option == "--unending-line") gOptions.unendingLine = true;
        else if (option == "--unending-hash-line") gOptions.unendingHashLine = true;
        else if (option == "--filler") {
            auto [route, line] = split(value(), '=');
            gOptions.filler[route] = line;
        }
        else if (option == "--filler-after") gOptions.fillerAfter = std::stol(value());
        else if (option == "--line-ms") gOptions.lineMs = std::stoi(value());
        else if (option == "--redirect") gOptions.redirect.insert(value());
        else if (option == "--hello-set") {
            auto [key, text] = split(value(), '=');
            gOptions.helloSet[key] = json::parse(text);
        } else if (option == "--hello-drop") gOptions.helloDrop.insert(value());
        else if (option == "--pause-ms") gOptions.pauseMs = std::stoi(value());
        else if (option == "--pause-after") gOptions.pauseAfter = std::stol(value());
        else if (option == "--chunk") gOptions.chunk = std::stoul(value());
        else if (option == "--slow-ms") gOptions.slowMs = std::stoi(value());
        else if (option == "--no-end") gOptions.noEnd = true;
        else if (option == "--duplicate-end") gOptions.duplicateEnd = true;
        else if (option == "--files-delta") gOptions.filesDelta = std::stol(value());
        else if (option == "--cancelled") gOptions.cancelled = true;
        else if (option == "--refuse") gOptions.refuse.emplace(value());
        else if (option == "--malformed-after") gOptions.malformedAfter = std::stol(value());
        else if (option == "--spelling") gOptions.nfd = value() == "nfd";
        else if (option == "--fail-folder") gOptions.failFolders.insert(value());
        else if (option == "--silent") gOptions.silent = true;
        else if (option == "--wrong-hash") gOptions.wrongHash = true;
        else if (option == "--stamp-size-delta") gOptions.stampSizeDelta = std::stol(value());
        else if (option == "--fail-request") gOptions.failRequest = std::stol(value());
        else if (option == "--lost-after") gOptions.lostAfter = std::stol(value());
        else if (option == "--lost-how") gOptions.lostSilently = value() == "silent";
        else usage();
    }
    if (gOptions.root.empty())
        usage();
    const char* code = std::getenv("GEMINOR_CODE");
    gOptions.code = code ? code : "";
    if (const char* host = std::getenv("GEMINOR_TEST_AGENT_HOST"); host && *host)
        gOptions.host = host;
}

}  // namespace

int main(int argc, char** argv)
{
    parse(argc, argv);
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // A streamed reply is many small writes: without this, Nagle's algorithm
    // and delayed acknowledgements stall every piece.
    server.set_tcp_nodelay(true);
    // A client that holds what it receives can pause its reading for seconds
    // while its lists grow; httplib's 5 s would end the reply there, where an
    // agent keeps sending.
    server.set_write_timeout(300, 0);

    auto guarded = [](const std::string& route, auto handler) {
        return [route, handler](const httplib::Request& request, httplib::Response& response) {
            std::size_t items = 0;
            if (route == "hash") {
                json body = json::parse(request.body, nullptr, false);
                if (body.is_object() && body.contains("files") && body["files"].is_array())
                    items = body["files"].size();
            }
            const std::string auth = authOf(request);
            writeLog(request.method + " " + request.path + " items=" + std::to_string(items) + " auth=" + auth);
            if (overridden(route, response))
                return;
            if (auth != "ok") {
                response.status = 401;
                response.set_content("unauthorized", "text/plain");
                return;
            }
            handler(request, response);
        };
    };
    server.Get("/v1/hello", guarded("hello", [](const httplib::Request&, httplib::Response& response) {
                   response.set_content(helloBody().dump(), "application/json");
               }));
    server.Post("/v1/hash", guarded("hash", handleHash));
    server.Post("/v1/discover", guarded("discover", handleDiscover));

    for (int port = gOptions.firstPort; port <= gOptions.lastPort; ++port) {
        if (server.bind_to_port(gOptions.host.c_str(), port)) {
            std::printf("port %d\n", port);
            std::fflush(stdout);
            server.listen_after_bind();
            return 0;
        }
    }
    std::fprintf(stderr, "geminor-test-agent: no free port in %d-%d on %s\n", gOptions.firstPort,
                 gOptions.lastPort, gOptions.host.c_str());
    return 1;
}
