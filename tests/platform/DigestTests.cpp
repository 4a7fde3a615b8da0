/*
 * Checks MD5 and SHA-256 digests against known vectors, then the value type that holds a finished
 * digest. The same table of inputs is run through reused objects, through the one-call functions
 * and through objects fed in pieces, so the three ways must agree. The value tests build on those
 * digests: bytes and text must give equal values, and wrong lengths or digits must give none.
 */
#include "platform/Digest.h"
#include "platform/DigestValue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using geminor::platform::Digest;
using geminor::platform::DigestValue;

namespace {

// Two digits are written for each byte, high half first, so leading zeros stay: 0x0f becomes "0f".
std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

}  // namespace

TEST(Digest, KnownVectorsInOnePieceAndInMany)
{
    struct Case {
        Digest::Algorithm algorithm;
        std::string input;
        std::string expected;
    };
    const std::string million(1'000'000, 'a');
    const std::vector<Case> cases = {
        {Digest::Algorithm::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {Digest::Algorithm::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {Digest::Algorithm::md5, million, "7707d6ae4e027c70eea2a935c2296f21"},
        {Digest::Algorithm::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Digest::Algorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Digest::Algorithm::sha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // One object per algorithm restarted after every case, as many small
    // digests share a context.
    Digest reusedMD5(Digest::Algorithm::md5), reusedSHA256(Digest::Algorithm::sha256);
    // The second round starts with contexts that have already produced digests, so state left over
    // from the last case of round one would show in its first.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.expected);
            // This must be a reference. A copy would leave the shared object untouched and the
            // restart untested.
            auto& reused = c.algorithm == Digest::Algorithm::md5 ? reusedMD5 : reusedSHA256;
            reused.update(c.input.data(), c.input.size());
            std::uint8_t out[Digest::maximumLength];
            // The buffer has room for the longest digest. The returned length says how much of it
            // was filled, and only that part is compared.
            const auto length = reused.finishAndRestart(out);
            EXPECT_EQ(hex(std::vector<std::uint8_t>(out, out + length)), c.expected);
            EXPECT_TRUE(reused.isValid());
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const auto whole = c.algorithm == Digest::Algorithm::md5 ? Digest::md5(c.input.data(), c.input.size())
                                                                 : Digest::sha256(c.input.data(), c.input.size());
        EXPECT_EQ(hex(whole), c.expected);
        Digest pieces(c.algorithm);
        ASSERT_TRUE(pieces.isValid());
        // 4099 is not a multiple of the 64-byte block both algorithms use, so pieces straddle
        // block borders. The million bytes take 244 updates, the last of 3943 bytes; the empty
        // input takes none.
        for (std::size_t at = 0; at < c.input.size(); at += 4099)
            pieces.update(c.input.data() + at, std::min<std::size_t>(4099, c.input.size() - at));
        EXPECT_EQ(hex(pieces.finish()), c.expected);
        // Unlike finishAndRestart, finish uses the object up: it is no longer valid, and a second
        // finish gives an empty result instead of a digest.
        EXPECT_FALSE(pieces.isValid());
        EXPECT_TRUE(pieces.finish().empty());
    }
}

TEST(DigestValue, TextRoundTripAndTheFormsItRefuses)
{
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const auto fromMD5 = DigestValue::fromBytes(Digest::md5("abc", 3));
    const auto fromSHA256 = DigestValue::fromBytes(Digest::sha256("abc", 3));
    ASSERT_TRUE(fromMD5 && fromSHA256);
    EXPECT_EQ(fromMD5->size(), 16u);
    EXPECT_EQ(fromSHA256->size(), 32u);
    EXPECT_EQ(fromMD5->hex(), md5);
    EXPECT_EQ(fromSHA256->hex(), sha256);
    EXPECT_EQ(DigestValue::fromHex(md5), fromMD5);
    EXPECT_EQ(DigestValue::fromHex(sha256), fromSHA256);
    // Only the first digit differs, so equality has to look at the contents and not just the
    // length.
    EXPECT_NE(fromMD5, DigestValue::fromHex("000150983cd24fb0d6963f7d28e17f72"));
    // An MD5 is never equal to a SHA-256 that begins with the same bytes.
    EXPECT_NE(fromMD5, DigestValue::fromHex(md5 + md5));

    struct Case {
        const char* name;
        std::string text;
    };
    // Valid text has 32 or 64 digits. The length cases here have 0, 30, 34 and 66, and the last
    // two rows have a right length but digits outside 0-9 and a-f.
    const Case refused[] = {
        {"empty", ""},
        {"too short", md5.substr(0, 30)},
        {"between the two lengths", md5 + "00"},
        {"too long", sha256 + "00"},
        {"upper case", "900150983CD24FB0D6963F7D28E17F72"},
        {"not hexadecimal", "900150983cd24fb0d6963f7d28e17fzz"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DigestValue::fromHex(c.text), std::nullopt);
    }
    // Twenty bytes lie between the two accepted sizes, 16 and 32, so the length alone decides,
    // whatever the bytes are.
    EXPECT_EQ(DigestValue::fromBytes(std::vector<std::uint8_t>(20)), std::nullopt);
    EXPECT_EQ(DigestValue::fromBytes(std::vector<std::uint8_t>{}), std::nullopt);
}
