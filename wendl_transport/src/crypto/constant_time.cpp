#include "crypto/crypto.h"

#include <openssl/crypto.h>

namespace wendl::crypto {

bool constantTimeEquals(QByteArrayView a, QByteArrayView b)
{
    // Lengths are not secret; only the contents are compared in constant time.
    if (a.size() != b.size()) {
        return false;
    }
    if (a.isEmpty()) {
        return true;
    }
    return CRYPTO_memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size())) == 0;
}

} // namespace wendl::crypto
