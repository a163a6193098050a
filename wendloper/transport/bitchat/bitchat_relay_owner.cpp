/*
 * Passes verified Bitchat frames that arrived on one link on to other links of the same discovery
 * generation. receive() picks the usable links and asks the relay policy; _receive() authenticates
 * the frame, drops repeats, claims rate and byte budget and arms a job with a random delay. When
 * the timer fires, the generation runs the job, which writes the bytes, whole or split, to its
 * targets. jobs_, the seen memory and flows_ are shared by these steps. The links and current()
 * can change during a wait, so they are asked again before bytes go out.
 */
#include "transport/bitchat/bitchat_relay_owner.h"

#include "transport/bitchat/discovery_generation.h"

#include "bitchat/bitchat_fragments.h"
#include "crypto/crypto.h"
#include "crypto/random.h"

#include <algorithm>
#include <bit>

namespace wendloper {

namespace {

constexpr int kAnnouncementType = 1;
constexpr int kFragmentType = 32;

QString roleName(BleRole role)
{
    return role == BleRole::central ? QStringLiteral("central") : QStringLiteral("peripheral");
}

QString hex(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toHex());
}

// A frame split in _forward() is ranked by its own type, so the pieces of a type 2 frame go out as
// publicPost, while a received fragment (type 32) that is relayed counts as media.
wendl::TransmissionPriority priorityOf(int type)
{
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 16:
        return wendl::TransmissionPriority::publicPost;
    default:
        return wendl::TransmissionPriority::media;
    }
}

// Stands in for the generation's key lookup once the generation is gone: the read carries no key.
QCoro::Task<wendl::BitchatPublicKeyReadPtr> noKeys()
{
    co_return std::make_shared<wendl::BitchatPublicKeyRead>(nullptr, wendl::bitchatNeverGuard());
}

// The write action of one piece; the coroutine holds its own copies.
QCoro::Task<> writePiece(std::function<bool()> check, std::shared_ptr<BitchatGenerationAir> air,
                         BitchatLinkPtr target, QByteArray piece)
{
    // The link decides when it runs this action, so the state that allowed the write may have
    // ended since it was queued.
    if (!check()) {
        co_return;
    }
    co_await air->send(target->device(), target->role(), piece);
    check();
}

} // namespace

QByteArray BitchatRelayHost::randomBytes(qsizetype count)
{
    return wendl::crypto::randomBytes(count);
}

// Can be called more than once. The flag matters as much as the cancel: a job whose timer has
// already fired is stopped by it in _fire() or at the next check in _forwardable().
void BitchatRelayJob::retire()
{
    retired = true;
    if (timer) {
        timer->cancel();
        timer.reset();
    }
}

// The epoch is read through host_ because the parameter has been moved from by then, so the class
// must declare host_ before relayEpoch_. The epoch taken here is fixed for the owner's life.
BitchatRelayOwner::BitchatRelayOwner(std::shared_ptr<DiscoveryGeneration> generation, BitchatGenerationRoomPtr room,
                                     BitchatGenerationRadioPtr radio, std::shared_ptr<BitchatRelayHost> host)
    : generation_(generation), room_(std::move(room)), radio_(std::move(radio)), host_(std::move(host)),
      relayEpoch_(host_->relayEpoch())
{
}

// --- state --------------------------------------------------------------------------------------------

bool BitchatRelayOwner::current()
{
    if (retired_) {
        return false;
    }
    const auto generation = generation_.lock();
    // The generation must still hold the same room and radio objects; a replacement of either ends
    // this owner's work.
    if (!generation || !generation->current() || generation->room() != room_ || generation->binding() != radio_) {
        return false;
    }
    // An exception from any of these questions counts as a no, so callers can use current() as a
    // plain condition. A changed relay epoch is also a no, even when relaying is allowed again.
    try {
        return room_->ownsRadio(radio_) && wendl::askBitchatGuard(generation->run()->captureVisibility())
               && host_->relayAllowed() && host_->relayEpoch() == relayEpoch_;
    } catch (...) {
        return false;
    }
}

void BitchatRelayOwner::retire()
{
    retired_ = true;
    // The jobs leave the member before they are retired, so jobs_ is already empty while timers
    // are being cancelled. The clear() is needed because a moved-from map has no guaranteed
    // content.
    std::map<QString, BitchatRelayJobPtr> jobs = std::move(jobs_);
    jobs_.clear();
    for (auto &[key, job] : jobs) {
        job->retire();
    }
    seen_.clear();
    seenOrder_.clear();
    flows_.clear();
    flowBytes_ = 0;
}

bool BitchatRelayOwner::_usable(const BitchatLinkPtr &link) const
{
    return DiscoveryGeneration::readyAndCurrent(link);
}

bool BitchatRelayOwner::_registered(const BitchatLinkPtr &link) const
{
    const auto generation = generation_.lock();
    if (!generation || !link) {
        return false;
    }
    const auto found = generation->links().find(DiscoveryGeneration::linkKey(link->device(), link->role()));
    // Compares the link object, not just device and role: after a reconnect the new link sits
    // under the same key and the old one no longer counts.
    return found != generation->links().end() && found->second == link;
}

// --- keys and targets -----------------------------------------------------------------------------------

std::optional<QString> BitchatRelayOwner::dedupKey(const wendl::BitchatFrame &frame)
{
    // The key joins sender, timestamp, type and the first 4 bytes of the payload's SHA-256 (8 hex
    // digits). Copies that differ in other fields share one key. Without a decodable payload there
    // is no key and _receive() drops the frame.
    const std::optional<QByteArray> payload = wendl::BitchatPayload::tryDecode(frame);
    if (!payload) {
        return std::nullopt;
    }
    return hex(frame.sender()) + u'-' + QString::number(frame.timestampMilliseconds()) + u'-'
           + QString::number(frame.type()) + u'-' + hex(wendl::crypto::sha256(*payload).left(4));
}

// Beyond two links the count grows with the logarithm: 3 and 4 give 3, 5 to 8 give 4, 9 to 16 give
// 5. For 5, bit_width(4) is 3, plus 1 makes 4.
int BitchatRelayOwner::fanOut(int n)
{
    if (n <= 2) {
        return n;
    }
    return std::min(n, 1 + int(std::bit_width(unsigned(n - 1))));
}

BitchatLinks BitchatRelayOwner::_select(const BitchatLinks &targets, const wendl::BitchatFrame &frame,
                                        const QString &key)
{
    // These go to every target. Fragments must not be thinned out: each piece has a different key,
    // so each would pick a different subset and a neighbour could miss some.
    if (!frame.isBroadcast() || frame.type() == kAnnouncementType || frame.type() == kFragmentType) {
        return targets;
    }
    BitchatLinks out;
    // Each role is thinned out separately: 5 central and 2 peripheral targets keep 4 and 2, six in
    // all.
    for (BleRole role : {BleRole::central, BleRole::peripheral}) {
        std::vector<std::pair<QString, BitchatLinkPtr>> ranked;
        for (const BitchatLinkPtr &target : targets) {
            if (target->role() == role) {
                // Hashing the frame key with the device makes the choice repeatable for one frame
                // and spreads different frames over different links.
                const QByteArray text = (key + QStringLiteral("::") + target->device()).toUtf8();
                ranked.emplace_back(hex(wendl::crypto::sha256(text)), target);
            }
        }
        std::sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) {
            return a.first != b.first ? a.first < b.first : a.second->device() < b.second->device();
        });
        const int keep = fanOut(int(ranked.size()));
        for (int i = 0; i < keep; ++i) {
            out.push_back(ranked[std::size_t(i)].second);
        }
    }
    return out;
}

// --- receiving --------------------------------------------------------------------------------------------

QCoro::Task<> BitchatRelayOwner::receive(wendl::BitchatFrame frame, BitchatLinkPtr link, BitchatLinks targets)
{
    BitchatLinks usable;
    for (const BitchatLinkPtr &target : targets) {
        if (_usable(target)) {
            usable.push_back(target);
        }
    }
    const auto generation = generation_.lock();
    if (!generation) {
        co_return;
    }
    // The arrival link is counted too when it is among the targets, so a degree of 2 can mean a
    // single link to relay to.
    const int degree = int(usable.size());
    wendl::BitchatRelayDecision decision =
        wendl::BitchatRelayPolicy::decide(degree, frame, generation->snapshot()->peerId());
    if (!current() || !_usable(link) || !decision.relay()) {
        co_return;
    }
    BitchatLinks others;
    for (const BitchatLinkPtr &target : usable) {
        if (target != link) {
            others.push_back(target);
        }
    }
    if (others.empty()) {
        co_return;
    }
    co_await _receive(std::move(decision), std::move(link), std::move(others), degree);
}

QCoro::Task<> BitchatRelayOwner::_receive(wendl::BitchatRelayDecision decision, BitchatLinkPtr arrival,
                                          BitchatLinks targets, int degree)
{
    // The strong pointer keeps the owner alive across the wait below. The guard gets only the weak
    // one, so whoever stores it does not extend the owner's life.
    std::shared_ptr<BitchatRelayOwner> keep = shared_from_this();
    std::weak_ptr<BitchatRelayOwner> weak = keep;
    const wendl::BitchatGuard valid = [weak, arrival] {
        const auto self = weak.lock();
        return self && self->current() && self->_usable(arrival) && self->_registered(arrival);
    };
    const auto generation = generation_.lock();
    if (!generation) {
        co_return;
    }
    std::weak_ptr<DiscoveryGeneration> weakGeneration = generation;
    wendl::BitchatPublicKeyLookup lookup = [weakGeneration](QByteArray peerId) {
        const auto held = weakGeneration.lock();
        return held ? held->_publicKeys(std::move(peerId)) : noKeys();
    };
    BitchatPrivateSidePtr privateSide = generation->privateSide();
    wendl::BitchatPublicKeyLookup privateRead = [privateSide](QByteArray peerId) {
        return privateSide->publicKeys(std::move(peerId));
    };
    // Refers into decision, which must therefore stay in place until the end of this coroutine.
    const wendl::BitchatFrame &frame = decision.frame();
    const std::int64_t wall = host_->timeSource().now().millis();
    wendl::BitchatRelayAuthenticationPtr authentication = co_await wendl::BitchatRelayAuthenticationPolicy::verify(
        valid, std::move(lookup), frame, std::move(privateRead), wall);
    // Verification may have waited, so the owner and the arrival link are checked afresh before
    // any state changes.
    if (!authentication || !authentication->current() || !wendl::askBitchatGuard(valid)) {
        co_return;
    }
    // Only verified frames get as far as the seen memory, so a copy that fails verification cannot
    // suppress a valid one that comes later.
    const std::optional<QString> key = dedupKey(frame);
    if (!key) {
        co_return;
    }
    const wendl::Timestamp now = host_->protocolNow();
    // A clock that steps back ends the owner for good, as retired_ is not set back. An equal time
    // is accepted.
    if (lastObserved_ && now < *lastObserved_) {
        retire();
        co_return;
    }
    lastObserved_ = now;
    _prune(now);

    // Fragments bypass the seen memory; _claim() recognises their repeats by flow and index.
    const bool fragment = frame.type() == kFragmentType;
    if (!fragment) {
        if (seen_.contains(*key)) {
            // Heard again from another neighbour while its relay was pending: the neighbour's copy
            // reaches the others, unless there are only two links and nobody else to cover.
            if (degree > 2) {
                auto pending = jobs_.find(*key);
                if (pending != jobs_.end()) {
                    // The copy of the pointer keeps the job alive past the erase. A job stays in
                    // jobs_ until _run() ends, so this also stops one that is already writing,
                    // before its next piece. The key stays in seen_, so the frame is not scheduled
                    // again while it is remembered.
                    BitchatRelayJobPtr job = pending->second;
                    jobs_.erase(pending);
                    job->retire();
                }
            }
            co_return;
        }
        // Remembered before the job limit and the claim, so a frame refused there is not tried
        // again when another copy arrives.
        seenOrder_.push_back(*key);
        seen_.insert(*key, {now, std::prev(seenOrder_.end())});
    }
    // Trims in one go from above maxSeen down to trimmedSeen, oldest first, even if those entries
    // have not expired.
    if (seenOrder_.size() > maxSeen) {
        while (seenOrder_.size() > trimmedSeen) {
            seen_.remove(seenOrder_.front());
            seenOrder_.pop_front();
        }
    }
    if (jobs_.size() >= maxJobs) {
        co_return;
    }
    // Comes after the repeat check and the job limit, so frames dropped there use up no ingress
    // claim.
    if (!_claim(frame, arrival, now)) {
        co_return;
    }
    auto job = std::make_shared<BitchatRelayJob>();
    job->arrival = arrival;
    job->targets = _select(targets, frame, *key);
    job->authentication = std::move(authentication);
    // A fragment job has a key of its own: "#" never starts a dedup key, which starts in hex.
    const QString jobKey = fragment ? QStringLiteral("#") + QString::number(nextFragmentJob_++) : *key;
    // Other frames are stored under their dedup key, which is how a repeat finds the pending job
    // above.
    jobs_[jobKey] = job;

    const int delay = _delay(decision.minimumDelayMilliseconds(), decision.maximumDelayMilliseconds());
    QByteArray bytes = *decision.bytes();
    // The callback holds the owner weakly, so a waiting timer does not keep it alive, and does
    // nothing once it is gone.
    job->timer = host_->timeSource().singleShot(std::chrono::milliseconds(delay),
                                                [weak, jobKey, job, bytes = std::move(bytes)]() mutable {
                                                    if (const auto self = weak.lock()) {
                                                        self->_fire(jobKey, job, std::move(bytes));
                                                    }
                                                });
}

void BitchatRelayOwner::_prune(wendl::Timestamp now)
{
    const wendl::Timestamp flowLimit = now.plusMicros(-flowLifetime.count());
    for (auto it = flows_.begin(); it != flows_.end();) {
        // A flow's age counts from its first piece, not its latest. A transfer that outlasts
        // flowLifetime opens a new flow with its next piece and needs a new claim.
        if (it->second.started < flowLimit) {
            auto next = std::next(it);
            _dropFlow(it);
            it = next;
        } else {
            ++it;
        }
    }
    // Times only grow along the list (an earlier clock retires the owner), so the oldest lead.
    const wendl::Timestamp seenLimit = now.plusMicros(-seenLifetime.count());
    while (!seenOrder_.empty() && seen_.value(seenOrder_.front()).first < seenLimit) {
        seen_.remove(seenOrder_.front());
        seenOrder_.pop_front();
    }
}

void BitchatRelayOwner::_dropFlow(std::map<FlowKey, BitchatRelayFlow>::iterator it)
{
    // Also right for a completed flow, whose bytes were already given back and set to 0.
    flowBytes_ -= it->second.bytes;
    flows_.erase(it);
}

// Decides whether a frame may use relay capacity. A plain frame costs one claim; a fragment flow
// costs one claim when it opens, and its further new pieces only count against the shared byte
// limit. With 3 pieces, the first claims and the other two are free, but a repeat of any of them
// claims again.
bool BitchatRelayOwner::_claim(const wendl::BitchatFrame &frame, const BitchatLinkPtr &arrival, wendl::Timestamp now)
{
    const QString edge = roleName(arrival->role()) + u':' + arrival->device();
    const auto claim = [&] { return host_->claimIngress(QStringLiteral("relay:") + edge); };
    if (frame.type() != kFragmentType) {
        return claim();
    }
    const std::optional<wendl::BitchatFragment> fragment = wendl::BitchatFragment::tryDecode(frame);
    if (!fragment) {
        return false;
    }
    const std::optional<QByteArrayView> recipient = frame.isBroadcast() ? std::nullopt : frame.recipient();
    // Edge and link are part of the key, so the same stream arriving over two links makes two
    // flows with a claim each.
    const QString flowKey = edge + u':' + hex(frame.sender()) + u':' + hex(fragment->streamId()) + u':'
                            + (recipient ? hex(*recipient) : QString());
    const FlowKey mapKey{arrival.get(), flowKey};
    auto found = flows_.find(mapKey);
    if (found == flows_.end()) {
        if (flows_.size() >= maxFlows || !claim()) {
            return false;
        }
        found = flows_.emplace(mapKey, BitchatRelayFlow(arrival, fragment->total(), fragment->innerType(), now)).first;
    }
    BitchatRelayFlow &flow = found->second;
    // The first piece fixes total and inner type; a later piece that disagrees is refused and
    // leaves the flow unchanged.
    if (flow.link != arrival || flow.total != fragment->total() || flow.innerType != fragment->innerType()) {
        return false;
    }
    if (!flow.complete && !flow.indexes.count(fragment->index())) {
        const qsizetype n = fragment->data().size();
        // The limit covers all incomplete flows together. A refused piece is not recorded, so a
        // later copy of it can still be taken as new.
        if (n + flowBytes_ > maxFlowBytes) {
            return false;
        }
        flow.indexes.insert(fragment->index());
        flow.bytes += n;
        flowBytes_ += n;
        // Completion returns the flow's bytes to the shared budget. The entry itself stays until
        // it expires, so late repeats still find it and pay a claim instead of opening a new flow.
        if (int(flow.indexes.size()) == flow.total) {
            flow.complete = true;
            flowBytes_ -= flow.bytes;
            flow.bytes = 0;
            flow.indexes.clear();
        }
        return true;
    }
    return claim();
}

int BitchatRelayOwner::_delay(int minimum, int maximum)
{
    // Both ends are included: 10 to 14 gives a span of 5. The maximum must not be below the
    // minimum, since a span of 0 would divide by zero.
    const std::uint32_t span = std::uint32_t(maximum - minimum) + 1;
    // Rejection sampling keeps the draw uniform over the span.
    const std::uint32_t limit = std::uint32_t(0x1'0000'0000ULL - (0x1'0000'0000ULL % span));
    while (true) {
        const QByteArray bytes = host_->randomBytes(4);
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = (value << 8) | std::uint8_t(bytes[i]);
        }
        // The limit is the largest multiple of span up to 2^32. For a span of 5 only 4294967295 is
        // drawn again, and a value of 7 gives minimum + 2. If span divides 2^32, such as 16, the
        // limit wraps to 0 and every draw is accepted.
        if (limit == 0 || value < limit) {
            return minimum + int(value % span);
        }
    }
}

// --- forwarding -------------------------------------------------------------------------------------------

void BitchatRelayOwner::_fire(QString key, BitchatRelayJobPtr job, QByteArray bytes)
{
    // The timer has fired, so a later retire() has nothing to cancel. Dropping it may free the
    // callback, which is why the parameters are taken by value.
    job->timer.reset();
    const auto generation = generation_.lock();
    if (!generation || job->retired) {
        return;
    }
    std::weak_ptr<BitchatRelayOwner> weak = weak_from_this();
    // The coroutine takes its own copies: the lambda that starts it is gone once it first waits.
    std::function<QCoro::Task<>()> action = [weak, job, bytes, key] { return _run(weak, job, bytes, key); };
    generation->_job(std::move(action));
}

QCoro::Task<> BitchatRelayOwner::_run(std::weak_ptr<BitchatRelayOwner> weak, BitchatRelayJobPtr job,
                                      QByteArray bytes, QString key)
{
    // The failure is kept aside so that the job is removed and retired on both outcomes before it
    // is rethrown.
    std::exception_ptr failure;
    try {
        co_await _forwardAll(weak, job, bytes);
    } catch (...) {
        failure = std::current_exception();
    }
    if (const auto self = weak.lock()) {
        auto found = self->jobs_.find(key);
        // The same key can hold a newer job if the frame was forgotten and relayed again, so only
        // this job's own entry is removed.
        if (found != self->jobs_.end() && found->second == job) {
            self->jobs_.erase(found);
        }
    }
    job->retire();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> BitchatRelayOwner::_forwardAll(std::weak_ptr<BitchatRelayOwner> weak, BitchatRelayJobPtr job,
                                             QByteArray bytes)
{
    // Every target's write is started before the first wait, so a slow link does not hold up the
    // others.
    std::vector<wendl::Future<void>> writes;
    for (const BitchatLinkPtr &target : job->targets) {
        writes.push_back(wendl::share(_forward(weak, job, target, bytes)));
    }
    std::exception_ptr failure;
    for (wendl::Future<void> &write : writes) {
        try {
            co_await write;
        } catch (...) {
            // All writes are awaited even after one fails; the first failure is passed on and
            // later ones are dropped.
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool BitchatRelayOwner::_forwardable(const BitchatRelayJob &job, const BitchatLinkPtr &target)
{
    // The arrival link matters as much as the target: if it goes away, the job stops for every
    // target.
    return current() && !job.retired && job.authentication->current() && _usable(job.arrival)
           && _registered(job.arrival) && _usable(target) && _registered(target);
}

QCoro::Task<> BitchatRelayOwner::_forward(std::weak_ptr<BitchatRelayOwner> weak, BitchatRelayJobPtr job,
                                          BitchatLinkPtr target, QByteArray bytes)
{
    const auto check = [weak, job, target] {
        const auto self = weak.lock();
        return self && self->_forwardable(*job, target);
    };
    if (!check()) {
        co_return;
    }
    std::shared_ptr<BitchatGenerationAir> air;
    std::shared_ptr<BitchatGenerationScope> run;
    // The owner is locked only for this lookup, so the waits below hold the air and the scope but
    // not the owner.
    if (const auto self = weak.lock()) {
        if (const auto generation = self->generation_.lock()) {
            air = generation->air();
            run = generation->run();
        }
    }
    if (!air || !run) {
        co_return;
    }
    // A failure of the packet-length query ends the job and reaches the generation's job handling.
    const int packet = co_await air->packetLength(target->device(), target->role());
    if (!check()) {
        co_return;
    }
    const std::optional<wendl::BitchatFrame> frame = wendl::BitchatFrame::tryDecode(bytes);
    if (!frame) {
        co_return;
    }
    QList<QByteArray> pieces;
    // A frame of exactly the packet length still goes out whole; one byte more and it is split.
    if (bytes.size() <= packet) {
        pieces.append(bytes);
    } else {
        // Drawn once per job by the first target that needs splitting and reused by the others, so
        // all links carry the same stream id. No wait lies between the test and the assignment.
        if (!job->fragmentId) {
            const auto self = weak.lock();
            if (!self) {
                co_return;
            }
            job->fragmentId = self->host_->randomBytes(wendl::BitchatFrame::idBytes);
        }
        const std::optional<QList<wendl::BitchatFrame>> split =
            wendl::BitchatFragments::splitRelay(*frame, packet, *job->fragmentId);
        if (!split) {
            co_return;
        }
        for (const wendl::BitchatFrame &part : *split) {
            pieces.append(part.byteArray());
        }
    }
    const wendl::TransmissionPriority priority = priorityOf(frame->type());
    try {
        for (const QByteArray &piece : pieces) {
            if (!check()) {
                co_return;
            }
            BitchatWriteAction write = [check, air, target, piece] { return writePiece(check, air, target, piece); };
            const bool taken = co_await target->tryWrite(piece.size(), std::move(write), priority);
            // Once a piece is refused the rest are not sent, as the set would stay incomplete on
            // this link.
            if (!taken) {
                co_return;
            }
        }
    } catch (...) {
        // A write error is reported only while the relay is still wanted; after a retirement or a
        // lost link it is dropped.
        if (check()) {
            run->reportError(std::current_exception());
        }
    }
}

} // namespace wendloper
