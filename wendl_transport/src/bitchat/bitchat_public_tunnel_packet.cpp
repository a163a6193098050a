/*
 * Turns a received envelope frame into a packet the own mesh may admit. verifyEnvelope() tests the
 * purpose, the envelope, the clock skew and the message rules in checkMessage() before the
 * signature, and asks the purpose again after the longer steps. The packet keeps that purpose, and
 * current() ties it to the clock and the deadline. admissionBytes() asks current() first and then
 * writes the remaining hops and time into a copy of the envelope.
 */
#include "bitchat/bitchat_public_tunnel_packet.h"

#include "bitchat/bitchat_public_envelope.h"
#include "core/errors.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "mesh/area/public_area.h"
#include "mesh/mesh_wire.h"
#include "safety/area_flag.h"

#include <algorithm>
#include <optional>

namespace wendl {

namespace {

constexpr int defaultHopLimit = 7;
constexpr qsizetype maxTextCharacters = 128;

// Rejected input: the message is dropped, never passed on as an error.
struct Refused {};

[[noreturn]] void refuse()
{
    throw Refused{};
}

void require(bool holds)
{
    if (!holds) {
        refuse();
    }
}

std::int64_t integerAtLeast(const Json &map, const char *key, std::int64_t least)
{
    const Json *value = json::field(map, key);
    const std::optional<std::int64_t> number = value ? json::integer(*value) : std::nullopt;
    require(number && *number >= least);
    return *number;
}

QString shortText(const Json &map, const char *key)
{
    const std::optional<QString> text = json::textField(map, key);
    require(text.has_value());
    // Counted in UCS-4 code points, so a character that takes two UTF-16 units counts once: 128
    // such emoji pass though size() would say 256.
    const qsizetype characters = text->toUcs4().size();
    require(characters >= 1 && characters <= maxTextCharacters);
    return *text;
}

bool absentOrNull(const Json &map, const char *key)
{
    const Json *value = json::field(map, key);
    return !value || value->is_null();
}

// What the checks of the carried message leave for the packet.
struct Checked {
    Json envelope;
    Json body;
    PeerProfile profile;
    QString id;
    QString key;
    int hopBudget = 1;
    int hopLimit = defaultHopLimit;
    bool sos = false;
    Timestamp deadline;
};

// Checks form and limits only; the signature is still unverified when this returns. A broken rule
// leaves by an exception, which verifyEnvelope() turns into an empty result.
Checked checkMessage(QByteArrayView opaque, int ttl, Timestamp arrival)
{
    Checked out;
    out.envelope = MeshWire::decode(opaque);
    require(out.envelope.is_object());
    out.body = MeshWire::body(out.envelope);
    const Json &envelope = out.envelope;
    const Json &body = out.body;
    require(body.is_object());

    const std::int64_t hops = integerAtLeast(envelope, "hops", 0);
    std::int64_t hopLimit = defaultHopLimit;
    if (json::field(envelope, "hopLimit")) {
        hopLimit = integerAtLeast(envelope, "hopLimit", 1);
        require(hopLimit <= defaultHopLimit);
    }
    const std::int64_t lifetimeMs = integerAtLeast(body, "lifetimeMs", 1);
    const std::int64_t remainingMs = integerAtLeast(envelope, "remainingMs", 1);
    require(remainingMs <= lifetimeMs);
    const std::string *canonical = json::rawTextField(envelope, "_canonicalBody");
    const std::string *signature = json::rawTextField(envelope, "signature");
    require(canonical && signature);
    // Made from the canonical body and signature alone, so copies that differ just in hops or
    // remaining time get the same key.
    out.key = QString::fromStdString(*canonical) + u'.' + QString::fromStdString(*signature);

    require(json::intField(body, "version") == 4);
    out.id = shortText(body, "id");
    const std::int64_t reach = integerAtLeast(body, "reach", 1);
    require(reach == 1 || reach == 3 || reach == 7);
    for (const char *flag : {"bulk", "large", "directOnly"}) {
        require(!json::isTrue(body, flag));
    }
    require(absentOrNull(body, "areaVoice") && absentOrNull(body, "voiceFastReach"));

    // Message limit, reach, hops taken and frame TTL all bound the budget. With hopLimit 7, reach
    // 3, hops 1 and TTL 5 it is min(3 - 1, 5) = 2; with TTL 1 it is 1. At hops 3 nothing is left
    // and the message is refused.
    const std::int64_t budget = std::min<std::int64_t>(std::min(hopLimit, reach) - hops, ttl);
    require(budget > 0);
    out.hopBudget = int(budget);
    out.hopLimit = int(std::min(hopLimit, reach));
    out.deadline = arrival.plusMicros(remainingMs * 1000);

    const Json *profileMap = json::field(body, "profile");
    require(profileMap != nullptr);
    out.profile = PeerProfile::fromJson(*profileMap);
    // Binds the claimed id to the key in the profile. The later signature check uses that same
    // key, so without this line a message signed with one key could carry another peer's id.
    require(out.profile.identity && out.profile.id == MeshIdentity::publicId(*out.profile.identity));

    const std::optional<QString> kind = json::textField(body, "kind");
    require(kind.has_value());
    if (*kind == QLatin1String("public")) {
        const AreaPost post = AreaPost::parse(body, arrival, out.deadline);
        require(!post.voice());
        out.sos = json::isTrue(body, "sos");
    } else if (*kind == QLatin1String("areaFlag")) {
        require(profileMap->is_object() && profileMap->size() == 3 &&
                json::textField(*profileMap, "name") == QStringLiteral("Wendloper"));
        const QString ack = shortText(body, "ack");
        const std::int64_t nonce = integerAtLeast(body, "nonce", 0);
        require(AreaFlag::validWork(ack, out.profile.id, nonce));
        require(lifetimeMs <= BitchatPublicTunnelPacket::maxFlagLifetimeMs);
    } else {
        refuse();
    }
    return out;
}

} // namespace

// Validity only goes one way. If the check calls back into here, the inner call sees checking_ and
// sets retired_, so the outer call returns false even when the check itself said true. A missing
// check or an exception counts as a failure.
bool PublicTunnelPurpose::current()
{
    if (retired_ || checking_) {
        retired_ = true;
        return false;
    }
    checking_ = true;
    bool holds = false;
    try {
        holds = check_ && check_();
    } catch (...) {
        holds = false;
    }
    if (!holds || retired_) {
        retired_ = true;
    }
    checking_ = false;
    return !retired_;
}

using PacketPtr = std::shared_ptr<BitchatPublicTunnelPacket>;

QCoro::Task<std::shared_ptr<BitchatPublicTunnelPacket>> BitchatPublicTunnelPacket::verifyEnvelope(
    std::function<bool()> check, std::int64_t arrivalWallMs, BitchatFrame frame, Clock clock, Timestamp arrival)
{
    const auto purpose = std::make_shared<PublicTunnelPurpose>(std::move(check));
    if (!purpose->current()) {
        co_return PacketPtr();
    }
    const std::optional<BitchatPublicEnvelope> envelope = BitchatPublicEnvelope::tryDecode(frame);
    if (!envelope) {
        co_return PacketPtr();
    }
    // Both times fit 64 signed bits; the difference is taken without overflow.
    const std::uint64_t stamped = frame.timestampMilliseconds();
    const __int128 skew = __int128(stamped) - __int128(arrivalWallMs);
    if (skew > maxSkewMs || skew < -maxSkewMs) {
        co_return PacketPtr();
    }
    std::optional<Checked> checked;
    try {
        checked = checkMessage(envelope->opaqueBytes(), frame.ttl(), arrival);
    } catch (const Refused &) {
        co_return PacketPtr();
    } catch (const FormatError &) {
        co_return PacketPtr();
    } catch (const UpdateRequiredError &) {
        co_return PacketPtr();
    } catch (const ArgumentError &) {
        co_return PacketPtr();
    } catch (const Json::exception &) {
        co_return PacketPtr();
    }
    if (!purpose->current()) {
        co_return PacketPtr();
    }
    // The purpose may fall while this is suspended, hence the second question below before a
    // packet is made.
    const bool verified = co_await MeshWire::verify(checked->envelope, *checked->profile.identity);
    if (!verified || !purpose->current()) {
        co_return PacketPtr();
    }
    std::shared_ptr<BitchatPublicTunnelPacket> packet(new BitchatPublicTunnelPacket());
    packet->envelope_ = std::move(checked->envelope);
    packet->id_ = std::move(checked->id);
    packet->key_ = std::move(checked->key);
    packet->hopBudget_ = checked->hopBudget;
    packet->hopLimit_ = checked->hopLimit;
    packet->sos_ = checked->sos;
    packet->purpose_ = purpose;
    packet->clock_ = std::move(clock);
    packet->deadline_ = checked->deadline;
    // A first clock reading before the arrival time therefore retires the packet.
    packet->observed_ = arrival;
    if (!packet->current()) {
        co_return PacketPtr();
    }
    co_return packet;
}

// Not a plain query: each call asks the purpose, and a successful one moves observed_ up to the
// clock. A reading equal to observed_ passes, one equal to the deadline does not.
bool BitchatPublicTunnelPacket::current() const
{
    if (!purpose_->current()) {
        return false;
    }
    const Timestamp now = clock_();
    if (now < observed_ || !(now < deadline_)) {
        purpose_->retire();
        return false;
    }
    observed_ = now;
    return true;
}

std::optional<QByteArray> BitchatPublicTunnelPacket::admissionBytes() const
{
    if (!current()) {
        return std::nullopt;
    }
    Json copy = envelope_;
    copy["hopLimit"] = hopLimit_;
    // Chosen so that limit minus hops gives the budget: limit 3 with budget 2 gives 1 hop taken,
    // and a budget cut to 1 by the TTL gives 2.
    copy["hops"] = hopLimit_ - hopBudget_;
    // Uses the observed_ that current() has just refreshed. Division rounds down, so 1,999
    // microseconds become 1 ms and no extra time is granted.
    copy["remainingMs"] = (deadline_.micros() - observed_.micros()) / 1000;
    return MeshWire::encode(copy);
}

} // namespace wendl
