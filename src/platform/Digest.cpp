/*
 * Computes MD5 and SHA-256 over data fed in pieces, with one OpenSSL context per object. The
 * constructor sets the context up, update() feeds it, and finish() or finishAndRestart() takes the
 * result. A null context_ is the single mark of a failed or spent object, which is why those
 * methods test it first. The one-shot functions and prepare() take the same path through a local
 * object.
 */
#include "platform/Digest.h"

#include <openssl/evp.h>

namespace geminor::platform {

namespace {

// Fetched once: an implicit fetch on every initialisation would look the
// algorithm up in the provider tables again, which shows on small files.
const EVP_MD* algorithmFor(Digest::Algorithm algorithm)
{
    // Whichever algorithm is asked for first, both are fetched then and held for the life of the
    // process; a failed fetch stays null and is not tried again.
    static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return algorithm == Digest::Algorithm::md5 ? md5 : sha256;
}

}  // namespace

Digest::Digest(Algorithm algorithm) : algorithm_(algorithm)
{
    const EVP_MD* md = algorithmFor(algorithm);
    if (!md)
        return;
    context_ = EVP_MD_CTX_new();
    if (context_ && EVP_DigestInit_ex2(context_, md, nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        context_ = nullptr;
    }
}

Digest::~Digest()
{
    EVP_MD_CTX_free(context_);
}

void Digest::update(const void* bytes, std::size_t count)
{
    if (context_ && count > 0)
        EVP_DigestUpdate(context_, bytes, count);
}

std::vector<std::uint8_t> Digest::finish()
{
    if (!context_)
        return {};
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, out.data(), &length) != 1)
        length = 0;
    // Cuts the buffer to the real length, 16 or 32 bytes, or to nothing when finalising failed.
    out.resize(length);
    EVP_MD_CTX_free(context_);
    context_ = nullptr;
    return out;
}

std::size_t Digest::finishAndRestart(std::uint8_t* out)
{
    static_assert(maximumLength >= EVP_MAX_MD_SIZE);
    if (!context_)
        return 0;
    unsigned int length = 0;
    // A finalised context takes no more data until it is initialised again. If only that restart
    // fails, 0 is returned although the digest is already in `out`.
    if (EVP_DigestFinal_ex(context_, out, &length) != 1 ||
        EVP_DigestInit_ex2(context_, algorithmFor(algorithm_), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        context_ = nullptr;
        return 0;
    }
    return length;
}

void Digest::prepare()
{
    for (auto algorithm : {Algorithm::md5, Algorithm::sha256}) {
        Digest digest(algorithm);
        digest.finish();
    }
}

std::vector<std::uint8_t> Digest::md5(const void* bytes, std::size_t count)
{
    Digest digest(Algorithm::md5);
    digest.update(bytes, count);
    return digest.finish();
}

std::vector<std::uint8_t> Digest::sha256(const void* bytes, std::size_t count)
{
    Digest digest(Algorithm::sha256);
    digest.update(bytes, count);
    return digest.finish();
}

}  // namespace geminor::platform
