/*
 * Draws bytes from the kernel and writes them as text. randomHexText and makeUUIDString both start
 * from randomBytes, and the latter formats through uuidText. No state is kept between calls.
 */
#include "platform/Random.h"

#include "platform/HexText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace geminor::platform {

std::vector<std::uint8_t> randomBytes(std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so each round
    // resumes at filled.
    while (filled < count) {
        ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::perror("getrandom");
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::string uuidText(const std::uint8_t (&bytes)[16])
{
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xF]);
    }
    return text;
}

std::string randomHexText(std::size_t count) { return hexText(randomBytes(count)); }

std::string makeUUIDString()
{
    auto random = randomBytes(16);
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = random[static_cast<std::size_t>(i)];
    // The masks keep the low 4 bits here and the low 6 bits of byte 8: 0xE7 becomes 0x47, and
    // there 0xFF becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuidText(bytes);
}

}  // namespace geminor::platform
