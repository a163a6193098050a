/*
 * Moves public tunnel packets between the links of one discovery generation and the service, and
 * sends SOS posts a second time as readable Bitchat messages. An arriving frame is captured with
 * its times, verified, remembered, and passed on, and it withdraws a pending send of the same
 * packet. An outgoing offer waits in a map under its id, then a timer starts a generation job that
 * writes to the links captured when the egress was borrowed. Ownership, consent and deadlines can
 * change at each wait, so they are asked again after it. retire() ends all pending work at once.
 */
#include "transport/bitchat/bitchat_public_tunnel_owner.h"

#include "transport/bitchat/bitchat_sos_copy_lease.h"
#include "transport/wire/endpoint_id.h"

#include "l10n/generated/app_localizations.h"

#include "bitchat/bitchat_announcement.h"
#include "bitchat/bitchat_guard_kit.h"
#include "bitchat/bitchat_public_envelope.h"
#include "core/errors.h"
#include "core/async.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>

namespace wendloper {

namespace {

// The public frame of one arrival, with the times it was captured at.
class PublicArrival final : public BitchatPublicTunnelArrival {
public:
    PublicArrival(std::weak_ptr<BitchatPublicTunnelOwner> owner, wendl::Timestamp time, std::int64_t wallMs)
        : owner_(std::move(owner)), time_(time), wallMs_(wallMs)
    {
    }
    // The owner is held weakly, so an arrival kept past the owner's end is dropped without effect.
    QCoro::Task<> receive(wendl::BitchatFrame frame, BitchatLinkPtr link) override
    {
        const std::shared_ptr<BitchatPublicTunnelOwner> owner = owner_.lock();
        if (!owner) {
            co_return;
        }
        QCoro::Task<> received = owner->_receive(time_, wallMs_, std::move(frame), std::move(link));
        co_await std::move(received);
    }

private:
    std::weak_ptr<BitchatPublicTunnelOwner> owner_;
    wendl::Timestamp time_;
    std::int64_t wallMs_;
};

QCoro::Task<> nothing()
{
    co_return;
}

// Gives the same key the generation files its links under, which lets _owns look a link up by it.
QString edgeOf(const BitchatLinkPtr &link)
{
    return DiscoveryGeneration::linkKey(link->device(), link->role());
}

bool holdsNow(const std::function<bool()> &check)
{
    return wendl::askBitchatGuard(check);
}

} // namespace

void BitchatPublicTunnelOwner::Send::retire()
{
    retired = true;
    // The canceller is moved out before it is called, so a second retire(), or one reached from
    // inside the cancel, finds nothing left to cancel.
    if (auto cancel = std::exchange(timer, nullptr)) {
        cancel();
    }
}

void BitchatPublicTunnelOwner::Copy::retire()
{
    // Several paths can retire one copy: an arriving duplicate, a refused claim, the end of the
    // job or the owner. The early return makes the lease be released once.
    if (retired) {
        return;
    }
    retired = true;
    if (auto cancel = std::exchange(timer, nullptr)) {
        cancel();
    }
    if (lease) {
        lease->release();
    }
}

BitchatPublicTunnelOwner::BitchatPublicTunnelOwner(std::weak_ptr<DiscoveryGeneration> generation,
                                                   BitchatGenerationRoomPtr room, BitchatGenerationRadioPtr radio,
                                                   std::shared_ptr<BitchatPublicTunnelService> service)
    : generation_(std::move(generation)), room_(std::move(room)), radio_(std::move(radio)), service_(std::move(service))
{
    if (const auto held = generation_.lock()) {
        visibility_ = held->run()->captureVisibility();
    }
}

BitchatPublicTunnelOwner::~BitchatPublicTunnelOwner()
{
    retire();
}

// The generation must still be bound to the very room and radio this owner was made for. The null
// tests on room_ and radio_ are needed as well, since two null pointers would compare equal.
bool BitchatPublicTunnelOwner::current()
{
    if (retired_) {
        return false;
    }
    const std::shared_ptr<DiscoveryGeneration> generation = generation_.lock();
    return generation && generation->current() && generation->room() == room_ && generation->binding() == radio_ &&
           room_ && radio_ && holdsNow([this] { return room_->ownsRadio(radio_); }) && holdsNow(visibility_);
}

void BitchatPublicTunnelOwner::retire()
{
    // Set first, so that current() already answers false to anything run by the cancellations
    // below.
    retired_ = true;
    // The map is emptied before its entries are retired, so code reached from a cancel cannot
    // disturb the loop by erasing from it. The copies below are treated the same way.
    auto sends = std::exchange(sends_, {});
    for (auto &[id, send] : sends) {
        send->retire();
    }
    seen_.clear();
    auto copies = std::exchange(copies_, {});
    for (auto &[id, copy] : copies) {
        copy->retire();
    }
    sosSeen_.clear();
}

// Falls back to a default timestamp when the generation is gone; the paths that write ask
// current() before they compare times.
wendl::Timestamp BitchatPublicTunnelOwner::_now()
{
    const std::shared_ptr<DiscoveryGeneration> generation = generation_.lock();
    return generation ? generation->run()->now() : wendl::Timestamp();
}

bool BitchatPublicTunnelOwner::_owns(const BitchatLinkPtr &link)
{
    if (!link || !current() || !DiscoveryGeneration::readyAndCurrent(link)) {
        return false;
    }
    // current() has just succeeded, so the generation is present. The pointer comparison refuses
    // an old link whose device and role have since been taken over by a new one.
    const std::shared_ptr<DiscoveryGeneration> generation = generation_.lock();
    const auto found = generation->links().find(edgeOf(link));
    return found != generation->links().end() && found->second == link;
}

BitchatPublicArrivalPtr BitchatPublicTunnelOwner::captureArrival(const wendl::BitchatFrame &)
{
    if (!current()) {
        return nullptr;
    }
    // Both clocks are read on arrival, because verification runs later and must judge the frame by
    // when it came in and not by how long it queued.
    return std::make_shared<PublicArrival>(weak_from_this(), _now(), service_->wallMilliseconds());
}

QSet<QString> BitchatPublicTunnelOwner::activeIngresses()
{
    QSet<QString> out;
    const std::shared_ptr<DiscoveryGeneration> generation = generation_.lock();
    if (!generation) {
        return out;
    }
    for (const auto &[key, link] : generation->links()) {
        if (_owns(link)) {
            out.insert(EndpointId(EndpointKind::bitchat, key).text());
        }
    }
    return out;
}

// bounded(211) yields 0 to 210, so the delay is 10 to 220 ms inclusive. The spread gives a
// neighbour's transmission of the same packet time to arrive and withdraw ours.
int BitchatPublicTunnelOwner::relayDelayMs()
{
    return 10 + int(QRandomGenerator::system()->bounded(211));
}

// --- tunnel memory ---

void BitchatPublicTunnelOwner::_dropStale()
{
    const wendl::Timestamp now = _now();
    // An entry whose deadline equals the present moment already counts as stale.
    const auto stale = [now](const auto &entry) { return !(now < entry.second); };
    std::erase_if(seen_, stale);
    std::erase_if(sosSeen_, stale);
}

// Keeps insertion order and the first deadline: a key seen again is not extended. Stale entries go
// first, so an expired key can be entered afresh.
void BitchatPublicTunnelOwner::_remember(Memory &memory, const QString &key, wendl::Timestamp deadline)
{
    _dropStale();
    const bool present = std::any_of(memory.begin(), memory.end(), [&](const auto &entry) { return entry.first == key; });
    if (present) {
        return;
    }
    // The packet's own deadline is capped at memoryMicros from now, so a distant one cannot hold
    // its place for longer.
    const wendl::Timestamp latest = _now().plusMicros(memoryMicros);
    memory.emplace_back(key, deadline < latest ? deadline : latest);
    // Trimming goes below the limit in one step, so it does not recur at each insertion. The
    // entries inserted longest ago go first, whatever their deadlines.
    if (memory.size() > maxRemembered) {
        memory.erase(memory.begin(), memory.begin() + std::ptrdiff_t(memory.size() - trimmedTo));
    }
}

namespace {
// Does not look at deadlines, so callers run _dropStale first.
bool holdsKey(const BitchatPublicTunnelOwner::Memory &memory, const QString &key)
{
    return std::any_of(memory.begin(), memory.end(), [&](const auto &entry) { return entry.first == key; });
}
} // namespace

// --- ingress ---

QCoro::Task<> BitchatPublicTunnelOwner::_receive(wendl::Timestamp time, std::int64_t wallMs, wendl::BitchatFrame frame,
                                                 BitchatLinkPtr link)
{
    // Keeps the owner alive across the waits below, as the arrival's caller may hold it weakly.
    const std::shared_ptr<BitchatPublicTunnelOwner> self = shared_from_this();
    if (!_owns(link)) {
        co_return;
    }
    const QString edge = edgeOf(link);
    // The claim is charged per link and before verification, so a link that floods frames runs out
    // of allowance before it costs that work.
    if (!service_->claimIngress(QStringLiteral("v4-public:") + edge)) {
        co_return;
    }
    // The callbacks given to the verifier hold weak references, so a verification under way does
    // not prolong the owner or the generation through them.
    const std::weak_ptr<BitchatPublicTunnelOwner> weak = self;
    const std::weak_ptr<DiscoveryGeneration> generation = generation_;
    auto verified = wendl::BitchatPublicTunnelPacket::verifyEnvelope(
        [weak, link] {
            const auto held = weak.lock();
            return held && held->_owns(link);
        },
        wallMs, std::move(frame),
        [generation] {
            const auto held = generation.lock();
            return held ? held->run()->now() : wendl::Timestamp();
        },
        time);
    const std::shared_ptr<wendl::BitchatPublicTunnelPacket> packet = co_await std::move(verified);
    // The link may have been lost or the owner retired while the envelope was being verified, so
    // the packet is asked again before it touches any state.
    if (!packet || !packet->current()) {
        co_return;
    }
    // A neighbour has already sent this packet, so our waiting send is needless. Both id and
    // identity must match: an entry with the same id but another identity stays.
    if (const auto found = sends_.find(packet->id());
        found != sends_.end() && found->second->offer.identity == packet->key()) {
        const std::shared_ptr<Send> send = found->second;
        sends_.erase(found);
        send->retire();
    }
    _remember(seen_, packet->key(), packet->deadline());
    // An SOS is also noted in its own memory, which later stops a relayed text copy. A pending
    // copy is withdrawn when it is relayed and none of it has been claimed for dispatch; our own
    // SOS, or a copy already begun, goes on.
    if (packet->sos()) {
        _remember(sosSeen_, packet->key(), packet->deadline());
        if (const auto found = copies_.find(packet->id()); found != copies_.end() && found->second->offer.relayed &&
                                                            !found->second->sent &&
                                                            found->second->offer.identity == packet->key()) {
            const std::shared_ptr<Copy> copy = found->second;
            copies_.erase(found);
            copy->retire();
        }
    }
    QCoro::Task<> admitted = service_->receive(edge, packet);
    co_await std::move(admitted);
}

// --- egress ---

wendl::MeshRouterDeps::PublicTunnelEgress BitchatPublicTunnelOwner::borrowEgress()
{
    if (!current()) {
        return {};
    }
    const std::shared_ptr<DiscoveryGeneration> generation = generation_.lock();
    BitchatLinks links;
    for (const auto &[key, link] : generation->links()) {
        if (_owns(link)) {
            links.push_back(link);
        }
    }
    if (links.empty()) {
        return {};
    }
    // The epoch marks the relay permission under which the egress was borrowed. If it changes,
    // relayed offers already queued are refused even when relaying is allowed again; offers of our
    // own do not depend on it.
    const std::shared_ptr<const void> token = service_->relayEpoch();
    const std::weak_ptr<BitchatPublicTunnelOwner> weak = weak_from_this();
    const std::weak_ptr<BitchatPublicTunnelService> service = service_;
    return [weak, service, token, links](const wendl::MeshPublicTunnelOffer &offer) -> QCoro::Task<> {
        const auto self = weak.lock();
        if (!self) {
            return nothing();
        }
        std::function<bool()> allowed = [] { return true; };
        if (offer.relayed) {
            allowed = [service, token] {
                const auto held = service.lock();
                return held && held->relayAllowed() && held->relayEpoch() == token;
            };
        }
        // Both calls merely queue work, so the returned task reports neither a write's completion
        // nor its failure. The SOS copy is offered even when the packet itself was turned away,
        // for instance because it was already seen.
        self->_offer(offer, allowed, links);
        if (offer.sos) {
            self->_offerSos(offer, allowed, links);
        }
        return nothing();
    };
}

// Queues a packet unless its hops are spent, its identity was seen lately, its id is already
// waiting or maxPending sends are held. An offer turned away is dropped, not kept for later.
void BitchatPublicTunnelOwner::_offer(const wendl::MeshPublicTunnelOffer &offer, std::function<bool()> allowed,
                                      BitchatLinks links)
{
    if (!current() || !holdsNow(allowed) || offer.remainingHops <= 0) {
        return;
    }
    _dropStale();
    if (holdsKey(seen_, offer.identity) || sends_.count(offer.id) || sends_.size() >= maxPending) {
        return;
    }
    // The bytes are asked for just to refuse an offer that has lapsed or is too large. They are
    // not stored; the write fetches them again, so a lapse in between is noticed.
    const std::optional<QByteArray> bytes = offer.currentBytes();
    if (!bytes || bytes->size() > wendl::BitchatPublicEnvelope::maxOpaqueBytes) {
        return;
    }
    auto send = std::make_shared<Send>();
    send->offer = offer;
    send->allowed = std::move(allowed);
    sends_[offer.id] = send;
    const std::weak_ptr<BitchatPublicTunnelOwner> weak = weak_from_this();
    send->timer = service_->schedule(relayDelayMs(), [weak, send, links] {
        const auto self = weak.lock();
        // The timer has fired, so its canceller is cleared before anything can call retire().
        send->timer = nullptr;
        if (!self) {
            return;
        }
        const std::shared_ptr<DiscoveryGeneration> generation = self->generation_.lock();
        if (!generation) {
            self->sends_.erase(send->offer.id);
            send->retire();
            return;
        }
        // The job holds the owner strongly, so it lives until the writes are done. The entry stays
        // in sends_ meanwhile, which blocks a second offer and lets an arriving duplicate still
        // withdraw this one.
        generation->_job([self, send, links] { return _sendJob(self, send, links); });
    });
}

QCoro::Task<> BitchatPublicTunnelOwner::_sendJob(std::shared_ptr<BitchatPublicTunnelOwner> self,
                                                 std::shared_ptr<Send> send, BitchatLinks links)
{
    // All links are started before the first is awaited, so a slow one does not hold up the
    // others.
    std::vector<wendl::Future<void>> writes;
    for (const BitchatLinkPtr &link : links) {
        writes.push_back(wendl::share(_write(self, send, link)));
    }
    std::exception_ptr failure;
    for (auto &write : writes) {
        // settled() waits without throwing, so each write finishes and the cleanup below runs
        // before the first failure is rethrown.
        co_await write.settled();
        if (write.hasError() && !failure) {
            failure = write.error();
        }
    }
    // The id may have been withdrawn and offered anew while the writes ran, so the entry is erased
    // only if it is still this send.
    if (const auto found = self->sends_.find(send->offer.id); found != self->sends_.end() && found->second == send) {
        self->sends_.erase(found);
    }
    send->retire();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> BitchatPublicTunnelOwner::_write(std::shared_ptr<BitchatPublicTunnelOwner> self,
                                               std::shared_ptr<Send> send, BitchatLinkPtr link)
{
    // Asked before and after the length is read, since that wait gives time for a withdrawal, a
    // lost link or an expired deadline.
    const auto check = [&] {
        return !send->retired && self->_owns(link) && holdsNow(send->allowed) && self->_now() < send->offer.deadline;
    };
    if (!check()) {
        co_return;
    }
    const std::shared_ptr<DiscoveryGeneration> generation = self->generation_.lock();
    QCoro::Task<int> reading = generation->air()->packetLength(link->device(), link->role());
    int length = co_await std::move(reading);
    if (!check()) {
        co_return;
    }
    // The frame must fit both what the link carries and the envelope's own limit. If the link
    // reports 300 and the envelope allows more, 300 decides, and a packet whose bytes plus
    // overhead reach 301 is skipped on this link.
    length = std::min<int>(length, int(wendl::BitchatPublicEnvelope::maxFrameBytes));
    const std::optional<QByteArray> bytes = send->offer.currentBytes();
    if (!bytes) {
        co_return;
    }
    const std::int64_t size = bytes->size() + wendl::BitchatPublicEnvelope::overheadBytes;
    if (size > length) {
        co_return;
    }
    const wendl::TransmissionPriority priority =
        send->offer.sos ? wendl::TransmissionPriority::emergency : wendl::TransmissionPriority::media;
    // The action runs when the link grants the write, not now. Its result is ignored, so a refused
    // write is not tried again.
    QCoro::Task<bool> offered =
        link->tryWrite(size, [self, send, link, length] { return _writeAction(self, send, link, length); }, priority);
    co_await std::move(offered);
}

QCoro::Task<> BitchatPublicTunnelOwner::_writeAction(std::shared_ptr<BitchatPublicTunnelOwner> self,
                                                     std::shared_ptr<Send> send, BitchatLinkPtr link, int length)
{
    // Time may have passed in the link's queue, so the conditions are checked once more right
    // before sending.
    if (send->retired || !self->_owns(link) || !holdsNow(send->allowed) || !(self->_now() < send->offer.deadline)) {
        co_return;
    }
    const std::optional<QByteArray> bytes = send->offer.currentBytes();
    if (!bytes || bytes->size() + wendl::BitchatPublicEnvelope::overheadBytes > length) {
        co_return;
    }
    // SOS and ordinary packets draw on separate allowances for each link, so ordinary traffic
    // cannot use up the one for SOS. The claim comes after the checks, so a withdrawn send costs
    // nothing.
    const QString key = QStringLiteral("v4-public-out:") +
                        (send->offer.sos ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char(':') +
                        edgeOf(link);
    if (!self->service_->claimIngress(key)) {
        co_return;
    }
    const std::shared_ptr<DiscoveryGeneration> generation = self->generation_.lock();
    // The router's hop limit never exceeds the envelope's TTL range; the cap keeps a wrong one out.
    const int ttl = int(std::min<std::int64_t>(send->offer.remainingHops, wendl::BitchatPublicEnvelope::maxTtl));
    const wendl::BitchatPublicEnvelope envelope =
        wendl::BitchatPublicEnvelope::v1(length, *bytes, ttl, generation->snapshot()->peerId(),
                                         std::uint64_t(self->service_->wallMilliseconds()));
    // Remembered before the send is awaited, so the same packet offered again meanwhile is refused
    // by _offer. A send that fails leaves it remembered too.
    self->_remember(self->seen_, send->offer.identity, send->offer.deadline);
    QCoro::Task<> sent = generation->air()->send(link->device(), link->role(), envelope.frame().byteArray());
    co_await std::move(sent);
}

// --- SOS copies ---

QString BitchatPublicTunnelOwner::sosText(const wendl::AreaPost &post, bool transit, const AppLocalizations &texts)
{
    const std::optional<wendl::AuthorUpdate> &update = post.update();
    const bool ended = (update && update->ends()) || post.ended();
    QStringList parts;
    if (ended) {
        parts << texts.bitchatSosEnded();
    } else {
        parts << (transit ? texts.bitchatSosRelayed() : QStringLiteral("SOS"));
        parts << post.text();
        if (post.location()) {
            parts << post.location()->uri().toString();
        }
    }
    if (transit) {
        // An update is tagged by the post it refers to, so a reader can match the two: post P and
        // an update to P both end in the same "#" and six hex digits, the first three bytes of the
        // SHA-256 of P's id.
        const QString referenced = update ? update->ref : post.id();
        const QByteArray digest = QCryptographicHash::hash(referenced.toUtf8(), QCryptographicHash::Sha256).toHex();
        parts << QLatin1Char('#') + QString::fromLatin1(digest.left(6));
    }
    return parts.join(QStringLiteral(" \u2014 "));
}

void BitchatPublicTunnelOwner::_offerSos(const wendl::MeshPublicTunnelOffer &offer, std::function<bool()> allowed,
                                         BitchatLinks links)
{
    if (!current() || !holdsNow(allowed) || copies_.count(offer.id) || copies_.size() >= maxPending) {
        return;
    }
    // Relayed copies alone are checked against the SOS memory. Our own SOS is written even if its
    // packet has already come back to us.
    if (offer.relayed) {
        _dropStale();
        if (holdsKey(sosSeen_, offer.identity)) {
            return;
        }
    }
    const std::optional<wendl::AreaPost> post = offer.currentSos();
    if (!post) {
        return;
    }
    // The lease is taken before the copy is queued, so a post whose author may not be shown takes
    // no place in copies_.
    std::shared_ptr<BitchatSosCopyLease> lease = service_->borrowSosCopy(*post);
    if (!lease) {
        return;
    }
    auto copy = std::make_shared<Copy>(Copy{offer, *post, std::move(lease), std::move(allowed), {}, false, false});
    copies_[offer.id] = copy;
    const std::weak_ptr<BitchatPublicTunnelOwner> weak = weak_from_this();
    // Our own SOS goes out without delay, while a relayed one waits so that a neighbour's
    // transmission can make it needless.
    copy->timer = service_->schedule(offer.relayed ? relayDelayMs() : 0, [weak, copy, links] {
        const auto self = weak.lock();
        copy->timer = nullptr;
        if (!self) {
            return;
        }
        const std::shared_ptr<DiscoveryGeneration> generation = self->generation_.lock();
        if (!generation) {
            self->copies_.erase(copy->offer.id);
            copy->retire();
            return;
        }
        generation->_job([self, copy, links] { return _copyJob(self, copy, links); });
    });
}

QCoro::Task<> BitchatPublicTunnelOwner::_copyJob(std::shared_ptr<BitchatPublicTunnelOwner> self,
                                                 std::shared_ptr<Copy> copy, BitchatLinks links)
{
    // Waiting on the settled future lets the entry be removed and the lease released on failure as
    // well, before the error is passed on.
    wendl::Future<void> written = wendl::share(_writeSos(self, copy, links));
    co_await written.settled();
    if (const auto found = self->copies_.find(copy->offer.id); found != self->copies_.end() && found->second == copy) {
        self->copies_.erase(found);
    }
    copy->retire();
    if (written.hasError()) {
        std::rethrow_exception(written.error());
    }
}

QCoro::Task<> BitchatPublicTunnelOwner::_writeSos(std::shared_ptr<BitchatPublicTunnelOwner> self,
                                                  std::shared_ptr<Copy> copy, BitchatLinks links)
{
    const std::weak_ptr<BitchatPublicTunnelOwner> weak = self;
    // Holds the owner weakly because it is handed on to the channel and the write queue. It covers
    // the lease and the offer too, so blocking the author or losing the post stops the parts still
    // to come.
    const std::function<bool()> check = [weak, copy] {
        const auto held = weak.lock();
        return held && !copy->retired && held->current() && holdsNow(copy->allowed) && copy->lease &&
               copy->lease->current() && copy->offer.currentSos().has_value();
    };
    const auto anyOwned = [&] {
        return std::any_of(links.begin(), links.end(), [&](const BitchatLinkPtr &link) { return self->_owns(link); });
    };
    if (!check() || !anyOwned()) {
        co_return;
    }
    const std::shared_ptr<const AppLocalizations> texts = self->service_->texts();
    const QString text = sosText(copy->post, copy->offer.relayed, *texts);
    const wendl::BitchatTextPlan plan = wendl::BitchatTextPlan::publicMessage(text);
    const std::int64_t base = self->service_->wallMilliseconds();
    const std::shared_ptr<DiscoveryGeneration> generation = self->generation_.lock();
    // All parts are prepared before the first is written, and every link gets the same frames, so
    // a failure in preparation leaves no half-sent message.
    std::vector<wendl::BitchatPreparedPublic> frames;
    for (qsizetype i = 0; i < plan.parts().size(); ++i) {
        if (!check() || !anyOwned()) {
            co_return;
        }
        try {
            // Each part is stamped one millisecond after the one before: three parts from base
            // 1000 carry 1000, 1001 and 1002, which keeps their times distinct and in order.
            QCoro::Task<wendl::BitchatPreparedPublic> preparing = generation->channel()->prepareSosMessage(
                plan.parts()[i].text, check, int(copy->offer.remainingHops), std::uint64_t(base + i));
            frames.push_back(co_await std::move(preparing));
        } catch (const wendl::StateError &) {
            // A StateError after the conditions have lapsed is the expected end of a withdrawn
            // copy and is swallowed. With the conditions intact it is a real failure and goes up.
            if (!check()) {
                co_return;
            }
            throw;
        }
    }
    std::vector<wendl::Future<void>> writes;
    for (const BitchatLinkPtr &link : links) {
        writes.push_back(wendl::share(_writeSosLink(self, copy, link, frames, check)));
    }
    std::exception_ptr failure;
    for (auto &write : writes) {
        co_await write.settled();
        if (write.hasError() && !failure) {
            failure = write.error();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Writes the parts to one link in sequence, awaiting each, while the other links proceed on their
// own.
QCoro::Task<> BitchatPublicTunnelOwner::_writeSosLink(std::shared_ptr<BitchatPublicTunnelOwner> self,
                                                      std::shared_ptr<Copy> copy, BitchatLinkPtr link,
                                                      std::vector<wendl::BitchatPreparedPublic> frames,
                                                      std::function<bool()> check)
{
    // If the generation is gone this is null, but live() fails in that case, through _owns, before
    // the pointer is used.
    const std::shared_ptr<DiscoveryGeneration> generation = self->generation_.lock();
    for (const wendl::BitchatPreparedPublic &prepared : frames) {
        const wendl::BitchatPublicScopePtr scope = prepared.scope;
        const std::weak_ptr<BitchatPublicTunnelOwner> weak = self;
        // Adds to the shared check what concerns this link and this frame: the link must still be
        // owned and the scope the part was prepared under still current.
        const std::function<bool()> live = [weak, check, link, scope] {
            const auto held = weak.lock();
            return held && holdsNow(check) && held->_owns(link) && scope && scope->current();
        };
        if (!live()) {
            co_return;
        }
        BitchatWriteOptions options;
        options.capturedTargets = BitchatLinks{link};
        options.priority = wendl::TransmissionPriority::emergency;
        // Claims the SOS copy once for the whole message, at the first dispatch on whichever link
        // gets there first. Later parts and other links see `sent` and pass. A refused claim
        // retires the copy, which makes the shared check fail and stops every link.
        options.beforeDispatch = [copy] {
            if (copy->sent) {
                return true;
            }
            if (copy->offer.claimSosCopy()) {
                copy->sent = true;
                return true;
            }
            copy->retire();
            return false;
        };
        try {
            QCoro::Task<> written = generation->_writeFrame(prepared.frame, live, std::move(options));
            co_await std::move(written);
        } catch (const wendl::StateError &) {
            // An error is reported when the copy was claimed and may still be sent; otherwise it
            // follows from a withdrawal or a refused claim, and this link ends quietly.
            if (live() && copy->sent) {
                throw;
            }
            co_return;
        }
    }
}

} // namespace wendloper
