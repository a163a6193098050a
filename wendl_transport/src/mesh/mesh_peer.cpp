/*
 * Derives a peer's id from its identity keys at each call, never from profile.id.
 */
#include "mesh/mesh_peer.h"

#include "core/errors.h"
#include "identity/mesh_identity.h"

namespace wendl {

QString MeshPeer::id() const
{
    if (!profile.identity) {
        raise<FormatError>("Invalid peer profile identity");
    }
    return MeshIdentity::publicId(*profile.identity);
}

} // namespace wendl
