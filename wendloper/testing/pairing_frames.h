#pragma once

// The pairing messages a peer sends across the mesh, as the broker receives them: an invite, and a
// frame of a session carrying its opening commit (a commit with no handshake behind it, which ends
// the session it opens at once).

#include "codec/binary_codec.h"
#include "core/json.h"

#include <QByteArray>
#include <QString>

namespace wendloper::test {

inline wendl::Json pairingInvite(bool verificationOnly = false)
{
    return wendl::Json{{"type", "invite"}, {"verificationOnly", verificationOnly}};
}

inline QByteArray pairingCommitBytes()
{
    return wendl::BinaryCodec::frame(wendl::BinaryFrameType::sessionControl,
                                     wendl::BinaryCodec::encodeMap(wendl::Json{{"type", "commit"}}));
}

inline wendl::Json pairingFrame(const QString &session, const QByteArray &data, bool verificationOnly = false)
{
    return wendl::Json{{"type", "frame"},
                       {"session", session.toStdString()},
                       {"data", wendl::json::fromBytes(data)},
                       {"verificationOnly", verificationOnly}};
}

inline wendl::Json pairingCommit(const QString &session) { return pairingFrame(session, pairingCommitBytes()); }

} // namespace wendloper::test
