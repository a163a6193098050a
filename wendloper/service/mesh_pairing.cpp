/*
 * Makes session ids by encoding fresh random bytes as URL-safe text.
 */
#include "service/mesh_pairing.h"

#include "core/bytes.h"
#include "crypto/random.h"

namespace wendloper {

QString MeshPairing::newSessionId()
{
    return wendl::base64UrlEncode(wendl::crypto::randomBytes(sessionIdBytes));
}

} // namespace wendloper
