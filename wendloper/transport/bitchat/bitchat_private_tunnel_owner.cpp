/*
 * Keeps short-lived routes to recognised contacts and lets tunnel frames in and out while such a
 * route holds. An announcement passed to remember() becomes a route; captureArrival() matches an
 * addressed frame to it by sender key, and the capture's receive() hands the frame to the host. In
 * the other direction borrowEgress() gives out a writer that ends in _egress(). Captures and
 * writers hold the owner weakly and ask again at each stage whether their route still stands, so
 * retiring the owner or replacing a route stops those already given out.
 */
#include "transport/bitchat/bitchat_private_tunnel_owner.h"

#include "transport/bitchat/discovery_generation.h"

#include "bitchat/bitchat_private_tunnel_packet.h"
#include "core/async.h"
#include "core/errors.h"

#include <QDateTime>

#include <algorithm>

namespace wendloper {

namespace {

constexpr const char *kRouteRetired = "Private tunnel route retired";

QString hex(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toHex());
}

// The window is half open, and a clock that reads earlier than the start counts as lapsed too.
// With a start at 10 s and a lifetime of 5 s, 14.9 s still holds, while 15 s and 9 s have lapsed.
bool lapsed(wendl::Timestamp since, wendl::Timestamp now, wendl::Micros lifetime)
{
    return now < since || now >= since.plusMicros(lifetime.count());
}

} // namespace

std::int64_t BitchatPrivateTunnelHost::wallClockMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// --- arrival ---------------------------------------------------------------------------------------------

BitchatPrivateTunnelCapture::BitchatPrivateTunnelCapture(std::weak_ptr<BitchatPrivateTunnelOwner> owner,
                                                         BitchatTunnelRoutePtr route, BitchatLinkPtr link,
                                                         wendl::Timestamp capturedAt, std::int64_t capturedWallMs)
    : owner_(std::move(owner)), route_(std::move(route)), link_(std::move(link)), capturedAt_(capturedAt),
      capturedWallMs_(capturedWallMs)
{
}

bool BitchatPrivateTunnelCapture::current()
{
    return _current(owner_, route_, link_, capturedAt_);
}

// Takes its inputs as arguments, not from a capture object, so that the closure made in receive()
// can ask the same question after the capture is gone. Ownership of the link is settled before the
// clock is read, because _now() gives a default timestamp once the generation has gone.
bool BitchatPrivateTunnelCapture::_current(const std::weak_ptr<BitchatPrivateTunnelOwner> &weak,
                                           const BitchatTunnelRoutePtr &route, const BitchatLinkPtr &link,
                                           wendl::Timestamp capturedAt)
{
    const std::shared_ptr<BitchatPrivateTunnelOwner> owner = weak.lock();
    if (!owner || !owner->_owns(link)) {
        return false;
    }
    const wendl::Timestamp now = owner->_now();
    return owner->_routeCurrent(route, now) && !lapsed(capturedAt, now, BitchatPrivateTunnelOwner::arrivalLifetime);
}

QCoro::Task<bool> BitchatPrivateTunnelCapture::receive(wendl::BitchatFrame frame)
{
    if (!current()) {
        co_return false;
    }
    // These strong references live in the coroutine frame, so owner and generation stay alive
    // while the host's task is awaited below.
    const std::shared_ptr<BitchatPrivateTunnelOwner> owner = owner_.lock();
    const std::shared_ptr<DiscoveryGeneration> generation = owner->generation();
    if (!generation || !generation->snapshot()) {
        co_return false;
    }
    // The decoded packet is dropped: this is a test, and the host gets the full frame bytes. The
    // time passed is the wall clock at arrival, so a delay before receive() runs does not change
    // the outcome.
    if (!wendl::BitchatPrivateTunnelPacket::tryDecode(frame.bytes(), generation->snapshot()->peerId(),
                                                      capturedWallMs_)) {
        co_return false;
    }
    const QString linkKey =
        QStringLiteral("bitchat:private:") + DiscoveryGeneration::linkKey(link_->device(), link_->role());
    const std::shared_ptr<BitchatPrivateTunnelHost> host = owner->host();
    // Claimed per sender key and link, and after the decode test, so a frame that does not decode
    // makes no claim.
    if (!host->claimIngress(route_->senderKey, linkKey)) {
        co_return false;
    }
    // Copies the members and captures no this, since the host may keep the closure longer than the
    // capture lives.
    std::function<bool()> currency = [weak = owner_, route = route_, link = link_, at = capturedAt_] {
        return _current(weak, route, link, at);
    };
    const BitchatTunnelContact contact = route_->contact;
    QCoro::Task<bool> taken = host->receive(frame.byteArray(), contact, std::move(currency));
    co_return co_await std::move(taken);
}

// --- owner -----------------------------------------------------------------------------------------------

BitchatPrivateTunnelOwner::BitchatPrivateTunnelOwner(std::shared_ptr<DiscoveryGeneration> generation,
                                                     BitchatGenerationRoomPtr room, BitchatGenerationRadioPtr binding,
                                                     std::shared_ptr<BitchatPrivateTunnelHost> host)
    : generation_(generation), room_(std::move(room)), binding_(std::move(binding)), host_(std::move(host))
{
}

// Holds while the generation still has the very room and binding objects given at construction. A
// check that throws counts as a no.
bool BitchatPrivateTunnelOwner::current()
{
    if (retired_) {
        return false;
    }
    const auto generation = generation_.lock();
    if (!generation || !generation->current() || generation->room() != room_ || generation->binding() != binding_) {
        return false;
    }
    try {
        return room_->ownsRadio(binding_) && wendl::askBitchatGuard(generation->run()->captureVisibility());
    } catch (...) {
        return false;
    }
}

// Nothing here clears the flag again, so retirement is final. Captures and writers keep their own
// route pointers, but these fail from now on because every route check goes through current().
void BitchatPrivateTunnelOwner::retire()
{
    retired_ = true;
    routes_.clear();
}

wendl::Timestamp BitchatPrivateTunnelOwner::_now()
{
    const auto generation = generation_.lock();
    return generation ? generation->run()->now() : wendl::Timestamp();
}

// Compares the link object, not just its key: a new link to the same device in the same role has
// the same key, yet the old link is refused.
bool BitchatPrivateTunnelOwner::_owns(const BitchatLinkPtr &link)
{
    if (!link || !current() || !DiscoveryGeneration::readyAndCurrent(link)) {
        return false;
    }
    const auto generation = generation_.lock();
    const auto found = generation->links().find(DiscoveryGeneration::linkKey(link->device(), link->role()));
    return found != generation->links().end() && found->second == link;
}

BitchatPrivateTunnelOwner::Routes::iterator BitchatPrivateTunnelOwner::_find(const QString &contactId)
{
    return std::find_if(routes_.begin(), routes_.end(), [&](const auto &entry) { return entry.first == contactId; });
}

BitchatTunnelRoutePtr BitchatPrivateTunnelOwner::route(const QString &contactId) const
{
    for (const auto &[id, held] : routes_) {
        if (id == contactId) {
            return held;
        }
    }
    return nullptr;
}

bool BitchatPrivateTunnelOwner::_routeCurrent(const BitchatTunnelRoutePtr &route, wendl::Timestamp now)
{
    if (!route || !_owns(route->link)) {
        return false;
    }
    // The route must be the very object in the table. When a newer announcement replaces it,
    // captures and writers made from the old one stop being valid, although the contact is the
    // same.
    const auto found = _find(route->contact.profile.id);
    if (found == routes_.end() || found->second != route || lapsed(route->rememberedAt, now, routeLifetime)) {
        return false;
    }
    try {
        return route->contact.borrow && route->contact.borrow();
    } catch (...) {
        return false;
    }
}

void BitchatPrivateTunnelOwner::_prune(wendl::Timestamp now)
{
    // A clock that went backwards makes all the stored times meaningless, so the whole owner
    // retires. Callers must expect an empty table after this call.
    if (prunedAt_ && now < *prunedAt_) {
        retire();
        return;
    }
    prunedAt_ = now;
    // The validity test reads the map, so decide first and remove afterwards.
    std::vector<BitchatTunnelRoutePtr> stale;
    for (const auto &[id, held] : routes_) {
        if (!_routeCurrent(held, now)) {
            stale.push_back(held);
        }
    }
    std::erase_if(routes_, [&](const auto &entry) {
        return std::find(stale.begin(), stale.end(), entry.second) != stale.end();
    });
}

void BitchatPrivateTunnelOwner::remember(const wendl::BitchatPublicEvent &event, const BitchatLinkPtr &link)
{
    if (!_owns(link) || !event.current()) {
        return;
    }
    const QString senderKey = hex(event.frame.sender());
    if (event.kind == wendl::BitchatPublicKind::leave) {
        std::erase_if(routes_, [&](const auto &entry) { return entry.second->senderKey == senderKey; });
        return;
    }
    if (!event.announcement || !event.announcement->recognitionTag()) {
        return;
    }
    const wendl::Timestamp now = _now();
    _prune(now);
    if (retired_) {
        return;
    }
    const std::optional<BitchatTunnelContact> contact =
        host_->recognize(event.announcement->noisePublicKey(), *event.announcement->recognitionTag());
    // Host code ran in between, so the link and the event are asked again before anything is
    // stored.
    if (!contact || !_owns(link) || !event.current()) {
        return;
    }
    const QString contactId = contact->profile.id;
    // One sender key stands for at most one contact, which captureArrival() relies on when it
    // takes the first match. If contact A holds a key, an announcement that resolves the same key
    // to B is ignored until A's route is gone.
    for (const auto &[id, held] : routes_) {
        if (held->senderKey == senderKey && id != contactId) {
            return;
        }
    }
    const std::uint64_t timestamp = event.frame.timestampMilliseconds();
    auto made = std::make_shared<const BitchatTunnelRoute>(BitchatTunnelRoute{
        *contact, senderKey, event.frame.sender().toByteArray(), link, now, timestamp});
    const auto found = _find(contactId);
    if (found != routes_.end()) {
        // A repeat or an older frame must not renew the lifetime. With 1000 held, 1000 and 900 are
        // ignored, while 1001 replaces the route and starts its lifetime anew.
        if (timestamp <= found->second->frameTimestampMs) {
            return;
        }
        found->second = std::move(made);
        return;
    }
    // A full table turns new contacts away and evicts nobody; contacts already held were updated
    // above.
    if (routes_.size() < maxRoutes) {
        routes_.emplace_back(contactId, std::move(made));
    }
}

// The frame may come over another link than the one the route was learned on; both links must
// still be owned. Returns null when no current route matches the sender.
BitchatPrivateArrivalPtr BitchatPrivateTunnelOwner::captureArrival(const wendl::BitchatFrame &frame,
                                                                   const BitchatLinkPtr &link)
{
    // The frame's own fields first: most frames are of other types, and asking ownership is not cheap.
    if ((frame.type() != tunnelType && frame.type() != fragmentType) || frame.isBroadcast() || !_owns(link)) {
        return nullptr;
    }
    const wendl::Timestamp now = _now();
    _prune(now);
    const QString senderKey = hex(frame.sender());
    for (const auto &[id, held] : routes_) {
        if (held->senderKey == senderKey) {
            if (!_routeCurrent(held, now)) {
                return nullptr;
            }
            return std::make_shared<BitchatPrivateTunnelCapture>(weak_from_this(), held, link, now,
                                                                 host_->wallClockMs());
        }
    }
    return nullptr;
}

std::optional<BitchatTunnelWriter> BitchatPrivateTunnelOwner::borrowEgress(const QString &contactId)
{
    if (!current()) {
        return std::nullopt;
    }
    const wendl::Timestamp now = _now();
    _prune(now);
    const BitchatTunnelRoutePtr held = route(contactId);
    if (!held || !_routeCurrent(held, now)) {
        return std::nullopt;
    }
    // The writer is bound to all links owned at this moment, not just the route's own. Links that
    // open later are not added to it.
    BitchatLinks targets;
    for (const auto &[key, link] : generation_.lock()->links()) {
        if (_owns(link)) {
            targets.push_back(link);
        }
    }
    if (targets.empty()) {
        return std::nullopt;
    }
    std::weak_ptr<BitchatPrivateTunnelOwner> weak = weak_from_this();
    return BitchatTunnelWriter([weak, held, targets](wendl::TransmissionPriority priority, std::function<bool()> guard,
                                                     BitchatTunnelSealer sealer) {
        return _egress(weak, held, targets, priority, std::move(guard), std::move(sealer));
    });
}

QCoro::Task<> BitchatPrivateTunnelOwner::_egress(std::weak_ptr<BitchatPrivateTunnelOwner> weak,
                                                 BitchatTunnelRoutePtr route, BitchatLinks targets,
                                                 wendl::TransmissionPriority priority, std::function<bool()> guard,
                                                 BitchatTunnelSealer sealer)
{
    // Asked before sealing, after sealing, and handed on to the frame write. A missing guard or
    // one that throws refuses.
    const std::function<bool()> live = [weak, route, guard] {
        const auto owner = weak.lock();
        if (!owner || !owner->_routeCurrent(route, owner->_now())) {
            return false;
        }
        try {
            return guard && guard();
        } catch (...) {
            return false;
        }
    };
    if (!live()) {
        wendl::raise<wendl::StateError>(kRouteRetired);
    }
    const std::shared_ptr<DiscoveryGeneration> generation = weak.lock()->generation();
    // Registers the write as a job of the generation. The entry must complete on every path, so
    // errors are caught, the entry is completed, and the error then goes to the writer's caller
    // alone.
    wendl::Completer<void> entry;
    generation->_addJob(entry.future());
    std::exception_ptr failure;
    try {
        BitchatTunnelSlot slot;
        slot.senderId = generation->snapshot()->peerId();
        slot.route = route->sender;
        slot.timeMs = weak.lock()->host()->wallClockMs();
        // The number is used up before sealing starts. If the sequence stands at 7, this slot gets
        // 7 and the next gets 8, even when this seal fails.
        slot.counter = std::uint64_t(generation->tunnelSequence()++);
        QCoro::Task<QByteArray> sealing = sealer(std::move(slot));
        const QByteArray bytes = co_await std::move(sealing);
        // Sealing can suspend, and the route may have been replaced or retired meanwhile.
        if (!live()) {
            wendl::raise<wendl::StateError>(kRouteRetired);
        }
        if (bytes.size() > maxFrameBytes) {
            wendl::raise<wendl::FormatError>("Private tunnel frame too large");
        }
        std::optional<wendl::BitchatFrame> frame = wendl::BitchatFrame::tryDecode(bytes);
        if (!frame) {
            wendl::raise<wendl::FormatError>("Invalid private tunnel route");
        }
        BitchatWriteOptions options;
        options.capturedTargets = std::move(targets);
        options.priority = priority;
        co_await generation->_writeFrame(std::move(*frame), live, std::move(options));
    } catch (...) {
        failure = std::current_exception();
    }
    entry.complete();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace wendloper
