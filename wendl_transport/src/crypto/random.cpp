/*
 * Draws random bytes from OpenSSL; a failure throws, and bytes written by earlier chunks then stay
 * in the buffer.
 */
#include "crypto/random.h"

#include "core/errors.h"

#include <openssl/rand.h>

#include <climits>

namespace wendl::crypto {

void fillRandom(std::uint8_t *out, std::size_t count)
{
    while (count > 0) {
        // RAND_bytes takes an int, so larger requests are split into pieces of at most INT_MAX
        // bytes.
        const int chunk = count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(out, chunk) != 1) {
            throw StateError(QStringLiteral("Secure random source failed"));
        }
        out += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
}

QByteArray randomBytes(qsizetype count)
{
    // A negative count would become a huge std::size_t in the cast below.
    if (count < 0) {
        throw ArgumentError(QStringLiteral("Invalid random byte count"));
    }
    QByteArray out(count, Qt::Uninitialized);
    fillRandom(reinterpret_cast<std::uint8_t *>(out.data()), static_cast<std::size_t>(count));
    return out;
}

} // namespace wendl::crypto
