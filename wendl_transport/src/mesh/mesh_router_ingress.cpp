// Public ingress: received posts, author updates and area flags, from links and from the public
// tunnel. Each is rate-claimed, handed to its store, shown, offered to the tunnel and flooded
// again within its reach.

#include "mesh/mesh_router.h"

#include "core/errors.h"
#include "mesh/area/area_update_journal.h"
#include "mesh/mesh_wire.h"

#include <QPointer>

#include <algorithm>

namespace wendl {
namespace {

// Takes in public posts, author updates and area flags from links or the tunnel and passes on the
// ones newly accepted. Each kind must pass its rate claims and be accepted by its store before its
// id is marked seen and it is flooded further. A non-empty tunnelCurrent marks tunnel input and is
// asked again after suspensions, as the tunnel may be withdrawn; posts and updates from a link are
// answered with custody instead. The caller must have put packetId into _deadlines beforehand,
// because at() throws on a missing entry. The limits below are passed to _claimPublicRate.
constexpr int linkPublicClaims = 24;
constexpr int updateClaims = 4;
constexpr int flagLinkClaims = 8;
constexpr int flagAliasClaims = 4;

} // namespace

QCoro::Task<> MeshRouter::_receivePublic(QString linkId, Json envelope, Json body, QString packetId,
                                         QString senderId, std::int64_t nextHops, MeshCurrent tunnelCurrent,
                                         MeshRouterDeps::PublicTunnelEgress egress)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    const bool viaTunnel = bool(tunnelCurrent);
    // For a link only the router's survival matters; for the tunnel its permission must hold as
    // well.
    auto lapsed = [&]() { return !self || (viaTunnel && !tunnelCurrent()); };
    if (s._seen.contains(packetId)) {
        // A repeated packet is not processed again, but a link that sends it still gets its
        // custody answer.
        if (!viaTunnel) {
            co_await _sendCustody(linkId, packetId, std::move(envelope));
        }
        co_return;
    }
    // Set before any copy is made, so the retained and the flooded forms both carry the mark.
    if (viaTunnel) {
        envelope["_localBitchatOrigin"] = true;
    }
    const AreaPost post = AreaPost::parse(body, now(), s._deadlines.at(packetId));
    auto floodCopy = [&](Json copy) {
        // The larger of the two reaches decides: with 3 and 1, a packet at nextHops 2 is flooded
        // and one at 3 stops here. It runs detached, so receiving does not wait for it, and skips
        // the link the packet came from.
        if (lapsed() || nextHops >= std::max<std::int64_t>(hops(post.reach()), post.voiceFastReach())) {
            return;
        }
        MeshFloodOptions options;
        options.except = linkId;
        options.current = tunnelCurrent;
        options.body = std::make_shared<const Json>(body);
        runDetached(_flood(std::move(copy), std::move(options)), QStringLiteral("mesh public flood"));
    };
    const QString linkKey = QStringLiteral("link:") + linkId;

    if (post.update()) {
        // The sender's claim comes first, so a sender over its limit does not also draw on the
        // allowance of a link that others share.
        if (!_claimPublicRate(QStringLiteral("update:") + senderId, false, updateClaims) ||
            !_claimPublicRate(linkKey, false, linkPublicClaims)) {
            co_return;
        }
        Json copy = envelope;
        copy["hops"] = nextHops;
        if (!viaTunnel) {
            QString custodyId = packetId;
            Json incoming = envelope;
            // Done before retain, so the journal holds the same form that is flooded later. The
            // untouched envelope is kept for the custody answer.
            copy = co_await _prepareCustody(std::move(custodyId), std::move(copy), std::move(incoming));
            if (!self) {
                co_return;
            }
        }
        Json held = copy;
        const Timestamp deadline = s._deadlines.at(packetId);
        AreaUpdateJournal::Ingress guard = tunnelCurrent;
        const AreaUpdateAdmission admission =
            co_await _areaUpdates->retain(std::move(held), deadline, std::move(guard));
        if (!self || !admission.accepted) {
            co_return;
        }
        // If the journal gives a relay deadline, it must replace the packet's own before the copy
        // is offered and flooded.
        if (const std::optional<Timestamp> relay = _areaUpdates->relayDeadline(packetId)) {
            s._deadlines.insert_or_assign(packetId, *relay);
        }
        // Precedes the lapse check: the journal already holds the update, so a withdrawn tunnel
        // stops only the passing on.
        s._seen.insert_or_assign(packetId, now());
        if (lapsed()) {
            co_return;
        }
        _offerPublicTunnel(egress, copy, body);
        // An accepted update may come without a post to show; it is still relayed.
        if (admission.post && deps_.onAreaPost) {
            const AreaPost shown = *admission.post;
            co_await deps_.onAreaPost(shown);
            if (!self) {
                co_return;
            }
        }
        floodCopy(std::move(copy));
        if (!viaTunnel) {
            co_await _sendCustody(linkId, packetId, std::move(envelope));
        }
        co_return;
    }

    if (!_claimPublicRate(senderId, post.alert()) || !_claimPublicRate(linkKey, false, linkPublicClaims)) {
        co_return;
    }
    MeshPublicRetainOptions retain;
    retain.ingress = tunnelCurrent;
    retain.received = true;
    QString retainId = packetId;
    Json received = envelope;
    // Not kept also covers a post its own eviction removed at once: nothing of it goes on.
    const bool kept = co_await _retainPublic(std::move(retainId), std::move(received), std::move(retain));
    if (!self || !kept) {
        co_return;
    }
    Json copy = envelope;
    copy["hops"] = nextHops;
    if (lapsed()) {
        co_return;
    }
    _offerPublicTunnel(egress, copy, body);
    // The link ids are copied first because _requestKnownFlags suspends, and a change to the map
    // meanwhile could invalidate an iterator over it.
    std::vector<QString> announcing;
    for (const auto &[link, flags] : s._knownFlagsByLink) {
        announcing.push_back(link);
    }
    for (const QString &link : announcing) {
        if (lapsed()) {
            co_return;
        }
        QString asked = link;
        co_await _requestKnownFlags(std::move(asked));
    }
    if (!self) {
        co_return;
    }
    // Fetched again after the awaits, since the post may have gone by now. In that case nothing is
    // shown, but the packet is still marked seen and flooded.
    if (const std::optional<AreaPost> original = _originalPublicPost(packetId)) {
        const AreaPost linked = co_await _areaUpdates->link(*original);
        if (lapsed()) {
            co_return;
        }
        _offerLinkedSosCopies(egress, linked);
        if (deps_.onAreaPost) {
            co_await deps_.onAreaPost(linked);
            if (!self) {
                co_return;
            }
        }
    }
    s._seen.insert_or_assign(packetId, now());
    floodCopy(std::move(copy));
    if (!viaTunnel) {
        co_await _sendCustody(linkId, packetId, std::move(envelope));
    }
}

QCoro::Task<> MeshRouter::_receiveAreaFlag(QString linkId, Json envelope, Json body, QString packetId,
                                           PeerProfile sender, QString senderId, std::int64_t nextHops,
                                           MeshCurrent tunnelCurrent, MeshRouterDeps::PublicTunnelEgress egress)
{
    QPointer<MeshRouter> self(this);
    RouterState &s = state_;
    if (s._seen.contains(packetId)) {
        co_return;
    }
    // Both claims come before _retainFlag, so a flood of flags is cut off before their proof of
    // work is checked.
    if (!_claimPublicRate(QStringLiteral("flag-link:") + linkId, false, flagLinkClaims) ||
        !_claimPublicRate(QStringLiteral("flag-alias:") + senderId, false, flagAliasClaims)) {
        co_return;
    }
    Json copy = std::move(envelope);
    copy["hops"] = nextHops;
    if (tunnelCurrent) {
        copy["_localBitchatOrigin"] = true;
    }
    Json kept = copy;
    Json keptBody = body;
    QString source = linkId;
    // A tunnel flag takes the planned eviction path in _retainFlag and can be withdrawn until it
    // is written; for a link the check is empty and room is made at once.
    MeshCurrent guard = tunnelCurrent;
    const Timestamp deadline = s._deadlines.at(packetId);
    const bool admitted = co_await _retainFlag(std::move(kept), std::move(keptBody), std::move(sender),
                                               std::move(source), deadline, std::move(guard), true);
    if (!self || !admitted) {
        co_return;
    }
    s._seen.insert_or_assign(packetId, now());
    if (tunnelCurrent && !tunnelCurrent()) {
        co_return;
    }
    _offerPublicTunnel(egress, copy, body);
    const std::optional<std::int64_t> reach = json::intField(body, "reach");
    if (!reach) {
        raise<FormatError>("Invalid area flag reach");
    }
    // With reach 3, a flag at nextHops 3 is still admitted and offered to the tunnel, but goes no
    // further over links.
    if (nextHops < *reach) {
        MeshFloodOptions options;
        options.except = linkId;
        options.current = tunnelCurrent;
        runDetached(_flood(std::move(copy), std::move(options)), QStringLiteral("mesh flag flood"));
    }
}

} // namespace wendl
