/*
 * Manages the private peers of one persona generation and ties them to a room's durable data.
 * Received frames and the user's starts both pass their checks, find or create a peer through
 * _peer() and are handed to it. Binding closes the former data, opens the history and only then
 * sets dataBound_; retiring the data clears that flag and replaces dataEpoch_, so guards holding
 * the old token fail. Closing retires everything at once, then waits for the peers, the data and
 * the history before it clears the map. The coroutine bodies hold a shared pointer to the
 * generation, which keeps it alive across their waits.
 */
#include "transport/bitchat/bitchat_private_generation.h"

#include "transport/bitchat/bitchat_private_peer.h"
#include "transport/bitchat/discovery_generation.h"

#include "service/bitchat/bitchat_history_store.h"

#include "bitchat/bitchat_frame.h"
#include "core/errors.h"
#include "features/social/social_profile_action.h"

#include <QRegularExpression>

#include <algorithm>

namespace wendloper {

namespace {

constexpr qsizetype maxHandshake = 2'048;
constexpr qsizetype minCipher = 20;
// The largest ciphertext the peer channel takes when a private file may be accepted.
constexpr qsizetype maxCipher = 1'179'728;

bool asked(const wendl::BitchatGuard &guard)
{
    return wendl::askBitchatGuard(guard);
}

} // namespace

// --- early ciphers ---

BitchatEarlyCipher::BitchatEarlyCipher(std::shared_ptr<BitchatPrivatePeer> peer, std::shared_ptr<const void> token,
                                       QByteArray payload, std::shared_ptr<DiscoveryGeneration> network,
                                       wendl::BitchatToken routeEpoch, wendl::BitchatGuard guard,
                                       wendl::Timestamp parkedAt, wendl::BitchatToken dataEpoch)
    : peer(std::move(peer)), token(std::move(token)), routeEpoch(std::move(routeEpoch)),
      dataEpoch(std::move(dataEpoch)), payload(std::move(payload)), network(std::move(network)),
      guard(std::move(guard)), parkedAt(parkedAt)
{
}

// Tests the peer, its generation, the data epoch, the network, the guard and the age together, and
// makes the first failure permanent through retired. The age limit is inclusive: a payload parked
// at 5 s holds up to exactly 25 s, and a time before 5 s fails as well.
bool BitchatEarlyCipher::current(wendl::Timestamp now)
{
    if (retired) {
        return false;
    }
    bool holds = false;
    try {
        const std::shared_ptr<BitchatPrivateGeneration> generation = peer->generation();
        // retired is asked last because the calls before it may retire this very record.
        holds = !peer->isRetired() && generation && generation->current() && generation->dataCurrent() &&
                generation->dataEpoch() == dataEpoch && network && network->current() && asked(guard) &&
                !(now < parkedAt) && now.micros() - parkedAt.micros() <= maxAge && !retired;
    } catch (...) {
        holds = false;
    }
    if (!holds) {
        retired = true;
    }
    return holds;
}

// --- the generation ---

BitchatPrivateGeneration::BitchatPrivateGeneration(std::shared_ptr<BitchatPrivateHost> host,
                                                   wendl::BitchatGenerationPtr generation,
                                                   std::shared_ptr<wendl::BitchatPersona> persona,
                                                   wendl::BitchatPersonaSnapshotPtr snapshot)
    : host_(std::move(host)), generation_(std::move(generation)), persona_(std::move(persona)),
      snapshot_(std::move(snapshot)), ownHex_(QString::fromLatin1(snapshot_->peerId().toHex()))
{
}

bool BitchatPrivateGeneration::current()
{
    // host_->live() is asked last, after the local flag and the persona scope have held.
    return !retired_ && host_->scopeCurrent() && host_->live(generation_);
}

bool BitchatPrivateGeneration::dataCurrent()
{
    if (!current() || !dataBound_ || !room_) {
        return false;
    }
    // The host's room can change without a call to this object, so the binding counts only while
    // both sides name the same room.
    return host_->room() == room_;
}

std::shared_ptr<DiscoveryGeneration> BitchatPrivateGeneration::network()
{
    if (!current()) {
        return nullptr;
    }
    std::shared_ptr<DiscoveryGeneration> network = host_->network(generation_);
    return network && network->current() ? network : nullptr;
}

// --- admission ---

QCoro::Task<> BitchatPrivateGeneration::receive(wendl::BitchatFrame frame, DiscoveryGeneration &network,
                                                wendl::BitchatGuard guard)
{
    // The reference becomes a shared pointer before the body can suspend, so the network outlives
    // the caller's use of it. It must therefore already be owned by a shared pointer.
    return receiveBody(std::move(frame), network.shared_from_this(), std::move(guard));
}

QCoro::Task<> BitchatPrivateGeneration::receiveBody(wendl::BitchatFrame frame,
                                                    std::shared_ptr<DiscoveryGeneration> network,
                                                    wendl::BitchatGuard guard)
{
    const std::shared_ptr<BitchatPrivateGeneration> self = shared_from_this();
    if (!dataCurrent() || !asked(guard)) {
        co_return;
    }
    if (frame.isBroadcast()) {
        co_return;
    }
    const std::optional<QByteArrayView> recipient = frame.recipient();
    // Both texts come from toHex() and are lowercase, so a plain comparison is enough. A frame
    // without a recipient is dropped like one meant for somebody else.
    if (!recipient || QString::fromLatin1(recipient->toByteArray().toHex()) != ownHex_) {
        co_return;
    }
    const QByteArray sender = frame.sender().toByteArray();
    if (sender == snapshot_->peerId()) {
        co_return;
    }
    std::optional<QByteArray> payload = wendl::BitchatPayload::tryDecode(frame);
    // The guard and the binding are asked again after decoding, before the payload can lead to a
    // peer.
    if (!payload || !asked(guard) || !dataCurrent()) {
        co_return;
    }
    const int type = frame.type();
    // The size limits come before _peer(), so a payload of the wrong size cannot take up a peer
    // place. They are inclusive: type 16 passes with 1 to 2,048 bytes and type 17 with 20 to
    // 1,179,728.
    if (type == 16 && (payload->isEmpty() || payload->size() > maxHandshake)) {
        co_return;
    }
    if (type == 17 && (payload->size() < minCipher || payload->size() > maxCipher)) {
        co_return;
    }
    const std::shared_ptr<BitchatPrivatePeer> peer = _peer(sender);
    if (!peer) {
        co_return;
    }
    try {
        co_await peer->receive(type, std::move(*payload), network, guard);
    } catch (...) {
        host_->notifyListeners();
    }
}

// Returns the live peer for an eight-byte id or reserves a new one. A retired peer still in the
// map yields null rather than a replacement; initiateBody() closes and removes it before it asks
// here.
std::shared_ptr<BitchatPrivatePeer> BitchatPrivateGeneration::_peer(const QByteArray &peerId)
{
    if (!current() || peerId.size() != 8 || peerId == snapshot_->peerId()) {
        return nullptr;
    }
    const QString key = QString::fromLatin1(peerId.toHex());
    if (const auto found = peers_.find(key); found != peers_.end()) {
        const std::shared_ptr<BitchatPrivatePeer> &peer = found->second;
        return !peer->isRetired() && current() ? peer : nullptr;
    }
    BitchatPrivateShared &shared = host_->shared();
    // The count covers the shared list of all the host's generations, so this one can be refused
    // its very first peer when 256 are already listed.
    if (shared.peers.size() >= BitchatPrivateShared::maxPeers) {
        return nullptr;
    }
    auto peer = std::make_shared<BitchatPrivatePeer>(weak_from_this(), peerId);
    // The peer enters the map and the shared list before install(), so whatever that call triggers
    // already finds it registered and counted.
    peers_[key] = peer;
    shared.peers.push_back(peer);
    peer->install();
    return peer;
}

// --- the user's start of a conversation ---

wendl::Future<void> BitchatPrivateGeneration::initiate(QString peerId, std::shared_ptr<wendl::SocialProfileAction> action)
{
    static const QRegularExpression lowerHex(QStringLiteral("^[0-9a-f]{16}$"));
    std::shared_ptr<DiscoveryGeneration> network = this->network();
    // The order matters: claim() is reached only after every other condition has held, so an
    // opening refused for another reason leaves the action unclaimed.
    const bool open = lowerHex.match(peerId).hasMatch() && dataCurrent() && network && asked(host_->visibility()) &&
                      action && action->claim();
    if (!open) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Original private opening unavailable"))));
    }
    return wendl::share(initiateBody(std::move(peerId), std::move(action), std::move(network)));
}

// Replaces a retired peer if there is one, then starts the conversation on the current peer.
// Errors raised here reach the caller through the shared future.
QCoro::Task<> BitchatPrivateGeneration::initiateBody(QString text, std::shared_ptr<wendl::SocialProfileAction> action,
                                                     std::shared_ptr<DiscoveryGeneration> network)
{
    const std::shared_ptr<BitchatPrivateGeneration> self = shared_from_this();
    // The 16 digits checked by initiate() become the eight bytes that _peer() requires.
    const QByteArray id = QByteArray::fromHex(text.toLatin1());
    if (const auto found = peers_.find(text); found != peers_.end() && found->second->isRetired()) {
        const std::shared_ptr<BitchatPrivatePeer> old = found->second;
        wendl::Future<void> closed = old->close(true);
        // settled() waits without throwing, so a failed close can be recorded on the old peer
        // before it is rethrown.
        co_await closed.settled();
        if (closed.hasError()) {
            old->_recordFailure(closed.error());
            std::rethrow_exception(closed.error());
        }
        // The map may have changed during the wait; the entry is erased only if it still holds the
        // peer that was closed.
        if (const auto still = peers_.find(text); still != peers_.end() && still->second == old) {
            peers_.erase(still);
        }
        // The checks made in initiate() may have lapsed while the old peer closed, so they are
        // repeated before a new place is reserved.
        if (!dataCurrent() || !network->current() || !action->current()) {
            wendl::raise<wendl::StateError>("Original private Retry retired");
        }
    }
    const std::shared_ptr<BitchatPrivatePeer> peer = _peer(id);
    if (!peer) {
        wendl::raise<wendl::StateError>("Private peer reservation unavailable");
    }
    // The action goes along as a guard, so the peer can ask during its own work whether the start
    // is still wanted.
    wendl::Future<void> started = peer->initiate(network, [action] { return action->current(); });
    co_await started;
}

// --- key lookups ---

QCoro::Task<wendl::BitchatPublicKeyReadPtr> BitchatPrivateGeneration::publicKeys(QByteArray peerId)
{
    const std::shared_ptr<BitchatPrivateGeneration> self = shared_from_this();
    const QString key = QString::fromLatin1(peerId.toHex());
    const wendl::BitchatToken epoch = dataEpoch_;
    std::shared_ptr<BitchatPrivatePeer> peer;
    if (const auto found = peers_.find(key); found != peers_.end()) {
        peer = found->second;
    }
    std::shared_ptr<wendl::BitchatNoisePeer> noise = peer ? peer->noise() : nullptr;
    std::shared_ptr<wendl::BitchatPeerChannel> channel = noise ? noise->receivingChannel() : nullptr;
    std::shared_ptr<const wendl::BitchatPeerState> state;
    std::optional<QByteArray> remote;
    if (channel && channel->current()) {
        state = channel->peerState();
        remote = channel->remoteStatic();
    }
    const std::weak_ptr<BitchatPrivateGeneration> weak = weak_from_this();
    // The generation is held weakly, so a stored guard does not prolong its life. The peer, noise,
    // channel and state are held strongly, so their addresses cannot be reused and the pointer
    // comparisons stay meaningful.
    wendl::BitchatGuard guard = [weak, key, epoch, peer, noise, channel, state] {
        const auto generation = weak.lock();
        if (!generation || !generation->dataCurrent() || generation->dataEpoch() != epoch) {
            return false;
        }
        const auto found = generation->peers().find(key);
        const std::shared_ptr<BitchatPrivatePeer> held = found == generation->peers().end() ? nullptr : found->second;
        // Absence is compared too: if no peer was found at the read, one that appears later makes
        // the guard false.
        if (held != peer) {
            return false;
        }
        if (peer && (!peer->current() || peer->noise() != noise || (noise && noise->receivingChannel() != channel))) {
            return false;
        }
        return !channel || (channel->current() && channel->peerState() == state);
    };
    wendl::BitchatPublicKeysPtr keys;
    if (remote && state) {
        try {
            // The keys get a copy of the guard, since the original is moved into the result below.
            // A key of the wrong form counts as no keys and does not fail the lookup.
            keys = std::make_shared<wendl::BitchatPublicKeys>(guard, *remote, state->key());
        } catch (const wendl::FormatError &) {
            keys = nullptr;
        }
    }
    co_return std::make_shared<wendl::BitchatPublicKeyRead>(std::move(keys), std::move(guard));
}

// --- maintenance ---

void BitchatPrivateGeneration::maintain()
{
    // Runs before the data check, because parked payloads lapse precisely when the data is no
    // longer current.
    _pruneEarly();
    if (!dataCurrent()) {
        return;
    }
    const std::shared_ptr<DiscoveryGeneration> network = this->network();
    // The loop walks a copy, so jobs started here may change peers_ without breaking the
    // iteration.
    const auto snapshot = peers_;
    for (const auto &entry : snapshot) {
        const std::shared_ptr<BitchatPrivatePeer> peer = entry.second;
        // A peer with a job still running is passed over and gets its turn at a later call.
        if (peer->running() || peer->isRetired() || !current()) {
            continue;
        }
        wendl::Future<void> job = peer->_run([peer, network]() -> QCoro::Task<> { return peer->maintain(network); });
        // Only a successful job leads to the idle check; after a failure the peer is left for
        // later maintenance.
        job.onSettled([peer, job] {
            if (!job.hasError()) {
                wendl::runDetached(peer->retireIfIdle(), QStringLiteral("retire an idle Bitchat private peer"));
            }
        });
    }
}

// --- data ---

wendl::Future<void> BitchatPrivateGeneration::bindData(BitchatGenerationRoomPtr room)
{
    // Binding the room that is already bound does nothing, so its history and epoch stay as they
    // are.
    if (dataCurrent() && room_ == room) {
        return wendl::Future<void>::ready();
    }
    return wendl::share(bindBody(std::move(room)));
}

QCoro::Task<> BitchatPrivateGeneration::bindBody(BitchatGenerationRoomPtr room)
{
    const std::shared_ptr<BitchatPrivateGeneration> self = shared_from_this();
    // This retires the old binding immediately, and an error from the close ends the bind before
    // anything new is opened.
    wendl::Future<void> closed = closeData();
    co_await closed;
    // The room or the generation may have changed during the close. The bind then completes
    // without an error and leaves the data unbound.
    if (!current() || !room || host_->room() != room) {
        co_return;
    }
    // Without this reset, a later closeData() would return the finished future and leave the new
    // binding open.
    dataClosing_.reset();
    room_ = room;
    const wendl::BitchatToken epoch = wendl::newBitchatToken();
    dataEpoch_ = epoch;
    const std::weak_ptr<BitchatPrivateGeneration> weak = weak_from_this();
    // Ties the opening to this epoch and room. It cannot use dataCurrent(), because dataBound_ is
    // still false until the opening has finished.
    const auto live = [weak, epoch, room] {
        const auto generation = weak.lock();
        return generation && generation->current() && generation->dataEpoch() == epoch && generation->room() == room &&
               generation->host()->room() == room;
    };
    history_ = host_->openHistory(live, ownHex_);
    if (history_) {
        wendl::Future<int> failed = history_->failOtherPersonaOutbox(live);
        std::exception_ptr error;
        try {
            co_await failed;
        } catch (...) {
            error = std::current_exception();
        }
        // A store retired with the binding fails the same way as the binding itself.
        if (error && live()) {
            std::rethrow_exception(error);
        }
    }
    if (!live()) {
        wendl::raise<wendl::StateError>("Original private data opening retired");
    }
    // Set last, so dataCurrent() keeps frames and user starts out until the history is ready.
    dataBound_ = true;
}

void BitchatPrivateGeneration::_retireData()
{
    dataBound_ = false;
    // A fresh token makes guards from the old binding fail for good, even if the same room is
    // bound again.
    dataEpoch_ = wendl::newBitchatToken();
    for (const auto &[key, peer] : peers_) {
        peer->retireData();
    }
}

wendl::Future<void> BitchatPrivateGeneration::closeData()
{
    // Callers share one close until bindBody() clears the future for a new binding.
    if (dataClosing_) {
        return *dataClosing_;
    }
    wendl::Completer<void> done;
    // The future is stored before the peers are told, so a nested call returns it and does not
    // start a second close.
    dataClosing_ = done.future();
    _retireData();
    wendl::runDetached(closeDataBody(done), QStringLiteral("close Bitchat private data"));
    return *dataClosing_;
}

QCoro::Task<> BitchatPrivateGeneration::closeDataBody(wendl::Completer<void> done)
{
    const std::shared_ptr<BitchatPrivateGeneration> self = shared_from_this();
    try {
        std::vector<wendl::Future<void>> closes;
        // Every peer's close starts before the first wait, and all are awaited even after a
        // failure. If the second and third peers in key order fail, the second one's error is
        // reported.
        for (const auto &[key, peer] : peers_) {
            closes.push_back(peer->closeData());
        }
        std::exception_ptr first;
        for (auto &one : closes) {
            co_await one.settled();
            if (one.hasError() && !first) {
                first = one.error();
            }
        }
        if (first) {
            std::rethrow_exception(first);
        }
        // The history closes only after all peers have closed without an error. If anything fails,
        // history_ and room_ stay set.
        if (history_) {
            wendl::Future<void> closed = history_->close();
            co_await closed;
        }
        history_.reset();
        room_.reset();
        done.complete();
    } catch (...) {
        done.fail(std::current_exception());
    }
}

// --- retirement and close ---

void BitchatPrivateGeneration::retire()
{
    if (retired_) {
        return;
    }
    // The flag goes first, so peers that ask back during their own retirement already see a
    // retired generation.
    retired_ = true;
    _retireData();
    for (const auto &[key, peer] : peers_) {
        peer->retire();
    }
}

wendl::Future<void> BitchatPrivateGeneration::close(bool retry)
{
    // Later calls join the existing close. Only close(true) after a failure starts again;
    // close(true) during a running attempt joins it, because closeFailed_ is still false then.
    if (closing_ && !(retry && closeFailed_)) {
        return *closing_;
    }
    wendl::Completer<void> done;
    closing_ = done.future();
    closeFailed_ = false;
    // Retiring happens before the coroutine starts, so no new frame or user start is admitted
    // while the close is under way.
    retire();
    wendl::runDetached(closeBody(done, retry), QStringLiteral("close a Bitchat private generation"));
    return *closing_;
}

QCoro::Task<> BitchatPrivateGeneration::closeBody(wendl::Completer<void> done, bool retry)
{
    const std::shared_ptr<BitchatPrivateGeneration> self = shared_from_this();
    try {
        std::vector<wendl::Future<void>> closes;
        for (const auto &[key, peer] : peers_) {
            closes.push_back(peer->close(retry));
        }
        std::exception_ptr first;
        for (auto &one : closes) {
            co_await one.settled();
            if (one.hasError() && !first) {
                first = one.error();
            }
        }
        if (first) {
            std::rethrow_exception(first);
        }
        wendl::Future<void> data = closeData();
        co_await data;
        // The map is cleared only after the peers and the data have closed, so after a failure the
        // peers are still there for a retry.
        peers_.clear();
        _pruneEarly();
        done.complete();
    } catch (...) {
        // Set before the future fails, so a caller that reacts with close(true) gets a new
        // attempt.
        closeFailed_ = true;
        done.fail(std::current_exception());
    }
}

void BitchatPrivateGeneration::_pruneEarly()
{
    BitchatPrivateShared &shared = host_->shared();
    const wendl::Timestamp now = host_->now();
    // The checks call guards that may alter the shared list, so they run over a copy. The list
    // spans all the host's generations, and records of other generations are checked here too.
    const auto snapshot = shared.early;
    for (const BitchatEarlyCipherPtr &record : snapshot) {
        record->current(now);
    }
    // A retired record that is still draining stays listed and is removed by a later pruning once
    // draining is false.
    std::erase_if(shared.early, [](const BitchatEarlyCipherPtr &record) { return record->retired && !record->draining; });
}

} // namespace wendloper
