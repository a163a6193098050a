// Transient frames: talk-floor signals, transient data and area-voice data, which are never
// queued and get no receipt, with the one-shot admission tables and the per-link byte budget
// that bound them.

#include "mesh/mesh_router.h"

#include "core/errors.h"
#include "talkie/talkie_floor.h"
#include "identity/mesh_identity.h"
#include "mesh/area_voice_ingress.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

#include <numeric>

namespace wendl {
namespace {

// The same 20 seconds in two units: the sender's value becomes 20000 in "lifetimeMs", which just
// passes the receiver's `>` check.
constexpr Micros transientLifetime = std::chrono::seconds(20);
constexpr std::int64_t maxTransientLifetimeMs = 20'000;
// Applies to each admission table separately, not to both together.
constexpr std::size_t maxTransientIds = 512;
// A link may bring in at most 120 frames and 94,208 bytes within 60 seconds, whichever limit is
// reached first.
constexpr std::size_t maxTransientFrames = 120;
constexpr qsizetype transientByteBudget = 94'208;
constexpr Micros transientWindow = std::chrono::seconds(60);
constexpr int floorClaims = 8;
constexpr std::int64_t exhaustedHops = 7;
// A floor frame must carry exactly these two values as "reach" and "voiceFastReach"; they are
// compared for equality, not as upper limits.
constexpr std::int64_t floorReach = 1;
constexpr std::int64_t floorFastReach = 7;

// The anonymous sender profile: exactly "id", "name" and "identity".
bool anonymousProfile(const Json &body, bool requireName)
{
    // Tests the number of members, not their names. Transient data must also carry the fixed name,
    // while floor signals skip that test; a missing name compares unequal.
    const Json *profile = json::field(body, "profile");
    if (!profile || !profile->is_object() || profile->size() != 3) {
        return false;
    }
    return !requireName || json::textField(*profile, "name") == u"Wendloper";
}

} // namespace

// ---- admission tables --------------------------------------------------------------------------

bool MeshRouter::_admitEphemeral(TextMap<Timestamp> &table, const QString &packetId, Timestamp deadline)
{
    const Timestamp time = now();
    for (auto it = table.begin(); it != table.end();) {
        it = it->second <= time ? table.erase(it) : std::next(it);
    }
    if (table.contains(packetId) || table.size() >= maxTransientIds) {
        return false;
    }
    table.insert_or_assign(packetId, deadline);
    return true;
}

// Floor signals, transient data and the router's own transient sends share this table.
bool MeshRouter::_admitTransient(const QString &packetId, Timestamp deadline)
{
    return _admitEphemeral(state_._transientAdmissions, packetId, deadline);
}

// Voice has its own table, so a burst of voice frames cannot use up the places of floor signals
// and other transient data, or the reverse.
bool MeshRouter::_admitVoiceTransient(const QString &packetId, Timestamp deadline)
{
    return _admitEphemeral(state_._voiceTransientAdmissions, packetId, deadline);
}

// Charges a frame to the sliding window of its link. A refused frame is not recorded and so costs
// nothing.
bool MeshRouter::_claimTransientIngress(const QString &linkId, qsizetype bytes)
{
    RouterState &s = state_;
    const Timestamp time = now();
    for (auto it = s._transientIngressByLink.begin(); it != s._transientIngressByLink.end();) {
        std::vector<MeshTransientIngress> &records = it.value();
        // A record exactly 60 seconds old no longer counts.
        std::erase_if(records, [&](const MeshTransientIngress &record) {
            return time.micros() - record.at.micros() >= transientWindow.count();
        });
        // Links whose records have all aged out, or that have no writer any more, lose their
        // entry, which keeps the table from growing with past links.
        it = records.empty() || !s._writers.contains(it->first) ? s._transientIngressByLink.erase(it)
                                                                : std::next(it);
    }
    const auto known = s._transientIngressByLink.find(linkId);
    if (known != s._transientIngressByLink.end()) {
        const std::vector<MeshTransientIngress> &records = known->second;
        const qsizetype used = std::accumulate(records.begin(), records.end(), qsizetype(0),
                                               [](qsizetype sum, const MeshTransientIngress &record) {
                                                   return sum + record.bytes;
                                               });
        // Subtracting avoids adding an incoming size to the sum, and `used` cannot exceed the
        // budget because each record had to fit. With 94,000 bytes used, a frame of 208 still fits
        // and one of 209 does not.
        if (records.size() >= maxTransientFrames || transientByteBudget - used < bytes) {
            return false;
        }
    } else if (transientByteBudget < bytes) {
        return false;
    }
    s._transientIngressByLink[linkId].push_back({time, bytes});
    return true;
}

// Decides whether a floor frame may use a link. At hops 0 any link will do; a relayed frame, say
// at hops 3, needs a high-bandwidth link; at 7 it is refused.
bool MeshRouter::_floorLinkAllowed(const Json &envelope, const Json &body, const QString &linkId,
                                   bool incoming) const
{
    const std::optional<std::int64_t> hops = json::intField(envelope, "hops");
    if (json::intField(body, "reach") != floorReach || json::intField(body, "voiceFastReach") != floorFastReach ||
        !hops) {
        return false;
    }
    if (*hops == 0) {
        return true;
    }
    if (*hops >= floorFastReach) {
        return false;
    }
    const auto bandwidth = state_._bandwidth.find(linkId);
    if (bandwidth == state_._bandwidth.end() || bandwidth->second != LinkBandwidth::high) {
        return false;
    }
    // Freshness is required for sending only; an arriving frame is accepted on bandwidth alone.
    return incoming || _freshFastLink(linkId);
}

// ---- sending -----------------------------------------------------------------------------------

std::optional<Json> MeshRouter::_transientFrame(const QString &recipientId, const QByteArray &payload,
                                                const MeshCurrent &current, const MeshIdentity *sender,
                                                PeerProfile recipientProfile)
{
    if (state_._disposed || (current && !current())) {
        return std::nullopt;
    }
    // The requested id, the profile's id and the id computed from its public keys must agree, so
    // that the payload is sealed for the identity the caller named.
    if (!recipientProfile.identity || recipientProfile.id != recipientId ||
        MeshIdentity::publicId(*recipientProfile.identity) != recipientId) {
        raise<ArgumentError>("Unbound transient recipient");
    }
    MeshDataFrameOptions options;
    options.transient = true;
    auto [packetId, frame] = _encryptedDataFrameNow(recipientId, recipientProfile, payload, sender ? sender : identity_,
                                                    _profile(), transientLifetime, options);
    // Asked again because the caller's condition may have changed while the frame was being
    // sealed.
    if (state_._disposed || (current && !current())) {
        return std::nullopt;
    }
    const Timestamp deadline = now().plusMicros(transientLifetime.count());
    // Registering our own id makes _receiveTransient refuse the frame if it comes back. It also
    // means that a full table stops sends.
    if (!_admitTransient(packetId, deadline)) {
        return std::nullopt;
    }
    state_._deadlines.insert_or_assign(packetId, deadline);
    // `frame` is a structured binding, which return does not move implicitly, so the move is
    // spelled out.
    return std::move(frame);
}

QCoro::Task<> MeshRouter::sendTransient(QString recipientId, QByteArray payload, MeshCurrent current,
                                        const MeshIdentity *sender, PeerProfile recipientProfile)
{
    std::optional<Json> frame = _transientFrame(recipientId, payload, current, sender, std::move(recipientProfile));
    if (!frame) {
        co_return;
    }
    MeshFloodOptions flood;
    flood.current = std::move(current);
    flood.waitForAllLinks = false;
    co_await _flood(std::move(*frame), std::move(flood));
}

// The frame is built before this returns, so a bad recipient raises here, in the caller; only the
// flood runs detached. With sendTransient the same error arrives through the task.
void MeshRouter::queueTransient(const QString &recipientId, const QByteArray &payload, MeshCurrent current,
                                const MeshIdentity *sender, PeerProfile recipientProfile)
{
    std::optional<Json> frame = _transientFrame(recipientId, payload, current, sender, std::move(recipientProfile));
    if (!frame) {
        return;
    }
    MeshFloodOptions flood;
    flood.current = std::move(current);
    flood.waitForAllLinks = false;
    runDetached(_flood(std::move(*frame), std::move(flood)), QStringLiteral("mesh transient flood"));
}

// ---- receiving ---------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::_receiveTalkieFloor(QString linkId, Json envelope, Json body, QString packetId,
                                              PeerProfile sender, QString senderId, std::int64_t nextHops,
                                              std::int64_t lifetimeMs)
{
    RouterState &s = state_;
    // The checks that change nothing come first, so a malformed frame uses up neither an id nor a
    // claim. Once admitted, an id stays spent even if the byte budget or the sender's rate then
    // refuses the frame.
    if (lifetimeMs > maxTransientLifetimeMs || !anonymousProfile(body, false) ||
        !_floorLinkAllowed(envelope, body, linkId, true) || !_admitTransient(packetId, s._deadlines.at(packetId)) ||
        !_claimTransientIngress(linkId, MeshWire::encode(envelope).size()) ||
        !_claimRate(s._floorRates, senderId, false, floorClaims)) {
        co_return;
    }
    const Json *payload = json::field(body, "payload");
    // A signal that cannot be parsed is not reported here, but the frame is still relayed.
    const std::optional<TalkieFloorSignal> signal = TalkieFloorSignal::parse(payload ? *payload : Json());
    if (signal && deps_.onTalkieFloor) {
        // A failing observer is logged and must not stop the relay below.
        try {
            deps_.onTalkieFloor(sender, *signal);
        } catch (const std::exception &) {
            qCDebug(meshLog) << "floor observer failed:" << describeException(std::current_exception());
        }
    }
    // A frame that would go out with hops 6 is relayed; at 7 it ends here.
    if (nextHops < exhaustedHops) {
        Json copy = std::move(envelope);
        copy["hops"] = nextHops;
        MeshFloodOptions options;
        options.except = linkId;
        options.waitForAllLinks = false;
        runDetached(_flood(std::move(copy), std::move(options)), QStringLiteral("mesh floor flood"));
    }
}

// Checks a data or voice frame, admits it once, then either delivers it or passes it on; a frame
// for one of our own identities is not relayed.
QCoro::Task<> MeshRouter::_receiveTransient(QString linkId, Json envelope, Json body, QString packetId,
                                            QString kind, PeerProfile sender, QString senderId,
                                            std::optional<MeshLinkGeneration> generation, std::int64_t nextHops,
                                            std::int64_t lifetimeMs)
{
    RouterState &s = state_;
    const bool voice = kind == u"areaVoiceData";
    // Voice frames must be marked large; other transient data may be neither large nor bulk.
    if (voice ? !json::isTrue(body, "large") : json::isTrue(body, "large") || json::isTrue(body, "bulk")) {
        co_return;
    }
    if (json::isTrue(body, "directOnly") || json::isTrue(body, "wantCustody") || lifetimeMs > maxTransientLifetimeMs) {
        co_return;
    }
    // Done before admission, so a copy arriving over a slow link does not use up the id and a
    // later copy over a fast link can still get in.
    if (voice) {
        const auto bandwidth = s._bandwidth.find(linkId);
        if (bandwidth == s._bandwidth.end() || bandwidth->second != LinkBandwidth::high || !_freshFastLink(linkId)) {
            co_return;
        }
    }
    if (!anonymousProfile(body, true)) {
        co_return;
    }
    const Timestamp deadline = s._deadlines.at(packetId);
    if (!(voice ? _admitVoiceTransient(packetId, deadline) : _admitTransient(packetId, deadline))) {
        co_return;
    }
    // The byte budget covers transient data only; voice is bounded by its admission table and the
    // link checks above.
    if (!voice && !_claimTransientIngress(linkId, MeshWire::encode(envelope).size())) {
        co_return;
    }
    const QString to = json::textField(body, "to").value_or(QString());
    if (_recipientIdentity(to)) {
        co_await _deliverTransient(std::move(linkId), std::move(body), std::move(sender), std::move(senderId),
                                   std::move(packetId), std::move(kind), generation, lifetimeMs);
        co_return;
    }
    if (nextHops >= exhaustedHops) {
        co_return;
    }
    Json copy = std::move(envelope);
    copy["hops"] = nextHops;
    // Voice is forwarded towards its recipient and awaited, whereas other data is flooded detached
    // to the links other than the one it came from.
    if (voice) {
        co_await _forwardFastVoice(std::move(copy), to, std::move(linkId));
        co_return;
    }
    MeshFloodOptions options;
    options.except = linkId;
    options.waitForAllLinks = false;
    runDetached(_flood(std::move(copy), std::move(options)), QStringLiteral("mesh transient flood"));
}

QCoro::Task<> MeshRouter::_deliverTransient(QString linkId, Json body, PeerProfile sender, QString senderId,
                                            QString packetId, QString kind,
                                            std::optional<MeshLinkGeneration> generation, std::int64_t lifetimeMs)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    const MeshIdentity *recipient = _recipientIdentity(json::textField(body, "to").value_or(QString()));
    const bool voice = kind == u"areaVoiceData";
    // Without an areaVoiceAvailable callback, voice counts as unavailable and is dropped.
    if (!recipient || (voice && !(deps_.areaVoiceAvailable && deps_.areaVoiceAvailable()))) {
        co_return;
    }
    // Opening may suspend, so both the router and the link have to be checked again afterwards.
    const std::optional<QByteArray> plaintext = co_await _openSealed(body, recipient, packetId, senderId);
    if (!self || !plaintext) {
        co_return;
    }
    // The link may have been replaced in the meantime. If the frame came with generation 4 and the
    // link is now at 5, it is dropped, as is a frame that came without a generation.
    const auto registered = s._linkGenerations.find(linkId);
    if (!generation || registered == s._linkGenerations.end() || registered->second != *generation) {
        co_return;
    }
    const Timestamp deadline = s._deadlines.at(packetId);
    MeshPeer peer;
    _bindReceived(peer, *recipient, std::move(sender), senderId, deadline, lifetimeMs);
    // Voice also carries the link and generation it arrived on, which the code above has just
    // confirmed as current.
    if (voice) {
        peer.areaVoiceIngress = std::make_shared<AreaVoiceIngress>(AreaVoiceIngress{linkId, *generation});
    }
    if (deps_.onData) {
        co_await deps_.onData(std::move(peer), *plaintext);
    }
}

} // namespace wendl
