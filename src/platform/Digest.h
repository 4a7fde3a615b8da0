#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// OpenSSL's context type, kept out of the callers' includes.
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace geminor::platform {

// An incremental MD5 or SHA-256 digest (OpenSSL EVP, which uses the CPU's
// SHA extensions where present). One object per computation; not thread-safe,
// but any number of objects may run on different threads at once.
class Digest {
public:
    enum class Algorithm { md5, sha256 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // False when the library could not set up the digest (out of memory, or
    // the algorithm disabled by the system's crypto policy); every later call
    // then does nothing and finish() answers an empty result.
    bool isValid() const { return context_ != nullptr; }

    void update(const void* bytes, std::size_t count);
    // The digest of everything passed to update(); the object is spent after.
    std::vector<std::uint8_t> finish();
    // The digest of everything passed to update() into `out`, which holds at
    // least maximumLength bytes; the object then starts a new computation of
    // the same algorithm, so many small digests share one context. Returns the
    // digest's length, 0 when it failed (the object is then spent).
    std::size_t finishAndRestart(std::uint8_t* out);
    static constexpr std::size_t maximumLength = 64;

    static std::vector<std::uint8_t> md5(const void* bytes, std::size_t count);
    static std::vector<std::uint8_t> sha256(const void* bytes, std::size_t count);

    // Sets the library up for both algorithms now, as the first digest would.
    // Its setup leaves a few thousand small blocks for good; made among a
    // scan's short-lived lists they would pin the heap's room around them,
    // so a scan calls this before it lists anything.
    static void prepare();

private:
    Algorithm algorithm_;
    EVP_MD_CTX* context_ = nullptr;
};

}  // namespace geminor::platform
