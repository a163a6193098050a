/*
 * Runs probe rounds through the router and matches replies against the probes on record to decide
 * whether a peer was reached directly or through a relay. start() arms a periodic timer, tick()
 * enters each probe in sent_ before sending it, and _receive() looks replies up there and stops
 * the rounds on a pass. _active() gates both sending and receiving. The session may be destroyed
 * while a send is suspended, so the coroutines check a QPointer to it before touching members
 * again.
 */
#include "mesh/mesh_self_test.h"

#include "core/async.h"
#include "core/errors.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_log.h"
#include "mesh/mesh_router.h"

namespace wendl {

MeshSelfTestSession::MeshSelfTestSession(Capabilities capabilities, MeshRouter &router, Allowed allowed,
                                         QObject *parent)
    : QObject(parent), capabilities_(std::move(capabilities)), router_(&router), allowed_(std::move(allowed)),
      token_(MeshSelfTestPolicy::newToken()), _tokenAlias(router.identity().id()), _opened(router.now())
{
    if (!MeshSelfTestPolicy::validToken(token_)) {
        raise<ArgumentError>("Invalid test token");
    }
    _subscription = connect(&router, &MeshRouter::selfTestEvent, this, [this](const MeshSelfTestEvent &event) {
        runDetached(_receive(event), QStringLiteral("self-test reception"));
    });
}

MeshSelfTestSession::~MeshSelfTestSession()
{
    disconnect(_subscription);
}

Timestamp MeshSelfTestSession::now() const
{
    return router_ ? router_->now() : _opened;
}

// Also ends the session: an age of exactly 8 hours already counts as expired. A missing or
// throwing allowed_ callback counts as a refusal, which blocks work for now without closing
// anything.
bool MeshSelfTestSession::_active()
{
    if (closed_ || !router_) {
        return false;
    }
    if (now().micros() - _opened.micros() < sessionLifetime.count()) {
        try {
            return allowed_ && allowed_();
        } catch (...) {
            return false;
        }
    }
    expired_ = true;
    // Emitted before close(), since _emit() stays silent once closed_ is set.
    _emit();
    runDetached(close(), QStringLiteral("self-test expiry"));
    return false;
}

void MeshSelfTestSession::_emit()
{
    if (!closed_) {
        Q_EMIT changed();
    }
}

void MeshSelfTestSession::_armRounds()
{
    timer_.reset();
    if (closed_ || roundsStopped_ || !router_) {
        return;
    }
    QPointer<MeshSelfTestSession> self(this);
    timer_ = router_->deps_.time->periodic(roundInterval, [self]() {
        if (self) {
            runDetached(self->tick(), QStringLiteral("self-test round"));
        }
    });
}

void MeshSelfTestSession::_stopRounds()
{
    roundsStopped_ = true;
    timer_.reset();
}

void MeshSelfTestSession::_dropSent()
{
    const Timestamp time = now();
    // A probe exactly 30 s old goes, matching the bound _receive() puts on the round trip.
    std::erase_if(sent_, [&](const auto &entry) {
        return time.micros() - entry.second.sent.micros() >= replyWindow.count();
    });
}

// Needs a round actually begun, so a session whose ticks were all refused reports no timeout.
bool MeshSelfTestSession::timedOut() const
{
    return started_ && direct_.empty() && sequence_ > 0 &&
           now().micros() - started_->micros() >= roundInterval.count();
}

bool MeshSelfTestSession::stillDirect() const
{
    return lastPeer_ && router_ && !router_->directLinkIds(*lastPeer_).isEmpty();
}

QCoro::Task<> MeshSelfTestSession::start()
{
    if (closed_ || started_) {
        co_return;
    }
    started_ = now();
    _armRounds();
    co_await tick();
}

QCoro::Task<> MeshSelfTestSession::restart()
{
    if (!_active() || !started_) {
        co_return;
    }
    if (relayMode_) {
        // Direct results stay, so passed() still holds and only the relay pass is sought again.
        relay_.reset();
    } else {
        direct_.clear();
        heard_ = false;
        started_ = now();
    }
    sent_.clear();
    roundsStopped_ = false;
    error_ = false;
    _armRounds();
    _emit();
    // Sends nothing if the last round began under 30 s ago; the timer just armed then brings the
    // next one.
    co_await tick();
}

QCoro::Task<> MeshSelfTestSession::tryRelay()
{
    if (!_active() || !passed()) {
        co_return;
    }
    relayMode_ = true;
    relay_.reset();
    roundsStopped_ = false;
    _armRounds();
    _emit();
    co_await tick();
}

QCoro::Task<> MeshSelfTestSession::leaveRelay()
{
    if (closed_) {
        co_return;
    }
    relayMode_ = false;
    sent_.clear();
    _stopRounds();
    _emit();
}

QCoro::Task<> MeshSelfTestSession::close()
{
    if (closed_) {
        co_return;
    }
    closed_ = true;
    timer_.reset();
    sent_.clear();
    disconnect(_subscription);
}

QCoro::Task<> MeshSelfTestSession::tick()
{
    QPointer<MeshSelfTestSession> self(this);
    if (!_active() || !started_ || sending_ || roundsStopped_) {
        co_return;
    }
    _dropSent();
    const Timestamp time = now();
    // Rounds are spaced by the clock as well as the timer: a tick 29 s after the last round only
    // signals.
    if (lastRound_ && time.micros() - lastRound_->micros() < roundInterval.count()) {
        _emit();
        co_return;
    }
    const QString alias = router_->identity().id();
    if (alias != _tokenAlias) {
        _tokenAlias = alias;
        token_ = MeshSelfTestPolicy::newToken();
        sequence_ = 0;
    }
    // After 4294967295 the increment would wrap to 0 and reuse numbers under the same token, so
    // the session ends instead.
    if (sequence_ == std::uint32_t(MeshSelfTestPolicy::maxSequence)) {
        co_await close();
        co_return;
    }
    // Set before the first suspension, so a tick arriving during a send returns early.
    sending_ = true;
    lastRound_ = time;
    ++sequence_;
    const int capabilities = capabilities_ ? capabilities_() : 0;
    std::vector<SelfTestMedium> media;
    if (relayMode_) {
        media.push_back(SelfTestMedium::mixed);
    } else {
        // Capabilities are a bit mask: 3 probes both media, 2 only the local network, and 0 none,
        // though the sequence still advances.
        if (capabilities & MeshSelfTestPolicy::mask(SelfTestMedium::bluetooth)) {
            media.push_back(SelfTestMedium::bluetooth);
        }
        if (capabilities & MeshSelfTestPolicy::mask(SelfTestMedium::localNetwork)) {
            media.push_back(SelfTestMedium::localNetwork);
        }
    }
    const QString token = token_;
    const std::uint32_t sequence = sequence_;
    for (const SelfTestMedium medium : media) {
        if (!self || !_active()) {
            break;
        }
        const ProbeKey key{token, sequence, medium};
        // Recorded before sending, because the reply may arrive while the send is still suspended.
        // The limit is the hop count _receive() accepts: 1 for direct, 2 for relay.
        sent_.insert_or_assign(key, SentProbe{relayMode_ ? 2 : 1, now()});
        try {
            const bool sent = co_await router_->sendSelfTest(capabilities, medium, relayMode_, sequence, token);
            if (!self) {
                co_return;
            }
            if (!sent) {
                sent_.erase(key);
            }
        } catch (const std::exception &) {
            if (!self) {
                co_return;
            }
            qCDebug(meshLog) << "self-test probe failed:" << describeException(std::current_exception());
            sent_.erase(key);
            error_ = true;
        }
    }
    if (self) {
        sending_ = false;
        _emit();
    }
}

QCoro::Task<> MeshSelfTestSession::_receive(MeshSelfTestEvent event)
{
    QPointer<MeshSelfTestSession> self(this);
    if (!_active()) {
        co_return;
    }
    if (!event.reply) {
        heard_ = true;
        _emit();
        try {
            co_await router_->replyToSelfTest(event, capabilities_ ? capabilities_() : 0);
        } catch (const std::exception &) {
            if (self) {
                error_ = true;
                _emit();
            }
        }
        co_return;
    }
    // The entry is left in place, so a second reply to the same probe is judged again.
    const auto probe = sent_.find(ProbeKey{event.token, std::uint32_t(event.sequence), event.medium});
    if (probe == sent_.end()) {
        co_return;
    }
    const std::int64_t roundTrip = now().micros() - probe->second.sent.micros();
    const int limit = probe->second.limit;
    // A clock set back gives a negative round trip, which is refused. With limit 1 a reply of 2
    // hops is dropped; an absent probeHops passes as 0.
    if (roundTrip < 0 || roundTrip >= replyWindow.count() || event.hops > limit ||
        event.probeHops.value_or(0) > limit) {
        co_return;
    }
    heard_ = true;
    lastPeer_ = event.senderId;
    SelfTestResult result;
    result.probePath = event.probePath;
    result.replyPath = event.testPath;
    result.roundTrip = Micros(roundTrip);
    // A relay in either direction is enough: hops 1 with probeHops 2 counts as relayed.
    result.relayed = event.hops >= 2 || event.probeHops.value_or(0) > 1;
    result.capabilities = event.capabilities;
    if (limit == 1 && !result.relayed && result.replyPath == event.medium && result.probePath == event.medium) {
        direct_.insert_or_assign(event.medium, result);
        // sent_ is kept, so the other medium's reply from the same round can still add its result.
        _stopRounds();
    } else if (limit == 2 && relayMode_ && result.relayed && !stillDirect()) {
        // lastPeer_ was set to this sender above, so getting here means no direct link to it
        // remains.
        relay_ = result;
        _stopRounds();
    }
    error_ = false;
    _emit();
}

} // namespace wendl
