/*
 * Publishes, withdraws, delivers and receives the account's contact moments. Work for a contact
 * runs through runFor(), which registers an operation, waits for readiness and gives the body a
 * check that fails on cancellation, closing or an erasure of that contact's history. Erasure and
 * closing cancel such operations and wait for their end before going on. busy_ admits one user
 * action at a time, and pending_ keeps an outcome the store could not confirm until a reconcile
 * call settles it. onInit() must come before any of this, since it makes the store and the
 * endpoint.
 */
#include "service/moments/contact_moments.h"

#include "service/moments/moment_audience.h"
#include "service/social/sociable_feature_runtime.h"
#include "service/social/social_profile_runtime.h"
#include "service/core/app_services.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/messaging_peers.h"
#include "service/storage/database_service.h"
#include "service/moments/contact_moment_endpoint.h"
#include "service/social/sociable_mode_endpoint.h"

#include "features/social/social_profile_control.h"
#include "identity/mesh_identity.h"

namespace wendloper {

using wendl::MomentAudience;
using wendl::MomentOperationCancelled;

namespace {

// Bounds one delivery pass to 1,048,576 pages, so cursors that never came to an end could not keep
// it running forever.
constexpr int kMaxOutgoingPages = 1 << 20;

QString fingerprintOf(const wendl::PeerProfile &profile)
{
    return profile.identity ? wendl::MeshIdentity::publicId(*profile.identity) : QString();
}

bool holds(const std::function<bool()> &check)
{
    return momentCheckHolds(check);
}

// Runs `task` to its end and forgets its outcome.
QCoro::Task<> quietly(QCoro::Task<> task)
{
    // Used for detached work. Where that work goes through runFor(), real failures were already
    // passed to onError_ there, as long as the operation was still allowed.
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

} // namespace

ContactMomentRuntime::ContactMomentRuntime(MessageHistoryGuards &guards, ErrorCallback onError, AppServices &services,
                                           std::shared_ptr<SociableFeatureRuntime> sociable)
    : guards_(guards), onError_(std::move(onError)), services_(services), sociable_(std::move(sociable))
{
    // The sociable runtime, the database and the history guards are compared by identity with what
    // the registry serves. With guards of another repository, an erasure would not cancel the
    // operations of this runtime.
    const bool original = sociable_ && &sociable_->social().services() == &services &&
                          services.contains<SociableFeatureRuntime>() &&
                          services.readShared<SociableFeatureRuntime>() == sociable_ &&
                          services.contains<DatabaseService>() &&
                          &services.read<DatabaseService>() == &sociable_->social().database() &&
                          services.contains<MessageRepository>() &&
                          &services.read<MessageRepository>().historyGuards() == &guards;
    if (!original) {
        wendl::raise<wendl::ArgumentError>("Moments require the original account graph");
    }
    transport_ = &services.read<MomentTransport>();
    accountId_ = sociable_->accountId();
}

ContactMomentRuntime::~ContactMomentRuntime()
{
    *alive_ = false;
    QObject::disconnect(connectionEvents_);
    // Already empty after a completed close, which takes it out; still set when the runtime is
    // destroyed without one.
    if (unregisterGuard_) {
        unregisterGuard_();
    }
}

wendl::Timestamp ContactMomentRuntime::now() const
{
    return sociable_->social().database().incomingFileNow();
}

bool ContactMomentRuntime::current() const
{
    // closing_ makes this false from the start of the close, not only at its end.
    return !closing_ && !closed() && sociable_->current();
}

std::optional<MomentPendingKind> ContactMomentRuntime::pending() const
{
    return pending_ ? std::optional<MomentPendingKind>(pending_->kind()) : std::nullopt;
}

void ContactMomentRuntime::onInit()
{
    DatabaseService &database = sociable_->social().database();
    const std::weak_ptr<bool> alive = alive_;
    store_ = std::make_unique<MomentDatabaseStore>(
        accountId_, database, guards_, onError_, transport().timeSource());
    // The endpoint and the guard are shared with others and may be called after this runtime is
    // gone. The flag is held weakly and asked before any use of `this`.
    const auto living = [alive] {
        const std::shared_ptr<bool> flag = alive.lock();
        return flag && *flag;
    };
    endpoint_ = std::make_shared<ContactMomentEndpoint>(
        sociable_->endpoint(), accountId_,
        [this, living]() -> MomentCheck {
            if (!living()) {
                return [] { return false; };
            }
            return sociable_->captureMomentAudiencePolicy();
        },
        [this, living](std::shared_ptr<ContactMomentReceipt> receipt) -> QCoro::Task<> {
            if (!living()) {
                throw MomentOperationCancelled();
            }
            return _receive(std::move(receipt));
        },
        [this, living](std::shared_ptr<ContactMomentPort> port) -> QCoro::Task<> {
            if (!living()) {
                throw MomentOperationCancelled();
            }
            return _synchronize(std::move(port));
        },
        [this, living](QString peerId) -> QCoro::Task<> {
            if (!living()) {
                throw MomentOperationCancelled();
            }
            return _resumeReadyPeer(std::move(peerId));
        });
    auto guard = std::make_shared<const MessageHistoryGuard>(
        [this, living](MessageHistoryScope scope, MessageHistoryNext next) -> QCoro::Task<> {
            if (!living()) {
                // With the runtime gone there are no operations to cancel, so the erasure simply
                // goes on.
                return next();
            }
            return eraseHistory(std::move(scope), std::move(next));
        });
    try {
        // The transport is attached last: from then on it can deliver receipts and ports, which
        // need the store, and an erasure must already be able to find the operations they start.
        unregisterGuard_ = guards_.add(std::move(guard), false);
        ownerDetach_ = sociable_->attachMomentOwner([this, living]() -> QCoro::Task<> {
            if (!living()) {
                // A task with nothing to do. The outer lambda stays an ordinary function, so it
                // reads its captures before any suspension.
                return quietly([]() -> QCoro::Task<> { co_return; }());
            }
            return onClose();
        });
        transportDetach_ = transport().attachContactMoments(endpoint_);
    } catch (...) {
        // Takes back whatever was registered before the failure, so that neither the guards nor
        // the sociable runtime keep a callback into a runtime that did not start.
        undoStart();
        throw;
    }
    if (services_.contains<ConnectionService>()) {
        ConnectionService &connections = services_.read<ConnectionService>();
        // Covers peers that become ready from now on; those connected already are resumed by
        // runReady().
        connectionEvents_ = QObject::connect(&connections, &ConnectionService::deviceReady, this,
                                             [this](const QString &deviceId) {
                                                 if (current()) {
                                                     wendl::runDetached(quietly(_resumeReadyPeer(deviceId)),
                                                                        QStringLiteral("Moment resume"));
                                                 }
                                             });
    }
}

void ContactMomentRuntime::undoStart()
{
    // Set first, so current() is false while the rest is taken back. Each handle is emptied before
    // it is called, so the destructor does not call it a second time. The transport has no step
    // here because attaching it is the last one that can fail.
    closing_ = true;
    if (const std::function<void()> unregister = std::exchange(unregisterGuard_, {})) {
        unregister();
    }
    if (const std::function<void()> detach = std::exchange(ownerDetach_, {})) {
        detach();
    }
    if (store_) {
        store_->close();
    }
}

// Callers share one attempt, whether it is running or has succeeded; after a failure the next call
// starts another.
QCoro::Task<> ContactMomentRuntime::ready()
{
    if (!ready_) {
        ready_ = wendl::share(runReady());
        ++readyAttempt_;
    }
    const wendl::Future<void> attempt = *ready_;
    // Remembers which attempt this caller waits for. If two callers wait for attempt 1 and it
    // fails, the first to resume clears it; should attempt 2 have begun before the second resumes,
    // the numbers differ and attempt 2 is kept.
    const std::uint64_t number = readyAttempt_;
    co_await attempt.settled();
    if (attempt.hasError()) {
        // A later call tries again.
        if (readyAttempt_ == number) {
            ready_.reset();
        }
        std::rethrow_exception(attempt.error());
    }
}

QCoro::Task<> ContactMomentRuntime::runReady()
{
    // The resumes below wait for this very attempt, so it is kept before its body runs.
    co_await wendl::afterCurrentStep();
    QCoro::Task<> sociable = sociable_->ready();
    co_await std::move(sociable);
    const wendl::Future<void> stored = store_->ready();
    co_await stored;
    if (services_.contains<ConnectionService>()) {
        for (const QString &deviceId : services_.read<ConnectionService>().getConnectedDevices()) {
            // Detached, because each resume goes through runFor() and waits there for this
            // attempt; awaiting it here would leave both waiting for each other.
            wendl::runDetached(quietly(_resumeReadyPeer(deviceId)), QStringLiteral("Moment resume"));
        }
    }
}

QCoro::Task<> ContactMomentRuntime::runFor(QStringList peers, Body body)
{
    auto operation = std::make_shared<Operation>();
    operation->peers = std::move(peers);
    const std::weak_ptr<bool> alive = alive_;
    // Held weakly so that a copy of the check kept beyond the operation's end answers false and
    // does not prolong its life.
    const std::weak_ptr<Operation> weakOperation = operation;
    const Check allowed = [this, alive, weakOperation] {
        const std::shared_ptr<bool> flag = alive.lock();
        const std::shared_ptr<Operation> op = weakOperation.lock();
        if (!flag || !*flag || !op || op->cancelled || !current()) {
            return false;
        }
        const QString account = accountId_;
        const QStringList &concerned = op->peers;
        // eraseHistory() can cancel only operations that are already registered. One that starts
        // while an erasure is running is refused through this question to the guards.
        return !guards_.erasingWhere([&account, &concerned](const MessageHistoryScope &scope) {
            for (const QString &peer : concerned) {
                if (scope.affectsPrivateConversation(account, peer)) {
                    return true;
                }
            }
            return false;
        });
    };
    if (!allowed()) {
        throw MomentOperationCancelled();
    }
    // Registered before the wait for readiness, so that an erasure or a close during that wait can
    // cancel the operation and await its end.
    operations_.insert(operation);
    std::exception_ptr failure;
    try {
        QCoro::Task<> readying = ready();
        co_await std::move(readying);
        // The wait may have been long, so the check is repeated before the body has any effect.
        if (!allowed()) {
            throw MomentOperationCancelled();
        }
        co_await body(allowed);
    } catch (...) {
        // Kept instead of rethrown at once, so that the operation is removed and its waiters are
        // released on the failing path too.
        failure = std::current_exception();
    }
    if (failure) {
        bool cancelled = false;
        try {
            std::rethrow_exception(failure);
        } catch (const MomentOperationCancelled &) {
            cancelled = true;
        } catch (...) {
        }
        // Failures that follow from an erasure or a close are not reported, since the check is
        // false by then.
        if (!cancelled && allowed() && onError_) {
            onError_(failure);
        }
    }
    // Must come before complete(): runClose() looks at operations_ again after each wait and must
    // not find an operation that has already ended.
    operations_.erase(operation);
    operation->done.complete();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> ContactMomentRuntime::run(QString peerId, Body body)
{
    return runFor(QStringList{std::move(peerId)}, std::move(body));
}

void ContactMomentRuntime::setBusy(bool busy)
{
    busy_ = busy;
    // The flag changes even during a close; only the notification is left out.
    if (current()) {
        update();
    }
}

void ContactMomentRuntime::startSendAdmitted(std::shared_ptr<ContactMomentAuthor> author, bool synchronizeConnected)
{
    // Runs detached, and its errors are dropped: the action's result is decided by what was
    // stored, not by whether the contact could be reached.
    wendl::runDetached(quietly(_sendAdmitted(std::move(author), synchronizeConnected)),
                       QStringLiteral("Moment delivery"));
}

// ---- the exchange ----

QCoro::Task<> ContactMomentRuntime::_synchronize(std::shared_ptr<ContactMomentPort> port)
{
    if (!port) {
        throw MomentOperationCancelled();
    }
    const QString peerId = port->peerId();
    // Walks the outgoing moments page by page and sends those meant for this contact through the
    // port.
    co_await run(peerId, [this, port, peerId](Check allowed) -> QCoro::Task<> {
        const std::shared_ptr<ContactMomentEndpoint> endpoint = endpoint_;
        MomentTransport *t = &transport();
        // Joins the operation's check with the transport's record of the port, so a port it no
        // longer attributes to this endpoint stops the pass.
        const Check connected = [allowed, t, endpoint, port] {
            return holds(allowed) && t->ownsContactMomentPort(endpoint, port);
        };
        if (!connected()) {
            throw MomentOperationCancelled();
        }
        const QString recipient = fingerprintOf(port->peer());
        const QString author = fingerprintOf(port->local());
        const MomentAudience audience = MomentAudience::contact(peerId);
        std::optional<QString> cursor;
        for (int pages = 0; pages < kMaxOutgoingPages; ++pages) {
            const MomentPage page = co_await store_->page(cursor, true, true);
            for (const StoredMoment &moment : page.items) {
                if (!connected()) {
                    co_return;
                }
                // Only moments stored under the two keys in use on this port are sent; one made
                // for a different key of the same contact is passed over.
                if (!(moment.content.audience == audience) || moment.recipientFingerprint != recipient ||
                    moment.authorFingerprint != author) {
                    continue;
                }
                const wendl::Timestamp deadline = moment.deadline;
                try {
                    co_await store_->withOutgoing(
                        moment, [this, port, connected, moment, deadline](wendl::MomentCurrentCheck lease) {
                            const MomentRemaining remaining = [this, deadline] {
                                // Worked out whenever it is asked, not fixed now: with 60 s left,
                                // a send that first waits 10 s is told 50 s. After the deadline
                                // the value is negative.
                                return wendl::Micros(deadline.micros() - now().micros());
                            };
                            // The send stops when either side gives way: the connection, or the
                            // lease under which the store lends this moment.
                            return port->send(moment.moment, remaining,
                                              [connected, lease] { return connected() && holds(lease); });
                        });
                } catch (const MomentOperationCancelled &) {
                    // If the connection still holds, only this moment's lease or send was
                    // cancelled, and the next one is tried. Errors other than a cancellation leave
                    // the loop and end the pass.
                    if (!connected()) {
                        co_return;
                    }
                }
            }
            if (!page.next) {
                co_return;
            }
            cursor = page.next;
        }
    });
}

// Gets stored moments moving toward one contact. When asked to and when a connected port exists,
// it synchronizes through that port; otherwise it finds an outgoing moment for the contact's
// present keys and prepares a port on its behalf.
QCoro::Task<> ContactMomentRuntime::_sendAdmitted(std::shared_ptr<ContactMomentAuthor> author,
                                                  bool synchronizeConnected)
{
    if (!author) {
        co_return;
    }
    const QString peerId = author->peerId();
    co_await run(peerId, [this, author, peerId, synchronizeConnected](Check allowed) -> QCoro::Task<> {
        const std::shared_ptr<ContactMomentEndpoint> endpoint = endpoint_;
        MomentTransport *t = &transport();
        const Check original = [allowed, t, endpoint, author] {
            return holds(allowed) && t->ownsContactMomentAuthor(endpoint, author);
        };
        if (!original()) {
            co_return;
        }
        if (synchronizeConnected) {
            if (const std::shared_ptr<ContactMomentPort> port = t->connectedContactMomentPort(endpoint, peerId)) {
                if (original()) {
                    // Opens a second operation for the same peer inside this one. Both are
                    // registered, so an erasure cancels and awaits both.
                    co_await _synchronize(port);
                }
                co_return;
            }
        }
        const QString recipient = fingerprintOf(author->peer());
        const QString own = fingerprintOf(author->local());
        const MomentAudience audience = MomentAudience::contact(peerId);
        std::optional<QString> cursor;
        for (int pages = 0; pages < kMaxOutgoingPages; ++pages) {
            const MomentPage page = co_await store_->page(cursor, true, true);
            for (const StoredMoment &moment : page.items) {
                if (!(moment.content.audience == audience) || moment.recipientFingerprint != recipient ||
                    moment.authorFingerprint != own) {
                    continue;
                }
                try {
                    // Preparing the port brings up a session; the refresh then synchronises.
                    co_await store_->withOutgoing(moment, [t, endpoint, peerId, original](wendl::MomentCurrentCheck lease) {
                        // This lambda captures nothing and takes what it needs as parameters,
                        // which live in the coroutine's own frame. Captures would belong to a
                        // temporary that is gone after the first suspension.
                        return [](MomentTransport *t, std::shared_ptr<ContactMomentEndpoint> endpoint, QString peerId,
                                  Check original, wendl::MomentCurrentCheck lease) -> QCoro::Task<> {
                            QCoro::Task<std::shared_ptr<ContactMomentPort>> preparing = t->prepareContactMomentPort(
                                endpoint, peerId, [original, lease] { return original() && holds(lease); });
                            co_await std::move(preparing);
                        }(t, endpoint, peerId, original, lease);
                    });
                    // One prepared port is enough for the contact, so the search ends with the
                    // first moment that led to one.
                    co_return;
                } catch (const MomentOperationCancelled &) {
                    // As in _synchronize(): while the author still holds, only this moment was
                    // cancelled and the search goes on.
                    if (!original()) {
                        co_return;
                    }
                }
            }
            if (!page.next) {
                co_return;
            }
            cursor = page.next;
        }
    });
}

QCoro::Task<> ContactMomentRuntime::_resumeReadyPeer(QString peerId)
{
    try {
        co_await run(peerId, [this, peerId](Check allowed) -> QCoro::Task<> {
            // Without an author there is nothing to deliver as, and the resume ends quietly.
            const std::shared_ptr<ContactMomentAuthor> author =
                transport().prepareContactMomentAuthor(endpoint_, peerId, allowed);
            if (author) {
                // False skips the shortcut through a connected port, so a port is prepared
                // whenever a matching moment is waiting.
                co_await _sendAdmitted(author, false);
            }
        });
    } catch (...) {
    }
}

QCoro::Task<> ContactMomentRuntime::_receive(std::shared_ptr<ContactMomentReceipt> receipt)
{
    if (!receipt || !receipt->port()) {
        throw MomentOperationCancelled();
    }
    co_await run(receipt->port()->peerId(), [this, receipt](Check allowed) -> QCoro::Task<> {
        MomentTransport *t = &transport();
        // Joins the operation's check with the transport's record of the receipt, so only a
        // receipt the transport itself acknowledges can be admitted.
        const Check owned = [allowed, t, receipt] { return holds(allowed) && t->ownsContactMomentReceipt(receipt); };
        const std::shared_ptr<ContactMomentReceipt> held = receipt;
        // The audience names this account, because the sender addressed the moment to it; outgoing
        // moments name the contact instead. The author is fixed to the port's peer, and the
        // remaining time is read from the receipt when asked, so time spent waiting for admission
        // counts.
        co_await store_->admit(MomentAudience::contact(accountId_), wendl::fixedMomentAuthor(receipt->port()->peer()),
                               owned, receipt->moment(), [held] { return held->remaining(); });
    });
}

// ---- publication, withdrawal, reconciliation ----

QCoro::Task<bool> ContactMomentRuntime::publish(SocialProfileActionPtr action, std::shared_ptr<MomentAudiencePlan> plan,
                                                QString text)
{
    // All the conditions that can refuse come before claim(), so a refused publication leaves the
    // action unclaimed. An unsettled pending_ blocks new publications and withdrawals alike.
    if (busy_ || pending_ || !current() || !plan || plan->runtime() != sociable_.get() || !plan->current() ||
        !action) {
        co_return false;
    }
    for (const MomentAudienceChoicePtr &choice : plan->choices()) {
        if (!choice->audience().isContact()) {
            co_return false;
        }
    }
    if (!action->claim()) {
        co_return false;
    }
    setBusy(true);
    const Check policy = sociable_->captureMomentAudiencePolicy();
    // Deadline and reference are fixed once for the whole publication, so the moments signed for
    // two contacts share both. The factor turns seconds into microseconds: 60 s would be
    // 60,000,000.
    const wendl::Timestamp deadline = now().plusMicros(kMomentLifetimeSeconds * 1'000'000);
    const QString reference = wendl::SocialProfileControl::newToken();
    QStringList peers;
    for (const MomentAudienceChoicePtr &choice : plan->choices()) {
        if (!peers.contains(choice->audience().id())) {
            peers.append(choice->audience().id());
        }
    }
    // Shared with the body, because the authors are needed for delivery after runFor() has
    // returned.
    auto authors = std::make_shared<std::vector<std::shared_ptr<ContactMomentAuthor>>>();
    std::exception_ptr failure;
    try {
        co_await runFor(peers, [this, action, plan, policy, deadline, reference, text,
                                authors](Check allowed) -> QCoro::Task<> {
            const Check foreground = [allowed, policy, action, plan] {
                return holds(allowed) && holds(policy) && action->current() && plan->current();
            };
            if (!foreground()) {
                throw MomentOperationCancelled();
            }
            MomentTransport *t = &transport();
            const std::shared_ptr<ContactMomentEndpoint> endpoint = endpoint_;
            // All authors are prepared before the first signature, so one contact who cannot be
            // served cancels the publication while nothing is stored yet.
            for (const MomentAudienceChoicePtr &choice : plan->choices()) {
                std::shared_ptr<ContactMomentAuthor> author =
                    t->prepareContactMomentAuthor(endpoint, choice->audience().id(), foreground);
                if (!author || !t->ownsContactMomentAuthor(endpoint, author)) {
                    throw MomentOperationCancelled();
                }
                authors->push_back(std::move(author));
            }
            const auto prepared = *authors;
            // Covers the whole list: a single author the transport no longer acknowledges refuses
            // the commit for all contacts.
            const Check canCommit = [foreground, t, endpoint, prepared] {
                if (!foreground()) {
                    return false;
                }
                for (const std::shared_ptr<ContactMomentAuthor> &author : prepared) {
                    if (!t->ownsContactMomentAuthor(endpoint, author)) {
                        return false;
                    }
                }
                return true;
            };
            std::vector<MomentPublicationEntry> entries;
            for (const std::shared_ptr<ContactMomentAuthor> &author : prepared) {
                wendl::SignedMoment moment = co_await author->publish(reference, text, canCommit);
                // Stores the contact's present fingerprint with the moment. Delivery and
                // withdrawal compare it later to notice that the contact's keys have changed.
                entries.push_back(MomentPublicationEntry{std::move(moment), author->local(),
                                                         MomentAudience::contact(author->peerId()),
                                                         fingerprintOf(author->peer())});
            }
            std::optional<MomentPublicationUncertain> uncertain;
            try {
                // The entries go to the store in one call, after every signature has been made.
                co_await store_->publish(canCommit, deadline, std::move(entries));
            } catch (const MomentPublicationUncertain &error) {
                uncertain = error;
            }
            if (uncertain) {
                // The store could not tell whether the entries were written. The record and its
                // authors are kept so that reconcilePublication() can ask again and then start the
                // delivery.
                pending_ = Pending{*uncertain, prepared, ++nextPending_};
                throw *uncertain;
            }
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        setBusy(false);
        std::rethrow_exception(failure);
    }
    // Reached only when the store has confirmed the publication; an uncertain one leaves through
    // the failure above.
    for (const std::shared_ptr<ContactMomentAuthor> &author : *authors) {
        startSendAdmitted(author);
    }
    setBusy(false);
    co_return true;
}

QCoro::Task<bool> ContactMomentRuntime::withdraw(StoredMoment moment, SocialProfileActionPtr action)
{
    // Only the account's own publication to a contact, with a recorded recipient key, can be
    // withdrawn. The claim stands last, so other refusals do not use the action.
    if (busy_ || pending_ || !current() || moment.content.author != accountId_ || !moment.content.audience.isContact() ||
        moment.content.operation != wendl::MomentOperation::publication || !moment.recipientFingerprint || !action ||
        !action->claim()) {
        co_return false;
    }
    setBusy(true);
    const Check policy = sociable_->captureMomentAudiencePolicy();
    const QString peerId = moment.content.audience.id();
    auto made = std::make_shared<std::shared_ptr<ContactMomentAuthor>>();
    std::exception_ptr failure;
    try {
        co_await run(peerId, [this, moment, action, policy, peerId, made](Check allowed) -> QCoro::Task<> {
            const Check foreground = [allowed, policy, action] {
                return holds(allowed) && holds(policy) && action->current();
            };
            if (!foreground()) {
                throw MomentOperationCancelled();
            }
            const bool applied = co_await store_->withdrawalApplied(moment);
            // A withdrawal that is already in place counts as success. No author has been made
            // then, so no delivery is started below.
            if (applied) {
                co_return;
            }
            MomentTransport *t = &transport();
            const std::shared_ptr<ContactMomentEndpoint> endpoint = endpoint_;
            const std::shared_ptr<ContactMomentAuthor> author =
                t->prepareContactMomentAuthor(endpoint, peerId, foreground);
            *made = author;
            const Check canCommit = [author, foreground, t, endpoint] {
                return author && foreground() && t->ownsContactMomentAuthor(endpoint, author);
            };
            if (!author || !canCommit()) {
                throw MomentOperationCancelled();
            }
            // The contact's or the account's keys changed since the publication.
            if (fingerprintOf(author->peer()) != *moment.recipientFingerprint ||
                fingerprintOf(author->local()) != moment.authorFingerprint) {
                throw MomentOperationCancelled();
            }
            const wendl::SignedMoment withdrawal = co_await author->withdraw(moment.moment, canCommit);
            const wendl::Timestamp deadline = moment.deadline;
            std::exception_ptr admitted;
            try {
                co_await store_->admit(moment.content.audience, wendl::fixedMomentAuthor(author->local()), canCommit,
                                       withdrawal,
                                       [this, deadline] { return wendl::Micros(deadline.micros() - now().micros()); },
                                       moment.recipientFingerprint);
            } catch (...) {
                // Carried out of the handler because co_await is not allowed inside one, and the
                // store has to be asked next.
                admitted = std::current_exception();
            }
            if (!admitted) {
                co_return;
            }
            // A failed admission may still have been written. If the store says the withdrawal is
            // applied, the call succeeds; if it says not, the admission's error is passed on; if
            // it cannot answer, the case becomes pending for reconcileWithdrawal().
            std::optional<bool> appliedNow;
            try {
                appliedNow = co_await store_->withdrawalApplied(moment);
            } catch (...) {
            }
            if (!appliedNow) {
                pending_ = Pending{moment, {author}, ++nextPending_};
                throw MomentWithdrawalUncertain();
            }
            if (!*appliedNow) {
                std::rethrow_exception(admitted);
            }
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (*made && !failure) {
        startSendAdmitted(*made);
    }
    setBusy(false);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return true;
}

QCoro::Task<bool> ContactMomentRuntime::reconcilePublication(SocialProfileActionPtr action)
{
    return reconcilePending(MomentPendingKind::publication, std::move(action));
}

QCoro::Task<bool> ContactMomentRuntime::reconcileWithdrawal(SocialProfileActionPtr action)
{
    return reconcilePending(MomentPendingKind::withdrawal, std::move(action));
}

QCoro::Task<bool> ContactMomentRuntime::reconcilePending(MomentPendingKind kind, SocialProfileActionPtr action)
{
    if (busy_ || !pending_ || pending_->kind() != kind || !current() || !action || !action->claim()) {
        co_return false;
    }
    setBusy(true);
    // A copy, because pending_ can be reset by a close during the wait, while the record and its
    // authors are still needed.
    const Pending held = *pending_;
    std::exception_ptr failure;
    bool settled = false;
    try {
        if (const auto *uncertain = std::get_if<MomentPublicationUncertain>(&held.record)) {
            settled = co_await store_->reconcilePublication(*uncertain);
        } else {
            settled = co_await store_->withdrawalApplied(std::get<StoredMoment>(held.record));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // pending_ stays in place on an error, so the reconciliation can be repeated with another
    // action.
    if (failure) {
        setBusy(false);
        std::rethrow_exception(failure);
    }
    // Cleared by either answer: after false nothing is delivered and the user may publish or
    // withdraw anew. The id makes sure that only the record just examined is dropped.
    if (pending_ && pending_->id == held.id) {
        pending_.reset();
    }
    if (settled) {
        for (const std::shared_ptr<ContactMomentAuthor> &author : held.authors) {
            startSendAdmitted(author);
        }
    }
    setBusy(false);
    co_return settled;
}

// ---- erasure and close ----

QCoro::Task<> ContactMomentRuntime::eraseHistory(MessageHistoryScope scope, MessageHistoryNext next)
{
    // Collected first and awaited afterwards, because ended operations leave operations_ during
    // the waits, which would invalidate a running iteration.
    std::vector<wendl::Future<void>> ends;
    for (const std::shared_ptr<Operation> &operation : operations_) {
        for (const QString &peer : operation->peers) {
            if (scope.affectsPrivateConversation(accountId_, peer)) {
                // An operation is cancelled as a whole: a publication to contacts A and B stops
                // even when only A's history is erased.
                operation->cancelled = true;
                ends.push_back(operation->done.future());
                break;
            }
        }
    }
    for (const wendl::Future<void> &end : ends) {
        co_await end.settled();
    }
    // Comes after the waits, since an operation still running could store a moment behind the
    // erasure.
    co_await next();
}

QCoro::Task<> ContactMomentRuntime::onClose()
{
    if (!closed_) {
        // Set before runClose() begins, so no new operation is admitted from its first step on.
        // Further callers wait for the same close.
        closing_ = true;
        closed_ = wendl::share(runClose());
    }
    const wendl::Future<void> closing = *closed_;
    co_await closing;
}

QCoro::Task<> ContactMomentRuntime::runClose()
{
    const std::shared_ptr<bool> keep = alive_;
    for (const std::shared_ptr<Operation> &operation : operations_) {
        operation->cancelled = true;
    }
    QObject::disconnect(connectionEvents_);
    // Detached before the operations are awaited, so the transport stops bringing new work. A
    // failing detach does not hold up the close.
    if (const MomentTransport::AsyncRelease detach = std::exchange(transportDetach_, MomentTransport::AsyncRelease())) {
        try {
            co_await detach();
        } catch (...) {
        }
    }
    while (!operations_.empty()) {
        // The first operation is looked up afresh in each round, because the set changes during
        // the wait.
        const wendl::Future<void> end = (*operations_.begin())->done.future();
        co_await end.settled();
    }
    if (store_) {
        // Closed only now, as the bodies of the operations read and write through the store.
        const wendl::Future<void> closing = store_->close();
        co_await closing.settled();
    }
    pending_.reset();
    // Kept registered until here, so an erasure that arrives during the close still waits for the
    // operations it concerns.
    if (const std::function<void()> unregister = std::exchange(unregisterGuard_, {})) {
        unregister();
    }
    if (const std::function<void()> detach = std::exchange(ownerDetach_, {})) {
        detach();
    }
    co_await AppLifecycle::onClose();
}

std::shared_ptr<ContactMomentRuntime> installContactMomentFeature(AppServices &services,
                                                                  ContactMomentRuntime::ErrorCallback onError)
{
    const std::shared_ptr<SociableFeatureRuntime> sociable = services.readShared<SociableFeatureRuntime>();
    MessageHistoryGuards &guards = services.read<MessageRepository>().historyGuards();
    // Built from the registry's own instances, as the constructor demands. Registering the runtime
    // afterwards is what lets a ContactMomentReading accept it.
    auto runtime = std::make_shared<ContactMomentRuntime>(guards, std::move(onError), services, sociable);
    services.add(runtime);
    return runtime;
}

} // namespace wendloper
