#pragma once

#include "core/json.h"
#include "crypto/crypto.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace wendl {

// A key-holding identity of the own protocol: an Ed25519 signing key pair, an X25519 recipient
// key pair and a metadata map that travels with the secret. Keys never change; the metadata
// changes in place and is persisted only by exporting and saving the secret again.
//
// Peers see an identity as its public key map {"signing": base64, "recipient": base64}; its id
// is the lowercase hex SHA-256 of the raw signing public key. Callers prefix their own domain
// label to whatever they sign.
class MeshIdentity {
public:
    static constexpr qsizetype keyLength = 32;

    // Fresh key pairs from the secure random source, empty metadata.
    static QCoro::Task<std::unique_ptr<MeshIdentity>> create();
    // From the text exportSecret() produced. FormatError "Invalid identity" for malformed JSON,
    // a missing or non-text key, or a key that is not 32 bytes after base64 decoding.
    static QCoro::Task<std::unique_ptr<MeshIdentity>> restore(QString secret);
    // {"signing": base64 seed, "recipient": base64 private key, "metadata": map}, in that order.
    QCoro::Task<QString> exportSecret() const;

    const QString &id() const { return id_; }
    // The id of the identity a public key map describes. FormatError "Invalid identity" when
    // "signing" is not a base64 text.
    static QString publicId(const Json &publicKeys);
    const Json &publicKeys() const { return publicKeys_; }

    const QByteArray &signingPublicKey() const { return signingPublicKey_; }
    const QByteArray &recipientPublicKey() const { return recipientPublicKey_; }
    const crypto::X25519KeyPair &recipientKeyPair() const { return recipient_; }

    Json &metadata() { return metadata_; }
    const Json &metadata() const { return metadata_; }

    // Base64 of the 64-byte Ed25519 signature of the text's UTF-8 bytes / of the bytes.
    QCoro::Task<QString> sign(QString text) const;
    QCoro::Task<QString> signBytes(QByteArray bytes) const;
    QString signNow(QByteArrayView bytes) const;

    // True only for a valid signature of the bytes under the map's 32-byte "signing" key; every
    // other outcome (missing key, bad base64, wrong lengths, foreign key) is false, never an error.
    static QCoro::Task<bool> verify(QString text, QString signature, Json publicKeys);
    static QCoro::Task<bool> verifyBytes(QByteArray bytes, QString signature, Json publicKeys);
    static bool verifyNow(QByteArrayView bytes, const QString &signature, const Json &publicKeys);

    MeshIdentity(const MeshIdentity &) = delete;
    MeshIdentity &operator=(const MeshIdentity &) = delete;

private:
    MeshIdentity(crypto::Ed25519KeyPair signing, crypto::X25519KeyPair recipient);

    crypto::Ed25519KeyPair signing_;
    crypto::X25519KeyPair recipient_;
    QByteArray signingPublicKey_;
    QByteArray recipientPublicKey_;
    QString id_;
    // Built once: the keys never change, and permission checks compare them on every step.
    Json publicKeys_;
    Json metadata_ = Json::object();
};

} // namespace wendl
