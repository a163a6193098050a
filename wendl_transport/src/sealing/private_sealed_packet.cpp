/*
 * Signs a private payload, seals it for one recipient, and on opening checks who sent it and for
 * whom. sealPacket and openPacket do the work for two forms: a typed binary frame, and a bare byte
 * string for a tunnel that is tied to a route. Each form brings its own Domain and its own test of
 * the discovery value. A payload is returned only after the contact, keys, addressee, discovery
 * value and signature have all been accepted. The coroutine methods wrap the synchronous ones.
 */
#include "sealing/private_sealed_packet.h"

#include "codec/binary_codec.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/labels.h"
#include "identity/mesh_identity.h"
#include "sealing/sealed_payload.h"

namespace wendl {
namespace {

// The tunnel form has no separators, so the opener needs this fixed length to split the key from
// the data behind it.
constexpr qsizetype ephemeralKeyBytes = 32;

// An unknown contact, different keys, a wrong addressee or discovery value and a bad signature all
// end in this one message, so the error does not tell which check refused the packet.
[[noreturn]] void unauthenticated()
{
    raise<FormatError>("Unconsented or unauthenticated private sender");
}

QByteArray utf8(std::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// The view borrows the buffer inside the Json value, which must outlive it unchanged. get_binary
// throws for other types, so callers test is_binary first.
QByteArrayView viewOf(const Json &binaryValue)
{
    const auto &raw = binaryValue.get_binary();
    return QByteArrayView(raw.data(), qsizetype(raw.size()));
}

// Guards the later lookups with operator[] on const Json, where a missing key is undefined
// behaviour.
bool hasKeyMap(const PeerProfile &profile)
{
    return profile.identity && profile.identity->is_object() &&
           profile.identity->contains("signing") && (*profile.identity)["signing"].is_string() &&
           profile.identity->contains("recipient") && (*profile.identity)["recipient"].is_string();
}

// Sealing context and signing label of one form.
struct Domain {
    QByteArray sealing;
    QByteArray signing;
};

Domain frameDomain()
{
    return {utf8(labels::privateSealed), utf8(labels::privateSigned)};
}

Domain tunnelDomain(const QString &routeBinding)
{
    // The binding enters both the sealing context and the signing label, so opening needs the same
    // routeBinding as sealing. The ":" separates it from the body, which is appended directly when
    // signing.
    const QByteArray binding = routeBinding.toUtf8();
    return {utf8(labels::privateSealed) + utf8(labels::privateTunnelMarker) + binding,
            utf8(labels::privateSigned) + utf8(labels::privateTunnelMarker) + binding + ':'};
}

Json sealPacket(const Domain &domain, const MeshIdentity &own, QByteArrayView payload,
                const PeerProfile &recipient, const PeerProfile &ownProfile,
                const QString &discovery)
{
    // The result has two layers: an inner map with sender, addressee, discovery value and payload,
    // and around its encoded bytes a map that adds the signature. Both are sealed together, so the
    // sender's profile and signature are readable only after opening.
    if (!hasKeyMap(ownProfile) || !hasKeyMap(recipient)) {
        raise<FormatError>("Missing private identity");
    }
    Json inner = Json::object();
    inner["from"] = ownProfile.toJson();
    // The addressee is part of the signed body, so a recipient cannot pass the body on to someone
    // else as if it had been meant for them; openPacket compares it with its own id.
    inner["to"] = json::fromString(recipient.id);
    inner["discovery"] = json::fromString(discovery);
    inner["data"] = json::fromBytes(payload);
    // The encoded bytes are what gets signed and sent. The opener verifies them as received and
    // does not depend on encoding the map again in the same way.
    const QByteArray body = BinaryCodec::encodeMap(inner);

    Json signedMap = Json::object();
    signedMap["body"] = json::fromBytes(body);
    signedMap["signature"] = json::fromString(own.signNow(domain.signing + body));
    return SealedPayload::sealNow(*recipient.identity, BinaryCodec::encodeMap(signedMap),
                                  domain.sealing, labels::privateSealed,
                                  SealedPayload::privateLimit);
}

using DiscoveryCheck = std::function<bool(const Json &discovery)>;

PrivateSealedPacket::Opened openPacket(const Domain &domain, const MeshIdentity &own,
                                       const Json &sealed,
                                       const PrivateSealedPacket::ContactLookup &contacts,
                                       const DiscoveryCheck &acceptsDiscovery,
                                       const QString &ownPrivateId)
{
    const QByteArray plaintext = SealedPayload::openNow(
        own, sealed, domain.sealing, labels::privateSealed, SealedPayload::privateLimit);
    const Json signedMap = BinaryCodec::decodeMap(plaintext);
    const auto body = signedMap.find("body");
    const auto signature = signedMap.find("signature");
    if (body == signedMap.end() || !body->is_binary() || signature == signedMap.end() ||
        !signature->is_string()) {
        raise<FormatError>("Invalid sealed private signature");
    }
    // This view points into signedMap, which has to stay alive until the signature has been
    // verified.
    const QByteArrayView bodyBytes = viewOf(*body);
    const Json inner = BinaryCodec::decodeMap(bodyBytes);
    const auto from = inner.find("from");
    if (from == inner.end() || !from->is_object()) {
        raise<FormatError>("Invalid peer profile");
    }
    const PeerProfile announced = PeerProfile::fromJson(*from);

    // The announced profile is only a claim so far, and its id serves just to find the stored
    // contact.
    const std::optional<PeerProfile> contact = contacts(announced.id);
    if (!contact || !hasKeyMap(*contact) || !hasKeyMap(announced)) {
        unauthenticated();
    }
    const Json &stored = *contact->identity;
    const Json &claimed = *announced.identity;
    const auto to = inner.find("to");
    const auto discovery = inner.find("discovery");
    const auto data = inner.find("data");
    // Both keys must equal the stored ones; a changed name does not matter. The order within the
    // condition counts, as each iterator is compared with end() before it is dereferenced.
    if (stored["signing"] != claimed["signing"] || stored["recipient"] != claimed["recipient"] ||
        to == inner.end() || !to->is_string() || json::toQString(*to) != ownPrivateId ||
        discovery == inner.end() || !acceptsDiscovery(*discovery) || data == inner.end() ||
        !data->is_binary()) {
        unauthenticated();
    }
    // Uses the stored identity and the same concatenation as sealPacket, label then body.
    if (!MeshIdentity::verifyNow(domain.signing + bodyBytes.toByteArray(), json::toQString(*signature),
                                 stored)) {
        unauthenticated();
    }
    // The payload is copied because inner, which owns its bytes, ends with this call. The contact
    // returned is the stored one, so no field of the announced profile reaches the caller.
    return {viewOf(*data).toByteArray(), *contact};
}

// What the tunnel keeps of a contact: its id, name and keys, everything else at its default.
PeerProfile snapshot(const PeerProfile &contact)
{
    PeerProfile reduced;
    reduced.id = contact.id;
    reduced.name = contact.name;
    reduced.identity = contact.identity;
    return reduced;
}

} // namespace

QByteArray PrivateSealedPacket::sealNow(const MeshIdentity &own, QByteArrayView payload,
                                        const PeerProfile &recipient,
                                        const PeerProfile &ownProfile,
                                        const QString &ownDiscoveryId)
{
    const Json sealed =
        sealPacket(frameDomain(), own, payload, recipient, ownProfile, ownDiscoveryId);
    return BinaryCodec::frame(frameType, BinaryCodec::encodeMap(sealed));
}

PrivateSealedPacket::Opened PrivateSealedPacket::openNow(const ContactLookup &contacts,
                                                         const MeshIdentity &own,
                                                         QByteArrayView frame,
                                                         const QString &ownPrivateId,
                                                         const QString &expectedAlias)
{
    BinaryFrame parsed;
    try {
        parsed = BinaryCodec::parse(frame);
    } catch (const WendlError &) {
        // Framing errors get the same message as a wrong frame type. Errors from decoding the map
        // or opening it are outside this block and pass through unchanged.
        raise<FormatError>("Invalid sealed private frame");
    }
    if (parsed.type != frameType) {
        raise<FormatError>("Invalid sealed private frame");
    }
    const Json sealed = BinaryCodec::decodeMap(parsed.payload);
    // Capturing expectedAlias by reference is enough, since openPacket runs the check before it
    // returns.
    return openPacket(frameDomain(), own, sealed, contacts,
                      [&expectedAlias](const Json &discovery) {
                          return discovery.is_string() &&
                                 json::toQString(discovery) == expectedAlias;
                      },
                      ownPrivateId);
}

QByteArray PrivateSealedPacket::sealForTunnelNow(const QString &routeBinding,
                                                 const MeshIdentity &own, QByteArrayView payload,
                                                 const PeerProfile &recipient,
                                                 const PeerProfile &ownProfile,
                                                 const QString &ownAlias)
{
    // openForTunnelNow demands the same form, so a bad alias is refused before any sealing is
    // done.
    if (!isLowerHex(ownAlias, 64)) {
        raise<FormatError>("Invalid private discovery alias");
    }
    const Json sealed = sealPacket(tunnelDomain(routeBinding), own, payload, snapshot(recipient),
                                   ownProfile, ownAlias);
    // The tunnel carries raw bytes in place of base64 and map keys. The order, key first and then
    // data, is the one openForTunnelNow cuts apart.
    QByteArray tunnel = *base64DecodeUtf8(sealed["key"].get_ref<const std::string &>());
    tunnel += *base64DecodeUtf8(sealed["data"].get_ref<const std::string &>());
    return tunnel;
}

QByteArray PrivateSealedPacket::openForTunnelNow(const QString &routeBinding,
                                                 const MeshIdentity &own,
                                                 const PeerProfile &expected,
                                                 QByteArrayView tunnel,
                                                 const QString &ownPrivateId)
{
    // first() and sliced() require enough bytes, so the size check has to stay ahead of them.
    if (tunnel.size() < minTunnelBytes || tunnel.size() > maxTunnelBytes) {
        raise<FormatError>("Invalid private tunnel ciphertext");
    }
    Json sealed = Json::object();
    sealed["key"] = base64EncodeUtf8(tunnel.first(ephemeralKeyBytes));
    sealed["data"] = base64EncodeUtf8(tunnel.sliced(ephemeralKeyBytes));
    const PeerProfile contact = snapshot(expected);
    // The lookup knows a single contact, so a packet from any other id fails as unauthenticated.
    const ContactLookup onlyExpected = [&contact](const QString &id) -> std::optional<PeerProfile> {
        return id == contact.id ? std::optional<PeerProfile>(contact) : std::nullopt;
    };
    // The alias is tested for its form alone, not against an expected value as in openNow.
    return openPacket(tunnelDomain(routeBinding), own, sealed, onlyExpected,
                      [](const Json &discovery) {
                          return discovery.is_string() &&
                                 isLowerHex(json::toQString(discovery), 64);
                      },
                      ownPrivateId)
        .payload;
}

// The arguments taken by value live in the coroutine frame, but own is a reference in all four
// wrappers and has to outlive the task.
QCoro::Task<QByteArray> PrivateSealedPacket::seal(const MeshIdentity &own, QByteArray payload,
                                                  PeerProfile recipient, PeerProfile ownProfile,
                                                  QString ownDiscoveryId)
{
    co_return sealNow(own, payload, recipient, ownProfile, ownDiscoveryId);
}

QCoro::Task<PrivateSealedPacket::Opened>
PrivateSealedPacket::open(ContactLookup contacts, const MeshIdentity &own, QByteArray frame,
                          QString ownPrivateId, QString expectedAlias)
{
    // An exception from openNow is kept in the task and rethrown to the code that awaits it.
    co_return openNow(contacts, own, frame, ownPrivateId, expectedAlias);
}

QCoro::Task<QByteArray> PrivateSealedPacket::sealForTunnel(QString routeBinding,
                                                           const MeshIdentity &own,
                                                           QByteArray payload,
                                                           PeerProfile recipient,
                                                           PeerProfile ownProfile,
                                                           QString ownAlias)
{
    co_return sealForTunnelNow(routeBinding, own, payload, recipient, ownProfile, ownAlias);
}

QCoro::Task<QByteArray> PrivateSealedPacket::openForTunnel(QString routeBinding,
                                                           const MeshIdentity &own,
                                                           PeerProfile expected,
                                                           QByteArray tunnel,
                                                           QString ownPrivateId)
{
    // Yields the payload alone, as the caller already named the sender; open also returns the
    // contact it matched.
    co_return openForTunnelNow(routeBinding, own, expected, tunnel, ownPrivateId);
}

} // namespace wendl
