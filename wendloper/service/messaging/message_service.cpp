/*
 * Joins the sending side, the receiving side and an optional file side over one shared
 * MessagingState, and drives their start-up, periodic maintenance and close. Acknowledgement
 * signals come in through onInit, are published to listeners and lead to a status write or a
 * retry. Work started here without a waiting caller is mostly put in a RunningWork set, which
 * onClose drains. Two flags split the shutdown: state_.closed turns new work away at its start,
 * while streamsClosed_ silences the message signals only after the waiting is done.
 */
#include "service/messaging/message_service.h"

#include "service/messaging/ack_service.h"
#include "service/account/local_profile.h"
#include "service/messaging/message_files.h"
#include "service/messaging/message_repository.h"
#include "service/core/service_log.h"

#include "core/errors.h"

#include <vector>

namespace wendloper {

// ---- shared state --------------------------------------------------------------------------

MessagingState::MessagingState(MessageDependencies dependencies, MessageFileHooks fileHooks)
    : deps(std::move(dependencies)), files(std::move(fileHooks)), outboxStore(deps.database)
{
}

QString MessagingState::ownId() const
{
    return deps.loginController.deviceId();
}

QCoro::Task<> RunningWork::settled()
{
    while (!running_->empty()) {
        // The futures are copied out because a finished entry erases itself from the map, which
        // would invalidate an iterator held across a co_await. With A and B running and C tracked
        // meanwhile, the first pass waits for A and B and the next for C if it still runs.
        std::vector<wendl::Future<void>> waiting;
        for (const auto &[id, done] : *running_) {
            waiting.push_back(done);
        }
        for (const wendl::Future<void> &done : waiting) {
            co_await done.settled();
        }
        // The clean-up of each entry runs as its own deferred step.
        co_await wendl::afterCurrentStep();
    }
}

// ---- the service ---------------------------------------------------------------------------

MessageService::MessageService(MessageDependencies dependencies, MessageFileHooks files)
    : state_(std::move(dependencies), std::move(files)), outbox_(state_), inbox_(state_, outbox_)
{
    // Set only after outbox_ and inbox_ are constructed, so neither may publish from its
    // constructor: calling an empty std::function throws.
    state_.publishUpdated = [this](const Message &message) { publishUpdated(message); };
    state_.publishIncoming = [this](const Message &message) {
        if (!streamsClosed_) {
            Q_EMIT incomingMessages(message);
        }
    };
}

// Defined here because unique_ptr needs the complete MessageFiles type to delete it, and the
// header only declares that type.
MessageService::~MessageService() = default;

void MessageService::attachFiles(MessageFileDependencies dependencies)
{
    files_ = std::make_unique<MessageFiles>(state_, outbox_, inbox_, dependencies, [this](const Message &message) {
        if (!streamsClosed_) {
            Q_EMIT readyTalkies(message);
        }
    });
    state_.files = files_->hooks();
    // A start-up that ran before the file side was attached restored nothing.
    if (ready_) {
        // ready() hands back a stored run, so the old one must be cleared for the new restore hook
        // to be used. If start-up has not run yet, the call in onInit finds the hook already in
        // place.
        ready_.reset();
        ready();
    }
}

void MessageService::publishUpdated(const Message &message)
{
    if (!streamsClosed_) {
        Q_EMIT updatedMessages(message);
    }
}

QCoro::Task<> MessageService::recordRelayAcceptance(QString uniqueId)
{
    co_await state_.deps.ackService.recordRelayAcceptance(std::move(uniqueId));
}

QCoro::Task<bool> MessageService::admitTalkieClip(QByteArray clip, std::function<bool()> stillWanted, QString peerId,
                                                  QString peerName)
{
    // An empty stillWanted counts as wanted. It is also passed on, so the file side can ask again
    // later.
    if (state_.closed || (stillWanted && !stillWanted()) || !state_.files.admitTalkieClip) {
        co_return false;
    }
    co_return co_await state_.files.admitTalkieClip(std::move(clip), std::move(stillWanted), std::move(peerId),
                                                    std::move(peerName));
}

wendl::Future<void> MessageService::ready()
{
    if (!ready_) {
        // The service is a parameter and not a capture: the closure is destroyed at the end of
        // this statement, while parameters live in the coroutine frame.
        ready_ = wendl::share([](MessageService *self) -> QCoro::Task<> {
            try {
                if (self->state_.files.restore) {
                    auto restoring = self->inbox_.ownIncoming<void>([self]() {
                        return self->state_.fileGate.run<void>(self->state_.files.restore);
                    });
                    co_await std::move(restoring);
                }
            } catch (...) {
                // The failure ends here, so the shared future completes normally and later ready()
                // calls do not repeat the restore.
                qCWarning(lcService).noquote() << "Attachment restore failed:"
                                               << wendl::describeException(std::current_exception());
            }
        }(this));
    }
    return *ready_;
}

void MessageService::onInit()
{
    AckService &acks = state_.deps.ackService;
    statusConnection_ = connect(&acks, &AckService::messageStatusUpdates, this, [this](const Message &message) {
        // Listeners hear of the new status without waiting for the database write, which is
        // tracked so that close can wait for it.
        publishUpdated(message);
        state_.statusWrites.track(state_.deps.repository.updateMessageStatus(message.uniqueId, message.status));
    });
    retryConnection_ = connect(&acks, &AckService::messagesToRetry, this, [this](const Message &message) {
        state_.background.track(outbox_.retryMessage(message));
    });
    ready();
    maintenance_ = state_.deps.time.periodic(kMaintenanceInterval, [this]() { maintain(); });
}

void MessageService::maintain()
{
    if (state_.closed) {
        return;
    }
    if (state_.files.cleanupStaleTransfers) {
        state_.files.cleanupStaleTransfers();
    }
    state_.background.track([](MessageService *self) -> QCoro::Task<> {
        std::exception_ptr error;
        try {
            if (self->state_.files.largeFileMaintenance) {
                auto maintaining = self->inbox_.ownIncoming<void>([self]() {
                    return self->state_.fileGate.run<void>(self->state_.files.largeFileMaintenance);
                });
                co_await std::move(maintaining);
            }
            // Shares the try block with the file maintenance, so a failure there leaves the outbox
            // check to a later tick.
            co_await self->outbox_.checkOutbox();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            qCWarning(lcService).noquote() << "Message maintenance failed:" << wendl::describeException(error);
        }
    }(this));
}

QCoro::Task<> MessageService::duringFileHistoryErasure(HistoryErasureAction action)
{
    if (files_) {
        co_await files_->duringFileHistoryErasure(std::move(action));
        co_return;
    }
    // With no file side there are no transfers to stop, but the action still passes through the
    // gate that restore and maintenance use.
    std::function<QCoro::Task<>()> stop = []() -> QCoro::Task<> { co_return; };
    auto erasing = state_.fileGate.erase<void>(std::move(action), std::move(stop));
    co_await std::move(erasing);
}

QCoro::Task<> MessageService::onClose()
{
    if (state_.closed) {
        co_return;
    }
    maintenance_.reset();
    // Set before the first wait, so that maintain and admitTalkieClip add nothing while the
    // running work drains.
    state_.closed = true;
    disconnect(statusConnection_);
    disconnect(retryConnection_);
    co_await state_.receiveTasks.settled();
    const wendl::Future<void> stored = state_.storeChain.idle();
    co_await stored.settled();
    // The action is empty so that this call waits its turn on the outbox check without starting
    // another one.
    const std::function<QCoro::Task<>()> nothing = []() -> QCoro::Task<> { co_return; };
    const wendl::Future<void> check = state_.outboxCheck.run(nothing);
    co_await check.settled();
    co_await state_.background.settled();
    while (!state_.attemptEnded.empty()) {
        // Copied because the entry may leave the map during the wait. The loop ends only if each
        // attempt removes its own entry.
        wendl::Future<void> ended = state_.attemptEnded.begin()->second;
        co_await ended.settled();
    }
    co_await state_.statusWrites.settled();
    if (const std::optional<wendl::Future<void>> erasure = state_.fileGate.erasureDone()) {
        const wendl::Future<void> done = *erasure;
        co_await done.settled();
    }
    // The streams close even when a partial file does not; its failure is then passed on.
    std::exception_ptr receivers;
    if (files_) {
        try {
            co_await files_->closeDiskReceivers();
        } catch (...) {
            receivers = std::current_exception();
        }
    }
    // Set this late so that updates published by the work awaited above still reach listeners.
    streamsClosed_ = true;
    co_await AppLifecycle::onClose();
    if (receivers) {
        std::rethrow_exception(receivers);
    }
}

} // namespace wendloper
