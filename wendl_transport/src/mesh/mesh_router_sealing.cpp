// Sealing application data for one recipient identity.

#include "mesh/mesh_router.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "core/labels.h"
#include "crypto/random.h"
#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"

namespace wendl {
namespace {

constexpr qsizetype derivedKeyLength = 32;

QByteArray labelBytes()
{
    // The size is passed explicitly, so the label needs no terminating zero. These bytes enter
    // both the key derivation and the associated data, so two peers with different labels cannot
    // read each other's frames.
    return QByteArray(labels::meshData.data(), qsizetype(labels::meshData.size()));
}

// {"id", "name": "Wendloper", "identity"}: the form that names no one.
Json anonymousProfile(const MeshIdentity &sender)
{
    // The receiving side of transient frames refuses a profile that does not have exactly three
    // members, so a fourth one here would get the frame dropped.
    Json profile = Json::object();
    profile["id"] = json::fromString(sender.id());
    profile["name"] = "Wendloper";
    profile["identity"] = sender.publicKeys();
    return profile;
}

// Takes the id and public keys from the signing identity and only the personal fields from `own`,
// so the profile agrees with the key that signs the body even if `own` carries another id.
Json fullProfile(const MeshIdentity &sender, const PeerProfile &own)
{
    PeerProfile profile;
    profile.id = sender.id();
    profile.name = own.name;
    profile.age = own.age;
    profile.hasAge = own.hasAge;
    profile.gender = own.gender;
    profile.identity = sender.publicKeys();
    profile.visible = true;
    return profile.toJson();
}

} // namespace

QCoro::Task<crypto::SecretBytes> MeshRouter::_recipientSecret(const crypto::X25519KeyPair *keys,
                                                              QByteArray otherKey, QString packetId)
{
    co_return _recipientSecretNow(keys, otherKey, packetId);
}

// Mixes the X25519 shared secret with the packet id and the label, so the same key pair gives a
// different key for another packet id. A key of the wrong length, or one that yields no shared
// secret, raises FormatError.
crypto::SecretBytes MeshRouter::_recipientSecretNow(const crypto::X25519KeyPair *keys, const QByteArray &otherKey,
                                                    const QString &packetId)
{
    if (otherKey.size() != crypto::kX25519KeyLength) {
        raise<FormatError>("Invalid recipient key");
    }
    const std::optional<crypto::SecretBytes> shared = keys->sharedSecret(otherKey);
    if (!shared) {
        raise<FormatError>("Invalid key");
    }
    return crypto::hkdfSha256(shared->view(), packetId.toUtf8(), labelBytes(), derivedKeyLength);
}

QCoro::Task<std::pair<QString, Json>> MeshRouter::_encryptedDataFrame(
    QString recipientId, PeerProfile recipientProfile, QByteArray payload, const MeshIdentity *sender,
    PeerProfile ownProfile, Micros lifetime, MeshDataFrameOptions options)
{
    co_return _encryptedDataFrameNow(recipientId, recipientProfile, payload, sender, ownProfile, lifetime, options);
}

std::pair<QString, Json> MeshRouter::_encryptedDataFrameNow(const QString &recipientId,
                                                            const PeerProfile &recipientProfile,
                                                            const QByteArray &payload, const MeshIdentity *sender,
                                                            const PeerProfile &ownProfile, Micros lifetime,
                                                            MeshDataFrameOptions options)
{
    if (payload.size() > maxPayloadBytes) {
        raise<ArgumentError>("Mesh packet too large");
    }
    // Precondition for the dereference below; release builds of Qt compile this check out, so
    // callers must have made it themselves.
    Q_ASSERT_X(recipientProfile.identity, "MeshRouter::_encryptedDataFrame",
               "the sending operations check the recipient's identity first");
    // A new pair per frame: its public half travels in "key", and the recipient combines that with
    // its own private key to reach the same secret.
    const crypto::X25519KeyPair fresh = crypto::X25519KeyPair::generate();
    const QString id = SocialProfileControl::newToken();
    const std::optional<QString> recipientKeyText = json::textField(*recipientProfile.identity, "recipient");
    // A missing or undecodable key becomes an empty array, which then fails the length check in
    // _recipientSecretNow, so these cases end in the same FormatError.
    const QByteArray recipientKey =
        recipientKeyText ? base64Decode(*recipientKeyText).value_or(QByteArray()) : QByteArray();
    const crypto::SecretBytes key = _recipientSecretNow(&fresh, recipientKey, id);

    // Binds the ciphertext to packet, sender and recipient. The opener has to rebuild these exact
    // bytes in this order, or authentication fails.
    const QByteArray associated = labelBytes() + ':' + id.toUtf8() + ':' + sender->id().toUtf8() + ':' +
                                  recipientId.toUtf8();
    const QByteArray nonce = crypto::randomBytes(crypto::kChaChaNonceLength);
    const QByteArray sealed = crypto::chachaPolySeal(key.view(), nonce, payload, associated);

    // Transient wins over publicFast. For _receiveTransient to accept "areaVoiceData", the caller
    // must also set publicVoice, for the anonymous profile, and large.
    const char *kind = options.transient ? "transientData" : options.publicFast ? "areaVoiceData" : "data";
    Json body = Json::object();
    body["version"] = 4;
    body["kind"] = kind;
    body["id"] = json::fromString(id);
    if (options.wantCustody) {
        body["wantCustody"] = true;
    }
    if (options.directOnly) {
        body["directOnly"] = true;
    }
    body["profile"] = options.publicVoice || options.transient ? anonymousProfile(*sender)
                                                               : fullProfile(*sender, ownProfile);
    body["to"] = json::fromString(recipientId);
    // Micros to milliseconds by truncating division: 20,000,000 becomes 20000, and anything under
    // 1000 becomes 0.
    body["lifetimeMs"] = std::int64_t(lifetime.count() / 1000);
    body["bulk"] = options.bulk;
    body["large"] = options.large;
    body["key"] = base64EncodeUtf8(fresh.publicKey());
    // The nonce goes in front of the ciphertext, so the reader has to split off kChaChaNonceLength
    // bytes first.
    body["data"] = base64EncodeUtf8(nonce + sealed);
    // Signing comes last because a later change to the body would not be covered by the signature.
    Json envelope = MeshWire::signMapNow(body, *sender);
    return std::pair<QString, Json>(id, std::move(envelope));
}

} // namespace wendl
