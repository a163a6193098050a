/*
 * Makes a token from 18 random bytes, a multiple of three, so base64 needs no padding.
 */
#include "crypto/token.h"

#include "core/bytes.h"
#include "crypto/random.h"

namespace wendl {

QString newToken()
{
    return base64UrlEncode(crypto::randomBytes(18));
}

} // namespace wendl
