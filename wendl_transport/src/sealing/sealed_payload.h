#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringView>

#include <string_view>

namespace wendl {

class MeshIdentity;

// Seals bytes for one recipient's X25519 key: an ephemeral X25519 agreement, HKDF-SHA256 (salt =
// the context text, info = the domain label) and ChaCha20-Poly1305 with the context text as
// associated data. The sealed map is {"key": base64 ephemeral public key, "data": base64 of
// nonce (12) || ciphertext || tag (16)}. Key material is wiped on every path.
//
// Sealing: ArgumentError "Sealed packet too large" past the limit; FormatError "Invalid
// recipient key" / "Invalid shared secret". Opening: FormatError "Invalid sealed packet" for a
// map outside the limits, the key errors above, and "Invalid sealed packet authentication" when
// the cipher rejects the data (another context, another recipient, altered bytes).
class SealedPayload {
public:
    static constexpr qsizetype privateLimit = 16384;
    static constexpr qsizetype groupLimit = 8164;
    static constexpr qsizetype overhead = 28;

    static QCoro::Task<Json> sealBytes(Json recipient, QByteArray plaintext, QString context);
    static QCoro::Task<Json> seal(Json recipient, QString text, QString context);
    static QCoro::Task<Json> sealGroupMedia(Json recipient, QByteArray bytes, QString context);

    static QCoro::Task<QByteArray> openBytes(const MeshIdentity &own, Json sealed, QString context);
    // FormatError "Invalid sealed text" when the opened bytes are not strict UTF-8.
    static QCoro::Task<QString> open(const MeshIdentity &own, Json sealed, QString context);
    static QCoro::Task<QByteArray> openGroupMedia(const MeshIdentity &own, Json sealed,
                                                  QString context);

    // The synchronous core under every variant: label L, plaintext limit N, context C.
    static Json sealNow(const Json &recipient, QByteArrayView plaintext, QByteArrayView context,
                        std::string_view label, qsizetype limit);
    static QByteArray openNow(const MeshIdentity &own, const Json &sealed, QByteArrayView context,
                              std::string_view label, qsizetype limit);

    SealedPayload() = delete;
};

} // namespace wendl
