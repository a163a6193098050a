/*
 * Turns key pairs into an identity with a derived id and a public key map, moves it to and from
 * its secret text, and signs and verifies with the Ed25519 half. Both create and restore end in
 * the private constructor, which derives the public values from the key pairs. Restoring throws on
 * bad keys, while verification answers false for bad input. The coroutine forms of signing and
 * verifying delegate to the synchronous ones and never suspend on their own.
 */
#include "identity/mesh_identity.h"

#include "core/bytes.h"
#include "core/errors.h"

namespace wendl {
namespace {

[[noreturn]] void invalidIdentity()
{
    throw FormatError(QStringLiteral("Invalid identity"));
}

// The 32-byte key of a secret field, held as key material from the moment it is decoded.
crypto::SecretBytes secretKey(const Json &secret, const char *field)
{
    const std::optional<QString> text = json::textField(secret, field);
    std::optional<QByteArray> decoded = text ? base64Decode(*text) : std::nullopt;
    if (!decoded) {
        invalidIdentity();
    }
    // The decoded buffer is zeroed before the length check, so it is cleared on the throwing path
    // too.
    crypto::SecretBytes key(*decoded);
    decoded->fill('\0');
    if (key.size() != std::size_t(MeshIdentity::keyLength)) {
        invalidIdentity();
    }
    return key;
}

std::optional<QByteArray> publicKeyOf(const Json &publicKeys, const char *field)
{
    const std::optional<QString> text = json::textField(publicKeys, field);
    return text ? base64Decode(*text) : std::nullopt;
}

QString idOf(QByteArrayView signingPublicKey)
{
    // The 32-byte digest becomes 64 hex characters.
    return hexEncode(crypto::sha256(signingPublicKey));
}

} // namespace

// Members initialise in declaration order, so the public keys must be read from signing_ and
// recipient_; the parameters have already been moved from, and id_ needs signingPublicKey_ in
// place.
MeshIdentity::MeshIdentity(crypto::Ed25519KeyPair signing, crypto::X25519KeyPair recipient)
    : signing_(std::move(signing)), recipient_(std::move(recipient)),
      signingPublicKey_(signing_.publicKey()), recipientPublicKey_(recipient_.publicKey()),
      id_(idOf(signingPublicKey_)), publicKeys_(Json::object())
{
    publicKeys_["signing"] = json::fromString(base64Encode(signingPublicKey_));
    publicKeys_["recipient"] = json::fromString(base64Encode(recipientPublicKey_));
}

QCoro::Task<std::unique_ptr<MeshIdentity>> MeshIdentity::create()
{
    // The constructor is private, so std::make_unique could not reach it.
    co_return std::unique_ptr<MeshIdentity>(
        new MeshIdentity(crypto::Ed25519KeyPair::generate(), crypto::X25519KeyPair::generate()));
}

QCoro::Task<std::unique_ptr<MeshIdentity>> MeshIdentity::restore(QString secret)
{
    const Json parsed = json::parse(secret, QStringLiteral("Invalid identity"));
    if (!parsed.is_object()) {
        invalidIdentity();
    }
    const crypto::SecretBytes seed = secretKey(parsed, "signing");
    const crypto::SecretBytes privateKey = secretKey(parsed, "recipient");
    std::unique_ptr<MeshIdentity> identity(
        new MeshIdentity(crypto::Ed25519KeyPair::fromSeed(seed.view()),
                         crypto::X25519KeyPair::fromPrivateKey(privateKey.view())));
    // Absent or non-object metadata is no error: the identity keeps its empty map, whereas a bad
    // key has already thrown.
    if (const auto it = parsed.find("metadata"); it != parsed.end() && it->is_object()) {
        identity->metadata_ = *it;
    }
    co_return identity;
}

// The metadata is copied as it stands at this call, and the result holds both private keys in
// plain base64.
QCoro::Task<QString> MeshIdentity::exportSecret() const
{
    Json secret = Json::object();
    secret["signing"] = json::fromString(base64Encode(signing_.seed().view()));
    secret["recipient"] = json::fromString(base64Encode(recipient_.privateKey().view()));
    secret["metadata"] = metadata_;
    co_return json::writeString(secret);
}

QString MeshIdentity::publicId(const Json &publicKeys)
{
    // Only decoding is checked here; the key length is checked in verifyNow.
    const std::optional<QByteArray> signing = publicKeyOf(publicKeys, "signing");
    if (!signing) {
        invalidIdentity();
    }
    return idOf(*signing);
}

QCoro::Task<QString> MeshIdentity::sign(QString text) const
{
    co_return signNow(text.toUtf8());
}

QCoro::Task<QString> MeshIdentity::signBytes(QByteArray bytes) const
{
    co_return signNow(bytes);
}

QString MeshIdentity::signNow(QByteArrayView bytes) const
{
    return base64Encode(signing_.sign(bytes));
}

// Arguments are taken by value so that the coroutine frame owns them.
QCoro::Task<bool> MeshIdentity::verify(QString text, QString signature, Json publicKeys)
{
    co_return verifyNow(text.toUtf8(), signature, publicKeys);
}

QCoro::Task<bool> MeshIdentity::verifyBytes(QByteArray bytes, QString signature, Json publicKeys)
{
    co_return verifyNow(bytes, signature, publicKeys);
}

bool MeshIdentity::verifyNow(QByteArrayView bytes, const QString &signature,
                             const Json &publicKeys)
{
    // Key and signature lengths are checked before the raw bytes reach the Ed25519 call; a 31-byte
    // key, for example, yields false here.
    const std::optional<QByteArray> key = publicKeyOf(publicKeys, "signing");
    if (!key || key->size() != crypto::kEd25519PublicKeyLength) {
        return false;
    }
    const std::optional<QByteArray> raw = base64Decode(signature);
    if (!raw || raw->size() != crypto::kEd25519SignatureLength) {
        return false;
    }
    return crypto::ed25519Verify(*key, bytes, *raw);
}

} // namespace wendl
