/*
 * Keeps inbox, ingress and sender moving, and holds them still while history is erased. Start,
 * policy signals and the end of an erasure lead to refresh(), which joins or starts the one run()
 * held by running_; run() goes through its three steps again while again_ is set. eraseHistory()
 * sets erasing_, waits for that run, pauses ingress and sender, collects their erasure plans and
 * has the database commit them with the delete. erasing_ and closing_ keep new rounds from
 * starting.
 */
#include "service/safety/arrival_runtime.h"

#include "service/safety/arrival_history_erasure.h"
#include "service/safety/arrival_inbox_service.h"
#include "service/safety/arrival_ingress_service.h"
#include "service/safety/arrival_sender_service.h"
#include "service/storage/database_service.h"

#include "core/errors.h"

#include <QMetaObject>

namespace wendloper {

ArrivalRuntime::ArrivalRuntime(DatabaseService &database, ArrivalInboxService &inbox, ArrivalIngressService &ingress,
                               ArrivalSenderService &sender, ArrivalAccessWatch watch, const wendl::TimeSource &time)
    : database_(database), inbox_(inbox), ingress_(ingress), sender_(sender), watch_(std::move(watch)), time_(time)
{
}

ArrivalRuntime::~ArrivalRuntime() = default;

void ArrivalRuntime::onInit()
{
    if (watch_) {
        notifiers_ = watch_([this] { changed(); });
    }
    refresh();
}

// A signal changed: the refresh runs as a step of its own, never inside the property write.
void ArrivalRuntime::changed()
{
    // changePosted_ merges a burst: three signals before the event loop turns post one refresh.
    // The flag falls before refresh() is called, so a signal raised by the refresh itself is
    // posted anew.
    if (changePosted_ || closing_) {
        return;
    }
    changePosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            changePosted_ = false;
            refresh();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> ArrivalRuntime::onClose()
{
    // Set before the wait, so that run() leaves its loop after the current round and refresh()
    // starts no other.
    closing_ = true;
    notifiers_.clear();
    if (running_.isPending()) {
        // The run is known to be pending here, so this only fetches its future to wait on; the
        // empty function is not meant to be run.
        const wendl::Future<void> running = running_.run({});
        co_await running.settled();
    }
    co_await AppLifecycle::onClose();
}

wendl::Future<void> ArrivalRuntime::refresh()
{
    if (closing_ || closed() || erasing_) {
        return wendl::Future<void>::ready();
    }
    again_ = true;
    return running_.run([this] { return run(); });
}

QCoro::Task<> ArrivalRuntime::run()
{
    const wendl::Liveness::Watch alive = alive_.watch();
    while (again_ && alive.alive() && !closing_ && !erasing_) {
        again_ = false;
        ++rounds_;
        // Held as functions so that each step starts only after the one before has ended, and so
        // that an exception thrown by the call itself also lands in the try below.
        const std::function<QCoro::Task<>()> steps[] = {
            [this]() { return inbox_.refresh(); },
            [this]() { return wendl::toTask(ingress_.drain()); },
            [this]() { return sender_.resume(); },
        };
        for (const auto &step : steps) {
            // A failure is counted and not passed on: when the inbox refresh throws, the ingress
            // and the sender still get their turn in this round.
            try {
                co_await step();
            } catch (...) {
                ++failedSteps_;
            }
            if (!alive.alive()) {
                co_return;
            }
        }
    }
}

namespace {

bool matches(const PrivateTarget &target, const std::optional<QString> &peerId)
{
    // Without a peer every target matches. With one, a group target never does, even if its id
    // were equal to the peer's.
    return !peerId || (!target.isGroup() && target.id == *peerId);
}

} // namespace

// Looks at received arrivals, the user's own trip and the deliveries in turn. The deliveries are
// needed besides the trip: once it is finished, a final revision still pending or failed for the
// peer keeps the answer true until it is delivered or abandoned.
bool ArrivalRuntime::hasActiveHistory(const std::optional<QString> &peerId) const
{
    for (const ReceivedArrival &arrival : inbox_.arrivals()) {
        if (arrival.watch.update().state() != wendl::ArrivalState::active) {
            continue;
        }
        // An arrival the peer sent through a group does not count as history with that peer;
        // without a peer, both kinds count.
        if (!peerId || (arrival.origin.author == *peerId && !arrival.origin.groupId)) {
            return true;
        }
    }
    if (const std::optional<OutgoingArrival> trip = sender_.current();
        trip && trip->watch.update().state() == wendl::ArrivalState::active) {
        for (const PrivateTarget &target : trip->targets) {
            if (matches(target, peerId)) {
                return true;
            }
        }
    }
    for (const ArrivalDelivery &delivery : sender_.deliveries()) {
        if (delivery.state() != ArrivalDeliveryState::delivered && delivery.state() != ArrivalDeliveryState::abandoned &&
            matches(delivery.target(), peerId)) {
            return true;
        }
    }
    return false;
}

QCoro::Task<> ArrivalRuntime::eraseHistory(ArrivalErasureAction action, std::optional<QString> peerId,
                                           std::optional<QString> messageId)
{
    if (erasing_ || closing_ || closed()) {
        wendl::raise<wendl::StateError>(kErasureUnavailable);
    }
    // Raised before the first await, so a second erasure is refused and a pending run() ends after
    // its current round.
    erasing_ = true;
    const wendl::Liveness::Watch alive = alive_.watch();
    std::exception_ptr failure;
    try {
        if (running_.isPending()) {
            const wendl::Future<void> running = running_.run({});
            co_await running.settled();
        }
        co_await erase(std::move(action), std::move(peerId), std::move(messageId));
    } catch (...) {
        failure = std::current_exception();
    }
    // The flag must fall after success and failure alike, hence the caught exception. The refresh
    // makes up for requests that were turned away meanwhile. If the runtime has gone, no member is
    // touched, but the failure still reaches the caller.
    if (alive.alive()) {
        erasing_ = false;
        if (!closing_ && !closed()) {
            refresh();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> ArrivalRuntime::erase(ArrivalErasureAction action, std::optional<QString> peerId,
                                    std::optional<QString> messageId)
{
    // The ingress pause encloses the sender pause, so during the erasure no queued check-in moves
    // into the inbox and the sender is held as well. The lambdas capture copies, which stay valid
    // while the pauses wait for running work.
    std::function<QCoro::Task<>()> paused = [this, action, peerId, messageId]() -> QCoro::Task<> {
        return sender_.pauseWhile([this, action, peerId, messageId]() -> QCoro::Task<> {
            return erasePaused(action, peerId, messageId);
        });
    };
    co_await ingress_.pauseWhile<void>(paused);
}

QCoro::Task<> ArrivalRuntime::erasePaused(ArrivalErasureAction action, std::optional<QString> peerId,
                                          std::optional<QString> messageId)
{
    // Either preparation may fail ("Some arrival records require recovery"); nothing changed yet.
    std::vector<ArrivalErasurePlan> plans;
    plans.push_back(co_await sender_.prepareHistoryErasure(messageId, peerId));
    plans.push_back(co_await inbox_.prepareHistoryErasure(messageId, peerId));
    ArrivalHistoryErasure transaction(std::move(plans), time_);
    // The plans now belong to the transaction and are read back from it. Their optional
    // preparations run before the database is asked to commit.
    for (const ArrivalErasurePlan &plan : transaction.plans()) {
        if (plan.prepare) {
            co_await plan.prepare();
        }
    }
    co_await database_.withArrivalErasure(transaction, action);
    // A return without an exception does not prove a commit, as the action may have ended without
    // deleting anything, so the transaction itself is asked.
    if (!transaction.committed()) {
        wendl::raise<wendl::StateError>(kNotCommitted);
    }
}

} // namespace wendloper
