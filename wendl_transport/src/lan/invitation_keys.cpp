/*
 * Turns the two public keys of an invitation into one fixed form and compares them. Identity maps
 * and plain texts both end in the private constructor, which decodes each text and throws
 * FormatError for one that is not canonical, so no object holds a malformed key. A peer's keys are
 * taken only if the id derived from them equals the id its profile states.
 */
#include "lan/invitation_keys.h"

#include "core/bytes.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "identity/mesh_identity.h"

namespace wendl {

namespace {

constexpr qsizetype keyBytes = 32;

// The 32 bytes of a canonical key text.
QByteArray decodeKeyText(const QString &text)
{
    // Unpadded text is brought back to a multiple of four: 43 characters for 32 bytes get one "="
    // and become 44.
    QString padded = text;
    while (padded.size() % 4 != 0) {
        padded.append(QLatin1Char('='));
    }
    const std::optional<QByteArray> bytes = base64UrlDecode(padded);
    // 43 characters carry 258 bits for a 256-bit key, so several last characters could stand for
    // the same bytes. Encoding the bytes again and comparing leaves one spelling per key and also
    // refuses text that arrived padded.
    if (!bytes || bytes->size() != keyBytes || base64UrlEncode(*bytes, true) != text) {
        raise<FormatError>("Invalid invitation public key");
    }
    return *bytes;
}

QString keyTextOf(const Json &publicKeys, const char *name)
{
    if (!publicKeys.is_object() || !publicKeys.contains(name) || !publicKeys.at(name).is_string()) {
        raise<FormatError>("Missing invitation public key");
    }
    const std::optional<QByteArray> bytes = base64DecodeUtf8(publicKeys.at(name).get<std::string>());
    if (!bytes) {
        raise<FormatError>("Invalid invitation public key");
    }
    // The length is not checked here; the constructor refuses a key that is not 32 bytes long.
    return base64UrlEncode(*bytes, true);
}

} // namespace

// Members are initialised in declaration order, so both texts are in place before the byte members
// are decoded from them.
InvitationKeys::InvitationKeys(QString signing, QString recipient)
    : signing_(std::move(signing)), recipient_(std::move(recipient)), signingBytes_(decodeKeyText(signing_)),
      recipientBytes_(decodeKeyText(recipient_))
{
}

InvitationKeys InvitationKeys::fromIdentity(const Json &publicKeys)
{
    QString signing = keyTextOf(publicKeys, "signing");
    QString recipient = keyTextOf(publicKeys, "recipient");
    return InvitationKeys(std::move(signing), std::move(recipient));
}

InvitationKeys InvitationKeys::fromTexts(const QString &signing, const QString &recipient)
{
    return InvitationKeys(signing, recipient);
}

std::optional<InvitationKeys> InvitationKeys::tryPeer(const PeerProfile &profile)
{
    if (!profile.identity) {
        return std::nullopt;
    }
    try {
        InvitationKeys keys = fromIdentity(*profile.identity);
        if (MeshIdentity::publicId(keys.asIdentity()) != profile.id) {
            return std::nullopt;
        }
        // Reached only when the id matches; a malformed map gives nothing, while exceptions other
        // than FormatError pass through.
        return keys;
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

Json InvitationKeys::asIdentity() const
{
    Json map = Json::object();
    map["signing"] = base64EncodeUtf8(signingBytes_);
    map["recipient"] = base64EncodeUtf8(recipientBytes_);
    return map;
}

bool InvitationKeys::same(const InvitationKeys &other) const
{
    // Both results are computed before they are combined; a direct && would skip the second
    // comparison when the first fails.
    const bool signingSame = crypto::constantTimeEquals(signingBytes_, other.signingBytes_);
    const bool recipientSame = crypto::constantTimeEquals(recipientBytes_, other.recipientBytes_);
    return signingSame && recipientSame;
}

bool InvitationKeys::matches(const PeerProfile &profile) const
{
    const std::optional<InvitationKeys> peer = tryPeer(profile);
    return peer && same(*peer);
}

} // namespace wendl
