// The private talk floor port and the contact rules of the floors and the monitor.

#include "transport/hub/transport_service.h"

#include "transport/area/area_board.h"
#include "transport/features/baby_monitor_port.h"
#include "transport/features/feature_ports.h"
#include "transport/routes/envelope_routes.h"
#include "transport/wire/endpoint_id.h"
#include "transport/local/local_sessions.h"
#include "transport/contacts/contact_standing.h"
#include "service/account/contact_access_service.h"
#include "service/contacts/blacklist_service.h"


namespace wendloper {

namespace {

// Decides which contacts may use the baby monitor and builds the port through which one monitor
// session listens, sends and watches its access. Incoming signals pass from the feature receiver
// to a shared stream, and from there to the listeners. One attachment holds the receiver and the
// property observers, and it lives as long as some port or connection holds it. Each port is tied
// to the contact's access as it was when the port was made.
QCoro::Task<> refusedMonitorSignal()
{
    wendl::raise<wendl::ArgumentError>("Monitor signal has another purpose");
    // Never reached, but it makes this a coroutine, so the error is kept in the returned task and
    // not thrown at the caller.
    co_return;
}

} // namespace

bool TransportService::_monitorContactAllowed(const QString &peerId) const
{
    if (!_floorContactAllowed(peerId) || restrictedContacts()) {
        return false;
    }
    const QString verified = contacts_->verifiedFingerprint(peerId);
    // The verified fingerprint must match the one now known. The empty test matters: for a peer
    // with neither, two empty strings would otherwise compare equal and pass.
    return !verified.isEmpty() && verified == contacts_->knownFingerprint(peerId);
}

bool TransportService::_monitorLocalRoute(const QString &peerId) const
{
    if (!localSessions_) {
        return false;
    }
    const QMap<QString, SessionPtr> &sessions = localSessions_->sessions();
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
        // Only an open session on a LAN endpoint counts. A peer reached solely over another kind
        // of endpoint gives false.
        if (EndpointId::is(it.key(), EndpointKind::lan) && sessionOpen(it.value()) &&
            it.value()->peerProfile().id == peerId) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<BabyMonitorAttachment> TransportService::_babyMonitorAttachment()
{
    // The service keeps only a weak pointer, so callers share one attachment while somebody holds
    // it, and a new one is made after the last holder lets go.
    if (std::shared_ptr<BabyMonitorAttachment> held = monitorAttachment_.lock()) {
        return held;
    }
    auto made = std::make_shared<BabyMonitorAttachment>();
    // Held weakly by the callbacks, so they don't keep the stream alive and do nothing once it is
    // gone.
    const std::weak_ptr<BabyMonitorSignalStream> weak = monitorSignals_;
    // A closed service gets no receiver, but the attachment and its observers are still made.
    if (!closed()) {
        auto receiver = std::make_shared<BabyMonitorReceiver>();
        receiver->receive = [weak](const QString &peerId, const wendl::BabyMonitorSignal &signal) {
            if (const std::shared_ptr<BabyMonitorSignalStream> held = weak.lock()) {
                held->publish(peerId, signal);
            }
        };
        if (std::optional<FeaturePorts::Detach> detach = features_->attach<FeatureKind::babyMonitor>(receiver)) {
            made->detach = std::move(*detach);
        }
    }
    const auto changed = [weak] {
        if (const std::shared_ptr<BabyMonitorSignalStream> held = weak.lock()) {
            held->notifyAccess();
        }
    };
    const TransportDependencies &d = stack_->dependencies();
    const auto follow = [&made, &changed](auto bindable) {
        if (bindable.isValid()) {
            // Qt drops the subscription when the notifier object is destroyed, so it has to be
            // stored in the attachment.
            made->observers.push_back(bindable.addNotifier(changed));
        }
    };
    // These are the properties that access and the local route depend on. A new condition in
    // _monitorContactAllowed needs its property followed here, or watchers won't hear of the
    // change.
    follow(d.login->bindableCommunicationAllowed());
    follow(d.blacklist->bindableBlacklist());
    if (d.contactAccess) {
        follow(d.contactAccess->bindableRestricted());
    }
    follow(contacts_->bindableKnownIdentities());
    follow(contacts_->bindableVerifiedIdentities());
    follow(contacts_->bindableRecognition());
    follow(contacts_->bindableStandingChanges());
    if (localSessions_) {
        follow(localSessions_->bindableConnectedLanPeers());
    }
    monitorAttachment_ = made;
    return made;
}

namespace {

// Runs `step` at once; what it raises is the task's error, so the task is done when this returns.
QCoro::Task<> settledNow(std::function<void()> step)
{
    step();
    co_return;
}

} // namespace

BabyMonitorPort TransportService::babyMonitorPort(const QString &peerId, const QString &sessionId)
{
    // The object is thrown away; it is built only so that a session id its constructor rejects
    // raises here, before any port exists.
    wendl::BabyMonitorSignal(wendl::BabyMonitorMethod::join, 0, sessionId);
    const std::weak_ptr<BabyMonitorSignalStream> weak = monitorSignals_;
    const std::shared_ptr<BabyMonitorAttachment> attachment = _babyMonitorAttachment();
    // The access revision and fingerprint are fixed at this point and compared on every later
    // check.
    const AccessRevision access = findingAccessRevision(peerId);
    const QString identity = contacts_->knownFingerprint(peerId);
    auto open = std::make_shared<bool>(true);
    std::function<bool()> allowed = [this, weak, peerId, access, identity, open] {
        // A latch shared by all the port's callbacks: once a check fails, it stays false even if
        // the contact is allowed again, and a new port is needed. For example, a port made at
        // revision 4 closes when a check sees 5. The stream is tested first, so `this` is not
        // touched after the stream has gone.
        if (*open && (weak.expired() || !_monitorContactAllowed(peerId) || findingAccessRevision(peerId) != access ||
                      contacts_->knownFingerprint(peerId) != identity)) {
            *open = false;
        }
        return *open;
    };
    return BabyMonitorPort{
        peerId,
        sessionId,
        [weak, peerId, sessionId, allowed, attachment](QObject *context, BabyMonitorPort::Listener listener) {
            const std::shared_ptr<BabyMonitorSignalStream> s = weak.lock();
            if (!s) {
                return QMetaObject::Connection();
            }
            // The connection keeps the receiver attached while it lasts.
            return s->listen(context, peerId, sessionId, allowed,
                                                 [attachment, listener = std::move(listener)](
                                                     const wendl::BabyMonitorSignal &signal) { listener(signal); });
        },
        [this, weak, peerId, sessionId, allowed, attachment](wendl::BabyMonitorSignal signal, StillWanted stillWanted) {
            if (signal.session() != sessionId) {
                return refusedMonitorSignal();
            }
            // An empty stillWanted is refused just like one that answers false.
            if (weak.expired() || !allowed() || !stillWanted || !stillWanted()) {
                return refusedTask(QStringLiteral("Monitor contact unavailable"));
            }
            const QByteArray bytes = ApplicationEnvelope(ApplicationType::babyMonitor, signal.toJson()).encode();
            const std::shared_ptr<EnvelopeRoutes> routes = routes_;
            return settledNow([routes, peerId, bytes, allowed, stillWanted] {
                // The same two conditions are handed to the queue as a check, because access or
                // interest can end between queuing and sending.
                routes->_queueTransientApplication(peerId, bytes,
                                                   [allowed, stillWanted] { return allowed() && stillWanted(); });
            });
        },
        allowed,
        [this, weak, peerId, allowed] { return !weak.expired() && allowed() && _monitorLocalRoute(peerId); },
        [weak, attachment](QObject *context, std::function<void()> changed) {
            const std::shared_ptr<BabyMonitorSignalStream> s = weak.lock();
            if (!s) {
                return QMetaObject::Connection();
            }
            // Holding the attachment keeps its property observers subscribed; without them nothing
            // would trigger this callback.
            return s->watchAccess(context,
                                                      [attachment, changed = std::move(changed)] { changed(); });
        },
    };
}

TalkieFloorPort TransportService::privateTalkieFloor(const QString &peerId)
{
    return area_->privateFloor(peerId);
}

} // namespace wendloper
