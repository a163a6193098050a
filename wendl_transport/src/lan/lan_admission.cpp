/*
 * Joins the label, both aliases, the receiver's private id and the nonce into one message and
 * shortens its HMAC. Sender and verifier each compute the code, so a change of order or separator
 * here breaks agreement between differing builds.
 */
#include "lan/lan_admission.h"

#include "core/labels.h"
#include "crypto/crypto.h"
#include "lan/lan_discovery.h"

#include <QString>

namespace wendl {

QByteArray lanAdmissionCode(QByteArrayView secret, QStringView senderAlias,
                            QStringView receiverPrivateId, QStringView receiverAlias,
                            QByteArrayView nonce)
{
    QByteArray message(labels::lanAdmission.data(), qsizetype(labels::lanAdmission.size()));
    message += senderAlias.toUtf8();
    message += ':';
    message += receiverPrivateId.toUtf8();
    message += ':';
    message += receiverAlias.toUtf8();
    message += ':';
    message += nonce;
    return crypto::hmacSha256(secret, message).first(LanDiscovery::lanProofLength);
}

} // namespace wendl
