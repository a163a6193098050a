#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

namespace wendl {

// The code a device sends to prove, for one LAN connection, that it holds the recognition secret
// it shares with the receiver: the first LanDiscovery::lanProofLength bytes of HMAC-SHA256 keyed
// with the secret over label || sender alias ":" receiver private id ":" receiver alias ":" ||
// nonce (the 32-byte commitment hash of the sender's session hello). Compare received codes in
// constant time.
QByteArray lanAdmissionCode(QByteArrayView secret, QStringView senderAlias,
                            QStringView receiverPrivateId, QStringView receiverAlias,
                            QByteArrayView nonce);

} // namespace wendl
