/*
 * Hands out ports for monitor sessions with a contact and feeds them from one signal stream.
 * Received signals come in through a receiver on the feature ports, are published on the stream
 * and go on to the listeners the ports registered there, each with its peer id, session id and
 * access check. Outgoing signals pass the same check and are queued as envelopes. The receiver and
 * the change notifiers belong to an attachment that ports and connections keep alive together, so
 * it goes when the last of them goes.
 */
#include "transport/monitor/baby_monitor_links.h"

#include "service/account/contact_access_service.h"
#include "service/contacts/blacklist_service.h"
#include "transport/contacts/contact_standing.h"
#include "transport/features/baby_monitor_port.h"
#include "transport/features/feature_ports.h"
#include "transport/local/local_sessions.h"
#include "transport/routes/envelope_routes.h"
#include "transport/wire/endpoint_id.h"

#include "core/errors.h"

namespace wendloper {

namespace {

// As a coroutine it hands the error over in the returned task, so the caller of a port's send gets
// a failed task and not an exception out of the call.
QCoro::Task<> refusedMonitorSignal()
{
    wendl::raise<wendl::ArgumentError>("Monitor signal has another purpose");
    co_return;
}

// Runs `step` at once; what it raises is the task's error, so the task is done when this returns.
QCoro::Task<> settledNow(std::function<void()> step)
{
    step();
    co_return;
}

} // namespace

BabyMonitorLinks::BabyMonitorLinks(TransportContext context, BabyMonitorLinksPort &port, ContactStanding &contacts,
                                   LocalSessions &local, EnvelopeRoutes &routes,
                                   std::shared_ptr<FeaturePorts> features)
    : context_(std::move(context)), port_(port), contacts_(contacts), local_(local), routes_(routes),
      features_(std::move(features)), signals_(std::make_shared<BabyMonitorSignalStream>())
{
}

BabyMonitorLinks::~BabyMonitorLinks() = default;

bool BabyMonitorLinks::contactAllowed(const QString &peerId) const
{
    // While contacts are restricted nobody passes, not even a contact the floor rule admits.
    if (!port_.floorContactAllowed(peerId) || contacts_.restrictedContacts()) {
        return false;
    }
    const QString verified = contacts_.verifiedFingerprint(peerId);
    // Two empty fingerprints would compare equal, so the emptiness test keeps out a contact that
    // has no verified one. A known fingerprint that differs from the verified one fails the
    // comparison.
    return !verified.isEmpty() && verified == contacts_.knownFingerprint(peerId);
}

bool BabyMonitorLinks::localRoute(const QString &peerId) const
{
    const QMap<QString, SessionPtr> &sessions = local_.sessions();
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
        // The keys are endpoint ids, not contact ids, so the contact has to be found through the
        // profile of an open LAN session.
        if (EndpointId::is(it.key(), EndpointKind::lan) && sessionOpen(it.value()) &&
            it.value()->peerProfile().id == peerId) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<BabyMonitorAttachment> BabyMonitorLinks::sharedAttachment()
{
    // Only a weak pointer is kept here. Once the last port or connection lets go, the lock fails
    // and the next port builds a new attachment.
    if (std::shared_ptr<BabyMonitorAttachment> held = attachment_.lock()) {
        return held;
    }
    auto made = std::make_shared<BabyMonitorAttachment>();
    // Receiver and notifiers hold the stream weakly, so they don't prolong its life, and a
    // callback that comes after its end does nothing.
    const std::weak_ptr<BabyMonitorSignalStream> weak = signals_;
    if (!context_.closed()) {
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
    const TransportDependencies &d = context_.dependencies;
    const auto follow = [&made, &changed](auto bindable) {
        // The handle that addNotifier returns ends the subscription when destroyed, so it is
        // stored in the attachment; dropping it here would stop the notices at once.
        if (bindable.isValid()) {
            made->observers.push_back(bindable.addNotifier(changed));
        }
    };
    follow(d.login->bindableCommunicationAllowed());
    follow(d.blacklist->bindableBlacklist());
    if (d.contactAccess) {
        follow(d.contactAccess->bindableRestricted());
    }
    follow(contacts_.bindableKnownIdentities());
    follow(contacts_.bindableVerifiedIdentities());
    follow(contacts_.bindableRecognition());
    follow(contacts_.bindableStandingChanges());
    follow(local_.bindableConnectedLanPeers());
    attachment_ = made;
    return made;
}

BabyMonitorPort BabyMonitorLinks::port(const QString &peerId, const QString &sessionId)
{
    // Made only for its check of the session id, which raises ArgumentError for a malformed one.
    wendl::BabyMonitorSignal(wendl::BabyMonitorMethod::join, 0, sessionId);
    const std::weak_ptr<BabyMonitorSignalStream> weak = signals_;
    const std::shared_ptr<BabyMonitorAttachment> attachment = sharedAttachment();
    // Revision and fingerprint are fixed as they stand when the port is made, and the check below
    // compares the current values with them.
    const AccessRevision access = contacts_.findingAccessRevision(peerId);
    const QString identity = contacts_.knownFingerprint(peerId);
    auto open = std::make_shared<bool>(true);
    std::function<bool()> allowed = [this, weak, peerId, access, identity, open] {
        // The check latches. With revision 4 at creation, a call that finds 5 clears the flag, and
        // later calls return false even if the contact is allowed again; a new port is needed
        // then. The stream is tested first because the other tests go through `this`.
        if (*open && (weak.expired() || !contactAllowed(peerId) || contacts_.findingAccessRevision(peerId) != access ||
                      contacts_.knownFingerprint(peerId) != identity)) {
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
                             [attachment, listener = std::move(listener)](const wendl::BabyMonitorSignal &signal) {
                                 listener(signal);
                             });
        },
        [this, weak, peerId, sessionId, allowed, attachment](wendl::BabyMonitorSignal signal, StillWanted stillWanted) {
            if (signal.session() != sessionId) {
                return refusedMonitorSignal();
            }
            // A missing stillWanted counts as no longer wanted, so a sender must pass one.
            if (weak.expired() || !allowed() || !stillWanted || !stillWanted()) {
                return refusedTask(QStringLiteral("Monitor contact unavailable"));
            }
            const QByteArray bytes = ApplicationEnvelope(ApplicationType::babyMonitor, signal.toJson()).encode();
            const std::shared_ptr<EnvelopeRoutes> routes = routes_.shared_from_this();
            return settledNow([routes, peerId, bytes, allowed, stillWanted] {
                // The queue receives the same two conditions, so that they can be asked again
                // after this call, when access or interest may have ended.
                routes->_queueTransientApplication(peerId, bytes,
                                                   [allowed, stillWanted] { return allowed() && stillWanted(); });
            });
        },
        allowed,
        [this, weak, peerId, allowed] { return !weak.expired() && allowed() && localRoute(peerId); },
        [weak, attachment](QObject *context, std::function<void()> changed) {
            const std::shared_ptr<BabyMonitorSignalStream> s = weak.lock();
            if (!s) {
                return QMetaObject::Connection();
            }
            // Capturing the attachment keeps the change notifiers subscribed for as long as this
            // connection lasts, even after the port itself is gone.
            return s->watchAccess(context, [attachment, changed = std::move(changed)] { changed(); });
        },
    };
}

} // namespace wendloper
