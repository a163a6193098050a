/*
 * Keeps the private side of one remote peer: a noise session, the conversation and outbox bound to
 * its channel, and the notices raised from what arrives. Payload type 16 drives the handshake and
 * type 17 carries ciphertext; once a receiving channel exists, _ensureChannel binds the stored
 * side, announces the local state and flushes the outbox. Opening and receiving share one job slot
 * through _run, while maintain, retireIfIdle and close do not take it themselves. Nearly every
 * step can suspend, so routes, epochs, channels and conversations are captured up front and
 * compared again after an await. install() has to run before anything that touches noise_, and the
 * peer must already be owned by a shared_ptr.
 */
#include "transport/bitchat/bitchat_private_peer.h"

#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "transport/bitchat/discovery_generation.h"

#include "service/bitchat/bitchat_history_errors.h"
#include "service/bitchat/bitchat_peer_moderation.h"

#include "bitchat/bitchat_frame.h"
#include "core/errors.h"
#include "crypto/crypto.h"

#include <QDateTime>

#include <algorithm>

namespace wendloper {

namespace {

bool asked(const wendl::BitchatGuard &guard)
{
    return wendl::askBitchatGuard(guard);
}

// Type 17 to the peer under the caller's guard while `channel` is still its sending channel.
QCoro::Task<> writeCipher(std::weak_ptr<BitchatPrivatePeer> weak, std::weak_ptr<DiscoveryGeneration> weakNetwork,
                          wendl::BitchatToken routeEpoch, std::shared_ptr<wendl::BitchatPeerChannel> channel,
                          QByteArray bytes, wendl::BitchatGuard guard, wendl::BitchatGuard beforeDispatch,
                          bool privateFile)
{
    // The caller passes weak references, so a stored writer does not keep the peer or the radio
    // alive. Once locked here, both stay alive until the write ends.
    const std::shared_ptr<BitchatPrivatePeer> peer = weak.lock();
    const std::shared_ptr<DiscoveryGeneration> network = weakNetwork.lock();
    if (!peer || !network) {
        wendl::raise<wendl::StateError>("Original private radio unavailable");
    }
    const std::shared_ptr<wendl::BitchatNoisePeer> noise = peer->noise();
    // The noise session is compared as well as its channel, because initiateBody can replace
    // noise_ through install(). A write begun under the old session then stops even if that old
    // object still reports the same sending channel.
    wendl::BitchatGuard still = [guard, weak, noise, channel] {
        const auto held = weak.lock();
        return held && held->noise() == noise && noise->sendingChannel() == channel && asked(guard);
    };
    BitchatPrivateWriteOptions options;
    // The hook stays unset when the caller gave none, as the conversation's own writer does.
    // Wrapping an empty guard would make the option look set and have an empty guard asked before
    // dispatch.
    if (beforeDispatch) {
        options.beforeDispatch = [beforeDispatch] { return asked(beforeDispatch); };
    }
    options.privateFile = privateFile;
    co_await peer->_write(network, routeEpoch, 17, std::move(bytes), std::move(still), std::move(options));
}

QCoro::Task<std::int64_t> voiceFrameBytes(std::weak_ptr<DiscoveryGeneration> weakNetwork, wendl::BitchatToken routeEpoch)
{
    const std::shared_ptr<DiscoveryGeneration> network = weakNetwork.lock();
    if (!network) {
        wendl::raise<wendl::StateError>("Original private radio unavailable");
    }
    wendl::Future<int> bytes = network->readVoiceFrameBytes(routeEpoch);
    const int size = co_await bytes;
    co_return std::int64_t(size);
}

} // namespace

// The names become suffixes of diagnostic purposes, such as "routeBefore.readyLink" in _write or
// "route.visibility" in initiateBody. The return after the switch covers a value outside the
// listed enumerators.
const char *bitchatRouteRefusalName(BitchatRouteRefusal refusal)
{
    switch (refusal) {
    case BitchatRouteRefusal::peer:
        return "peer";
    case BitchatRouteRefusal::data:
        return "data";
    case BitchatRouteRefusal::networkCurrent:
        return "networkCurrent";
    case BitchatRouteRefusal::networkIdentity:
        return "networkIdentity";
    case BitchatRouteRefusal::routeIdentity:
        return "routeIdentity";
    case BitchatRouteRefusal::roomIdentity:
        return "roomIdentity";
    case BitchatRouteRefusal::radioOwner:
        return "radioOwner";
    case BitchatRouteRefusal::readyLink:
        return "readyLink";
    case BitchatRouteRefusal::visibility:
        return "visibility";
    }
    return "unknown";
}

// input() puts "receive." in front of these names, so a changed data epoch reads
// "receive.dataEpoch".
const char *bitchatReceiveRefusalName(BitchatReceiveRefusal refusal)
{
    switch (refusal) {
    case BitchatReceiveRefusal::peer:
        return "peer";
    case BitchatReceiveRefusal::noiseIdentity:
        return "noiseIdentity";
    case BitchatReceiveRefusal::data:
        return "data";
    case BitchatReceiveRefusal::dataEpoch:
        return "dataEpoch";
    case BitchatReceiveRefusal::network:
        return "network";
    case BitchatReceiveRefusal::physical:
        return "physical";
    case BitchatReceiveRefusal::reenteredWithdrawal:
        return "reenteredWithdrawal";
    case BitchatReceiveRefusal::unknown:
        return "unknown";
    case BitchatReceiveRefusal::withdrawn:
        return "withdrawn";
    }
    return "unknown";
}

// What a received payload holds while it is handled, captured at arrival.
struct BitchatPrivatePeer::Arrival {
    int type = 0;
    QByteArray payload;
    std::shared_ptr<DiscoveryGeneration> network;
    wendl::BitchatGuard guard;
    wendl::BitchatToken routeEpoch;
    wendl::BitchatToken dataEpoch;
    std::shared_ptr<wendl::BitchatNoisePeer> noise;
    // Shared with lastReceive_ and the handshake writer, so a reason set late in the handling can
    // still be read through the peer after this arrival is gone.
    BitchatPurposeDiagnosticPtr diagnostic = std::make_shared<BitchatPurposeDiagnostic>();
    // Set by the first refusal in input() and not cleared afterwards: an arrival that was refused
    // once stays refused, even if the state that caused it comes back.
    bool withdrawn = false;
};

// key_ is the lowercase hex of the peer id, so the bytes 0a ff give "0aff". It finds this peer in
// the generation's map and is what the account's nickname lookup receives. It is built from the
// member because the parameter has been moved from by then.
BitchatPrivatePeer::BitchatPrivatePeer(std::weak_ptr<BitchatPrivateGeneration> generation, QByteArray peerId)
    : generation_(std::move(generation)), peerId_(std::move(peerId)), key_(QString::fromLatin1(peerId_.toHex()))
{
}

// Kept out of the constructor because weak_from_this() needs an owning shared_ptr. initiateBody
// calls it again to replace a noise session that is no longer current. The callback holds the peer
// weakly, since the peer owns noise_ and a strong capture would form a cycle. The generation must
// still be alive here.
void BitchatPrivatePeer::install()
{
    const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
    const std::shared_ptr<BitchatPrivateHost> host = generation->host();
    const std::weak_ptr<BitchatPrivatePeer> weak = weak_from_this();
    noise_ = wendl::BitchatNoisePeer::create(
        host->noiseBudget(), [host] { return host->now(); },
        [weak] {
            const auto self = weak.lock();
            return self && self->current();
        },
        generation->personaGeneration(), peerId_);
}

// Covers the peer and its generation, not the data epoch or the radio. Code that is about to write
// asks _route as well, and code handling a payload asks input().
bool BitchatPrivatePeer::current()
{
    const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
    return !retired_ && generation && generation->current();
}

// Takes effect at once without waiting for anything; close() does the waiting. Nothing here sets
// retired_ back to false, so a retired peer cannot be revived and a new one has to take its place.
void BitchatPrivatePeer::retire()
{
    retired_ = true;
    retireData();
}

// Returns shown_ and not conversation_, because conversation_ is assigned while binding is still
// under way. Callers must expect null before the first successful _ensureChannel and again after
// retirement.
std::shared_ptr<BitchatPrivateConversation> BitchatPrivatePeer::view()
{
    const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
    if (retired_ || !shown_ || !generation || !generation->current() || !shown_->current()) {
        return nullptr;
    }
    return shown_;
}

// The synchronous half of taking the data side down. The conversation and outbox are retired but
// their pointers stay, because _closeDataProjection still has to close them and wait. Dropping
// noticeHolds_ makes the guard of a notice already handed to the host answer false from this
// moment.
void BitchatPrivatePeer::retireData()
{
    shown_.reset();
    noticeHolds_.reset();
    if (conversation_) {
        conversation_->retire();
    }
    if (outbox_) {
        outbox_->retire();
    }
    const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
    if (!generation) {
        return;
    }
    // Records are marked and left in the list, since a drain may be suspended on one of them.
    // Taking them out is left to the code that walks the list, such as _drainEarly.
    for (const BitchatEarlyCipherPtr &record : generation->host()->shared().early) {
        if (record->peer.get() == this) {
            record->retired = true;
        }
    }
}

void BitchatPrivatePeer::notify()
{
    if (const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation()) {
        generation->host()->notifyListeners();
    }
}

// --- the job runner ---

wendl::Future<void> BitchatPrivatePeer::_run(std::function<QCoro::Task<>()> job, bool fromWire)
{
    // A busy slot gives a failed future instead of a queue, so a caller that wants its turn has to
    // wait for job_ first, as receive() does. A peer that is no longer current gets the same
    // error.
    if (job_ || !current()) {
        return wendl::Future<void>::failed(
            std::make_exception_ptr(wendl::StateError(QStringLiteral("Original private peer still owned"))));
    }
    wendl::Completer<void> done;
    job_ = done.future();
    // The address of this object identifies the job; its value 0 is not read. runJob compares the
    // pointer before clearing the slot, so a job that ends cannot empty a slot that already
    // belongs to another.
    auto id = std::make_shared<int>(0);
    jobId_ = id;
    // Copied before the job starts, because a job that finishes without suspending has already
    // reset job_ by the time runDetached returns. Returning *job_ would then read an empty
    // optional.
    const wendl::Future<void> result = *job_;
    wendl::runDetached(runJob(shared_from_this(), std::move(job), fromWire, done, id),
                       QStringLiteral("run a Bitchat private peer job"));
    return result;
}

// The slot is freed and listeners are told before `done` settles, so code waiting on the future
// finds job_ empty when it resumes and can start the next job. The `self` and `job` parameters
// live in the coroutine frame and keep the peer and the job's captures alive while it is
// suspended.
QCoro::Task<> BitchatPrivatePeer::runJob(std::shared_ptr<BitchatPrivatePeer> self, std::function<QCoro::Task<>()> job,
                                         bool fromWire, wendl::Completer<void> done, std::shared_ptr<int> id)
{
    std::exception_ptr error;
    try {
        co_await job();
    } catch (...) {
        error = std::current_exception();
    }
    const auto clear = [&] {
        if (jobId_ == id) {
            job_.reset();
            jobId_.reset();
        }
    };
    if (error) {
        try {
            if (current()) {
                // A FormatError from a wire job means the peer sent something malformed, which is
                // not a fault of this session, so it is not kept in failure_. The same error from
                // a local job is kept. An earlier failure is not overwritten; _ensureChannel
                // clears it on success. The job's future fails in both cases.
                bool dropped = false;
                try {
                    std::rethrow_exception(error);
                } catch (const wendl::FormatError &) {
                    dropped = fromWire;
                } catch (...) {
                }
                if (!dropped && !failure_) {
                    failure_ = error;
                }
            }
        } catch (...) {
            // Even if the bookkeeping above throws, the slot is released and the future settled
            // with the job's own error. Otherwise receive() and closeDataBody() would wait forever
            // on job_.
            clear();
            notify();
            done.fail(error);
            throw;
        }
    }
    clear();
    notify();
    if (error) {
        done.fail(error);
    } else {
        done.complete();
    }
}

// --- the route check ---

bool BitchatPrivatePeer::_route(const std::shared_ptr<DiscoveryGeneration> &network,
                                const wendl::BitchatToken &routeEpoch)
{
    // Decides whether a write may go out on exactly this network and route, and leaves the first
    // failing test in refusal_. Each call resets that field, so a reason must be read straight
    // after a false result. With both stale data and no ready link, for example, the reason is
    // `data`, because that test comes first.
    refusal_.reset();
    const auto refuse = [this](BitchatRouteRefusal refusal) {
        refusal_ = refusal;
        return false;
    };
    const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
    if (retired_ || !generation || !generation->current()) {
        return refuse(BitchatRouteRefusal::peer);
    }
    if (!generation->dataCurrent()) {
        return refuse(BitchatRouteRefusal::data);
    }
    if (!network || !network->current()) {
        return refuse(BitchatRouteRefusal::networkCurrent);
    }
    if (generation->network() != network) {
        return refuse(BitchatRouteRefusal::networkIdentity);
    }
    // The null test comes first because an absent token would compare equal to a network that has
    // none. Comparing tokens ties a write to the route it began on: if the network has since moved
    // to a new route, the old write is refused although the network itself is still current.
    if (!routeEpoch || routeEpoch != network->routeEpoch()) {
        return refuse(BitchatRouteRefusal::routeIdentity);
    }
    if (!network->room() || network->room() != generation->room()) {
        return refuse(BitchatRouteRefusal::roomIdentity);
    }
    if (!generation->room()->ownsRadio(network->binding())) {
        return refuse(BitchatRouteRefusal::radioOwner);
    }
    // One ready and current link is enough. any_of is false for an empty container, so a network
    // without links is refused too.
    const auto &links = network->links();
    if (!std::any_of(links.begin(), links.end(),
                     [](const auto &entry) { return DiscoveryGeneration::readyAndCurrent(entry.second); })) {
        return refuse(BitchatRouteRefusal::readyLink);
    }
    if (!asked(generation->host()->visibility())) {
        return refuse(BitchatRouteRefusal::visibility);
    }
    return true;
}

// --- writing ---

QCoro::Task<> BitchatPrivatePeer::_write(std::shared_ptr<DiscoveryGeneration> network, wendl::BitchatToken routeEpoch,
                                         int type, QByteArray payload, wendl::BitchatGuard guard,
                                         BitchatPrivateWriteOptions options)
{
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    // Shared by this write's two callbacks: `live` stores why it refused, and diagnosticPurpose
    // lets the network layer read the latest reason, or an empty string if there is none.
    const auto diagnostic = std::make_shared<BitchatPurposeDiagnostic>();
    const std::shared_ptr<wendl::BitchatNoisePeer> noise = noise_;
    const BitchatPurposeDiagnosticPtr handshake = options.handshakePurpose;
    const std::function<bool()> live = [self, network, routeEpoch, guard, diagnostic, type, noise, handshake] {
        // The route is tested on both sides of the caller's guard, because that guard runs foreign
        // code during which the route may change. The prefixes routeBefore and routeAfter tell the
        // two apart. Dereferencing refusal() is valid here because _route sets it whenever it
        // returns false.
        if (!self->_route(network, routeEpoch)) {
            diagnostic->purpose = QStringLiteral("routeBefore.") + QLatin1String(bitchatRouteRefusalName(*self->refusal()));
            return false;
        }
        if (!asked(guard)) {
            // Handshake writes report the noise session's own refusal. If that is "physical" and
            // the opening recorded "gesture", the purpose becomes "input.physical.gesture"; with
            // no recorded refusal it is "input.unknown". Ciphertext writes have no such detail and
            // report "payload".
            if (type == 16) {
                const QString refusal =
                    noise && noise->inputRefusal() ? *noise->inputRefusal() : QStringLiteral("unknown");
                QString text = QStringLiteral("input.") + refusal;
                if (refusal == QLatin1String("physical") && handshake && handshake->purpose) {
                    text += QLatin1Char('.') + *handshake->purpose;
                }
                diagnostic->purpose = text;
            } else {
                diagnostic->purpose = QStringLiteral("payload");
            }
            return false;
        }
        if (!self->_route(network, routeEpoch)) {
            diagnostic->purpose = QStringLiteral("routeAfter.") + QLatin1String(bitchatRouteRefusalName(*self->refusal()));
            return false;
        }
        diagnostic->purpose.reset();
        return true;
    };
    if (!live()) {
        wendl::raise<wendl::StateError>("Original private radio unavailable");
    }
    const auto timestamp = std::uint64_t(QDateTime::currentMSecsSinceEpoch());
    // encryptedPrivateFile takes no type argument, so another type combined with this option would
    // be silently ignored. The mismatch is raised as a caller's error instead.
    if (options.privateFile && type != 17) {
        wendl::raise<wendl::ArgumentError>("Private-file carrier must be Noise");
    }
    const QByteArray &sender = generation()->snapshot()->peerId();
    wendl::BitchatFrame::Options frameOptions;
    frameOptions.recipient = peerId_;
    const wendl::BitchatFrame frame =
        options.privateFile ? wendl::BitchatFrame::encryptedPrivateFile(payload, peerId_, sender, timestamp)
                            : wendl::BitchatFrame::v1(payload, sender, timestamp, 7, type, frameOptions);
    // Asked again once the frame is built, right before it goes to the network, which also
    // receives `live` for its own checks. The text says "retired" here and "unavailable" on entry,
    // which shows at which point the write was lost.
    if (!live()) {
        wendl::raise<wendl::StateError>("Original private radio retired");
    }
    BitchatWriteOptions write;
    write.beforeDispatch = std::move(options.beforeDispatch);
    write.diagnosticPurpose = [diagnostic] { return diagnostic->purpose.value_or(QString()); };
    co_await network->_writeFrame(frame, live, std::move(write));
}

wendl::BitchatNoisePeer::HandshakeWriter BitchatPrivatePeer::handshakeWriter(std::shared_ptr<DiscoveryGeneration> network,
                                                                            wendl::BitchatToken routeEpoch,
                                                                            BitchatPurposeDiagnosticPtr purpose)
{
    const std::weak_ptr<BitchatPrivatePeer> weak = weak_from_this();
    // The lambda hands back the task of _write and is not a coroutine itself, so its captures need
    // not outlive the call: _write takes its arguments by value. The peer is held weakly, the
    // network strongly. The same `purpose` object must be the one the opening or arrival writes
    // to, or the detail in the diagnostic is lost.
    return [weak, network, routeEpoch, purpose](QByteArray message, wendl::BitchatGuard still) -> QCoro::Task<> {
        const auto self = weak.lock();
        if (!self) {
            wendl::raise<wendl::StateError>("Original private radio unavailable");
        }
        BitchatPrivateWriteOptions options;
        options.handshakePurpose = purpose;
        return self->_write(network, routeEpoch, 16, std::move(message), std::move(still), std::move(options));
    };
}

// --- channel set-up ---

QCoro::Task<> BitchatPrivatePeer::_ensureChannel(std::shared_ptr<DiscoveryGeneration> network,
                                                 wendl::BitchatToken routeEpoch)
{
    // Brings the stored side into line with the present receiving channel and can be called
    // repeatedly: an intact binding is skipped and the later steps are tried again. Without a
    // receiving channel, current data or a current network it returns quietly, since a later
    // handshake, payload or maintenance pass calls it again.
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    const std::shared_ptr<wendl::BitchatNoisePeer> noise = noise_;
    const std::shared_ptr<wendl::BitchatPeerChannel> channel = noise->receivingChannel();
    const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
    if (!channel || !generation || !generation->dataCurrent() || !network || !network->current()) {
        co_return;
    }
    // Conversation, channel, network and route must all still match; a change in one of them
    // forces a new binding. When the host has no account, conversation_ stays unset, so this is
    // false and the account is looked up again on the next call.
    const bool bound = conversation_ && conversation_->current() && conversationChannel_ == channel &&
                       network_.lock() == network && routeEpoch_ == routeEpoch;
    if (!bound) {
        // The old conversation is fully closed before a new one is made, so that an unsettled
        // decision it hands over reaches recovery_ in time for bindDurable to pass it on. Closing
        // suspends, hence the check that conversation_ is still the old one before it is cleared.
        if (const std::shared_ptr<BitchatPrivateConversation> old = conversation_) {
            old->retire();
            wendl::Future<void> closed = old->close();
            co_await closed;
            _retainRecovery(old);
            if (conversation_ == old) {
                conversation_.reset();
                conversationChannel_.reset();
            }
        }
        // Retirement, a new data epoch or another handshake may have happened while the old
        // conversation closed. Binding on from here would attach stored data to a channel that has
        // been replaced.
        if (retired_ || !generation->current() || !generation->dataCurrent() || !channel->current() ||
            noise->receivingChannel() != channel) {
            co_return;
        }
        std::optional<BitchatPrivateAccount> account = generation->host()->privateAccount();
        if (!account) {
            // No durable side to bind: the peer state is still announced.
            network_ = network;
            routeEpoch_ = routeEpoch;
        } else {
            const bool complete = co_await bindDurable(*account, network, routeEpoch, channel);
            if (!complete) {
                co_return;
            }
        }
    }
    // Announcing and flushing need the bound channel to be the sending one as well. If it is not
    // yet, the binding stays in place and a later call continues from here.
    if (!_route(network, routeEpoch) || noise->sendingChannel() != channel) {
        co_return;
    }
    // The state goes out once per channel. announced_ is set after the write has succeeded, so a
    // write that throws leaves the announcement to be tried again. If the message budget refuses,
    // the announcement is skipped for now while the steps below still run.
    if (announced_ != channel && generation->host()->noiseBudget()->allowMessage(peerId_)) {
        QByteArray state = co_await channel->sendPeerState(announcedCapabilities,
                                                           generation->snapshot()->signingPublicKey());
        co_await _write(network, routeEpoch, 17, std::move(state),
                        [noise, channel] { return noise->sendingChannel() == channel; });
        announced_ = channel;
    }
    // Flushing waits until the remote side has been accepted and the outbox has no operation or
    // bind in progress, so that it does not start on top of work already running there.
    if (const std::shared_ptr<BitchatPrivateOutbox> outbox = outbox_;
        outbox && !outbox->pendingOperation() && !outbox->pendingBind() && conversation_ &&
        conversation_->state() == wendl::BitchatConsentState::accepted) {
        wendl::Future<void> flushed = outbox->flush();
        co_await flushed;
    }
    // Success is published last: view() starts to return this conversation and an earlier failure
    // is forgotten. The early returns and exceptions above leave both as they were.
    if (conversation_ && conversation_->current()) {
        shown_ = conversation_;
        failure_ = nullptr;
    }
}

// Builds the conversation, saves the peer in history, then readies and binds the outbox for one
// channel. False means the conversation was overtaken during an await, which the caller treats as
// a quiet end; real faults are thrown. The conversation and outbox keep these callbacks and belong
// to this peer, so the peer is captured weakly throughout.
QCoro::Task<bool> BitchatPrivatePeer::bindDurable(BitchatPrivateAccount account, std::shared_ptr<DiscoveryGeneration> network,
                                              wendl::BitchatToken routeEpoch,
                                              std::shared_ptr<wendl::BitchatPeerChannel> channel)
{
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    const std::shared_ptr<wendl::BitchatNoisePeer> noise = noise_;
    const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
    if (!generation) {
        co_return false;
    }
    account_ = account;
    const wendl::BitchatToken dataEpoch = generation->dataEpoch();
    const std::weak_ptr<BitchatPrivatePeer> weak = self;
    const std::weak_ptr<BitchatPrivateGeneration> weakGeneration = generation;
    const std::weak_ptr<DiscoveryGeneration> weakNetwork = network;
    const std::weak_ptr<BitchatPrivateHost> weakHost = generation->host();
    // Pins the data epoch seen now. If the data is withdrawn and later returns under a new epoch,
    // this guard stays false although dataCurrent() is true again, so old work cannot write into
    // the new data.
    const wendl::BitchatGuard dataHolds = [weak, weakGeneration, dataEpoch] {
        const auto peer = weak.lock();
        const auto owner = weakGeneration.lock();
        return peer && !peer->isRetired() && owner && owner->current() && owner->dataCurrent() &&
               owner->dataEpoch() == dataEpoch;
    };
    // The decision is immediate and the bool is ignored; what counts is the returned guard. It
    // ties an event to this channel, so an event from an earlier channel, or one still in progress
    // when the channel ends, is turned away.
    const BitchatAdmission admission = [dataHolds, channel](std::shared_ptr<const wendl::BitchatChannelEvent> event,
                                                            bool) {
        const wendl::BitchatGuard holds = [dataHolds, channel, event] {
            return asked(dataHolds) && event && event->channel() == channel && channel->current();
        };
        return wendl::Future<std::optional<wendl::BitchatGuard>>::ready(holds);
    };
    const wendl::BitchatGuard sending = [weak, noise, channel] {
        const auto peer = weak.lock();
        return peer && peer->noise() == noise && noise->sendingChannel() == channel;
    };
    const wendl::BitchatGuard routed = [weak, weakNetwork, routeEpoch] {
        const auto peer = weak.lock();
        const auto held = weakNetwork.lock();
        return peer && held && peer->_route(held, routeEpoch);
    };
    const std::shared_ptr<wendl::BitchatNoiseBudget> budget = generation->host()->noiseBudget();
    const QByteArray peerId = peerId_;
    // Captures the budget and a copy of the id instead of the peer, so the callback stays valid
    // without extending the peer's life.
    const std::function<bool()> allowMessage = [budget, peerId] { return budget->allowMessage(peerId); };
    const std::function<void()> changed = [weakHost] {
        if (const auto host = weakHost.lock()) {
            host->notifyListeners();
        }
    };
    // A kept decision goes only to a conversation of its own key; the consent record refuses any
    // other, and set-up below refuses the conversation instead.
    const std::optional<QByteArray> remoteStatic = channel->remoteStatic();
    // Compares the kept fingerprint with the lowercase hex SHA-256 of the channel's remote static
    // key. With nothing kept this is true and an empty recovery_ is passed. With a kept
    // fingerprint but no remote static key it is false, and the decision is held back.
    const bool sameKey = !recoveryNoise_ ||
                         (remoteStatic && *recoveryNoise_ == QString::fromLatin1(wendl::crypto::sha256(*remoteStatic).toHex()));
    // Filled once the conversation exists, so its own guard can ask whether it is still ours.
    const auto made = std::make_shared<std::weak_ptr<BitchatPrivateConversation>>();
    // The entries are positional, so their order has to follow the setup type. The three
    // admissions are the same callable.
    BitchatConversationSetup setup{
        account.inbox,
        admission,
        admission,
        admission,
        [routed, sending] { return asked(routed) && asked(sending); },
        allowMessage,
        [dataHolds, weak, made, noise, channel, weakNetwork, routeEpoch] {
            // Until `made` is filled and conversation_ is assigned below, this answers false, so
            // the conversation does not count as current while it is being created. Later it turns
            // false as soon as another conversation, channel or route takes over.
            const auto peer = weak.lock();
            const auto held = weakNetwork.lock();
            const auto mine = made->lock();
            return asked(dataHolds) && peer && mine && peer->conversation() == mine &&
                   noise->receivingChannel() == channel && held && held->current() && held->routeEpoch() == routeEpoch;
        },
        changed,
        [weak, weakNetwork, routeEpoch, channel](QByteArray bytes, wendl::BitchatGuard guard) {
            return writeCipher(weak, weakNetwork, routeEpoch, channel, std::move(bytes), std::move(guard), {}, false);
        },
        channel,
        generation->persona(),
        generation->snapshot(),
        sameKey ? recovery_ : std::nullopt,
        account.readConsent,
        account.commitConsent,
    };
    const std::shared_ptr<BitchatPrivateConversation> conversation =
        BitchatPrivateConversation::create(std::move(setup), account.room);
    *made = conversation;
    // These four are assigned together before the first await, because _ensureChannel compares
    // them to decide whether it is already bound, and the conversation's own guard needs
    // conversation_ to point at it.
    conversation_ = conversation;
    conversationChannel_ = channel;
    network_ = network;
    routeEpoch_ = routeEpoch;
    const QString remoteNoise = conversation->consent()->remoteNoise();
    // Checked against the fingerprint the consent record itself reports. The throw leaves
    // recovery_ and recoveryNoise_ untouched, so the unsettled decision waits for its own key and
    // is not lost to this one.
    if (recoveryNoise_ && *recoveryNoise_ != remoteNoise) {
        conversation->retire();
        wendl::raise<wendl::StateError>("Unsettled original private decision belongs to another key");
    }
    wendl::Future<void> ready = conversation->ready();
    co_await ready;
    if (!conversation->current()) {
        co_return false;
    }
    if (const std::shared_ptr<BitchatHistoryStore> history = generation->history()) {
        // A peer not announced nearby since the start has no nickname here: the stored one stays.
        const QString nickname = account.nickname ? account.nickname(key_) : QString();
        const std::optional<QString> known = nickname.isEmpty() ? std::nullopt : std::optional<QString>(nickname);
        const std::weak_ptr<BitchatPrivateConversation> weakConversation = conversation;
        wendl::Future<void> saved = history->savePeer(known, remoteNoise, [weakConversation, weakGeneration] {
            const auto held = weakConversation.lock();
            const auto owner = weakGeneration.lock();
            return held && held->current() && owner && owner->dataCurrent();
        });
        co_await saved;
        if (!conversation->current()) {
            co_return false;
        }
    }
    // An outbox belongs to a remote key, not to a channel. A reconnect with the same key reuses
    // it, with its contents; a different key closes it first, so messages meant for one key are
    // not sent to another.
    if (const std::shared_ptr<BitchatPrivateOutbox> old = outbox_; old && old->remoteNoise() != remoteNoise) {
        wendl::Future<void> closed = old->close();
        co_await closed;
        if (outbox_ == old) {
            outbox_.reset();
        }
        if (!conversation->current()) {
            co_return false;
        }
    }
    if (!outbox_) {
        outbox_ = BitchatPrivateOutbox::create(account.outbox, changed, dataHolds, account.personas, remoteNoise,
                                               generation->personaGeneration(), account.room);
    }
    // The local copy matters from here on, because a close running during the awaits below can
    // reset outbox_.
    const std::shared_ptr<BitchatPrivateOutbox> outbox = outbox_;
    conversation->attachOutbox(outbox);
    wendl::Future<void> outboxReady = outbox->ready();
    co_await outboxReady;
    if (!conversation->current()) {
        co_return false;
    }
    const std::weak_ptr<BitchatPrivateConversation> weakConversation = conversation;
    const wendl::BitchatGuard conversationHolds = [weakConversation] {
        const auto held = weakConversation.lock();
        return held && held->current();
    };
    // Makes the plain and the private-file writer from the same parts. To the outbox's own guard
    // it adds that the conversation still holds and that this channel is still the sending one, so
    // a queued item cannot slip out on a successor channel.
    const auto writer = [weak, weakNetwork, routeEpoch, channel, conversationHolds, sending](bool privateFile) {
        return BitchatPrivateOutbox::Writer(
            [=](QByteArray bytes, wendl::BitchatGuard guard, wendl::BitchatGuard beforeDispatch) {
                wendl::BitchatGuard all = [guard, conversationHolds, sending] {
                    return asked(guard) && asked(conversationHolds) && asked(sending);
                };
                return writeCipher(weak, weakNetwork, routeEpoch, channel, std::move(bytes), std::move(all),
                                   std::move(beforeDispatch), privateFile);
            });
    };
    wendl::Future<void> bound = outbox->bind(
        [conversationHolds, routed, sending] { return asked(conversationHolds) && asked(routed) && asked(sending); },
        allowMessage, conversation->consent(),
        [weakNetwork, routeEpoch] { return voiceFrameBytes(weakNetwork, routeEpoch); }, routeEpoch, writer(false),
        writer(true));
    co_await bound;
    co_return true;
}

// --- initiation and maintenance ---

wendl::Future<void> BitchatPrivatePeer::initiate(std::shared_ptr<DiscoveryGeneration> network,
                                                 wendl::BitchatGuard gesture)
{
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    return _run([self, network, gesture]() { return self->initiateBody(network, gesture); });
}

QCoro::Task<> BitchatPrivatePeer::initiateBody(std::shared_ptr<DiscoveryGeneration> network, wendl::BitchatGuard gesture)
{
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    // Captured once, so the opening stays tied to the route it started on. The network must not be
    // null here, unlike in maintain().
    const wendl::BitchatToken routeEpoch = network->routeEpoch();
    const auto diagnostic = std::make_shared<BitchatPurposeDiagnostic>();
    const wendl::BitchatGuard live = [self, network, routeEpoch, gesture, diagnostic] {
        if (!self->_route(network, routeEpoch)) {
            diagnostic->purpose = QStringLiteral("route.") + QLatin1String(bitchatRouteRefusalName(*self->refusal()));
            return false;
        }
        if (!asked(gesture)) {
            diagnostic->purpose = QStringLiteral("gesture");
            return false;
        }
        diagnostic->purpose.reset();
        return true;
    };
    if (!live()) {
        wendl::raise<wendl::StateError>("Original private opening retired");
    }
    // A noise session that has ended cannot be initiated again, so this path closes it, closes the
    // data built on it and installs a new one. Both closes are waited for before an error is
    // thrown, and the noise error takes precedence.
    if (!noise_->current()) {
        retireData();
        wendl::Future<void> closed = noise_->close(true);
        // This calls _closeDataProjection and not closeData(), because closeData() waits for the
        // running job and this code is that job: it would wait for itself.
        wendl::Future<void> projected = wendl::share(_closeDataProjection());
        co_await closed.settled();
        co_await projected.settled();
        if (closed.hasError()) {
            std::rethrow_exception(closed.error());
        }
        if (projected.hasError()) {
            std::rethrow_exception(projected.error());
        }
        // Closing may have taken a while, so the route and the gesture are asked again before a
        // fresh session is installed.
        if (!live()) {
            wendl::raise<wendl::StateError>("Original private Retry retired");
        }
        // The new session will produce a new channel. Clearing announced_ makes the local state go
        // out again, and clearing the network and route makes _ensureChannel bind afresh.
        install();
        announced_.reset();
        network_.reset();
        routeEpoch_.reset();
    }
    wendl::Future<void> started = noise_->initiate(live, handshakeWriter(network, routeEpoch, diagnostic));
    co_await started;
    // If the route or gesture was lost during the handshake, nothing is bound now and no error is
    // raised; a later payload or maintenance pass can still bind the channel.
    if (live()) {
        co_await _ensureChannel(network, routeEpoch);
    }
}

// A null network is allowed: the noise session then gets an empty guard and writer, so it can do
// its upkeep without a radio, and no channel is bound. Errors go straight to the caller, since
// failure_ is filled by runJob and not here.
QCoro::Task<> BitchatPrivatePeer::maintain(std::shared_ptr<DiscoveryGeneration> network)
{
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    const wendl::BitchatToken routeEpoch = network ? network->routeEpoch() : nullptr;
    wendl::BitchatGuard route;
    wendl::BitchatNoisePeer::HandshakeWriter writer;
    if (network) {
        route = [self, network, routeEpoch] { return self->_route(network, routeEpoch); };
        writer = handshakeWriter(network, routeEpoch, nullptr);
    }
    wendl::Future<void> maintained = noise_->maintain(std::move(route), std::move(writer));
    co_await maintained;
    const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
    if (network && routeEpoch && generation && generation->dataCurrent()) {
        co_await _ensureChannel(network, routeEpoch);
    }
}

QCoro::Task<> BitchatPrivatePeer::retireIfIdle()
{
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    // An unsettled decision in recovery_ keeps the peer, because it exists nowhere else in this
    // class and would go with it. A recorded failure keeps it too, so that the error remains
    // visible.
    if (retired_ || !current() || job_ || noise_->hasOwnedSessions() || conversation_ || outbox_ || recovery_ ||
        failure_) {
        co_return;
    }
    retire();
    wendl::Future<void> closed = close();
    co_await closed.settled();
    if (const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation()) {
        // Closing suspends, and meanwhile a new peer may have been stored under the same key. The
        // entry is erased only if it still points at this object.
        auto &map = generation->peerMap();
        if (const auto found = map.find(key_); found != map.end() && found->second == self) {
            map.erase(found);
        }
    }
    if (closed.hasError() && !failure_) {
        failure_ = closed.error();
    }
    notify();
}

// --- closing ---

wendl::Future<void> BitchatPrivatePeer::close(bool retry)
{
    // Repeated calls share one future. If the first attempt failed, close(false) returns that same
    // failed future, while close(true) starts a new attempt. A retry during a running attempt just
    // joins it.
    if (closing_ && !(retry && closeFailed_)) {
        return *closing_;
    }
    wendl::Completer<void> done;
    closing_ = done.future();
    closeFailed_ = false;
    retire();
    const wendl::Future<void> result = *closing_;
    wendl::runDetached(closeBody(done, retry), QStringLiteral("close a Bitchat private peer"));
    return result;
}

QCoro::Task<> BitchatPrivatePeer::closeBody(wendl::Completer<void> done, bool retry)
{
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    // Both closes are started before either is awaited, and both are left to settle, so a failing
    // noise session does not leave the data side half closed. Its error is the one reported if
    // both fail.
    wendl::Future<void> noise = noise_->close(retry);
    wendl::Future<void> data = closeData();
    co_await noise.settled();
    co_await data.settled();
    std::exception_ptr error = noise.hasError() ? noise.error() : data.error();
    if (error) {
        closeFailed_ = true;
        done.fail(error);
        co_return;
    }
    // The peer leaves the host's shared list only after a complete close. After a failure it stays
    // listed, so a retry can still reach it.
    if (const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation()) {
        std::erase(generation->host()->shared().peers, self);
    }
    done.complete();
}

// Closes the conversation and outbox but leaves noise_ and retired_ alone, so the data can go
// while the encrypted session continues. retireData() runs before the first wait, which makes
// guards in a running job start to fail.
wendl::Future<void> BitchatPrivatePeer::closeData()
{
    wendl::Completer<void> done;
    wendl::Future<void> result = done.future();
    retireData();
    wendl::runDetached(closeDataBody(done), QStringLiteral("close a Bitchat private peer's data"));
    return result;
}

QCoro::Task<> BitchatPrivatePeer::closeDataBody(wendl::Completer<void> done)
{
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    // The running job may still be using the conversation, so its end is awaited first, whatever
    // its outcome. A job must therefore not wait for closeData() itself.
    if (job_) {
        wendl::Future<void> running = *job_;
        co_await running.settled();
    }
    wendl::Future<void> projected = wendl::share(_closeDataProjection());
    co_await projected.settled();
    if (projected.hasError()) {
        done.fail(projected.error());
        co_return;
    }
    done.complete();
}

QCoro::Task<> BitchatPrivatePeer::_closeDataProjection()
{
    // Works on local copies, because the members may be replaced while this is suspended; a member
    // is cleared only if it still holds the object that was closed. Both closes begin at once and
    // both settle before an error is rethrown, the conversation's first.
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    const std::shared_ptr<BitchatPrivateConversation> conversation = conversation_;
    const std::shared_ptr<BitchatPrivateOutbox> outbox = outbox_;
    std::optional<wendl::Future<void>> conversationClosed;
    std::optional<wendl::Future<void>> outboxClosed;
    if (conversation) {
        conversationClosed = conversation->close();
    }
    if (outbox) {
        outboxClosed = outbox->close();
    }
    std::exception_ptr error;
    if (conversationClosed) {
        co_await conversationClosed->settled();
        if (conversationClosed->hasError()) {
            error = conversationClosed->error();
        } else {
            _retainRecovery(conversation);
        }
        if (conversation_ == conversation) {
            conversation_.reset();
            conversationChannel_.reset();
        }
    }
    if (outboxClosed) {
        co_await outboxClosed->settled();
        if (outboxClosed->hasError() && !error) {
            error = outboxClosed->error();
        }
        if (outbox_ == outbox) {
            outbox_.reset();
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

// Keeps at most one unsettled decision, together with its key. A decision handed over replaces
// what was held. With none handed over, a conversation of the held key means the matter is settled
// and the record is cleared, while closing a conversation of another key leaves it alone: holding
// A and closing B without a decision still holds A.
void BitchatPrivatePeer::_retainRecovery(const std::shared_ptr<BitchatPrivateConversation> &closed)
{
    const QString noise = closed->consent()->remoteNoise();
    if (std::optional<wendl::BitchatPrivateConsentRecovery> handed = closed->recovery()) {
        recovery_ = std::move(handed);
        recoveryNoise_ = noise;
    } else if (recoveryNoise_ == noise) {
        recovery_.reset();
        recoveryNoise_.reset();
    }
}

// --- receiving ---

QCoro::Task<> BitchatPrivatePeer::receive(int type, QByteArray payload, std::shared_ptr<DiscoveryGeneration> network,
                                          wendl::BitchatGuard guard)
{
    // The epochs and the noise session are recorded before any wait, so a payload that queues
    // behind a job is judged by the state it arrived in and not by whatever follows it.
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
    auto arrival = std::make_shared<Arrival>();
    arrival->type = type;
    arrival->payload = std::move(payload);
    arrival->network = network;
    arrival->guard = std::move(guard);
    arrival->routeEpoch = network ? network->routeEpoch() : nullptr;
    arrival->dataEpoch = generation ? generation->dataEpoch() : nullptr;
    arrival->noise = noise_;
    lastReceive_ = arrival->diagnostic;
    // A loop, not a single wait: several payloads can wake from the same job, the first takes the
    // slot and the others find it busy again. Each wake asks input() so that an outdated payload
    // leaves the queue early.
    while (job_) {
        wendl::Future<void> running = *job_;
        co_await running.settled();
        if (!input(*arrival)) {
            co_return;
        }
    }
    if (!input(*arrival)) {
        co_return;
    }
    // The flag marks the job as coming from the wire, which keeps a FormatError out of failure_.
    wendl::Future<void> job = _run([self, arrival] { return self->receiveBody(arrival); }, true);
    co_await job;
}

// Asks whether an arrival may still be handled, and makes a refusal final. The first refusal names
// its cause, for example "receive.dataEpoch"; asking again replaces that with "receive.withdrawn".
bool BitchatPrivatePeer::input(Arrival &arrival)
{
    const auto reject = [&arrival](BitchatReceiveRefusal refusal) {
        arrival.diagnostic->purpose = QStringLiteral("receive.") + QLatin1String(bitchatReceiveRefusalName(refusal));
        arrival.withdrawn = true;
        return false;
    };
    if (arrival.withdrawn) {
        return reject(BitchatReceiveRefusal::withdrawn);
    }
    try {
        const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
        if (retired_ || !generation || !generation->current()) {
            return reject(BitchatReceiveRefusal::peer);
        }
        if (noise_ != arrival.noise) {
            return reject(BitchatReceiveRefusal::noiseIdentity);
        }
        if (!generation->dataCurrent()) {
            return reject(BitchatReceiveRefusal::data);
        }
        if (generation->dataEpoch() != arrival.dataEpoch) {
            return reject(BitchatReceiveRefusal::dataEpoch);
        }
        if (!arrival.network || !arrival.network->current()) {
            return reject(BitchatReceiveRefusal::network);
        }
        if (!asked(arrival.guard)) {
            return reject(BitchatReceiveRefusal::physical);
        }
        // The guard asked just above is foreign code and may have led back into input() with this
        // same arrival. If that inner call refused it, this outer one must not report success.
        if (arrival.withdrawn) {
            return reject(BitchatReceiveRefusal::reenteredWithdrawal);
        }
    } catch (...) {
        // A check that throws counts as a refusal, so callers can use input() as a plain yes or
        // no.
        return reject(BitchatReceiveRefusal::unknown);
    }
    arrival.diagnostic->purpose.reset();
    return true;
}

QCoro::Task<> BitchatPrivatePeer::receiveBody(std::shared_ptr<Arrival> arrival)
{
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    const std::weak_ptr<BitchatPrivatePeer> weak = self;
    const wendl::BitchatGuard input = [weak, arrival] {
        const auto peer = weak.lock();
        return peer && peer->input(*arrival);
    };
    if (!input()) {
        co_return;
    }
    if (arrival->type == 16) {
        wendl::Future<std::shared_ptr<wendl::BitchatPeerChannel>> handled = arrival->noise->receiveHandshake(
            arrival->payload, input, handshakeWriter(arrival->network, arrival->routeEpoch, arrival->diagnostic));
        const std::shared_ptr<wendl::BitchatPeerChannel> channel = co_await handled;
        if (input()) {
            co_await _ensureChannel(arrival->network, arrival->routeEpoch);
            // The handshake may need further messages, in which case there is no channel yet.
            // Stored ciphertexts are replayed after _ensureChannel, so that the conversation they
            // are delivered to has had its chance to be bound.
            if (channel && channel->current()) {
                co_await _drainEarly(channel);
            }
        }
        co_return;
    }
    co_await _receiveCipher(arrival->payload, arrival->network, arrival->routeEpoch, input);
}

QCoro::Task<> BitchatPrivatePeer::_receiveCipher(QByteArray payload, std::shared_ptr<DiscoveryGeneration> network,
                                                 wendl::BitchatToken routeEpoch, wendl::BitchatGuard guard,
                                                 bool deferred)
{
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    if (!asked(guard)) {
        co_return;
    }
    const std::shared_ptr<wendl::BitchatNoisePeer> noise = noise_;
    const std::shared_ptr<wendl::BitchatPeerChannel> channel = noise->receivingChannel();
    // Without a channel there are three outcomes. A replayed payload is dropped, so it cannot
    // circle back into the queue. With a responder token the payload is stored until that
    // handshake completes. Otherwise this side starts a handshake of its own, if the route allows,
    // and the payload is not kept.
    if (!channel) {
        if (deferred) {
            co_return;
        }
        if (noise->responderToken()) {
            _defer(payload, network, routeEpoch, guard);
        } else if (_route(network, routeEpoch)) {
            wendl::Future<void> started = noise->initiate(guard, handshakeWriter(network, routeEpoch, nullptr));
            co_await started;
        }
        co_return;
    }
    const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
    // The budget is charged before decryption, so a peer that floods costs no decryption beyond
    // its allowance. It is the same per-peer allowance that outgoing messages draw on.
    if (!generation || !generation->host()->noiseBudget()->allowMessage(peerId_) || !asked(guard)) {
        co_return;
    }
    // A file is accepted only into the accepted conversation of this channel whose peer announced
    // private files.
    const std::shared_ptr<BitchatPrivateConversation> before = conversation_;
    const std::shared_ptr<const wendl::BitchatPeerState> state = channel->current() ? channel->peerState() : nullptr;
    wendl::BitchatGuard accepted;
    if (before && before->current() && conversationChannel_ == channel && before->moderation() &&
        before->state() == wendl::BitchatConsentState::accepted && state &&
        (state->capabilities() & privateFiles) != 0) {
        accepted = before->consent()->captureAccepted();
    }
    wendl::BitchatGuard originalFile;
    if (accepted) {
        const std::weak_ptr<BitchatPrivatePeer> weak = self;
        const auto tripped = std::make_shared<bool>(false);
        originalFile = [weak, tripped, guard, before, noise, channel, state, accepted] {
            // A latch: after one failed check the file stays refused, even if the channel or
            // consent later looks right again. The guard is asked twice because the calls in
            // between run other code that may withdraw it, and an exception counts as a failure.
            if (*tripped) {
                return false;
            }
            bool holds = false;
            try {
                const auto peer = weak.lock();
                holds = asked(guard) && peer && peer->current() && before->current() &&
                        peer->conversation() == before && peer->noise() == noise &&
                        noise->receivingChannel() == channel && channel->current() && channel->peerState() == state &&
                        asked(accepted) && asked(guard) && before->current();
            } catch (...) {
                holds = false;
            }
            *tripped = !holds;
            return holds;
        };
    }
    bool rejected = false;
    try {
        wendl::BitchatChannelEventPtr event;
        std::exception_ptr failed;
        try {
            event = co_await channel->receive(payload, guard, originalFile);
        } catch (const wendl::StateError &) {
            failed = std::current_exception();
        }
        if (failed) {
            // File acceptance withdrawn half-way: the payload is dropped quietly.
            if (originalFile && !asked(originalFile)) {
                co_return;
            }
            std::rethrow_exception(failed);
        }
        // Decryption suspends, and a new handshake may have replaced the channel meanwhile. An
        // event from the old one is dropped.
        if (!asked(guard) || !channel->current() || noise->receivingChannel() != channel) {
            co_return;
        }
        // The first ciphertext on a channel can arrive before anything is bound to it, so the
        // binding is made or completed before the event is delivered.
        co_await _ensureChannel(network, routeEpoch);
        if (!asked(guard)) {
            co_return;
        }
        const std::shared_ptr<BitchatPrivateConversation> conversation = conversation_;
        if (!conversation || !conversation->current() || conversationChannel_ != channel) {
            co_return;
        }
        if (const auto message = std::dynamic_pointer_cast<const wendl::BitchatChannelMessage>(event)) {
            wendl::Future<std::shared_ptr<BitchatIncomingText>> stored = conversation->receive(message, guard);
            std::shared_ptr<BitchatIncomingText> text = co_await stored;
            co_await noticeText(conversation, std::move(text), guard);
        } else if (const auto file = std::dynamic_pointer_cast<const wendl::BitchatChannelFile>(event)) {
            // _ensureChannel may have bound a new conversation. A file goes solely to the one
            // whose acceptance was captured before decryption, so it is not carried over.
            if (!originalFile || !asked(originalFile) || conversation != before) {
                co_return;
            }
            const std::optional<QString> &mime = file->packet().mimeType();
            // Anything that is not an image is handled as voice, including a missing type:
            // "IMAGE/PNG" goes to receiveImage, while "audio/mp4" or no type goes to receiveVoice.
            const bool image = mime && mime->toLower().startsWith(QLatin1String("image/"));
            std::shared_ptr<BitchatIncomingMedia> media;
            std::exception_ptr mediaFailed;
            try {
                if (image) {
                    wendl::Future<std::shared_ptr<BitchatIncomingImage>> stored =
                        conversation->receiveImage(file, originalFile);
                    media = co_await stored;
                } else {
                    wendl::Future<std::shared_ptr<BitchatIncomingVoice>> stored =
                        conversation->receiveVoice(file, originalFile);
                    media = co_await stored;
                }
            } catch (const wendl::StateError &) {
                mediaFailed = std::current_exception();
            } catch (const BitchatVoicePreparationRetired &) {
                mediaFailed = std::current_exception();
            } catch (const BitchatImagePreparationRetired &) {
                mediaFailed = std::current_exception();
            }
            if (mediaFailed) {
                // If the acceptance has been withdrawn, an interrupted preparation is the expected
                // result and ends quietly. If it still holds, the interruption had another cause
                // and is passed on.
                if (!asked(originalFile)) {
                    co_return;
                }
                std::rethrow_exception(mediaFailed);
            }
            noticeMedia(conversation, media, image ? BitchatStoredKind::image : BitchatStoredKind::voice,
                        originalFile);
        } else if (const auto receipt = std::dynamic_pointer_cast<const wendl::BitchatChannelReceipt>(event)) {
            if (const std::shared_ptr<BitchatPrivateOutbox> outbox = outbox_) {
                wendl::Future<bool> applied = outbox->receiveReceipt(receipt, guard);
                co_await applied;
            }
        }
    } catch (const wendl::FormatError &) {
        // An authentication failure or a payload that does not decode.
        rejected = true;
    }
    // While a handshake is being answered, a payload that does not decode on the present channel
    // may belong to the session being set up, so it is stored for replay. A replayed payload is
    // not stored a second time.
    if (rejected && !deferred && noise->responderToken() && asked(guard)) {
        _defer(payload, network, routeEpoch, guard);
    }
}

// --- notices ---

QCoro::Task<> BitchatPrivatePeer::noticeText(std::shared_ptr<BitchatPrivateConversation> conversation,
                                             std::shared_ptr<BitchatIncomingText> text, wendl::BitchatGuard guard)
{
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    if (!text || !text->fresh() || !text->current() || !asked(guard) || !conversation->moderation() ||
        !conversation->current()) {
        co_return;
    }
    const wendl::BitchatGuard notification = conversation->moderation()->captureNotification();
    const wendl::BitchatGuard receiving = conversation->consent()->captureReceive();
    const bool request = conversation->state() == wendl::BitchatConsentState::undecided;
    // Joins the message, the notification setting, the receive consent and the conversation into
    // one guard. It is asked after each step below and also travels with the notice, which can
    // thus be withdrawn later.
    const wendl::BitchatGuard holds = [text, guard, notification, receiving, conversation] {
        return text->current() && asked(guard) && asked(notification) && asked(receiving) && conversation->current();
    };
    if (!asked(holds)) {
        co_return;
    }
    if (request) {
        // A request raises a notice for its first message only.
        std::optional<std::int64_t> first;
        std::exception_ptr failed;
        bool retired = false;
        try {
            wendl::Future<std::optional<std::int64_t>> read = conversation->firstIncomingSequence(holds);
            first = co_await read;
        } catch (const BitchatHistoryRetired &) {
            retired = true;
            failed = std::current_exception();
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            // A history read that was retired because receiving is no longer permitted is a normal
            // end and stays silent. Other failures are reported to the host; in both cases no
            // notice is raised.
            if (!(retired && conversation->current() && !asked(receiving))) {
                if (const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation()) {
                    generation->host()->reportError(failed);
                }
            }
            co_return;
        }
        // If the first stored incoming message has sequence 12, the text with sequence 12 raises
        // the notice and the one with 13 does not. An empty result differs from every sequence, so
        // it raises none either.
        if (!asked(holds) || first != text->sequence()) {
            co_return;
        }
    }
    if (!asked(holds)) {
        co_return;
    }
    auto notice = std::make_shared<BitchatPrivateNotice>();
    notice->persona = conversation->localPersona();
    notice->noise = conversation->consent()->remoteNoise();
    notice->messageId = text->id();
    // For a peer not yet decided on, the notice leaves out the message text and the nickname and
    // carries just the request flag and the identifiers.
    if (!request) {
        notice->body = text->body();
        notice->nickname = nickname();
    }
    notice->sequence = text->sequence();
    notice->request = request;
    notice->kind = BitchatStoredKind::text;
    raiseNotice(std::move(notice), holds);
}

// There is no request form here, because the file guard exists only for an accepted conversation.
// Nothing suspends between capturing the guards and raising the notice, so one check is enough.
void BitchatPrivatePeer::noticeMedia(const std::shared_ptr<BitchatPrivateConversation> &conversation,
                                     const std::shared_ptr<BitchatIncomingMedia> &media, BitchatStoredKind kind,
                                     const wendl::BitchatGuard &originalFile)
{
    if (!media || !media->fresh() || !media->current() || !asked(originalFile) || !conversation->moderation()) {
        return;
    }
    const wendl::BitchatGuard notification = conversation->moderation()->captureNotification();
    const wendl::BitchatGuard holds = [media, originalFile, notification] {
        return media->current() && asked(originalFile) && asked(notification);
    };
    if (!asked(holds)) {
        return;
    }
    auto notice = std::make_shared<BitchatPrivateNotice>();
    notice->persona = conversation->localPersona();
    notice->noise = conversation->fingerprint();
    notice->messageId = media->key().messageId();
    notice->nickname = nickname();
    notice->sequence = media->sequence();
    notice->kind = kind;
    raiseNotice(std::move(notice), holds);
}

void BitchatPrivatePeer::raiseNotice(std::shared_ptr<BitchatPrivateNotice> notice, wendl::BitchatGuard holds)
{
    // A peer has at most one live notice: a new one retires its predecessor, whose guard also
    // fails once noticeHolds_ is replaced.
    if (notice_) {
        notice_->retire();
    }
    // The peer keeps what the guard asks; the notice, listed elsewhere, only refers to it.
    noticeHolds_ = std::make_shared<wendl::BitchatGuard>(std::move(holds));
    notice->guard = [weak = std::weak_ptr<wendl::BitchatGuard>(noticeHolds_)] {
        const auto held = weak.lock();
        return held && asked(*held);
    };
    if (account_) {
        notice->account = account_->inbox.historyAccount;
        notice->owner = account_->inbox.accountId;
    }
    notice_ = notice;
    const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
    if (generation && notice->current()) {
        generation->host()->raiseNotice(std::move(notice));
    }
}

// Empty when no account has been bound yet or the account offers no lookup, so callers need no
// separate case.
QString BitchatPrivatePeer::nickname()
{
    return account_ && account_->nickname ? account_->nickname(key_) : QString();
}

void BitchatPrivatePeer::_defer(const QByteArray &payload, const std::shared_ptr<DiscoveryGeneration> &network,
                                const wendl::BitchatToken &routeEpoch, const wendl::BitchatGuard &guard)
{
    const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
    if (!generation) {
        return;
    }
    // Pruned before counting, so that outdated records do not use up the limits checked below.
    generation->_pruneEarly();
    const std::shared_ptr<const void> token = noise_->responderToken();
    if (!token || !asked(guard)) {
        return;
    }
    BitchatPrivateShared &shared = generation->host()->shared();
    std::size_t mine = 0;
    qsizetype bytes = payload.size();
    for (const BitchatEarlyCipherPtr &record : shared.early) {
        mine += record->peer.get() == this ? 1 : 0;
        bytes += record->payload.size();
    }
    // Two limits cover the queue shared by all peers and one covers this peer. The counts use >=
    // because the new payload is not in them yet, while the bytes already include it, so a total
    // exactly at maxEarlyBytes still fits. When full, the newcomer is dropped and stored records
    // stay.
    if (shared.early.size() >= BitchatPrivateShared::maxEarly || mine >= BitchatPrivateShared::maxEarlyPerPeer ||
        bytes > BitchatPrivateShared::maxEarlyBytes) {
        return;
    }
    shared.early.push_back(std::make_shared<BitchatEarlyCipher>(shared_from_this(), token, payload, network,
                                                                routeEpoch, guard, generation->host()->now(),
                                                                generation->dataEpoch()));
}

QCoro::Task<> BitchatPrivatePeer::_drainEarly(std::shared_ptr<wendl::BitchatPeerChannel> channel)
{
    const std::shared_ptr<BitchatPrivatePeer> self = shared_from_this();
    const std::shared_ptr<BitchatPrivateGeneration> generation = this->generation();
    if (!generation) {
        co_return;
    }
    const std::shared_ptr<BitchatPrivateHost> host = generation->host();
    generation->_pruneEarly();
    // Iterates over a copy, because forget() and other code change the shared list while a replay
    // is suspended. A record taken up by another drain is recognised by `draining` and skipped.
    const std::vector<BitchatEarlyCipherPtr> snapshot = host->shared().early;
    const auto forget = [host](const BitchatEarlyCipherPtr &record) { std::erase(host->shared().early, record); };
    for (const BitchatEarlyCipherPtr &record : snapshot) {
        if (record->peer != self || record->draining) {
            continue;
        }
        const std::shared_ptr<wendl::BitchatNoisePeer> noise = noise_;
        // A record is replayed only if its token is the one whose handshake produced this channel.
        // Ciphertext stored during an earlier, abandoned handshake cannot decrypt here and is
        // discarded. noise_ is read again in each round because it can be replaced during a
        // replay.
        const bool replay = noise->current() && record->token && noise->establishedResponder(channel) == record->token &&
                            channel->current();
        if (!replay) {
            record->retired = true;
            forget(record);
            continue;
        }
        record->draining = true;
        std::exception_ptr error;
        try {
            if (record->current(host->now())) {
                // The final argument marks the payload as already deferred, so a failure to decode
                // drops it. The guard checks the record against the clock again, so it can also
                // expire during the replay.
                co_await _receiveCipher(
                    record->payload, record->network, record->routeEpoch,
                    [record, host] { return record->current(host->now()); }, true);
            }
        } catch (...) {
            error = std::current_exception();
        }
        // The record is removed before an error is passed on, so a payload that caused a failure
        // is not replayed by the next drain. Records further down the copy remain queued for that
        // drain.
        record->retired = true;
        record->draining = false;
        forget(record);
        if (error) {
            std::rethrow_exception(error);
        }
    }
}

} // namespace wendloper
